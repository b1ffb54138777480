#!/usr/bin/env python3
"""Boot tests that need more than one plain boot or more than a pass: a
damaged payload, the load address with and without randomisation, memory
above 4 GiB.

  boot_special.py --build BUILD_DIR CASE
  boot_special.py --list
"""
import os
import sys

from boot_test import boot, payload_span, random_addresses, run_cases

CMDLINE = "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200"


def damaged_payload(img, work, loader="grub-bios", extra=()):
    d = bytearray(open(img, "rb").read())
    start, size = payload_span(d)
    d[start + size // 2] ^= 0x40
    bad = os.path.join(work, "damaged.img")
    open(bad, "wb").write(d)
    problems = []
    # The image halts for good after its message: the machine is watched
    # for a while after it, and must still be running then, its processor
    # halted with interrupts off where it was.
    _, err, text, _, _ = boot(bad, loader, work, CMDLINE, timeout=150,
                              extra=list(extra) + ["--expect", " -- System halted", "--until-expect", "--linger", "5",
                                                   "--check-halted"])
    for want in ("ZSTD-compressed data is corrupt", " -- System halted"):
        if want not in text:
            problems.append(f"{want!r} not printed")
    if "probe:" in text:
        problems.append("the kernel was entered")
    if "QEMU still running" not in err:
        problems.append("QEMU ended after the message (the machine did not stay stopped)")
    problems += [line for line in err.splitlines() if "not halted for good" in line]
    return problems, text


def randomised_addresses(img, work, loader="grub-bios", extra=(), fixed_entry="0x1000000"):
    """Three boots at random load addresses, then one with "nokaslr",
    where the kernel must run at fixed_entry, unrelocated."""
    problems, seen, text = random_addresses(img, loader, work, CMDLINE, extra)
    if len(seen) < 3:
        return problems, text
    for entry in seen:
        if int(entry or "0", 16) % 0x200000:
            problems.append(f"entry {entry} is not 2 MiB aligned")
    rc, _, text, v, _ = boot(img, loader, work, CMDLINE + " nokaslr", extra)
    if rc != 0:
        problems.append(f"the nokaslr boot failed (status {rc})")
    # GRUB loads the image at its preferred address, 16 MiB: with nokaslr the
    # kernel runs where it was linked.
    if v.get("entry") != fixed_entry or v.get("reloc_delta") != "0x0":
        problems.append(f"nokaslr: entry={v.get('entry')} reloc_delta={v.get('reloc_delta')}")
    return problems, text


def memory_above_4g(img, work):
    rc, _, text, v, _ = boot(img, "grub-bios", work, CMDLINE, extra=["--memory", "5120"])
    problems = [] if rc == 0 else [f"boot failed (status {rc})"]
    high = [l for l in text.splitlines() if l.startswith("e820=")
            and int(l[5:].split(",")[0], 16) >= 1 << 32 and l.endswith(",0x1")]
    if not high:
        problems.append("no usable E820 record above 4 GiB")
    if v.get("acpi_rsdp", "0x0") == "0x0":
        problems.append("the ACPI root was not found")
    return problems, text


CASES = {
    "damaged_payload_halts_with_message": damaged_payload,
    "randomised_and_fixed_load_addresses": randomised_addresses,
    "memory_above_4g": memory_above_4g,
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
