#!/usr/bin/env python3
"""The API reference against the code it documents.

Usage: check_docs.py SOURCE_DIR [C_COMPILER]   (C_COMPILER "": examples are not compiled)

- The functions declared in include/tavrin.h, the globals of tavrin/exports.map, the
  packaged symbols file and the pages of docs/api are the same set of names.
- Every page has the sections of a man page, and the declaration in its SYNOPSIS is the
  header's, token for token (comments in the header do not matter).
- The pages of the exports that set a last-error text quote its prefix, and no other page
  claims one; every text quoted under ERRORS occurs in the library's sources.
- The reasons a page lists under ERRORS are the messages of the error kinds its export can
  produce, all of them and no other, per the table tests/docs/reachable_errors.txt and the
  messages of tavrin/src/error.cc.
- The tavrin_last_error page lists exactly the exports that set a text.
- tavrin(7) links every page; every EXAMPLE compiles against the header; the README's
  minimal program is examples/minimal.c.
- tavrin(7)'s ENVIRONMENT and the README's settings section list every environment variable
  that the library, the tools, the Python package and the fabric read.
- The symbols file lists every export under the version node that tavrin/exports.map gives
  it, from that node's release, and every node itself; the page of a function added after
  the first node says, under VERSIONS, in which release and node it appeared.
"""
import os
import re
import subprocess
import sys
import tempfile

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "RETURN VALUE", "ERRORS", "THREAD SAFETY",
            "EXAMPLE", "SEE ALSO"]

problems = []


def fail(msg):
    problems.append(msg)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def normalize(decl):
    decl = re.sub(r"\s+", " ", decl).strip()
    return re.sub(r"\s*([*(),])\s*", r"\1", decl)


def declarations(code):
    """Function declarations (name -> normalized text) of C code."""
    code = strip_comments(code)
    code = "\n".join(l for l in code.splitlines() if not l.lstrip().startswith("#"))
    code = re.sub(r'extern\s+"C"\s*\{', " ", code)
    code = re.sub(r"\{[^{}]*\}", " ", code)
    found = {}
    for stmt in code.split(";"):
        stmt = stmt.strip()
        m = re.search(r"\b(tavrin_\w+)\s*\(", stmt)
        if m and not stmt.startswith("typedef"):
            found[m.group(1)] = normalize(stmt)
    return found


def sections(page):
    parts = {}
    current = None
    for line in page.splitlines():
        if line.startswith("## "):
            current = line[3:].strip()
            parts[current] = ""
        elif current:
            parts[current] += line + "\n"
    return parts


def code_blocks(text):
    return re.findall(r"```c?\n(.*?)```", text, flags=re.S)


def literal_corpus(root):
    corpus = []
    for sub in ("tavrin/src", "morvane-core/src"):
        for name in sorted(os.listdir(os.path.join(root, sub))):
            if name.endswith((".cc", ".h")):
                corpus += re.findall(r'"((?:[^"\\]|\\.)*)"', read(os.path.join(root, sub, name)))
    return "\n".join(corpus)


def version_nodes(script):
    """The version nodes of a version script in order, and the node of each function."""
    nodes, node_of = [], {}
    for m in re.finditer(r"^(TAVRIN_[0-9.]+)\s*\{(.*?)\}", strip_comments(script), re.M | re.S):
        nodes.append(m.group(1))
        for name in re.findall(r"^\s+(tavrin_\w+);", m.group(2), re.M):
            if name in node_of:
                fail(f"tavrin/exports.map: {name} is listed under {node_of[name]} and {m.group(1)}")
            node_of.setdefault(name, m.group(1))
    return nodes, node_of


def release_of(node):
    return node[len("TAVRIN_"):] + ".0"


def check_versions(nodes, node_of, symbols_file, pages):
    listed = dict(re.findall(r"^ (\S+@TAVRIN_[0-9.]+) (\S+)$", symbols_file, re.M))
    for node in nodes:
        if listed.get(f"{node}@{node}") != release_of(node):
            fail(f"packaging/libtavrin0/symbols: no line ' {node}@{node} {release_of(node)}'")
    for name, node in sorted(node_of.items()):
        if listed.get(f"{name}@{node}") != release_of(node):
            fail(f"packaging/libtavrin0/symbols: {name} must be listed as '{name}@{node} {release_of(node)}' "
                 f"(its node in tavrin/exports.map)")
        if nodes and node != nodes[0] and name in pages:
            versions = sections(pages[name]).get("VERSIONS", "")
            release = node[len("TAVRIN_"):]
            if f"tavrin {release}" not in versions or f"`{node}`" not in versions:
                fail(f"{name}.md: VERSIONS must say it first appeared in tavrin {release}, symbol version `{node}`")


def placeholders_plain(text):
    return re.sub(r"\{[^}]*\}", "{}", text)


def error_messages(root):
    """TavError kind -> its message template ({} for every placeholder), from the sources."""
    kinds = re.search(r"using Kind = std::variant<([^>]*)>", read(os.path.join(root, "tavrin/src/error.h")))
    names = re.findall(r"\w+", kinds.group(1)) if kinds else []
    found = dict(re.findall(r'\[\]\(const (\w+)&[^)]*\)\s*\{\s*return\s+(?:std::string|fmt::format)\(\s*"((?:[^"\\]|\\.)*)"',
                            read(os.path.join(root, "tavrin/src/error.cc"))))
    if not names:
        fail("tavrin/src/error.h: no TavError kinds found")
    for n in names:
        if n not in found:
            fail(f"tavrin/src/error.cc: no message found for the TavError kind {n}")
    return {n: placeholders_plain(found[n]) for n in names if n in found}


def reachable_errors(root, messages, recording):
    """Export -> the TavError kinds its code path can produce, from the table beside this check."""
    table = {}
    path = "tests/docs/reachable_errors.txt"
    for line in read(os.path.join(root, path)).splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        export, _, kinds = line.partition(":")
        table[export.strip()] = kinds.split()
        for k in kinds.split():
            if k not in messages:
                fail(f"{path}: {export.strip()} names {k}, which is no TavError kind")
    for n in sorted(recording - set(table)):
        fail(f"{path}: no row for {n}, which sets a last-error text")
    for n in sorted(set(table) - recording):
        fail(f"{path}: a row for {n}, which sets no last-error text")
    return table


def check_listed_reasons(name, errors, kinds, messages):
    listed = [placeholders_plain(q) for q in re.findall(r'^- "([^"\n]+)"', errors, flags=re.M)]
    producible = {messages[k] for k in kinds if k in messages}
    for reason in listed:
        if reason not in producible:
            fail(f'{name}.md: ERRORS lists "{reason}", which {name} cannot produce')
    for reason in sorted(producible - set(listed)):
        fail(f'{name}.md: ERRORS leaves out "{reason}", which {name} can produce')


def main():
    root = sys.argv[1]
    cc = sys.argv[2] if len(sys.argv) > 2 else os.environ.get("CC", "cc")
    header = declarations(read(os.path.join(root, "include/tavrin.h")))
    nodes, node_of = version_nodes(read(os.path.join(root, "tavrin/exports.map")))
    mapped = set(node_of)
    symbols_file = read(os.path.join(root, "packaging/libtavrin0/symbols"))
    symbols = set(re.findall(r"^ (tavrin_\w+)@", symbols_file, re.M))
    api = os.path.join(root, "docs/api")
    pages = {f[:-3]: read(os.path.join(api, f)) for f in os.listdir(api)
             if f.endswith(".md") and not f.endswith(".7.md")}
    recording = set(re.findall(r'TAVRIN_RECORDING_EXPORT\(\w+, "(\w+)"\)',
                               read(os.path.join(root, "tavrin/src/frame.h"))))
    corpus = literal_corpus(root)
    messages = error_messages(root)
    reachable = reachable_errors(root, messages, recording)

    names = set(header)
    for label, other in (("tavrin/exports.map", mapped), ("packaging/libtavrin0/symbols", symbols),
                         ("docs/api", set(pages))):
        for n in sorted(names - other):
            fail(f"{n} is declared in include/tavrin.h but missing from {label}")
        for n in sorted(other - names):
            fail(f"{n} is in {label} but not declared in include/tavrin.h")
    if not nodes:
        fail("tavrin/exports.map: no TAVRIN_ version node")
    check_versions(nodes, node_of, symbols_file, pages)
    if not recording or not recording <= names:
        fail(f"recording exports of tavrin/src/frame.h not found or unknown: {sorted(recording)}")

    for name, page in sorted(pages.items()):
        if not page.startswith(f"# {name}(3)\n"):
            fail(f"{name}.md: first line must be '# {name}(3)'")
        parts = sections(page)
        missing = [s for s in SECTIONS if s not in parts]
        if missing:
            fail(f"{name}.md: missing sections {missing}")
            continue
        if not parts["NAME"].strip().startswith(name + " - "):
            fail(f"{name}.md: NAME must start with '{name} - '")
        synopsis = {}
        for block in code_blocks(parts["SYNOPSIS"]):
            synopsis.update(declarations(block))
        if name not in synopsis:
            fail(f"{name}.md: SYNOPSIS declares no {name}")
        for n, decl in synopsis.items():
            if header.get(n) != decl:
                fail(f"{name}.md: SYNOPSIS declares\n    {decl}\n  the header\n    {header.get(n)}")
        errors = parts["ERRORS"]
        prefix = f'"{name} failed: '
        if name in recording and prefix not in errors:
            fail(f"{name}.md: ERRORS must quote the last-error text {prefix}...\"")
        if name not in recording and "failed: " in errors:
            fail(f"{name}.md: ERRORS quotes a last-error text, but {name} sets none")
        if name in reachable:
            check_listed_reasons(name, errors, reachable[name], messages)
        for quoted in re.findall(r'"([^"\n]+)"', errors):
            if re.fullmatch(r"tavrin_\w+ failed: \{\}", quoted):
                continue  # the prefixes, checked against tavrin/src/frame.h above
            for piece in re.split(r"\{[^}]*\}|\.\.\.", quoted):
                piece = piece.strip()
                if len(piece) > 3 and piece not in corpus:
                    fail(f"{name}.md: ERRORS quotes \"{quoted}\": \"{piece}\" is no text of the library")
        examples = code_blocks(parts["EXAMPLE"])
        if not examples:
            fail(f"{name}.md: EXAMPLE has no C code block")
        for block in examples:
            if name not in block:
                fail(f"{name}.md: EXAMPLE does not call {name}")
            if cc:
                compile_example(cc, root, name, block)

    # The last-error page names the recording exports, all of them and only them.
    if "tavrin_last_error" in pages:
        named = set(re.findall(r"\[(tavrin_\w+)\(3\)\]", sections(pages["tavrin_last_error"]).get("DESCRIPTION", "")))
        if named != recording:
            fail(f"tavrin_last_error.md: DESCRIPTION names {sorted(named - recording)} that set no text "
                 f"and leaves out {sorted(recording - named)}")

    overview = read(os.path.join(api, "tavrin.7.md"))
    for n in sorted(names):
        if f"[{n}(3)]({n}.md)" not in overview:
            fail(f"tavrin.7.md: no link to {n}(3)")

    readme = read(os.path.join(root, "README.md"))
    minimal = read(os.path.join(root, "examples/minimal.c"))
    if "```c\n" + minimal + "```" not in readme:
        fail("README.md: the minimal program differs from examples/minimal.c")

    check_environment(root, overview, readme)

    for p in problems:
        print(p)
    print(f"{len(names)} exports, {len(pages)} pages: {'ok' if not problems else f'{len(problems)} problems'}")
    return 1 if problems else 0


# Where the library, the tools, the Python package and the fabric read their environment.
ENV_SOURCES = ["tavrin/src", "morvane-core/src", "verbs", "tools", "softfabric/src", "softfabric/include",
               "python/src", "python/setup.py"]


def environment_reads(root):
    """Every variable the shipped sources read, by name."""
    found = set()
    macros = {}
    texts = []
    for entry in ENV_SOURCES:
        full = os.path.join(root, entry)
        paths = [full] if os.path.isfile(full) else [
            os.path.join(d, f) for d, _, fs in os.walk(full) for f in fs
            if f.endswith((".c", ".cc", ".h", ".py"))]
        for path in sorted(paths):
            texts.append(read(path))
    for text in texts:
        macros.update(re.findall(r'#define\s+(\w+)\s+"(\w+)"', text))
    for text in texts:
        for arg in re.findall(r'\bgetenv\(\s*("?\w+"?)\s*\)', text):
            found.add(arg.strip('"') if arg.startswith('"') else macros.get(arg, arg))
        found.update(re.findall(r'os\.environ(?:\.get\(|\[)\s*"(\w+)"', text))
    return found


def check_environment(root, overview, readme):
    """tavrin(7)'s ENVIRONMENT and the README's settings list every variable that is read."""
    env_section = sections(overview).get("ENVIRONMENT", "")
    readme_section = readme.split("## Settings: environment variables", 1)[-1].split("\n## ", 1)[0] \
        if "## Settings: environment variables" in readme else ""
    if not readme_section:
        fail("README.md: no section 'Settings: environment variables'")
    for name in sorted(environment_reads(root)):
        if not re.fullmatch(r"[A-Z][A-Z0-9_]*", name):
            fail(f"environment: a read of {name!r} that this check cannot name")
            continue
        # Listed means an item of its own, which gives its default and effect.
        if f"\n- `{name}`" not in "\n" + env_section:
            fail(f"tavrin.7.md: ENVIRONMENT does not list {name}, which the sources read")
        if readme_section and f"\n- `{name}`" not in "\n" + readme_section:
            fail(f"README.md: the settings section does not list {name}, which the sources read")


def compile_example(cc, root, name, block):
    # Examples are top-level C (functions), compiled as they would be in a host program.
    prelude = "#include <inttypes.h>\n#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n" \
              '#include "tavrin.h"\n'
    with tempfile.NamedTemporaryFile("w", suffix=".c", delete=False) as f:
        f.write(prelude + block)
        path = f.name
    try:
        r = subprocess.run([cc, "-std=c11", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                            "-Wno-unused-function", "-I", os.path.join(root, "include"), path],
                           capture_output=True, text=True)
        if r.returncode != 0:
            fail(f"{name}.md: EXAMPLE does not compile:\n{r.stderr}")
    finally:
        os.unlink(path)


if __name__ == "__main__":
    sys.exit(main())
