#!/usr/bin/env python3
"""The tables of contents of the README and the guides, made from their headings, and their links.

    scripts/readme-contents.py           rewrites the list between the contents markers of README.md
                                         and of every guide docs/*.md that has them
    scripts/readme-contents.py --check   fails, naming the difference, when a list is not the one the
                                         headings give, or when a relative link of README.md or of a
                                         guide names a file that does not exist or a heading that
                                         the file does not have

A list holds the level-2 headings and, indented, their level-3 ones; the links are the anchors that
a Markdown renderer makes of them (lower case, punctuation dropped, blanks as hyphens). The link
check leaves out docs/reference.md: it is the API reference's main page, whose links name the
pages that doxygen writes (scripts/check-docs.sh checks those).
"""
import re
import sys
from pathlib import Path

BEGIN, END = "<!-- contents -->", "<!-- /contents -->"
ROOT = Path(__file__).resolve().parent.parent
# Written by doxygen's syntax: its links are to the generated pages.
NOT_LINK_CHECKED = {ROOT / "docs" / "reference.md"}


def anchor(title, seen):
    text = re.sub(r"[`*_]", "", title).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text).replace(" ", "-")
    count = seen.get(text, 0)
    seen[text] = count + 1
    return text if count == 0 else f"{text}-{count}"


def outside_fences(lines):
    """(number, line) of the lines that are not inside a fenced code block."""
    fenced = False
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def headings(lines, levels="#{1,6}"):
    return [m.groups() for _, line in outside_fences(lines) if (m := re.match(rf"^({levels}) (.+)$", line))]


def contents(lines):
    seen, entries = {}, []
    for level, title in headings(lines):
        link = anchor(title, seen)  # counted over every level, as the renderer counts them
        if level in ("##", "###"):
            indent = "  " if level == "###" else ""
            entries.append(f"{indent}- [{re.sub(r'`', '', title)}](#{link})")
    return entries


def anchors(path):
    """Every anchor that the headings of a Markdown file make, all levels."""
    seen = {}
    return {anchor(title, seen) for _, title in headings(path.read_text().splitlines())}


def documents():
    """README.md and the guides."""
    return [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))


def contents_problems(path, lines):
    """The problems of the file's list, or None when it has no markers."""
    name = path.relative_to(ROOT)
    if BEGIN not in lines and END not in lines:
        return [f"{name}: no {BEGIN} ... {END} markers"] if name == Path("README.md") else None
    try:
        begin, end = lines.index(BEGIN), lines.index(END)
    except ValueError:
        return [f"{name}: a {BEGIN} marker without its {END}, or the other way round"]
    wanted = contents(lines[:begin] + lines[end + 1:])
    have = lines[begin + 1:end]
    if have == wanted:
        return []
    problems = [f"{name}: the table of contents is not the headings' (scripts/readme-contents.py rewrites it)"]
    problems += [f"  missing: {entry}" for entry in wanted if entry not in set(have)]
    problems += [f"  not a heading: {entry}" for entry in have if entry not in set(wanted)]
    if len(problems) == 1:
        problems.append("  the same entries in another order")
    return problems


LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def link_problems(path, lines):
    """The relative links of the file whose file or heading does not exist."""
    name = path.relative_to(ROOT)
    problems, cache = [], {}
    for number, line in outside_fences(lines):
        for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # https:, mailto: and the like
                continue
            file, _, fragment = target.partition("#")
            linked = (path.parent / file).resolve() if file else path
            where = f"{name}:{number}: {target}"
            if not linked.exists():
                problems.append(f"{where}: no such file")
            elif fragment and linked.suffix == ".md":
                if linked not in cache:
                    cache[linked] = anchors(linked)
                if fragment not in cache[linked]:
                    problems.append(f"{where}: {linked.relative_to(ROOT)} has no heading '#{fragment}'")
    return problems


def main():
    check = "--check" in sys.argv[1:]
    problems, lists, links = [], 0, 0
    for path in documents():
        lines = path.read_text().splitlines()
        found = contents_problems(path, lines)
        if found is not None:
            lists += 1
            whole = BEGIN in lines and END in lines
            if found and whole and not check:
                begin, end = lines.index(BEGIN), lines.index(END)
                wanted = contents(lines[:begin] + lines[end + 1:])
                path.write_text("\n".join(lines[:begin + 1] + wanted + lines[end:]) + "\n")
                print(f"rewrote the table of contents of {path.relative_to(ROOT)}")
            else:
                problems += found
        if check and path not in NOT_LINK_CHECKED:
            links += 1
            problems += link_problems(path, lines)
    if problems:
        print("\n".join(problems))
        sys.exit(1)
    if check:
        print(f"ok   {lists} tables of contents list their headings; the relative links of {links} files "
              "name existing files and headings")


if __name__ == "__main__":
    main()
