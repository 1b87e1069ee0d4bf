#!/usr/bin/env python3
"""The README's table of contents, made from its headings.

    scripts/readme-contents.py           rewrites the list between the contents markers
    scripts/readme-contents.py --check   fails, naming the difference, when the list is not the one
                                         the headings give

The list holds the level-2 headings and, indented, their level-3 ones; the links are the anchors
that a Markdown renderer makes of them (lower case, punctuation dropped, blanks as hyphens).
"""
import re
import sys
from pathlib import Path

BEGIN, END = "<!-- contents -->", "<!-- /contents -->"


def anchor(title, seen):
    text = re.sub(r"[`*_]", "", title).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text).replace(" ", "-")
    count = seen.get(text, 0)
    seen[text] = count + 1
    return text if count == 0 else f"{text}-{count}"


def contents(lines):
    seen, entries, fenced = {}, [], False
    for line in lines:
        if line.startswith("```"):
            fenced = not fenced
        match = None if fenced else re.match(r"^(##|###) (.+)$", line)
        if match:
            level, title = match.groups()
            link = anchor(title, seen)
            indent = "  " if level == "###" else ""
            entries.append(f"{indent}- [{re.sub(r'`', '', title)}](#{link})")
    return entries


def main():
    readme = Path(__file__).resolve().parent.parent / "README.md"
    lines = readme.read_text().splitlines()
    try:
        begin, end = lines.index(BEGIN), lines.index(END)
    except ValueError:
        sys.exit(f"{readme}: no {BEGIN} ... {END} markers")
    wanted = contents(lines[:begin] + lines[end + 1:])
    if "--check" in sys.argv[1:]:
        if lines[begin + 1:end] != wanted:
            have = set(lines[begin + 1:end])
            missing = [entry for entry in wanted if entry not in have]
            extra = [entry for entry in lines[begin + 1:end] if entry not in set(wanted)]
            print("README.md: the table of contents is not the headings' (scripts/readme-contents.py rewrites it)")
            for entry in missing:
                print(f"  missing: {entry}")
            for entry in extra:
                print(f"  not a heading: {entry}")
            if not missing and not extra:
                print("  the same entries in another order")
            sys.exit(1)
        print(f"ok   the README's table of contents lists its {len(wanted)} headings")
        return
    readme.write_text("\n".join(lines[:begin + 1] + wanted + lines[end:]) + "\n")


if __name__ == "__main__":
    main()
