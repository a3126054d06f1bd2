#!/usr/bin/env python3
"""Whole packages through the task manager on the NAND camera (mtd0 is NAND),
one boot: every raw partition image is skipped, by number and by name, and
no flash changes; the file item and the archive with its scripts are
applied; the whole-flash image stays in "/dev/update.flash" and "upflash"
is not run."""

import applytest
from applytest import IMAGES
from camera import SETTINGS_BYTES, SETTINGS_OFFSET
from devicetest import NAND_BLOCK, md5, read_image

# Where the numbered items would land if they were not skipped: the NAND
# partitions (mtd2 and mtd3 only their first blocks) and, at 4 and 5, the NOR chips.
WATCHED = ["cat /dev/mtd0", "cat /dev/mtd1",
           f"dd if=/dev/mtd2 bs={NAND_BLOCK} count=16 2>/dev/null",
           f"dd if=/dev/mtd3 bs={NAND_BLOCK} count=16 2>/dev/null"]


class ApplyNandCamera(applytest.ApplyCamera):
    CAMERA = {"profile": "nand"}

    def flash_md5s(self):
        return [applytest.digest_in(self.run_ok(f"{src} | md5sum")) for src in WATCHED]

    def test_10_nand_device(self):
        self.assertEqual(self.query("isnand"), 1)
        self.assertEqual(self.query("isemmc"), 0)

    def test_20_full_package_skips_every_image(self):
        before = self.flash_md5s()
        out = self.apply("full")
        self.check_file_items(upflash_ran=False)
        self.assertTrue(self.config_emptied())
        self.assertEqual(self.flash_md5s(), before)
        for text in ("Bad block", "Param err", "Write mtd err", "#Flash_Write"):
            self.assertNotIn(text, out)

    def test_30_named_images_skipped(self):
        before = self.flash_md5s()
        out = self.apply("second")
        self.assertEqual(self.flash_md5s(), before)
        self.assertNotIn("#Flash_Write", out)
        self.assertEqual(self.stub_calls(), [])
        # The whole-flash image of the first package is still there.
        self.assertEqual(self.md5_of("/dev/update.flash"), md5(IMAGES["whole.bin"]))

    def test_99_nor_chips_untouched(self):
        """Erased but for the settings storage, which the file items wrote."""
        if self.cam.proc.poll() is None:
            self.cam.reboot()
        for chip, ranges in (("fmc", [(0, 1 << 30)]),
                             ("spi1", [(0, SETTINGS_OFFSET), (SETTINGS_OFFSET + SETTINGS_BYTES, 1 << 30)])):
            for offset, size in ranges:
                data = read_image(self.cam.images[chip], offset, size)
                self.assertEqual(data.count(b"\xff"), len(data), (chip, offset))


if __name__ == "__main__":
    applytest.main()
