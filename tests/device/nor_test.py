#!/usr/bin/env python3
"""The NOR camera, one boot: its flash as mtd-utils sees it (the ground truth
for the update engine's writers), the SD card, eth0 and the host's reach into
it, the service and its watchdog control against the board's own watchdog,
which in the end is let lapse so that the board resets itself."""

import json
import os
import re
import socket
import subprocess
import time
import urllib.error
import urllib.request

import devicetest
from devicetest import HANG_GUARD_S, md5, pattern, read_image

FMC_KERNEL_OFFSET = 0x80000
KERNEL_IMAGE = pattern(300 * 1024 + 123, "nor-kernel")  # not a whole number of pages
NAND_IMAGE = pattern(600000, "nand-part0")              # 4.6 blocks of 128 KiB
SD_IMAGE = pattern(1 << 20, "sd-kernel")
TFTP_FILE = pattern(200 * 1024 + 7, "tftp")
BOARD_WDT_SYSFS = "/sys/class/watchdog/watchdog0"
WDT_LAPSE_TIMEOUT_S = 3         # the time-out the lapse test gives the watchdog
UDP_RETRY_S = 1                 # a datagram again while the guest's socket is not bound

EXPECTED_MTD = [  # index, name, type, size
    (0, "bmc", "nor", 0x4000000), (1, "pnor", "nor", 0x4000000),
    (2, "uboot", "nor", 0x80000), (3, "kernel", "nor", 0x400000),
    (4, "rootfs", "nor", 0x1800000), (5, "app", "nor", 0x2380000),
    (6, "factory", "nor", 0x100000),
    (7, "NAND simulator partition 0", "nand", 0x200000),
    (8, "NAND simulator partition 1", "nand", 0x200000),
    (9, "NAND simulator partition 2", "nand", 0x4000000),
    (10, "NAND simulator partition 3", "nand", 0xbc00000),
    (11, "config", "nor", 0x400000),  # the settings storage, JFFS2 at /usr/etc
]


class NorCamera(devicetest.CameraTest):
    CAMERA = {"profile": "nor"}

    @classmethod
    def files(cls, tmp):
        out = {}
        for name, data in (("kernel.bin", KERNEL_IMAGE), ("nand.bin", NAND_IMAGE),
                           ("sd.bin", SD_IMAGE)):
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.write(data)
            out[f"/data/{name}"] = path
        return out

    def test_10_build_is_32_bit(self):
        f = self.fields(self.run_ok("camprobe abi").replace(" ", "\n"))
        self.assertEqual((f["long"], f["pointer"]), ("4", "4"))
        self.assertIn("armv7", self.run_ok("uname -m"))

    def test_11_every_program_answers_version(self):
        # Each armhf program gives the one version line of its build, and the
        # service stops there instead of starting.
        names = set(self.run_ok("ls /cam/bin").split())
        self.assertTrue({"update", "camtool", "camprobe", "applypkg", "flashwrite"} <= names, names)
        out = self.run_ok('for p in /cam/bin/*; do "$p" --version 2>&1 || echo "status $?: $p"; done')
        lines = out.splitlines()
        self.assertEqual(len(lines), len(names), out)
        form = re.compile(r"^(\S+) \d+\.\d+\.\d+ \(commit ([0-9a-f]{7,}(\+dirty)?|unknown)\)$")
        matches = [form.match(line) for line in lines]
        self.assertTrue(all(matches), out)
        self.assertEqual({m.group(1) for m in matches}, names)
        self.assertEqual(len({line.split(" ", 1)[1] for line in lines}), 1, out)

    def test_20_mtd_layout(self):
        proc = self.run_ok("cat /proc/mtd")
        for idx, name, kind, size in EXPECTED_MTD:
            with self.subTest(mtd=idx):
                self.assertIn(f'mtd{idx}: {size:08x} ', proc)
                self.assertIn(f'"{name}"', proc.splitlines()[idx + 1])
                self.assertEqual(self.run_ok(f"cat /sys/class/mtd/mtd{idx}/type").strip(), kind)
                info = self.run_ok(f"mtdinfo /dev/mtd{idx}")
                self.assertRegex(info, rf"Type:\s+{kind}")
                self.assertRegex(info, rf"Name:\s+{name}")
        # The NOR chips take 4 KiB erase blocks; the NAND 128 KiB and 2 KiB pages.
        self.assertRegex(self.run_ok("mtdinfo /dev/mtd3"), r"Eraseblock size:\s+4096 bytes")
        info = self.run_ok("mtdinfo /dev/mtd7")
        self.assertRegex(info, r"Eraseblock size:\s+131072 bytes")
        self.assertRegex(info, r"Minimum input/output unit size:\s+2048 bytes")
        # The lookup the flash writer runs finds partitions by name.
        self.assertEqual(self.run_ok("cat /proc/mtd | grep \"kernel\" | awk '{print $1}'").strip(),
                         "mtd3:")

    def test_30_nor_erase_and_copy(self):
        self.run_ok("flash_erase /dev/mtd2 0 0")
        self.assertEqual(self.run_ok("cat /dev/mtd2 | md5sum").split()[0], md5(b"\xff" * 0x80000))
        out = self.run_ok("flashcp -v /data/kernel.bin /dev/mtd3")
        self.assertIn("Verifying data", out)
        n = len(KERNEL_IMAGE)
        self.assertEqual(self.run_ok(f"head -c {n} /dev/mtd3 | md5sum").split()[0], md5(KERNEL_IMAGE))
        # Beyond the image the erased rest of its last block reads 0xff.
        rest = 4096 - n % 4096
        self.assertEqual(self.run_ok(f"dd if=/dev/mtd3 bs=1 skip={n} count={rest} 2>/dev/null | md5sum")
                         .split()[0], md5(b"\xff" * rest))

    def test_40_nand_bad_blocks(self):
        counts = {7: 2, 8: 0, 9: 0, 10: 1}  # blocks 3, 5 and 700 of the chip
        for idx, n in counts.items():
            with self.subTest(mtd=idx):
                self.assertEqual(self.run_ok(f"cat /sys/class/mtd/mtd{idx}/bad_blocks").strip(), str(n))
        out = self.run_ok("flash_erase /dev/mtd7 0 0 2>&1")
        self.assertIn("Skipping bad block at 00060000", out)
        self.assertIn("Skipping bad block at 000a0000", out)

    def test_50_nand_write_skips_bad_blocks(self):
        devicetest.check_nand_write(self, 7, NAND_IMAGE)

    def test_60_sd_card(self):
        self.assertNotIn("blkdevparts=", self.run_ok("cat /proc/cmdline"))
        for i, (name, mib) in enumerate(devicetest.camera.EMMC_PARTITIONS, 1):
            with self.subTest(part=name):
                sectors = self.run_ok(f"cat /sys/class/block/mmcblk0p{i}/size").strip()
                self.assertEqual(int(sectors), mib * 2048)
        self.run_ok("dd if=/data/sd.bin of=/dev/mmcblk0p4 bs=65536 conv=fsync 2>/dev/null")

    def test_70_network_information(self):
        f = self.fields(self.run_ok("camprobe netinfo eth0"))
        self.assertEqual(f["result"], "0")
        self.assertEqual(f["addr"], "10.0.2.15")
        self.assertEqual(f["netmask"], "255.255.255.0")
        self.assertEqual(f["gateway"], "10.0.2.2")
        self.assertEqual(f["mac"], self.run_ok("cat /sys/class/net/eth0/address").strip())
        f = self.fields(self.cam.run("camprobe netinfo eth9", check=False)[1])
        self.assertEqual(f["result"], "-1")

    def test_71_host_reaches_forwarded_ports(self):
        token = f"camera-{time.time_ns()}"
        self.run_ok(f"mkdir -p /tmp/www && echo {token} >/tmp/www/id.txt && httpd -p 10008 -h /tmp/www")
        try:
            url = f"http://127.0.0.1:{self.cam.host_port(10008)}/id.txt"
            with urllib.request.urlopen(url, timeout=HANG_GUARD_S) as r:
                self.assertEqual(r.read().decode().strip(), token)
        finally:
            self.run_ok("killall httpd")
        self.run_ok("camprobe udp-echo 10008 >/tmp/echo.log 2>&1 &")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(UDP_RETRY_S)
            reply = None
            deadline = time.monotonic() + HANG_GUARD_S
            while reply is None and time.monotonic() < deadline:  # until the guest's socket is bound
                s.sendto(token.encode(), ("127.0.0.1", self.cam.host_port(10008, "udp")))
                try:
                    reply = s.recv(1500)
                except socket.timeout:
                    continue
        self.assertEqual(reply, token.encode())

    def test_72_tftp_from_host(self):
        root = os.path.join(self.tmp, "tftp")
        os.makedirs(root)
        with open(os.path.join(root, "pkg.bin"), "wb") as f:
            f.write(TFTP_FILE)
        server = devicetest.TftpServer(root)
        try:
            out = self.run_ok(f"tftp -g -r pkg.bin -l /tmp/pkg.bin 10.0.2.2 {server.port} && "
                              "md5sum /tmp/pkg.bin")
            self.assertEqual(out.split()[0], md5(TFTP_FILE))
        finally:
            server.stop()

    def http(self, method, path, body=None):
        """One request to the service over the forwarded port: (status, JSON)."""
        url = f"http://127.0.0.1:{self.cam.host_port(10008)}{path}"
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(url, data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=HANG_GUARD_S) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, None

    def wait_http(self, path, ready):
        deadline = time.monotonic() + HANG_GUARD_S
        while True:
            try:
                status, body = self.http("GET", path)
                if ready(status, body):
                    return body
            except (OSError, ValueError):
                pass
            if time.monotonic() > deadline:
                self.fail(f"GET {path} not ready after {HANG_GUARD_S} s; service log:\n"
                          + self.cam.run("cat /tmp/update.log", check=False)[1])
            time.sleep(0.5)

    def test_80_service_on_the_board(self):
        self.run_ok("(sysinit >/tmp/sysinit.log 2>&1 &); "
                    "(module-sim --log /tmp/modules.log >/tmp/module-sim.log 2>&1 &); "
                    "(update >/tmp/update.log 2>&1 &)")
        self.wait_http("/Update", lambda st, b: st == 200)
        self.assertIn("update service started", self.run_ok("cat /tmp/update.log"))
        # Discovery reads the network state of the board's own eth0.
        body = self.wait_http("/Update/Discovery", lambda st, b: st == 200 and b.get("SerialNumber"))
        self.assertEqual(body["Ipv4"], "10.0.2.15")
        self.assertEqual(body["Netmask"], "255.255.255.0")
        self.assertEqual(body["Gateway"], "10.0.2.2")
        self.assertEqual(body["Mac"], self.run_ok("cat /sys/class/net/eth0/address").strip())
        self.assertEqual(body["UpdatePort"], 10008)

    def test_85_session_switches_board_watchdog_off(self):
        state = f"cat {BOARD_WDT_SYSFS}/state"
        self.run_ok("camprobe watchdog start")
        self.assertEqual(self.run_ok(state).strip(), "active")
        status, body = self.http("POST", "/Update/Start",
                                 {"TransMode": 2, "FilePath": "fw.bin", "FileSize": 1024,
                                  "TftpServer": "10.0.2.2"})
        self.assertEqual(status, 200)
        self.assertEqual(self.run_ok(state).strip(), "inactive")
        self.http("DELETE", body["Uri"])
        self.assertEqual(self.run_ok(state).strip(), "active")
        self.run_ok("camprobe watchdog stop; killall update module-sim sysinit")

    def test_90_watchdog_control(self):
        state = f"cat {BOARD_WDT_SYSFS}/state"
        self.assertEqual(self.run_ok(state).strip(), "inactive")
        # Opening the device arms it: every operation but stop leaves it running.
        self.assertEqual(self.fields(self.run_ok("camprobe watchdog gettimeout"))["result"], "0")
        self.assertEqual(self.run_ok(state).strip(), "active")
        self.run_ok("camprobe watchdog stop")
        self.assertEqual(self.run_ok(state).strip(), "inactive")
        self.run_ok("camprobe watchdog start")
        self.assertEqual(self.run_ok(state).strip(), "active")
        self.run_ok("camprobe watchdog keepalive")
        # A session switches it off: the board must outlive the time-out.
        self.run_ok(f"camprobe watchdog settimeout {WDT_LAPSE_TIMEOUT_S} && camprobe watchdog stop")
        self.assertEqual(self.run_ok(f"cat {BOARD_WDT_SYSFS}/timeout").strip(), str(WDT_LAPSE_TIMEOUT_S))
        self.assertEqual(self.run_ok(state).strip(), "inactive")
        time.sleep(WDT_LAPSE_TIMEOUT_S + 2)
        self.assert_alive()

    def test_95_watchdog_lapse_resets_board(self):
        # Re-armed after the session and fed by nobody: the board resets.
        self.run_ok("sync")
        armed = time.monotonic()
        self.run_ok("camprobe watchdog start")
        code = self.cam.wait_exit(HANG_GUARD_S)
        self.assertGreaterEqual(time.monotonic() - armed, WDT_LAPSE_TIMEOUT_S - 0.5)
        self.assertEqual(code, 0)
        self.assertFalse(self.cam.rebooted_by_us)

    def test_99_images_hold_what_the_guest_wrote(self):
        if self.cam.proc.poll() is None:
            self.cam.reboot()
        fmc = self.cam.images["fmc"]
        self.assertEqual(read_image(fmc, FMC_KERNEL_OFFSET, len(KERNEL_IMAGE)), KERNEL_IMAGE)
        self.assertEqual(read_image(fmc, 0, 0x80000), b"\xff" * 0x80000)
        table = json.loads(subprocess.run(["sfdisk", "-J", self.cam.images["sd"]], check=True,
                                          capture_output=True, text=True).stdout)
        start = table["partitiontable"]["partitions"][3]["start"] * 512
        self.assertEqual(read_image(self.cam.images["sd"], start, len(SD_IMAGE)), SD_IMAGE)


if __name__ == "__main__":
    devicetest.main()
