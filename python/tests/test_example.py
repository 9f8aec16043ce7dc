"""The example: the live picture in an OpenCV window on an X server of its own (Xvfb), a control
set from a key, the camera given back when q ends it."""

import os
import subprocess
import sys
import time

import numpy
import pytest

from conftest import DEADLINE, SOURCE_DIR


def tool(*command, env):
    return subprocess.run(command, env=env, capture_output=True, timeout=DEADLINE)


@pytest.fixture
def display():
    # -displayfd: Xvfb picks a free display and prints its number once it accepts connections.
    # -noreset: a server that resets as its last client leaves refuses those that connect meanwhile.
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    try:
        assert number, "Xvfb did not start"
        yield ":" + number
    finally:
        server.terminate()
        server.wait(timeout=DEADLINE)


def red_pixels(window, env):
    """Pixels of the window that are the red bar's colour; 0 when it cannot be read yet."""
    shot = tool("import", "-window", window, "rgb:-", env=env)
    if shot.returncode != 0:
        return 0
    pixels = numpy.frombuffer(shot.stdout[: len(shot.stdout) // 3 * 3], numpy.uint8).reshape(-1, 3).astype(int)
    return int(((pixels[:, 0] > 200) & (pixels[:, 1] < 56) & (pixels[:, 2] < 56)).sum())


def line_starting(stream, prefix):
    for line in stream:
        if line.startswith(prefix):
            return line
    return ""


# Under ThreadSanitizer the example's Qt threads (OpenCV's window) report races inside glibc's loader,
# which frees their thread-local blocks of the libraries python3 opened after those threads started
# (frames in ld.so, no suppression narrower than the loader fits); the demo's window test covers
# the window under ThreadSanitizer, and the other configurations run this one.
@pytest.mark.skipif(os.environ.get("TARQEN_SANITIZE") == "thread", reason="reports from inside glibc's loader")
def test_example_shows_the_picture_and_sets_brightness_from_a_key(vcam, display):
    env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env["DISPLAY"] = display
    example = subprocess.Popen(
        [sys.executable, str(SOURCE_DIR / "examples" / "python_preview.py"), "640x480"],
        env=env, stdout=subprocess.PIPE, text=True,
    )
    try:
        assert line_starting(example.stdout, "firmware ").startswith("firmware 0102030400000000; keys:")
        found = tool("xdotool", "search", "--sync", "--name", "^tarqen_cam$", env=env)
        window = found.stdout.split()[0].decode()
        # One bar of a 640x480 picture is 80 x 420 pixels.
        deadline = time.monotonic() + DEADLINE
        while red_pixels(window, env) < 80 * 300:
            assert time.monotonic() < deadline, "the window never showed the red bar"
            time.sleep(0.2)
        tool("xdotool", "windowfocus", "--sync", window, env=env)
        tool("xdotool", "key", "--window", window, "plus", env=env)
        assert line_starting(example.stdout, "brightness ") == "brightness 8\n"
        tool("xdotool", "key", "--window", window, "q", env=env)
        assert example.wait(timeout=DEADLINE) == 0
    finally:
        if example.poll() is None:
            example.kill()
            example.wait()
    assert "ctrl 21 01 0200 0300 2 0800 2" in vcam.lines()
    assert vcam.unbalanced() == ""
