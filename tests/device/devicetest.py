"""Shared pieces of the device tests: one boot per test class, reused by its
test methods (which run in name order), host-side peers, and readers of the
flash and SD images that the guest wrote."""

import hashlib
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import camera  # noqa: E402
from camera import HANG_GUARD_S  # noqa: E402


def pattern(size, seed):
    """Reproducible bytes that no erased or zeroed flash can look like."""
    return random.Random(seed).randbytes(size)


def md5(data):
    return hashlib.md5(data).hexdigest()


def digest_in(out):
    """md5sum's digest of standard input, among any kernel lines of the console."""
    m = re.search(r"^([0-9a-f]{32})  -$", out, re.M)
    return m.group(1) if m else out


def read_image(path, offset, size):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(size)


def discovered(tool, serial):
    """Runs TOOL (a camtool on a board's segment) `discover --json` until the
    one camera it finds is the board with SERIAL (the service answers once
    it has loaded the identity); its line as a dictionary."""
    deadline = time.monotonic() + HANG_GUARD_S
    while True:
        out = subprocess.run([tool, "discover", "--json"], capture_output=True, text=True, timeout=HANG_GUARD_S)
        found = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
        if [(c["Address"], c["SerialNumber"]) for c in found] == [(camera.SEGMENT_GUEST, serial)]:
            return found[0]
        if time.monotonic() > deadline:
            raise AssertionError(f"camtool discover did not find {serial} alone: {out.stdout}{out.stderr}")
        time.sleep(1)


class TftpServer:
    """tftpd-hpa on 127.0.0.1, which the guest reaches as 10.0.2.2."""

    def __init__(self, root):
        self.root = root
        self.port = camera.free_port()
        self.proc = subprocess.Popen(
            ["/usr/sbin/in.tftpd", "--listen", "--foreground", "--address",
             f"127.0.0.1:{self.port}", "--secure", "--user", "root", root],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + HANG_GUARD_S
        while not self._bound():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"in.tftpd did not listen on 127.0.0.1:{self.port}")
            time.sleep(0.05)

    def _bound(self):
        out = subprocess.run(["ss", "-Huln", f"sport = :{self.port}"],
                             capture_output=True, text=True).stdout
        return f":{self.port}" in out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(HANG_GUARD_S)


class CameraTest(unittest.TestCase):
    """One boot of the camera for the whole class. Subclasses set the boot
    options in CAMERA; files for the guest go in FILES, built by files()."""

    CAMERA = {}
    cam = None

    @classmethod
    def files(cls, tmp):
        return {}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="devtest-", dir=os.environ.get("CAM_DEVICE_TMP"))
        bin_dir = camera.default_bin_dir()
        if not os.path.isfile(os.path.join(bin_dir, "camprobe")):
            raise unittest.SkipTest(f"no armhf programs in {bin_dir}")
        cls.cam = camera.Camera(bin_dir=bin_dir, files=cls.files(cls.tmp),
                                name=cls.__name__, **cls.CAMERA)
        cls.cam.boot()
        print(f"[camera] {cls.__name__}: booted in {cls.cam.boot_seconds:.1f} s, "
              f"console {cls.cam.console_path}", flush=True)

    @classmethod
    def tearDownClass(cls):
        if cls.cam:
            if cls.cam.proc.poll() is None:
                cls.cam.reboot()
            cls.cam.kill()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_ok(self, cmd, timeout=HANG_GUARD_S):
        """The output of CMD, which must succeed in the guest."""
        return self.cam.out(cmd, timeout)

    def fields(self, text):
        """key=value lines (camprobe's output) as a dictionary."""
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def md5_of(self, path, n=None):
        """The MD5 of PATH in the guest (its first N bytes)."""
        src = f"head -c {n} {path}" if n else f"cat {path}"
        return digest_in(self.run_ok(f"{src} | md5sum"))

    def assert_alive(self):
        status, out = self.cam.run("echo alive", check=False)
        self.assertEqual((status, out.strip()), (0, "alive"))


NAND_BLOCK = 128 * 1024
NAND_PAGE = 2048


def check_nand_write(test, mtd, image):
    """mtd-utils' own writer and reader on a NAND partition whose blocks 3
    and 5 are bad: the ground truth the update engine's writer must match."""
    test.run_ok(f"flash_erase /dev/mtd{mtd} 0 0 2>&1")
    out = test.run_ok(f"nandwrite -p /dev/mtd{mtd} /data/nand.bin 2>&1")
    test.assertIn("Bad block at 60000, 1 block(s) will be skipped", out)
    test.assertIn("Bad block at a0000, 1 block(s) will be skipped", out)
    n = len(image)
    padded = -(-n // NAND_PAGE) * NAND_PAGE
    dump = test.run_ok(f"nanddump --bb=skipbad -l {padded} -f /tmp/dump.bin /dev/mtd{mtd} 2>&1 && "
                       f"head -c {n} /tmp/dump.bin | md5sum")
    test.assertEqual(dump.split()[-2], md5(image))
    # Raw: the image's 4th block sits in physical block 4 (3 is bad), its 5th
    # in block 6 (5 is bad), padded with 0xff after its last page.
    def block(i):
        return test.run_ok(f"dd if=/dev/mtd{mtd} bs={NAND_BLOCK} skip={i} count=1 2>/dev/null"
                           " | md5sum").split()[0]
    test.assertEqual(block(4), md5(image[3 * NAND_BLOCK:4 * NAND_BLOCK]))
    tail = image[4 * NAND_BLOCK:]
    test.assertEqual(block(6), md5(tail + b"\xff" * (NAND_BLOCK - len(tail))))
    test.assertEqual(block(3), md5(b"\xff" * NAND_BLOCK))  # nandsim reads a bad block as erased


def main():
    unittest.main(verbosity=2)
