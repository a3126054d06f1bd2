#!/usr/bin/env python3
"""Whole packages through the task manager on the NOR camera, one boot. The
camera carries NAND beside its SPI NOR: its first two NAND partitions take
indexes 4 and 5 (the rootfs and app partitions of the boot chip give way), so
one package reaches NOR and NAND partitions by number and by name. Read back
with mtd-utils (`nanddump` on NAND: bad blocks skipped), the partitions hold
exactly the images; the file item and the archive's tree are in place, its
scripts ran around its extraction and "upflash" after them; the factory
partition is never written; a package with a bad item changes nothing. A
raw write that does not stick fails the task, named by the read-back: a
NAND page that loses what is written to it (nandsim's grave page), and a
NOR range erased again behind the writer's back."""

import os
import re

import applytest
from applytest import BOARD, IMAGES, KERNEL_BYTES, UBOOT_BYTES, padded
from devicetest import NAND_BLOCK, NAND_PAGE, md5, pattern, read_image

# A page of NAND partition 1 that loses what is written to it: nandsim
# gives back random bytes for every read of it (a grave page, from the
# first read on). Block 10 of the partition, chip block 26, its third page.
GRAVE_BLOCK = 10
GRAVE_OFFSET = GRAVE_BLOCK * NAND_BLOCK + 2 * NAND_PAGE
GRAVE_PAGE = (16 + GRAVE_BLOCK) * (NAND_BLOCK // NAND_PAGE) + 2
# Indexes after the layout below: bmc 0, pnor 1, uboot 2, kernel 3, NAND
# partitions 0 and 1 at 4 and 5, factory 6, NAND partitions 2 and 3 at 7, 8.
NAND_LAYOUT = ("mtdpart del /dev/mtd0 5 && mtdpart del /dev/mtd0 4 && rmmod nandsim && "
               "modprobe nandsim id_bytes=0x20,0xaa,0x00,0x15 badblocks=3,5,700 parts=16,16,512 "
               f"gravepages={GRAVE_PAGE}:0")
# Of "kernel": inside the second 1 MiB unit of the image written there.
NOR_CLOBBER_OFFSET = 0x100000
NAND_BIG = pattern(12 * NAND_BLOCK + 99, "apply-nand-big")  # over the grave page
STICK = {"stick-nand": {"BoardTypes": [f"{BOARD:#x}"], "Items": [
             {"Type": 21, "Partition": 6, "File": "nandbig.bin"}]},  # index 5
         "stick-nor": {"BoardTypes": [f"{BOARD:#x}"], "Items": [
             {"Type": 20, "Target": "kernel", "File": "kernel.bin"}]}}
EXPECTED_MTD = {2: "uboot", 3: "kernel", 4: "NAND simulator partition 0",
                5: "NAND simulator partition 1", 6: "factory"}
FACTORY_MTD = 6


class ApplyNorCamera(applytest.ApplyCamera):
    CAMERA = {"profile": "nor"}

    OWN_PACKAGES = STICK

    @classmethod
    def files(cls, tmp):
        with open(os.path.join(tmp, "nandbig.bin"), "wb") as f:
            f.write(NAND_BIG)
        return super().files(tmp)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cam.out(NAND_LAYOUT)
        cls.cam.until("test -e /dev/mtd8")
        cls.cam.out(f"flashcp /data/factory.bin /dev/mtd{FACTORY_MTD}")

    def test_10_layout(self):
        proc = self.run_ok("cat /proc/mtd").splitlines()
        for idx, name in EXPECTED_MTD.items():
            self.assertTrue(proc[idx + 1].startswith(f"mtd{idx}: ") and f'"{name}"' in proc[idx + 1], proc)
        self.assertEqual(self.run_ok("cat /sys/class/mtd/mtd4/bad_blocks").strip(), "2")
        self.assertEqual(self.query("isnand"), 0)
        self.assertEqual(self.query("isemmc"), 0)

    def test_20_full_package(self):
        factory = self.md5_of(f"/dev/mtd{FACTORY_MTD}")
        nand1 = self.md5_of("/dev/mtd5", GRAVE_BLOCK * NAND_BLOCK)  # reads of the grave page differ
        out = self.apply("full")
        self.check_file_items(upflash_ran=True)
        self.assertTrue(self.config_emptied())
        # Numbered NOR partitions, each erased whole.
        self.assertEqual(self.md5_of("/dev/mtd2"), md5(IMAGES["uboot.bin"]))
        self.assertEqual(self.md5_of("/dev/mtd3"), md5(padded(IMAGES["kernel.bin"], KERNEL_BYTES)))
        # The numbered NAND partition, over its bad blocks 3 and 5: the
        # image's 4th block in chip block 4, its 5th in block 6.
        nand = IMAGES["nand0.bin"]
        self.assertIn("Bad block at 4 block(s) from 60000 will be skipped", out)
        self.assertIn("Bad block at 6 block(s) from a0000 will be skipped", out)
        self.assertEqual(self.nand_md5(4, len(nand)), md5(nand))
        self.assertEqual(self.raw_block_md5(4, 4), md5(nand[3 * NAND_BLOCK:4 * NAND_BLOCK]))
        self.assertEqual(self.raw_block_md5(4, 6), md5(padded(nand[4 * NAND_BLOCK:], NAND_BLOCK)))
        # The factory partition by name and by number, index 0 and the skipped types: nothing.
        self.assertEqual(self.md5_of(f"/dev/mtd{FACTORY_MTD}"), factory)
        self.assertEqual(self.md5_of("/dev/mtd5", GRAVE_BLOCK * NAND_BLOCK), nand1)
        self.assertNotIn("Param err", out)

    def test_24_read_back_finds_a_nand_page_that_loses_its_data(self):
        out = self.apply("stick-nand", expect_status=-1)
        # The grave page reads back random bytes: the first that differs is
        # in it, most often its first.
        at = re.search(r"read-back of /dev/mtd5 differs at offset (0x[0-9a-f]+)", out)
        self.assertIsNotNone(at, out)
        self.assertIn(int(at.group(1), 16), range(GRAVE_OFFSET, GRAVE_OFFSET + NAND_PAGE))
        self.assertIn("item 1 of 1 (partition 5): /dev/mtd5 does not read back what was written", out)
        # The chip itself gives back something else there: the fault is real.
        self.assertNotEqual(self.nand_md5(5, len(NAND_BIG)), md5(NAND_BIG))

    def test_26_read_back_finds_a_nor_range_changed_under_the_writer(self):
        out = self.apply_clobbered("stick-nor", NOR_CLOBBER_OFFSET)
        self.assertIn(f"clobbered {NOR_CLOBBER_OFFSET:#x}-{NOR_CLOBBER_OFFSET + 0x1000:#x}", out)  # its erase block
        self.assertIn(f"read-back of /dev/mtd3 differs at offset {NOR_CLOBBER_OFFSET:#x}", out)
        self.assertIn("item 1 of 1 (partition kernel): /dev/mtd3 does not read back what was written", out)

    def test_30_second_package_by_name_and_whole_chip(self):
        out = self.apply("second")
        self.assertIn("#Flash_WriteFileMtd (kernel -> ", out)
        self.assertEqual(self.md5_of("/dev/mtd2"), md5(padded(IMAGES["uboot2.bin"], UBOOT_BYTES)))
        self.assertEqual(self.md5_of("/dev/mtd3"), md5(padded(IMAGES["kernel2.bin"], KERNEL_BYTES)))
        # The named NAND partition over bad block 3, and the one by number 6.
        nand = IMAGES["nand0b.bin"]
        self.assertEqual(self.nand_md5(4, len(nand)), md5(nand))
        self.assertEqual(self.raw_block_md5(4, 4), md5(padded(nand[3 * NAND_BLOCK:], NAND_BLOCK)))
        self.assertEqual(self.raw_block_md5(4, 5), md5(b"\xff" * NAND_BLOCK))
        self.assertEqual(self.nand_md5(5, len(IMAGES["nand1.bin"])), md5(IMAGES["nand1.bin"]))
        # No archive, file or whole-flash item: nothing ran.
        self.assertEqual(self.stub_calls(), [])
        self.assertFalse(self.config_emptied())  # this package leaves the configuration

    def test_40_bad_package_refused_before_any_item(self):
        kernel = self.md5_of("/dev/mtd3")
        _, out = self.cam.run(f"applypkg --board {applytest.BOARD:#x} /data/bad.pkg 2>&1", check=False)
        self.assertIn("handle=-1", out)
        self.assertIn("check failed", out)
        self.assertEqual(self.md5_of("/dev/mtd3"), kernel)
        self.assertFalse(self.exists("/data/never.txt"))

    def test_50_wrong_board_refused(self):
        kernel = self.md5_of("/dev/mtd3")
        _, out = self.cam.run("applypkg --board 0x3517 /data/second.pkg 2>&1", check=False)
        self.assertIn("handle=-1", out)
        self.assertIn("Updata package boardtype mismatch device [0x3517]", out)
        self.assertEqual(self.md5_of("/dev/mtd3"), kernel)

    def test_99_boot_chip_holds_the_last_images(self):
        """The boot chip as the host reads its image: the whole-chip item
        first, then "uboot" and "kernel" over its start, each erased whole."""
        if self.cam.proc.poll() is None:
            self.cam.reboot()
        fmc = self.cam.images["fmc"]
        chip = IMAGES["chip.bin"]
        self.assertEqual(read_image(fmc, 0, UBOOT_BYTES), padded(IMAGES["uboot2.bin"], UBOOT_BYTES))
        self.assertEqual(read_image(fmc, UBOOT_BYTES, KERNEL_BYTES), padded(IMAGES["kernel2.bin"], KERNEL_BYTES))
        free = applytest.FMC_FREE_OFFSET
        self.assertEqual(read_image(fmc, free, len(chip) - free), chip[free:])
        rest = read_image(fmc, len(chip), 1 << 30)
        self.assertEqual(rest.count(b"\xff"), len(rest))
        factory = IMAGES["factory.bin"]
        self.assertEqual(read_image(self.cam.images["spi1"], 0, len(factory)), factory)


if __name__ == "__main__":
    applytest.main()
