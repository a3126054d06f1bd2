#!/usr/bin/env python3
"""A whole package through the task manager on the NOR camera, one boot: the
package built in the guest with pkgtool, applied by `applypkg` (the service's
task manager and application): raw images by name and by number on the SPI
NOR partitions, the factory partition skipped by name and by number, a file
item, progress forward to 100; and a package with a bad item refused before
anything is written."""

import json
import re

import devicetest
import flashtest
from devicetest import md5, pattern

KERNEL_BYTES = 0x400000
UBOOT_BYTES = 0x80000
KERNEL_IMAGE = pattern(1536 * 1024 + 77, "apply-nor-kernel")
UBOOT_IMAGE = pattern(UBOOT_BYTES, "apply-nor-uboot")
OTHER_IMAGE = pattern(64 * 1024, "apply-nor-other")
FACTORY_MTD = "/dev/mtd6"  # on the second chip: index 6, named "factory"

GOOD = {"BoardTypes": ["0x3516"], "Items": [
    {"Type": 20, "Target": "kernel", "File": "kernel.bin"},
    {"Type": 20, "Target": "Factory", "File": "other.bin"},
    {"Type": 21, "Partition": 7, "File": "other.bin"},  # index 6: the factory partition
    {"Type": 21, "Partition": 3, "File": "uboot.bin"},  # index 2: "uboot"
    {"Type": 8, "Target": "/data/hello.txt", "Text": "hello from the package"}]}
# The first item would overwrite the kernel; the second's digest is wrong.
BAD = {"BoardTypes": ["0x3516"], "Items": [
    {"Type": 20, "Target": "kernel", "File": "other.bin"},
    {"Type": 8, "Target": "/data/never.txt", "Text": "x", "Md5": "00" * 16}]}


def progress(out):
    return [int(v) for v in re.findall(r"^progress=(\d+)$", out, re.M)]


class ApplyNorCamera(flashtest.FlashCamera):
    CAMERA = {"profile": "nor"}
    IMAGES = {"kernel.bin": KERNEL_IMAGE, "uboot.bin": UBOOT_IMAGE, "other.bin": OTHER_IMAGE,
              "good.json": json.dumps(GOOD).encode(), "bad.json": json.dumps(BAD).encode()}

    def apply(self, manifest, expect_status):
        self.run_ok(f"pkgtool build /data/{manifest} /data/updatefile")
        status, out = self.cam.run("applypkg --board 0x3516 /data/updatefile 2>&1",
                                   timeout=flashtest.WRITE_TIMEOUT_S, check=False)
        self.assertEqual(status, 0 if expect_status == 0 else 1, out)
        return out

    def test_10_package_applied_to_its_partitions(self):
        factory = self.md5_of(FACTORY_MTD)
        out = self.apply("good.json", 0)
        self.assertIn("status=0", out)
        seen = progress(out)
        self.assertEqual(seen, sorted(seen), out)
        self.assertEqual(seen[-1], 100, out)
        self.assertEqual(self.md5_of("/dev/mtd3", len(KERNEL_IMAGE)), md5(KERNEL_IMAGE))
        self.assertEqual(self.md5_of("/dev/mtd3"), md5(KERNEL_IMAGE + b"\xff" * (KERNEL_BYTES - len(KERNEL_IMAGE))))
        self.assertEqual(self.md5_of("/dev/mtd2"), md5(UBOOT_IMAGE))
        self.assertEqual(self.md5_of(FACTORY_MTD), factory)
        self.assertEqual(self.run_ok("cat /data/hello.txt; echo").strip(), "hello from the package")

    def test_20_bad_package_refused_before_any_item(self):
        kernel = self.md5_of("/dev/mtd3")
        out = self.apply("bad.json", -1)
        self.assertIn("handle=-1", out)
        self.assertIn("check failed", out)
        self.assertEqual(self.md5_of("/dev/mtd3"), kernel)
        self.assertEqual(self.cam.run("test -e /data/never.txt", check=False)[0], 1)


if __name__ == "__main__":
    devicetest.main()
