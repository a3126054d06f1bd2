#!/usr/bin/env python3
"""`make demo` as a newcomer sees it: scripts/demo.sh (what the target runs
once the tools are built) in a terminal of tmux, and the screen it leaves:
each step in a line, camtool's discovery table with the camera, one bar
redrawn in place up to "done", the result table, the camera read back with its journal, and
nothing of the build on the screen."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import camera
from devicetest import HANG_GUARD_S

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The boot, the wait for the service's first answer and the update each have
# the hang guard.
DEMO_DEADLINE_S = 3 * HANG_GUARD_S
SCREEN_POLL_S = 0.5
COLUMNS, ROWS = 120, 60
ENDED = re.compile(r"^DEMO-ENDED=(\d+)$", re.M)
# All that may come before the first step: the lines saying where the
# build's output went.
BEFORE_STEPS = re.compile(r"^building the camera's programs for ARM and its boot files "
                          r"\(output in .*/prepare\.log\)\.\.\.$")
MAC = r"[0-9a-f]{2}(?::[0-9a-f]{2}){5}"
GUEST = re.escape(camera.SEGMENT_GUEST)


class Demo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(camera.default_bin_dir(), "camprobe")):
            raise unittest.SkipTest(f"no armhf programs in {camera.default_bin_dir()}")
        cls.tmp = tempfile.mkdtemp(prefix="demo-test-", dir=os.environ.get("CAM_DEVICE_TMP"))
        # A server of its own, so that no other tmux on this machine is touched.
        cls.tmux = ["tmux", "-L", f"demo-test-{os.getpid()}"]
        build = os.environ.get("CAM_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
        armhf = os.path.dirname(camera.default_bin_dir())
        command = (f"cd {SOURCE_DIR} && BUILD={build} ARMHF={armhf} bash scripts/demo.sh; "
                   "echo DEMO-ENDED=$?; exec sleep infinity")
        subprocess.run(cls.tmux + ["new-session", "-d", "-s", "demo", "-x", str(COLUMNS),
                                   "-y", str(ROWS), "bash", "--norc", "-c", command], check=True)
        deadline = time.monotonic() + DEMO_DEADLINE_S
        while not ENDED.search(cls.screen()):
            if time.monotonic() > deadline:
                break
            time.sleep(SCREEN_POLL_S)
        cls.shown = cls.screen()
        with open(os.path.join(cls.tmp, "screen.txt"), "w") as f:
            f.write(cls.shown)
        print(cls.shown, flush=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(cls.tmux + ["kill-server"], stderr=subprocess.DEVNULL)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def screen(cls):
        """The terminal's lines as shown, its scrolled-off history included."""
        out = subprocess.run(cls.tmux + ["capture-pane", "-p", "-J", "-S", "-", "-t", "demo"],
                             capture_output=True, text=True).stdout
        return "\n".join(line.rstrip() for line in out.splitlines()).strip("\n")

    def lines(self):
        return self.shown.splitlines()

    def test_10_ends_in_success(self):
        m = ENDED.search(self.shown)
        self.assertIsNotNone(m, f"the demo had not ended after {DEMO_DEADLINE_S} s")
        self.assertEqual(m.group(1), "0")
        self.assertIn("Demo done.", self.shown)

    def test_20_each_step_in_a_line_and_no_build_output(self):
        steps = [i for i, line in enumerate(self.lines()) if re.match(r"== \d\. \S", line)]
        self.assertEqual([self.lines()[i][:5] for i in steps],
                         ["== 1.", "== 2.", "== 3.", "== 4.", "== 5."])
        before = [line for line in self.lines()[:steps[0]] if line]
        self.assertEqual(len(before), 1, before)
        self.assertRegex(before[0], BEFORE_STEPS)
        for noise in ("[1/", "Building CXX", "Linking CXX", "warning:", "Traceback"):
            self.assertNotIn(noise, self.shown)

    def test_30_discovery_table(self):
        text = self.shown
        self.assertRegex(text, r"(?m)^\$ camtool discover\nADDRESS +MAC +SERIAL +MODEL +VERSION +IFACE +LAST UPDATE$")
        self.assertRegex(text, rf"(?m)^{GUEST} +{MAC} +1A2B00000001 +\S+ +V[\d.]+ +br0 +-$")
        self.assertRegex(text, r"(?m)^1 camera\(s\) answered$")

    def test_40_one_bar_redrawn_to_done_then_the_table(self):
        bars = [line for line in self.lines() if re.search(r"\[[#-]+\]", line)]
        self.assertEqual(len(bars), 1, "the bar is redrawn in place, not once a line")
        self.assertRegex(bars[0], rf"^{MAC} +{GUEST} +\[#+\] +100% done$")
        self.assertRegex(self.shown, r"(?m)^DEVICE +ADDRESS +RESULT +TIME +REASON$")
        self.assertRegex(self.shown, rf"(?m)^{MAC} +{GUEST} +ok +\d+\.\ds +-$")

    def test_50_camera_read_back(self):
        self.assertIn('its partition "kernel" holds the new image: yes', self.shown)
        self.assertIn("/etc/fw-version.txt: firmware 2.0", self.shown)
        self.assertRegex(self.shown, rf"(?m)^\$ camtool history {GUEST}\n"
                                     r"ID +STARTED +ENDED +RESULT +ITEMS +MD5 +REASON\n"
                                     r"\d+ +[\d-]+ [\d:]+ +[\d-]+ [\d:]+ +ok +2/2 +[0-9a-f]{32} +-$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
