#!/usr/bin/env python3
"""Boot tests of the image's 64-bit entry, which loaders already running in
long mode use.  No packaged loader here enters it, so the project's test
loader plays one (entry64_loader.S and .c, tools/boot-qemu --loader
entry64): a multiboot image that QEMU's -kernel starts under SeaBIOS, with
the boot image and a RAM disk as its modules.  It enters long mode itself,
loads the image's protected-mode part, fills a hand-off page (its loader
header, loader type, load address, command line, RAM disk, memory map) and
jumps to the protected-mode start + 0x200 with interrupts off, RSI = the
page, flat segments of its own GDT (selectors the image does not use), CR4
with global pages and the SSE state on, the direction flag set, and page
tables (4- or 5-level, LA57 then already on) that map only what such a
loader must map: low memory, the image with its decompression buffer, the
page, the command line and the RAM disk.  Memory beyond the image's loaded
bytes holds 0xCC, and free base memory a pattern of its own addresses, not
zeros.

Before it jumps the loader prints what it did (its "entry64_loader:" line);
the kernel's report must then show the depth, the entry address, CR4 with
only PAE, MCE and LA57 left, the loader's command line and RAM disk, base
memory as the loader left it (the image's paging-depth switch borrows 8 KiB
there, and with the direction flag left set its copies would run
downwards), and the relocation check.

  entry64_boot.py --build BUILD_DIR CASE
  entry64_boot.py --list
"""
import os
import re
import struct
import sys

from boot_special import damaged_payload, randomised_addresses
from boot_test import CMDLINE, boot, make_initrd, probe_img, run_cases

ENTRY64_OFFSET = 0x200
LINK_PHYS = 0x1000000
OUTPUT_MIN = 0x1000000
ALIGN = 0x200000
CR4_KEPT = 0x1060  # PAE, MCE, LA57
CR4_PAE = 0x20
CR4_LA57 = 0x1000
LOADER_LINE = re.compile(r"^entry64_loader: image=(0x[0-9a-f]+) entry=(0x[0-9a-f]+) levels=(\d) cr4=(0x[0-9a-f]+) "
                         r"page=(0x[0-9a-f]+) cmdline=(0x[0-9a-f]+) initrd=(0x[0-9a-f]+),(0x[0-9a-f]+) "
                         r"tables=(0x[0-9a-f]+) low_crc32=(0x[0-9a-f]+)$", re.M)

# name: (processor, loader options, words added to the command line,
#        memory in MiB, paging depth the kernel must be entered at)
# QEMU's "max" processor offers 5-level paging, "qemu64" does not.
PLAIN = {
    # Loaded below 16 MiB: the kernel is unpacked at 16 MiB.
    "entry64_4level": ("qemu64", ["levels=4", "image=0x400000"], "nokaslr", 512, "4"),
    # Entered at 4 levels where 5 are offered: the image switches up
    # through its low-memory trampoline, beside the loader's tables.
    "entry64_4level_switched_to_5level": ("max", ["levels=4", "image=0x3000000"], "nokaslr", 512, "5"),
    # LA57 already on at the entry: the image keeps 5 levels ...
    "entry64_5level_kept": ("max", ["levels=5", "image=0x3600000"], "nokaslr", 512, "5"),
    # ... or, asked for 4, switches down.
    "entry64_5level_no5lvl": ("max", ["levels=5"], "nokaslr no5lvl", 512, "4"),
    # The image, the page, the command line and the RAM disk above 4 GiB,
    # the image not 2 MiB aligned.
    "entry64_above_4g": ("max", ["levels=5", "image=0x100201000", "data=0x170000000"], "nokaslr", 5120, "5"),
}


def loader_binary(build):
    return os.path.join(build, "tests", "boot", "entry64_loader.bin")


def kernel_entry_offset(build):
    """The probe kernel's entry point, as an offset from its load address."""
    with open(os.path.join(build, "tests", "probe_kernel", "probe_kernel.elf"), "rb") as f:
        head = f.read(0x20)
    return struct.unpack_from("<Q", head, 0x18)[0] - LINK_PHYS


def output_address(image):
    """Where the image unpacks the kernel with "nokaslr": its load address
    rounded up to 2 MiB, never below 16 MiB."""
    return max((image + ALIGN - 1) & ~(ALIGN - 1), OUTPUT_MIN)


def loader_options(build, options):
    """boot-qemu's options for the test loader with the given words."""
    extra = ["--test-loader", loader_binary(build)]
    for o in options:
        extra += ["--loader-option", o]
    return extra


def loader_problems(text, levels):
    """The loader's own line: it entered the 64-bit entry of the image it
    loaded, at the depth asked.  Returns (problems, its fields or None)."""
    m = LOADER_LINE.search(text)
    if not m:
        return ["the test loader did not report its jump"], None
    f = dict(zip(("image", "entry", "levels", "cr4", "page", "cmdline", "initrd", "initrd_size", "tables",
                  "low_crc32"),
                 (int(g, 0) for g in m.groups())))
    problems = []
    if f["entry"] != f["image"] + ENTRY64_OFFSET:
        problems.append(f"the loader jumped to {f['entry']:#x}, not the image's 64-bit entry")
    if f["levels"] != int(levels):
        problems.append(f"the loader entered the image at {f['levels']} levels, not {levels}")
    if text.find("probe: start") != -1 and text.find("probe: start") < m.start():
        problems.append("the kernel ran before the loader's jump")
    return problems, f


def plain_case(name):
    cpu, options, words, memory, levels = PLAIN[name]

    def run(build, work):
        img = probe_img(build)
        if img is None:
            return ["no probe image"], ""
        initrd, size, crc = make_initrd(work)
        cmdline = f"{CMDLINE} {words}"
        rc, err, text, v, multi = boot(
            img, "entry64", work, cmdline,
            loader_options(build, options) + ["--cpu", cpu, "--memory", str(memory), "--initrd", initrd])
        problems = [] if rc == 0 else [f"boot failed (boot-qemu status {rc}): {err.strip()}"]
        lp, f = loader_problems(text, "5" if "levels=5" in options else "4")
        problems += lp
        if f is None:
            return problems, text
        if v.get("paging_levels") != levels:
            problems.append(f"paging_levels={v.get('paging_levels')!r}, expected {levels}")
        cr4 = int(v.get("cr4", "0x0"), 16)
        if cr4 & ~CR4_KEPT or not cr4 & CR4_PAE or bool(cr4 & CR4_LA57) != (levels == "5"):
            problems.append(f"cr4={cr4:#x} at the kernel's entry: only PAE, MCE and LA57 may be left "
                            f"(the loader's was {f['cr4']:#x})")
        want = output_address(f["image"]) + kernel_entry_offset(build)
        if v.get("entry") != hex(want) or v.get("reloc_delta") != "0x0":
            problems.append(f"nokaslr: entry={v.get('entry')} reloc_delta={v.get('reloc_delta')}, "
                            f"expected entry={want:#x} reloc_delta=0x0")
        if v.get("reloc") != "ok":
            problems.append(f"reloc={v.get('reloc')!r}")
        # Base memory as the loader left it, the 8 KiB that a switch of the
        # paging depth borrows and the pattern around them included.
        if int(v.get("low_crc32", "0x0"), 16) != f["low_crc32"]:
            problems.append(f"base memory changed on the way to the kernel: low_crc32={v.get('low_crc32')}, "
                            f"the loader left {f['low_crc32']:#010x}")
        if v.get("cmdline") != cmdline:
            problems.append(f"cmdline={v.get('cmdline')!r}, expected {cmdline!r}")
        if v.get("loader_tag") != "":
            problems.append(f"loader_tag={v.get('loader_tag')!r}, expected none")
        if not multi.get("e820"):
            problems.append("no e820 records reported")
        if (v.get("initrd_addr"), v.get("initrd_size")) != (hex(f["initrd"]), hex(size)) or \
                v.get("initrd_crc32") != f"{crc:#010x}":
            problems.append(f"initrd {v.get('initrd_addr')},{v.get('initrd_size')} crc {v.get('initrd_crc32')}, "
                            f"expected {f['initrd']:#x},{size:#x} crc {crc:#010x}")
        return problems, text
    return run


def randomised(build, work):
    """Random load addresses on this road, then "nokaslr" with the image
    loaded 4 KiB above a 2 MiB boundary: the kernel runs at the next one."""
    image = 0x2201000
    img = probe_img(build)
    if img is None:
        return ["no probe image"], ""
    problems, text = randomised_addresses(img, work, "entry64",
                                          loader_options(build, ["levels=4", f"image={image:#x}"]),
                                          fixed_entry=hex(output_address(image) + kernel_entry_offset(build)))
    return problems + loader_problems(text, "4")[0], text


def damaged(build, work):
    """A damaged payload: the image's message, then a halt for good."""
    img = probe_img(build)
    if img is None:
        return ["no probe image"], ""
    problems, text = damaged_payload(img, work, "entry64", loader_options(build, ["levels=4"]))
    return problems + loader_problems(text, "4")[0], text


CASES = {name: plain_case(name) for name in PLAIN}
CASES["entry64_randomised_and_nokaslr"] = randomised
CASES["entry64_damaged_payload_halts_with_message"] = damaged


if __name__ == "__main__":
    sys.exit(run_cases(CASES, on_image=False))
