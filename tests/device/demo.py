#!/usr/bin/env python3
"""The camera demo: boots the emulated NOR camera on a broadcast segment of
its own, starts the command server, the module simulator and the update
service on it, and from the host side of the segment finds the device,
serves it a package by TFTP and starts an update, printing what it sees.

Usage: demo.py [--work DIR] [--bin DIR]"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import camera  # noqa: E402

SERVICE_PORT = 10008
TFTP_PORT = 69                 # the service's tftp client asks the standard port
DISCOVERY_TRIES = 30           # once a second until the identity is loaded
IMAGE_BYTES = 256 * 1024      # a kernel image for the NOR partition "kernel"
PROGRESS_POLLS = 60            # once a second, at most
BOARD_TYPE = "0x1a2b"          # the board type of serial numbers 1A2B...
DEMO_SERIAL = "1A2B00000001"
PKGTOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "bin", "pkgtool")
CURL_TIMEOUT_S = 10
WDT_STATE = "cat /sys/class/watchdog/watchdog0/state"

DISCOVERY_PEER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, sys.argv[1].encode())
s.bind(("0.0.0.0", 10008))
s.settimeout(2)
req = b"GET /Update/Discovery HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
s.sendto(req, ("255.255.255.255", 10008))
try:
    while True:
        data, addr = s.recvfrom(65536)
        if addr[0] != sys.argv[2] and data != req:
            print(addr[0]); print(data.decode(errors="replace")); break
except socket.timeout:
    sys.exit(1)
"""


def step(text):
    print(f"\n\033[1m== {text}\033[0m", flush=True)


def note(text):
    for line in str(text).splitlines() or [""]:
        print(f"   {line}", flush=True)


class Demo:
    def __init__(self, cam):
        self.cam = cam
        self.base = f"http://{camera.SEGMENT_GUEST}:{SERVICE_PORT}"

    def curl(self, method, path, body=None):
        """curl on the board's segment: (HTTP status, parsed body or text)."""
        argv = ["curl", "-s", "-m", str(CURL_TIMEOUT_S), "-X", method, "-w", "\n%{http_code}",
                self.base + path]
        if body is not None:
            argv[1:1] = ["--data-binary", json.dumps(body)]
        out = self.cam.in_segment(argv, capture_output=True, text=True).stdout
        text, _, code = out.rpartition("\n")
        try:
            return code, json.loads(text)
        except ValueError:
            return code, text

    def discover(self):
        """Broadcast first, as a tool that does not know the address would;
        the TCP resource answers the same question where UDP has no answer."""
        peer = self.cam.in_segment(["python3", "-c", DISCOVERY_PEER, camera.SEGMENT_BRIDGE,
                                    camera.SEGMENT_HOST], capture_output=True, text=True)
        if peer.returncode == 0:
            note("broadcast GET /Update/Discovery answered by " + peer.stdout.splitlines()[0])
        else:
            note("no answer to a broadcast on UDP 10008 yet (the UDP discovery service lands "
                 "later); asking over TCP")
        for _ in range(DISCOVERY_TRIES):
            code, body = self.curl("GET", "/Update/Discovery")
            if code == "200" and isinstance(body, dict) and body.get("SerialNumber"):
                return body
            time.sleep(1)
        return None


def run(work, bin_dir):
    step("1. The camera: qemu ast2600-evb, Debian's armhf kernel, NOR profile")
    cam = camera.Camera("nor", bin_dir=bin_dir, work=work, name="demo", segment=True)
    tftp_root = tempfile.mkdtemp(prefix="demo-tftp-")
    try:
        cam.boot()
        note(f"booted in {cam.boot_seconds:.1f} s; console in {cam.console_path}")
        note(cam.out("cat /proc/mtd"))
        note(f"eth0: {cam.out('ip -4 -o addr show dev eth0').split()[3]} on a bridge, "
             f"the host side is {camera.SEGMENT_HOST}")

        step("2. Command server, module simulator and the update service on the board")
        cam.out("(sysinit >/tmp/sysinit.log 2>&1 &); "
                f"(module-sim --set Version/SerialNumber={DEMO_SERIAL} --log /tmp/modules.log >/tmp/module-sim.log 2>&1 &); "
                "(update >/tmp/update.log 2>&1 &)")
        time.sleep(2)
        note(cam.out("ps | grep -E 'sysinit|module-sim|update$' | grep -v grep"))

        step("3. Finding the device from the host")
        demo = Demo(cam)
        found = demo.discover()
        if not found:
            note("the device did not answer discovery; service log:")
            note(cam.run("cat /tmp/update.log", check=False)[1])
            return 1
        for key in ("DeviceName", "SerialNumber", "Ipv4", "Netmask", "Gateway", "Mac", "UpdatePort"):
            note(f"{key}: {found.get(key)}")

        step(f"4. A package on the host's TFTP server ({camera.SEGMENT_HOST}:{TFTP_PORT})")
        image = os.urandom(IMAGE_BYTES)
        with open(os.path.join(tftp_root, "kernel.img"), "wb") as f:
            f.write(image)
        with open(os.path.join(tftp_root, "manifest.json"), "w") as f:
            json.dump({"BoardTypes": [BOARD_TYPE], "Items": [
                {"Type": 20, "Target": "kernel", "File": "kernel.img"},
                {"Type": 8, "Target": "/tmp/demo/version.txt", "Text": "firmware 2.0\n"}]}, f)
        pkg = os.path.join(tftp_root, "fw.pkg")
        subprocess.run([PKGTOOL, "build", os.path.join(tftp_root, "manifest.json"), pkg],
                       check=True, stdout=subprocess.DEVNULL, cwd=tftp_root)
        note(subprocess.run([PKGTOOL, "verify", "--board", BOARD_TYPE, pkg], check=True,
                            capture_output=True, text=True).stdout.strip())
        with open(pkg, "rb") as f:
            package = f.read()
        digest = hashlib.md5(package).hexdigest()
        cam.out("mkdir -p /tmp/demo")
        tftpd = subprocess.Popen(
            ["nsenter", "--target", str(cam.net_pid()), "--net", "--", "/usr/sbin/in.tftpd",
             "--listen", "--foreground", "--address", f"{camera.SEGMENT_HOST}:{TFTP_PORT}",
             "--secure", "--user", "root", tftp_root], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        try:
            note(f"fw.pkg: a 256 KiB image for the NOR partition \"kernel\" and a file, "
                 f"{len(package)} bytes, MD5 {digest}, board type {BOARD_TYPE}")

            step("5. The update: POST /Update/Start, then polling the session once a second")
            code, body = demo.curl("POST", "/Update/Start",
                                   {"TransMode": 2, "FilePath": "fw.pkg", "FileSize": len(package),
                                    "Md5sum": digest, "TftpServer": camera.SEGMENT_HOST})
            note(f"HTTP {code}: {json.dumps(body)}")
            note(f"board watchdog: {cam.out(WDT_STATE).strip()} (switched off for the session)")
            uri = body.get("Uri") if isinstance(body, dict) else None
            result = None
            if uri:
                for i in range(PROGRESS_POLLS):
                    time.sleep(1)
                    code, status = demo.curl("GET", uri)
                    note(f"after {i + 1} s: {json.dumps(status)}")
                    if isinstance(status, dict) and (status.get("Partial") == 7 or status.get("Status", 0) != 0):
                        result = status
                        break
            if result and result.get("Partial") == 7 and result.get("Status") == 0:
                written = cam.out(f"head -c {IMAGE_BYTES} /dev/mtd3 | md5sum").split()[0]
                note(f"result: success; /dev/mtd3 \"kernel\" now holds the image: "
                     f"{'yes' if written == hashlib.md5(image).hexdigest() else 'NO'}")
                note(f"/tmp/demo/version.txt: {cam.out('cat /tmp/demo/version.txt').strip()}")
                note(f"board watchdog: {cam.out(WDT_STATE).strip()} (re-armed at the end of the session)")
            else:
                note(f"result: the update did not succeed: {json.dumps(result)}; service log tail:")
                note(cam.run("tail -20 /tmp/update.log", check=False)[1])
            cam.out("camprobe watchdog stop")
        finally:
            tftpd.terminate()
            tftpd.wait(10)

        step("6. Ending the board")
        code = cam.reboot()
        note(f"reboot -f: qemu exited with {code}")
        print("\nCamera demo done.")
        return 0
    except camera.CameraError as e:
        print(f"demo: {e}", file=sys.stderr)
        return 1
    finally:
        cam.kill()
        shutil.rmtree(tftp_root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--work", default=camera.default_work_dir())
    ap.add_argument("--bin", default=camera.default_bin_dir())
    a = ap.parse_args()
    return run(a.work, a.bin)


if __name__ == "__main__":
    sys.exit(main())
