#!/usr/bin/env python3
"""Signed packages on the NOR camera, one boot, through the service's task
manager (`applypkg`): with a key in "/usr/etc/cfgfiles/update-keys/", a
package signed by it writes its raw image into the NOR partition "kernel"
and its file item, and its version is recorded; the same package with one
byte of the image changed (its MD5 made right again) is refused as a bad
signature, and the partition and the file stay as they were, byte for byte;
an unsigned package is refused too. The packages are built and signed on
the host with the real pkgtool, changed with tests/support/pkgedit.py."""

import os
import re
import shutil
import subprocess

import applytest
import camera
import devicetest
from devicetest import HANG_GUARD_S, md5, pattern

KERNEL_MTD = 3  # the NOR profile's "kernel" partition, 0x400000 bytes
KEYS = "/usr/etc/cfgfiles/update-keys"
RECORD = "/usr/etc/cfgfiles/update-signed-version"
IMAGE = pattern(700001, "signed-kernel")  # more than one NOR write unit
VERSION_FILE = "/data/out/version.txt"
MANIFEST = {"BoardTypes": [f"{applytest.BOARD:#x}"], "Items": [
    {"Type": 20, "Target": "kernel", "File": "kernel.bin"},
    {"Type": 8, "Target": VERSION_FILE, "Text": "signed 3\n"}]}
EDIT = os.path.join(camera.SOURCE_DIR, "tests", "support", "pkgedit.py")


def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=HANG_GUARD_S).stdout


class SignedNorCamera(devicetest.CameraTest):
    CAMERA = {"profile": "nor"}

    @classmethod
    def files(cls, tmp):
        tool = applytest.pkgtool()
        with open(os.path.join(tmp, "kernel.bin"), "wb") as f:
            f.write(IMAGE)
        run([tool, "keygen", os.path.join(tmp, "A")])
        unsigned = applytest.build_package(tool, tmp, "unsigned", MANIFEST)
        signed = os.path.join(tmp, "signed.pkg")
        shutil.copy(unsigned, signed)
        run([tool, "sign", "--key", os.path.join(tmp, "A.key"), "--version", "3", signed])
        changed = os.path.join(tmp, "changed.pkg")
        run(["python3", EDIT, "data", signed, changed])
        # Its MD5s are right: only the signature tells.
        run([tool, "verify", changed])
        return {"/data/A.pub": os.path.join(tmp, "A.pub"), "/data/signed.pkg": signed,
                "/data/changed.pkg": changed, "/data/unsigned.pkg": unsigned}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cam.out(f"mkdir -p {KEYS} /data/out && cp /data/A.pub {KEYS}/A.pub && chmod 644 {KEYS}/A.pub && "
                    f"rm -f {RECORD}")

    def applypkg(self, package):
        _, out = self.cam.run(f"applypkg --board {applytest.BOARD:#x} /data/{package} 2>&1", check=False)
        return out

    def kernel_md5(self, n=None):
        src = f"head -c {n} /dev/mtd{KERNEL_MTD}" if n else f"cat /dev/mtd{KERNEL_MTD}"
        return applytest.digest_in(self.run_ok(f"{src} | md5sum"))

    def version_file(self):
        return self.cam.run(f"cat {VERSION_FILE} 2>/dev/null", check=False)[1].strip()

    def test_10_signed_package_installs(self):
        out = self.applypkg("signed.pkg")
        self.assertEqual(applytest.status(out), 0, out)
        self.assertEqual(self.kernel_md5(len(IMAGE)), md5(IMAGE))
        self.assertEqual(self.version_file(), "signed 3")
        self.assertEqual(self.run_ok(f"cat {RECORD}").strip(), "3")

    def test_20_one_byte_changed_is_refused_and_nothing_reaches_flash(self):
        whole = self.kernel_md5()
        self.run_ok(f"rm -f {VERSION_FILE}")
        out = self.applypkg("changed.pkg")
        self.assertIn("handle=-1", out)
        self.assertIn("Updata package signature refused : bad signature (the signature does not match the package)",
                      out)
        self.assertIsNone(re.search(r"^progress=", out, re.M), out)
        self.assertEqual(self.kernel_md5(), whole)
        self.assertEqual(self.kernel_md5(len(IMAGE)), md5(IMAGE))
        self.assertEqual(self.version_file(), "")
        self.assertEqual(self.run_ok(f"cat {RECORD}").strip(), "3")

    def test_30_unsigned_package_is_refused(self):
        whole = self.kernel_md5()
        out = self.applypkg("unsigned.pkg")
        self.assertIn("handle=-1", out)
        self.assertIn("Updata package signature refused : unsigned (the package has no signature item)", out)
        self.assertEqual(self.kernel_md5(), whole)
        self.assertEqual(self.version_file(), "")


if __name__ == "__main__":
    devicetest.main()
