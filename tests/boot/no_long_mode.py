#!/usr/bin/env python3
"""Boot test: a processor without long mode on the boot-protocol road.

GRUB for i386-pc enters the image's 32-bit entry on QEMU's "qemu32"
processor, which has no long mode.  The entry halts it silently and for
good: no reset (QEMU runs with -no-reboot, so a reset would end it), no
kernel entered, and the processor idle in the entry's halt loop, seen
through QMP: halted, interrupts off, EIP inside the loop (measured from
EBP, which holds the entry's run address there), and still so a few
seconds later.

  no_long_mode.py --build BUILD_DIR no_long_mode_halts_for_good
  no_long_mode.py --list
"""
import json
import os
import re
import socket
import subprocess
import sys
import time

from boot_test import REPO, run_cases

CMDLINE = "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200"
TIME_LIMIT = 150


def symbols(elf):
    out = subprocess.run(["nm", elf], capture_output=True, text=True, check=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms


class Qmp:
    def __init__(self, path, deadline):
        while True:
            try:
                self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.s.connect(path)
                break
            except OSError:
                self.s.close()
                if time.monotonic() > deadline:
                    raise RuntimeError("QEMU's QMP socket never answered")
                time.sleep(0.2)
        self.s.settimeout(30)
        self.f = self.s.makefile("rw")
        json.loads(self.f.readline())  # greeting
        self.command("qmp_capabilities")

    def command(self, name, **arguments):
        self.f.write(json.dumps({"execute": name, "arguments": arguments} if arguments else {"execute": name}) + "\n")
        self.f.flush()
        while True:
            line = self.f.readline()
            if not line:
                raise RuntimeError("QEMU went away")
            reply = json.loads(line)
            if "return" in reply or "error" in reply:
                return reply

    def registers(self):
        text = self.command("human-monitor-command", **{"command-line": "info registers"})["return"]
        regs = {k: int(v, 16) for k, v in re.findall(r"\b(EIP|EBP|EFL|CR0)=([0-9a-f]+)", text)}
        regs["HLT"] = int(re.search(r"HLT=(\d)", text).group(1))
        return regs


def halts_for_good(build, work):
    img = os.path.join(work, "probe.img")
    keep = os.path.join(work, "link")
    kernel = os.path.join(build, "tests", "probe_kernel", "probe_kernel.elf")
    r = subprocess.run([os.path.join(REPO, "tools", "make-image"), build, kernel, img],
                       capture_output=True, text=True, env=dict(os.environ, MAKE_IMAGE_KEEP=keep))
    if r.returncode != 0:
        return [f"make-image failed: {r.stderr.strip()}"], ""
    syms = symbols(os.path.join(keep, "pm.elf"))
    loop = syms["cpu_reject_halt"] - syms["_head"]

    log = os.path.join(work, "serial.log")
    sock = os.path.join(work, "qmp.sock")
    cmd = [os.path.join(REPO, "tools", "boot-qemu"), "--image", img, "--loader", "grub-bios", "--cpu", "qemu32",
           "--cmdline", CMDLINE, "--log", log, "--timeout", str(TIME_LIMIT),
           "--qemu-arg=-qmp", f"--qemu-arg=unix:{sock},server=on,wait=off"]
    qemu = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    problems = []
    deadline = time.monotonic() + TIME_LIMIT - 20
    regs = None
    try:
        qmp = Qmp(sock, deadline)
        # Wait until the processor sits in the loop (GRUB needs a while).
        while time.monotonic() < deadline:
            regs = qmp.registers()
            if regs["HLT"] and 0 <= regs["EIP"] - regs["EBP"] - loop < 4:
                break
            time.sleep(1)
        else:
            problems.append(f"the processor never halted in the loop at _head+{loop:#x}: {regs}")
        if not problems:
            first = regs
            time.sleep(3)
            regs = qmp.registers()
            if regs != first:
                problems.append(f"the processor moved on: {first} then {regs}")
            if regs["EFL"] & 0x200:
                problems.append("interrupts are on in the halt loop")
            if regs["CR0"] & 0x80000000:
                problems.append("paging is on: the entry got further than its processor check")
            if regs["EBP"] not in (0x100000, 0x1000000):
                problems.append(f"the entry ran at {regs['EBP']:#x}, not where GRUB loads the image")
        qmp.command("quit")
    except (OSError, RuntimeError, ValueError) as e:
        problems.append(f"QEMU ended or stopped answering ({e}): a reset ends it under -no-reboot")
    finally:
        try:
            qemu.wait(timeout=30)
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
    text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
    if "probe:" in text:
        problems.append("the kernel was entered")
    return problems, text


CASES = {"no_long_mode_halts_for_good": halts_for_good}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, on_image=False))
