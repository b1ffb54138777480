#!/usr/bin/env python3
"""Boot tests of the load positions: the virtual position chosen at random
on both roads (the kernel is relocated by a non-zero delta that changes
between boots), and a loader header whose footprint is smaller than the
image's own, which must not let the kernel be placed over the running copy.

  placement_boot.py --build BUILD_DIR CASE
  placement_boot.py --list
"""
import os
import sys

from boot_test import boot, run_cases

CMDLINE = "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200"
MIN_OUTPUT = 0x1000000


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


CASES = {
    "virtual_position_random_on_the_extraction_road": virtual_position_extraction,
    "virtual_position_random_on_the_efi_stub_road": virtual_position_efi_stub,
    "loader_footprint_smaller_than_the_image": loader_footprint_smaller_than_the_image,
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
