#!/usr/bin/env python3
"""Boot tests of what the EFI stub records for the kernel under real OVMF:
the random-seed table (virtio-rng, a RandomSeed variable), the Secure Boot state (enforced with the
snakeoil test keys, images signed with sbsign), and the screen (the GOP of
std VGA and of virtio-gpu, a pattern the probe paints checked in a QMP
screen dump, the 32-bit firmware through GRUB's EFI-handover command).

  uefi_records.py --build BUILD_DIR CASE
  uefi_records.py --list

The Secure Boot cases sign with the key and certificate named by the
environment variables SECURE_BOOT_TEST_KEY and SECURE_BOOT_TEST_CERT; the
key's password comes from SECURE_BOOT_TEST_KEY_PASSWORD (CTest sets all
three from the build's settings).
"""
import os
import subprocess
import sys
import zlib

from boot_test import CMDLINE, boot, payload_span, run_cases

SEED_TABLE_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"

# std VGA under OVMF: 1280x800 at start, 32-bit BGR, frame buffer at
# 0xc0000000.
STD_VGA_START = {
    "video_kind": "0x70", "video_width": hex(1280), "video_height": hex(800), "video_depth": "0x20",
    "video_line_bytes": hex(1280 * 4), "video_base": "0xc0000000", "video_size": hex(1280 * 4 * 800),
    "video_red": "0x8,0x10", "video_green": "0x8,0x8", "video_blue": "0x8,0x0", "video_pad": "0x8,0x18",
}


def expect_values(values, want):
    return [f"{k}={values.get(k)!r}, expected {v!r}" for k, v in want.items() if values.get(k) != v]


def passed(rc, values, text):
    if rc != 0:
        return [f"the boot failed (boot-qemu status {rc})"]
    if values.get("reloc") != "ok":
        return [f"reloc={values.get('reloc')!r}"]
    return []


# --- random seed --------------------------------------------------------------

def seed_with_rng(img, work):
    """virtio-rng gives the firmware an RNG protocol: a 32-byte table of
    fresh bytes, different on the next boot."""
    problems, crcs, text = [], [], ""
    for _ in range(2):
        rc, _, text, values, multi = boot(img, "ovmf64", work, CMDLINE, ["--device", "virtio-rng-pci"])
        problems += passed(rc, values, text)
        problems += expect_values(values, {"seed_table_size": "0x20", "seed_table_nonzero": "yes"})
        if SEED_TABLE_GUID not in multi.get("efi_config_table", []):
            problems.append("the seed table is not among the configuration tables")
        crcs.append(values.get("seed_table_crc32"))
        if problems:
            break
    if not problems and crcs[0] == crcs[1]:
        problems.append(f"both boots gave the same seed bytes (CRC-32 {crcs[0]})")
    return problems, text


def seed_without_rng(img, work):
    """No RNG protocol and no RandomSeed variable: no table.  The stock
    variable store is in setup mode: Secure Boot disabled."""
    rc, _, text, values, _ = boot(img, "ovmf64", work, CMDLINE)
    problems = passed(rc, values, text)
    problems += expect_values(values, {"seed_table_size": "none", "secboot_state": "0x2"})
    return problems, text


def seed_from_variable(img, work):
    """A "RandomSeed" variable made by the UEFI shell before the image runs
    (no RNG protocol): its bytes, verbatim, are the whole table; they count
    only once the stub has deleted the variable."""
    seed = bytes(range(0x30, 0x30 + 24))
    setvar = f"setvar RandomSeed -guid {SEED_TABLE_GUID} -nv -bs -rt ={seed.hex()}"
    rc, _, text, values, _ = boot(img, "ovmf64-shell", work, CMDLINE, ["--shell-command", setvar])
    problems = passed(rc, values, text)
    problems += expect_values(values, {"seed_table_size": hex(len(seed)), "seed_table_nonzero": "yes",
                                       "seed_table_crc32": hex(zlib.crc32(seed))})
    return problems, text


# --- Secure Boot --------------------------------------------------------------

def signed_copy(img, work, name="signed.img"):
    """A copy of the image signed with the test key."""
    key, cert = os.environ.get("SECURE_BOOT_TEST_KEY"), os.environ.get("SECURE_BOOT_TEST_CERT")
    if not key or not cert or "SECURE_BOOT_TEST_KEY_PASSWORD" not in os.environ:
        raise SystemExit("SECURE_BOOT_TEST_KEY, SECURE_BOOT_TEST_CERT and SECURE_BOOT_TEST_KEY_PASSWORD must be set")
    # sbsign reads an unencrypted key: decrypt it into the private work
    # directory, the password passing through the environment only.
    plain = os.path.join(work, "key.pem")
    fd = os.open(plain, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.close(fd)
    subprocess.run(["openssl", "pkey", "-in", key, "-passin", "env:SECURE_BOOT_TEST_KEY_PASSWORD", "-out", plain],
                   check=True, capture_output=True)
    out = os.path.join(work, name)
    subprocess.run(["sbsign", "--key", plain, "--cert", cert, "--output", out, img], check=True,
                   capture_output=True)
    os.remove(plain)
    return out


def refused(img, work, what):
    rc, err, text, _, _ = boot(img, "ovmf64-disk", work, CMDLINE,
                               ["--secure-boot", "--expect", "Access Denied", "--until-expect"], timeout=90)
    problems = []
    if rc != 0:
        problems.append(f"the firmware did not refuse the {what} image with \"Access Denied\" ({err.strip()})")
    if "probe: start" in text or "EFI stub:" in text:
        problems.append(f"the {what} image ran")
    return problems, text


def secure_boot_signed(img, work):
    """Signed with the enrolled key, the image starts under enforced Secure
    Boot from a FAT disk, and the kernel is told "enabled"."""
    rc, _, text, values, _ = boot(signed_copy(img, work), "ovmf64-disk", work, CMDLINE, ["--secure-boot"])
    problems = passed(rc, values, text)
    problems += expect_values(values, {"secboot_state": "0x3", "loader_tag": "EL64"})
    return problems, text


def secure_boot_unsigned(img, work):
    return refused(img, work, "unsigned")


def secure_boot_tampered(img, work):
    """One byte changed inside the signed range after signing."""
    signed = signed_copy(img, work)
    data = bytearray(open(signed, "rb").read())
    start, size = payload_span(data)
    data[start + size // 2] ^= 0x01
    bad = os.path.join(work, "tampered.img")
    open(bad, "wb").write(data)
    return refused(bad, work, "tampered")


# --- the screen -------------------------------------------------------------

def gop_std_vga(img, work):
    """The PE road with std VGA: the probe sees the mode OVMF started in,
    at the frame buffer's real base."""
    rc, _, text, values, _ = boot(img, "ovmf64", work, CMDLINE, ["--vga"])
    problems = passed(rc, values, text) + expect_values(values, STD_VGA_START)
    return problems, text


def read_ppm(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:  # magic, width, height, maximum
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
        pos += 1 if len(fields) < 4 else 0
    if fields[0] != b"P6" or fields[3] != b"255":
        raise SystemExit(f"{path}: not an 8-bit P6 file")
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[pos + 1:]


def check_painted(img, work, loader, extra, cmdline, size):
    """Boots with "probe.hold", dumps the screen once the probe passed, and
    checks the probe's squares: red, green, blue and white at the top left,
    magenta at the bottom right of a screen of `size`."""
    dump = os.path.join(work, "screen.ppm")
    rc, _, text, values, _ = boot(img, loader, work, cmdline + " probe.hold",
                                  extra + ["--vga", "--expect", "probe: PASS", "--until-expect", "--screendump", dump])
    problems = passed(rc, values, text) + expect_values(values, {"video_painted": "yes"})
    if problems:
        return problems, text, values
    w, h, px = read_ppm(dump)
    if (w, h) != size:
        return [f"the screen is {w}x{h}, expected {size[0]}x{size[1]}"], text, values
    spots = {(32, 32): (255, 0, 0), (96, 32): (0, 255, 0), (160, 32): (0, 0, 255), (224, 32): (255, 255, 255),
             (w - 32, h - 32): (255, 0, 255), (w - 100, h - 100): (0, 0, 0), (32, 100): (0, 0, 0)}
    for (x, y), want in spots.items():
        got = tuple(px[(y * w + x) * 3:(y * w + x) * 3 + 3])
        if got != want:
            problems.append(f"pixel ({x},{y}) is {got}, expected {want}")
    return problems, text, values


def gop_painted_pattern(img, work):
    """The pattern the probe paints into the frame buffer it was described
    shows up in the screen dump where it should (GRUB's EFI-handover road,
    the mode OVMF started in)."""
    problems, text, _ = check_painted(img, work, "grub-efi64", ["--grub-command", "linuxefi"], CMDLINE, (1280, 800))
    return problems, text


def gop_efifb_mode(img, work):
    """"video=efifb:1024x768" on the PE road switches the GOP to that mode;
    the description and the screen follow."""
    problems, text, values = check_painted(img, work, "ovmf64", [], CMDLINE + " video=efifb:1024x768", (1024, 768))
    problems += expect_values(values, dict(STD_VGA_START, video_width=hex(1024), video_height=hex(768),
                                           video_line_bytes=hex(4096), video_size=hex(4096 * 768)))
    return problems, text


def gop_efifb_list(img, work):
    """"video=efifb:list" prints the GOP's modes on the firmware console,
    waits (10 s without a key) and keeps the mode."""
    rc, _, text, values, _ = boot(img, "ovmf64", work, CMDLINE + " video=efifb:list", ["--vga"])
    problems = passed(rc, values, text) + expect_values(values, STD_VGA_START)
    for want in ("Available graphics modes are 0-29", "* = current mode", "Resolution 640x480-bgr",
                 "* : Resolution 1280x800-bgr", "Resolution 2560x1600-bgr",
                 "Press any key to continue (or wait 10 seconds)"):
        if want not in text:
            problems.append(f"{want!r} not printed")
    return problems, text


def gop_blt_only(img, work):
    """virtio-gpu offers only a Blt-only mode: no frame buffer to describe."""
    rc, _, text, values, _ = boot(img, "ovmf64", work, CMDLINE, ["--device", "virtio-gpu-pci"])
    problems = passed(rc, values, text) + expect_values(values, {"video_kind": "0x0"})
    if "video_width" in values:
        problems.append("a frame buffer was described")
    return problems, text


def gop_efi32_handover(img, work):
    """GRUB for i386-efi's EFI-handover command on the 32-bit OVMF: the
    GOP is read through the 32-bit firmware."""
    rc, _, text, values, _ = boot(img, "grub-efi32", work, CMDLINE, ["--grub-command", "linuxefi", "--vga"])
    problems = passed(rc, values, text) + expect_values(values, dict(STD_VGA_START, loader_tag="EL32"))
    return problems, text


CASES = {
    "uefi_seed_with_virtio_rng": seed_with_rng,
    "uefi_seed_without_rng": seed_without_rng,
    "uefi_seed_from_variable": seed_from_variable,
    "uefi_secure_boot_signed_enabled": secure_boot_signed,
    "uefi_secure_boot_unsigned_refused": secure_boot_unsigned,
    "uefi_secure_boot_tampered_refused": secure_boot_tampered,
    "uefi_gop_std_vga": gop_std_vga,
    "uefi_gop_painted_pattern": gop_painted_pattern,
    "uefi_gop_efifb_1024x768": gop_efifb_mode,
    "uefi_gop_efifb_list": gop_efifb_list,
    "uefi_gop_virtio_gpu_blt_only": gop_blt_only,
    "uefi_gop_efi32_handover": gop_efi32_handover,
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
