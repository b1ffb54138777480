#!/usr/bin/env python3
"""Boot tests of the command line and the initial RAM disk that the EFI
stub makes from what the firmware hands over: QEMU's -kernel/-initrd/
-append under 64-bit OVMF (the loader's LoadFile2 road), the UEFI shell
running the image from startup.nsh with "initrd=" files and text beyond
ASCII, the 2047-byte cut, and the options nokaslr, noinitrd, quiet and
efi=debug.  Each case checks the probe kernel's report by value.

  stub_cmdline_initrd.py --build BUILD_DIR CASE
  stub_cmdline_initrd.py --list
"""
import os
import sys
import zlib

from boot_test import CMDLINE, boot, make_initrd, run_cases

STUB = "EFI stub: "
LOADER_ROAD = "Loaded initrd from QUVIX_EFI_INITRD_MEDIA_GUID device path"
OPTION_ROAD = "Loaded initrd from command line option"


def received(value):
    """The bytes of a text the probe reported (backslash doubled, other
    bytes beyond printable ASCII as \\xNN)."""
    out = bytearray()
    i = 0
    while i < len(value):
        if value.startswith("\\\\", i):
            out += b"\\"
            i += 2
        elif value.startswith("\\x", i):
            out.append(int(value[i + 2:i + 4], 16))
            i += 4
        else:
            out += value[i].encode()
            i += 1
    return bytes(out)


def check_initrd(values, data):
    problems = []
    if int(values.get("initrd_size", "0x0"), 16) != len(data):
        problems.append(f"initrd_size={values.get('initrd_size')}, expected {len(data):#x}")
    crc = zlib.crc32(data)
    if int(values.get("initrd_crc32", "0x0"), 16) != crc:
        problems.append(f"initrd_crc32={values.get('initrd_crc32')}, expected {crc:#010x}")
    return problems


def stub_lines(text):
    return [l[l.find(STUB):] for l in text.splitlines() if STUB in l]


def kernel_road(img, work, cmdline, with_initrd=True, extra=()):
    """A boot under QEMU's -kernel; returns (problems, log, report, RAM disk)."""
    path, _, _ = make_initrd(work)
    data = open(path, "rb").read()
    opts = (["--initrd", path] if with_initrd else []) + list(extra)
    rc, err, text, values, _ = boot(img, "ovmf64", work, cmdline, opts)
    problems = [] if rc == 0 else [f"boot failed (boot-qemu status {rc}): {err.strip()}"]
    return problems, text, values, data


def kernel_cmdline_and_initrd(img, work):
    cmdline = CMDLINE + ' efi=debug quoted="a b"'
    problems, text, values, data = kernel_road(img, work, cmdline)
    got = received(values.get("cmdline", "")).decode("utf-8", "replace")
    # The firmware adds its own "initrd=" item for the file it also offers
    # through LoadFile2: the loader's road must win.
    if got not in (cmdline, cmdline + " initrd=initrd"):
        problems.append(f"cmdline={got!r}, expected {cmdline!r}")
    problems += check_initrd(values, data)
    if stub_lines(text) != [STUB + LOADER_ROAD]:
        problems.append(f"stub messages {stub_lines(text)}, expected only {LOADER_ROAD!r}")
    return problems, text


def shell_files_and_unicode(img, work):
    a = bytes((i * 13 + 1) & 0xff for i in range(5000))
    b = bytes((i * 29 + 7) & 0xff for i in range(70001))
    for name, data in (("a.img", a), ("b.img", b)):
        open(os.path.join(work, name), "wb").write(data)
    cmdline = CMDLINE + " efi=debug initrd=\\a.img initrd=/b.img name=Grüße€ \U0001F600x"
    rc, err, text, values, _ = boot(img, "ovmf64-shell", work, cmdline,
                                    ["--esp-file", f"{work}/a.img:a.img", "--esp-file", f"{work}/b.img:b.img"])
    problems = [] if rc == 0 else [f"boot failed (boot-qemu status {rc}): {err.strip()}"]
    want = ("\\boot.efi " + cmdline).encode("utf-8")
    got = received(values.get("cmdline", ""))
    if got != want:
        problems.append(f"cmdline={got!r}, expected {want!r}")
    problems += check_initrd(values, a + b)
    if stub_lines(text) != [STUB + OPTION_ROAD]:
        problems.append(f"stub messages {stub_lines(text)}, expected only {OPTION_ROAD!r}")
    return problems, text


def shell_long_cmdline_cut(img, work):
    cmdline = CMDLINE + " " + " ".join(f"w{i:05d}" for i in range(330))
    text_in = "\\boot.efi " + cmdline
    assert len(text_in) > 2047
    cut = text_in.rfind(" ", 0, 2048)
    rc, err, text, values, _ = boot(img, "ovmf64-shell", work, cmdline)
    problems = [] if rc == 0 else [f"boot failed (boot-qemu status {rc}): {err.strip()}"]
    got = received(values.get("cmdline", "")).decode()
    if got != text_in[:cut]:
        problems.append(f"cmdline of {len(got)} bytes ending {got[-20:]!r}, expected {cut} ending {text_in[cut - 20:cut]!r}")
    message = f"{STUB}ERROR: Command line is too long: truncated to {cut} bytes"
    if stub_lines(text) != [message]:
        problems.append(f"stub messages {stub_lines(text)}, expected {message!r}")
    return problems, text


def nokaslr(img, work):
    problems, text, values, _ = kernel_road(img, work, CMDLINE + " nokaslr", with_initrd=False)
    # The kernel runs at its link address: no relocation.
    if values.get("reloc_delta") != "0x0" or values.get("reloc") != "ok":
        problems.append(f"reloc={values.get('reloc')} reloc_delta={values.get('reloc_delta')}, expected ok and 0x0")
    if int(values.get("entry", "0x1"), 16) % 0x200000:
        problems.append(f"entry={values.get('entry')} is not 2 MiB aligned")
    # Nor is the physical place drawn at random: a second boot finds the same.
    more, text2, again, _ = kernel_road(img, work, CMDLINE + " nokaslr", with_initrd=False)
    problems += more
    if again.get("entry") != values.get("entry"):
        problems.append(f"entry={values.get('entry')}, then {again.get('entry')}: not a fixed address")
    return problems, text + text2


def noinitrd(img, work):
    problems, text, values, _ = kernel_road(img, work, CMDLINE + " efi=debug noinitrd")
    if values.get("initrd_size") != "0x0":
        problems.append(f"initrd_size={values.get('initrd_size')}, expected 0x0 although the loader offers one")
    if stub_lines(text):
        problems.append(f"stub messages {stub_lines(text)}, expected none")
    return problems, text


def quiet_after_debug(img, work):
    # The later of "efi=debug" and "quiet" decides: no information lines.
    problems, text, values, data = kernel_road(img, work, CMDLINE + " efi=debug quiet")
    problems += check_initrd(values, data)
    if stub_lines(text):
        problems.append(f"stub messages {stub_lines(text)}, expected none")
    return problems, text


def debug_after_quiet(img, work):
    problems, text, values, data = kernel_road(img, work, CMDLINE + " quiet efi=debug")
    problems += check_initrd(values, data)
    if STUB + LOADER_ROAD not in stub_lines(text):
        problems.append(f"stub messages {stub_lines(text)}, expected {LOADER_ROAD!r}")
    return problems, text


def quiet_hides_errors(img, work):
    # An invalid screen mode is reported as an error and the boot goes on;
    # "quiet" hides it (its own run without "quiet" must show it).
    wanted = STUB + "ERROR: Requested mode is invalid"
    problems, text, _, _ = kernel_road(img, work, CMDLINE + " video=efifb:mode=99", False, ["--vga"])
    if wanted not in stub_lines(text):
        problems.append(f"without quiet: stub messages {stub_lines(text)}, expected {wanted!r}")
    more, text2, _, _ = kernel_road(img, work, CMDLINE + " video=efifb:mode=99 quiet", False, ["--vga"])
    problems += more
    if stub_lines(text2):
        problems.append(f"with quiet: stub messages {stub_lines(text2)}, expected none")
    return problems, text + text2


CASES = {
    "ovmf64_kernel_cmdline_and_initrd": kernel_cmdline_and_initrd,
    "ovmf64_shell_initrd_files_and_unicode": shell_files_and_unicode,
    "ovmf64_shell_long_cmdline_cut": shell_long_cmdline_cut,
    "ovmf64_nokaslr": nokaslr,
    "ovmf64_noinitrd": noinitrd,
    "ovmf64_quiet_after_debug": quiet_after_debug,
    "ovmf64_debug_after_quiet": debug_after_quiet,
    "ovmf64_quiet_hides_errors": quiet_hides_errors,
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
