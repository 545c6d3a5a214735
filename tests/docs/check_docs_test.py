#!/usr/bin/env python3
"""check_docs.py against copies of the tree with one fault planted each: it must pass on the
tree as it is and on a header whose comments were all rewritten, and fail, naming the fault,
on every planted contradiction.

Usage: check_docs_test.py SOURCE_DIR C_COMPILER
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

FILES = ["include", "docs/api", "tavrin/exports.map", "tavrin/src", "morvane-core/src",
         "packaging/libtavrin0/symbols", "README.md", "examples/minimal.c", "tests/docs/reachable_errors.txt"]


def edit(path, old, new, count=1):
    def apply(root):
        full = os.path.join(root, path)
        with open(full, encoding="utf-8") as f:
            text = f.read()
        if isinstance(old, re.Pattern):
            changed = old.sub(new, text)
        else:
            if old not in text:
                raise AssertionError(f"{path}: {old!r} not found: the case no longer plants its fault")
            changed = text.replace(old, new, count)
        with open(full, "w", encoding="utf-8") as f:
            f.write(changed)
    return apply


def both(first, second):
    def apply(root):
        first(root)
        second(root)
    return apply


def remove(path):
    return lambda root: os.unlink(os.path.join(root, path))


def copy(src, dst):
    return lambda root: shutil.copy(os.path.join(root, src), os.path.join(root, dst))


# (case, mutation, expected: None for a pass, else a text the failure report must contain,
#  compile the examples)
CASES = [
    ("tree as it is", lambda root: None, None, True),
    ("header comments rewritten", edit("include/tavrin.h", re.compile(r"/\*.*?\*/", re.S), "/* changed */"), None, False),
    ("parameter type changed in the header",
     edit("include/tavrin.h", "tavrin_node* tavrin_init(const char* const* addrs, size_t count,",
          "tavrin_node* tavrin_init(const char* const* addrs, uint32_t count,"), "tavrin_init.md: SYNOPSIS", False),
    ("return type changed on a page", edit("docs/api/tavrin_nic_lid.md", "uint16_t tavrin_nic_lid(", "uint32_t tavrin_nic_lid("),
     "tavrin_nic_lid.md: SYNOPSIS", False),
    ("page missing", remove("docs/api/tavrin_pool_put.md"), "tavrin_pool_put is declared in include/tavrin.h but missing from docs/api", False),
    ("a variable read and listed nowhere",
     edit("tavrin/src/debug.cc", 'std::getenv("TAVRIN_DEBUG")', 'std::getenv("TAVRIN_DEBUG") + (std::getenv("TAVRIN_PLANTED") ? 0 : 0)'),
     "tavrin.7.md: ENVIRONMENT does not list TAVRIN_PLANTED", False),
    ("a variable left out of the README's settings",
     edit("README.md", "- `TAVRIN_LOG_LEVEL` (default", "- `TAVRIN_LOGLEVEL` (default"),
     "README.md: the settings section does not list TAVRIN_LOG_LEVEL", False),
    ("page without an export", copy("docs/api/tavrin_pool_put.md", "docs/api/tavrin_pool_take.md"),
     "tavrin_pool_take is in docs/api but not declared", False),
    ("export missing from the version script", edit("tavrin/exports.map", "    tavrin_write_end;\n", ""),
     "tavrin_write_end is declared in include/tavrin.h but missing from tavrin/exports.map", False),
    ("export missing from the symbols file", edit("packaging/libtavrin0/symbols", " tavrin_pool_get@TAVRIN_0.1 0.1.0\n", ""),
     "tavrin_pool_get is declared in include/tavrin.h but missing from packaging/libtavrin0/symbols", False),
    ("export under another node in the symbols file",
     edit("packaging/libtavrin0/symbols", " tavrin_version@TAVRIN_0.2 0.2.0\n", " tavrin_version@TAVRIN_0.1 0.1.0\n"),
     "tavrin_version must be listed as 'tavrin_version@TAVRIN_0.2 0.2.0'", False),
    ("export moved to another node in the version script",
     both(edit("tavrin/exports.map", "    tavrin_default_config;\n", ""),
          edit("tavrin/exports.map", "    tavrin_last_error;\n", "    tavrin_last_error;\n    tavrin_default_config;\n")),
     "tavrin_default_config must be listed as 'tavrin_default_config@TAVRIN_0.1 0.1.0'", False),
    ("export in two nodes of the version script",
     edit("tavrin/exports.map", "    tavrin_last_error;\n", "    tavrin_last_error;\n    tavrin_version;\n"),
     "tavrin_version is listed under TAVRIN_0.1 and TAVRIN_0.2", False),
    ("version node missing from the symbols file", edit("packaging/libtavrin0/symbols", " TAVRIN_0.2@TAVRIN_0.2 0.2.0\n", ""),
     "no line ' TAVRIN_0.2@TAVRIN_0.2 0.2.0'", False),
    ("page of a later function without its release",
     edit("docs/api/tavrin_default_config.md", "First appeared in tavrin 0.2", "First appeared in tavrin 0.1"),
     "tavrin_default_config.md: VERSIONS must say it first appeared in tavrin 0.2", False),
    ("section missing", edit("docs/api/tavrin_write_end.md", "## THREAD SAFETY", "## THREADS"),
     "tavrin_write_end.md: missing sections ['THREAD SAFETY']", False),
    ("last-error prefix missing", edit("docs/api/tavrin_write_chunk.md", '"tavrin_write_chunk failed: {}"', '"tavrin_write_chunk: {}"'),
     "tavrin_write_chunk.md: ERRORS must quote", False),
    ("last-error text claimed by an export that sets none",
     edit("docs/api/tavrin_pool_get.md", "## ERRORS\n", '## ERRORS\n\nSets "tavrin_pool_get failed: {}".\n'),
     "tavrin_pool_get.md: ERRORS quotes a last-error text", False),
    ("last-error page leaving out a recording export",
     edit("docs/api/tavrin_last_error.md", "[tavrin_write_chunk(3)](tavrin_write_chunk.md), ", ""),
     "tavrin_last_error.md: DESCRIPTION names [] that set no text and leaves out ['tavrin_write_chunk']", False),
    ("error text that the library does not have", edit("docs/api/tavrin_write_one.md", '"no DCI available"', '"no DCIs available"'),
     'tavrin_write_one.md: ERRORS quotes "no DCIs available"', False),
    ("error listed that the call cannot produce",
     edit("docs/api/tavrin_allocate_buffer.md", '- "buffer pool cannot serve request: {}"',
          '- "transport error: {}": a verbs operation failed\n- "buffer pool cannot serve request: {}"'),
     'tavrin_allocate_buffer.md: ERRORS lists "transport error: {}", which tavrin_allocate_buffer cannot produce',
     False),
    ("error listed that only another call produces",
     edit("docs/api/tavrin_write_one.md", '- "no DCI available"', '- "no NIC available": the node has no NIC\n- "no DCI available"'),
     'tavrin_write_one.md: ERRORS lists "no NIC available", which tavrin_write_one cannot produce', False),
    ("error the call can produce left out",
     edit("docs/api/tavrin_write_begin.md", re.compile(r'^- "no DCI available".*\n', re.M), ""),
     'tavrin_write_begin.md: ERRORS leaves out "no DCI available", which tavrin_write_begin can produce', False),
    ("reachable-error table naming no kind",
     edit("tests/docs/reachable_errors.txt", "tavrin_write_chunk: NoNicAvailable", "tavrin_write_chunk: NoNicAvail"),
     "tests/docs/reachable_errors.txt: tavrin_write_chunk names NoNicAvail, which is no TavError kind", False),
    ("reachable-error table without a row",
     edit("tests/docs/reachable_errors.txt", re.compile(r"^tavrin_init_buffer_pool:.*\n", re.M), ""),
     "tests/docs/reachable_errors.txt: no row for tavrin_init_buffer_pool", False),
    ("error kind whose message the check cannot read",
     edit("tavrin/src/error.cc", 'return std::string("no DCI available")', 'return kNoDci'),
     "tavrin/src/error.cc: no message found for the TavError kind NoDciAvailable", False),
    ("example calling with a wrong argument count",
     edit("docs/api/tavrin_pool_get.md", "tavrin_pool_get(pool)) == NULL", "tavrin_pool_get(pool, 0)) == NULL"),
     "tavrin_pool_get.md: EXAMPLE does not compile", True),
    ("overview without a link", edit("docs/api/tavrin.7.md", "[tavrin_nic_stats(3)](tavrin_nic_stats.md)", "tavrin_nic_stats", 99),
     "tavrin.7.md: no link to tavrin_nic_stats(3)", False),
    ("README minimal program out of date", edit("examples/minimal.c", "hello from the writer", "hello"),
     "README.md: the minimal program differs", False),
]


def main():
    src, cc = sys.argv[1], sys.argv[2]
    check = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_docs.py")
    failures = 0
    for name, mutate, expected, compile_examples in CASES:
        with tempfile.TemporaryDirectory() as root:
            for f in FILES:
                source, copy_to = os.path.join(src, f), os.path.join(root, f)
                os.makedirs(os.path.dirname(copy_to), exist_ok=True)
                if os.path.isdir(source):
                    shutil.copytree(source, copy_to)
                else:
                    shutil.copy(source, copy_to)
            mutate(root)
            r = subprocess.run([sys.executable, check, root, cc if compile_examples else ""],
                               capture_output=True, text=True)
            report = r.stdout + r.stderr
            if expected is None:
                ok = r.returncode == 0
            else:
                ok = r.returncode == 1 and expected in report
            print(f"{'ok  ' if ok else 'FAIL'} {name}")
            if not ok:
                failures += 1
                print("  expected " + ("a pass" if expected is None else repr(expected)) + ", got:\n" + report)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
