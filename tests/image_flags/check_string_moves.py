#!/usr/bin/env python3
"""Checks that the image's memory routines move and fill long runs with the
processor's string instructions: memcpy with "rep movsq", memset with
"rep stosq", memmove through memcpy (its ascending copies, and the chunks
of a long descending move).

  check_string_moves.py ARCHIVE
"""
import re
import subprocess
import sys

WANT = {
    "memcpy": re.compile(r"\brep movsq\b"),
    "memset": re.compile(r"\brep stos %rax,"),
    "memmove": re.compile(r"R_X86_64_PLT32\s+memcpy-0x4"),
}


def main():
    out = subprocess.run(["objdump", "-dr", "--no-show-raw-insn", "-M", "att", sys.argv[1]],
                         check=True, capture_output=True, text=True).stdout
    bodies, func = {}, None
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if m:
            func = m.group(1)
            bodies.setdefault(func, [])
        elif func:
            bodies[func].append(line)
    problems = []
    for name, pattern in WANT.items():
        if name not in bodies:
            problems.append(f"{name} is missing from the image code")
        elif not any(pattern.search(l) for l in bodies[name]):
            problems.append(f"{name} does not contain {pattern.pattern!r}")
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print("PASS: memcpy, memset and memmove take the string-instruction paths")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
