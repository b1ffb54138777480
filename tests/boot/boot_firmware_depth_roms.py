#!/usr/bin/env python3
"""Boot tests of the EFI stub's paging-depth switch and PCI option ROM
records: the depth the kernel is entered at on the firmware roads, and the
option-ROM records that reach it.

  boot_firmware_depth_roms.py --build BUILD_DIR CASE
  boot_firmware_depth_roms.py --list

OVMF hands over at 4 levels; QEMU's "max" processor offers 5, "qemu64"
does not.  An e1000 carries its default option ROM (0x3d000 bytes, from the
ipxe-qemu package); "romfile=" removes it.
"""
import sys
import tempfile

from boot_test import CMDLINE, boot, probe_img, run_cases

E1000_ROM = ("0x8086", "0x100e", "0x3d000")
PCI_ROM_SIGNATURE = "0xaa55"

# name: (loader, extra boot-qemu options, words added to the command line,
#        expected loader tag, expected paging depth, expected option ROMs)
CASES = {
    "ovmf64_pe_5level": ("ovmf64", ["--cpu", "max"], "", "EL64", "5", []),
    # With memory above 4 GiB the kernel may be placed there: the new root
    # keeps the firmware's map of everything below 256 TiB.
    "ovmf64_pe_5level_6g": ("ovmf64", ["--cpu", "max", "--memory", "6144"], "", "EL64", "5", []),
    "grub_efi64_handover64_5level": ("grub-efi64", ["--cpu", "max", "--grub-command", "linuxefi"], "",
                                     "EL64", "5", []),
    "ovmf64_pe_no5lvl_4level": ("ovmf64", ["--cpu", "max"], "no5lvl", "EL64", "4", []),
    "grub_efi64_handover64_no5lvl_4level": ("grub-efi64", ["--cpu", "max", "--grub-command", "linuxefi"],
                                            "no5lvl", "EL64", "4", []),
    "ovmf64_pe_qemu64_4level": ("ovmf64", ["--cpu", "qemu64"], "", "EL64", "4", []),
    "ovmf64_pe_e1000_rom": ("ovmf64", ["--device", "e1000"], "", "EL64", None, [E1000_ROM]),
    "ovmf64_pe_e1000_without_rom": ("ovmf64", ["--device", "e1000,romfile="], "", "EL64", None, []),
    "grub_efi32_handover32_e1000_rom": ("grub-efi32", ["--grub-command", "linuxefi", "--device", "e1000"], "",
                                        "EL32", "4", [E1000_ROM]),
}


def run_case(build, name):
    loader, extra, words, tag, levels, roms = CASES[name]
    img = probe_img(build)
    if img is None:
        return 1
    cmdline = f"{CMDLINE} {words}".rstrip()
    with tempfile.TemporaryDirectory(prefix=f"boot.{name}.") as work:
        rc, err, text, values, multi = boot(img, loader, work, cmdline, extra, timeout=200)
        problems = []
        if rc != 0:
            problems.append(f"boot failed (boot-qemu status {rc}): {err.strip()}")
        if words and not (values.get("cmdline") or "").endswith(words):
            problems.append(f"cmdline={values.get('cmdline')!r}, expected it to end with {words!r}")
        if values.get("loader_tag") != tag:
            problems.append(f"loader_tag={values.get('loader_tag')!r}, expected {tag!r}")
        if levels and values.get("paging_levels") != levels:
            problems.append(f"paging_levels={values.get('paging_levels')!r}, expected {levels!r}")
        got = [tuple(r.split(",")) for r in multi.get("pci_rom", [])]
        if [g[:3] for g in got] != roms:
            problems.append(f"pci_rom records {got}, expected (vendor, device, size) {roms}")
        if any(g[-1] != PCI_ROM_SIGNATURE for g in got):
            problems.append(f"a ROM copy does not start with the option-ROM signature: {got}")
        if multi.get("pci_rom_bad"):
            problems.append(f"malformed option-ROM records at {multi['pci_rom_bad']}")
        types = [r.split(",")[0] for r in multi.get("boot_data_record", [])]
        if types.count("0x3") != len(roms):
            problems.append(f"{types.count('0x3')} type-3 records in the chain, expected {len(roms)}")
        if problems:
            print(text[-4000:])
            for p in problems:
                print(f"FAIL {name}: {p}")
            return 1
        print(f"PASS {name}: paging_levels={values.get('paging_levels')} pci_rom={got}")
        return 0


if __name__ == "__main__":
    sys.exit(run_cases(CASES, run=run_case))
