#!/usr/bin/env python3
"""The demo, as an installer sees it: the emulated camera (an ARM board
under qemu with NOR flash, running the update service as a camera does) on
a LAN segment of its own; from the host side of that segment, `camtool
discover` finds it and `camtool update` installs a firmware package built
with `pkgtool`, with its progress bars; then the camera is looked at, and
`camtool history` reads its journal of updates.

Usage: demo.py [--work DIR] [--bin DIR] [--tools DIR]"""

import argparse
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import camera  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.dirname(SOURCE_DIR)
IMAGE_BYTES = 256 * 1024       # a kernel image for the NOR partition "kernel"
KERNEL_MTD = "/dev/mtd3"       # the NOR profile's partition "kernel"
BOARD_TYPE = "0x1a2b"          # the board type of serial numbers 1A2B...
DEMO_SERIAL = "1A2B00000001"
VERSION_FILE = "/etc/fw-version.txt"
FIRMWARE = "firmware 2.0"
# The service answers discovery once it has loaded the identity (once a
# second): the demo waits for that quietly, up to the hang guard.
READY_POLL_S = 1


def colour():
    """Bold headings only on a terminal that shows them, and not under NO_COLOR."""
    return (sys.stdout.isatty() and not os.environ.get("NO_COLOR")
            and os.environ.get("TERM", "dumb") != "dumb")


BOLD, PLAIN = ("\033[1m", "\033[0m") if colour() else ("", "")


def step(text):
    print(f"\n{BOLD}== {text}{PLAIN}", flush=True)


def note(text):
    for line in str(text).splitlines() or [""]:
        print(f"   {line}", flush=True)


class Demo:
    def __init__(self, cam, tools, folder):
        self.cam = cam
        self.tools = tools
        self.folder = folder

    def shown(self, argv, shown=None):
        """Runs a tool as the installer would type it, in the folder of the
        package, on the camera's segment: the line first, then its own output
        straight to this terminal (so bars redraw in place). Its status."""
        print(f"$ {shown or ' '.join(shlex.quote(a) for a in argv)}", flush=True)
        return self.quiet(argv, capture_output=False).returncode

    def quiet(self, argv, **kw):
        tool = os.path.join(self.tools, argv[0])
        kw.setdefault("capture_output", True)
        return self.cam.in_segment([tool] + argv[1:], cwd=self.folder, text=True, **kw)

    def wait_until_found(self):
        """True once a discovery lists the camera."""
        deadline = time.monotonic() + camera.HANG_GUARD_S
        while time.monotonic() < deadline:
            found = self.quiet(["camtool", "discover", "--json", "--time", "1"])
            if any(json.loads(line).get("Address") == camera.SEGMENT_GUEST
                   for line in found.stdout.splitlines() if line.startswith("{")):
                return True
            time.sleep(READY_POLL_S)
        return False


def run(work, bin_dir, tools):
    step("1. The camera: an ARM board under qemu with NOR flash, on a LAN of its own")
    cam = camera.Camera("nor", bin_dir=bin_dir, work=work, name="demo", segment=True)
    folder = tempfile.mkdtemp(prefix="demo-")
    try:
        note("booting it under emulation (15-60 s, the longest wait of the demo)...")
        cam.boot()
        # The board has no clock of its own: this machine's time, as a
        # camera gets it from its network, so the journal's times are today's.
        cam.out(f"date -u -s @{int(time.time())} >/dev/null")
        # As a camera's init does: the command server, the camera's other
        # modules (simulated here) and the update service.
        cam.out("(sysinit >/tmp/sysinit.log 2>&1 &); "
                f"(module-sim --set Version/SerialNumber={DEMO_SERIAL} >/tmp/module-sim.log 2>&1 &); "
                "(update >/tmp/update.log 2>&1 &)")
        demo = Demo(cam, tools, folder)
        if not demo.wait_until_found():
            note("the camera did not answer a discovery; the end of its service's log:")
            note(cam.run("tail -20 /tmp/update.log", check=False)[1])
            return 1
        note(f"booted in {cam.boot_seconds:.0f} s; its update service is running. This machine is")
        note(f"{camera.SEGMENT_HOST} on that LAN, as an installer's laptop would be: camtool")
        note("broadcasts a question there and every camera's service answers.")

        step("2. Finding the cameras on the LAN")
        if demo.shown(["camtool", "discover"]) != 0:
            return 1

        step("3. A firmware package for its board: a kernel image and a file")
        image = os.urandom(IMAGE_BYTES)
        with open(os.path.join(folder, "kernel.img"), "wb") as f:
            f.write(image)
        manifest = ('{"BoardTypes": ["%s"], "Items": [\n'
                    '  {"Type": 20, "Target": "kernel", "File": "kernel.img"},\n'
                    '  {"Type": 8, "Target": "%s", "Text": "%s\\n"}]}\n'
                    % (BOARD_TYPE, VERSION_FILE, FIRMWARE))
        with open(os.path.join(folder, "fw.json"), "w") as f:
            f.write(manifest)
        print("$ cat fw.json", flush=True)
        print(manifest, end="", flush=True)
        if demo.shown(["pkgtool", "build", "fw.json", "fw.pkg"]) != 0:
            return 1

        step("4. Installing it: camtool serves the package and follows the camera")
        status = demo.shown(["camtool", "update", "fw.pkg", camera.SEGMENT_GUEST])
        print(flush=True)
        note("camtool checked fw.pkg, served it from this machine by TFTP and asked the")
        note("camera to update; the bar followed the camera's stages: accepted, fetching,")
        note("checking (every item's MD5 and the board type), writing, done. TIME is from")
        note("the start to the end; REASON says why a camera failed.")

        step("5. The camera afterwards")
        written = cam.out(f"head -c {IMAGE_BYTES} {KERNEL_MTD} | md5sum").split()[0]
        same = written == hashlib.md5(image).hexdigest()
        note(f"its partition \"kernel\" holds the new image: {'yes' if same else 'NO'}")
        version = cam.run(f"cat {VERSION_FILE}", check=False)[1].strip()
        note(f"{VERSION_FILE}: {version or '(missing)'}")
        note("and the camera keeps a journal of its updates, which camtool reads:")
        if demo.shown(["camtool", "history", camera.SEGMENT_GUEST]) != 0:
            status = status or 1
        cam.run("camprobe watchdog stop", check=False)
        cam.reboot()
        if status != 0 or not same or version != FIRMWARE:
            print("\nThe demo's update did not succeed.", file=sys.stderr)
            return 1
        print("\nDemo done. To try camtool on cameras of your own: make playground "
              "(docs/camtool.md says more).")
        return 0
    except camera.CameraError as e:
        print(f"demo: {e}", file=sys.stderr)
        return 1
    finally:
        cam.kill()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--work", default=camera.default_work_dir())
    ap.add_argument("--bin", default=camera.default_bin_dir(), help="the board's programs (armhf)")
    ap.add_argument("--tools", default=os.path.join(SOURCE_DIR, "build", "bin"),
                    help="this machine's camtool and pkgtool")
    a = ap.parse_args()
    return run(a.work, a.bin, os.path.abspath(a.tools))


if __name__ == "__main__":
    sys.exit(main())
