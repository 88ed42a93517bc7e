#!/usr/bin/env python3
"""Unity batches for the core's sources: which .cpp files may be compiled as one translation
unit without any of them changing meaning.

Joined into one unit, a file sees what the files before it declared with internal linkage
(anonymous namespaces, `static`, namespace-scope constants), their macros and their using
directives. A helper name that two files share could then become an overload or hide the
name a later file meant, silently. So a file joins a batch only if no internal name of any
file in the batch appears as an identifier in it (and the other way round), it defines no
macro, and its using directives are those of the batch. Everything else is compiled alone.

Usage: unity_groups.py <batch size> <source>...   prints "<source>\t<group>" lines, one per
source put into a batch of two or more; the rest are left out (compiled on their own).
       unity_groups.py --check <groups file> <stamp>   run by the build before the batches
are compiled: fails (and makes the next build regroup) if an edit broke a batch.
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


def strip(text):
    """The code without comments, literals and preprocessor lines; the macro names defined."""
    out, macros, i, n = [], [], 0, len(text)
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
    return "".join(out), macros


def scan(path):
    """(internal names, identifiers used, using directives, macros) of one source."""
    with open(path, encoding="utf-8") as f:
        code, macros = strip(f.read())
    tokens = TOKEN.findall(code)
    idents = {t for t in tokens if t[0].isalpha() or t[0] == "_"}
    internal, usings = set(), set()
    stack = []  # "anon", "ns", "block"
    head = []
    ns_path = []

    def at_ns_scope():
        return all(s != "block" for s in stack)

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
                usings.add("::".join(ns_path) + " using " + "".join(h[2:]))
                return [], False
            if "=" in h:
                return [h[1]], static
            usings.add("::".join(ns_path) + " using " + "".join(h[1:]))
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
                head = []
                continue
            if head[:2] == ["extern", '""']:
                stack.append("ns")
                ns_path.append("")
                head = []
                continue
            if at_ns_scope() and head:
                names, static = declared(head, True)
                if "anon" in stack or static:
                    internal.update(names)
                if head[0] == "enum" and "class" not in head[:3] and ("anon" in stack or static):
                    stack.append("enum")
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
                if "anon" in stack or static:
                    internal.update(names)
            head = []
        elif stack and stack[-1] == "enum":
            if (t[0].isalpha() or t[0] == "_") and (not head or head[-1] == ","):
                internal.add(t)
            head.append(t)
        elif at_ns_scope():
            head.append(t)
    return internal, idents, frozenset(usings), macros


def groups(size, sources):
    by_dir = {}
    for s in sorted(sources):
        by_dir.setdefault(os.path.dirname(s), []).append(s)
    out = []
    top = os.path.commonpath(list(by_dir)) if by_dir else ""
    for folder, files in sorted(by_dir.items()):
        info = {f: scan(f) for f in files}
        batches = []  # [files, internal names, identifiers, usings]
        for f in files:
            internal, idents, usings, macros = info[f]
            if macros:
                continue
            for b in batches:
                if len(b[0]) < size and b[3] == usings and not (internal & b[2]) and not (b[1] & idents):
                    b[0].append(f)
                    b[1] |= internal
                    b[2] |= idents
                    break
            else:
                batches.append([[f], set(internal), set(idents), usings])
        rel = os.path.relpath(folder, top).replace(os.sep, "_").replace(".", "top")
        for k, b in enumerate(batches):
            if len(b[0]) > 1:
                out.extend((f, f"{rel}_{k}") for f in b[0])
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
        seen_internal, seen_idents, usings = set(), set(), None
        for f in files:
            if not os.path.exists(f):
                continue  # removed: the next configure regroups
            internal, idents, u, macros = scan(f)
            clash = sorted((internal & seen_idents) | (seen_internal & idents))
            if macros or (usings is not None and u != usings) or clash:
                bad.append(f"{group}: {os.path.basename(f)}: " + (
                    f"clashing names {', '.join(clash)}" if clash else "macros or using directives"))
            seen_internal |= internal
            seen_idents |= idents
            usings = u
    if bad:
        # Touching the grouping's input makes the next build configure again and regroup.
        os.utime(groups_file)
        sys.stderr.write("unity batches no longer hold:\n  " + "\n  ".join(bad)
                         + "\nregrouped at the next configure: run the build again\n")
        return 1
    open(stamp, "w").close()
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2], sys.argv[3]))
    for f, g in groups(int(sys.argv[1]), sys.argv[2:]):
        print(f"{f}\t{g}")
