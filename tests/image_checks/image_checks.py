#!/usr/bin/env python3
"""Checks over a built boot image: the PE32+ view, the boot-protocol view,
both cross-checked against the protected-mode link's symbols; signing with
a throw-away key; make-image's refusal of a kernel it cannot wrap and of a
JOBS that is not a positive whole number, the compression threads it asks
for, and an image written into a pipe in place.

  image_checks.py BUILD_DIR WORK_DIR
"""
import os
import re
import stat
import struct
import subprocess
import sys
import threading

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SETUP = 0x5000
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}")


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def symbols(elf):
    out = run(["nm", elf]).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms


def u(fmt, data, off):
    return struct.unpack_from("<" + fmt, data, off)[0]


def check_pe(img, syms):
    d = open(img, "rb").read()
    check(d[:2] == b"MZ" and u("I", d, 0x3c) == 0x40, "DOS header points at the PE header")
    check(d[0x40:0x44] == b"PE\0\0", "PE signature")
    coff = 0x44
    check(u("H", d, coff) == 0x8664, "machine x86-64")
    nsec = u("H", d, coff + 2)
    check(nsec == 5, "five sections")
    check(u("H", d, coff + 16) == 0xa0 and u("H", d, coff + 18) == 0x206, "optional header size and characteristics")
    opt = coff + 20
    check(u("H", d, opt) == 0x20b, "PE32+")
    check(u("I", d, opt + 16) == SETUP + syms["pe64_entry"], "entry point is pe64_entry")
    check(u("I", d, opt + 20) == SETUP, "BaseOfCode")
    check(u("Q", d, opt + 24) == 0, "ImageBase 0")
    check(u("I", d, opt + 32) == 0x1000 and u("I", d, opt + 36) == 0x200, "alignments")
    size_of_image = u("I", d, opt + 56)
    check(size_of_image == SETUP + syms["image_end"], "SizeOfImage is the end of .data in memory")
    check(u("I", d, opt + 60) == 0x1000, "SizeOfHeaders")
    check(u("H", d, opt + 68) == 10 and u("H", d, opt + 70) == 0x100, "EFI application, NX compatible")
    check(u("I", d, opt + 108) == 6, "six data directories")
    st = opt + 0xa0
    names = []
    for i in range(nsec):
        s = st + 40 * i
        name = d[s:s + 8].rstrip(b"\0").decode()
        vsize, va, rsize, raw = struct.unpack_from("<IIII", d, s + 8)
        names.append(name)
        check(va == raw, f"{name}: raw offset equals virtual address")
        check(raw + rsize <= len(d), f"{name}: raw data inside the file")
    check(names == [".setup", ".compat", ".text", ".sbat", ".data"], f"section names {names}")
    check(st + 40 * nsec == 0x1c0, "section table ends at 0x1c0")
    check(all(b == 0xff for b in d[0x1c0:0x1f1]), "0xff filler 0x1c0..0x1f0")
    # objdump reads it as a PE image too.
    r = run(["objdump", "-x", img])
    check(r.returncode == 0 and "pei-x86-64" in r.stdout, "objdump -x parses the image as pei-x86-64")
    return d


def check_boot_header(d, syms):
    check(d[0x202:0x206] == b"HdrS" and u("H", d, 0x206) == 0x020f, "HdrS, protocol 0x020f")
    check(u("H", d, 0x1fe) == 0xaa55 and d[0x200:0x202] == b"\xeb\x6a", "boot signature and setup jump")
    check(d[0x1f1] == SETUP // 512 - 1, "setup_sector_count")
    check(u("I", d, 0x1f4) * 16 + SETUP == len(d), "image_size_16b covers the protected-mode part to the end")
    check(u("I", d, 0x248) == syms["compressed_payload"], "payload_start is the payload's offset")
    check(u("I", d, 0x24c) == syms["compressed_payload_end"] - syms["compressed_payload"], "payload_size")
    check(u("I", d, 0x260) == syms["footprint_size"], "footprint_size from the link")
    check(u("I", d, 0x230) == 0x200000 and d[0x234] == 1 and d[0x235] == 21, "alignment and relocatability")
    check(u("Q", d, 0x258) == 0x1000000, "preferred load address")
    info = u("I", d, 0x268)
    check(info == syms["image_info_block"], "info_block_offset")
    check(d[SETUP + info:SETUP + info + 4] == b"VqRn" and struct.unpack_from("<III", d, SETUP + info + 4)
          == (16, 16, 0x8000000a), "image information block")
    check(u("I", d, 0x264) == syms["handover32_entry"], "fw_handover_entry")
    check(syms["handover64_entry"] == syms["handover32_entry"] + 0x200, "handover64 0x200 after handover32")
    banner = u("H", d, 0x20e) + 0x200
    check(d[banner:banner + 9] == b"bootimage", "banner")
    # compat table: one 8-byte entry for 32-bit firmware, then 0.
    c = 0x4000
    check(d[c] == 1 and d[c + 1] == 8 and u("H", d, c + 2) == 0x14c
          and u("I", d, c + 4) == SETUP + syms["compat_pe_entry"] and d[c + 8] == 0, "compatibility table")
    # The image's own copy of the payload ends with its decompressed length.
    end = SETUP + syms["compressed_payload_end"]
    check(d[SETUP + syms["compressed_payload"]:SETUP + syms["compressed_payload"] + 4] == b"\x28\xb5\x2f\xfd",
          "payload starts with a zstd frame")
    check(u("I", d, end - 4) > 0, "payload ends with its decompressed length")


# Written by the 64-bit entry before the image copies itself and clears its
# zero-initialised data: they must lie in the copied part.
COPIED_GLOBALS = ["cc_status", "mem_enc_mask", "ghcb_protocol_version", "needs_page_touch_after_validate",
                  "snp_cpuid_local_copy", "cpuid_table_max_std_leaf", "cpuid_table_max_hyp_leaf",
                  "cpuid_table_max_ext_leaf", "svsm_vmpl", "svsm_calling_area"]


def check_copied_globals(syms):
    for name in COPIED_GLOBALS:
        addr = syms.get(name)
        check(addr is not None and addr < syms["image_copy_end"], f"{name} lies in the copied part of the image")


def check_signing(img, work):
    key, cert, signed = (os.path.join(work, n) for n in ("key.pem", "cert.pem", "signed.img"))
    r = run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
             "/CN=throw-away test key/", "-keyout", key, "-out", cert])
    check(r.returncode == 0, "openssl made a throw-away key")
    r = run(["sbsign", "--key", key, "--cert", cert, "--output", signed, img])
    check(r.returncode == 0, f"sbsign signs the image: {r.stderr.strip()}")
    r = run(["sbverify", "--cert", cert, signed])
    check(r.returncode == 0, f"sbverify accepts the signed image: {r.stderr.strip()} {r.stdout.strip()}")
    d0, d1 = open(img, "rb").read(), open(signed, "rb").read()
    check(u("I", d1, 0x1f4) * 16 + SETUP == len(d0), "the signature lies beyond image_size_16b")


def check_refusal(build, work):
    bogus = os.path.join(work, "not-a-kernel")
    with open(bogus, "wb") as f:
        f.write(b"this is not an ELF file\n" * 10)
    out = os.path.join(work, "refused.img")
    if os.path.exists(out):
        os.remove(out)  # left by an earlier run that wrapped it
    r = run([os.path.join(REPO, "tools", "make-image"), build, bogus, out])
    check(r.returncode == 1, f"make-image fails on a kernel the packer refuses (status {r.returncode})")
    check(r.stderr.strip().startswith("pack-kernel: ") and bogus in r.stderr, f"the packer's message: {r.stderr!r}")
    check(not os.path.exists(out) and not os.path.exists(out + ".partial"), "no image is left behind")
    kernel = os.path.join(build, "tests", "probe_kernel", "probe_kernel.elf")
    for jobs in ("0", "x", "-1", "2x", "\u00b2"):
        r = run([os.path.join(REPO, "tools", "make-image"), build, kernel, out], env=dict(os.environ, JOBS=jobs))
        check(r.returncode == 1 and r.stderr.strip() == f"make-image: JOBS={jobs} is not a positive whole number",
              f"make-image refuses JOBS={jobs!r}: status {r.returncode}, {r.stderr!r}")
        check(not os.path.exists(out), "no image is left behind")


def check_threads(build, work, summary):
    """The packer compresses with JOBS threads, or without JOBS with one per
    processor, at most 16; never more than the packer's 256 (summary: the
    main image's, made with JOBS=3)."""
    check("at zstd level 19 with 3 worker threads\n" in summary, f"JOBS=3 gives three threads: {summary!r}")
    kernel = os.path.join(build, "tests", "probe_kernel", "probe_kernel.elf")
    env = {k: v for k, v in os.environ.items() if k != "JOBS"}
    r = run([os.path.join(REPO, "tools", "make-image"), build, kernel, os.path.join(work, "default.img")], env=env)
    want = min(os.cpu_count() or 1, 16)
    check(r.returncode == 0 and f" with {want} worker threads\n" in r.stdout,
          f"without JOBS, {want} threads: status {r.returncode}, {r.stdout!r} {r.stderr!r}")
    # make passes the processor count, which may be more than the packer
    # takes; a count of three digits below that is taken whole, and leading
    # zeros count for nothing.
    for jobs, threads in (("200", 200), ("0012", 12), ("1000", 256), ("9" * 5000, 256)):
        r = run([os.path.join(REPO, "tools", "make-image"), build, kernel, os.path.join(work, "default.img")],
                env=dict(os.environ, JOBS=jobs))
        check(r.returncode == 0 and f" with {threads} worker threads\n" in r.stdout,
              f"JOBS={jobs[:8]} gives {threads} threads: status {r.returncode}, {r.stdout!r} {r.stderr!r}")


def read_pipe_while(path, cmd, **kw):
    """Runs cmd while a thread reads the pipe at path; returns its result
    and what the pipe carried.  The pipe is held open for writing here too
    until cmd ends, so that the reader ends then whatever cmd did."""
    rfd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    os.set_blocking(rfd, True)
    wfd = os.open(path, os.O_WRONLY)
    got = []

    def read_all():
        with os.fdopen(rfd, "rb") as f:
            got.append(f.read())

    reader = threading.Thread(target=read_all)
    reader.start()
    try:
        r = run(cmd, **kw)
    finally:
        os.close(wfd)
        reader.join()
    return r, got[0]


def check_in_place(build, work, img, keep):
    """A device or a pipe named as the image (OUT=/dev/null, say) is written
    in place, by make-image and by mkimage: a file renamed over it would
    replace it."""
    kernel = os.path.join(build, "tests", "probe_kernel", "probe_kernel.elf")
    want = open(img, "rb").read()
    pipe = os.path.join(work, "image.pipe")
    for what, cmd in (
            ("make-image", [os.path.join(REPO, "tools", "make-image"), build, kernel, pipe]),
            ("mkimage", [os.path.join(build, "image", "mkimage"), "--pm", os.path.join(keep, "pm.elf"),
                         "--setup", os.path.join(build, "entry", "realmode", "setup.bin"), "-o", pipe])):
        if os.path.lexists(pipe):
            os.remove(pipe)
        os.mkfifo(pipe)
        r, got = read_pipe_while(pipe, cmd, env=dict(os.environ, JOBS="3"))
        check(r.returncode == 0, f"{what} writes into a pipe: {r.stderr!r}")
        check(stat.S_ISFIFO(os.lstat(pipe).st_mode), f"{what} leaves the pipe a pipe")
        check(got == want, f"{what}: the pipe carries the image ({len(got)} of {len(want)} bytes)")
        check(not [n for n in os.listdir(work) if n.startswith("image.pipe.")], f"{what} leaves no temporary file")
        os.remove(pipe)


def check_code_ranges(pm, kernel):
    """The kernel's code ranges reach the image from the packer, and win
    over the stub's weak zeros."""
    types, values = {}, {}
    for line in run(["nm", pm]).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            values[parts[2]] = int(parts[0], 16)
            types[parts[2]] = parts[1]
    for name in ("kernel_text_extent", "second_exec_offset", "second_exec_size"):
        check(types.get(name) in ("R", "r"), f"{name} is the packer's definition (nm type {types.get(name)})")
    # The probe kernel's code: its first executable PT_LOAD, from 16 MiB,
    # up to the first section in it that is not code (the data its entry
    # writes), which starts on a page.
    out = run(["readelf", "-lW", kernel]).stdout
    code = [l.split() for l in out.splitlines() if l.strip().startswith("LOAD") and "E" in l.split()[-2:-1][0]]
    check(len(code) == 1, "the probe kernel has one executable segment")
    if code:
        vaddr, memsz = int(code[0][2], 16), int(code[0][5], 16)
        data = []
        for l in run(["readelf", "-SW", kernel]).stdout.splitlines():
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*)", l)
            if m and "A" in m.group(4) and "X" not in m.group(4) and int(m.group(3), 16) > 0 \
                    and vaddr <= int(m.group(2), 16) < vaddr + memsz:
                data.append((int(m.group(2), 16), m.group(1)))
        check(min(data, default=(0, ""))[1] == ".data.early", f"the probe's code is followed by the data its entry writes: {data}")
        want = min(data)[0] - vaddr if data else None
        check(want is not None and want % 4096 == 0 and values.get("kernel_text_extent_value") == want,
              f"kernel_text_extent_value {values.get('kernel_text_extent_value')} is where the code ends: {want}")
        check(values.get("second_exec_size_value") == 0, "no second code range in the probe kernel")


def main():
    build, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    img = os.path.join(work, "probe.img")
    keep = os.path.join(work, "link")
    kernel = os.path.join(build, "tests", "probe_kernel", "probe_kernel.elf")
    # The link's pieces are kept from a temporary folder on another file
    # system where the machine has one.
    env = dict(os.environ, MAKE_IMAGE_KEEP=keep, JOBS="3")
    if os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_dev != os.stat(work).st_dev:
        env["TMPDIR"] = "/dev/shm"
    r = run([os.path.join(REPO, "tools", "make-image"), build, kernel, img], env=env)
    if r.returncode != 0:
        print(r.stdout + r.stderr)
        return 1
    syms = symbols(os.path.join(keep, "pm.elf"))
    d = check_pe(img, syms)
    check_boot_header(d, syms)
    check_copied_globals(syms)
    check_code_ranges(os.path.join(keep, "pm.elf"), kernel)
    check_signing(img, work)
    check_refusal(build, work)
    check_threads(build, work, r.stdout)
    check_in_place(build, work, img, keep)
    if failures:
        return 1
    print("image checks: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
