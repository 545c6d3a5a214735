#!/usr/bin/env python3
"""Turns one page of docs/api or docs/tools (the Markdown subset those pages use) into a man page.

Usage: md2man.py PAGE.md OUT VERSION

The subset: a first line "# name(section)", "## SECTION" and "### Sub" headings, paragraphs,
"- " bullet items (continued by indented lines), fenced code blocks, `code`, **bold**,
*italic*, and [text](target) links, of which the text is kept.
"""
import re
import sys


def escape(text):
    text = text.replace("\\", "\\e")
    return text.replace("-", "\\-")


def inline(text):
    out = []
    pos = 0
    for m in re.finditer(r"`([^`]+)`|\*\*([^*]+)\*\*|\*([^*]+)\*|\[([^\]]+)\]\([^)]*\)", text):
        out.append(escape(text[pos:m.start()]))
        code, bold, italic, link = m.groups()
        if code is not None:
            out.append("\\fB" + escape(code) + "\\fR")
        elif bold is not None:
            out.append("\\fB" + escape(bold) + "\\fR")
        elif italic is not None:
            out.append("\\fI" + escape(italic) + "\\fR")
        else:
            # Links to other pages read "name(3)": the name in bold, as man pages cite them.
            page = re.fullmatch(r"(\w+)\((\d)\)", link)
            out.append("\\fB" + page.group(1) + "\\fR(" + page.group(2) + ")" if page else inline(link))
        pos = m.end()
    out.append(escape(text[pos:]))
    line = "".join(out)
    # A leading dot or quote would be read as a request.
    return "\\&" + line if line[:1] in (".", "'") else line


def convert(lines, version):
    title = re.fullmatch(r"# ([\w-]+)\((\d)\)", lines[0].strip())
    if not title:
        raise SystemExit("first line must be '# name(section)': " + lines[0])
    name, section = title.groups()
    # .nh: function names must not be hyphenated.
    out = ['.TH "%s" "%s" "" "tavrin %s" "tavrin manual"' % (name.upper(), section, version), ".nh"]
    i = 1
    paragraph = []

    def flush():
        if paragraph:
            out.append(".PP")
            out.extend(inline(p) for p in paragraph)
            paragraph.clear()

    while i < len(lines):
        line = lines[i].rstrip("\n")
        if line.startswith("```"):
            flush()
            out += [".PP", ".RS 4", ".nf"]
            i += 1
            while not lines[i].startswith("```"):
                code = escape(lines[i].rstrip("\n"))
                out.append("\\&" + code)
                i += 1
            out += [".fi", ".RE"]
        elif line.startswith("### "):
            flush()
            out.append(".SS " + inline(line[4:]))
        elif line.startswith("## "):
            flush()
            out.append(".SH " + inline(line[3:]))
        elif line.startswith("- "):
            flush()
            out += [".IP \\(bu 2", inline(line[2:])]
            while i + 1 < len(lines) and lines[i + 1].startswith("  ") and lines[i + 1].strip():
                i += 1
                out.append(inline(lines[i].strip()))
        elif not line.strip():
            flush()
        else:
            paragraph.append(line.strip())
        i += 1
    flush()
    return "\n".join(out) + "\n"


def main():
    src, dst, version = sys.argv[1:4]
    with open(src, encoding="utf-8") as f:
        text = convert(f.readlines(), version)
    with open(dst, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
