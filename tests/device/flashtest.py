"""Pieces shared by the device tests of the update engine's flash writers:
the camera test with the `flashwrite` program (tests/device/programs)."""

import os
import re

import devicetest


def result(out):
    """The "result=N" line of flashwrite's output, or None."""
    m = re.search(r"^result=(-?\d+)$", out, re.M)
    return int(m.group(1)) if m else None


class FlashCamera(devicetest.CameraTest):
    """IMAGES maps file names to bytes; they are in the guest's /data/."""

    IMAGES = {}

    @classmethod
    def files(cls, tmp):
        out = {}
        for name, data in cls.IMAGES.items():
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.write(data)
            out[f"/data/{name}"] = path
        return out

    def flashwrite(self, args, expect=0):
        """Runs one writer call; its result must be EXPECT. Returns the output."""
        _, out = self.cam.run(f"flashwrite {args} 2>&1", check=False)
        self.assertEqual(result(out), expect, out)
        return out

    def query(self, args):
        """The value a query command of flashwrite prints."""
        return result(self.run_ok(f"flashwrite {args} 2>&1"))
