"""Status events, as an iterator and as a callback, in the order the camera reported them."""

import sys
import threading
import time

import pytest
import tarqen_cam

from conftest import DEADLINE

# Scripted status reports: the first sets every field, the next change the exposure, the focus
# state (2: focused) and the white balance in turn; the last repeats.
REPORTS = ",".join(
    [
        "00070001000013880000000000000000",
        "00080001000013880000000000000000",
        "00080201000013880000000000000000",
        "00080201000012c00000000000000000",
    ]
)
EXPECTED = [
    ("exposure", 7),
    ("focus_status", 0),
    ("focus_mode", 1),
    ("white_balance", 5000),
    ("exposure", 8),
    ("focus_status", 1),
    ("white_balance", 4800),
]


def test_events_iterator_gives_the_events_in_order(vcam):
    vcam.knob("STATUS", REPORTS)
    with tarqen_cam.Camera(640, 480, 30) as camera:
        events = []
        for event in camera.events(timeout=DEADLINE):
            events.append(tuple(event))
            if len(events) == len(EXPECTED):
                break
    assert events == EXPECTED


def test_events_iterator_ends_after_its_timeout(vcam):
    vcam.knob("STATUS", "00070001000013880000000000000000")
    with tarqen_cam.Camera(640, 480, 30) as camera:
        events = [tuple(event) for event in camera.events(timeout=3.0)]
    # The report never changes after the first: its four events, then nothing within 3 s.
    assert events == EXPECTED[:4]


def test_callback_gets_the_events_in_order_and_may_use_the_camera(vcam):
    # catches a callback run while a library lock is held: reading a control in it would hang
    vcam.knob("STATUS", REPORTS)
    seen = []
    done = threading.Event()
    with tarqen_cam.Camera(640, 480, 30) as camera:

        def on_event(event):
            seen.append((tuple(event), camera.brightness, threading.current_thread() is threading.main_thread()))
            if len(seen) == len(EXPECTED):
                done.set()

        camera.on_event = on_event
        assert done.wait(DEADLINE)
        camera.on_event = None
    assert [event for event, _, _ in seen] == EXPECTED
    assert all(brightness == 0 and not on_main for _, brightness, on_main in seen)


def test_exception_in_callback_is_reported_and_events_go_on(vcam, monkeypatch):
    vcam.knob("STATUS", REPORTS)
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_value))
    seen = []
    done = threading.Event()

    def on_event(event):
        seen.append(tuple(event))
        if len(seen) == len(EXPECTED):
            done.set()
        if event.name == "focus_mode":
            raise RuntimeError("broken callback")

    with tarqen_cam.Camera(640, 480, 30) as camera:
        camera.on_event = on_event
        assert done.wait(DEADLINE)
    assert seen == EXPECTED
    assert [str(e) for e in reported] == ["broken callback"]


@pytest.mark.parametrize("where", [pytest.param("outside", id="removed-by-the-program"),
                                   pytest.param("inside", id="removed-by-the-callback")])
def test_events_go_back_to_the_iterator_once_the_callback_is_removed(vcam, where):
    # catches a callback's thread that goes on taking events after the callback is gone
    vcam.knob("STATUS", REPORTS)
    seen = []
    first = threading.Event()
    with tarqen_cam.Camera(640, 480, 30) as camera:

        def on_event(event):
            seen.append(tuple(event))
            if len(seen) == 4:
                if where == "inside":
                    camera.on_event = None
                first.set()

        camera.on_event = on_event
        assert first.wait(DEADLINE)
        if where == "outside":
            camera.on_event = None
        rest = []
        for event in camera.events(timeout=DEADLINE):
            rest.append(tuple(event))
            if len(seen) + len(rest) == len(EXPECTED):
                break
    assert seen + rest == EXPECTED


def test_focus_trigger_is_reported_focused(vcam):
    with tarqen_cam.Camera(640, 480, 30) as camera:
        # The first poll's events (the initial state, not focused), before the trigger.
        initial = []
        for event in camera.events(timeout=DEADLINE):
            initial.append(tuple(event))
            if event.name == "white_balance":
                break
        camera.trigger_focus()
        for event in camera.events(timeout=DEADLINE):
            if event.name == "focus_status":
                break
    assert ("focus_status", 0) in initial
    assert tuple(event) == ("focus_status", 1)
    assert "ctrl 21 01 0800 0100 8 0102000000000000 8" in vcam.lines()


def test_a_second_thread_runs_while_a_read_waits(vcam):
    # catches the GIL held while a read waits for a frame: the counter would stand still for the
    # whole second. Every frame is damaged, so the read waits out its timeout.
    vcam.knob("FRAMES", "garbage")
    with tarqen_cam.Camera(640, 480, 30) as camera:
        ticks = []
        stop = threading.Event()

        def count():
            while not stop.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.01)

        counter = threading.Thread(target=count)
        counter.start()
        try:
            start = time.monotonic()
            with pytest.raises(tarqen_cam.CameraTimeoutError):
                camera.read(timeout=1.0)
            end = time.monotonic()
        finally:
            stop.set()
            counter.join()
    # Well inside the read, away from its start and end.
    assert any(start + 0.25 < tick < end - 0.25 for tick in ticks)
