#!/usr/bin/env python3
"""Checks that image objects obey the image's rules.

  check_image_objects.py ARCHIVE...      check static libraries of image code
  check_image_objects.py --self-test DIR compile known-bad code with host
                                         flags and make sure each rule fires

Rules:
  * no SSE/AVX/MMX register in any instruction (the entries leave the FPU
    state unset up, so such an instruction faults);
  * no memory operand below the stack pointer (no red zone: exceptions are
    taken on the running stack);
  * no reference to the stack protector;
  * in compiled code, no relocation that would need a run-time fix-up in
    the position-independent image (absolute addresses in data, GOT entries
    that the linker cannot relax).
"""
import os
import re
import subprocess
import sys

VECTOR_REG = re.compile(r"%[xyz]mm\d+|%mm\d\b")
BELOW_RSP = re.compile(r"-0x[0-9a-f]+\(%rsp\)")
ABSOLUTE_RELOCS = {"R_X86_64_64", "R_X86_64_32", "R_X86_64_32S", "R_X86_64_GOTPCREL",
                   "R_X86_64_GOT64", "R_X86_64_GOTOFF64", "R_X86_64_GOT32",
                   "R_X86_64_TPOFF32", "R_X86_64_TLSGD", "R_X86_64_DTPMOD64"}
STACK_PROTECTOR = ("__stack_chk_fail", "__stack_chk_guard")


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def check_archive(path):
    problems = []
    # Instructions, per member.
    member = None
    func = None
    for line in run("objdump", "-d", "--no-show-raw-insn", "-M", "att", path).splitlines():
        if line.endswith("file format elf64-x86-64"):
            member = line.split(":")[0]
            continue
        m = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if m:
            func = m.group(1)
            continue
        if VECTOR_REG.search(line):
            problems.append(f"{member}: {func}: vector register: {line.strip()}")
        if BELOW_RSP.search(line):
            problems.append(f"{member}: {func}: access below the stack pointer: {line.strip()}")
    # Symbols.
    for line in run("nm", "-A", path).splitlines():
        for sym in STACK_PROTECTOR:
            if line.endswith(" " + sym):
                problems.append(f"stack protector reference: {line}")
    # Relocations of compiled objects, outside debug information.
    member = None
    section = None
    for line in run("readelf", "-r", "-W", path).splitlines():
        m = re.match(r"^File: .*\((.+)\)$", line)
        if m:
            member = m.group(1)
            continue
        m = re.match(r"^Relocation section '([^']+)'", line)
        if m:
            section = m.group(1)
            continue
        if member is None or section is None or member.endswith(".S.o"):
            continue
        if section.startswith(".rela.debug") or section.startswith(".rel.debug"):
            continue
        fields = line.split()
        if len(fields) >= 3 and fields[2] in ABSOLUTE_RELOCS:
            sym = fields[4] if len(fields) > 4 else "?"
            problems.append(f"{member}: {section}: {fields[2]} against {sym} needs a run-time relocation")
    return problems


# name: (known-bad code, flags it is compiled with, the problem it must raise)
BAD_CODE = {
    "sse": ("double f(double a, double b) { return a * b + 1.0; }",
            ["-O2", "-fpie"], "vector register"),
    "redzone": ("long f(long x) { volatile long a[4]; for (int i = 0; i < 4; ++i) a[i] = x + i; return a[x & 3]; }",
                ["-O2", "-fpie", "-mgeneral-regs-only"], "below the stack pointer"),
    "protector": ("void g(char*); void f() { char buf[64]; g(buf); }",
                  ["-O2", "-fpie", "-fstack-protector-all", "-mgeneral-regs-only", "-mno-red-zone"],
                  "stack protector"),
    "pointer_table": ("void a(); void b(); void (*const table[])() = {a, b};",
                      ["-O2", "-fpie", "-mgeneral-regs-only"], "run-time relocation"),
}


def self_test(workdir):
    os.makedirs(workdir, exist_ok=True)
    failed = False
    for name, (code, flags, expect) in BAD_CODE.items():
        src = os.path.join(workdir, f"{name}.c")
        obj = os.path.join(workdir, f"{name}.c.o")
        lib = os.path.join(workdir, f"lib{name}.a")
        with open(src, "w") as f:
            f.write(code + "\n")
        subprocess.run(["cc", "-c", *flags, src, "-o", obj], check=True)
        if os.path.exists(lib):
            os.remove(lib)
        subprocess.run(["ar", "rc", lib, obj], check=True)
        problems = check_archive(lib)
        if not any(expect in p for p in problems):
            print(f"self-test: rule '{expect}' did not fire for {name}: {problems}")
            failed = True
    print("1 passed, 0 failed" if not failed else "0 passed, 1 failed")
    return 1 if failed else 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "--self-test":
        return self_test(argv[1])
    problems = []
    for path in argv:
        problems += check_archive(path)
    for p in problems:
        print(p)
    print(f"{len(argv)} archives checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
