#!/usr/bin/env python3
"""The power-cut campaign (`make powercut`; not part of `make test`).

The emulated NOR camera, its services started at boot as on a camera, is
updated from an old package to a new one by `camtool update` from the host
side of its segment, and its power is cut (qemu killed) at one of MOMENTS,
spread over the fetch, the check and every item. The board then boots from
the same images and the campaign records what it finds: every file item
old or new byte for byte (the settings storage, JFFS2 at "/usr/etc"), the
raw NOR image, the archive's files, the session in `GET /Update/History`
and in `camtool discover`, and what the `camtool update` that ran across
the cut (the board comes back on the same segment) said at its end; then
it runs the same update again, which must end "ok" with everything new.
One table row per moment.

Every round starts from the same images: the old package installed and
the board shut down cleanly.

  tests/device/powercut.py [--jobs N] [--only K,...] [--keep]
"""

import argparse
import concurrent.futures
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import camera  # noqa: E402
from camera import HANG_GUARD_S, PowerCut  # noqa: E402
from devicetest import digest_in, md5, pattern  # noqa: E402

SERIAL = "1A2B00000013"        # board type 0x1a2b, in the packages' table
BOARD_TYPE = "0x1a2b"
SERVICE_URL = f"http://{camera.SEGMENT_GUEST}:10008"
CURL_MAX_S = 10                # one request to the service
KERNEL_DEVICE = "/dev/mtd3"    # the NOR partition "kernel" of the camera's layout
JOBS = 2                       # rounds at once: each board takes about one core
# camtool update's end after a cut: its missed polls (10, each up to an ARP
# time-out) and its look at History; well under this on a loaded machine.
CAMTOOL_END_S = HANG_GUARD_S

# The packages' items, in table order: (kind, target, old bytes, new bytes).
# The file items write into the settings storage, so they persist; the
# archive unpacks there too.
CONF = "/usr/etc/cfgfiles/camera.conf"
LOGO = "/usr/etc/logo.bin"
VERSION = "/usr/etc/version.txt"
APP = {"usr/etc/app/app.bin": (pattern(96 * 1024, "pc-app-old"), pattern(96 * 1024 + 5, "pc-app-new")),
       "usr/etc/app/app.conf": (b"mode=old\n", b"mode=new\nlevel=2\n")}
ITEMS = [
    ("file", CONF, b"exposure=auto\nname=old\n" * 60, b"exposure=manual\nname=new\n" * 64),
    ("file", LOGO, pattern(200 * 1024, "pc-logo-old"), pattern(240 * 1024 + 3, "pc-logo-new")),  # 4 copy pieces
    ("raw", "kernel", pattern(1024 * 1024 + 77, "pc-kernel-old"), pattern(1536 * 1024 + 11, "pc-kernel-new")),
    ("archive", "app.tar.gz", None, None),
    ("file", VERSION, b"firmware 1.0\n", b"firmware 2.0\n"),
]
ITEM_NAMES = ["camera.conf", "logo.bin", "kernel", "archive", "version.txt"]

ITEM = r"package \[{}\] type = \d+"
FILE_ITEM_END = r"\d+ ---- 9 "  # the end step of a file or archive item
FETCH = r"fetch: tftp"
CHECKED = r"\[Update\]SetBoardType"  # the package's MD5 matched; its items' are checked next
VALIDATING = r"\[2/5\] offset = "     # the check has reached the third item
RAW_WRITES = (4 << 20) + len(ITEMS[2][3])  # the 4 MiB partition erased, the new image written
# The moments: (label, when). The item lines are the application's own
# console lines; bytes are those qemu writes to the flash images (the raw
# image's erase of its 4 MiB partition is 4 MiB of them, then its 1.5 MiB).
MOMENTS = [
    ("fetch, at its start", PowerCut(after=FETCH)),
    ("fetch, 0.5 s in", PowerCut(after=FETCH, delay=0.5)),
    ("fetch, 1.5 s in", PowerCut(after=FETCH, delay=1.5)),
    ("check, the package's MD5 matched", PowerCut(after=CHECKED)),
    ("check, the items' MD5s", PowerCut(after=VALIDATING)),
    ("item 0 (file), at its start", PowerCut(after=ITEM.format(0))),
    ("item 0 (file), at its end", PowerCut(after=ITEM.format(0) + r"[\s\S]*?" + FILE_ITEM_END)),
    ("item 1 (file), at its start", PowerCut(after=ITEM.format(1))),
    ("item 1 (file), 64 KiB written", PowerCut(after=ITEM.format(1), written=64 * 1024)),
    ("item 1 (file), 160 KiB written", PowerCut(after=ITEM.format(1), written=160 * 1024)),
    ("item 2 (raw NOR), at its start", PowerCut(after=ITEM.format(2))),
    ("item 2 (raw NOR), 1 MiB erased", PowerCut(after=ITEM.format(2), written=1 << 20)),
    ("item 2 (raw NOR), erased, writing", PowerCut(after=ITEM.format(2), written=(4 << 20) + (256 << 10))),
    ("item 2 (raw NOR), 1 MiB written", PowerCut(after=ITEM.format(2), written=(5 << 20) + (16 << 10))),
    ("item 2 (raw NOR), its last bytes", PowerCut(after=ITEM.format(2), written=RAW_WRITES - (8 << 10))),
    ("item 3 (archive), at its start", PowerCut(after=ITEM.format(3))),
    ("item 3 (archive), 0.5 s in", PowerCut(after=ITEM.format(3), delay=0.5)),
    ("item 3 (archive), 48 KiB unpacked", PowerCut(after=ITEM.format(3), written=48 * 1024)),
    ("item 4 (file), at its start", PowerCut(after=ITEM.format(4))),
    ("after the last item", PowerCut(after=ITEM.format(4) + r"[\s\S]*?" + FILE_ITEM_END)),
]


def log(msg):
    print(f"[powercut] {msg}", flush=True)


# ---------------------------------------------------------------- packages

def build_packages(tmp, pkgtool):
    """The old and the new package, built with pkgtool: {"old": path, "new": path}."""
    out = {}
    for version, side in (("old", 2), ("new", 3)):
        folder = os.path.join(tmp, version)
        os.makedirs(folder)
        items = []
        for i, (kind, target, *data) in enumerate(ITEMS):
            name = f"item{i}.bin"
            if kind == "archive":
                with tarfile.open(os.path.join(folder, target), "w:gz") as t:
                    for member, contents in APP.items():
                        info = tarfile.TarInfo(member)
                        info.size, info.mode = len(contents[side - 2]), 0o644
                        t.addfile(info, io.BytesIO(contents[side - 2]))
                items.append({"Type": 9, "File": target})
                continue
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data[side - 2])
            items.append({"Type": 8 if kind == "file" else 20, "Target": target, "File": name})
        manifest = os.path.join(folder, "manifest.json")
        with open(manifest, "w") as f:
            json.dump({"BoardTypes": [BOARD_TYPE], "Items": items}, f)
        out[version] = os.path.join(tmp, f"{version}.pkg")
        subprocess.run([pkgtool, "build", manifest, out[version]], check=True, stdout=subprocess.DEVNULL,
                       timeout=HANG_GUARD_S)
    return out


def file_md5(path):
    with open(path, "rb") as f:
        return md5(f.read())


# ---------------------------------------------------------------- one board

class Board:
    """The camera of one round: booted on its own segment from IMAGES."""

    def __init__(self, name, images, bin_dir, work):
        self.cam = camera.Camera("nor", bin_dir=bin_dir, work=work, images=images, segment=True,
                                 service="console", serial=SERIAL, name=name)
        self.camtool = None

    def boot(self):
        self.cam.boot()
        self.camtool = camera.write_segment_camtool(self.cam)
        self.discover()  # the service is up once it answers

    def discover(self):
        """This board's line of `camtool discover --json` (a dictionary),
        once the service answers."""
        deadline = time.monotonic() + HANG_GUARD_S
        while True:
            out = subprocess.run([self.camtool, "discover", "--json"], capture_output=True, text=True,
                                 timeout=HANG_GUARD_S)
            for line in out.stdout.splitlines():
                if line.startswith("{"):
                    found = json.loads(line)
                    if found.get("Address") == camera.SEGMENT_GUEST and found.get("SerialNumber") == SERIAL:
                        return found
            if time.monotonic() > deadline:
                raise camera.CameraError(f"the board did not answer discovery: {out.stdout}{out.stderr}")
            time.sleep(1)

    def start_update(self, package, log_path):
        with open(log_path, "ab") as f:
            return subprocess.Popen([self.camtool, "update", package, camera.SEGMENT_GUEST, "--iface",
                                     camera.SEGMENT_BRIDGE], stdout=f, stderr=subprocess.STDOUT)

    def update(self, package, log_path):
        """A whole `camtool update`: its exit status and its last lines."""
        proc = self.start_update(package, log_path)
        try:
            status = proc.wait(HANG_GUARD_S * 4)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = None
        with open(log_path, errors="replace") as f:
            return status, f.read().strip().splitlines()[-3:]

    def history(self):
        """The sessions of GET /Update/History (newest first), or None when
        the service offers no such resource."""
        out = self.cam.in_segment(["curl", "-s", "-m", str(CURL_MAX_S), f"{SERVICE_URL}/Update/History"],
                                  capture_output=True, text=True)
        try:
            reply = json.loads(out.stdout)
        except ValueError:
            return None
        # The HTTP reply's body is the reply's Data.
        sessions = reply.get("Sessions") if isinstance(reply, dict) else None
        return sessions if isinstance(sessions, list) else None

    def state(self, packages):
        """What the board holds of each item: "old", "new", "missing" or
        "other" (the archive: its files' states joined when they differ)."""
        found = []
        for kind, target, old, new in ITEMS:
            if kind == "archive":
                states = {self.classify(f"/{m}", *APP[m]) for m in APP}
                found.append(states.pop() if len(states) == 1 else "mixed")
            elif kind == "raw":
                found.append(self.classify_raw(old, new))
            else:
                found.append(self.classify(target, old, new))
        return found

    def classify(self, path, old, new):
        status, out = self.cam.run(f"md5sum <{path}", check=False)
        if status != 0:
            return "missing"
        digest = digest_in(out)
        return "old" if digest == md5(old) else "new" if digest == md5(new) else "other"

    def classify_raw(self, old, new):
        for name, data in (("new", new), ("old", old)):
            if digest_in(self.cam.out(f"head -c {len(data)} {KERNEL_DEVICE} | md5sum")) == md5(data):
                return name
        return "other"


# ---------------------------------------------------------------- the rounds

def make_golden(args, packages):
    """Images holding the old package, the board shut down cleanly."""
    golden = os.path.join(args.out, "golden")
    shutil.rmtree(golden, ignore_errors=True)
    board = Board("powercut-golden", golden, args.bin, args.work)
    try:
        board.boot()
        status, tail = board.update(packages["old"], os.path.join(args.out, "golden-update.log"))
        if status != 0:
            raise camera.CameraError(f"the old package did not install: {tail}")
        found = board.state(packages)
        if found != ["old"] * len(ITEMS):
            raise camera.CameraError(f"after the old package the board holds {found}")
        board.cam.reboot()
    finally:
        board.cam.kill()
    return golden


class Round:
    def __init__(self, k, label, cut):
        self.k, self.label, self.cut = k, label, cut
        self.reached = ""
        self.found = []
        self.history = ""
        self.discovered = ""
        self.said = ""
        self.rerun = ""
        self.problems = []

    def row(self):
        found = ", ".join(f"{n} {s}" for n, s in zip(ITEM_NAMES, self.found)) or "-"
        return [str(self.k), self.label, self.reached, found, self.history, self.discovered, self.said,
                self.rerun]


def items_started(console):
    return len(re.findall(r"package \[\d+\] type = \d+", console))


def phase(console):
    """Where the update was when the power went, by its console lines."""
    items = list(re.finditer(r"package \[(\d+)\] type = \d+", console))
    if items:
        ended = re.search(FILE_ITEM_END, console[items[-1].end():])
        return f"item {items[-1].group(1)}" + (" ended" if ended else "")
    if re.search(VALIDATING, console):
        return "checking the items"
    if re.search(CHECKED, console):
        return "check"
    return "fetch" if re.search(FETCH, console) else "before the fetch"


def check_history(rnd, sessions, digest, started, found, when):
    """The newest session after the cut: interrupted, this package, the
    item it reached, every item it says done new on the board."""
    if sessions is None:
        rnd.history = "no History resource"
        rnd.problems.append("GET /Update/History: no sessions")
        return
    if not sessions:
        rnd.history = "empty"
        rnd.problems.append("History empty")
        return
    s = sessions[0]
    done = s.get("ItemsDone")
    # The reason names the item reached: what an installer reads before a reboot.
    rnd.history = f"{s.get('Result')}, {done} of {s.get('Items')} items done" + \
        (f" ({s['Reason']})" if s.get("Reason") else "")
    if s.get("Result") != when or s.get("Md5sum", "").lower() != digest:
        rnd.problems.append(f"History: {s}")
    if when == "interrupted":
        # The journal records an item's start (and with it every item
        # before it done) just after the item's console line: a cut right at
        # that line finds the record of the item before.
        allowed = {max(started - 2, 0), max(started - 1, 0)}
        if done not in allowed:
            rnd.problems.append(f"History: {done} items done, the console showed {started} started")
        elif any(state != "new" for state in found[:done]):
            rnd.problems.append(f"History says {done} done, the board holds {found}")


def check_discovery(rnd, entry, digest):
    """camtool discover's LastUpdate: interrupted, this package."""
    last = entry.get("LastUpdate")
    if not isinstance(last, dict):
        rnd.discovered = "no LastUpdate"
        rnd.problems.append(f"camtool discover: LastUpdate {last!r}")
        return
    rnd.discovered = f"{last.get('Result')}, {str(last.get('Md5sum'))[:8]}..."
    if last.get("Result") != "interrupted" or str(last.get("Md5sum")).lower() != digest:
        rnd.problems.append(f"camtool discover: {last}")


def verdict(log_path):
    """The RESULT and REASON of camtool update's table in LOG_PATH."""
    with open(log_path, errors="replace") as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        if line.split()[:3] == ["DEVICE", "ADDRESS", "RESULT"] and i + 1 < len(lines):
            cells = re.split(r"\s{2,}", lines[i + 1].strip(), maxsplit=4)
            if len(cells) == 5:
                # The camera's reason in brackets is History's, shown beside it.
                return f"{cells[2]}: {re.sub(r' [(].*[)]', '', cells[4])}"
    return "no result table"


def check_verdict(rnd, proc, log_path):
    """camtool update, left running across the cut and the boot: it must
    end, and must not call the update a success."""
    try:
        status = proc.wait(CAMTOOL_END_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        rnd.said = f"still running after {CAMTOOL_END_S} s"
        rnd.problems.append(rnd.said)
        return
    rnd.said = verdict(log_path)
    if status == 0:
        rnd.problems.append(f"camtool update ended 0 across a power cut: {rnd.said}")


def run_round(args, packages, golden, rnd):
    folder = os.path.join(args.out, f"round-{rnd.k:02d}")
    shutil.rmtree(folder, ignore_errors=True)
    images = os.path.join(folder, "images")
    shutil.copytree(golden, images)
    board = Board(f"powercut-{rnd.k:02d}", images, args.bin, args.work)
    digest = file_md5(packages["new"])
    proc = None
    try:
        board.boot()
        board.cam.arm_cut(rnd.cut)
        update_log = os.path.join(folder, "update.log")
        proc = board.start_update(packages["new"], update_log)
        fired = rnd.cut.wait(HANG_GUARD_S * 4)
        # camtool goes on polling: the board comes back on the same segment.
        console = board.cam.console()
        started = items_started(console)
        extra = f", {rnd.cut.bytes / 1024:.0f} KiB written" if rnd.cut.written is not None and rnd.cut.bytes else ""
        rnd.reached = f"{phase(console)} ({rnd.cut.fired_s:.2f} s after the line{extra})"
        if not fired:
            rnd.problems.append(f"cut: {rnd.cut.error}")
        board.boot()
        rnd.found = board.state(packages)
        for (kind, *_), state in zip(ITEMS, rnd.found):
            if kind == "file" and state not in ("old", "new"):
                rnd.problems.append(f"a file item is {state}")
        check_history(rnd, board.history(), digest, started, rnd.found, "interrupted")
        check_discovery(rnd, board.discover(), digest)
        check_verdict(rnd, proc, update_log)
        status, tail = board.update(packages["new"], os.path.join(folder, "rerun.log"))
        after = board.state(packages)
        sessions = board.history()
        rnd.rerun = ("ok" if status == 0 else f"camtool {status}") + ", " + \
            ("everything new" if after == ["new"] * len(ITEMS) else ", ".join(after))
        if status != 0 or after != ["new"] * len(ITEMS):
            rnd.problems.append(f"re-run: status {status}, {after}, {tail}")
        if sessions:
            rnd.rerun += f", History {sessions[0].get('Result')}"
            if sessions[0].get("Result") != "ok":
                rnd.problems.append(f"re-run History: {sessions[0]}")
        board.cam.reboot()
    except camera.CameraError as e:
        rnd.problems.append(str(e).splitlines()[0])
        with open(os.path.join(folder, "error.txt"), "w") as f:
            f.write(str(e))
    finally:
        if proc and proc.poll() is None:
            proc.kill()
        board.cam.kill()
        for p in sorted(os.listdir(board.cam.run_dir)):
            if p.startswith("console") and p.endswith(".log"):
                shutil.copy(os.path.join(board.cam.run_dir, p), folder)
        if not rnd.problems and not args.keep:
            shutil.rmtree(images, ignore_errors=True)
    log(f"{rnd.k:2d} {rnd.label}: {'ok' if not rnd.problems else '; '.join(rnd.problems)}")
    return rnd


def table(rounds):
    head = ["#", "cut", "reached", "found after the boot", "History", "camtool discover",
            "camtool update across the cut", "re-run"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rounds:
        lines.append("| " + " | ".join(c.replace("|", "/") for c in r.row()) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--work", default=camera.default_work_dir())
    ap.add_argument("--bin", default=camera.default_bin_dir())
    ap.add_argument("--out", default=os.path.join(os.path.dirname(camera.default_work_dir()), "powercut"))
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("POWERCUT_JOBS", JOBS)))
    ap.add_argument("--only", help="moments to run, by number (1-20), e.g. 3,11")
    ap.add_argument("--keep", action="store_true", help="keep every round's images")
    args = ap.parse_args()
    chosen = [int(k) for k in args.only.split(",")] if args.only else list(range(1, len(MOMENTS) + 1))
    os.makedirs(args.out, exist_ok=True)
    pkgs_dir = os.path.join(args.out, "packages")
    shutil.rmtree(pkgs_dir, ignore_errors=True)
    os.makedirs(pkgs_dir)
    pkgtool = os.path.join(os.path.dirname(camera.default_work_dir()), "bin", "pkgtool")
    packages = build_packages(pkgs_dir, pkgtool)
    log(f"packages: old {file_md5(packages['old'])}, new {file_md5(packages['new'])}; "
        f"{len(chosen)} cuts, {args.jobs} at a time; rounds in {args.out}")
    started = time.monotonic()
    golden = make_golden(args, packages)
    log(f"the old package installed on the golden images in {time.monotonic() - started:.0f} s")
    rounds = [Round(k, MOMENTS[k - 1][0], MOMENTS[k - 1][1]) for k in chosen]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        list(pool.map(lambda r: run_round(args, packages, golden, r), rounds))
    text = table(rounds)
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(text + "\n")
    print(text)
    failed = [r for r in rounds if r.problems]
    for r in failed:
        print(f"round {r.k} ({r.label}): " + "; ".join(r.problems))
    print(f"{len(rounds) - len(failed)} of {len(rounds)} cuts passed every check "
          f"({time.monotonic() - started:.0f} s; table in {args.out}/table.md)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
