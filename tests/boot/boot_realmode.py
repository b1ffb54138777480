#!/usr/bin/env python3
"""Boot tests of the real-mode setup: loaders that start the image in
16-bit mode (QEMU's own -kernel under SeaBIOS, GRUB pc's 16-bit commands),
the setup's serial console, its processor refusal and its stop on a
truncated load; loader states that only the project's own test loader
(rm_test_loader.S) produces: a stack segment of its own, the loader's
stack in the setup's segment, no heap, A20 off, the old command-line
protocol, a loader hook, garbage in the setup's data, a BIOS that
disturbs what it may; the memory map, disk records and video modes it
hands over (the probe's BIOS records), and its video menu answered from
the host.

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
        # SeaBIOS has no IST function: AH = 0x86, and the other registers as
        # the query gave them (EDX its signature).
        if v.get("bios_ist") != "0x8680,0x0,0x0,0x47534943":
            problems.append(f"bios_ist={v.get('bios_ist')!r}, expected SeaBIOS's answer 0x8680,0x0,0x0,0x47534943")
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


A20_OFF, OLD_CMDLINE, HOOK, DISTURBING_BIOS = 1, 2, 4, 8
LOADER_SECTORS = 4
# The segments the loader enters with in GS, and the disturbing BIOS
# returns in DS, ES, FS and GS.
LOADER_GS, DISTURBING_SEGMENT = 0x2468, 0x7777


def loader_disk(img, work, load_sectors=40, flags=0x81, heap_end=0x8e00, stack_segment=0x3000,
                stack_pointer=0xfff0, guard=(0x9000, 0x200), options=0,
                cmdline="earlyprintk=serial,ttyS0,115200 debug"):
    """A raw disk: the test loader's sectors with its scenario in the first,
    then the image."""
    obj, binary = os.path.join(work, "loader.o"), os.path.join(work, "loader.bin")
    for cmd in (["as", "--32", "-o", obj, LOADER_SOURCE],
                ["ld", "-m", "elf_i386", "-Ttext", "0x7c00", "--oformat", "binary", "-o", binary, obj]):
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit(f"building the test loader failed: {r.stderr.strip()}")
    sector = bytearray(open(binary, "rb").read())
    assert len(sector) == 512 * LOADER_SECTORS and sector[510:512] == b"\x55\xaa"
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
    """The stub's report (esi, esp, guard, a20, hook: its calls, flags,
    fs, gs: what the hook was called with, page: the hand-off page's
    bytes), or None."""
    m = re.search(r"rmtest: esi=(?P<esi>[0-9a-f]+) esp=(?P<esp>[0-9a-f]+) guard=(?P<guard>\w+) a20=(?P<a20>\w+) "
                  r"hook=(?P<hook>[0-9a-f]+) flags=(?P<flags>[0-9a-f]+) fs=(?P<fs>[0-9a-f]+) gs=(?P<gs>[0-9a-f]+)\n"
                  r"rmpage=(?P<page>[0-9a-f]{8192})\n", text)
    if not m:
        return None
    got = {k: (v if k in ("guard", "a20") else int(v, 16)) for k, v in m.groupdict().items() if k != "page"}
    got["page"] = bytes.fromhex(m.group("page"))
    return got


def page_problems(page):
    """Problems of a hand-off page that the setup built over the garbage the
    loader left in its data: every byte the setup does not write is zero,
    and the shift flags show the Num Lock the loader turned on."""
    e820 = min(page[0x1e8], 128)
    edd = min(page[0x1e9], 6)
    written = [(0x000, 0x40), (0x060, 0x10), (0x1e0, 4), (0x1e8, 4), (0x1f1, 0x7b), (0x290, 0x40),
               (0x2d0, 20 * e820), (0xd00, 82 * edd)]
    dirty = [i for i, b in enumerate(page) if b and not any(o <= i < o + n for o, n in written)]
    problems = []
    if dirty:
        problems.append(f"{len(dirty)} page bytes the setup does not write are not zero, "
                        f"first at {', '.join(hex(i) for i in dirty[:8])}")
    if page[0x1eb] != 0x20:
        problems.append(f"keyboard_flags={page[0x1eb]:#x}, expected 0x20 (Num Lock)")
    return problems


def loader_boot(img, work, **scenario):
    """Boots the test loader's disk for `scenario` (loader_disk's
    arguments): (the stub's report or None, problems of every boot that
    reaches the stub, the serial log)."""
    disk = loader_disk(img, work, **scenario)
    _, _, text, _, _ = boot(disk, "seabios-raw", work, "", timeout=60,
                            extra=["--expect", "rmtest: done", "--until-expect"])
    got = loader_report(text)
    if not got:
        return None, ["the setup did not reach the 32-bit entry"], text
    return got, page_problems(got["page"]), text


def loader_separate_stack(img, work):
    # SS differs from DS: the stack must end at the end of the area the
    # loader declares (setup_heap_end + 0x200), never above it, where the
    # guard bytes lie.
    got, problems, text = loader_boot(img, work)
    if not got:
        return problems, text
    esi, esp = got["esi"], got["esp"]
    if got["a20"] != "on" or got["hook"] != 0:
        problems.append(f"a20={got['a20']} hook={got['hook']}: expected A20 on and no hook")
    if got["guard"] != "ok":
        problems.append("the stack ran above setup_heap_end + 0x200 (the guard bytes changed)")
    if not 0x10000 + 0x8000 < esp <= 0x10000 + 0x9000:
        problems.append(f"esp={esp:#x}: expected the stack just below 0x19000")
    if not 0x15000 <= esi < 0x18000 or esi % 16:
        problems.append(f"esi={esi:#x}: expected the hand-off page in the setup's data")
    if "early console in setup code" not in text:
        problems.append("no notice for \"debug\"")
    return problems, text


def loader_without_heap(img, work):
    got, problems, text = loader_boot(img, work, flags=0x01, guard=(0x9000, 0))
    if "WARNING: Ancient bootloader, some functionality may be limited!\n" not in text:
        problems.append("no warning for a loader without a heap")
    if got and not 0x10000 + 0x5000 < got["esp"] < 0x10000 + 0x8000:
        problems.append(f"esp={got['esp']:#x}: expected the stack just above the setup's data")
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
    got, problems, text = loader_boot(img, work, heap_end=image_heap_end, guard=(0x9000, 0))
    top = 0x10000 + end + 0x400
    if got and not 0x10000 + end < got["esp"] <= top:
        problems.append(f"esp={got['esp']:#x}: expected the stack above the setup's data (end {0x10000 + end:#x})")
    return problems, text


def loader_a20_off_old_cmdline_hook(img, work):
    # A20 switched off before the entry (the setup opens it again), the
    # command line given by the old protocol only, and a loader hook that
    # the setup calls instead of disabling interrupts itself.
    got, problems, text = loader_boot(img, work, flags=0x01, guard=(0x9000, 0),
                                      options=A20_OFF | OLD_CMDLINE | HOOK)
    if not got:
        return problems, text
    if got["a20"] != "on":
        problems.append("the A20 line is off at the 32-bit entry")
    if got["hook"] != 1:
        problems.append(f"the loader hook ran {got['hook']} times, expected once")
    # The options reached the setup: its serial console and the notice.
    if "early console in setup code" not in text:
        problems.append("the command line of the old protocol was not read")
    return problems, text


def loader_stack_in_setup_segment(img, work):
    # SS = DS with SP = 2: the loader's stack pointer is kept, rounded down
    # to a multiple of 4; the top 0 it gives is the segment's last word,
    # 0xFFFC, so the 4 guard bytes above stay untouched.
    got, problems, text = loader_boot(img, work, stack_segment=0x1000, stack_pointer=0x0002, guard=(0xfffc, 4))
    if not got:
        return problems, text
    if got["guard"] != "ok":
        problems.append("the stack reached above 0x1000:0xFFFC (the guard bytes changed)")
    if not 0x1f000 < got["esp"] <= 0x1fffc or got["esp"] % 4:
        problems.append(f"esp={got['esp']:#x}: expected a stack of 4-byte words below 0x1fffc")
    return problems, text


def loader_disturbing_bios(img, work):
    # A BIOS that returns with the direction flag set, garbage in the upper
    # half of ESP and other DS, ES, FS and GS: the setup builds the page it
    # builds under the plain BIOS, and the loader hook, called after the
    # last BIOS call, finds the setup's own state: interrupts on, direction
    # up, the loader's GS, not the BIOS's FS.
    problems, pages, texts = [], {}, []
    for name, options in (("plain", HOOK), ("disturbing", HOOK | DISTURBING_BIOS)):
        got, found, text = loader_boot(img, work, options=options)
        texts.append(text)
        problems += [f"{name} BIOS: {p}" for p in found]
        if not got:
            continue
        pages[name] = got["page"]
        if got["hook"] != 1 or not got["flags"] & 0x200 or got["flags"] & 0x400:
            problems.append(f"{name} BIOS: hook={got['hook']} flags={got['flags']:#x}: expected one call "
                            "with interrupts on and the direction flag clear")
        if got["gs"] != LOADER_GS or got["fs"] == DISTURBING_SEGMENT:
            problems.append(f"{name} BIOS: fs={got['fs']:#x} gs={got['gs']:#x}: expected the loader's GS "
                            f"{LOADER_GS:#x} and not the BIOS's FS")
    if len(pages) == 2 and pages["plain"] != pages["disturbing"]:
        diff = [i for i in range(4096) if pages["plain"][i] != pages["disturbing"][i]]
        problems.append(f"the pages differ at {len(diff)} bytes, first at {', '.join(hex(i) for i in diff[:8])}")
    return problems, "\n".join(texts)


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
    "realmode_loader_stack_in_setup_segment": loader_stack_in_setup_segment,
    "realmode_loader_disturbing_bios": loader_disturbing_bios,
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES))
