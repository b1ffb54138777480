#!/usr/bin/env python3
"""Boot tests that need more than one plain boot or more than a pass: a
damaged payload, the load address with and without randomisation, memory
above 4 GiB, a kernel entered in init code that follows data in its
segment, whether that segment is flagged executable or not.

  boot_special.py --build BUILD_DIR CASE
  boot_special.py --list
"""
import os
import re
import subprocess
import sys

from boot_test import REPO, boot, payload_span, random_addresses, run_cases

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


def init_segment_kernel(img, work, name="probe_kernel_init", loader="ovmf64"):
    """The probe kernel laid out as a kernel's init segment is (data, then
    init code, then init data) and entered in that init code: its image
    makes that code a code range holding the entry point, and the kernel
    runs under `loader` (OVMF: at a random address).  probe_kernel_init's
    init segment is flagged RWE; probe_kernel_rw_init's is flagged RW and
    starts with a writable and executable .data."""
    build = os.path.dirname(os.path.dirname(os.path.dirname(img)))  # BUILD/tests/boot/probe.img
    kernel = os.path.join(build, "tests", "probe_kernel", f"{name}.elf")
    out, keep = os.path.join(work, "init.img"), os.path.join(work, "link")
    r = subprocess.run([os.path.join(REPO, "tools", "make-image"), build, kernel, out], capture_output=True,
                       text=True, env=dict(os.environ, MAKE_IMAGE_KEEP=keep))
    if r.returncode != 0:
        return [f"make-image failed: {r.stderr.strip()}"], r.stdout
    values = dict(re.findall(r"\.set (\w+), (0x[0-9a-f]+)", open(os.path.join(keep, "constants.S")).read()))
    entry = int(values["kernel_entry_offset_value"], 16)
    start, size = int(values["second_exec_offset_value"], 16), int(values["second_exec_size_value"], 16)
    problems = []
    if not start <= entry < start + size or entry < int(values["kernel_text_extent_value"], 16):
        problems.append(f"the entry offset {entry:#x} is not in the second code range [{start:#x}, +{size:#x})")
    rc, err, text, v, _ = boot(out, loader, work, CMDLINE)
    if rc != 0:
        problems.append(f"boot failed (boot-qemu status {rc}): {err.strip()}")
    for key in ("reloc", "early_write"):
        if v.get(key) != "ok":
            problems.append(f"{key}={v.get(key)!r}")
    return problems, r.stdout + text


CASES = {
    "damaged_payload_halts_with_message": damaged_payload,
    "randomised_and_fixed_load_addresses": randomised_addresses,
    "memory_above_4g": memory_above_4g,
    "init_segment_kernel_ovmf64": init_segment_kernel,
    "rw_init_segment_kernel_ovmf64": lambda img, work: init_segment_kernel(img, work, "probe_kernel_rw_init"),
    "rw_init_segment_kernel_ovmf32": lambda img, work: init_segment_kernel(img, work, "probe_kernel_rw_init", "ovmf32"),
    "rw_init_segment_kernel_grub_bios": lambda img, work: init_segment_kernel(img, work, "probe_kernel_rw_init",
                                                                              "grub-bios"),
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
