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

Usage: unity_groups.py [--pch <header>]... [--digest <file>] [--across] <batch size> <source>...
prints "<source>\t<group>" lines, one per source put into a batch of two or more; the rest
are left out (compiled on their own). Each --pch names a project header of the target's
precompiled header (path below src/): every source sees it as if it included it first.
With --digest <file>, also writes a digest of every file the grouping read, so that the
check below can tell that none of them changed since.
       unity_groups.py [--pch <header>]... --check <groups file> <stamp> [<digest file>]
run by the build before the batches are compiled: fails (and makes the next build regroup)
if an edit broke a batch. Where the digest shows that no file the grouping read has changed
(the first build after a configure), the batches hold as they were made.
       unity_groups.py --sees <header> <list file>   the list file holds one target a line
("<target>\t<source>\t..."); prints the targets most of whose sources include the project
header (path below src/), directly or not.
"""
import hashlib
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
    """The code without comments, literals and preprocessor lines; the macro names defined
    and left defined at its end."""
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
            m = re.match(r"#\s*undef\s+(\w+)", text[i:k])
            if m:  # undefined again: it reaches no later file
                macros = [name for name in macros if name != m.group(1)]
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


READ = set()  # every file the scans read
RESOLVED = {}  # (include, folder) -> the header it named, or None


def read(path):
    READ.add(os.path.abspath(path))
    with open(path, encoding="utf-8") as f:
        return f.read()


def digest(output, paths, includes):
    """A hash of the grouping's output, of the files it was made from and of where their
    includes led (a header added beside a source may take its include)."""
    h = hashlib.sha256(output.encode())
    for p in sorted(paths):
        h.update(b"\0" + p.encode() + b"\0")
        with open(p, "rb") as f:
            h.update(f.read())
    for name, folder in sorted(includes):
        h.update(f"\0{name}\0{folder}\0{_resolve(name, folder)}".encode())
    return h.hexdigest()


def write_digest(path, output):
    lines = [digest(output, READ, RESOLVED)] + sorted(READ) + [f"{n}\t{d}" for n, d in sorted(RESOLVED)]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def unchanged(groups_file, digest_file):
    """Whether the grouping's files are as they were when the digest was written."""
    try:
        with open(digest_file) as f:
            want, *lines = f.read().splitlines()
        with open(groups_file) as f:
            output = f.read()
        paths = [x for x in lines if "\t" not in x]
        includes = [tuple(x.split("\t")) for x in lines if "\t" in x]
        return digest(output, paths, includes) == want
    except (OSError, ValueError):
        return False


def scan(path):
    """What one source declares, uses and includes."""
    return Source(path, *_scan(path))


def _names_of(path):
    r = _scan(path)
    return r[1], r[8][0], r[7], r[2], r[8][1]


def _is_name(t):
    return t[0].isalpha() or t[0] == "_"


def free_idents(tokens):
    """The identifiers that name lookup can take from the enclosing scopes: all but the
    members named after `.` or after `->` on a plain name (`p->end`; a `->` after `)` or a
    keyword may begin a trailing return type), and the names looked up in `std::`.
    Namespace-scope names of ours never change what those find."""
    out = set()
    for k, t in enumerate(tokens):
        if not _is_name(t):
            continue
        prev = tokens[k - 1] if k else ""
        before = tokens[k - 2] if k > 1 else ""
        qualified = k + 1 < len(tokens) and tokens[k + 1] == "::"  # x.B::f looks B up here too
        if not qualified and ((prev == "." and before != ".")
                              or (prev == "->" and _is_name(before) and before not in KEYWORDS)):
            continue
        if prev == "::" and before == "std":  # nothing of ours is declared there
            continue
        out.add(t)
    return out


def past_bracket(tokens, k, open_, close):
    """The index after the bracketed run that starts at tokens[k] (nested ones included)."""
    depth = 0
    while k < len(tokens):
        depth += tokens[k] == open_
        depth -= tokens[k] == close
        k += 1
        if depth == 0:
            break
    return k


def without_attributes(head):
    """A declaration's tokens without its attributes ([[noreturn]], [[nodiscard]])."""
    out, k = [], 0
    while k < len(head):
        if head[k] == "[" and k + 1 < len(head) and head[k + 1] == "[":
            k = past_bracket(head, k, "[", "]")
            continue
        out.append(head[k])
        k += 1
    return out


def declaration_head(head):
    """A declaration's tokens without attributes and template parameter lists."""
    h = without_attributes(head)
    while h and h[0] == "template":  # template <...>
        h = h[past_bracket(h, 1, "<", ">"):]
    return h


def _scan(path):
    code, macros, includes = strip(read(path))
    tokens = TOKEN.findall(code)
    idents = free_idents(tokens)
    internal, names_all, usings, scopes = set(), set(), set(), set()
    # Class, struct, union and enum names by their namespace ("vexo::IRGraph"), and the names
    # declared as anything else: a class declared again is the same class.
    types, others = {}, set()
    aliases = {}  # internal type aliases: name -> {(namespace, declaration)}

    def note(names, head):
        h = declaration_head(head)
        is_type = bool(h) and h[0] in ("struct", "class", "union", "enum") and "(" not in h
        for n in names:
            NAMESPACES.setdefault("::".join(ns_path), set()).add(n)
            if is_type and "anon" not in stack:
                types.setdefault(n, set()).add("::".join(ns_path + [n]))
            else:
                others.add(n)
    stack = []  # "anon", "ns", "block"
    head = []
    ns_path = []

    def at_ns_scope():
        return all(s in ("ns", "anon") for s in stack)

    def declared(head, brace):
        h = declaration_head(head)
        if not h or h[0] == "namespace":  # an alias: a second one must name the same namespace
            return [], False
        static = h[0] == "static"
        if h[0] == "using":
            if len(h) > 1 and h[1] == "namespace":
                usings.add(("::".join(ns_path), "namespace " + "".join(h[2:])))
                DIRECTIVES_IN.add("::".join(ns_path))
                return [], False
            if "=" in h:
                return [h[1]], static
            if len(h) > 1 and h[1] == "enum":  # its enumerators: taken as a directive of a namespace unknown
                usings.add(("::".join(ns_path), "namespace <enum " + "".join(h[2:]) + ">"))
                return [], False
            usings.add(("::".join(ns_path), "".join(h[1:])))
            declared_at.setdefault(("::".join(ns_path), h[-1]), pos)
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

    declared_at = {}  # (scope, name) -> where a using declaration of the name ends
    for pos, t in enumerate(tokens):
        if t == "TEST_F" and "anon" not in stack:
            CASES_OUTSIDE_ANON.add(path)
        if t == "{":
            if head and head[0] == "namespace" and "=" not in head:
                name = [x for x in head[1:] if x not in ("::", "inline")]
                stack.append("ns" if name else "anon")
                ns_path.append("".join(head[1:]) or "(anon)")
                scopes.add("::".join(ns_path))
                NAMESPACES.setdefault("::".join(ns_path), set())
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
                note(names, head)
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
                note(names, head)
                if "anon" in stack or static:
                    internal.update(names)
                    if head[0] == "using" and "=" in head:
                        for n in names:
                            aliases.setdefault(n, set()).add(("::".join(ns_path), " ".join(head)))
            head = []
        elif stack and stack[-1].startswith("enum"):
            if (t[0].isalpha() or t[0] == "_") and (not head or head[-1] == ","):
                names_all.add(t)
                others.add(t)
                NAMESPACES.setdefault("::".join(ns_path), set()).add(t)
                if stack[-1] == "enum-anon":
                    internal.add(t)
            head.append(t)
        elif at_ns_scope():
            head.append(t)
    # The identifiers not written after `::`, and those written before one: only these can
    # a using directive change (a qualified name is looked up in the namespace named).
    unqualified = {t for k, t in enumerate(tokens) if _is_name(t) and (k == 0 or tokens[k - 1] != "::")}
    qualifiers, in_ns_head = set(), False  # not the names of `namespace a::b {`
    for k, t in enumerate(tokens[:-1]):
        if t == "namespace":
            in_ns_head = True
        elif t in ("{", "=", ";"):
            in_ns_head = False
        elif _is_name(t) and tokens[k + 1] == "::" and not in_ns_head:
            qualifiers.add(t)
    # The names every unqualified use of which follows a using declaration of it in a scope:
    # a directive made in that scope cannot reach them.
    first_use = {}
    for k, t in enumerate(tokens):
        if t in unqualified and (k == 0 or tokens[k - 1] != "::"):
            first_use.setdefault(t, k)
    hidden = {key for key, at in declared_at.items() if at < first_use.get(key[1], len(tokens))}
    return internal, names_all, idents & unqualified, usings, scopes, macros, includes, (types, others), \
        (idents, qualifiers, aliases, hidden)


# The sources with a test case (TEST_F) outside every anonymous namespace.
CASES_OUTSIDE_ANON = set()

# The project headers of the target's precompiled header (paths below src/): every source
# of the target sees them before its own first line, alone or in a batch.
PCH = []


class Source:
    def __init__(self, path, internal, names, unqualified, usings, scopes, macros, includes, kinds,
                 lookups):
        self.internal, self.names, self.unqualified = internal, names, unqualified
        self.idents, self.qualifiers, self.aliases, self.hidden = lookups
        self.kinds = kinds
        self.usings, self.scopes, self.macros = usings, scopes, macros
        # A case outside the anonymous namespace derives from a fixture that may be inside it.
        self.anon_fixture = path in CASES_OUTSIDE_ANON and "(anon)" in {x.split("::")[-1] for x in scopes}
        self.headers = set()  # the project headers it includes, directly or not
        self.header_names, self.header_macros = set(), set()
        folder = os.path.dirname(path)
        todo = [h for h in [resolve(i, SRC_ROOT) for i in PCH] + [resolve(i, folder) for i in includes] if h]
        while todo:
            h = todo.pop()
            if h in self.headers:
                continue
            self.headers.add(h)
            hs = header(h)
            self.header_names |= hs.names
            self.header_macros |= set(hs.macros)
            todo.extend(hs.headers_direct)
        # The classes it sees by their namespace, its own included.
        self.seen_types = set()
        for h in self.headers:
            for q in header(h).kinds[0].values():
                self.seen_types |= q
        for q in kinds[0].values():
            self.seen_types |= q


SRC_ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
_headers = {}


def resolve(name, folder):
    RESOLVED[(name, folder)] = p = _resolve(name, folder)
    return p


def _resolve(name, folder):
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
        text = read(path)
        h = _Header()
        _headers[path] = h
        h.names, h.macros, h.headers_direct = set(), [], []
        code, macros, includes = strip(text)
        h.macros = [m for m in macros if not m.endswith("_H") and not m.endswith("_H_")]
        h.headers_direct = [x for x in (resolve(i, os.path.dirname(path)) for i in includes) if x]
        h.names, h.idents, h.kinds, h.unqualified, h.qualifiers = _names_of(path)
    return _headers[path]


def new_names(names, types, others, seen_types):
    """The names that would be new to a source that sees the classes `seen_types`: all but
    those declared only as classes that it already sees under the same namespace."""
    return {n for n in names if n in others or n not in types or not types[n] <= seen_types}


# Every namespace of the files scanned ("vexo::rules"), with the names declared in it at
# namespace scope; the namespaces that hold a using directive.
NAMESPACES = {}
DIRECTIVES_IN = set()


def namespace_names(name):
    """What a using directive of `name` brings in, or None if that is not known: the names
    declared in each namespace it can denote and those of the namespaces nested in them."""
    name = name.lstrip(":")
    paths = [p for p in NAMESPACES if p == name or p.endswith("::" + name)]
    if not paths or any(p in DIRECTIVES_IN for p in paths):
        return None  # not ours, or a directive in it passes on what another namespace holds
    out = set()
    for p in paths:
        out |= NAMESPACES[p]
        out |= {q[len(p) + 2:].split("::")[0] for q in NAMESPACES if q.startswith(p + "::")}
    return out


class View:
    """The code of one side as a using of the other side sees it: the scopes it is in, its
    identifiers, unqualified ones, qualifiers; `hidden`, the (scope, name) that it always
    reaches through a using declaration of its own in that scope; `exposed`, unqualified
    names of code (headers) that such a declaration does not shield."""
    def __init__(self, scopes, idents, unqualified, qualifiers, hidden=(), exposed=()):
        self.scopes, self.idents, self.unqualified, self.qualifiers = scopes, idents, unqualified, qualifiers
        self.hidden, self.exposed = set(hidden), set(exposed)


def reaches(usings, views):
    """Whether using declarations or directives made in their scopes (anonymous namespaces
    are one across a unity batch) reach code of a view that names what they bring in: an
    unqualified use of the name a using declaration brings in, or of a name of the namespace
    a directive names (unless a using declaration of that scope shields each use); or any
    qualified lookup that may lead into the namespace that holds the using."""
    for v in views:
        for u, text in usings:
            if not (u == "" or any(s == u or s.startswith(u + "::") for s in v.scopes)):
                continue
            if not text.startswith("namespace "):
                name = text.split("::")[-1]
                if name in v.unqualified or (name in v.idents and set(u.split("::")) & v.qualifiers):
                    return True
                continue
            names = namespace_names(text[len("namespace "):])
            if names is None or set(u.split("::")) & v.qualifiers:
                return True
            shielded = {n for scope, n in v.hidden if scope == u} - v.exposed
            if (names & v.unqualified) - shielded:
                return True
    return False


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
        self.sources = []
        self.unqualified, self.qualifiers = set(), set()
        self.aliases, self.internal_other = {}, set()
        self.headers, self.own_names = set(), set()
        self.own_types, self.own_others = {}, set()

    def clash(self, src):
        """What keeps `src` out: names of internal linkage one side declares and the other
        uses; a using that one side has and code of the other would see; or a name or macro
        that a source or a header of the batch declares, that `src` uses but, built alone,
        would not see from there (an overload of it or a macro could take its calls)."""
        why = alone(src)
        if why or not self.files:
            return why
        # The code it brings in: its own and that of the headers the batch has not included.
        idents, unqualified, qualifiers = set(src.idents), set(src.unqualified), set(src.qualifiers)
        in_new_headers, header_unqualified = set(), set()
        for h in src.headers - self.headers:
            in_new_headers |= header(h).idents
            header_unqualified |= header(h).unqualified
            qualifiers |= header(h).qualifiers
        idents |= in_new_headers
        unqualified |= header_unqualified
        names = (src.internal & self.idents) | (self.internal & idents)
        # A type alias that both declare alike in one namespace is merely declared again,
        # unless a header that comes in with `src` names it too (it would see it sooner).
        names = sorted(n for n in names if not (
            n in src.aliases and self.aliases.get(n) == src.aliases[n] and n not in in_new_headers
            and n not in self.internal_other and n not in src.internal - src.aliases.keys()))
        if names:
            return "clashing names " + ", ".join(names)
        batch_views = [View(b.scopes, b.idents, b.unqualified, b.qualifiers, b.hidden) for b in self.sources]
        src_view = View(src.scopes, idents, unqualified, qualifiers, src.hidden, header_unqualified)
        if reaches(src.usings - self.usings, batch_views) or reaches(self.usings - src.usings, [src_view]):
            return "using declarations or directives"
        unseen = set()
        for h in self.headers - src.headers:
            hs = header(h)
            unseen |= new_names(hs.names, *hs.kinds, src.seen_types) | set(hs.macros)
        unseen |= new_names(self.own_names - src.header_names - src.names, self.own_types,
                            self.own_others, src.seen_types)
        names = sorted(unseen & idents)
        if names:
            return "names it would not see alone " + ", ".join(names[:5])
        return None

    def add(self, path, src):
        self.files.append(path)
        self.sources.append(src)
        self.internal |= src.internal
        self.idents |= src.idents
        self.unqualified |= src.unqualified
        self.qualifiers |= src.qualifiers
        for n, a in src.aliases.items():
            self.aliases.setdefault(n, set()).update(a)
        self.internal_other |= src.internal - src.aliases.keys()
        self.usings |= src.usings
        self.scopes |= src.scopes
        self.headers |= src.headers
        self.own_names |= src.names
        for n, q in src.kinds[0].items():
            self.own_types.setdefault(n, set()).update(q)
        self.own_others |= src.kinds[1]


def groups(size, sources, across=False):
    """First fit over each folder's sources in path order; batches of one source are left
    out. Folders are mostly not mixed: headers that no two sources of one folder include
    together can clash (two aliases of one name, an include inside a namespace), which the
    compiler reports. A folder's only source joins those of the folder above (a deliverable's
    folder of one kernel beside its siblings). With `across`, the first fit runs over all the
    sources in path order, so a folder's last batch and its sources left out fill up with
    the next folder's (for targets whose batches were built together once)."""
    count = {}
    for path in sources:
        count[os.path.dirname(path)] = count.get(os.path.dirname(path), 0) + 1
    by_dir = {}
    for path in sorted(sources):
        folder = os.path.dirname(path)
        by_dir.setdefault("" if across else folder if count[folder] > 1 else os.path.dirname(folder), []).append(path)
    out, groups_seen = [], set()
    scanned = {path: scan(path) for path in sources}  # every namespace known before any check
    for folder, files in sorted(by_dir.items()):
        batches = []
        for path in files:
            src = scanned[path]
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
        for b in batches:
            if len(b.files) > 1:
                name = os.path.basename(folder or os.path.dirname(b.files[0])).lstrip("_")
                group = f"{name}_{len(groups_seen)}"
                groups_seen.add(group)
                out.extend((f, group) for f in b.files)
    return out


def check(groups_file, stamp, digest_file=None):
    """Whether the batches of a configure still hold for the sources as they are now: an
    edit since may have given two sources of one batch a clashing name."""
    if digest_file and unchanged(groups_file, digest_file):
        open(stamp, "w").close()
        return 0
    batches = {}
    with open(groups_file) as f:
        for line in f:
            src, group = line.rstrip("\n").split("\t")
            batches.setdefault(group, []).append(src)
    bad = []
    scanned = {f: scan(f) for files in batches.values() for f in files if os.path.exists(f)}
    for group, files in sorted(batches.items()):
        b = Batch()
        for f in files:
            if f not in scanned:
                continue  # removed: the next configure regroups
            src = scanned[f]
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
    while len(sys.argv) > 2 and sys.argv[1] == "--pch":
        PCH.append(sys.argv[2])
        del sys.argv[1:3]
    if sys.argv[1] == "--check":
        sys.exit(check(*sys.argv[2:5]))
    if sys.argv[1] == "--sees":
        with open(sys.argv[3]) as f:
            for line in f:
                target, *sources = line.rstrip("\n").split("\t")
                if sources and sees(sys.argv[2], sources):
                    print(target)
        sys.exit(0)
    digest_file, across = None, False
    if sys.argv[1] == "--digest":
        digest_file = sys.argv[2]
        del sys.argv[1:3]
    if sys.argv[1] == "--across":
        across = True
        del sys.argv[1]
    output = "".join(f"{f}\t{g}\n" for f, g in groups(int(sys.argv[1]), sys.argv[2:], across))
    sys.stdout.write(output)
    if digest_file:
        write_digest(digest_file, output)
