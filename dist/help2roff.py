#!/usr/bin/env python3
"""Turns a program's --help text (NAME, SYNOPSIS, ... headings at the left margin, indented
body) into a man page, so that the page never drifts from what the program itself says."""
import subprocess
import sys


def escape(line):
    line = line.replace("\\", "\\e")
    # A line starting with . or ' would be read as a request.
    if line.startswith((".", "'")):
        line = "\\&" + line
    return line


def main():
    program, section, date, out = sys.argv[1:5]
    text = subprocess.run([program, "--help"], check=True, capture_output=True, text=True).stdout
    name = program.rsplit("/", 1)[-1]
    lines = [f'.TH "{name.upper()}" "{section}" "{date}" "Nimbrel monitor" "User Commands"']
    in_block = False
    for raw in text.splitlines():
        if raw and not raw[0].isspace() and raw.upper() == raw:
            if in_block:
                lines.append(".fi")
            lines.append(f".SH {raw}")
            in_block = False
            continue
        if lines[-1] == ".SH NAME":
            # whatis and apropos want "name \- summary" as plain text.
            lines.append(escape(raw.strip()).replace(" - ", " \\- ", 1))
            continue
        if not in_block:
            lines.append(".nf")
            in_block = True
        lines.append(escape(raw[4:] if raw.startswith("    ") else raw))
    if in_block:
        lines.append(".fi")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
