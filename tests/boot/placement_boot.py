#!/usr/bin/env python3
"""Boot tests of the load positions: the virtual position chosen at random
on both roads (the kernel is relocated by a non-zero delta that changes
between boots), a loader header whose footprint is smaller than the
image's own, which must not let the kernel be placed over the running copy,
and the physical position under 32-bit firmware with memory above 4 GiB,
which must keep the whole kernel below 4 GiB.

  placement_boot.py --build BUILD_DIR CASE
  placement_boot.py --list
"""
import os
import struct
import sys

from boot_test import boot, run_cases

CMDLINE = "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200"
MIN_OUTPUT = 0x1000000
LINK_PHYS = 0x1000000
FOUR_GIB = 1 << 32


def deltas_until_two(img, loader, work, boots=4):
    """Boots until two different relocation deltas are seen (at most
    `boots` times); returns (problems, deltas, last log)."""
    seen, text = [], ""
    for _ in range(boots):
        rc, _, text, v, _ = boot(img, loader, work, CMDLINE)
        if rc != 0 or v.get("reloc") != "ok":
            return [f"boot failed (status {rc}, reloc={v.get('reloc')!r})"], seen, text
        seen.append(int(v.get("reloc_delta", "0x0"), 16))
        if len(set(seen)) > 1:
            break
    problems = []
    if not any(seen):
        problems.append(f"the kernel was never relocated: deltas {[hex(d) for d in seen]}")
    if len(set(seen)) < 2:
        problems.append(f"the same delta in all of {len(seen)} boots: {[hex(d) for d in seen]}")
    for d in seen:
        if d % 0x200000 or d >= 0x40000000:
            problems.append(f"delta {d:#x} is not a 2 MiB step inside the 1 GiB window")
    return problems, seen, text


def virtual_position_extraction(img, work):
    return deltas_until_two(img, "grub-bios", work)[0::2]


def virtual_position_efi_stub(img, work):
    return deltas_until_two(img, "ovmf64", work)[0::2]


def footprint_of(data):
    return int.from_bytes(data[0x260:0x264], "little")


def loader_footprint_smaller_than_the_image(img, work):
    """GRUB for i386-pc, 5-level paging, "mem=48M": the header's footprint
    lowered a little, and lowered below the running copy altogether.  The
    kernel must still be placed at random, never over the copy (which ends
    at 16 MiB + the image's own footprint)."""
    data = bytearray(open(img, "rb").read())
    own = footprint_of(data)
    copy_end = MIN_OUTPUT + own
    problems, text = [], ""
    for lowered in (own - 0x18000, 0x400000):
        bad = os.path.join(work, f"footprint-{lowered:x}.img")
        d = bytearray(data)
        d[0x260:0x264] = lowered.to_bytes(4, "little")
        open(bad, "wb").write(d)
        for _ in range(2):
            rc, _, text, v, _ = boot(bad, "grub-bios", work, CMDLINE + " mem=48M", extra=["--cpu", "max"], timeout=60)
            tag = f"footprint {lowered:#x}"
            if rc != 0:
                problems.append(f"{tag}: boot failed (status {rc})")
                break
            entry = int(v.get("entry", "0x0"), 16)
            if "Invalid physical address chosen" in text or "Physical KASLR disabled" in text:
                problems.append(f"{tag}: no random physical address was found")
            elif entry < copy_end:
                problems.append(f"{tag}: the kernel at {entry:#x} overlaps the running copy (up to {copy_end:#x})")
    return problems, text


def kernel_span(img):
    """(entry point's distance from the kernel's start, bytes the kernel
    occupies in memory) of the probe kernel the image carries, from its ELF
    program headers."""
    build = os.path.dirname(os.path.dirname(os.path.dirname(img)))
    with open(os.path.join(build, "tests", "probe_kernel", "probe_kernel.elf"), "rb") as f:
        elf = f.read()
    entry, phoff = struct.unpack_from("<QQ", elf, 0x18)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    loads = []
    for i in range(phnum):
        kind, _, _, _, paddr, _, memsz = struct.unpack_from("<IIQQQQQ", elf, phoff + i * phentsize)
        if kind == 1:
            loads.append((paddr, paddr + memsz))
    start = min(a for a, _ in loads)
    return entry - start, max(b for _, b in loads) - start


def efi32_below_4g(img, work, boots=8):
    """GRUB for i386-efi on the 32-bit OVMF, 6 GiB of memory (q35 puts 4 of
    them above 4 GiB, and the firmware's map lists them): the kernel, which
    calls 32-bit firmware, is placed at random but always wholly below
    4 GiB.  With two thirds of the memory above 4 GiB, a placement that
    ignored the firmware's width would go there in all but (1/3)^8 of the
    runs of this case."""
    entry_offset, extent = kernel_span(img)
    problems, seen, text = [], [], ""
    for i in range(boots):
        rc, _, text, v, multi = boot(img, "grub-efi32", work, CMDLINE, extra=["--memory", "6144"])
        tag = f"boot {i + 1}"
        if rc != 0 or v.get("reloc") != "ok":
            problems.append(f"{tag}: boot failed (status {rc}, reloc={v.get('reloc')!r})")
            break
        if v.get("loader_tag") != "EL32":
            problems.append(f"{tag}: loader_tag={v.get('loader_tag')!r}, expected 'EL32'")
            break
        above = [r for r in multi.get("e820", []) if int(r.split(",")[0], 16) >= FOUR_GIB and r.endswith(",0x1")]
        if not above:
            problems.append(f"{tag}: the memory map lists no usable memory above 4 GiB; the case tests nothing")
            break
        if "Physical KASLR disabled" in text or "Invalid physical address chosen" in text:
            problems.append(f"{tag}: no random physical address was chosen")
        start = int(v.get("entry", "0x0"), 16) - entry_offset
        seen.append(start)
        if start + extent > FOUR_GIB:
            problems.append(f"{tag}: the kernel at {start:#x}..{start + extent:#x} reaches above 4 GiB")
    if not problems and len(set(seen)) < 2:
        problems.append(f"the kernel was at {seen[0]:#x} in all of {len(seen)} boots: not placed at random")
    return problems, text


CASES = {
    "virtual_position_random_on_the_extraction_road": virtual_position_extraction,
    "virtual_position_random_on_the_efi_stub_road": virtual_position_efi_stub,
    "loader_footprint_smaller_than_the_image": loader_footprint_smaller_than_the_image,
    "efi32_grub_kernel_below_4g_with_memory_above": efi32_below_4g,
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
