"""The module's test support: the virtual camera's knobs and transcript, the colour-bar check."""

import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("TARQEN_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
# One deadline for every wait, as the C++ tests' kDeadline.
DEADLINE = 60.0


def _bars():
    """The bars as the virtual camera draws them, read from its own header (colour_bars.h)."""
    text = (SOURCE_DIR / "virtual_camera" / "colour_bars.h").read_text()
    colours = text[text.index("kBars = {") : text.index("}}};")]
    names = text[text.index("kBarNames = {") :]
    names = names[: names.index("};")]
    return list(zip(re.findall(r'"(\w+)"', names), [tuple(map(int, c)) for c in re.findall(r"\{(\d+), (\d+), (\d+)\}", colours)]))


BARS = _bars()


def bars_problem(frame, rgb=False, tolerance=24):
    """'' when each of the eight bars shows its colour in a block in its middle; else which is wrong."""
    height, width, _ = frame.shape
    y0 = height * 7 // 16
    half = max(1, width // 64)
    for bar, (name, want) in enumerate(BARS):
        x0 = (2 * bar + 1) * width // 16
        block = frame[y0 - half : y0 + half + 1, x0 - half : x0 + half + 1].reshape(-1, 3).mean(axis=0)
        got = tuple(int(v) for v in (block if rgb else block[::-1]))
        if any(abs(g - w) > tolerance for g, w in zip(got, want)):
            return f"bar {bar} ({name}): expected R,G,B {want}, got {got}"
    return ""


class VirtualCamera:
    """The virtual camera of this test's process: knobs (environment, read when the first camera
    connection starts) and the transcript of every request (TARQEN_VCAM_LOG). `environment` is
    another program's, for the transcript of a camera that program drives."""

    def __init__(self, log, environment=os.environ):
        self.log = log
        environment["TARQEN_VCAM_LOG"] = str(log)

    def knob(self, name, value):
        os.environ["TARQEN_VCAM_" + name] = value

    def lines(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            if predicate(self.lines()):
                return
            time.sleep(0.05)
        pytest.fail(f"the camera's transcript never showed {what}:\n" + "\n".join(self.lines()[-20:]))

    def unbalanced(self):
        """What the program kept of the camera: '' when every handle, stream and kernel driver
        taken was given back. A camera that leaves the bus takes its interfaces with it: a driver
        detached before then has nothing to be given back to."""
        lines = self.lines()
        problems = []
        for taken, given in (("open", "close"), ("stream start", "stream stop")):
            count_taken = sum(1 for line in lines if line == taken or line.startswith(taken + " "))
            count_given = sum(1 for line in lines if line == given or line.startswith(given + " "))
            if count_taken != count_given:
                problems.append(f"{count_taken} '{taken}' but {count_given} '{given}'")
        detached = set()
        for line in lines:
            if line.startswith("detach "):
                detached.add(line.split()[1])
            elif line.startswith("attach "):
                detached.discard(line.split()[1])
            elif line == "unplug":
                detached.clear()
        if detached:
            problems.append("interfaces left without their kernel driver: " + ", ".join(sorted(detached)))
        if not any(line.startswith("stream start") for line in lines):
            problems.append("no stream was started")
        return "; ".join(problems)


@pytest.fixture
def vcam(tmp_path):
    return VirtualCamera(tmp_path / "transcript")


def run_python(script, **popen):
    """Starts `script` in an interpreter of its own, with this one's environment (the module and
    the virtual camera included). SIGINT is Python's KeyboardInterrupt there even when this test
    runs in a background job, which the shell starts with SIGINT ignored."""
    return subprocess.Popen(
        [sys.executable, "-c", script], preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL), **popen
    )
