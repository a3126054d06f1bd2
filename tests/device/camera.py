#!/usr/bin/env python3
"""The emulated camera: qemu's ast2600-evb board (two Cortex-A7) running
Debian's armhf kernel, whose own drivers stand in for the camera's chips
(SPI NOR, nandsim NAND, SD card, the board's watchdog, ftgmac100 "eth0").

Everything the guest runs comes from Debian packages, downloaded with
apt-get into the build tree (never installed), plus our own armhf programs.

The settings storage (JFFS2 on NOR at "/usr/etc") and the SD card persist
in the boot's image files: boot() again after reboot() or a power cut
(cut(), or arm_cut(PowerCut(...)) at a console line, after bytes written or
a delay) sees what the chips held.

As a library: Camera(...).boot(), .run(cmd), .reboot(), .cut(), .wait_exit().
As a command:
  camera.py prepare [--work DIR]
  camera.py run --profile nor|nand [--emmc] [--softdog ARGS] [--bin DIR]
                [--scenario FILE]... [--images DIR] [--segment] [--service log|console]
  camera.py shell --profile nor|nand [--segment] [--no-service] ...
      a prompt on the board's shell, the update service running; a script
      on standard input runs whole and gives its status
"""

import argparse
import fcntl
import glob
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
GUEST_DIR = os.path.join(HERE, "guest")

KERNEL_META_PACKAGE = "linux-image-armmp"
# mtd-utils' tools need only libc and the loader.
PACKAGES = ["busybox-static", "mtd-utils", "libc6"]
MTD_TOOLS = ["mtdinfo", "flash_erase", "flashcp", "nandwrite", "nanddump", "mtdpart",
             "mtd_debug", "nandtest", "lsmtd", "flash_lock", "flash_unlock", "nandflipbits"]
MODULES = ["spi-nor", "spi-aspeed-smc", "nandsim", "softdog", "sdhci-of-aspeed",
           "mdio-aspeed", "ftgmac100", "mtdblock", "jffs2"]
BOARD_DTB = "aspeed-ast2600-evb.dtb"

FLASH_IMAGE_BYTES = 64 << 20  # each SPI NOR chip: the board's models are 64 MiB
NOR_ERASE_BYTES = 4096        # the chips' erase block (spi-nor takes their 4 KiB sectors)
# The camera's settings storage: partition "config" of the second chip
# ("spi1", behind "factory"), a JFFS2 filesystem mounted at "/usr/etc".
# Its index lies beyond the writers' range (0-5), as "factory"'s does.
SETTINGS_OFFSET = 0x100000
SETTINGS_BYTES = 0x400000
SETTINGS_MOUNT = "/usr/etc"
# An empty JFFS2 on NOR: a clean marker at the start of every erase block,
# as `flash_erase --jffs2` leaves it (mkfs.jffs2 takes no erase block under
# 8 KiB). Magic 0x1985, node type 0x2003, length 12, and the header's CRC.
JFFS2_CLEANMARKER = struct.pack("<HHI", 0x1985, 0x2003, 12)
JFFS2_CLEANMARKER += struct.pack("<I", zlib.crc32(JFFS2_CLEANMARKER, 0xffffffff) ^ 0xffffffff)
SD_IMAGE_BYTES = 64 << 20     # qemu wants a power of two
# The eMMC layout the update engine knows, by partition number 1..6.
EMMC_PARTITIONS = [("uboot", 1), ("factory", 1), ("config", 2), ("kernel", 8),
                   ("custom", 16), ("smart", 8)]  # MiB
GUEST_MEMORY = "1G"

# The one deadline of every wait of the harness and the tests (a boot's ready
# line, a command's end, qemu's exit, a peer or a device node coming up): only
# a hang reaches it, so it is far longer than any of them takes on a loaded
# 2-core machine (a boot 14-16 s, the longest command 5 s, seen with eight
# boots at once). tests/support/deadline.h and tests/system/lib.sh hold the
# same base (HANG_GUARD_S in the environment sets it), scaled by 4 in the
# trees that run emulated: the board always does.
HANG_GUARD_BASE_S = int(os.environ.get("HANG_GUARD_S", "60"))
SLOW_TREE_FACTOR = 4
HANG_GUARD_S = HANG_GUARD_BASE_S * SLOW_TREE_FACTOR
# From the guest's "rebooting" line to qemu's exit: 0.3-0.5 s measured, also
# with both host cores taken by other work. The kernel gives the board's
# reset 2 s and then halts for good, so a board still there after this bound
# will not go by itself: qemu is then ended through its monitor.
REBOOT_EXIT_S = 10
# Synced, then said, then done: once the line is seen, every write of the
# guest is in the emulated chips (quit or reset, qemu saves them alike).
REBOOT_COMMAND = "sync; printf '@@%s@@\\n' REBOOTING; reboot -f"
REBOOTING = "@@REBOOTING@@"
DOWNLOAD_TIMEOUT_S = 300
CONSOLE_TAIL_LINES = 60  # printed with every failure
RUN_LOCK = "active.lock"
RUNS_KEPT = 4            # earlier boots' directories (192 MB of images each)
NUDGE_INTERVAL_S = 0.3   # empty lines while a command has not started
GUEST_POLL_S = 0.1       # how often a wait in the guest looks again
UNIX_PATH_MAX = 100      # a socket path longer than sun_path allows goes to /tmp

# The board's own segment: a bridge in a network namespace made for the boot,
# with the host side's address on the bridge and the board's tap on it.
SEGMENT_HOST = "192.168.70.1"
SEGMENT_GUEST = "192.168.70.10"
SEGMENT_PREFIX = 24
SEGMENT_BRIDGE = "br0"
SEGMENT_TAP = "tap0"
SEGMENT_SETUP = (f"set -e; ip link set lo up; ip link add {SEGMENT_BRIDGE} type bridge; "
                 f"ip tuntap add dev {SEGMENT_TAP} mode tap; "
                 f"ip link set {SEGMENT_TAP} master {SEGMENT_BRIDGE}; "
                 f"ip addr add {SEGMENT_HOST}/{SEGMENT_PREFIX} dev {SEGMENT_BRIDGE}; "
                 f"ip link set {SEGMENT_BRIDGE} up; ip link set {SEGMENT_TAP} up;")

# An emergency message of the kernel that lands among a command's output.
KERNEL_LINE = re.compile(r"^\[ *\d+\.\d+\] .*\n", re.M)
READY = re.compile(r"@@READY@@ profile=(\w+)")
INIT_FAILED = re.compile(r"@@INIT-FAILED@@ (.*)")


class CameraError(Exception):
    pass


def log(msg):
    print(f"[camera] {msg}", flush=True)


def default_work_dir():
    return os.environ.get("CAM_DEVICE_WORK", os.path.join(SOURCE_DIR, "build", "device"))


def default_bin_dir():
    return os.environ.get("CAM_ARMHF_BIN", os.path.join(SOURCE_DIR, "build-armhf", "bin"))


def sh(cmd, timeout=HANG_GUARD_S, **kw):
    return subprocess.run(cmd, check=True, timeout=timeout, **kw)


# ---------------------------------------------------------------- preparation

def kernel_package():
    out = subprocess.run(["apt-cache", "depends", f"{KERNEL_META_PACKAGE}:armhf"],
                         capture_output=True, text=True, timeout=HANG_GUARD_S).stdout
    m = re.search(r"Depends: (linux-image-[0-9][^:\s]*-armmp)", out)
    return m.group(1) if m else None


def fetch_debs(work):
    """The .debs, downloaded once into WORK/debs and reused after."""
    debs = os.path.join(work, "debs")
    os.makedirs(debs, exist_ok=True)
    cached_kernel = sorted(glob.glob(os.path.join(debs, "linux-image-*-armmp_*_armhf.deb")))
    wanted = list(PACKAGES)
    if not cached_kernel:
        kpkg = kernel_package()
        if not kpkg:
            raise CameraError(f"apt-cache knows no {KERNEL_META_PACKAGE}:armhf "
                              "(dpkg --add-architecture armhf; apt-get update)")
        wanted.append(kpkg)
    missing = [p for p in wanted
               if not glob.glob(os.path.join(debs, f"{p}_*_armhf.deb"))]
    if missing:
        log(f"downloading {' '.join(missing)}")
        sh(["apt-get", "download", "-q"] + [f"{p}:armhf" for p in missing],
           cwd=debs, timeout=DOWNLOAD_TIMEOUT_S, stdout=subprocess.DEVNULL)
    return sorted(glob.glob(os.path.join(debs, "*.deb")))


def digest(paths, extra=b""):
    h = hashlib.sha256(extra)
    for p in paths:
        h.update(p.encode())
        with open(p, "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def stamped(path, key):
    try:
        with open(path) as f:
            return f.read().strip() == key
    except OSError:
        return False


def unpack(work, debs):
    root = os.path.join(work, "pkgroot")
    stamp = os.path.join(work, "pkgroot.stamp")
    key = digest([], "\n".join(os.path.basename(d) for d in debs).encode())
    if stamped(stamp, key):
        return root
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for d in debs:
        sh(["dpkg-deb", "-x", d, root])
    # The package leaves the dependency lists to its postinst.
    sh(["depmod", "-b", root, kernel_version(root)])
    with open(stamp, "w") as f:
        f.write(key)
    return root


def kernel_version(root):
    found = glob.glob(os.path.join(root, "boot", "vmlinuz-*"))
    if len(found) != 1:
        raise CameraError(f"expected one kernel in {root}/boot, found {found}")
    return os.path.basename(found[0])[len("vmlinuz-"):]


def module_files(root, version):
    """The modules with their dependencies, in load order, as paths in ROOT."""
    files = []
    for m in MODULES:
        out = subprocess.run(["modprobe", "-d", root, "-S", version, "--show-depends", m],
                             capture_output=True, text=True, timeout=HANG_GUARD_S)
        if out.returncode != 0:
            raise CameraError(f"module {m}: {out.stderr.strip()}")
        for line in out.stdout.splitlines():
            if line.startswith("insmod "):
                path = line.split()[1]
                if path not in files:
                    files.append(path)
    return files


def remove_flash_partitions(dtb_in, dtb_out):
    """The board's tree names partitions on the boot chip; without them the
    whole chips appear and the harness lays out the camera's own."""
    shutil.copyfile(dtb_in, dtb_out)
    dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dtb_in],
                         capture_output=True, text=True, check=True, timeout=HANG_GUARD_S).stdout
    path, removed = [], 0
    for line in dts.splitlines():
        s = line.strip()
        m = re.match(r"([\w@,./\-]+) \{$", s)
        if m:
            path.append(m.group(1))
            if path[-1] == "partitions":
                sh(["fdtput", "-r", dtb_out, "/" + "/".join(path[1:])])
                removed += 1
        elif s == "};" and path:
            path.pop()
    if not removed:
        raise CameraError(f"no flash partitions found in {dtb_in}")


def write_cpio(src_root, out_path):
    """An uncompressed newc archive of SRC_ROOT: the kernel unpacks it faster
    under emulation than a compressed one."""
    names = subprocess.run(["find", ".", "-mindepth", "1"], cwd=src_root,
                           capture_output=True, check=True, timeout=HANG_GUARD_S).stdout
    with open(out_path, "wb") as f:
        subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "--owner", "0:0"],
                       cwd=src_root, input=names, stdout=f, check=True, timeout=HANG_GUARD_S)


def build_base_initramfs(work, root, version):
    out = os.path.join(work, "base.cpio")
    stamp = out + ".stamp"
    guest_files = sorted(glob.glob(os.path.join(GUEST_DIR, "*")))
    with open(os.path.join(work, "pkgroot.stamp"), "rb") as f:
        key = digest(guest_files + [os.path.abspath(__file__)], f.read())
    if stamped(stamp, key) and os.path.exists(out):
        return out
    tree = os.path.join(work, "initramfs")
    shutil.rmtree(tree, ignore_errors=True)
    for d in ["bin", "sbin", "usr/bin", "usr/sbin", "lib", "etc", "proc", "sys", "dev",
              "tmp", "run", "var", "root", "cam/bin", "cam/scenarios", "mnt"]:
        os.makedirs(os.path.join(tree, d), exist_ok=True)
    shutil.copy2(os.path.join(root, "bin", "busybox"), os.path.join(tree, "bin", "busybox"))
    applets = subprocess.run(["qemu-arm-static", os.path.join(tree, "bin", "busybox"),
                              "--list-full"], capture_output=True, text=True, check=True,
                             timeout=HANG_GUARD_S).stdout.split()
    for a in applets:
        link = os.path.join(tree, a)
        if not os.path.lexists(link):
            os.makedirs(os.path.dirname(link), exist_ok=True)
            os.symlink("/bin/busybox", link)
    for t in MTD_TOOLS:
        shutil.copy2(os.path.join(root, "usr", "sbin", t), os.path.join(tree, "usr", "sbin", t))
    # The tools' shared libraries: libc and the loader only (checked below).
    libdir = os.path.join(tree, "lib", "arm-linux-gnueabihf")
    os.makedirs(libdir)
    for lib in ["libc.so.6", "ld-linux-armhf.so.3"]:
        shutil.copy2(os.path.join(root, "lib", "arm-linux-gnueabihf", lib), libdir)
    os.symlink("arm-linux-gnueabihf/ld-linux-armhf.so.3",
               os.path.join(tree, "lib", "ld-linux-armhf.so.3"))
    for t in MTD_TOOLS:
        dyn = subprocess.run(["readelf", "-d", os.path.join(tree, "usr", "sbin", t)],
                             capture_output=True, text=True, check=True).stdout
        for need in re.findall(r"\(NEEDED\).*\[(.*)\]", dyn):
            if not os.path.exists(os.path.join(libdir, need)):
                raise CameraError(f"{t} needs {need}, which the initramfs lacks")
    moddir = os.path.join("lib", "modules", version)
    for src in module_files(root, version):
        rel = os.path.relpath(src, root)
        os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
        shutil.copy2(src, os.path.join(tree, rel))
    for f in ["modules.order", "modules.builtin", "modules.builtin.modinfo"]:
        p = os.path.join(root, moddir, f)
        if os.path.exists(p):
            shutil.copy2(p, os.path.join(tree, moddir, f))
    sh(["depmod", "-b", tree, version])
    shutil.copy2(os.path.join(GUEST_DIR, "init"), os.path.join(tree, "init"))
    shutil.copy2(os.path.join(GUEST_DIR, "udhcpc.script"), os.path.join(tree, "etc", "udhcpc.script"))
    with open(os.path.join(tree, "etc", "passwd"), "w") as f:
        f.write("root:x:0:0:root:/root:/bin/sh\n")
    with open(os.path.join(tree, "etc", "group"), "w") as f:
        f.write("root:x:0:\n")
    write_cpio(tree, out)
    with open(stamp, "w") as f:
        f.write(key)
    return out


def prepare(work=None):
    """Kernel, device tree and base initramfs in WORK; returns their paths."""
    work = os.path.abspath(work or default_work_dir())
    os.makedirs(work, exist_ok=True)
    # Boots started together share one preparation.
    with open(os.path.join(work, "prepare.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _prepare_locked(work)


def _prepare_locked(work):
    debs = fetch_debs(work)
    root = unpack(work, debs)
    version = kernel_version(root)
    kernel = os.path.join(root, "boot", f"vmlinuz-{version}")
    dtb = os.path.join(work, "camera.dtb")
    src_dtb = os.path.join(root, "usr", "lib", f"linux-image-{version}", BOARD_DTB)
    if not os.path.exists(dtb) or os.path.getmtime(dtb) < os.path.getmtime(src_dtb):
        remove_flash_partitions(src_dtb, dtb + ".new")
        os.replace(dtb + ".new", dtb)
    initrd = build_base_initramfs(work, root, version)
    return {"kernel": kernel, "dtb": dtb, "initrd": initrd, "version": version}


# ---------------------------------------------------------------- images

def make_flash_image(path, settings=False):
    """A blank chip: every byte 0xff, as erased NOR reads; with SETTINGS, the
    settings partition formatted as an empty JFFS2."""
    block = b"\xff" * (1 << 20)
    with open(path, "wb") as f:
        for _ in range(FLASH_IMAGE_BYTES >> 20):
            f.write(block)
        if settings:
            marked = JFFS2_CLEANMARKER + b"\xff" * (NOR_ERASE_BYTES - len(JFFS2_CLEANMARKER))
            f.seek(SETTINGS_OFFSET)
            f.write(marked * (SETTINGS_BYTES // NOR_ERASE_BYTES))


def make_sd_image(path):
    with open(path, "wb") as f:
        f.truncate(SD_IMAGE_BYTES)
    lines = ["label: gpt"]
    for name, mib in EMMC_PARTITIONS:
        lines.append(f"size={mib}MiB, name={name}")
    sh(["sfdisk", "-q", path], input="\n".join(lines) + "\n", text=True,
       stdout=subprocess.DEVNULL)


def emmc_cmdline():
    parts = ",".join(f"{mib}M({name})" for name, mib in EMMC_PARTITIONS)
    return f"blkdevparts=mmcblk0:{parts}"


def ensure_images(images):
    """Flash and SD images in IMAGES, made when missing, kept otherwise, so
    that a test can boot twice on the same chips and read them on the host."""
    os.makedirs(images, exist_ok=True)
    paths = {k: os.path.join(images, f"{k}.img") for k in ("fmc", "spi1", "sd")}
    for k in ("fmc", "spi1"):
        if not os.path.exists(paths[k]):
            make_flash_image(paths[k], settings=k == "spi1")
    if not os.path.exists(paths["sd"]):
        make_sd_image(paths["sd"])
    return paths


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- the board

# How often a power cut waiting for a count of written bytes looks at qemu's
# counter: at the 4 MiB/s the NOR chip takes under emulation, 16 KiB.
CUT_POLL_S = 0.004


class PowerCut:
    """A moment to cut the board's power: once the console shows AFTER (a
    regular expression; none: from the moment the cut is armed), then at
    once, or DELAY seconds later, or once qemu has written WRITTEN more
    bytes to its images. After the cut, `fired_s` is the time from the
    line (or the arming) to the kill, `bytes` what qemu wrote in between,
    and `line` the console line that started it."""

    def __init__(self, after=None, delay=None, written=None, label=None):
        if delay is not None and written is not None:
            raise ValueError("a cut waits for a delay or for written bytes, not both")
        self.after = after
        self.delay = delay
        self.written = written
        self.label = label or self.describe()
        self.line = None
        self.fired_s = None
        self.bytes = None
        self.error = None
        self._done = threading.Event()
        self._cam = None

    def describe(self):
        when = f"'{self.after}'" if self.after else "arming"
        if self.delay is not None:
            return f"{when} + {self.delay:g} s"
        if self.written is not None:
            return f"{when} + {self.written} bytes written"
        return when

    def start(self, cam):
        self._cam = cam
        self._armed = time.monotonic()
        self._base = cam.written()
        if self.after:
            cam.watch(self.after, self._on_line)
        else:
            self._on_line(None)

    def _on_line(self, m):
        self._line_at = time.monotonic()
        self._line_written = self._cam.written() if self._cam.proc.poll() is None else self._base
        if m is not None:
            text = self._cam.console()
            end = text.find("\n", m.end())
            self.line = text[text.rfind("\n", 0, m.start()) + 1:end if end >= 0 else len(text)]
        if self.delay is None and self.written is None:
            self._fire()
        else:
            threading.Thread(target=self._wait_then_fire, daemon=True).start()

    def _wait_then_fire(self):
        deadline = self._line_at + HANG_GUARD_S
        try:
            if self.delay is not None:
                time.sleep(self.delay)
            else:
                while self._cam.written() - self._line_written < self.written:
                    if self._cam.proc.poll() is not None or time.monotonic() > deadline:
                        self.error = f"qemu wrote fewer than {self.written} bytes after the line"
                        break
                    time.sleep(CUT_POLL_S)
        except OSError as e:  # qemu gone: /proc/PID/io with it
            self.error = f"qemu ended before the cut ({e})"
        self._fire()

    def _fire(self):
        cam = self._cam
        if cam.proc.poll() is None:
            try:
                self.bytes = cam.written() - self._line_written
            except OSError:
                pass
            cam.cut_by_us = True
            os.killpg(cam.proc.pid, signal.SIGKILL)
        elif self.error is None:
            self.error = "qemu ended before the cut"
        self.fired_s = time.monotonic() - self._line_at
        self._done.set()

    def wait(self, timeout=HANG_GUARD_S):
        """Waits until the cut has been made and qemu is gone. False when
        its moment never came (the line never appeared: the board is then
        cut at the hang guard all the same) or qemu ended before it."""
        if not self._done.wait(timeout):
            self.error = f"{self.label}: the moment did not come within {timeout} s"
            self._cam.cut()
            return False
        self._cam.cut()
        return self.error is None

class Camera:
    """One boot of the emulated camera, driven over its serial console."""

    def __init__(self, profile="nor", emmc=False, softdog=None, bin_dir=None,
                 files=None, images=None, work=None, forward=None, name=None,
                 segment=False, service=None, serial=None):
        """profile: "nor" or "nand"; emmc: put "blkdevparts=mmcblk..." on the
        command line; softdog: softdog parameters (e.g. "soft_margin=3"),
        then "/dev/watchdog" is softdog; bin_dir: armhf programs copied to
        /cam/bin (on PATH); files: {guest path: host path} brought in too;
        images: directory of the flash and SD images (made when missing);
        forward: guest ports to forward from 127.0.0.1, as ("tcp", 10008);
        segment: instead of qemu's user network (which carries no broadcast),
        put eth0 on a tap device on a bridge in a network namespace of its
        own: a real L2 segment, reached with in_segment(); service: "log"
        or "console" starts the command server, the module simulator
        (reporting SERIAL) and the update service at boot, as the camera's
        start scripts do, their output in /var/log/NAME.log or on the
        console. The settings storage (JFFS2 at "/usr/etc") and the SD card
        persist in IMAGES: boot() again after reboot() or cut() sees them."""
        self.profile = profile
        self.emmc = emmc
        self.softdog = softdog
        self.bin_dir = bin_dir
        self.files = dict(files or {})
        self.work = os.path.abspath(work or default_work_dir())
        self.name = name or f"{profile}-{os.getpid()}"
        self.run_dir = tempfile.mkdtemp(prefix=f"run-{self.name}-", dir=self._runs_dir())
        self._run_lock = open(os.path.join(self.run_dir, RUN_LOCK), "w")
        fcntl.flock(self._run_lock, fcntl.LOCK_EX)  # held for the life of this process
        self.images = ensure_images(images or os.path.join(self.run_dir, "images"))
        self.forward = list(forward or [("tcp", 10008), ("udp", 10008)])
        self.segment = segment
        self.service = service
        self.serial = serial
        self.ports = {}
        self.boots = 0
        self.console_path = None
        self._sock = None
        self.proc = None
        self._segment = None  # the process that holds the segment from the first boot on
        self.exit_code = None
        self._buf = ""
        self._lock = threading.Lock()
        self._seq = 0
        self._reader = None
        self.rebooted_by_us = False
        self.cut_by_us = False
        self._watches = []  # (compiled pattern, start offset, callback) seen by the console reader

    def _socket_path(self, name):
        path = os.path.join(self.run_dir, name)
        if len(path) > UNIX_PATH_MAX:
            path = os.path.join(tempfile.mkdtemp(prefix="camsock-"), name)
        return path

    def _runs_dir(self):
        """Where each boot keeps its console, images and archive; only the
        newest RUNS_KEPT are kept (a failed one stays there to be read)."""
        d = os.path.join(self.work, "runs")
        os.makedirs(d, exist_ok=True)
        old = sorted(glob.glob(os.path.join(d, "run-*")), key=os.path.getmtime)
        for r in old[:-RUNS_KEPT]:
            # A boot still running holds its directory's lock: leave it.
            try:
                with open(os.path.join(r, RUN_LOCK), "a") as f:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    shutil.rmtree(r, ignore_errors=True)
            except OSError:
                continue
        return d

    # -- console

    def _read_console(self):
        with open(self.console_path, "wb") as logf:
            while True:
                try:
                    data = self._sock.recv(65536)
                except OSError:
                    break
                if not data:
                    break
                logf.write(data)
                logf.flush()
                with self._lock:
                    self._buf += data.decode("utf-8", "replace").replace("\r", "")
                    fired = [w for w in self._watches if w[0].search(self._buf, w[1])]
                    for w in fired:
                        self._watches.remove(w)
                for rx, start, callback in fired:
                    callback(rx.search(self._buf, start))

    def console(self):
        with self._lock:
            return self._buf

    def tail(self, lines=CONSOLE_TAIL_LINES):
        return "\n".join(self.console().splitlines()[-lines:])

    def fail(self, msg):
        qemu_log = ""
        try:
            with open(os.path.join(self.run_dir, "qemu.log"), errors="replace") as f:
                qemu_log = "".join(f.readlines()[-10:])
        except OSError:
            pass
        raise CameraError(f"{msg}\n--- console tail ({self.console_path}) ---\n"
                          f"{self.tail()}\n--- end of console; qemu said ---\n{qemu_log}")

    def wait_for(self, pattern, timeout, start=0, nudge=False):
        """Waits until PATTERN appears in the console after offset START;
        returns the match. Fails when qemu exits first or on time-out.
        NUDGE: send an empty line now and then while waiting."""
        rx = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout
        next_nudge = time.monotonic() + NUDGE_INTERVAL_S
        while True:
            if nudge and time.monotonic() > next_nudge:
                self._write("\n")
                next_nudge = time.monotonic() + NUDGE_INTERVAL_S
            m = rx.search(self.console(), start)
            if m:
                return m
            failed = INIT_FAILED.search(self.console(), start)
            if failed:
                self.fail(f"guest setup failed: {failed.group(1)}")
            if self.proc.poll() is not None:
                self._reader.join(HANG_GUARD_S)
                m = rx.search(self.console(), start)
                if m:
                    return m
                self.fail(f"qemu exited ({self.proc.returncode}) while waiting for {rx.pattern!r}")
            if time.monotonic() > deadline:
                self.fail(f"time-out after {timeout} s waiting for {rx.pattern!r}")
            time.sleep(0.05)

    def _write(self, text):
        try:
            self._sock.sendall(text.encode())
        except OSError as e:
            self.fail(f"console closed ({e})")

    def send(self, text):
        """Types TEXT on the console. The board's emulated UART can hold the
        last bytes of a burst until more input arrives: an empty line after
        it pushes them through (the shell ignores it)."""
        self._write(text)
        time.sleep(0.05)
        self._write("\n")

    # -- lifecycle

    def _overlay(self):
        """A second archive over the base one: our programs and files."""
        tree = os.path.join(self.run_dir, "overlay")
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(os.path.join(tree, "cam", "bin"))
        if self.bin_dir:
            for p in sorted(glob.glob(os.path.join(self.bin_dir, "*"))):
                if os.path.isfile(p) and os.access(p, os.X_OK):
                    shutil.copy2(p, os.path.join(tree, "cam", "bin"))
        for guest, host in self.files.items():
            dst = os.path.join(tree, guest.lstrip("/"))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copy2(host, dst)
        out = os.path.join(self.run_dir, "overlay.cpio")
        write_cpio(tree, out)
        return out

    def boot(self, timeout=HANG_GUARD_S):
        """Powers the board on, from the images of the last boot if there
        was one; returns once its setup printed the ready line."""
        if self.proc and self.proc.poll() is None:
            self.fail("boot() while the board is on")
        self.boots += 1
        suffix = "" if self.boots == 1 else f"-{self.boots}"
        self.console_path = os.path.join(self.run_dir, f"console{suffix}.log")
        self.console_sock = self._socket_path(f"console{suffix}.sock")
        self.monitor_sock = self._socket_path(f"monitor{suffix}.sock")
        with self._lock:
            self._buf = ""
            self._watches = []
        self.exit_code = None
        self.rebooted_by_us = False
        self.cut_by_us = False
        art = prepare(self.work)
        initrd = os.path.join(self.run_dir, "initrd.cpio")
        with open(initrd, "wb") as out:
            for part in (art["initrd"], self._overlay()):
                with open(part, "rb") as f:
                    shutil.copyfileobj(f, out)
        append = "console=ttyS4,115200n8 panic=-1 vmalloc=700M"
        append += f" cam.profile={self.profile} cam.guard={HANG_GUARD_S} cam.epoch={int(time.time())}"
        append += f" cam.settings={SETTINGS_OFFSET:#x}+{SETTINGS_BYTES:#x}"
        if self.service:
            append += f" cam.service={self.service}"
        if self.serial:
            append += f" cam.serial={self.serial}"
        if self.softdog:
            append += f" cam.softdog={self.softdog.replace(' ', ',')}"
        if self.emmc:
            append += " " + emmc_cmdline()
        if self.segment:
            append += f" cam.ip={SEGMENT_GUEST}/{SEGMENT_PREFIX} cam.gw={SEGMENT_HOST}"
            nic = ["-nic", f"tap,ifname={SEGMENT_TAP},script=no,downscript=no"]
        else:
            self.ports = {(proto, gport): free_port() for proto, gport in self.forward}
            fwd = ",".join(f"hostfwd={proto}:127.0.0.1:{hport}-:{gport}"
                           for (proto, gport), hport in self.ports.items())
            nic = ["-nic", "user" + ("," + fwd if fwd else "")]
        cmd = ["qemu-system-arm", "-M", "ast2600-evb", "-m", GUEST_MEMORY, "-smp", "2",
               "-display", "none", "-monitor", "none", "-no-reboot",
               "-qmp", f"unix:{self.monitor_sock},server=on,wait=off",
               "-chardev", f"socket,id=con,path={self.console_sock},server=on,wait=on",
               "-serial", "chardev:con",
               "-accel", "tcg,tb-size=64",
               "-kernel", art["kernel"], "-initrd", initrd, "-dtb", art["dtb"],
               "-append", append,
               "-drive", f"if=mtd,format=raw,file={self.images['fmc']}",
               "-drive", f"if=mtd,format=raw,file={self.images['spi1']}",
               "-drive", f"if=sd,index=2,format=raw,file={self.images['sd']}"] + nic
        if self.segment:
            cmd = ["nsenter", "--target", str(self._segment_holder()), "--net", "--"] + cmd
        with open(os.path.join(self.run_dir, "qemu.cmd"), "a") as f:
            f.write(" ".join(cmd) + "\n")
        started = time.monotonic()
        qemu_log = open(os.path.join(self.run_dir, "qemu.log"), "ab")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=qemu_log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        qemu_log.close()
        self._connect_console(timeout)
        self._reader = threading.Thread(target=self._read_console, daemon=True)
        self._reader.start()
        m = self.wait_for(READY, timeout)
        self.boot_seconds = time.monotonic() - started
        if m.group(1) != self.profile:
            self.fail(f"booted profile {m.group(1)}, wanted {self.profile}")
        return self

    def _segment_holder(self):
        """The pid of the process that holds the board's segment (its network
        namespace, bridge and tap) from the first boot until kill(): the
        board booted again after a cut or a reboot is on the same segment, so
        a tool that ran across the cut reaches it again. It ends with this
        program too (it waits for the end of a pipe that only we hold)."""
        if self._segment is not None and self._segment.poll() is None:
            return self._segment.pid
        self._segment = subprocess.Popen(
            ["unshare", "--net", "--", "sh", "-c", SEGMENT_SETUP + " echo up; exec cat >/dev/null"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True)
        if self._segment.stdout.readline() != b"up\n":
            self._segment.wait(HANG_GUARD_S)
            self.fail(f"the segment could not be made (status {self._segment.returncode})")
        return self._segment.pid

    def net_pid(self):
        """A pid whose network namespace is the board's: its segment's, or
        qemu's on the user network."""
        return self._segment.pid if self.segment and self._segment is not None else self.proc.pid

    def _connect_console(self, timeout):
        """qemu waits for this connection before it starts the board, so
        nothing of the console is lost. (Its stdio console, fed from a pipe,
        holds back the tail of a line until more input arrives.)"""
        deadline = time.monotonic() + timeout
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.console_sock)
                self._sock = s
                return
            except OSError:
                s.close()
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.fail(f"qemu's console socket did not open (qemu.log in {self.run_dir})")
                time.sleep(0.05)

    def in_segment(self, argv, timeout=HANG_GUARD_S, **kw):
        """Runs ARGV on the board's own network segment (the namespace of
        the bridge that its eth0 is on), where the host is SEGMENT_HOST."""
        return subprocess.run(["nsenter", "--target", str(self.net_pid()), "--net", "--"] + argv,
                              timeout=timeout, **kw)

    def host_port(self, guest_port, proto="tcp"):
        return self.ports[(proto, guest_port)]

    def _start(self, cmd, timeout):
        """Types CMD between markers; returns its number and the match of
        its begin marker once the shell has started it. The end marker
        holds its status and the working folder after it."""
        self._seq += 1
        n = self._seq
        start = len(self.console())
        # printf keeps the markers out of any echo of the command line itself.
        # The shell reads its commands from the console: CMD's own input is
        # /dev/null so that it cannot swallow the lines that follow.
        self.send(f"printf '@@%s-%d@@\\n' BEGIN {n}; {{ {cmd}\n}} </dev/null; "
                  f"printf '@@%s-%d:%d:%s@@\\n' END {n} $? \"$PWD\"\n")
        return n, self.wait_for(rf"@@BEGIN-{n}@@\n", timeout, start, nudge=True)

    def run(self, cmd, timeout=HANG_GUARD_S, check=True):
        """Runs CMD in the guest's shell; returns (status, output)."""
        n, b = self._start(cmd, timeout)
        e = self.wait_for(rf"@@END-{n}:(\d+):.*@@", timeout, b.end())
        status = int(e.group(1))
        output = KERNEL_LINE.sub("", self.console()[b.end():e.start()])
        if check and status != 0:
            self.fail(f"guest command failed ({status}): {cmd}\n{output}")
        return status, output

    def run_shown(self, cmd, out):
        """Runs CMD as run() does, for a person: its output written to OUT
        as it comes, no time limit. Ctrl-C (SIGINT) meanwhile interrupts CMD
        on the board, through the console's interrupt character, and leaves
        the board running. (status, working folder after it), or (None, "/")
        when the board went away."""
        n, begin = self._start(cmd, HANG_GUARD_S)
        end_rx = re.compile(rf"@@END-{n}:(\d+):(.*)@@\n")
        marker = f"@@END-{n}:"
        shown = begin.end()
        previous = None
        interrupted = []

        def interrupt(*_):
            interrupted.append(True)
            self._write("\x03")

        if threading.current_thread() is threading.main_thread():
            previous = signal.signal(signal.SIGINT, interrupt)
        try:
            while True:
                text = self.console()
                m = end_rx.search(text, shown)
                upto = m.start() if m else len(text)
                if not m:
                    # Hold back a line that may become the end marker.
                    line = text.rfind("\n", shown, upto)
                    tail = text[(shown if line < 0 else line + 1):upto]
                    if tail and (marker.startswith(tail) or tail.startswith(marker)):
                        upto -= len(tail)
                if upto > shown:
                    out.write(text[shown:upto])
                    out.flush()
                    shown = upto
                if m:
                    if interrupted:
                        out.write("\n")  # past the terminal's "^C"
                    return int(m.group(1)), m.group(2)
                if self.proc.poll() is not None:
                    return None, "/"
                time.sleep(0.05)
        finally:
            if previous is not None:
                signal.signal(signal.SIGINT, previous)

    def out(self, cmd, timeout=HANG_GUARD_S):
        return self.run(cmd, timeout)[1]

    def until(self, condition):
        """Waits in the guest until the shell test CONDITION holds (a device
        node after modprobe, a process started in the background); fails
        at the hang guard, when the guest gives up too and its shell is
        free again."""
        try:
            self.run(f"end=$(($(date +%s) + {HANG_GUARD_S})); until {condition}; do "
                     f"[ $(date +%s) -lt $end ] || break; sleep {GUEST_POLL_S}; done; {condition}")
        except CameraError as e:
            raise CameraError(f"`{condition}` did not hold in the guest within {HANG_GUARD_S} s: {e}") from None

    def reboot(self, timeout=HANG_GUARD_S):
        """Ends the guest with `reboot -f` (`poweroff -f` hangs on this
        board); with -no-reboot qemu then exits. A board that says it is
        rebooting but stays is ended through qemu's monitor."""
        if not self.proc or self.proc.poll() is not None:
            return self.wait_exit(timeout)
        self.rebooted_by_us = True
        start = len(self.console())
        self.send(REBOOT_COMMAND + "\n")
        # Empty lines push the command's tail out of the emulated UART; the
        # line itself can be cut off by the reset, whose exit then counts.
        deadline = time.monotonic() + HANG_GUARD_S
        next_nudge = time.monotonic() + NUDGE_INTERVAL_S
        while self.proc.poll() is None and REBOOTING not in self.console()[start:]:
            if time.monotonic() > deadline:
                self.kill()
                self.fail(f"the guest did not take `reboot -f` within {HANG_GUARD_S} s")
            if time.monotonic() > next_nudge:
                self._nudge()
                next_nudge = time.monotonic() + NUDGE_INTERVAL_S
            time.sleep(0.05)
        try:
            self.exit_code = self.proc.wait(REBOOT_EXIT_S)
        except subprocess.TimeoutExpired:
            log(f"{self.name}: the board said it was rebooting but was still there after "
                f"{REBOOT_EXIT_S} s; quitting qemu through its monitor")
            self._monitor_quit()
        return self.wait_exit(timeout)

    def _nudge(self):
        try:
            self._sock.sendall(b"\n")
        except OSError:
            pass  # qemu has just gone: its exit is what we wait for

    def _monitor_quit(self):
        """Asks qemu to quit (QMP), which ends it as cleanly as a reset."""
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(HANG_GUARD_S)
                s.connect(self.monitor_sock)
                f = s.makefile("rw")
                f.readline()  # the greeting
                for command in ("qmp_capabilities", "quit"):
                    f.write(json.dumps({"execute": command}) + "\n")
                    f.flush()
                    for line in f:
                        reply = json.loads(line)
                        if "error" in reply:
                            self.fail(f"qemu's monitor refused {command}: {reply['error']}")
                        if "return" in reply:
                            break
        except (OSError, ValueError) as e:
            if self.proc.poll() is None:
                log(f"{self.name}: qemu's monitor: {e}")

    def wait_exit(self, timeout):
        """Waits for qemu to exit (a reboot in the guest ends it)."""
        try:
            self.exit_code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            self.fail(f"qemu did not exit within {timeout} s")
        self._reader.join(HANG_GUARD_S)
        return self.exit_code

    def _end_qemu(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(HANG_GUARD_S)
        if self._sock:
            self._sock.close()

    def kill(self):
        """Ends the board, and its segment with it."""
        self._end_qemu()
        if self._segment is not None:
            self._segment.stdin.close()
            self._segment.stdout.close()
            self._segment.wait(HANG_GUARD_S)
            self._segment = None

    # -- power cuts

    def written(self):
        """Bytes qemu has written since it started: its flash and SD images
        (and the few bytes of its console and monitor)."""
        with open(f"/proc/{self.proc.pid}/io") as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
        self.fail("no wchar in /proc/PID/io")

    def cut(self):
        """Power off at once: qemu killed, nothing of the guest's shutdown
        runs. What its chips and card hold is what the images hold."""
        self.cut_by_us = True
        self._end_qemu()
        self._reader.join(HANG_GUARD_S)
        self.exit_code = self.proc.returncode

    def arm_cut(self, cut):
        """Cuts the power when CUT's moment comes (PowerCut); returns at once.
        cut.wait() waits for the cut (and for qemu to be gone)."""
        cut.start(self)
        return cut

    def watch(self, pattern, callback, start=None):
        """Calls CALLBACK(match) from the console reader as soon as PATTERN
        appears after offset START (default: from now)."""
        rx = re.compile(pattern) if isinstance(pattern, str) else pattern
        with self._lock:
            offset = len(self._buf) if start is None else start
            m = rx.search(self._buf, offset)
            if not m:
                self._watches.append((rx, offset, callback))
        if m:
            callback(m)

    def __enter__(self):
        return self.boot()

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            try:
                self.reboot()
            except CameraError:
                pass
        self.kill()
        return False


# ---------------------------------------------------------------- command line

SHELL_SCRIPT = "/tmp/scenario.sh"  # where a scenario read from standard input goes on the board
SHELL_SCRIPT_END = "@@SCENARIO-END@@"


def host_camtool():
    """The host build's camtool: the main tree is the device tree's parent."""
    return os.path.join(os.path.dirname(default_work_dir()), "bin", "camtool")


def write_segment_camtool(cam):
    """A camtool that runs on the board's segment (the network namespace of
    its bridge), for another terminal of this machine. Its path."""
    path = os.path.join(cam.run_dir, "camtool")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n# camtool on the segment of the board started by camera.py\n"
                f"exec nsenter --target {cam.net_pid()} --net -- {host_camtool()} \"$@\"\n")
    os.chmod(path, 0o755)
    return path


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("prepare", help="download and build kernel, tree and initramfs")
    p.add_argument("--work")
    for name in ("run", "shell"):
        r = sub.add_parser(name)
        r.add_argument("--work")
        r.add_argument("--profile", choices=["nor", "nand"], default="nor")
        r.add_argument("--emmc", action="store_true")
        r.add_argument("--softdog")
        r.add_argument("--bin", default=None, help="armhf programs (default: build-armhf/bin)")
        r.add_argument("--images", help="folder of the flash and SD images, kept across boots")
        r.add_argument("--file", action="append", default=[], metavar="GUEST=HOST")
        r.add_argument("--segment", action="store_true",
                       help="eth0 on a bridge of its own (a real broadcast segment), where camtool reaches it")
        r.add_argument("--serial", help="the serial number the module simulator reports")
        r.add_argument("--timeout", type=float, default=HANG_GUARD_S)
        if name == "run":
            r.add_argument("--scenario", action="append", default=[],
                           help="shell script run in the guest; its status is the result")
            r.add_argument("--expect-reset", action="store_true",
                           help="the last scenario makes the board reboot by itself")
            r.add_argument("--service", choices=["log", "console"],
                           help="start the update service at boot, its output in /var/log or on the console")
        else:
            r.add_argument("--no-service", action="store_true",
                           help="do not start the update service (it starts as on a camera)")
    a = ap.parse_args(argv)
    if a.cmd == "prepare":
        print(prepare(a.work))
        return 0
    bin_dir = a.bin or default_bin_dir()
    files = dict(f.split("=", 1) for f in a.file)
    scenarios = getattr(a, "scenario", [])
    for s in scenarios:
        files[f"/cam/scenarios/{os.path.basename(s)}"] = s
    service = getattr(a, "service", None) if a.cmd == "run" else (None if a.no_service else "log")
    cam = Camera(a.profile, a.emmc, a.softdog, bin_dir if os.path.isdir(bin_dir) else None,
                 files, a.images, a.work, segment=a.segment, service=service, serial=a.serial)

    def ended(signum, _frame):
        raise SystemExit(128 + signum)

    # A closed terminal (SIGHUP) or a kill ends the board too, not only this program.
    for signum in (signal.SIGHUP, signal.SIGTERM):
        signal.signal(signum, ended)
    try:
        cam.boot()
        log(f"booted {a.profile} in {cam.boot_seconds:.1f} s; console {cam.console_path}")
        for (proto, gport), hport in cam.ports.items():
            log(f"guest {proto}/{gport} is 127.0.0.1:{hport}")
        if a.segment:
            log(f"eth0 is {SEGMENT_GUEST} on a segment of its own; camtool there: {write_segment_camtool(cam)}")
        if a.cmd == "shell":
            return shell(cam)
        rc = 0
        for i, s in enumerate(scenarios):
            last = i == len(scenarios) - 1
            guest = f"/cam/scenarios/{os.path.basename(s)}"
            if last and a.expect_reset:
                cam.run(f"sh {guest} >/dev/console 2>&1 &")
                code = cam.wait_exit(a.timeout)
                log(f"{os.path.basename(s)}: the board reset by itself (qemu exit {code})")
                return rc
            status, output = cam.run(f"sh {guest}", a.timeout, check=False)
            sys.stdout.write(output)
            log(f"{os.path.basename(s)}: status {status}")
            if status != 0:
                rc = rc or status
                print(f"--- console tail ---\n{cam.tail()}")
        code = cam.reboot()
        log(f"qemu exited with {code}")
        return rc
    except CameraError as e:
        print(f"[camera] FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        cam.kill()


def run_scenario(cam, text, out):
    """Runs the shell script TEXT on the board as one script, its output
    written to OUT as it comes; its status (its last command's), or None
    when the board went away."""
    if SHELL_SCRIPT_END in text:
        raise CameraError(f"a scenario may not contain the line {SHELL_SCRIPT_END}")
    cam.run(f"cat >{SHELL_SCRIPT} <<'{SHELL_SCRIPT_END}'\n{text.rstrip(chr(10))}\n{SHELL_SCRIPT_END}")
    return cam.run_shown(f"sh {SHELL_SCRIPT}", out)[0]


def shell(cam):
    """The board's shell on this terminal. Typed: one command per line, at a
    prompt, its output as it comes; Ctrl-C interrupts the command on the
    board; end of input (Ctrl-D) or `exit` ends the board. Read from a file
    or a pipe: the whole text runs as one script. The exit status is the
    last command's (the script's)."""
    status = 0
    if not sys.stdin.isatty():
        status = run_scenario(cam, sys.stdin.read(), sys.stdout)
        if status is None:
            return 1
        cam.reboot()
        return status
    try:
        import readline  # noqa: F401  (line editing and history for input())
    except ImportError:
        pass
    service = "the update service runs (its log: /var/log/update.log); " if cam.service else ""
    print(f"[camera] {service}commands get no input; Ctrl-C interrupts one; Ctrl-D or `exit` ends the board")
    cwd = "/"
    while cam.proc.poll() is None:
        try:
            line = input(f"camera:{cwd}{f' ({status})' if status else ''}# ")
        except KeyboardInterrupt:
            print()
            continue
        except EOFError:
            print()
            break
        if line.strip() in ("exit", "logout"):
            break
        if not line.strip():
            continue
        status, cwd = cam.run_shown(line, sys.stdout)
        if status is None:
            status = 1
    if cam.proc.poll() is None:
        cam.reboot()
    else:
        log(f"the board is gone (qemu exit {cam.proc.returncode})")
    return status


if __name__ == "__main__":
    sys.exit(main())
