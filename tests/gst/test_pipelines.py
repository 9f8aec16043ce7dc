"""tarqencamsrc in real pipelines, as users run them: gst-launch-1.0, gst-inspect-1.0 and
gst-device-monitor-1.0 from the distribution, an RTSP server and an appsink in Python, each on the
virtual camera through tarqen_vcam_run, with the plugin from the build tree. One process per test
(CTest runs each by its id)."""

import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

PLUGIN_DIR = os.environ["TARQEN_GST_PLUGIN_DIR"]
VCAM_RUN = os.environ["TARQEN_VCAM_RUN"]
FFPROBE = os.environ.get("TARQEN_FFPROBE", "ffprobe")
HERE = os.path.dirname(os.path.abspath(__file__))
# Every wait is bounded by this; generous for a loaded two-core machine.
DEADLINE = 60

CONTROLS = ["brightness", "contrast", "gamma", "hue", "saturation", "sharpness", "white-balance",
            "auto-white-balance", "focus-auto", "focus-position", "power-line", "exposure", "ae-lock"]


@pytest.fixture
def scratch():
    with tempfile.TemporaryDirectory(prefix="tarqen-gst-") as path:
        yield path


def environment(scratch, **knobs):
    """The test's environment with the plugin from the build tree, a registry of the test's own
    and the virtual camera's claims kept in the scratch directory."""
    env = dict(os.environ)
    env["GST_PLUGIN_PATH_1_0"] = PLUGIN_DIR
    env["GST_REGISTRY_1_0"] = os.path.join(scratch, "registry.bin")
    env["TARQEN_VCAM_LOCK_DIR"] = os.path.join(scratch, "locks")
    env["TARQEN_VCAM_LOG"] = os.path.join(scratch, "camera.log")
    env.update(knobs)
    return env


def run(scratch, argv, **knobs):
    return subprocess.run([VCAM_RUN] + argv, env=environment(scratch, **knobs), capture_output=True, text=True,
                          timeout=DEADLINE)


def transcript(scratch):
    try:
        with open(os.path.join(scratch, "camera.log")) as log:
            return log.read()
    except FileNotFoundError:
        return ""


def assert_camera_given_back(stderr):
    """The virtual camera reports at exit each interface a program did not give back."""
    assert "tarqen_vcam: at exit" not in stderr, stderr
    assert "tarqen_vcam: libusb_exit" not in stderr, stderr


def wait_for(predicate, what):
    deadline = time.monotonic() + DEADLINE
    while not predicate():
        assert time.monotonic() < deadline, "no " + what
        time.sleep(0.05)


def test_jpegdec_pipeline(scratch):
    """The pipeline of the README: whole pictures that jpegdec decodes, the default size and rate,
    and an end of stream after the asked number of buffers."""
    result = run(scratch, ["gst-launch-1.0", "tarqencamsrc", "num-buffers=90", "!", "jpegdec", "!", "videoconvert",
                           "!", "fakesink"])
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Got EOS from element" in result.stdout
    assert "stream start MJPEG 1024x768 30" in transcript(scratch)
    assert_camera_given_back(result.stderr)


def ffprobe_json(argv):
    result = subprocess.run([FFPROBE, "-v", "error", "-of", "json"] + argv, capture_output=True, text=True,
                            timeout=DEADLINE)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_recording_is_30_fps_with_the_right_duration(scratch):
    """A Matroska recording carries the capture times: ffprobe reads 30 pictures a second and the
    length of what was recorded, not a guessed rate."""
    recording = os.path.join(scratch, "camera.mkv")
    result = run(scratch, ["gst-launch-1.0", "-e", "tarqencamsrc", "num-buffers=60", "!", "queue", "!",
                           "matroskamux", "!", "filesink", "location=" + recording])
    assert result.returncode == 0, result.stdout + result.stderr
    probe = ffprobe_json(["-count_frames", "-show_entries",
                          "stream=codec_name,width,height,avg_frame_rate,r_frame_rate,nb_read_frames:format=duration",
                          recording])
    stream = probe["streams"][0]
    assert (stream["codec_name"], stream["width"], stream["height"]) == ("mjpeg", 1024, 768)
    assert stream["r_frame_rate"] == "30/1"
    assert int(stream["nb_read_frames"]) == 60
    numerator, denominator = (int(n) for n in stream["avg_frame_rate"].split("/"))
    assert abs(numerator / denominator - 30) < 1.5, stream["avg_frame_rate"]
    assert abs(float(probe["format"]["duration"]) - 2.0) < 0.15, probe["format"]


def test_rtsp_server_read_by_ffprobe_and_rtspsrc(scratch):
    """The camera behind gst-rtsp-server on the loopback: ffprobe and GStreamer's rtspsrc both read
    its pictures, one after the other, from the same shared element."""
    server = subprocess.Popen([VCAM_RUN, sys.executable, os.path.join(HERE, "rtsp_server.py")],
                              env=environment(scratch), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([server.stdout], [], [], DEADLINE)
        assert ready, "the server did not start"
        url = server.stdout.readline().strip()
        assert url.startswith("rtsp://127.0.0.1:"), url
        probe = ffprobe_json(["-rtsp_transport", "tcp", "-show_entries", "stream=codec_name,width,height", url])
        assert [(s["codec_name"], s["width"], s["height"]) for s in probe["streams"]] == [("mjpeg", 640, 480)]
        client = subprocess.run(["gst-launch-1.0", "rtspsrc", "location=" + url, "protocols=tcp", "!",
                                 "rtpjpegdepay", "!", "jpegdec", "!", "fakesink", "num-buffers=30"],
                                env=environment(scratch), capture_output=True, text=True, timeout=DEADLINE)
        assert client.returncode == 0, client.stdout + client.stderr
        assert "Got EOS from element" in client.stdout
    finally:
        server.send_signal(signal.SIGINT)
        _, err = server.communicate(timeout=DEADLINE)
    assert server.returncode == 0, err
    assert_camera_given_back(err)


def test_appsink_into_numpy(scratch):
    """Pictures through appsink into numpy arrays, as an OpenCV program takes them: the bars."""
    result = run(scratch, [sys.executable, os.path.join(HERE, "appsink_numpy.py")])
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == ["10 pictures of 480x640x3: the bars"]
    assert_camera_given_back(result.stderr)


def test_inspect_lists_every_property_with_its_range(scratch):
    result = subprocess.run(["gst-inspect-1.0", "tarqencamsrc"], env=environment(scratch), capture_output=True,
                            text=True, timeout=DEADLINE)
    assert result.returncode == 0, result.stderr
    text = result.stdout
    properties = {}
    for block in re.split(r"\n  (?=[a-z])", text.split("Element Properties:")[1].split("Element Actions:")[0]):
        name = block.split(":")[0].strip()
        properties[name] = block
    for name in CONTROLS:
        assert name in properties, name
        assert "changeable in NULL, READY, PAUSED or PLAYING state" in properties[name], properties[name]
    assert "Integer. Range: -32768 - 32767" in properties["brightness"]
    assert "Integer. Range: 0 - 65535" in properties["white-balance"]
    assert "Integer. Range: 1 - 15" in properties["exposure"]
    assert "(0): off" in properties["power-line"] and "(1): 50hz" in properties["power-line"]
    for name in ["auto-white-balance", "focus-auto", "ae-lock", "reconnect"]:
        assert "Boolean." in properties[name], properties[name]
    for name in ["firmware-version", "frames-dropped", "frames-broken"]:
        assert "flags: readable\n" in properties[name], properties[name]
    assert "device" in properties
    assert '"trigger-focus"' in text
    assert "GstColorBalance" in text


def test_device_monitor_shows_two_cameras(scratch):
    """Both cameras of the bus, each with a ready tarqencamsrc, and neither claimed by the listing."""
    result = run(scratch, ["gst-device-monitor-1.0", "Video/Source"], TARQEN_VCAM_CAMERAS="VC0001,VC0002")
    assert result.returncode == 0, result.stdout + result.stderr
    text = result.stdout
    assert "Tarqen Virtual Camera (port 1-1.1, serial VC0001)" in text, text
    assert "Tarqen Virtual Camera (port 1-1.2, serial VC0002)" in text, text
    assert "gst-launch-1.0 tarqencamsrc device=serial:VC0001 ! ..." in text, text
    assert "gst-launch-1.0 tarqencamsrc device=serial:VC0002 ! ..." in text, text
    assert "device.bus_path = 1-1.2" in text, text
    assert "stream start" not in transcript(scratch)
    assert "detach 1" not in transcript(scratch)


def test_a_camera_in_use_is_refused_and_given_back_on_ctrl_c(scratch):
    """A second program's pipeline is refused while the first streams, or with reconnect waits for
    the camera; Ctrl-C ends the first with the camera given back, and the waiting one then streams."""
    knobs = {"TARQEN_VCAM_CAMERAS": "VC0001,VC0002"}
    pipeline = ["gst-launch-1.0", "-e", "tarqencamsrc", "device=serial:VC0002", "!", "fakesink"]
    first = subprocess.Popen([VCAM_RUN] + pipeline, env=environment(scratch, **knobs), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    waiting = None
    try:
        wait_for(lambda: "1-1.2 stream start" in transcript(scratch), "stream of the first pipeline")
        second = run(scratch, ["gst-launch-1.0", "tarqencamsrc", "device=serial:VC0002", "num-buffers=5", "!",
                               "fakesink"], **knobs)
        assert second.returncode != 0, second.stdout + second.stderr
        assert "The camera is in use by another program." in second.stdout + second.stderr
        other = run(scratch, ["gst-launch-1.0", "tarqencamsrc", "device=serial:VC0001", "num-buffers=5", "!",
                              "fakesink"], **knobs)
        assert other.returncode == 0, other.stdout + other.stderr
        # With the element's debug log at INFO the library's progress lines are on standard error: the
        # wait shows there.
        waiting = subprocess.Popen([VCAM_RUN, "gst-launch-1.0", "tarqencamsrc", "device=serial:VC0002",
                                    "reconnect=true", "num-buffers=5", "!", "fakesink"],
                                   env=environment(scratch, GST_DEBUG="tarqencamsrc:4", GST_DEBUG_NO_COLOR="1", **knobs),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        log = []
        reader = threading.Thread(target=lambda: log.extend(waiting.stderr), daemon=True)
        reader.start()
        wait_for(lambda: any("Waiting for the camera" in line for line in log), "wait for the camera")
        assert waiting.poll() is None
    finally:
        first.send_signal(signal.SIGINT)
        out, err = first.communicate(timeout=DEADLINE)
    assert first.returncode == 0, out + err
    assert_camera_given_back(err)
    out, _ = waiting.communicate(timeout=DEADLINE)
    reader.join(timeout=DEADLINE)
    assert waiting.returncode == 0, out + "".join(log)
    assert "Got EOS from element" in out
    assert transcript(scratch).count("1-1.2 stream start") == 2
