#!/usr/bin/env python3
"""The update engine's MTD writer on the NOR camera's SPI NOR chips, one
boot: partitions found by name in "/proc/mtd" (made with `mtdpart add`),
the image's bytes as mtd-utils' `flashcp` leaves them, the rest of the
partition erased, the factory partition out of reach, and a device without
"blkdevparts=mmcblk" not treated as eMMC."""

import devicetest
import flashtest
from devicetest import md5, pattern, read_image

FMC_KERNEL_OFFSET = 0x80000
KERNEL_BYTES = 0x400000
UBOOT_BYTES = 0x80000
KERNEL_IMAGE = pattern(1536 * 1024 + 77, "flash-nor-kernel")  # a unit and a half, not whole pages
OLD_IMAGE = pattern(KERNEL_BYTES, "flash-nor-old")


class FlashNorCamera(flashtest.FlashCamera):
    CAMERA = {"profile": "nor"}
    IMAGES = {"kernel.bin": KERNEL_IMAGE, "old.bin": OLD_IMAGE, "uboot.bin": pattern(UBOOT_BYTES, "flash-uboot"),
              "uboot1.bin": pattern(UBOOT_BYTES + 1, "flash-uboot1")}


    def test_10_lookup_by_exact_name(self):
        cases = {"kernel": 3, "uboot": 2, "factory": 6, "actory": -1, "kern": -1, "Kernel": -1,
                 "'kernel\" ; reboot -f ; \"'": -1, "'$(reboot -f)'": -1}
        for name, idx in cases.items():
            with self.subTest(name=name):
                self.assertEqual(self.query(f"index {name}"), idx)
        self.assertEqual(self.query("isnand"), 0)

    def test_20_named_write_matches_flashcp(self):
        n = len(KERNEL_IMAGE)
        for form in ("mem", "file"):
            with self.subTest(form=form):
                self.run_ok("flashcp /data/old.bin /dev/mtd3")  # old content everywhere
                out = self.flashwrite(f"mtdname kernel /data/kernel.bin {form}")
                self.assertNotIn("Bad block", out)
                self.assertEqual(self.md5_of("/dev/mtd3", n), md5(KERNEL_IMAGE))
                # The whole partition was erased: nothing of the old image is left.
                self.assertEqual(self.md5_of("/dev/mtd3"), md5(KERNEL_IMAGE + b"\xff" * (KERNEL_BYTES - n)))
        ours = self.md5_of("/dev/mtd3", n)
        self.run_ok("flash_erase -q /dev/mtd3 0 0 && flashcp /data/kernel.bin /dev/mtd3")
        self.assertEqual(self.md5_of("/dev/mtd3", n), ours)
        self.assertEqual(self.md5_of("/dev/mtd3"), md5(KERNEL_IMAGE + b"\xff" * (KERNEL_BYTES - n)))
        self.flashwrite("mtdname kernel /data/kernel.bin")

    def test_30_factory_out_of_reach(self):
        before = self.md5_of("/dev/mtd6")
        for name in ("factory", "Factory", "actory", "factor"):
            with self.subTest(name=name):
                self.flashwrite(f"mtdname {name} /data/kernel.bin", expect=-1)
        out = self.flashwrite("mtd 6 /data/kernel.bin", expect=-1)
        self.assertIn("Param err : iMtdBlockNum = 6", out)
        self.assertEqual(self.md5_of("/dev/mtd6"), before)

    def test_40_partition_size_is_the_limit(self):
        out = self.flashwrite("mtdname uboot /data/uboot1.bin", expect=-1)
        self.assertIn(f"Size {UBOOT_BYTES + 1} won't fit into /dev/mtd2 : device size = {UBOOT_BYTES}", out)
        self.flashwrite("mtdname uboot /data/uboot.bin file")
        self.assertEqual(self.md5_of("/dev/mtd2"), self.md5_of("/data/uboot.bin"))

    def test_50_not_an_emmc_device(self):
        self.assertEqual(self.query("isemmc"), 0)
        before = self.md5_of("/dev/mmcblk0p4")
        self.flashwrite("emmcname kernel /data/kernel.bin", expect=-1)
        self.assertEqual(self.md5_of("/dev/mmcblk0p4"), before)

    def test_99_flash_image_holds_the_kernel(self):
        if self.cam.proc.poll() is None:
            self.cam.reboot()
        fmc = self.cam.images["fmc"]
        self.assertEqual(read_image(fmc, FMC_KERNEL_OFFSET, len(KERNEL_IMAGE)), KERNEL_IMAGE)
        self.assertEqual(read_image(fmc, FMC_KERNEL_OFFSET - UBOOT_BYTES, UBOOT_BYTES),
                         pattern(UBOOT_BYTES, "flash-uboot"))


if __name__ == "__main__":
    devicetest.main()
