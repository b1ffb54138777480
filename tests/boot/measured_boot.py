#!/usr/bin/env python3
"""Boot tests of measured boot: the probe image under OVMF with a software
TPM (one swtpm per boot), PCR 9 read back from the host afterwards and
compared with what the test computes from its own inputs, and the
event-log table that the probe kernel reports.

  measured_boot.py --build BUILD_DIR CASE
  measured_boot.py --list
"""
import hashlib
import os
import sys
import zlib

from boot_test import CMDLINE, boot, run_cases
from swtpm import SoftTpm

EVENT_LOG_TABLE_GUID = "b7799cb0-eca2-4943-9667-1fae07b747fa"
TAG_INITRD = 0x8F3B22EC
TAG_LOAD_OPTIONS = 0x8F3B22ED
EV_EVENT_TAG = 6
ALG_SHA256 = 0xb
ZERO = bytes(32)


def extend(value, digest):
    return hashlib.sha256(value + digest).digest()


def pcr9_events(multi):
    """The probe's PCR 9 events: (type, tag, {algorithm: digest bytes})."""
    events = []
    for line in multi.get("event_log_pcr9", []):
        fields = line.split(",")
        digests = {}
        for d in fields[2:]:
            alg, hexdigest = d.split(":")
            digests[int(alg, 16)] = bytes.fromhex(hexdigest)
        events.append((int(fields[0], 16), int(fields[1], 16), digests))
    return events


def log_problems(values, multi, pcr9):
    """Checks of the event-log table against the TPM: a crypto-agile log
    that walks cleanly and whose PCR 9 events replay to the PCR's value."""
    problems = []
    if values.get("event_log_format") != "0x2":
        problems.append(f"event_log_format={values.get('event_log_format')!r}, expected '0x2'")
    if int(values.get("event_log_bytes", "0x0"), 16) == 0:
        problems.append("the event log is empty")
    if "event_log_walk" in values:
        problems.append("the probe could not walk the event log")
    if EVENT_LOG_TABLE_GUID not in [g.lower() for g in multi.get("efi_config_table", [])]:
        problems.append("the event-log table is not among the configuration tables")
    replay = ZERO
    for _, _, digests in pcr9_events(multi):
        if ALG_SHA256 not in digests:
            problems.append("a PCR 9 event has no SHA-256 digest")
            continue
        replay = extend(replay, digests[ALG_SHA256])
    if replay != pcr9:
        problems.append(f"the log's PCR 9 events replay to {replay.hex()}, the TPM holds {pcr9.hex()}")
    return problems


def tpm_boot(img, loader, work, cmdline=CMDLINE, extra=()):
    """Boots with a fresh swtpm; returns (status, log, values, multi, PCR 9)."""
    with SoftTpm(work) as tpm:
        rc, err, text, values, multi = boot(img, loader, work, cmdline, list(extra) + ["--tpm", tpm.ctrl])
        if not tpm.alive():
            return rc, text + "\nswtpm ended with the guest", values, multi, None
        return rc, text, values, multi, tpm.read_pcr(9)


def unmeasured_road(loader, extra=()):
    """A road that measures nothing of its own: the event log is handed
    over, PCR 9 stays zero."""
    def run(img, work):
        rc, text, values, multi, pcr9 = tpm_boot(img, loader, work, extra=extra)
        problems = [] if rc == 0 else [f"boot failed (status {rc})"]
        if pcr9 is None:
            return problems + ["PCR 9 could not be read"], text
        problems += log_problems(values, multi, pcr9)
        if pcr9 != ZERO:
            problems.append(f"PCR 9 is {pcr9.hex()}, expected zero")
        return problems, text
    return run


def load_options_bytes(text):
    """The raw load options as the firmware hands them over: UTF-16, NUL
    included."""
    return (text + "\0").encode("utf-16-le")


def measured_problems(multi, pcr9, expected):
    """PCR 9 must hold the extends of the SHA-256 of each expected
    (tag, data) in order, and the log must hold those tagged events."""
    problems = []
    want = ZERO
    for _, data in expected:
        want = extend(want, hashlib.sha256(data).digest())
    if pcr9 != want:
        problems.append(f"PCR 9 is {pcr9.hex()}, expected {want.hex()}")
    got = [(tag, digests.get(ALG_SHA256)) for kind, tag, digests in pcr9_events(multi) if kind == EV_EVENT_TAG]
    wanted = [(tag, hashlib.sha256(data).digest()) for tag, data in expected]
    if got != wanted:
        problems.append("tagged PCR 9 events in the log: "
                        f"{[(hex(t), d.hex() if d else None) for t, d in got]}, expected "
                        f"{[(hex(t), d.hex()) for t, d in wanted]}")
    return problems


def ramdisk_problems(values, data):
    problems = []
    if values.get("initrd_size") != hex(len(data)):
        problems.append(f"initrd_size={values.get('initrd_size')!r}, expected {hex(len(data))}")
    crc = f"{zlib.crc32(data):#010x}"
    if values.get("initrd_crc32") != crc:
        problems.append(f"initrd_crc32={values.get('initrd_crc32')!r}, expected {crc}")
    return problems


def write_file(work, name, seed, size):
    path = os.path.join(work, name)
    data = bytes((i * seed + 1) & 0xff for i in range(size))
    with open(path, "wb") as f:
        f.write(data)
    return path, data


def measured_road(loader, extra=(), ramdisks=(), shell=False, load_options=True, ramdisk_measured=True):
    """A boot with a TPM whose PCR 9 must hold the measurement of the load
    options as the firmware hands them over (unless the road has none) and
    then of the RAM disk: `ramdisks` are the files, given as -initrd (one)
    or as "initrd=" items on the shell's command line."""
    def run(img, work):
        files = [write_file(work, f"rd{i}.img", 3 + 2 * i, 150000 + 7000 * i) for i in range(len(ramdisks))]
        cmdline = CMDLINE
        boot_extra = list(extra)
        if shell:
            cmdline = " ".join(f"initrd=\\rd{i}.img" for i in range(len(files))) + " " + CMDLINE
            boot_extra += [f"--esp-file={p}:{os.path.basename(p)}" for p, _ in files]
        elif files:
            boot_extra += ["--initrd", files[0][0]]
        rc, text, values, multi, pcr9 = tpm_boot(img, loader, work, cmdline, boot_extra)
        problems = [] if rc == 0 else [f"boot failed (status {rc})"]
        if pcr9 is None:
            return problems + ["PCR 9 could not be read"], text
        problems += log_problems(values, multi, pcr9)
        expected = []
        if load_options:
            # The shell passes its own path first; QEMU's -kernel loader
            # adds " initrd=initrd" for -initrd.
            options = cmdline
            if shell:
                options = "\\boot.efi " + cmdline
            elif files:
                options = cmdline + " initrd=initrd"
            expected.append((TAG_LOAD_OPTIONS, load_options_bytes(options)))
        ramdisk = b"".join(data for _, data in files)
        if files:
            if ramdisk_measured:
                expected.append((TAG_INITRD, ramdisk))
            problems += ramdisk_problems(values, ramdisk)
        problems += measured_problems(multi, pcr9, expected)
        return problems, text
    return run


def no_tpm(img, work):
    path, data = write_file(work, "rd.img", 3, 150000)
    rc, _, text, values, multi = boot(img, "ovmf64", work, CMDLINE, ["--initrd", path])
    problems = [] if rc == 0 else [f"boot failed (status {rc})"]
    problems += ramdisk_problems(values, data)
    if any(k.startswith("event_log_") for k in values):
        problems.append("an event-log table without a TPM")
    if "Failed to measure" in text:
        problems.append("a measurement warning without a TPM")
    return problems, text


CASES = {
    # QEMU's -kernel with -append: the load options, then the RAM disk
    # from the firmware's LoadFile2.
    "tpm_ovmf64_load_options": measured_road("ovmf64"),
    "tpm_ovmf64_initrd_and_load_options": measured_road("ovmf64", ramdisks=[1]),
    # The UEFI shell with two "initrd=" items: one RAM-disk event over both.
    "tpm_ovmf64_shell_two_initrds": measured_road("ovmf64-shell", ramdisks=[1, 2], shell=True),
    # 32-bit OVMF with -kernel and -initrd falls back to the 32-bit handover
    # entry and offers the RAM disk through LoadFile2: it is loaded and
    # measured through 32-bit firmware calls; the handover roads measure no
    # load options.
    "tpm_ovmf32_handover_initrd": measured_road("ovmf32", ramdisks=[1], load_options=False),
    # GRUB's EFI-handover command on the 32-bit OVMF loads the RAM disk
    # itself and offers no LoadFile2: the disk reaches the kernel through
    # the hand-off page and is not measured.
    "tpm_grub_efi32_handover_initrd": measured_road("grub-efi32", ["--grub-command", "linuxefi"], ramdisks=[1],
                                                    load_options=False, ramdisk_measured=False),
    # The image from a FAT disk gets no load options: nothing to measure.
    "tpm_ovmf64_disk_no_load_options": unmeasured_road("ovmf64-disk"),
    # GRUB's EFI-handover command on 64-bit OVMF: the firmware's log is
    # handed over; the handover road measures no load options.
    "tpm_grub_efi64_handover_event_log": unmeasured_road("grub-efi64", ["--grub-command", "linuxefi"]),
    # 32-bit OVMF with -kernel falls back to the 32-bit handover entry: the
    # log through 32-bit firmware calls.
    "tpm_ovmf32_event_log": unmeasured_road("ovmf32"),
    "no_tpm_boot_goes_on_unmeasured": no_tpm,
}


if __name__ == "__main__":
    sys.exit(run_cases(CASES, tail=4000))
