#!/usr/bin/env python3
"""The update engine's flash writers on the NAND camera with an eMMC command
line, one boot. nandsim is loaded again with a page that always fails to
program and a block that fails to erase; the writer's results are compared
byte for byte with what mtd-utils' `nandwrite -p` leaves on the same
partition in the same boot. Then the eMMC writer on the SD card."""

import json
import subprocess

import devicetest
import flashtest
from devicetest import NAND_BLOCK, NAND_PAGE, md5, pattern

# The chip of the harness (blocks 3, 5 and 700 bad; partitions of 16, 16,
# 512 blocks and the rest), plus injected faults: page 2 of mtd1's block 2
# (chip block 18) never programs, mtd3's block 56 (chip block 600) never erases.
WEAK_PAGE = 18 * (NAND_BLOCK // NAND_PAGE) + 2
WEAK_BLOCK = 600
NANDSIM = ("nandsim id_bytes=0x20,0xaa,0x00,0x15 badblocks=3,5,700 parts=16,16,512 "
           f"weakpages={WEAK_PAGE}:0 weakblocks={WEAK_BLOCK}:0")
MTD3_WEAK_OFFSET = (WEAK_BLOCK - 544) * NAND_BLOCK

NAND_IMAGE = pattern(600000, "flash-nand")  # 4.6 blocks
SMALL_IMAGE = pattern(1000, "flash-page")
EMMC_IMAGE = pattern((1 << 20) + 123, "flash-emmc")
UBOOT_IMAGE = pattern(1 << 20, "flash-uboot")  # exactly the 1 MiB partition
PART_BYTES = 2 * 1024 * 1024  # mtd0 and mtd1


class FlashNandCamera(flashtest.FlashCamera):
    CAMERA = {"profile": "nand", "emmc": True}
    IMAGES = {"nand.bin": NAND_IMAGE, "small.bin": SMALL_IMAGE, "emmc.bin": EMMC_IMAGE,
              "uboot.bin": UBOOT_IMAGE, "uboot1.bin": UBOOT_IMAGE + b"\x00"}

    def raw_md5(self, mtd, skip=0, count=None):
        part = f"dd if=/dev/mtd{mtd} bs={NAND_BLOCK} skip={skip}" + (f" count={count}" if count else "")
        return self.run_ok(f"{part} 2>/dev/null | md5sum").split()[0]

    def dumped_md5(self, mtd, n):
        padded = -(-n // NAND_PAGE) * NAND_PAGE
        out = self.run_ok(f"nanddump -q --bb=skipbad -l {padded} -f /tmp/dump.bin /dev/mtd{mtd} 2>&1 && "
                          f"head -c {n} /tmp/dump.bin | md5sum")
        return out.split()[-2]

    def nandwrite_md5(self, mtd, image_path):
        """The whole partition's raw bytes after mtd-utils writes the image."""
        self.run_ok(f"flash_erase -q /dev/mtd{mtd} 0 0 2>&1")
        self.run_ok(f"nandwrite -p -q /dev/mtd{mtd} {image_path} 2>&1")
        return self.raw_md5(mtd)

    def test_10_nandsim_with_injected_faults(self):
        self.run_ok(f"rmmod nandsim && modprobe {NANDSIM}")
        self.cam.until("test -e /dev/mtd3")
        proc = self.run_ok("cat /proc/mtd")
        for i in range(4):
            self.assertIn(f'mtd{i}: ', proc)
            self.assertIn(f'"NAND simulator partition {i}"', proc.splitlines()[i + 1])
        self.assertEqual(self.run_ok("cat /sys/class/mtd/mtd0/bad_blocks").strip(), "2")
        self.assertEqual(self.run_ok("cat /sys/class/mtd/mtd1/bad_blocks").strip(), "0")
        self.assertEqual(self.query("isnand"), 1)
        self.assertEqual(self.query("index 'NAND simulator partition 1'"), 1)
        self.assertEqual(self.query("index 'partition 1'"), -1)

    def test_20_bad_blocks_skipped_as_nandwrite_does(self):
        for form in ("mem", "file"):
            with self.subTest(form=form):
                out = self.flashwrite(f"mtd 0 /data/nand.bin {form}")
                self.assertIn("Bad block at 4 block(s) from 60000 will be skipped", out)
                self.assertIn("Bad block at 6 block(s) from a0000 will be skipped", out)
                self.assertEqual(self.dumped_md5(0, len(NAND_IMAGE)), md5(NAND_IMAGE))
                ours = self.raw_md5(0)
                self.assertEqual(ours, self.nandwrite_md5(0, "/data/nand.bin"))
        # The image's 4th block lies in chip block 4, its 5th in block 6, padded with 0xff.
        self.flashwrite("mtd 0 /data/nand.bin")
        self.assertEqual(self.raw_md5(0, 4, 1), md5(NAND_IMAGE[3 * NAND_BLOCK:4 * NAND_BLOCK]))
        tail = NAND_IMAGE[4 * NAND_BLOCK:]
        self.assertEqual(self.raw_md5(0, 6, 1), md5(tail + b"\xff" * (NAND_BLOCK - len(tail))))

    def test_30_short_image_fills_one_padded_page(self):
        self.flashwrite("mtd 1 /data/small.bin")
        page = self.run_ok(f"dd if=/dev/mtd1 bs={NAND_PAGE} count=1 2>/dev/null | md5sum").split()[0]
        self.assertEqual(page, md5(SMALL_IMAGE + b"\xff" * (NAND_PAGE - len(SMALL_IMAGE))))
        self.assertEqual(self.raw_md5(1), md5(SMALL_IMAGE + b"\xff" * (PART_BYTES - len(SMALL_IMAGE))))

    def test_40_write_failure_marks_block_bad_and_redoes_it(self):
        out = self.flashwrite("mtd 1 /data/nand.bin file")
        self.assertIn(f"Marking block at {2 * NAND_BLOCK + 2 * NAND_PAGE:08x} bad", out)
        self.assertEqual(self.run_ok("cat /sys/class/mtd/mtd1/bad_blocks").strip(), "1")
        self.assertEqual(self.dumped_md5(1, len(NAND_IMAGE)), md5(NAND_IMAGE))
        # The failed block's share went again, whole, into the next block.
        self.assertEqual(self.raw_md5(1, 3, 1), md5(NAND_IMAGE[2 * NAND_BLOCK:3 * NAND_BLOCK]))
        ours = self.raw_md5(1)
        self.assertEqual(ours, self.nandwrite_md5(1, "/data/nand.bin"))
        # And the memory form over the block now bad gives the same bytes.
        self.flashwrite("mtd 1 /data/nand.bin mem")
        self.assertEqual(self.raw_md5(1), ours)

    def test_50_erase_failure_fails_the_write(self):
        start = MTD3_WEAK_OFFSET - 2 * NAND_BLOCK
        out = self.flashwrite(f"mtd 3 /data/small.bin mem {start:#x} {4 * NAND_BLOCK:#x}", expect=-1)
        self.assertIn(f"While erasing blocks 0x{MTD3_WEAK_OFFSET:08x}-0x{MTD3_WEAK_OFFSET + NAND_BLOCK:08x} "
                      "on /dev/mtd3", out)

    def test_60_refused_writes(self):
        out = self.flashwrite("mtd 6 /data/small.bin", expect=-1)
        self.assertIn("Param err : iMtdBlockNum = 6", out)
        big = 2 * 1024 * 1024 + 1
        self.run_ok(f"head -c {big} /dev/zero >/tmp/big.bin")
        out = self.flashwrite("mtd 1 /tmp/big.bin", expect=-1)
        self.assertIn(f"Size {big} won't fit into /dev/mtd1 : device size = {PART_BYTES}", out)

    def test_70_emmc_writes_by_name_and_index(self):
        self.assertEqual(self.query("isemmc"), 1)
        n = len(EMMC_IMAGE)
        for form in ("mem", "file"):
            with self.subTest(form=form):
                self.run_ok("dd if=/dev/zero of=/dev/mmcblk0p4 bs=65536 count=32 2>/dev/null")
                self.flashwrite(f"emmcname Kernel /data/emmc.bin {form}")
                self.assertEqual(self.md5_of("/dev/mmcblk0p4", n), md5(EMMC_IMAGE))
        self.flashwrite("emmc 4 /data/small.bin mem 4096")
        self.assertEqual(self.run_ok(f"dd if=/dev/mmcblk0p5 bs=4096 skip=1 2>/dev/null | head -c {len(SMALL_IMAGE)}"
                                     " | md5sum").split()[0], md5(SMALL_IMAGE))
        before = self.run_ok("md5sum </dev/mmcblk0p2").split()[0]
        for name in ("factory", "FACTORY", "rootfs"):
            self.flashwrite(f"emmcname {name} /data/small.bin", expect=-1)
        self.assertEqual(self.run_ok("md5sum </dev/mmcblk0p2").split()[0], before)

    def test_80_emmc_capacity_of_the_partition(self):
        # "uboot" is 1 MiB: an image of exactly that fits, one byte more does not.
        out = self.flashwrite("emmcname uboot /data/uboot1.bin", expect=-1)
        self.assertIn(f"[update.Error]iPartNo= 0,totalDisk = {1 << 20} iStartPos = 0,iWriteSize = {(1 << 20) + 1}",
                      out)
        self.flashwrite("emmcname uboot /data/uboot1.bin file", expect=-1)
        self.flashwrite("emmcname uboot /data/uboot.bin file")
        self.assertEqual(self.run_ok("md5sum </dev/mmcblk0p1").split()[0], md5(UBOOT_IMAGE))

    def test_99_sd_image_holds_what_the_writer_wrote(self):
        if self.cam.proc.poll() is None:
            self.cam.reboot()
        table = json.loads(subprocess.run(["sfdisk", "-J", self.cam.images["sd"]], check=True,
                                          capture_output=True, text=True).stdout)
        parts = table["partitiontable"]["partitions"]
        self.assertEqual(devicetest.read_image(self.cam.images["sd"], parts[0]["start"] * 512, len(UBOOT_IMAGE)),
                         UBOOT_IMAGE)
        self.assertEqual(devicetest.read_image(self.cam.images["sd"], parts[3]["start"] * 512, len(EMMC_IMAGE)),
                         EMMC_IMAGE)


if __name__ == "__main__":
    devicetest.main()
