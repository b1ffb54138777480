#!/usr/bin/env python3
"""Boot tests: the probe kernel's image booted in QEMU under real firmware
and loaders, its report read from the serial log.

  boot_test.py --build BUILD_DIR CASE       run one case
  boot_test.py --build BUILD_DIR --image    build the probe image only
  boot_test.py --list                       list the cases
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CMDLINE = "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 probe.marker=42"
DECOMPRESS_FAILED = "ERROR: Failed to decompress kernel"

# name: (loader, extra boot-qemu options, expected report values, note)
# In the options, "@append WORDS" adds WORDS to the command line.
# Paging depth: QEMU's "max" processor offers 5-level paging, "qemu64" does
# not; "no5lvl" asks for 4 levels.  GRUB's plain "linux" command enters the
# 32-bit entry with paging off on every platform: for i386-pc, and under
# UEFI for i386-efi and for x86_64-efi too, which leave boot services first
# and hand over the EFI memory map in the page's firmware information
# (tags "EL32" and "EL64").  The 32-bit entry builds 4-level tables, so 5
# levels mean a switch through the low-memory trampoline.  No packaged
# loader here enters the 64-bit entry: entry64_boot.py's test loader does.
CASES = {
    "grub_bios_entry32": ("grub-bios", ["--cpu", "max"], {"loader_tag": "", "paging_levels": "5"}),
    "grub_bios_no5lvl": ("grub-bios", ["--cpu", "max", "@append", "no5lvl"],
                         {"loader_tag": "", "paging_levels": "4"}),
    "grub_bios_qemu64": ("grub-bios", ["--cpu", "qemu64"], {"loader_tag": "", "paging_levels": "4"}),
    "grub_bios_2g": ("grub-bios", ["--memory", "2048"], {"loader_tag": ""}),
    "grub_bios_initrd": ("grub-bios", ["--initrd", "@initrd"], {"loader_tag": ""}),
    "grub_efi64_entry32": ("grub-efi64", ["--cpu", "max"], {"loader_tag": "EL64", "paging_levels": "5"}),
    "grub_efi64_entry32_no5lvl": ("grub-efi64", ["--cpu", "max", "@append", "no5lvl"],
                                  {"loader_tag": "EL64", "paging_levels": "4"}),
    "grub_efi64_entry32_qemu64": ("grub-efi64", ["--cpu", "qemu64"], {"loader_tag": "EL64", "paging_levels": "4"}),
    "grub_efi32_entry32": ("grub-efi32", ["--cpu", "max"], {"loader_tag": "EL32", "paging_levels": "5"}),
    "grub_efi32_no5lvl": ("grub-efi32", ["--cpu", "max", "@append", "no5lvl"],
                          {"loader_tag": "EL32", "paging_levels": "4"}),
    # The EFI stub's roads (checked by run_uefi_case, keys "@..."): the PE
    # entry under QEMU's -kernel and from a FAT disk, the 64-bit and 32-bit
    # handover entries under GRUB's EFI-handover command, the 32-bit
    # handover entry that 32-bit OVMF falls back to with -kernel (these three
    # with the loader's RAM disk, checked by value), and a
    # corrupted payload that must go back to the firmware: "@corrupt" is
    # (the stub's message, a text that must follow it).  Under 64-bit OVMF
    # and under GRUB, Exit ends the loader or the image and the firmware's
    # boot manager goes on (after GRUB, to its next option, the shell).
    # 32-bit OVMF's -kernel road passes a handle that
    # is not a running image, so Exit comes back and the entry returns; the
    # firmware then falls back to the image's 32-bit boot-protocol entry,
    # whose own road reports the damage and halts.
    "ovmf64_pe": ("ovmf64", [], {"loader_tag": "EL64", "@cmdline": "load-options", "@random_address": True}),
    "ovmf64_disk_pe": ("ovmf64-disk", [], {"loader_tag": "EL64", "@cmdline": "none"}),
    "grub_efi64_handover64": ("grub-efi64", ["--grub-command", "linuxefi", "--initrd", "@initrd"],
                              {"loader_tag": "EL64", "@cmdline": "loader"}),
    "grub_efi32_handover32": ("grub-efi32", ["--grub-command", "linuxefi", "--initrd", "@initrd"],
                              {"loader_tag": "EL32", "@cmdline": "loader"}),
    "ovmf32_handover32": ("ovmf32", ["--initrd", "@initrd"], {"loader_tag": "EL32", "@cmdline": "loader"}),
    "ovmf64_corrupt_payload": ("ovmf64", [], {"@corrupt": (DECOMPRESS_FAILED, "BdsDxe")}),
    "grub_efi32_handover32_corrupt_payload": ("grub-efi32", ["--grub-command", "linuxefi"],
                                              {"@corrupt": (DECOMPRESS_FAILED, "EFI Internal Shell")}),
    "ovmf32_corrupt_payload": ("ovmf32", [], {"@corrupt": (DECOMPRESS_FAILED, " -- System halted")}),
}

MEMORY_MAP_TABLE_GUID = "800f683f-d08b-423a-a293-965c3c6fe2b4"
# The unaccepted-memory table: OVMF on an ordinary machine reports no
# unaccepted memory, so the stub must install none.
UNACCEPTED_TABLE_GUID = "d5d1de3c-105c-44f9-9ea9-bcef98120031"


def report(text):
    values = {}
    multi = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith(" "):
            k, v = line.split("=", 1)
            k = k.strip()
            values.setdefault(k, v)
            multi.setdefault(k, []).append(v)
    return values, multi


def boot(img, loader, work, cmdline=CMDLINE, extra=(), timeout=150):
    """One run of tools/boot-qemu, its serial log in a new file under work.
    Returns (boot-qemu's status, its stderr, the log, the report's first
    value of each key, every value of each key)."""
    log = os.path.join(work, f"serial.{len(os.listdir(work))}.log")
    cmd = [os.path.join(REPO, "tools", "boot-qemu"), "--image", img, "--loader", loader,
           "--cmdline", cmdline, "--log", log, "--timeout", str(timeout)] + list(extra)
    r = subprocess.run(cmd, capture_output=True, text=True)
    text = open(log, encoding="utf-8", errors="replace").read().replace("\r", "") if os.path.exists(log) else ""
    values, multi = report(text)
    return r.returncode, r.stderr, text, values, multi


def probe_img(build):
    """The probe image that boot.make_probe_image built, or None."""
    img = os.path.join(build, "tests", "boot", "probe.img")
    if not os.path.exists(img):
        print(f"{img} is missing: the image-building test must run first")
        return None
    return img


def payload_span(data):
    """(file offset, size) of the compressed payload, from the loader header."""
    setup_sectors = data[0x1f1] or 4
    start = (setup_sectors + 1) * 512 + int.from_bytes(data[0x248:0x24c], "little")
    size = int.from_bytes(data[0x24c:0x250], "little")
    if data[start:start + 4] != bytes([0x28, 0xb5, 0x2f, 0xfd]):
        raise SystemExit(f"no zstd frame at the payload offset {start:#x}")
    return start, size


def corrupt_payload(img, out):
    """A copy of the image whose compressed payload has bytes flipped in
    its middle."""
    data = bytearray(open(img, "rb").read())
    start, size = payload_span(data)
    for i in range(start + size // 2, start + size // 2 + 16):
        data[i] ^= 0xff
    open(out, "wb").write(data)


def random_addresses(img, loader, work, cmdline=CMDLINE, extra=(), seen=(), boots=3, until_moved=False):
    """Boots until `boots` load addresses are known (`seen` holds those
    already known), or with until_moved until one differs from the others.
    The load address must not be the same every time: two equal draws out
    of hundreds of slots are rare; three are not expected.  Returns
    (problems, the addresses, the last log)."""
    seen = list(seen)
    text = ""
    while len(seen) < boots:
        rc, _, text, values, _ = boot(img, loader, work, cmdline, extra)
        if rc != 0:
            return [f"a further boot failed (boot-qemu status {rc})"], seen, text
        seen.append(values.get("entry"))
        if until_moved and len(set(seen)) > 1:
            break
    if len(set(seen)) < 2:
        return [f"the load address was {seen[0]} in all of {len(seen)} boots"], seen, text
    return [], seen, text


def efi_memmap_problems(values):
    """The page's firmware information describes the EFI memory map:
    an address, and a size that is a whole number of descriptors of at
    least the UEFI descriptor's 40 bytes."""
    try:
        addr, size, desc, _ = (int(x, 16) for x in values.get("efi_memmap", "").split(","))
    except ValueError:
        return [f"efi_memmap={values.get('efi_memmap')!r}: no EFI memory map described"]
    if not addr or desc < 40 or not size or size % desc:
        return [f"efi_memmap={values['efi_memmap']}: not an EFI memory map"]
    return []


def uefi_problems(expect, values, multi):
    """Checks of a boot through the EFI stub beyond the common ones."""
    problems = []
    entry = int(values.get("entry", "0x1"), 16)
    if entry % 0x200000:
        problems.append(f"entry={entry:#x} is not 2 MiB aligned")
    ram = []
    for rec in multi.get("e820", []):
        base, size, kind = (int(x, 16) for x in rec.split(","))
        if kind == 1:
            ram.append((base, base + size))
    if not any(lo <= entry < hi for lo, hi in ram):
        problems.append(f"the kernel at {entry:#x} lies in no usable E820 record")
    if MEMORY_MAP_TABLE_GUID not in [g.lower() for g in multi.get("efi_config_table", [])]:
        problems.append(f"the memory-map configuration table {MEMORY_MAP_TABLE_GUID} is missing")
    if UNACCEPTED_TABLE_GUID in [g.lower() for g in multi.get("efi_config_table", [])]:
        problems.append("an unaccepted-memory table was installed without unaccepted memory")
    cmdline = values.get("cmdline") or ""
    how = expect.get("@cmdline")
    if how == "loader" and not cmdline.endswith(CMDLINE):
        problems.append(f"cmdline={cmdline!r}, expected it to end with {CMDLINE!r}")
    if how == "none" and cmdline:
        problems.append(f"cmdline={cmdline!r}, expected none")
    # From the load options: the -append text.
    if how == "load-options" and cmdline != CMDLINE:
        problems.append(f"cmdline={cmdline!r}, expected {CMDLINE!r}")
    return problems


def probe_image(build):
    img = os.path.join(build, "tests", "boot", "probe.img")
    kernel = os.path.join(build, "tests", "probe_kernel", "probe_kernel.elf")
    os.makedirs(os.path.dirname(img), exist_ok=True)
    r = subprocess.run([os.path.join(REPO, "tools", "make-image"), build, kernel, img],
                       capture_output=True, text=True)
    if r.returncode != 0:
        print(r.stdout + r.stderr)
        sys.exit(1)
    return img


def make_initrd(work):
    path = os.path.join(work, "initrd.img")
    data = bytes((i * 131 + 7) & 0xff for i in range(300000))
    with open(path, "wb") as f:
        f.write(data)
    import zlib
    return path, len(data), zlib.crc32(data)


def run_case(build, name):
    loader, extra, expect = CASES[name]
    img = probe_img(build)
    if img is None:
        return 1
    # Keys starting with "@" mark a boot through the EFI stub.
    uefi = any(k.startswith("@") for k in expect)
    with tempfile.TemporaryDirectory(prefix=f"boot.{name}.") as work:
        extra = list(extra)
        cmdline = CMDLINE
        if "@append" in extra:
            i = extra.index("@append")
            cmdline = f"{CMDLINE} {extra[i + 1]}"
            del extra[i:i + 2]
        initrd = None
        if "@initrd" in extra:
            path, size, crc = make_initrd(work)
            extra[extra.index("@initrd")] = path
            initrd = (size, crc)
        if "@corrupt" in expect:
            bad = os.path.join(work, "corrupt.img")
            corrupt_payload(img, bad)
            message, then = expect["@corrupt"]
            rc, err, text, values, multi = boot(bad, loader, work, cmdline,
                                                extra + ["--expect", message, "--expect", then, "--until-expect"])
        else:
            rc, err, text, values, multi = boot(img, loader, work, cmdline, extra)
        problems = []
        if rc != 0:
            problems.append(f"boot failed (boot-qemu status {rc}): {err.strip()}")
        if "@corrupt" in expect:
            if "probe: start" in text:
                problems.append("the kernel was entered")
            # Control came back to the firmware, which went on.
            if message in text and then not in text[text.find(message):]:
                problems.append(f"control did not come back to the firmware: {then!r} did not follow")
        else:
            for k, v in expect.items():
                if not k.startswith("@") and values.get(k) != v:
                    problems.append(f"{k}={values.get(k)!r}, expected {v!r}")
            # GRUB puts "BOOT_IMAGE=<path> " in front of the command line.
            if not uefi and not (values.get("cmdline") or "").endswith(cmdline):
                problems.append(f"cmdline={values.get('cmdline')!r}, expected it to end with {cmdline!r}")
            if values.get("reloc") != "ok":
                problems.append(f"reloc={values.get('reloc')!r}")
            if not multi.get("e820"):
                problems.append("no e820 records reported")
            if expect.get("loader_tag") in ("EL64", "EL32"):
                problems += efi_memmap_problems(values)
            if uefi:
                problems += uefi_problems(expect, values, multi)
            if initrd:
                size, crc = initrd
                if values.get("initrd_size") not in (str(size), hex(size)):
                    problems.append(f"initrd_size={values.get('initrd_size')!r}, expected {size}")
                got = values.get("initrd_crc32", "")
                if got.lower() not in (f"{crc:#010x}", f"{crc:#x}", f"{crc:08x}", str(crc)):
                    problems.append(f"initrd_crc32={got!r}, expected {crc:#010x}")
            if expect.get("@random_address") and not problems:
                problems += random_addresses(img, loader, work, cmdline, extra, seen=[values.get("entry")],
                                             until_moved=True)[0]
        if problems:
            print(text[-4000:])
            for p in problems:
                print(f"FAIL {name}: {p}")
            return 1
        print(f"PASS {name}: entry={values.get('entry')} paging_levels={values.get('paging_levels')} "
              f"loader_tag={values.get('loader_tag')!r}")
        return 0


def case_verdict(name, problems, text, tail=3000):
    """Prints a case's verdict (on failure, the end of its serial log and
    each problem) and returns its exit status."""
    if problems:
        print(text[-tail:])
        for p in problems:
            print(f"FAIL {name}: {p}")
        return 1
    print(f"PASS {name}")
    return 0


def run_cases(cases, run=None, tail=3000, on_image=True, make_image=None):
    """The command line of a boot-test runner:

      RUNNER --build BUILD_DIR CASE   run one case
      RUNNER --list                   list the cases

    cases[CASE] is a function (image, work) -> (problems, serial log), given
    the probe image (with on_image=False, the build folder) and a new work
    folder; run(build, name) -> exit status replaces that for a runner that
    runs and reports its cases its own way.  make_image(build) adds the
    option --image, which builds the probe image only."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    if make_image:
        ap.add_argument("--image", action="store_true")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("case", nargs="?")
    a = ap.parse_args()
    if a.list:
        print("\n".join(cases))
        return 0
    if make_image and a.image:
        make_image(a.build)
        return 0
    if a.case not in cases:
        print(f"unknown case {a.case!r}")
        return 1
    if run:
        return run(a.build, a.case)
    target = probe_img(a.build) if on_image else a.build
    if target is None:
        return 1
    with tempfile.TemporaryDirectory(prefix=f"boot.{a.case}.") as work:
        problems, text = cases[a.case](target, work)
        return case_verdict(a.case, problems, text, tail)


if __name__ == "__main__":
    sys.exit(run_cases(CASES, run=run_case, make_image=probe_image))
