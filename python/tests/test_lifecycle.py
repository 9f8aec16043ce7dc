"""The camera given back on every way out; one Camera object per process; errors with their cause."""

import multiprocessing
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
import tarqen_cam

from conftest import DEADLINE, VirtualCamera, run_python


def test_camera_is_given_back_after_with(vcam):
    with tarqen_cam.Camera(640, 480, 30) as camera:
        camera.read()
        assert camera.is_open
    assert not camera.is_open
    assert vcam.unbalanced() == ""


def test_camera_is_given_back_after_an_exception_in_with(vcam):
    with pytest.raises(ZeroDivisionError):
        with tarqen_cam.Camera(640, 480, 30) as camera:
            camera.read()
            1 / 0
    assert not camera.is_open
    assert vcam.unbalanced() == ""


def test_camera_is_given_back_when_the_object_goes_away(vcam):
    camera = tarqen_cam.Camera(640, 480, 30)
    camera.open()
    camera.read()
    del camera
    assert vcam.unbalanced() == ""
    # and the process's camera is free for a new object
    with tarqen_cam.Camera(640, 480, 30) as again:
        again.read()


# Programs that end in other ways, each in an interpreter of its own. Each prints "streaming" once it
# has a frame; the test then interrupts it where that is the way out being tested.
ENDINGS = [
    # catches a KeyboardInterrupt that leaves the camera claimed
    pytest.param(
        """
        with tarqen_cam.Camera(640, 480, 30) as camera:
            for frame in camera:
                if not started:
                    print("streaming", flush=True)
                    started = True
        """,
        {},
        True,
        -signal.SIGINT,
        id="keyboard-interrupt-in-frame-loop",
    ),
    # catches a frame wait that Ctrl-C cannot end: no whole frame ever comes
    pytest.param(
        """
        with tarqen_cam.Camera(640, 480, 30) as camera:
            print("streaming", flush=True)
            camera.read(timeout=float("inf"))
        """,
        {"FRAMES": "garbage"},
        True,
        -signal.SIGINT,
        id="keyboard-interrupt-in-a-wait-without-end",
    ),
    pytest.param(
        """
        camera = tarqen_cam.Camera(640, 480, 30)
        camera.open()
        camera.read()
        print("streaming", flush=True)
        while True:
            camera.read()
        """,
        {},
        True,
        -signal.SIGINT,
        id="keyboard-interrupt-without-with",
    ),
    # catches an interpreter exit that leaves the camera to the library's own exit handler, after
    # Python has gone, or hangs on the events' thread
    pytest.param(
        """
        camera = tarqen_cam.Camera(640, 480, 30)
        camera.open()
        camera.on_event = lambda event: None
        camera.read()
        print("streaming", flush=True)
        """,
        {},
        False,
        0,
        id="interpreter-exit-without-with",
    ),
    pytest.param(
        """
        camera = tarqen_cam.Camera(640, 480, 30)
        camera.open()
        camera.read()
        print("streaming", flush=True)
        sys.exit(3)
        """,
        {},
        False,
        3,
        id="sys-exit-without-with",
    ),
]


@pytest.mark.parametrize("body, knobs, interrupt, status", ENDINGS)
def test_camera_is_given_back_when_the_program_ends(vcam, body, knobs, interrupt, status):
    for name, value in knobs.items():
        vcam.knob(name, value)
    script = "import sys\nimport tarqen_cam\nstarted = False\n" + textwrap.dedent(body)
    # The default SIGINT handler is Python's: KeyboardInterrupt, then the exit status of a SIGINT.
    program = run_python(script, stdout=subprocess.PIPE, text=True)
    try:
        assert program.stdout.readline() == "streaming\n"
        if interrupt:
            program.send_signal(signal.SIGINT)
        assert program.wait(timeout=DEADLINE) == status
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    assert vcam.unbalanced() == ""


FORKED = "^the camera belongs to process {}, which this process was forked from: a forked process cannot use it$"

# Forks while the camera streams, with a callback's thread running; the child tries the camera and
# ends as a script does, through the interpreter's exit; the parent streams on. Only one of the two
# prints at a time: print() may write a line in pieces, which the other's line would split.
FORK = """
import os
import sys
import tarqen_cam
camera = tarqen_cam.Camera(640, 480, 30)
camera.open()
camera.on_event = lambda event: None
camera.read()
print("parent:", os.getpid(), flush=True)
child = os.fork()
if child == 0:
    try:
        camera.read()
    except tarqen_cam.CameraClosedError as error:
        print("child:", error, flush=True)
    sys.exit(0)
_, status = os.waitpid(child, 0)
print("child ended:", os.waitstatus_to_exitcode(status), flush=True)
shapes = {camera.read().shape for _ in range(5)}
print("after:", shapes, flush=True)
"""


# GCC 12's AddressSanitizer runtime takes no lock around fork() (it intercepts only vfork), so a
# child forked while one of the parent's threads is inside the sanitizer's allocator waits for ever
# on its first allocation: seen on two busy cores. The plain and ThreadSanitizer builds run these.
fork_safe_runtime = pytest.mark.skipif(os.environ.get("TARQEN_SANITIZE") == "address",
                                       reason="GCC 12's AddressSanitizer allocator is not fork-safe")


# catches a child that waits 10 s at exit for the parent's connection (or for ever for the
# callback's thread), one that stops the parent's stream, and one whose reads wait for frames
@fork_safe_runtime
def test_a_forked_child_leaves_the_parents_camera_alone(vcam):
    program = run_python(FORK, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        output, errors = program.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the forked child or its parent did not end within {DEADLINE} s")
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    assert program.returncode == 0, errors
    said = dict(line.split(": ", 1) for line in output.splitlines())
    assert said.keys() == {"parent", "child", "child ended", "after"}, output
    assert re.match(FORKED.format(said["parent"]), said["child"]), said["child"]
    assert said["child ended"] == "0" and said["after"] == "{(480, 640, 3)}"
    assert "did not end" not in errors and "not released" not in errors, errors
    assert vcam.lines().count("stream stop") == 1
    assert vcam.unbalanced() == ""


def use_in_forked_child(camera, results):
    """What a child made by multiprocessing's fork meets when it uses the parent's camera. The
    results go through a pipe, which starts no thread (ThreadSanitizer ends a forked child that
    starts one)."""
    for what, use in [
        ("read", camera.read),
        ("brightness", lambda: camera.brightness),
        ("frames", lambda: next(iter(camera))),
        ("events", lambda: next(camera.events(timeout=0))),
        ("open", camera.open),
        ("new camera", lambda: tarqen_cam.Camera(640, 480, 30)),
    ]:
        try:
            use()
            results.send((what, "no error"))
        except Exception as error:
            results.send((what, type(error).__name__, str(error)))
    results.send(("is_open", camera.is_open, camera.connected))
    camera.close()
    results.send(("closed",))


# catches a child's reads that wait for frames that never come, iteration that ends silently, and
# a child that gives the parent's camera back or waits for the parent's connection to end
@fork_safe_runtime
def test_a_child_made_by_multiprocessing_fork_cannot_use_the_camera(vcam):
    context = multiprocessing.get_context("fork")
    results, child_end = context.Pipe(duplex=False)
    with tarqen_cam.Camera(640, 480, 30, timeout=DEADLINE) as camera:
        camera.read()
        child = context.Process(target=use_in_forked_child, args=(camera, child_end))
        child.start()
        got = []
        while len(got) < 8 and results.poll(DEADLINE):
            got.append(results.recv())
        child.join(timeout=DEADLINE)
        assert child.exitcode == 0
        for _ in range(5):
            assert camera.read().shape == (480, 640, 3)
    forked = FORKED.format(os.getpid())
    for what, *outcome in got[:5]:
        assert outcome[0] == "CameraClosedError" and re.match(forked, outcome[1]), (what, outcome)
    assert got[5][:2] == ("new camera", "CameraInUseError") and re.match(forked, got[5][2]), got[5]
    assert got[6:] == [("is_open", False, False), ("closed",)]
    assert vcam.lines().count("stream stop") == 1
    assert vcam.unbalanced() == ""


def test_second_camera_object_is_refused(vcam):
    first = tarqen_cam.Camera(640, 480, 30)
    with pytest.raises(tarqen_cam.CameraInUseError, match="another Camera object of this process holds the camera"):
        tarqen_cam.Camera(640, 480, 30)
    with first:
        with pytest.raises(tarqen_cam.CameraInUseError):
            tarqen_cam.Camera(800, 600, 30)
        first.read()
    # Closed, the first no longer holds it.
    with tarqen_cam.Camera(800, 600, 30) as second:
        assert second.read().shape == (600, 800, 3)
    assert vcam.unbalanced() == ""


# Holds the camera in a program of its own and reads five fresh frames at each line on its standard
# input, until that input ends.
HOLDER = """
import sys
import tarqen_cam
with tarqen_cam.Camera(640, 480, 30) as camera:
    camera.read()
    print("streaming", flush=True)
    for _ in sys.stdin:
        for _ in range(5):
            camera.read()
        print("streamed on", flush=True)
"""


# catches a camera held by another program reported as refused or waited on until the timeout, an
# open that takes or gives back something of the holder's, and a camera that stays refused after
# the holder has ended
def test_camera_held_by_another_program_is_in_use(vcam, tmp_path):
    vcam.knob("CAMERAS", "VC0001")
    vcam.knob("LOCK_DIR", str(tmp_path / "locks"))
    holder_environment = dict(os.environ)
    holder_camera = VirtualCamera(tmp_path / "holder", holder_environment)
    holder = run_python(HOLDER, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=holder_environment)
    try:
        assert holder.stdout.readline() == "streaming\n"
        camera = tarqen_cam.Camera(640, 480, 30, timeout=DEADLINE)
        with pytest.raises(tarqen_cam.CameraInUseError, match="^the camera is in use by another program$"):
            camera.open()
        assert not camera.is_open
        assert [line for line in vcam.lines() if line not in ("open", "close")] == []
        assert vcam.lines().count("open") == vcam.lines().count("close")

        holder.stdin.write("more\n")
        holder.stdin.flush()
        assert holder.stdout.readline() == "streamed on\n"
        streaming = holder_camera.lines()
        streaming = streaming[streaming.index("stream start MJPEG 640x480 30") :]
        assert [line for line in streaming if line.startswith(("attach", "stream stop", "close"))] == []
        holder.stdin.close()
        assert holder.wait(timeout=DEADLINE) == 0
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    assert holder_camera.unbalanced() == ""

    with camera:
        assert camera.read().shape == (480, 640, 3)
    assert vcam.unbalanced() == ""


# catches a reconnecting open that is refused at once, one that gives up before its timeout or
# takes anything from the holder while it waits, and one that does not take the camera once free
def test_reconnecting_open_waits_for_a_camera_another_program_holds(vcam, tmp_path):
    vcam.knob("CAMERAS", "VC0001")
    vcam.knob("LOCK_DIR", str(tmp_path / "locks"))
    holder_environment = dict(os.environ)
    holder_camera = VirtualCamera(tmp_path / "holder", holder_environment)
    holder = run_python(HOLDER, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=holder_environment)
    try:
        assert holder.stdout.readline() == "streaming\n"
        impatient = tarqen_cam.Camera(640, 480, 30, timeout=1.5, reconnect=True)
        started = time.monotonic()
        with pytest.raises(tarqen_cam.CameraInUseError, match="^the camera is in use by another program \\(waited 1.5 s\\)$"):
            impatient.open()
        assert time.monotonic() - started >= 1.5
        impatient.close()

        camera = tarqen_cam.Camera(640, 480, 30, timeout=DEADLINE, reconnect=True)
        outcome = []
        opening = threading.Thread(target=lambda: outcome.append(camera.open()))
        looked = vcam.lines().count("open")
        opening.start()
        # The wait looks at the camera once a second, each time with a handle it closes again.
        vcam.wait_for(lambda lines: lines.count("open") >= looked + 2, "the open's second look at the camera")
        holder.stdin.write("more\n")
        holder.stdin.flush()
        assert holder.stdout.readline() == "streamed on\n"
        assert opening.is_alive() and outcome == []
        holder.stdin.close()
        assert holder.wait(timeout=DEADLINE) == 0
        opening.join(timeout=DEADLINE)
        assert outcome == [None]
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    streaming = holder_camera.lines()
    streaming = streaming[streaming.index("stream start MJPEG 640x480 30") :]
    # Nothing given back to the system before the holder's own stop.
    given_back = [line for line in streaming if line.startswith(("attach", "stream stop"))]
    assert given_back[0] == "stream stop" and given_back.count("stream stop") == 1, given_back
    assert holder_camera.unbalanced() == ""
    with camera:
        assert camera.read().shape == (480, 640, 3)
    assert vcam.unbalanced() == ""


@pytest.mark.parametrize(
    "knobs, timeout, error, message",
    [
        pytest.param({"PRESENT": "0"}, 5.0, tarqen_cam.NoCameraError, "^no camera found$", id="no-camera"),
        pytest.param({"FAIL": "open"}, 5.0, tarqen_cam.CameraRefusedError, "could not be opened: no permission",
                     id="open-refused"),
        pytest.param({"FAIL": "commit"}, 5.0, tarqen_cam.CameraRefusedError,
                     "refused to start streaming MJPEG 640x480 at 30 fps", id="stream-refused"),
        # catches a reconnecting open that waits for ever, or reports a mere timeout
        pytest.param({"PRESENT": "0"}, 2.0, tarqen_cam.NoCameraError, "^no camera found within 2 s$",
                     id="no-camera-while-reconnecting"),
    ],
)
def test_a_camera_that_cannot_be_opened_raises_its_cause(vcam, knobs, timeout, error, message, request):
    for name, value in knobs.items():
        vcam.knob(name, value)
    reconnect = request.node.callspec.id == "no-camera-while-reconnecting"
    camera = tarqen_cam.Camera(640, 480, 30, timeout=timeout, reconnect=reconnect)
    with pytest.raises(error, match=message):
        camera.open()
    assert not camera.is_open
    lines = vcam.lines()
    assert lines.count("open") == lines.count("close")
    assert not any(line.startswith("stream start") for line in lines)


def test_timed_out_is_a_timeout_error():
    assert issubclass(tarqen_cam.CameraTimeoutError, TimeoutError)
    assert issubclass(tarqen_cam.CameraTimeoutError, tarqen_cam.CameraError)


def test_devices_are_listed_and_chosen(vcam):
    devices = tarqen_cam.list_devices()
    assert [(d.port, d.bus) for d in devices] == [("1-1", 1)]
    with tarqen_cam.Camera(640, 480, 30, device="serial:" + devices[0].serial) as camera:
        assert camera.read().shape == (480, 640, 3)
    assert vcam.unbalanced() == ""


@pytest.mark.parametrize(
    "device, error, message",
    [
        # catches a choice that matches nothing opening some other camera
        pytest.param("serial:NOSUCH", tarqen_cam.NoCameraError, "^no camera matches 'serial:NOSUCH'$", id="no-match"),
        pytest.param("colour:red", ValueError, "is no camera choice", id="bad-syntax"),
    ],
)
def test_device_choice_that_cannot_be_met_raises(vcam, device, error, message):
    with pytest.raises(error, match=message):
        tarqen_cam.Camera(640, 480, 30, device=device).open()
    assert not any(line.startswith("stream start") for line in vcam.lines())



# libuvc 0.0.6 writes this itself at every stream start, past the library.
CLAIM_LINE = "attempt to claim already-claimed interface 1"
STREAM_CONTROL_LABELS = ["bmHint", "bFormatIndex", "bFrameIndex", "dwFrameInterval", "wKeyFrameRate", "wPFrameRate",
                         "wCompQuality", "wCompWindowSize", "wDelay", "dwMaxVideoFrameSize",
                         "dwMaxPayloadTransferSize", "bInterfaceNumber"]


# catches a camera that streams well and still leaves the stream control block on standard error,
# and verbose that does not show it among the progress lines (after the open, before the stream)
@pytest.mark.parametrize("verbose", [False, True], ids=["quiet", "verbose"])
def test_stream_control_block_only_with_verbose(vcam, capfd, verbose):
    with tarqen_cam.Camera(640, 480, 30, verbose=verbose) as camera:
        camera.read()
    err = capfd.readouterr().err.splitlines()
    if not verbose:
        assert err == [CLAIM_LINE]
        return
    opened = err.index("Device opened")
    assert [line.split(":")[0] for line in err[opened + 1 : opened + 13]] == STREAM_CONTROL_LABELS
    assert err[opened + 13 : opened + 15] == [CLAIM_LINE, "Streaming..."]
