#!/usr/bin/env python3
"""Boots the probe image on 32-bit OVMF through its compatibility-table
entry, started by the 32-bit UEFI application compat_loader.c from a FAT
drive.

  run_compat_boot.py --build BUILD_DIR --cpu qemu64   the probe kernel
                                                      reports PASS, tag EL32
  run_compat_boot.py --build BUILD_DIR --cpu qemu32   no long mode: the entry
                                                      returns 0x80000003
  ... --handover32                                    the same through the
                                                      32-bit handover entry
  run_compat_boot.py --build BUILD_DIR --cpu qemu64 --not-an-image
      the entry gets a handle that is no image: the stub's message, Exit
      comes back, the entry returns 0x80000003 (EFI_UNSUPPORTED) to the
      loader, and the firmware goes on to its shell
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
TIME_LIMIT = 150


def build_loader(work):
    obj = os.path.join(work, "compat_loader.o")
    efi = os.path.join(work, "BOOTIA32.EFI")
    subprocess.run(["clang", "--target=i686-unknown-windows", "-O1", "-ffreestanding", "-fno-stack-protector",
                    "-mno-sse", "-mno-mmx", "-fno-builtin", "-c", os.path.join(HERE, "compat_loader.c"),
                    "-o", obj], check=True)
    subprocess.run(["lld-link", "/subsystem:efi_application", "/entry:efi_main", "/machine:x86",
                    "/nodefaultlib", obj, f"/out:{efi}"], check=True, stdout=subprocess.DEVNULL)
    return efi


def clean(text):
    out, i = [], 0
    text = text.replace("\r", "")
    while i < len(text):
        if text[i] == "\x1b":
            j = i + 1
            while j < len(text) and not text[j].isalpha():
                j += 1
            i = j + 1
            continue
        out.append(text[i])
        i += 1
    return "".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--cpu", choices=["qemu64", "qemu32"], required=True)
    ap.add_argument("--handover32", action="store_true")
    ap.add_argument("--not-an-image", action="store_true")
    args = ap.parse_args()
    image = os.path.join(args.build, "tests", "boot", "probe.img")
    if not os.path.exists(image):
        print(f"{image} is missing (the boot tests' probe image)")
        return 1
    with tempfile.TemporaryDirectory(prefix="compat-boot.") as work:
        efi = build_loader(work)
        esp_files = [f"{image}:probe.img"]
        if args.not_an_image:
            flag = os.path.join(work, "use_fresh_handle")
            open(flag, "w").write("1\n")
            esp_files.append(f"{flag}:use_fresh_handle")
        if args.handover32:
            flag = os.path.join(work, "use_handover32")
            open(flag, "w").write("1\n")
            esp_files.append(f"{flag}:use_handover32")
        log = os.path.join(work, "serial.log")
        want = "probe: PASS" if args.cpu == "qemu64" else "compat_loader: entry returned 0x80000003"
        then = []
        if args.not_an_image:
            want = "compat_loader: entry returned 0x80000003"
            then = ["EFI Internal Shell"]
        cmd = [os.path.join(REPO, "tools", "boot-qemu"), "--image", efi, "--loader", "ovmf32-disk",
               "--cpu", args.cpu, "--log", log, "--timeout", str(TIME_LIMIT),
               "--expect", want, "--until-expect"] + [a for t in then for a in ("--expect", t)]
        for f in esp_files:
            cmd += ["--esp-file", f]
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        text = clean(open(log, encoding="utf-8", errors="replace").read()) if os.path.exists(log) else ""
        print(text[-3000:])
        if want not in text:
            print(f"run_compat_boot: '{want}' did not appear")
            return 1
        if args.not_an_image:
            if "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL" not in text[:text.find(want)]:
                print("run_compat_boot: the stub's message did not come before the return")
                return 1
            if "EFI Internal Shell" not in text[text.find(want):]:
                print("run_compat_boot: the firmware did not go on after the loader")
                return 1
        elif args.cpu == "qemu64" and "loader_tag=EL32" not in text:
            print("run_compat_boot: the probe kernel did not report loader_tag=EL32")
            return 1
        called = "32-bit handover" if args.handover32 else "compatibility"
        if f"compat_loader: calling the {called} entry" not in text:
            print("run_compat_boot: the loader did not reach the compatibility entry")
            return 1
        return 0


if __name__ == "__main__":
    sys.exit(main())
