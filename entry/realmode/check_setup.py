#!/usr/bin/env python3
"""Checks the linked real-mode setup and writes its 0x5000 bytes.

  check_setup.py --elf setup.elf --out setup.bin --layout rm_layout.h OBJECTS...

- fixed offsets: the entry at 0x26c, setup_signature at 0x4ffc, nothing in
  the holes the image builder fills (the compatibility table at 0x4000, the
  banner at 0x4500) nor in the boot sector and header (0x000..0x26b);
- the stack reserve: the deepest call path below setup_main, from the frame
  sizes the compiler reports (-fstack-usage, .su files beside the objects)
  and the call graph of the linked code, plus the BIOS's own use, must fit
  in the reserve that keeps the heap away from the stack.
Any violation is an error and no output is written.
"""
import argparse
import os
import re
import subprocess
import sys

SETUP_SIZE = 0x5000
# Frames of the assembly routines (return address included).
ASM_FRAMES = {
    "bios_call": 4 + 4 + 2 + 2 + 32 + 44,
    "rm_far_call": 4 + 32 + 8 + 4,
    "halt_forever": 0,
    "pm_far_jump_asm": 0,
}
# Calls through a function pointer: the video cards' routines from the two
# functions that dispatch to them, the port table's from everywhere else.
PORT_KEYS = {"port_in8", "port_out8", "port_out16"}
CARD_KEYS = {"vga_adapter_detect", "vga_mode_apply", "vbe_mode_scan", "vbe_mode_apply", "bios_mode_scan",
             "bios_mode_apply"}
CARD_CALLERS = {"video_run_card_probes", "video_select_mode"}


def fail(msg):
    print(f"check_setup: {msg}", file=sys.stderr)
    sys.exit(1)


def layout_value(path, name):
    m = re.search(rf"#define\s+{name}\s+(\S+)", open(path).read())
    if not m:
        fail(f"{name} missing from {path}")
    return int(m.group(1), 0)


def key_of(signature):
    """The bare function name of a demangled signature."""
    sig = signature.replace("(anonymous namespace)", "{anonymous}").split("(")[0].strip()
    sig = re.sub(r"<[^<>]*>$", "", sig)
    sig = sig.split()[-1] if sig.split() else sig
    return sig.split("::")[-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--layout", required=True)
    ap.add_argument("--objdir")
    ap.add_argument("objects", nargs="*")
    a = ap.parse_args()

    syms = {}
    for line in subprocess.run(["nm", a.elf], capture_output=True, text=True, check=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    for name, want in (("realmode_entry", 0x26c), ("setup_signature", 0x4ffc), ("setup_bss_start", 0x5000)):
        if syms.get(name) != want:
            fail(f"{name} at {syms.get(name, -1):#x}, expected {want:#x}")

    # Frame sizes from the .su files.
    frames = {}
    for obj in a.objects:
        for su in (obj[:-2] + ".su", os.path.splitext(obj)[0] + ".su"):
            if os.path.exists(su):
                for line in open(su):
                    head, size, _kind = line.rstrip("\n").split("\t")
                    # The name is read from the source at the reported line
                    # and column (variadic functions have no name in .su).
                    src, ln, col, name = head.split(":", 3)
                    k = key_of(name.split(" [with ")[0])
                    if not re.fullmatch(r"[A-Za-z_][A-Za-z_0-9]*", k):
                        text = open(src).read().splitlines()[int(ln) - 1][int(col) - 1:]
                        k = re.match(r"[A-Za-z_][A-Za-z_0-9]*", text).group(0)
                    frames[k] = max(frames.get(k, 0), int(size))
                break
        else:
            if obj.endswith((".cpp.o", ".cpp.obj")):
                fail(f"no stack-usage file for {obj}")

    demangled = {}
    names = list(syms)
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True).stdout
    for raw, dem in zip(names, out.splitlines()):
        demangled[raw] = dem

    def frame(sym):
        if sym in ASM_FRAMES:
            return ASM_FRAMES[sym]
        k = key_of(demangled.get(sym, sym))
        if k not in frames:
            fail(f"no frame size known for {sym}")
        return frames[k]

    port_ops = [sym for sym in syms if key_of(demangled.get(sym, sym)) in PORT_KEYS]
    card_ops = [sym for sym in syms if key_of(demangled.get(sym, sym)) in CARD_KEYS]
    if len(port_ops) != len(PORT_KEYS) or len(card_ops) != len(CARD_KEYS):
        fail(f"the targets of indirect calls are not all found: {sorted(port_ops + card_ops)}")

    # Call graph of the linked code.
    graph = {}
    cur = None
    dis = subprocess.run(["objdump", "-d", "-M", "i8086", a.elf], capture_output=True, text=True, check=True).stdout
    for line in dis.splitlines():
        m = re.match(r"^[0-9a-f]+ <([^>]+)>:", line)
        if m:
            cur = m.group(1)
            graph.setdefault(cur, set())
            continue
        if cur and "\tcall" in line:
            m = re.search(r"<([^>+]+)>", line)
            if m:
                graph[cur].add(m.group(1))
            elif "*" in line:
                graph[cur].update(card_ops if key_of(demangled.get(cur, cur)) in CARD_CALLERS else port_ops)

    dispatchers = {key_of(demangled.get(f, f)) for f, callees in graph.items() if set(card_ops) & callees}
    if dispatchers != CARD_CALLERS:
        fail(f"the video cards' routines are called through pointers from {sorted(dispatchers)}, "
             f"expected {sorted(CARD_CALLERS)}")

    def depth(sym, path):
        """(bytes, the call chain) of the deepest path from sym."""
        if sym in path:
            return frame(sym), [sym]  # a recursion counted one level deeper
        best, chain = 0, []
        for callee in graph.get(sym, ()):
            d, c = depth(callee, path | {sym})
            if d > best:
                best, chain = d, c
        return frame(sym) + best, [sym] + chain

    if "setup_main" not in graph:
        fail("setup_main not found")
    deepest, chain = max([depth(c, frozenset({"setup_main"})) for c in graph["setup_main"]] + [(0, [])])
    reserve = layout_value(a.layout, "SETUP_STACK_RESERVE")
    bios = layout_value(a.layout, "SETUP_BIOS_STACK_USE")
    need = frame("setup_main") + deepest + bios
    if need > reserve:
        fail(f"the deepest call path needs {need} bytes of stack (BIOS use {bios} included), "
             f"more than the reserve of {reserve}: setup_main -> "
             + " -> ".join(f"{key_of(demangled.get(c, c))} ({frame(c)})" for c in chain))

    # The bytes: objcopy starts at the lowest section, 0x26c.
    tmp = a.out + ".raw"
    subprocess.run(["objcopy", "-O", "binary", "--pad-to", hex(SETUP_SIZE), a.elf, tmp], check=True)
    body = open(tmp, "rb").read()
    os.remove(tmp)
    data = bytes(0x26c) + body
    if len(data) != SETUP_SIZE:
        fail(f"the setup is {len(data):#x} bytes, expected {SETUP_SIZE:#x}")
    if any(data[0x4000:0x4010]) or any(data[0x4500:0x4540]):
        fail("setup bytes in the compatibility table (0x4000..0x400f) or the banner (0x4500..0x453f)")
    if int.from_bytes(data[0x4ffc:0x5000], "little") != 0x5A5AAA55:
        fail("setup_signature is not the last word of the setup sectors")
    with open(a.out, "wb") as f:
        f.write(data)
    print(f"check_setup: stack {need}/{reserve} bytes, low part ends {syms.get('setup_low_end', 0):#x}, "
          f"middle part ends {syms.get('setup_mid_end', 0):#x}, high part ends {syms.get('setup_high_end', 0):#x}, setup_end {syms.get('setup_end_mark', 0):#x}")


if __name__ == "__main__":
    main()
