#!/usr/bin/env python3
"""Unity batches: which .cpp files of a folder may be compiled as one translation unit
without any of them changing meaning.

Joined into one unit, a file sees what the files before it declared (with internal linkage
too: anonymous namespaces, `static`, namespace-scope constants), the headers they included,
their macros and their using directives. A helper name that two files share could then
become an overload or hide the name a later file meant, silently. So a file joins a batch
only if no internal name of the batch appears in it as an identifier (nor the other way
round), it uses no name or macro that the batch's files or headers declare and it would
not see alone, it defines no macro, and no using of one side reaches code of the other.
The check reads the code token by token (no compiler): it errs on the side of leaving a
file out. Everything left out is compiled alone.

Usage: unity_groups.py <batch size> <source>...   prints "<source>\t<group>" lines, one per
source put into a batch of two or more; the rest are left out (compiled on their own).
       unity_groups.py --check <groups file> <stamp>   run by the build before the batches
are compiled: fails (and makes the next build regroup) if an edit broke a batch.
       unity_groups.py --sees <header> <list file>   the list file holds one target a line
("<target>\t<source>\t..."); prints the targets most of whose sources include the project
header (path below src/), directly or not.
"""
import os
import re
import sys

TOKEN = re.compile(r"[A-Za-z_]\w*|::|->|\S")
KEYWORDS = {"const", "constexpr", "inline", "static", "extern", "thread_local", "volatile",
            "unsigned", "signed", "struct", "class", "union", "enum", "typename", "template",
            "using", "namespace", "operator", "final", "override", "noexcept", "mutable",
            "consteval", "constinit", "auto", "decltype", "alignas", "friend", "virtual",
            "explicit", "typedef", "requires", "return", "new", "delete", "true", "false"}
# GoogleTest's case macros: each expands to a class named after its arguments.
CASE_MACROS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P", "INSTANTIATE_TEST_SUITE_P"}


def strip(text):
    """The code without comments, literals and preprocessor lines; the macro names defined."""
    out, macros, includes, i, n = [], [], [], 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            j = i
            while True:  # through continued lines
                k = text.find("\n", j)
                if k < 0:
                    k = n
                if k > 0 and text[k - 1] == "\\":
                    j = k + 1
                    continue
                break
            m = re.match(r"#\s*define\s+(\w+)", text[i:k])
            if m:
                macros.append(m.group(1))
            m = re.match(r'#\s*include\s*"([^"]+)"', text[i:k])
            if m:
                includes.append(m.group(1))
            i = k
            continue
        line_start = c == "\n"
        if text.startswith("//", i):
            k = text.find("\n", i)
            i = n if k < 0 else k
        elif text.startswith("/*", i):
            k = text.find("*/", i + 2)
            i = n if k < 0 else k + 2
            out.append(" ")
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            d = text[i + 2:text.index("(", i)]
            k = text.index(")" + d + '"', i)
            i = k + len(d) + 2
            out.append('""')
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append('""')
        else:
            out.append(c)
            i += 1
    return "".join(out), macros, includes


def scan(path):
    """What one source declares, uses and includes."""
    return Source(path, *_scan(path))


def _names_of(path):
    r = _scan(path)
    return r[1], r[2]


def _scan(path):
    with open(path, encoding="utf-8") as f:
        code, macros, includes = strip(f.read())
    tokens = TOKEN.findall(code)
    idents = {t for t in tokens if t[0].isalpha() or t[0] == "_"}
    internal, names_all, usings, scopes = set(), set(), set(), set()
    stack = []  # "anon", "ns", "block"
    head = []
    ns_path = []

    def at_ns_scope():
        return all(s in ("ns", "anon") for s in stack)

    def declared(head, brace):
        h = [t for t in head if t not in ("[[", "]]")]
        while h and h[0] == "template":  # template <...>
            depth, k = 0, 1
            while k < len(h):
                depth += h[k] == "<"
                depth -= h[k] == ">"
                k += 1
                if depth == 0:
                    break
            h = h[k:]
        if not h or h[0] == "namespace":  # an alias: a second one must name the same namespace
            return [], False
        static = h[0] == "static"
        if h[0] == "using":
            if len(h) > 1 and h[1] == "namespace":
                usings.add(("::".join(ns_path), "namespace " + "".join(h[2:])))
                return [], False
            if "=" in h:
                return [h[1]], static
            usings.add(("::".join(ns_path), "".join(h[1:])))
            return [], False
        if h[0] in ("struct", "class", "union", "enum", "typedef"):
            if h[0] == "typedef":
                return [t for t in h if t[0].isalpha() or t[0] == "_"][-1:], static
            k = 1
            while k < len(h) and h[k] in ("class", "struct"):
                k += 1
            names = [h[k]] if k < len(h) and (h[k][0].isalpha() or h[k][0] == "_") else []
            return names, static
        depth = 0
        for k, t in enumerate(h):
            if t in "<(" and t == "(" and depth == 0:
                if k > 0 and h[k - 1] not in KEYWORDS and (h[k - 1][0].isalpha() or h[k - 1][0] == "_"):
                    if k > 1 and h[k - 2] in ("::", "operator", "~"):
                        return [], static
                    return [h[k - 1]], static
                return [], static
            if t == "<":
                depth += 1
            elif t == ">":
                depth = max(0, depth - 1)
            elif t in ("=", "[") and depth == 0:
                break
        names = [t for t in h[:k + 1] if (t[0].isalpha() or t[0] == "_") and t not in KEYWORDS]
        if names and len(h) > 1:
            i = h.index(names[-1])
            if i > 0 and h[i - 1] == "::":
                return [], static
            return [names[-1]], static or "const" in h or "constexpr" in h
        return [], static

    for t in tokens:
        if t == "{":
            if head and head[0] == "namespace" and "=" not in head:
                name = [x for x in head[1:] if x not in ("::", "inline")]
                stack.append("ns" if name else "anon")
                ns_path.append("".join(head[1:]) or "(anon)")
                scopes.add("::".join(ns_path))
                head = []
                continue
            if head[:2] == ["extern", '""']:
                stack.append("ns")
                ns_path.append("")
                head = []
                continue
            if at_ns_scope() and head:
                names, static = declared(head, True)
                names = set(names) - CASE_MACROS
                names_all.update(names)
                if "anon" in stack or static:
                    internal.update(names)
                if head[0] == "enum" and "class" not in head[:3]:
                    stack.append("enum-anon" if ("anon" in stack or static) else "enum")
                    head = []
                    continue
            stack.append("block")
            head = []
        elif t == "}":
            if stack:
                kind = stack.pop()
                if kind in ("ns", "anon"):
                    ns_path.pop()
            head = []
        elif t == ";":
            if at_ns_scope() and head:
                names, static = declared(head, False)
                names_all.update(names)
                if "anon" in stack or static:
                    internal.update(names)
            head = []
        elif stack and stack[-1].startswith("enum"):
            if (t[0].isalpha() or t[0] == "_") and (not head or head[-1] == ","):
                names_all.add(t)
                if stack[-1] == "enum-anon":
                    internal.add(t)
            head.append(t)
        elif at_ns_scope():
            head.append(t)
    return internal, names_all, idents, usings, scopes, macros, includes


class Source:
    def __init__(self, path, internal, names, idents, usings, scopes, macros, includes):
        self.internal, self.names, self.idents = internal, names, idents
        self.usings, self.scopes, self.macros = usings, scopes, macros
        self.anon_fixture = "TEST_F" in idents and "(anon)" in {x.split("::")[-1] for x in scopes}
        self.headers = set()  # the project headers it includes, directly or not
        self.header_names, self.header_macros = set(), set()
        folder = os.path.dirname(path)
        todo = [h for h in (resolve(i, folder) for i in includes) if h]
        while todo:
            h = todo.pop()
            if h in self.headers:
                continue
            self.headers.add(h)
            hs = header(h)
            self.header_names |= hs.names
            self.header_macros |= set(hs.macros)
            todo.extend(hs.headers_direct)


SRC_ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
_headers = {}


def resolve(name, folder):
    for base in (folder, SRC_ROOT):
        p = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(p):
            return p
    return None  # generated, or not ours


class _Header:
    pass


def header(path):
    """Names declared at namespace scope, macros and direct includes of a project header."""
    if path not in _headers:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        h = _Header()
        _headers[path] = h
        h.names, h.macros, h.headers_direct = set(), [], []
        code, macros, includes = strip(text)
        h.macros = [m for m in macros if not m.endswith("_H") and not m.endswith("_H_")]
        h.headers_direct = [x for x in (resolve(i, os.path.dirname(path)) for i in includes) if x]
        h.names, h.idents = _names_of(path)
    return _headers[path]


def reaches(usings, scopes):
    """Whether using declarations or directives made in their scopes (anonymous namespaces
    are one across a unity batch) reach code in any of `scopes`."""
    return any(u == "" or any(s == u or s.startswith(u + "::") for s in scopes) for u, _ in usings)


def alone(src):
    """Why a source is compiled alone whatever the batch, if it is."""
    if src.macros:
        return "its macros " + ", ".join(sorted(src.macros))
    if src.anon_fixture:
        return "a test fixture in an anonymous namespace (GCC warns once it is included)"
    return None


class Batch:
    def __init__(self):
        self.files, self.internal, self.idents, self.usings, self.scopes = [], set(), set(), set(), set()
        self.headers, self.own_names = set(), set()

    def clash(self, src):
        """What keeps `src` out: names of internal linkage one side declares and the other
        uses; a using that one side has and code of the other would see; or a name or macro
        that a source or a header of the batch declares, that `src` uses but, built alone,
        would not see from there (an overload of it or a macro could take its calls)."""
        why = alone(src)
        if why:
            return why
        # The code it brings in: its own and that of the headers the batch has not included.
        idents = set(src.idents)
        for h in src.headers - self.headers:
            idents |= header(h).idents
        names = sorted((src.internal & self.idents) | (self.internal & idents))
        if names:
            return "clashing names " + ", ".join(names)
        if reaches(src.usings - self.usings, self.scopes) or reaches(self.usings - src.usings, src.scopes):
            return "using declarations or directives"
        unseen = set()
        for h in self.headers - src.headers:
            unseen |= header(h).names | set(header(h).macros)
        unseen |= self.own_names - src.header_names - src.names
        names = sorted(unseen & idents)
        if names:
            return "names it would not see alone " + ", ".join(names[:5])
        return None

    def add(self, path, src):
        self.files.append(path)
        self.internal |= src.internal
        self.idents |= src.idents
        self.usings |= src.usings
        self.scopes |= src.scopes
        self.headers |= src.headers
        self.own_names |= src.names


def groups(size, sources):
    """First fit over each folder's sources in path order; batches of one source are left
    out. Folders are not mixed: headers that no two sources of one folder include together
    can clash (two aliases of one name, an include inside a namespace)."""
    by_dir = {}
    for path in sorted(sources):
        by_dir.setdefault(os.path.dirname(path), []).append(path)
    out, groups_seen = [], set()
    for folder, files in sorted(by_dir.items()):
        batches = []
        for path in files:
            src = scan(path)
            if alone(src):
                continue
            for b in batches:
                if len(b.files) < size and b.clash(src) is None:
                    b.add(path, src)
                    break
            else:
                b = Batch()
                b.add(path, src)
                batches.append(b)
        name = os.path.basename(folder).lstrip("_")
        for b in batches:
            if len(b.files) > 1:
                group = f"{name}_{len(groups_seen)}"
                groups_seen.add(group)
                out.extend((f, group) for f in b.files)
    return out


def check(groups_file, stamp):
    """Whether the batches of a configure still hold for the sources as they are now: an
    edit since may have given two sources of one batch a clashing name."""
    batches = {}
    with open(groups_file) as f:
        for line in f:
            src, group = line.rstrip("\n").split("\t")
            batches.setdefault(group, []).append(src)
    bad = []
    for group, files in sorted(batches.items()):
        b = Batch()
        for f in files:
            if not os.path.exists(f):
                continue  # removed: the next configure regroups
            src = scan(f)
            why = b.clash(src)
            if why:
                bad.append(f"{group}: {f}: {why}")
            b.add(f, src)
    if bad:
        # Touching the grouping's input makes the next build configure again and regroup.
        os.utime(groups_file)
        sys.stderr.write("unity batches no longer hold:\n  " + "\n  ".join(bad)
                         + "\nregrouped at the next configure: run the build again\n")
        return 1
    open(stamp, "w").close()
    return 0


def sees(header_path, sources):
    """Whether most of the sources include a project header, directly or through others."""
    target = os.path.normpath(os.path.join(SRC_ROOT, header_path))
    hits = sum(target in scan(path).headers for path in sources)
    return 2 * hits > len(sources)


if __name__ == "__main__":
    if sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2], sys.argv[3]))
    if sys.argv[1] == "--sees":
        with open(sys.argv[3]) as f:
            for line in f:
                target, *sources = line.rstrip("\n").split("\t")
                if sources and sees(sys.argv[2], sources):
                    print(target)
        sys.exit(0)
    for f, g in groups(int(sys.argv[1]), sys.argv[2:]):
        print(f"{f}\t{g}")
