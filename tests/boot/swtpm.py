"""A software TPM 2.0 (swtpm) for one boot, and PCR reads from the host.

QEMU's tpm-emulator backend connects to swtpm's control socket and hands it
the data channel (CMD_SET_DATAFD).  When the guest ends QEMU through the
debug-exit device, swtpm keeps running with its state, so the test can do
the same hand-over itself afterwards and send TPM2_PCR_Read.

    with SoftTpm(work) as tpm:
        boot(..., extra=["--tpm", tpm.ctrl])
        digest = tpm.read_pcr(9)           # SHA-256 bank
"""
import os
import socket
import struct
import subprocess
import time

# Control-channel commands of swtpm (32-bit big-endian codes).
CMD_SET_DATAFD = 16
CMD_SHUTDOWN = 3

TPM_ST_NO_SESSIONS = 0x8001
TPM_CC_PCR_READ = 0x0000017E
TPM_ALG_SHA1 = 0x0004
TPM_ALG_SHA256 = 0x000B
DIGEST_BYTES = {TPM_ALG_SHA1: 20, TPM_ALG_SHA256: 32}


class SoftTpm:
    """swtpm started in `work`/tpm, ended on exit or, should this process
    die first, after `limit` seconds (one boot takes at most 150)."""

    def __init__(self, work, limit=300):
        self.dir = os.path.join(work, "tpm")
        os.makedirs(self.dir, exist_ok=True)
        self.ctrl = os.path.join(self.dir, "ctrl.sock")
        self.limit = limit
        self.proc = None

    def __enter__(self):
        # timeout(1) bounds swtpm's life even if this process dies first.
        self.proc = subprocess.Popen(
            ["timeout", str(self.limit), "swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.dir}",
             "--ctrl", f"type=unixio,path={self.ctrl}", "--log", f"file={self.dir}/swtpm.log"],
            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.ctrl):
            if self.proc.poll() is not None:
                raise RuntimeError(f"swtpm ended at start (status {self.proc.returncode})")
            if time.monotonic() > deadline:
                raise RuntimeError("swtpm did not open its control socket")
            time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return False

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def _command(self, data):
        """Sends one TPM command over a fresh data channel; its response."""
        ctrl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        ctrl.settimeout(10)
        ctrl.connect(self.ctrl)
        ours, theirs = socket.socketpair()
        ours.settimeout(10)
        try:
            socket.send_fds(ctrl, [struct.pack(">I", CMD_SET_DATAFD)], [theirs.fileno()])
            res = ctrl.recv(4)
            if len(res) != 4 or struct.unpack(">I", res)[0] != 0:
                raise RuntimeError(f"swtpm refused the data channel: {res!r}")
            theirs.close()
            ours.sendall(data)
            head = b""
            while len(head) < 10:
                chunk = ours.recv(10 - len(head))
                if not chunk:
                    raise RuntimeError("swtpm closed the data channel")
                head += chunk
            size = struct.unpack(">I", head[2:6])[0]
            body = head
            while len(body) < size:
                chunk = ours.recv(size - len(body))
                if not chunk:
                    raise RuntimeError("swtpm closed the data channel")
                body += chunk
            return body
        finally:
            ours.close()
            ctrl.close()

    def read_pcr(self, index, alg=TPM_ALG_SHA256):
        """The value of PCR `index` in bank `alg`, as bytes."""
        select = bytearray(3)
        select[index // 8] |= 1 << (index % 8)
        body = struct.pack(">IHB", 1, alg, 3) + bytes(select)
        cmd = struct.pack(">HII", TPM_ST_NO_SESSIONS, 10 + len(body), TPM_CC_PCR_READ) + body
        r = self._command(cmd)
        rc = struct.unpack(">I", r[6:10])[0]
        if rc != 0:
            raise RuntimeError(f"TPM2_PCR_Read failed: {rc:#x}")
        # pcrUpdateCounter, TPML_PCR_SELECTION (one selection of 3 bytes),
        # TPML_DIGEST of one TPM2B.
        off = 10 + 4
        count = struct.unpack(">I", r[off:off + 4])[0]
        off += 4
        for _ in range(count):
            size_of_select = r[off + 2]
            off += 3 + size_of_select
        if struct.unpack(">I", r[off:off + 4])[0] != 1:
            raise RuntimeError("TPM2_PCR_Read returned no digest")
        off += 4
        n = struct.unpack(">H", r[off:off + 2])[0]
        return r[off + 2:off + 2 + n]

