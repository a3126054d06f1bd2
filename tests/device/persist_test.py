#!/usr/bin/env python3
"""What the camera keeps across power cuts, one board booted four times from
the same images: the settings storage (JFFS2 on the NOR partition "config",
mounted at "/usr/etc") and the SD card's partitions. The power is cut the
three ways the harness offers: at a console line, after a count of bytes
written to flash, after a delay; each boot after a cut finds what was
synced before it, and JFFS2 mounts whatever a cut left half written. Also:
the services started at boot as on a camera, Ctrl-C on the console ending
the board's command but not the board, a scenario's status being its last
command's, and camtool on the host finding the board on its segment."""

import io
import json
import subprocess
import threading
import time

import camera
import devicetest
from devicetest import HANG_GUARD_S, md5, pattern, read_image

SETTING = pattern(10000, "persist-setting")        # synced before the first cut
SD_DATA = pattern(300 * 1024, "persist-sd")         # on the SD card's "config" partition
BIG = 600 * 1024                                    # a file being written when the power goes
CUT_AFTER_BYTES = 96 * 1024                         # of BIG's writes (and their JFFS2 nodes)
CUT_DELAY_S = 0.5
SERIAL = "1A2B00000042"


def sd_partition(image, number):
    table = json.loads(subprocess.run(["sfdisk", "-J", image], check=True, capture_output=True,
                                      text=True).stdout)
    return table["partitiontable"]["partitions"][number - 1]["start"] * 512


class PersistCamera(devicetest.CameraTest):
    CAMERA = {"profile": "nor", "service": "log", "segment": True, "serial": SERIAL}

    @classmethod
    def files(cls, tmp):
        out = {}
        for name, data in (("setting.bin", SETTING), ("sd.bin", SD_DATA)):
            path = f"{tmp}/{name}"
            with open(path, "wb") as f:
                f.write(data)
            out[f"/data/{name}"] = path
        return out

    def cut_during(self, cut, cmd):
        """Arms CUT, starts CMD in the background with its output on the
        console, and waits for the cut. The board is off after it."""
        self.cam.arm_cut(cut)
        self.cam.run(f"( {cmd} ) >/dev/console 2>&1 &")
        self.assertTrue(cut.wait(), cut.error)
        self.assertTrue(self.cam.cut_by_us)
        self.assertIsNotNone(self.cam.exit_code)

    def settings_files(self):
        """{name: size} of /usr/etc/cfgfiles."""
        out = self.run_ok("cd /usr/etc/cfgfiles && for f in *; do if [ -f \"$f\" ]; then echo \"$f $(wc -c <\"$f\")\"; fi; done")
        return {name: int(size) for name, size in (line.split() for line in out.splitlines() if line.strip())}

    def test_10_settings_storage_mounted(self):
        mounts = self.run_ok("grep ' /usr/etc ' /proc/mounts")
        self.assertRegex(mounts, r"^mtd11 /usr/etc jffs2 rw")
        self.assertIn('mtd11: 00400000 00001000 "config"', self.run_ok("cat /proc/mtd"))
        self.run_ok("test -d /usr/etc/cfgfiles")
        # Nothing but the folder the init made: the filesystem was empty.
        self.assertEqual(self.settings_files(), {})
        # The wall clock is the host's: journals and file times make sense.
        self.assertLess(abs(int(self.run_ok("date +%s")) - time.time()), HANG_GUARD_S)

    def test_20_services_started_at_boot(self):
        self.cam.until("pidof update >/dev/null && pidof module-sim >/dev/null && pidof sysinit >/dev/null")
        self.cam.until("grep -q 'update service started' /var/log/update.log")

    def test_30_ctrl_c_ends_the_command_not_the_board(self):
        pids = self.run_ok("pidof update")
        threading.Timer(1.0, self.cam._write, ["\x03"]).start()
        start = time.monotonic()
        status, cwd = self.cam.run_shown("cd /tmp && sleep 100", io.StringIO())
        self.assertEqual((status, cwd), (130, "/tmp"))
        self.assertLess(time.monotonic() - start, 100)
        self.assert_alive()
        self.assertEqual(self.run_ok("pidof update"), pids)  # started at boot: not in the console's session

    def test_40_scenario_status_is_its_last_command(self):
        cases = [("false\necho done\n", 0, "done\n"), ("echo one\nfalse\n", 1, "one\n"),
                 ("cd /tmp\nif true; then\n  exit 3\nfi\n", 3, "")]
        for text, status, shown in cases:
            with self.subTest(text=text):
                out = io.StringIO()
                self.assertEqual(camera.run_scenario(self.cam, text, out), status)
                self.assertEqual(out.getvalue(), shown)

    def test_50_camtool_on_the_segment_finds_the_board(self):
        found = devicetest.discovered(camera.write_segment_camtool(self.cam), SERIAL)
        self.assertEqual(found["SerialNumber"], SERIAL)

    def test_60_cut_at_a_line_keeps_what_was_synced(self):
        self.run_ok("cp /data/setting.bin /usr/etc/cfgfiles/setting.bin && "
                    "dd if=/data/sd.bin of=/dev/mmcblk0p3 bs=64k conv=fsync 2>/dev/null && sync")
        self.cut_during(camera.PowerCut(after="@@SYNCED@@"), "sync; echo @@SYNCED@@; sleep 100")
        sd = self.cam.images["sd"]
        self.assertEqual(read_image(sd, sd_partition(sd, 3), len(SD_DATA)), SD_DATA)
        self.cam.boot()
        self.assertEqual(self.settings_files(), {"setting.bin": len(SETTING)})
        self.assertEqual(self.md5_of("/usr/etc/cfgfiles/setting.bin"), md5(SETTING))
        self.assertEqual(self.md5_of("/dev/mmcblk0p3", len(SD_DATA)), md5(SD_DATA))

    def test_70_cut_after_bytes_written_leaves_a_mountable_filesystem(self):
        cut = camera.PowerCut(after="@@WRITING@@", written=CUT_AFTER_BYTES)
        self.cut_during(cut, f"echo @@WRITING@@; dd if=/dev/urandom of=/usr/etc/cfgfiles/big bs=4k "
                             f"count={BIG // 4096}; echo @@WRITTEN@@")
        self.assertGreaterEqual(cut.bytes, CUT_AFTER_BYTES)
        self.assertNotIn("@@WRITTEN@@", self.cam.console())
        self.cam.boot()
        files = self.settings_files()
        self.assertEqual(files.pop("setting.bin"), len(SETTING))
        self.assertEqual(self.md5_of("/usr/etc/cfgfiles/setting.bin"), md5(SETTING))
        # What JFFS2 replays of the file cut short: less than the whole.
        self.assertLess(files.get("big", 0), BIG)
        self.run_ok("rm -f /usr/etc/cfgfiles/big && sync")

    def test_80_cut_after_a_delay(self):
        cut = camera.PowerCut(after="@@STARTED@@", delay=CUT_DELAY_S)
        self.cut_during(cut, "echo @@STARTED@@; while :; do date >>/usr/etc/cfgfiles/clock; sync; done")
        self.assertGreaterEqual(cut.fired_s, CUT_DELAY_S)
        self.cam.boot()
        self.assertEqual(self.md5_of("/usr/etc/cfgfiles/setting.bin"), md5(SETTING))
        self.assertNotIn("big", self.settings_files())
        # Whole lines only: each append is one JFFS2 node, there whole or not at all.
        lines = self.run_ok("cat /usr/etc/cfgfiles/clock").splitlines()
        for line in lines:
            self.assertRegex(line, r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d UTC \d{4}$")

    def test_99_images_after_a_clean_end(self):
        if self.cam.proc.poll() is None:
            self.cam.reboot()
        self.assertEqual(self.cam.boots, 4)
        self.assertFalse(self.cam.cut_by_us)


if __name__ == "__main__":
    devicetest.main()
