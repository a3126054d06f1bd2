#!/usr/bin/env python3
"""Whole packages through the task manager on an eMMC camera ("blkdevparts=
mmcblk" on the kernel command line, the images on the SD card's partitions),
one boot: numbered images to "/dev/mmcblk0p<index + 1>", by name only
"uboot" and "kernel", the factory partition and index 1 never; the first
package's type-4 item (index 4) fails the update after the file, archive and
whole-flash items, so the configuration stays; an image too large for its
partition is refused and nothing after it applied. The MTD flash is never
written. A byte of the card changed behind the writer fails the task, named
by the read-back."""

import json
import subprocess

import applytest
from applytest import BOARD, EMMC_UBOOT_BYTES, IMAGES
from devicetest import md5, read_image

FACTORY = "/dev/mmcblk0p2"
WATCHED_MTD = ["/dev/mtd2", "/dev/mtd3", "/dev/mtd6"]  # uboot, kernel, factory
CUSTOM_HEAD = "head -c 1048576 /dev/mmcblk0p5"
# Of the kernel partition (p4): a byte inside the image written there.
EMMC_CLOBBER_OFFSET = 0x54321
STICK = {"stick-emmc": {"BoardTypes": [f"{BOARD:#x}"], "Items": [
    {"Type": 20, "Target": "kernel", "File": "kernel2.bin"}]}}


class ApplyEmmcCamera(applytest.ApplyCamera):
    CAMERA = {"profile": "nor", "emmc": True}
    OWN_PACKAGES = STICK

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cam.out(f"dd if=/data/factory.bin of={FACTORY} 2>/dev/null && "
                    "dd if=/data/other.bin of=/dev/mmcblk0p5 2>/dev/null && sync")

    def mtd_md5s(self):
        return [self.md5_of(p) for p in WATCHED_MTD]

    def test_10_emmc_device(self):
        self.assertEqual(self.query("isemmc"), 1)
        self.assertEqual(self.query("isnand"), 0)

    def test_20_full_package_until_the_index_beyond_the_card(self):
        mtd = self.mtd_md5s()
        factory = self.md5_of(FACTORY)
        out = self.apply("full", expect_status=-1)
        self.assertIn("Write mtd err : UpdataType = 4", out)
        self.check_file_items(upflash_ran=True)
        self.assertFalse(self.config_emptied())
        self.assertEqual(self.md5_of("/dev/mmcblk0p3", len(IMAGES["uboot.bin"])), md5(IMAGES["uboot.bin"]))
        self.assertEqual(self.md5_of("/dev/mmcblk0p4", len(IMAGES["kernel.bin"])), md5(IMAGES["kernel.bin"]))
        self.assertEqual(self.md5_of(FACTORY), factory)
        self.assertEqual(self.mtd_md5s(), mtd)

    def test_25_read_back_finds_a_byte_changed_under_the_writer(self):
        out = self.apply_clobbered("stick-emmc", EMMC_CLOBBER_OFFSET)
        self.assertIn(f"read-back of /dev/mmcblk0p4 differs at offset {EMMC_CLOBBER_OFFSET:#x}", out)
        self.assertIn("item 1 of 1 (partition kernel): /dev/mmcblk0p4 does not read back what was written", out)
        # The card itself holds the other byte: the read-back came from the card, not from memory.
        self.assertNotEqual(self.md5_of("/dev/mmcblk0p4", len(IMAGES["kernel2.bin"])), md5(IMAGES["kernel2.bin"]))

    def test_30_emmc_package(self):
        mtd = self.mtd_md5s()
        factory = self.md5_of(FACTORY)
        custom = applytest.digest_in(self.run_ok(f"{CUSTOM_HEAD} | md5sum"))
        self.apply("emmc")
        self.assertTrue(self.config_emptied())
        self.assertEqual(self.md5_of("/dev/mmcblk0p1"), md5(IMAGES["emmcboot.bin"]))  # exactly its size
        self.assertEqual(self.md5_of("/dev/mmcblk0p4", len(IMAGES["kernel2.bin"])), md5(IMAGES["kernel2.bin"]))
        self.assertEqual(self.md5_of("/dev/mmcblk0p3", len(IMAGES["config.bin"])), md5(IMAGES["config.bin"]))
        self.assertEqual(applytest.digest_in(self.run_ok(f"{CUSTOM_HEAD} | md5sum")), custom)
        self.assertEqual(self.md5_of(FACTORY), factory)
        self.assertEqual(self.mtd_md5s(), mtd)

    def test_40_image_too_large_for_its_partition(self):
        boot = self.md5_of("/dev/mmcblk0p1")
        kernel = self.md5_of("/dev/mmcblk0p4")
        out = self.apply("second", expect_status=-1)
        self.assertIn(f"[update.Error]iPartNo= 0,totalDisk = {EMMC_UBOOT_BYTES} iStartPos = 0,"
                      f"iWriteSize = {len(IMAGES['chip.bin'])}", out)
        self.assertIn("Write mtd err : UpdataType = 1", out)
        self.assertEqual(self.md5_of("/dev/mmcblk0p1"), boot)
        self.assertEqual(self.md5_of("/dev/mmcblk0p4"), kernel)  # the named kernel after it: not applied

    def test_99_sd_image_holds_the_images(self):
        if self.cam.proc.poll() is None:
            self.cam.reboot()
        sd = self.cam.images["sd"]
        table = json.loads(subprocess.run(["sfdisk", "-J", sd], check=True, capture_output=True,
                                          text=True).stdout)
        starts = [p["start"] * 512 for p in table["partitiontable"]["partitions"]]
        for part, name in ((1, "emmcboot.bin"), (2, "factory.bin"), (3, "config.bin"), (4, "kernel2.bin")):
            with self.subTest(part=part):
                self.assertEqual(read_image(sd, starts[part - 1], len(IMAGES[name])), IMAGES[name])


if __name__ == "__main__":
    applytest.main()
