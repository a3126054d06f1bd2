"""Pieces shared by the device tests that apply whole update packages through
the service's task manager (`applypkg`, tests/device/programs): the packages,
built on the host with the real `pkgtool`, the stand-ins for "upflash" and for
the archive's scripts (tests/stubs, which record how they were called), the
device state an archive item works on, and readers of what was applied."""

import io
import json
import os
import re
import struct
import subprocess
import tarfile

import camera
import devicetest
import flashtest
from devicetest import HANG_GUARD_S, NAND_BLOCK, NAND_PAGE, digest_in, md5, pattern

STUBS = os.path.join(camera.SOURCE_DIR, "tests", "stubs")
BOARD = 0x3516
STUB_LOG = "/tmp/stubs.log"
# Present once the archive is unpacked over "/": the pre script must not see
# it, the post script must.
PROBE = "/opt/cam/hello.txt"
LOGO_PATH = "/usr/etc/logo.bin"

# The NOR camera's partitions that the packages aim at.
UBOOT_BYTES = 0x80000
KERNEL_BYTES = 0x400000
FMC_KERNEL_OFFSET = 0x80000
FMC_FREE_OFFSET = 0x480000  # first byte of the boot chip behind "uboot" and "kernel"
NAND_PART_BYTES = 0x200000
# The eMMC card's (camera.EMMC_PARTITIONS).
EMMC_UBOOT_BYTES = 1 << 20

IMAGES = {
    "logo.bin": pattern(70000, "apply-logo"),          # more than one 64 KiB copy piece
    "whole.bin": pattern(150000, "apply-whole"),
    "uboot.bin": pattern(UBOOT_BYTES, "apply-uboot"),  # exactly the NOR partition
    "kernel.bin": pattern(1536 * 1024 + 77, "apply-kernel"),  # a NOR unit and a half, not whole pages
    "other.bin": pattern(64 * 1024, "apply-other"),
    "nand0.bin": pattern(600000, "apply-nand0"),       # 4.6 NAND blocks: over bad blocks 3 and 5
    # The second package's.
    "chip.bin": pattern(FMC_FREE_OFFSET + 0x20000 + 123, "apply-chip"),  # the whole boot chip's
    "uboot2.bin": pattern(300000, "apply-uboot2"),
    "kernel2.bin": pattern(700001, "apply-kernel2"),
    "nand0b.bin": pattern(400000, "apply-nand0b"),     # 3.05 blocks: over bad block 3
    "nand1.bin": pattern(300000, "apply-nand1"),
    # The eMMC package's.
    "emmcboot.bin": pattern(EMMC_UBOOT_BYTES, "apply-emmc-uboot"),  # exactly p1
    "config.bin": pattern(200000, "apply-config"),
    # Factory data put on the device before any package, never to change.
    "factory.bin": pattern(32 * 1024, "apply-factory"),
}
# Offset of the partition number in an item header.
ITEM_PARTITION_FIELD = 48
HELLO = b"hello from the package\n"
NEWTOOL = b"new tool\n"

# Applied on every profile. On NOR everything is written; on NAND every raw
# image is skipped; on eMMC the images go to the block devices until the
# type-4 item (index 4, beyond the card's) fails the update, so the
# configuration stays.
FULL = {"BoardTypes": ["0x3518", f"{BOARD:#x}"], "ClearConfig": 1, "Items": [
    {"Type": 8, "Target": LOGO_PATH, "File": "logo.bin"},
    {"Type": 9, "File": "app.tar.gz"},
    {"Type": 22, "File": "whole.bin"},
    {"Type": 5, "File": "uboot.bin"},                 # index 2
    {"Type": 2, "File": "kernel.bin"},                # index 3
    {"Type": 20, "Target": "Factory", "File": "other.bin"},
    {"Type": 21, "Partition": 7, "File": "other.bin"},  # index 6, the "factory" partition's
    {"Type": 21, "RawPartition": 0, "File": "other.bin"},  # no index
    {"Type": 3, "File": "other.bin"},
    {"Type": 30, "File": "other.bin"},
    {"Type": 4, "File": "nand0.bin"}]}                # index 4
# Raw images only: by name, and index 0, which on NOR is the whole boot
# chip, so its first item must come first. Too large for the eMMC card's p1.
SECOND = {"BoardTypes": [f"{BOARD:#x}"], "Items": [
    {"Type": 1, "File": "chip.bin"},                  # index 0
    {"Type": 20, "Target": "uboot", "File": "uboot2.bin"},
    {"Type": 20, "Target": "kernel", "File": "kernel2.bin"},
    {"Type": 20, "Target": "NAND simulator partition 0", "File": "nand0b.bin"},
    {"Type": 21, "Partition": 6, "File": "nand1.bin"}]}  # index 5
# What an eMMC device writes and skips.
EMMC = {"BoardTypes": [f"{BOARD:#x}"], "ClearConfig": 1, "Items": [
    {"Type": 1, "File": "emmcboot.bin"},              # index 0: p1, filled exactly
    {"Type": 20, "Target": "Kernel", "File": "kernel2.bin"},  # p4
    {"Type": 20, "Target": "custom", "File": "other.bin"},    # only uboot and kernel by name
    {"Type": 20, "Target": "NAND simulator partition 1", "File": "other.bin"},
    {"Type": 21, "Partition": 2, "File": "other.bin"},  # index 1, the card's factory partition
    {"Type": 21, "Partition": 3, "File": "config.bin"}]}  # index 2: p3
# Refused whole: its second item's digest is wrong.
BAD = {"BoardTypes": [f"{BOARD:#x}"], "Items": [
    {"Type": 20, "Target": "kernel", "File": "other.bin"},
    {"Type": 8, "Target": "/data/never.txt", "Text": "x", "Md5": "00" * 16}]}
PACKAGES = {"full": FULL, "second": SECOND, "emmc": EMMC, "bad": BAD}

# What an archive item works on: the configuration to be emptied, and the
# bin archive with its unpacked copy, into which the archive's file is folded.
DEVICE_STATE = ("rm -rf /opt/cam /usr/etc/* /update /var/untar /dev/update_bin {log} && "
                "mkdir -p /usr/etc/cfgfiles/sub /update /var/untar && "
                "echo a >/usr/etc/cfgfiles/a.cfg && echo b >/usr/etc/cfgfiles/sub/b.cfg && "
                "tar xzf /data/bin.tar.gz -C /var/untar && cp /data/bin.tar.gz /update/bin.tar.gz"
                ).format(log=STUB_LOG)


def pkgtool():
    """The host build's pkgtool: the main tree is the device tree's parent."""
    return os.path.join(os.path.dirname(camera.default_work_dir()), "bin", "pkgtool")


def _tar(out, members):
    """A tar.gz of {name: (bytes, mode)}, with its folders, owned by root."""
    with tarfile.open(out, "w:gz") as t:
        dirs = sorted({os.path.dirname(n) for n in members})
        for d in dirs:
            parts = d.split("/")
            for i in range(1, len(parts) + 1):
                name = "/".join(parts[:i])
                if name in t.getnames():
                    continue
                info = tarfile.TarInfo(name)
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                t.addfile(info)
        for name, (data, mode) in members.items():
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            t.addfile(info, io.BytesIO(data))


def build_files(tmp):
    """Images, archives and the packages built from them with pkgtool, as
    {guest path: host path}, all under the guest's /data/."""
    tool = pkgtool()
    if not os.access(tool, os.X_OK):
        raise RuntimeError(f"no pkgtool at {tool}: build the main tree first")
    with open(os.path.join(STUBS, "script"), "rb") as f:
        script = f.read()
    for name, data in IMAGES.items():
        with open(os.path.join(tmp, name), "wb") as f:
            f.write(data)
    _tar(os.path.join(tmp, "app.tar.gz"), {
        "dev/update_pre": (script, 0o755),
        "update/update_after": (script, 0o755),
        PROBE.lstrip("/"): (HELLO, 0o644),
        "dev/update_bin/newtool": (NEWTOOL, 0o755)})
    _tar(os.path.join(tmp, "bin.tar.gz"), {"bin/oldtool": (b"old tool\n", 0o755)})
    out = {f"/data/{n}": os.path.join(tmp, n) for n in list(IMAGES) + ["bin.tar.gz"]}
    for name, manifest in PACKAGES.items():
        out[f"/data/{name}.pkg"] = build_package(tool, tmp, name, manifest)
    out["/cam/bin/upflash"] = os.path.join(STUBS, "upflash")
    return out


def build_package(tool, tmp, name, manifest):
    """pkgtool builds only partition numbers from 1: an item's "RawPartition"
    is written into its header afterwards (the digest covers the data only)."""
    raw = {}
    items = []
    for i, item in enumerate(manifest["Items"]):
        item = dict(item)
        if "RawPartition" in item:
            raw[i] = item.pop("RawPartition")
            item["Partition"] = 1
        items.append(item)
    path = os.path.join(tmp, f"{name}.json")
    with open(path, "w") as f:
        json.dump(dict(manifest, Items=items), f)
    pkg = os.path.join(tmp, f"{name}.pkg")
    subprocess.run([tool, "build", path, pkg], check=True, stdout=subprocess.DEVNULL, timeout=HANG_GUARD_S)
    if raw:
        listing = json.loads(subprocess.run([tool, "list", "--json", pkg], check=True, capture_output=True,
                                            text=True, timeout=HANG_GUARD_S).stdout)
        with open(pkg, "r+b") as f:
            for i, number in raw.items():
                f.seek(listing["Items"][i]["Offset"] + ITEM_PARTITION_FIELD)
                f.write(struct.pack("<I", number))
        subprocess.run([tool, "verify", pkg], check=True, stdout=subprocess.DEVNULL, timeout=HANG_GUARD_S)
    return pkg


def progress(out):
    return [int(v) for v in re.findall(r"^progress=(\d+)$", out, re.M)]


def status(out):
    m = re.search(r"^status=(-?\d+)$", out, re.M)
    return int(m.group(1)) if m else None


class ApplyCamera(flashtest.FlashCamera):
    """A camera with the packages in /data/, the command server running (it
    runs "upflash") and the archive's device state laid out."""

    OWN_PACKAGES = {}  # a test's own packages besides the common ones: name -> manifest

    @classmethod
    def files(cls, tmp):
        out = build_files(tmp)
        for name, manifest in cls.OWN_PACKAGES.items():
            out[f"/data/{name}.pkg"] = build_package(pkgtool(), tmp, name, manifest)
        return out

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cam.out("(/root/bin/sysinit >/tmp/sysinit.log 2>&1 &)")
        cls.cam.until("pidof sysinit >/dev/null")

    def setUp(self):
        self.run_ok(DEVICE_STATE)

    def apply(self, package, expect_status=0):
        """Applies /data/PACKAGE.pkg to its end; asserts the final status and
        that the progress only went forward, reaching 100 only on success.
        The output."""
        _, out = self.cam.run(f"STUB_PROBE={PROBE} applypkg --board {BOARD:#x} /data/{package}.pkg 2>&1",
                              check=False)
        self.assertEqual(status(out), expect_status, out)
        seen = progress(out)
        # A failed task reports progress 0 with its status.
        self.assertEqual(seen[-1], 100 if expect_status == 0 else 0, out)
        if expect_status != 0:
            seen = seen[:-1]
        self.assertEqual(seen, sorted(seen), out)
        self.assertTrue(all(p < 100 for p in seen[:-1]), out)
        return out

    def apply_clobbered(self, package, offset):
        """Applies /data/PACKAGE.pkg with its write changed at device offset
        OFFSET behind the writer (applypkg --clobber); asserts the change was
        made and the task failed. The output."""
        _, out = self.cam.run(f"applypkg --board {BOARD:#x} --clobber {offset:#x} /data/{package}.pkg 2>&1",
                              check=False)
        self.assertRegex(out, rf"clobbered {offset:#x}-0x[0-9a-f]+: 0\n")
        self.assertEqual(status(out), -1, out)
        return out

    def exists(self, path):
        return self.cam.run(f"test -e {path}", check=False)[0] == 0

    def stub_calls(self):
        return self.cam.run(f"cat {STUB_LOG} 2>/dev/null", check=False)[1].splitlines()

    def nand_md5(self, mtd, n):
        """The first N bytes as `nanddump` reads them, bad blocks skipped."""
        padded = -(-n // NAND_PAGE) * NAND_PAGE
        out = self.run_ok(f"nanddump -q --bb=skipbad -l {padded} -f /tmp/dump.bin /dev/mtd{mtd} 2>&1 && "
                          f"head -c {n} /tmp/dump.bin | md5sum; rm -f /tmp/dump.bin")
        return digest_in(out)

    def raw_block_md5(self, mtd, block):
        return digest_in(self.run_ok(f"dd if=/dev/mtd{mtd} bs={NAND_BLOCK} skip={block} count=1 2>/dev/null"
                                     " | md5sum"))

    def check_file_items(self, upflash_ran):
        """The file item, the archive over "/" with its scripts around the
        extraction, the bin archive refreshed, and the whole-flash image
        handed to "upflash" (or, on NAND, left in "/dev/update.flash")."""
        self.assertEqual(self.md5_of(LOGO_PATH), md5(IMAGES["logo.bin"]))
        self.assertEqual(self.md5_of(PROBE), md5(HELLO))
        calls = ["script /dev/update_pre probe=absent", "script /dev/update_after probe=present"]
        if upflash_ran:
            calls.append(f"upflash /dev/update.flash md5={md5(IMAGES['whole.bin'])}")
            self.assertFalse(self.exists("/dev/update.flash"))
        else:
            self.assertEqual(self.md5_of("/dev/update.flash"), md5(IMAGES["whole.bin"]))
        self.assertEqual(self.stub_calls(), calls)
        for gone in ("/dev/update_pre", "/dev/update_after", "/data/tarfileupdate.tar.gz",
                     "/dev/update_tmp.tar.gz", "/dev/update_org.tar.gz"):
            self.assertFalse(self.exists(gone), gone)
        self.assertEqual(self.run_ok("tar tzf /update/bin.tar.gz | sort").split(),
                         ["bin/", "bin/newtool", "bin/oldtool"])
        self.assertEqual(self.run_ok("tar xzOf /update/bin.tar.gz bin/newtool").encode(), NEWTOOL)

    def config_emptied(self):
        left = self.run_ok("ls -A /usr/etc/cfgfiles").split()
        self.assertTrue(self.exists("/usr/etc/cfgfiles"))
        return left == []


def padded(data, size):
    return data + b"\xff" * (size - len(data))


main = devicetest.main
