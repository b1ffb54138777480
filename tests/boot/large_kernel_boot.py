#!/usr/bin/env python3
"""Boot tests of a kernel of real size and shape: the large probe kernel
(tests/probe_kernel/README.md: four segments, tens of MiB, over 100,000
relocated fields of each width) booted with randomised placement on the
boot-protocol road (GRUB for i386-pc) and the EFI stub's road (OVMF's
-kernel).  The probe checks every relocated field by value against one
delta; the test checks that it checked as many as the packer listed, and
that the kernel was moved.

  large_kernel_boot.py --build BUILD_DIR --image   build the kernel and its image
  large_kernel_boot.py --build BUILD_DIR CASE      run one case
  large_kernel_boot.py --list                      list the cases
"""
import os
import re
import subprocess
import sys
import tempfile

from boot_test import CMDLINE, REPO, boot, case_verdict, run_cases

# Packed at a middle zstd level: the image build stays quick, and the
# contents still compress about 4x.
LEVEL = "9"


def paths(build):
    return (os.path.join(build, "tests", "probe_kernel", "probe_kernel_large.elf"),
            os.path.join(build, "tests", "boot", "large.img"),
            os.path.join(build, "tests", "boot", "large.summary"))


def make_image(build):
    kernel, img, summary = paths(build)
    r = subprocess.run(["cmake", "--build", build, "--target", "probe_kernel_large"], capture_output=True, text=True)
    if r.returncode != 0:
        print(r.stdout[-3000:] + r.stderr[-3000:])
        sys.exit(1)
    os.makedirs(os.path.dirname(img), exist_ok=True)
    r = subprocess.run([os.path.join(REPO, "tools", "make-image"), build, kernel, img], capture_output=True,
                       text=True, env=dict(os.environ, MAKE_IMAGE_LEVEL=LEVEL))
    print(r.stdout + r.stderr)
    if r.returncode != 0:
        sys.exit(1)
    # The packer's summary (its numbers are the cases' reference).
    with open(summary, "w") as f:
        f.write(r.stdout)


def packed_facts(summary):
    """(64-bit relocations, 32-bit relocations, bytes of the kernel ELF) from the
    packer's summary."""
    text = open(summary).read()
    m = re.search(r"ELF (\d+) bytes, (\d+) 64-bit and (\d+) 32-bit relocations", text)
    return int(m.group(2)), int(m.group(3)), int(m.group(1))


def large_case(loader, extra):
    def case(build, work):
        kernel, img, summary = paths(build)
        if not os.path.exists(img) or not os.path.exists(summary):
            return [f"{img} is missing: boot.make_large_kernel_image must run first"], ""
        n64, n32, elf_bytes = packed_facts(summary)
        problems = []
        if elf_bytes < 30 << 20 or n64 < 100000 or n32 < 100000:
            problems.append(f"the kernel is not of real size: {elf_bytes} bytes, {n64} + {n32} relocations")
        # The virtual position is drawn at random; the link position itself
        # is one draw among hundreds, so a second boot settles it.
        for attempt in range(2):
            rc, err, text, values, _ = boot(img, loader, work, CMDLINE, extra, timeout=400)
            if rc != 0 or values.get("reloc_delta") not in (None, "0x0"):
                break
        if rc != 0:
            problems.append(f"boot failed (boot-qemu status {rc}): {err.strip()}")
            return problems, text
        if values.get("reloc") != "ok":
            problems.append(f"reloc={values.get('reloc')!r}")
        if values.get("reloc_delta") in (None, "0x0"):
            problems.append("the kernel was not moved from its link address in two boots")
        # Every relocated field lies in a table entry, one field of each
        # width per entry: the probe checked all of them.
        checked = int(values.get("reloc_entries", "0x0"), 16)
        if checked != n64 or checked != n32:
            problems.append(f"the probe checked {checked} table entries; the packer listed {n64} + {n32} fields")
        if values.get("early_write") != "ok":
            problems.append(f"early_write={values.get('early_write')!r}")
        return problems, text
    return case


CASES = {
    "large_kernel_grub_bios": large_case("grub-bios", ["--cpu", "max", "--memory", "1024"]),
    "large_kernel_ovmf64_pe": large_case("ovmf64", ["--cpu", "max", "--memory", "1024"]),
}


def main():
    return run_cases(CASES, on_image=False, make_image=make_image, tail=4000)


if __name__ == "__main__":
    sys.exit(main())
