#!/usr/bin/env python3
"""Boot tests of the real-mode setup: loaders that start the image in
16-bit mode (QEMU's own -kernel under SeaBIOS, GRUB pc's 16-bit commands),
the setup's serial console, its processor refusal and its stop on a
truncated load; loader states that only the project's own test loader
(rm_test_loader.S) produces: a stack segment of its own, no heap, A20
off, the old command-line protocol, a loader hook; the memory map, disk records and video modes it hands over
(the probe's BIOS records), and its video menu answered from the host.

  boot_realmode.py --build BUILD_DIR CASE
  boot_realmode.py --list
"""
import os
import re
import subprocess
import sys

from boot_test import boot, make_initrd, run_cases

CMDLINE = "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 probe.marker=42"


def check_report(rc, text, v, multi, cmdline, initrd, exact_cmdline=True):
    """Problems of a boot that must reach the probe's pass with the command
    line and the RAM disk handed over by value."""
    problems = [] if rc == 0 else [f"boot failed (boot-qemu status {rc})"]
    got = v.get("cmdline") or ""
    if (got != cmdline) if exact_cmdline else not got.endswith(" " + cmdline):
        problems.append(f"cmdline={got!r}, expected {'' if exact_cmdline else '... '}{cmdline!r}")
    if initrd:
        size, crc = initrd
        if v.get("initrd_size") != hex(size):
            problems.append(f"initrd_size={v.get('initrd_size')!r}, expected {hex(size)}")
        if v.get("initrd_crc32") != f"{crc:#010x}":
            problems.append(f"initrd_crc32={v.get('initrd_crc32')!r}, expected {crc:#010x}")
    if v.get("reloc") != "ok":
        problems.append(f"reloc={v.get('reloc')!r}")
    if not multi.get("e820"):
        problems.append("no e820 records reported")
    return problems


def usable_above_4g(multi):
    for rec in multi.get("e820", []):
        base, size, kind = (int(x, 16) for x in rec.split(","))
        if kind == 1 and base + size > 1 << 32:
            return True
    return False


def seabios_kernel(cpu, memory, levels, append=""):
    def run(img, work):
        path, size, crc = make_initrd(work)
        cmdline = f"{CMDLINE} {append}".strip()
        rc, _, text, v, multi = boot(img, "seabios", work, cmdline,
                                     extra=["--cpu", cpu, "--memory", str(memory), "--initrd", path])
        problems = check_report(rc, text, v, multi, cmdline, (size, crc))
        if v.get("paging_levels") != levels:
            problems.append(f"paging_levels={v.get('paging_levels')!r}, expected {levels}")
        if v.get("loader_tag") != "":
            problems.append(f"loader_tag={v.get('loader_tag')!r}, expected empty")
        if memory > 4096 and not usable_above_4g(multi):
            problems.append("no usable E820 record above 4 GiB")
        return problems, text
    return run


def grub_linux16(img, work):
    path, size, crc = make_initrd(work)
    rc, _, text, v, multi = boot(img, "grub-bios", work, CMDLINE,
                                 extra=["--grub-command", "linux16", "--initrd", path])
    # GRUB puts "BOOT_IMAGE=<path> " in front of the command line.
    return check_report(rc, text, v, multi, CMDLINE, (size, crc), exact_cmdline=False), text


def earlyprintk(img, work):
    # Only the UART that "earlyprintk" sets up carries the setup's notice to
    # the serial port (no BIOS serial console here).
    notice = "early console in setup code\n"
    cmdline = "earlyprintk=serial,ttyS0,115200 debug"
    rc, _, text, v, multi = boot(img, "seabios", work, cmdline)
    problems = check_report(rc, text, v, multi, cmdline, None)
    if notice not in text:
        problems.append(f"{notice!r} did not reach the serial port")
    elif text.find(notice) > text.find("probe: start"):
        problems.append("the notice came after the kernel's start")
    rc, _, text2, _, _ = boot(img, "seabios", work, "debug")
    if rc != 0:
        problems.append(f"the boot without earlyprintk failed (status {rc})")
    if notice in text2:
        problems.append("the notice reached the serial port without earlyprintk")
    return problems, text


# A machine that must stay stopped after its last words: the boot waits for
# them as long as a loaded machine may need, then watches it for LINGER
# seconds more.
HALT_WAIT = 150
LINGER = ["--until-expect", "--linger", "5"]


def halted_after(text, err, last):
    """Problems unless `last` ends the log and QEMU was still running when
    it was stopped."""
    problems = []
    tail = text[text.find(last) + len(last):] if last in text else ""
    if last not in text:
        problems.append(f"{last!r} not printed")
    elif tail.strip():
        problems.append(f"output after {last!r}: {tail.strip()[:200]!r}")
    if "QEMU still running" not in err:
        problems.append("QEMU ended after the message (the machine did not stay stopped)")
    if "probe:" in text:
        problems.append("the kernel was entered")
    return problems


def cpu_refused(img, work):
    _, err, text, _, _ = boot(img, "seabios", work, CMDLINE, timeout=HALT_WAIT,
                              extra=["--cpu", "qemu32", "--expect", "Unable to boot"] + LINGER)
    problems = []
    want = ("This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n"
            "Unable to boot - please use a kernel appropriate for your CPU.\n")
    if want not in text:
        problems.append(f"{want!r} not printed")
    problems += halted_after(text, err, want)
    return problems, text


def truncated_setup(img, work):
    # The header announces 4 setup sectors instead of 39: the loader loads
    # only those, and the setup's signature is not in memory.
    d = bytearray(open(img, "rb").read())
    d[0x1f1] = 4
    bad = os.path.join(work, "truncated.img")
    open(bad, "wb").write(d)
    _, err, text, _, _ = boot(bad, "seabios", work, CMDLINE, timeout=HALT_WAIT,
                              extra=["--sercon", "--expect", "No setup signature found..."] + LINGER)
    problems = halted_after(text, err, "No setup signature found...\n")
    # The BIOS serial console may move the bell ahead of the text it holds back.
    if "\x07" not in text[:text.find("No setup signature found")]:
        problems.append("no bell before the message")
    return problems, text


DISK_SIGNATURE = 0xDEADBEEF


def make_disk(work):
    """A raw disk whose first sector is an MBR with a known signature."""
    path = os.path.join(work, "disk.img")
    d = bytearray(512 * 2048)
    d[0x1b8:0x1bc] = DISK_SIGNATURE.to_bytes(4, "little")
    d[0x1fe:0x200] = b"\x55\xaa"
    open(path, "wb").write(d)
    return ["--qemu-arg=-drive", f"--qemu-arg=file={path},format=raw,if=ide"]


def disk_problems(v, multi):
    problems = []
    recs = multi.get("edd_record", [])
    if not recs or recs[0].split(",")[0] != "0x80":
        problems.append(f"edd_record={recs!r}, expected one for drive 0x80")
    else:
        f = recs[0].split(",")
        if int(f[1], 16) == 0 or f[6] != "0x200":
            problems.append(f"edd_record={recs[0]!r}: expected an EDD version and 512-byte sectors")
    if multi.get("disk_sig") != [f"0x80,{DISK_SIGNATURE:#x}"]:
        problems.append(f"disk_sig={multi.get('disk_sig')!r}, expected 0x80,{DISK_SIGNATURE:#x}")
    if v.get("disk_sig_count") != "0x1":
        problems.append(f"disk_sig_count={v.get('disk_sig_count')!r}, expected 0x1")
    return problems


def e820_matches_32bit_road(memory):
    def run(img, work):
        rc, _, text, v, multi = boot(img, "seabios", work, CMDLINE, extra=["--memory", str(memory)])
        problems = check_report(rc, text, v, multi, CMDLINE, None)
        rc32, _, _, _, multi32 = boot(img, "grub-bios", work, CMDLINE, extra=["--memory", str(memory)])
        if rc32 != 0:
            problems.append(f"the 32-bit road's boot failed (status {rc32})")
        if multi.get("e820") != multi32.get("e820"):
            problems.append(f"e820 differs from the 32-bit road's: {multi.get('e820')} != {multi32.get('e820')}")
        if memory > 4096 and not usable_above_4g(multi):
            problems.append("no usable E820 record above 4 GiB")
        if int(v.get("bios_ext_mem_kib", "0x0"), 16) == 0:
            problems.append("no E801 size")
        return problems, text
    return run


def seabios_disk(img, work):
    rc, _, text, v, multi = boot(img, "seabios", work, CMDLINE, extra=make_disk(work))
    return check_report(rc, text, v, multi, CMDLINE, None) + disk_problems(v, multi), text


def vesa_problems(v, mode):
    fb = (v.get("bios_vesa") or "").split(",")
    problems = []
    if v.get("bios_video_mode") != mode:
        problems.append(f"bios_video_mode={v.get('bios_video_mode')!r}, expected {mode}")
    if fb[:4] != ["0x400", "0x300", "0x10", "0x800"] or len(fb) < 6 or int(fb[4], 16) == 0:
        problems.append(f"bios_vesa={v.get('bios_vesa')!r}, expected 1024x768x16 with a frame buffer")
    if v.get("video_kind") != "0x23":
        problems.append(f"video_kind={v.get('video_kind')!r}, expected 0x23")
    return problems


def grub_linux16_disk_vesa(img, work):
    cmdline = f"{CMDLINE} vga=0x317"
    rc, _, text, v, multi = boot(img, "grub-bios", work, cmdline,
                                 extra=["--grub-command", "linux16", "--vga", "--qemu-arg=-boot", "--qemu-arg=d"]
                                 + make_disk(work))
    problems = check_report(rc, text, v, multi, cmdline, None, exact_cmdline=False)
    return problems + disk_problems(v, multi) + vesa_problems(v, "0x317"), text


def video(vga, expect_mode, text_fields=None, vesa=False):
    def run(img, work):
        cmdline = f"{CMDLINE} vga={vga}"
        rc, _, text, v, multi = boot(img, "seabios", work, cmdline, extra=["--vga"])
        problems = check_report(rc, text, v, multi, cmdline, None)
        if vesa:
            problems += vesa_problems(v, expect_mode)
        else:
            if v.get("bios_video_mode") != expect_mode:
                problems.append(f"bios_video_mode={v.get('bios_video_mode')!r}, expected {expect_mode}")
            got = (v.get("bios_text") or "").split(",")[:4]
            if got != text_fields:
                problems.append(f"bios_text={v.get('bios_text')!r}, expected mode,cols,rows,font {text_fields}")
        return problems, text
    return run


MENU = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"


def menu_answered(img, work):
    # Keys typed on the serial port reach the setup through SeaBIOS's serial
    # console: Enter shows the list, "1" picks its second entry (80x50).
    rc, _, text, v, multi = boot(img, "seabios", work, "vga=ask", timeout=120,
                                 extra=["--vga", "--sercon", "--answer", f"{MENU}=\r",
                                        "--answer", "additional modes: =1\r"])
    problems = check_report(rc, text, v, multi, "vga=ask", None)
    if "0 F00   80x25      VGA" not in text:
        problems.append("the mode list did not appear")
    if v.get("bios_video_mode") != "0x1":
        problems.append(f"bios_video_mode={v.get('bios_video_mode')!r}, expected the entry 0x1")
    if (v.get("bios_text") or "").split(",")[:4] != ["0x3", "0x50", "0x32", "0x8"]:
        problems.append(f"bios_text={v.get('bios_text')!r}, expected 80x50 with the 8-line font")
    return problems, text


def menu_times_out(img, work):
    cmdline = f"{CMDLINE} vga=ask"
    rc, _, text, v, multi = boot(img, "seabios", work, cmdline, extra=["--vga"], timeout=150)
    problems = check_report(rc, text, v, multi, cmdline, None)
    if MENU not in text:
        problems.append("the menu did not appear")
    if v.get("bios_video_mode") != "0xf04":
        problems.append(f"bios_video_mode={v.get('bios_video_mode')!r}, expected the current mode 0xf04")
    return problems, text


# --- the project's test loader (rm_test_loader.S) ------------------------------

LOADER_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rm_test_loader.S")
SCENARIO_OFFSET = 0x1a4


A20_OFF, OLD_CMDLINE, HOOK = 1, 2, 4


def loader_disk(img, work, load_sectors=40, flags=0x81, heap_end=0x8e00, stack_segment=0x3000,
                stack_pointer=0xfff0, guard=(0x9000, 0x200), options=0,
                cmdline="earlyprintk=serial,ttyS0,115200 debug"):
    """A raw disk: the test loader's two sectors with its scenario in the
    first, then the image."""
    obj, binary = os.path.join(work, "loader.o"), os.path.join(work, "loader.bin")
    for cmd in (["as", "--32", "-o", obj, LOADER_SOURCE],
                ["ld", "-m", "elf_i386", "-Ttext", "0x7c00", "--oformat", "binary", "-o", binary, obj]):
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit(f"building the test loader failed: {r.stderr.strip()}")
    sector = bytearray(open(binary, "rb").read())
    assert len(sector) == 1024 and sector[510:512] == b"\x55\xaa"
    text = cmdline.encode() + b"\0"
    block = (load_sectors.to_bytes(2, "little") + bytes([flags, 0]) + heap_end.to_bytes(2, "little")
             + stack_segment.to_bytes(2, "little") + stack_pointer.to_bytes(2, "little")
             + guard[0].to_bytes(2, "little") + guard[1].to_bytes(2, "little") + options.to_bytes(2, "little")
             + (0x20000).to_bytes(4, "little") + text)
    assert SCENARIO_OFFSET + len(block) <= 510
    sector[SCENARIO_OFFSET:SCENARIO_OFFSET + len(block)] = block
    disk = os.path.join(work, "loader-disk.img")
    with open(disk, "wb") as f:
        f.write(sector + open(img, "rb").read())
    return disk


def loader_report(text):
    """(esi, esp, guard, a20, hook calls) from the stub's line, or None."""
    m = re.search(r"rmtest: esi=([0-9a-f]+) esp=([0-9a-f]+) guard=(\w+) a20=(\w+) hook=([0-9a-f]+)", text)
    if not m:
        return None
    return int(m.group(1), 16), int(m.group(2), 16), m.group(3), m.group(4), int(m.group(5), 16)


def loader_separate_stack(img, work):
    # SS differs from DS: the stack must end at the end of the area the
    # loader declares (setup_heap_end + 0x200), never above it, where the
    # guard bytes lie.
    disk = loader_disk(img, work)
    _, _, text, _, _ = boot(disk, "seabios-raw", work, "", timeout=60,
                            extra=["--expect", "rmtest: done", "--until-expect"])
    got = loader_report(text)
    if not got:
        return ["the setup did not reach the 32-bit entry"], text
    esi, esp, guard, a20, hook = got
    problems = []
    if a20 != "on" or hook != 0:
        problems.append(f"a20={a20} hook={hook}: expected A20 on and no hook")
    if guard != "ok":
        problems.append("the stack ran above setup_heap_end + 0x200 (the guard bytes changed)")
    if not 0x10000 + 0x8000 < esp <= 0x10000 + 0x9000:
        problems.append(f"esp={esp:#x}: expected the stack just below 0x19000")
    if not 0x15000 <= esi < 0x18000 or esi % 16:
        problems.append(f"esi={esi:#x}: expected the hand-off page in the setup's data")
    if "early console in setup code" not in text:
        problems.append("no notice for \"debug\"")
    return problems, text


def loader_without_heap(img, work):
    disk = loader_disk(img, work, flags=0x01, guard=(0x9000, 0))
    _, _, text, _, _ = boot(disk, "seabios-raw", work, "", timeout=60,
                            extra=["--expect", "rmtest: done", "--until-expect"])
    problems = []
    if "WARNING: Ancient bootloader, some functionality may be limited!\n" not in text:
        problems.append("no warning for a loader without a heap")
    got = loader_report(text)
    if not got:
        problems.append("the setup did not reach the 32-bit entry")
    elif not 0x10000 + 0x5000 < got[1] < 0x10000 + 0x8000:
        problems.append(f"esp={got[1]:#x}: expected the stack just above the setup's data")
    return problems, text


def setup_end_offset(img):
    """The end of the setup's zero-initialised data, from the linked setup
    (the probe image lies in BUILD/tests/boot)."""
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(img))))
    elf = os.path.join(build, "entry", "realmode", "setup.elf")
    out = subprocess.run(["nm", elf], capture_output=True, text=True)
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == "setup_end_mark":
            return int(parts[0], 16)
    raise SystemExit(f"no setup_end_mark in {elf}: {out.stderr.strip()}")


def loader_heap_end_in_setup_data(img, work):
    # A loader that sets the heap flag but keeps the image's setup_heap_end,
    # whose declared end lies inside the setup's own zero-initialised data:
    # the stack goes above that data (as without a heap), never into it.
    with open(img, "rb") as f:
        f.seek(0x224)
        image_heap_end = int.from_bytes(f.read(2), "little")
    end = setup_end_offset(img)
    if image_heap_end + 0x200 >= end:
        return [f"setup_heap_end {image_heap_end:#x} no longer lies inside the setup's data (end {end:#x})"], ""
    disk = loader_disk(img, work, heap_end=image_heap_end, guard=(0x9000, 0))
    _, _, text, _, _ = boot(disk, "seabios-raw", work, "", timeout=60,
                            extra=["--expect", "rmtest: done", "--until-expect"])
    got = loader_report(text)
    if not got:
        return ["the setup did not reach the 32-bit entry"], text
    top = 0x10000 + end + 0x400
    if not 0x10000 + end < got[1] <= top:
        return [f"esp={got[1]:#x}: expected the stack above the setup's data (end {0x10000 + end:#x})"], text
    return [], text


def loader_a20_off_old_cmdline_hook(img, work):
    # A20 switched off before the entry (the setup opens it again), the
    # command line given by the old protocol only, and a loader hook that
    # the setup calls instead of disabling interrupts itself.
    disk = loader_disk(img, work, flags=0x01, guard=(0x9000, 0), options=A20_OFF | OLD_CMDLINE | HOOK)
    _, _, text, _, _ = boot(disk, "seabios-raw", work, "", timeout=60,
                            extra=["--expect", "rmtest: done", "--until-expect"])
    got = loader_report(text)
    if not got:
        return ["the setup did not reach the 32-bit entry"], text
    problems = []
    if got[3] != "on":
        problems.append("the A20 line is off at the 32-bit entry")
    if got[4] != 1:
        problems.append(f"the loader hook ran {got[4]} times, expected once")
    # The options reached the setup: its serial console and the notice.
    if "early console in setup code" not in text:
        problems.append("the command line of the old protocol was not read")
    return problems, text


def loader_truncated_with_garbage(img, work):
    # Only 4 setup sectors loaded; the rest of the segment holds 0xCC.
    disk = loader_disk(img, work, load_sectors=4)
    _, err, text, _, _ = boot(disk, "seabios-raw", work, "", timeout=HALT_WAIT,
                              extra=["--sercon", "--expect", "No setup signature found..."] + LINGER)
    problems = halted_after(text, err, "No setup signature found...\n")
    if "rmtest" in text:
        problems.append("the 32-bit entry was reached")
    return problems, text


CASES = {
    "realmode_seabios_5lvl_1g": seabios_kernel("max", 1024, "5"),
    "realmode_seabios_4lvl_1g": seabios_kernel("qemu64", 1024, "4"),
    "realmode_seabios_5lvl_6g": seabios_kernel("max", 6144, "5"),
    "realmode_seabios_4lvl_6g": seabios_kernel("max", 6144, "4", "no5lvl"),
    "realmode_grub_linux16": grub_linux16,
    "realmode_earlyprintk_serial": earlyprintk,
    "realmode_cpu_without_long_mode": cpu_refused,
    "realmode_truncated_setup_halts": truncated_setup,
    "realmode_e820_as_32bit_road_1g": e820_matches_32bit_road(1024),
    "realmode_e820_as_32bit_road_6g": e820_matches_32bit_road(6144),
    "realmode_disk_records": seabios_disk,
    "realmode_grub_linux16_disk_vesa": grub_linux16_disk_vesa,
    "realmode_vga_normal": video("normal", "0xffff", ["0x3", "0x50", "0x19", "0x10"]),
    "realmode_vga_0xf01": video("0xf01", "0xf01", ["0x3", "0x50", "0x32", "0x8"]),
    "realmode_vesa_1024x768x16": video("0x317", "0x317", vesa=True),
    "realmode_video_menu_answered": menu_answered,
    "realmode_video_menu_times_out": menu_times_out,
    "realmode_loader_separate_stack": loader_separate_stack,
    "realmode_loader_without_heap": loader_without_heap,
    "realmode_loader_truncated_with_garbage": loader_truncated_with_garbage,
    "realmode_loader_a20_off_old_cmdline_hook": loader_a20_off_old_cmdline_hook,
    "realmode_loader_heap_end_in_setup_data": loader_heap_end_in_setup_data,
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
