#!/usr/bin/env python3
"""`camera.py shell --segment` as a person uses it, on a terminal of its own
(a pseudo-terminal, as tmux gives one): a prompt, a command's output as it
comes, the services started as on a camera, Ctrl-C typed on the terminal
ending the board's `sleep 100` and not the board (the prompt shows status
130 and keeps the folder), the `camtool` it names finding the board on its
segment, and Ctrl-D ending the board with the last command's status."""

import os
import pty
import re
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import camera  # noqa: E402
import devicetest  # noqa: E402
from camera import HANG_GUARD_S  # noqa: E402

SERIAL = "1A2B00000017"
# The terminal's escapes (readline's bracketed paste, cursor moves), out of
# the way of what is matched.
ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\r")


class Terminal:
    """A program on a pseudo-terminal: what it prints, kept whole, and keys
    typed at it."""

    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvp(argv[0], argv)
        self.text = ""
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.text += ESCAPES.sub("", data.decode(errors="replace"))

    def screen(self):
        with self.lock:
            return self.text

    def wait_for(self, pattern, start=0):
        """The match of PATTERN in what was printed from START on."""
        deadline = time.monotonic() + HANG_GUARD_S
        while True:
            m = re.compile(pattern).search(self.screen(), start)
            if m:
                return m
            if time.monotonic() > deadline:
                raise AssertionError(f"no {pattern!r} on the terminal:\n{self.screen()[-3000:]}")
            time.sleep(0.05)

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def command(self, line, prompt):
        """Types LINE and waits for PROMPT after it; what it printed between."""
        start = len(self.screen())
        self.type(line + "\n")
        echo = self.wait_for(re.escape(line) + r"\n", start)
        end = self.wait_for(re.escape(prompt), echo.end())
        return end.string[echo.end():end.start()]

    def exit_status(self):
        deadline = time.monotonic() + HANG_GUARD_S
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.pid = None
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.1)
        raise AssertionError(f"the shell did not end:\n{self.screen()[-3000:]}")

    def close(self):
        """Closes the terminal, as a closed tmux pane does: the program gets
        SIGHUP and ends its board."""
        os.close(self.fd)
        if self.pid is not None:
            os.kill(self.pid, signal.SIGHUP)
            os.waitpid(self.pid, 0)


class ShellByHand(unittest.TestCase):
    term = None

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(camera.default_bin_dir(), "camprobe")):
            raise unittest.SkipTest(f"no armhf programs in {camera.default_bin_dir()}")
        cls.term = Terminal([sys.executable, os.path.join(camera.HERE, "camera.py"), "shell", "--segment",
                             "--serial", SERIAL])
        cls.term.wait_for(r"camera:/# ")

    @classmethod
    def tearDownClass(cls):
        if cls.term:
            cls.term.close()

    def test_10_prompt_and_services_as_on_a_camera(self):
        self.assertIn("the update service runs", self.term.screen())
        out = self.term.command("pidof update >/dev/null && pidof module-sim >/dev/null && echo services-up",
                                "camera:/# ")
        self.assertEqual(out.strip(), "services-up")

    def test_20_output_as_it_comes_and_ctrl_c_ends_the_command_not_the_board(self):
        start = len(self.term.screen())
        began = time.monotonic()
        # The line is printed by the process that then becomes the sleep, so a
        # Ctrl-C sent once it shows cannot land before the command runs.
        self.term.type("cd /tmp && sh -c 'echo first-line; exec sleep 100'\n")
        # Printed while the command still runs: it cannot end for 100 s.
        self.term.wait_for(r"first-line\n", start)
        self.assertNotIn("camera:/tmp", self.term.screen()[start:])
        self.term.type("\x03")
        self.term.wait_for(re.escape("camera:/tmp (130)# "), start)
        self.assertLess(time.monotonic() - began, 100)
        self.assertEqual(self.term.command("echo alive-$((6 * 7))", "camera:/tmp# ").strip(), "alive-42")

    def test_30_camtool_it_names_finds_the_board(self):
        tool = self.term.wait_for(r"camtool there: (\S+)\n").group(1)
        self.assertEqual(devicetest.discovered(tool, SERIAL)["Address"], camera.SEGMENT_GUEST)

    def test_90_ctrl_d_ends_the_board_with_the_last_status(self):
        self.term.command("false", "camera:/tmp (1)# ")
        self.term.type("\x04")
        self.assertEqual(self.term.exit_status(), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
