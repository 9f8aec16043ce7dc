"""Frames: numpy arrays of the stream's size showing the camera's bars, JPEG bytes, the iterator."""

import os
import subprocess
import threading
import time

import numpy
import pytest
import tarqen_cam

from conftest import DEADLINE, bars_problem, run_python


@pytest.mark.parametrize(
    "width, height, fps, rgb",
    [
        # catches rows and columns swapped, or a stride other than width * 3
        pytest.param(640, 480, 30, False, id="640x480-bgr"),
        pytest.param(1024, 768, 30, False, id="1024x768-bgr"),
        pytest.param(1280, 720, 15, False, id="1280x720-15fps-bgr"),
        # catches rgb=True ignored, or red and blue swapped the wrong way
        pytest.param(1024, 768, 30, True, id="1024x768-rgb"),
    ],
)
def test_frame_is_the_bars_at_the_stream_size(vcam, width, height, fps, rgb):
    with tarqen_cam.Camera(width, height, fps) as camera:
        frame = camera.read(rgb=rgb)
    assert isinstance(frame, numpy.ndarray)
    assert frame.shape == (height, width, 3) and frame.dtype == numpy.uint8
    assert frame.flags.c_contiguous
    assert bars_problem(frame, rgb=rgb) == ""
    assert f"stream start MJPEG {width}x{height} {fps}" in vcam.lines()


@pytest.mark.parametrize(
    "scale, rgb",
    [
        # catches a scale ignored or applied to one side only, a picture upside down, or colours
        # spoiled by the cheaper decode
        pytest.param(1, False, id="full-bgr"),
        pytest.param(2, False, id="half-bgr"),
        pytest.param(4, False, id="quarter-bgr"),
        # catches rgb=True ignored on the lean decode
        pytest.param(2, True, id="half-rgb"),
    ],
)
def test_scaled_frame_is_the_bars_at_that_fraction_of_each_side(vcam, scale, rgb):
    with tarqen_cam.Camera(1024, 768, 30) as camera:
        frame = camera.read(rgb=rgb, scale=scale)
    assert frame.shape == (768 // scale, 1024 // scale, 3) and frame.dtype == numpy.uint8
    assert frame.flags.c_contiguous
    assert bars_problem(frame, rgb=rgb) == ""
    # The grey strip is at the bottom, the bars above it.
    assert abs(frame[-2].mean() - 128) < 24 and frame[-2].std() < 24
    assert frame[1].std() > 64


def test_scale_other_than_one_two_or_four_is_refused(vcam):
    with tarqen_cam.Camera(640, 480, 30) as camera:
        for scale in (0, 3, 8, -2):
            with pytest.raises(ValueError, match="scale must be 1, 2 or 4"):
                camera.read(scale=scale)


@pytest.mark.parametrize(
    "frames",
    [
        pytest.param("good", id="with-tables"),
        # catches JPEG bytes handed out without the Huffman tables the camera left out
        pytest.param("no-huffman", id="without-tables"),
    ],
)
def test_jpeg_bytes_are_a_whole_picture_with_its_huffman_tables(vcam, frames):
    vcam.knob("FRAMES", frames)
    with tarqen_cam.Camera(640, 480, 30) as camera:
        jpeg = camera.read_jpeg()
    assert isinstance(jpeg, bytes)
    assert jpeg[:2] == b"\xff\xd8" and jpeg[-2:] == b"\xff\xd9"
    assert b"\xff\xc4" in jpeg[: jpeg.index(b"\xff\xda")]
    picture = tarqen_cam.decode(jpeg)
    assert picture.shape == (480, 640, 3)
    assert bars_problem(picture) == ""


def test_size_the_camera_does_not_offer_is_refused_before_streaming(vcam):
    camera = tarqen_cam.Camera(1000, 700, 30)
    with pytest.raises(ValueError, match=r"no MJPEG 1000x700 at 30 fps \(MJPEG: 640x480 30,15, 800x600"):
        camera.open()
    assert not camera.is_open
    assert not any(line.startswith("stream start") for line in vcam.lines())


@pytest.mark.parametrize(
    "frames",
    [
        # catches a damaged frame handed out as a picture (grey or garbled), or a crash on it
        pytest.param("corrupt", id="corrupt"),
        pytest.param("truncated", id="truncated"),
        # catches a larger picture decoded into the stream's smaller array
        pytest.param("oversize", id="oversize"),
        pytest.param("garbage", id="garbage"),
    ],
)
def test_damaged_frames_are_passed_over_and_counted(vcam, frames):
    vcam.knob("FRAMES", frames)
    with tarqen_cam.Camera(640, 480, 30) as camera:
        with pytest.raises(tarqen_cam.CameraTimeoutError, match=r"no whole frame arrived within 1 s \(\d+ damaged so far\)"):
            camera.read(timeout=1)
        assert camera.frames_damaged > 0


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_slow_consumer_skips_frames_and_memory_stays_flat(vcam):
    # Unpaced, the camera sends frames as fast as they can be taken: a queue that kept them would
    # grow by megabytes a second.
    vcam.knob("PACE", "0")
    with tarqen_cam.Camera(640, 480, 30) as camera:
        frames = camera.frames()
        for _ in range(5):
            next(frames)
        before = resident_bytes()
        numbers = []
        for _ in range(10):
            skipped = frames.skipped
            next(frames)
            numbers.append(frames.skipped - skipped)
            time.sleep(0.2)
        grown = resident_bytes() - before
    assert all(n > 0 for n in numbers[1:]), numbers
    assert frames.skipped == camera.frames_skipped
    # A sanitizer's allocator keeps freed blocks in quarantine (the arrays among them): there the
    # resident size grows by design, and only the normal build measures it.
    if os.environ.get("TARQEN_SANITIZE", "") == "":
        assert grown < 8 * 1024 * 1024, f"grew by {grown} bytes while skipping {frames.skipped} frames"


def test_iterator_hands_out_each_frame_once_to_a_fast_consumer(vcam):
    # catches the same frame handed out twice, or frames counted as skipped that were handed out
    with tarqen_cam.Camera(640, 480, 30) as camera:
        frames = camera.frames(format="jpeg")
        pictures = [next(frames) for _ in range(20)]
        assert len(pictures) == 20
        assert camera.frames_skipped == frames.skipped


def test_iteration_ends_when_the_camera_is_closed(vcam):
    with tarqen_cam.Camera(640, 480, 30) as camera:
        count = 0
        for frame in camera:
            count += 1
            assert frame.shape == (480, 640, 3)
            if count == 3:
                camera.close()
    assert count == 3
    assert vcam.unbalanced() == ""


def test_camera_leaving_mid_iteration_ends_it_with_an_error(vcam):
    # catches a crash, a hang, or a loop that waits out its timeout for a camera long gone
    vcam.knob("FAIL", "unplug=1.0")
    with tarqen_cam.Camera(640, 480, 30, timeout=DEADLINE) as camera:
        count = 0
        with pytest.raises(tarqen_cam.CameraLostError, match="the camera left the bus"):
            for frame in camera.frames():
                assert frame.shape == (480, 640, 3)
                count += 1
        assert not camera.connected
        assert [tuple(e) for e in camera.events(timeout=0) if e.name.startswith("camera_")] == [("camera_lost", 0)]
    assert count > 0
    assert "unplug" in vcam.lines()
    assert vcam.unbalanced() == ""


def test_with_reconnect_frames_come_again_once_the_camera_is_back(vcam):
    vcam.knob("FAIL", "unplug=1.0,return=0.5,cycles=1")
    connection_events = []
    back = threading.Event()

    def on_event(event):
        if event.name.startswith("camera_"):
            connection_events.append(tuple(event))
        if event.name == "camera_back":
            back.set()

    with tarqen_cam.Camera(640, 480, 30, timeout=DEADLINE, reconnect=True) as camera:
        camera.on_event = on_event
        deadline = time.monotonic() + DEADLINE
        while not back.is_set():
            camera.read()
            assert time.monotonic() < deadline, "the camera never came back"
        assert camera.connected
        assert bars_problem(camera.read()) == ""
    assert connection_events == [("camera_lost", 0), ("camera_back", 1)]
    assert "replug" in vcam.lines()
    assert vcam.unbalanced() == ""


def test_frames_need_an_open_camera(vcam):
    camera = tarqen_cam.Camera()
    with pytest.raises(tarqen_cam.CameraClosedError, match="the camera is not open"):
        camera.read()


# Each reader waits for the others, then reads; the interpreter never imported numpy before.
READERS = """
import sys
import threading
assert "numpy" not in sys.modules
import tarqen_cam
count = {count}
shapes = []
start = threading.Barrier(count)

def reader():
    start.wait()
    for _ in range(3):
        shapes.append(camera.read().shape)

with tarqen_cam.Camera(640, 480, 30) as camera:
    threads = [threading.Thread(target=reader) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
print(len(shapes), sorted(set(shapes)))
"""


# catches the first reads of several threads deadlocking the interpreter: one holds the GIL while
# it waits for numpy to be looked up, the one looking it up waits for the GIL
@pytest.mark.parametrize("count", [2, 8])
def test_threads_read_at_once_from_a_fresh_interpreter(vcam, count):
    program = run_python(READERS.format(count=count), stdout=subprocess.PIPE, text=True)
    try:
        output, _ = program.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{count} threads reading at once did not end within {DEADLINE} s")
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    assert program.returncode == 0
    assert output == f"{3 * count} [(480, 640, 3)]\n"
    assert vcam.unbalanced() == ""
