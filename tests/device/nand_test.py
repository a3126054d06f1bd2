#!/usr/bin/env python3
"""The NAND camera with an eMMC command line, one boot: mtd0 is NAND (which
the service treats as a NAND device), the NOR chips behind it, the eMMC
partitions, and the watchdog control against softdog as "/dev/watchdog":
switched off for a session the board survives the time-out; re-armed and
not fed, the board reboots and qemu exits."""

import os
import time

import devicetest
from devicetest import HANG_GUARD_S, camera, pattern

SOFTDOG_MARGIN_S = 3
NAND_IMAGE = pattern(600000, "nand-mtd0")

# A tool that does not know the board's address: a broadcast to port 10008
# from the bridge, once a second until the board's answer comes back or the
# hang guard (argv[3] seconds) passes.
BROADCAST_PEER = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, sys.argv[1].encode())
s.settimeout(1)
deadline = time.monotonic() + float(sys.argv[3])
while time.monotonic() < deadline:
    s.sendto(sys.argv[2].encode(), ("255.255.255.255", 10008))
    try:
        data, addr = s.recvfrom(1500)
    except socket.timeout:
        continue
    print(addr[0], data.decode())
    sys.exit(0)
sys.exit(1)
"""

EXPECTED_MTD = [  # index, name, type, size
    (0, "NAND simulator partition 0", "nand", 0x200000),
    (1, "NAND simulator partition 1", "nand", 0x200000),
    (2, "NAND simulator partition 2", "nand", 0x4000000),
    (3, "NAND simulator partition 3", "nand", 0xbc00000),
    (4, "bmc", "nor", 0x4000000), (5, "pnor", "nor", 0x4000000),
    (6, "config", "nor", 0x400000),  # the settings storage, JFFS2 at /usr/etc
]


class NandCamera(devicetest.CameraTest):
    CAMERA = {"profile": "nand", "emmc": True, "softdog": f"soft_margin={SOFTDOG_MARGIN_S}",
              "segment": True}

    @classmethod
    def files(cls, tmp):
        path = os.path.join(tmp, "nand.bin")
        with open(path, "wb") as f:
            f.write(NAND_IMAGE)
        return {"/data/nand.bin": path}

    def test_10_mtd0_is_nand(self):
        proc = self.run_ok("cat /proc/mtd")
        self.assertEqual(len(proc.strip().splitlines()), len(EXPECTED_MTD) + 1)
        for idx, name, kind, size in EXPECTED_MTD:
            with self.subTest(mtd=idx):
                self.assertIn(f'mtd{idx}: {size:08x} ', proc)
                self.assertIn(f'"{name}"', proc.splitlines()[idx + 1])
                self.assertRegex(self.run_ok(f"mtdinfo /dev/mtd{idx}"), rf"Type:\s+{kind}")
        self.assertEqual(self.run_ok("cat /sys/class/mtd/mtd0/bad_blocks").strip(), "2")
        # nandsim's partitions hang off a hidden master: no named partitions.
        status, out = self.cam.run("mtdpart add /dev/mtd0 kernel 0 0x20000 2>&1", check=False)
        self.assertNotEqual(status, 0, out)

    def test_20_nand_write_on_mtd0(self):
        devicetest.check_nand_write(self, 0, NAND_IMAGE)

    def test_30_emmc_partitions(self):
        cmdline = self.run_ok("cat /proc/cmdline")
        self.assertIn(camera.emmc_cmdline(), cmdline)
        for i, (name, mib) in enumerate(camera.EMMC_PARTITIONS, 1):
            with self.subTest(part=name):
                uevent = self.run_ok(f"cat /sys/class/block/mmcblk0p{i}/uevent")
                self.assertIn(f"PARTNAME={name}", uevent)
                self.assertEqual(int(self.run_ok(f"cat /sys/class/block/mmcblk0p{i}/size")), mib * 2048)
        self.run_ok("test -b /dev/mmcblk0p6")

    def test_35_broadcast_reaches_board_on_its_segment(self):
        f = self.fields(self.run_ok("camprobe netinfo eth0"))
        self.assertEqual((f["addr"], f["gateway"]), (camera.SEGMENT_GUEST, camera.SEGMENT_HOST))
        self.run_ok("camprobe udp-echo 10008 >/tmp/echo.log 2>&1 &")
        token = f"who-is-there-{time.time_ns()}"
        peer = self.cam.in_segment(["python3", "-c", BROADCAST_PEER, camera.SEGMENT_BRIDGE, token,
                                    str(HANG_GUARD_S)], capture_output=True, text=True)
        self.assertEqual(peer.returncode, 0, peer.stderr)
        self.assertEqual(peer.stdout.split(), [camera.SEGMENT_GUEST, token])

    def test_40_watchdog_is_softdog(self):
        self.assertEqual(self.run_ok("cat /sys/class/watchdog/watchdog1/identity").strip(),
                         "Software Watchdog")
        dev = self.run_ok("cat /sys/class/watchdog/watchdog1/dev").strip()
        major, minor = dev.split(":")
        node = self.run_ok("stat -c '%t %T' /dev/watchdog").split()
        self.assertEqual([int(x, 16) for x in node], [int(major), int(minor)])
        f = self.fields(self.run_ok("camprobe watchdog gettimeout"))
        self.assertEqual((f["result"], f["timeout"]), ("0", str(SOFTDOG_MARGIN_S)))
        self.run_ok("camprobe watchdog stop")

    def test_50_session_switches_watchdog_off(self):
        self.run_ok("camprobe watchdog start")
        self.assertEqual(self.run_ok("cat /sys/class/watchdog/watchdog1/state").strip(), "active")
        self.run_ok("camprobe watchdog stop")
        self.assertEqual(self.run_ok("cat /sys/class/watchdog/watchdog1/state").strip(), "inactive")
        time.sleep(2 * SOFTDOG_MARGIN_S + 1)
        self.assert_alive()

    def test_60_lapse_reboots_board(self):
        self.run_ok("sync")
        armed = time.monotonic()
        self.run_ok("camprobe watchdog start")
        code = self.cam.wait_exit(HANG_GUARD_S)
        # A reset by the watchdog, not by anything at once: not before its margin.
        self.assertGreaterEqual(time.monotonic() - armed, SOFTDOG_MARGIN_S - 0.5)
        self.assertEqual(code, 0)
        self.assertFalse(self.cam.rebooted_by_us)


if __name__ == "__main__":
    devicetest.main()
