"""Controls: each set on the wire and read back, under tarqen_cam_ctl's names; refusals raise."""

import numpy
import pytest
import tarqen_cam

# (control, value set, the SET_CUR request the camera receives, the value read back)
CONTROLS = [
    ("brightness", -20, "ctrl 21 01 0200 0300 2 ecff 2", -20),
    ("contrast", 70, "ctrl 21 01 0300 0300 2 4600 2", 70),
    ("gamma", 200, "ctrl 21 01 0900 0300 2 c800 2", 200),
    ("hue", -20, "ctrl 21 01 0600 0300 2 ecff 2", -20),
    ("saturation", 80, "ctrl 21 01 0700 0300 2 5000 2", 80),
    ("sharpness", 5, "ctrl 21 01 0800 0300 2 0500 2", 5),
    ("white_balance", 4000, "ctrl 21 01 0a00 0300 2 a00f 2", 4000),
    ("auto_white_balance", False, "ctrl 21 01 0b00 0300 1 00 1", False),
    ("focus_auto", False, "ctrl 21 01 0800 0200 1 00 1", False),
    # catches the position set without switching automatic focus off first
    ("focus_position", 300, "ctrl 21 01 0600 0200 2 2c01 2", 300),
    ("power_line", "off", "ctrl 21 01 0500 0300 1 00 1", "off"),
    # catches a read that does not wait for the status report to show the new exposure
    ("exposure", 9, "ctrl 21 01 0e00 0600 16 02090000000000000000000000000000 16", 9),
    # the lock reads back as the value last asked for
    ("ae_lock", True, "ctrl 21 01 0800 0100 8 ff05000000000000 8", True),
]


@pytest.mark.parametrize("name, value, request_line, reported", [pytest.param(*c, id=c[0]) for c in CONTROLS])
@pytest.mark.parametrize("how", ["attribute", "mapping"])
def test_control_is_set_on_the_wire_and_read_back(vcam, name, value, request_line, reported, how):
    with tarqen_cam.Camera(640, 480, 30) as camera:
        if how == "attribute":
            setattr(camera, name, value)
            got = getattr(camera, name)
        else:
            camera.controls[name] = value
            got = camera.controls[name]
        assert got == reported and type(got) is type(reported)
    assert request_line in vcam.lines()


def test_focus_position_switches_automatic_focus_off_first(vcam):
    with tarqen_cam.Camera(640, 480, 30) as camera:
        camera.focus_position = 300
        assert camera.focus_auto is False
    lines = vcam.lines()
    auto_off = lines.index("ctrl 21 01 0800 0200 1 00 1")
    assert auto_off < lines.index("ctrl 21 01 0600 0200 2 2c01 2")


def test_mapping_holds_every_control_of_tarqen_cam_ctl_with_its_range(vcam):
    with tarqen_cam.Camera(640, 480, 30) as camera:
        assert list(camera.controls) == [c[0] for c in CONTROLS]
        assert "focus-position" in camera.controls and "focus_position" in camera.controls
        assert dict(camera.controls)["contrast"] == 50
        assert camera.control_info("brightness") == tarqen_cam.ControlInfo("brightness", 0, 0, -64, 64)
        assert camera.controls.info("focus-position") == ("focus_position", 68, 68, 0, 1023)
        assert camera.control_info("exposure") == ("exposure", 7, 7, 1, 15)
        assert camera.control_info("ae_lock") == ("ae_lock", False, False, False, True)


# Catches a mapping registered as collections.abc.Mapping that lacks what a Mapping offers.
def test_mapping_offers_items_values_and_get(vcam):
    with tarqen_cam.Camera(640, 480, 30) as camera:
        items = camera.controls.items()
        assert [name for name, _ in items] == [c[0] for c in CONTROLS]
        assert dict(items)["contrast"] == 50
        assert camera.controls.values() == [value for _, value in items]
        assert camera.controls.get("focus-position") == 68
        assert camera.controls.get("zoom") is None
        assert camera.controls.get("zoom", 3) == 3


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        # catches a value outside the camera's range sent anyway
        pytest.param("brightness", 65, ValueError, r"brightness: 65 is outside -64\.\.64", id="above-range"),
        pytest.param("white_balance", 2000, ValueError, r"white_balance: 2000 is outside 2800\.\.6500", id="below-range"),
        pytest.param("power_line", "60hz", ValueError, "not a power-line mode", id="unknown-mode"),
        pytest.param("ae_lock", 2, ValueError, "is not on or off", id="switch-not-0-or-1"),
        pytest.param("gamma", 1.5, TypeError, "give an int", id="float"),
        pytest.param("brightness", "ten", ValueError, "'ten' is not a number", id="text"),
    ],
)
def test_bad_value_is_refused_and_nothing_sent(vcam, name, value, error, message):
    with tarqen_cam.Camera(640, 480, 30) as camera:
        before = len(vcam.lines())
        with pytest.raises(error, match=message):
            camera.controls[name] = value
    sets = [line for line in vcam.lines()[before:] if line.startswith("ctrl 21 01") and " 0600 16 010f" not in line]
    assert sets == []


# What each kind of control does with each kind of value: the value read back, or the error
# (python/README.md's table). Brightness's range is -64..64.
VALUES = [
    # numbers: any whole number, of any size; a whole number outside the range is refused alike
    ("brightness", 12, 12),
    ("brightness", numpy.int16(-5), -5),
    ("brightness", "+12", 12),
    ("brightness", 65, (ValueError, "brightness: 65 is outside -64..64")),
    # catches numbers beyond 64 bits raised as a bare RuntimeError, and those beyond 32 bits
    # refused without the camera's range
    ("brightness", 2**31, (ValueError, "brightness: 2147483648 is outside -64..64")),
    ("brightness", 2**63, (ValueError, "brightness: 9223372036854775808 is outside -64..64")),
    ("brightness", -(2**70), (ValueError, "brightness: -1180591620717411303424 is outside -64..64")),
    ("brightness", 10**5000, (ValueError, "brightness: a number of 16610 bits is outside -64..64")),
    ("brightness", numpy.uint64(2**64 - 1), (ValueError, "brightness: 18446744073709551615 is outside -64..64")),
    ("brightness", "-99999999999", (ValueError, "brightness: -99999999999 is outside -64..64")),
    ("white_balance", 2**63, (ValueError, "white_balance: 9223372036854775808 is outside 2800..6500")),
    ("brightness", True, (TypeError, "brightness: give an int, not a bool")),
    ("brightness", 10.0, (TypeError, "brightness: give an int")),
    ("brightness", None, (TypeError, "brightness: give an int")),
    ("brightness", "ten", (ValueError, "brightness: 'ten' is not a number")),
    # switches: a bool, 0 or 1, or tarqen_cam_ctl's words
    ("ae_lock", True, True),
    ("ae_lock", 0, False),
    ("focus_auto", "OFF", False),
    ("ae_lock", 2, (ValueError, "ae_lock: 2 is not on or off")),
    ("ae_lock", 2**64, (ValueError, "ae_lock: 18446744073709551616 is not on or off")),
    ("ae_lock", -1, (ValueError, "ae_lock: -1 is not on or off")),
    ("ae_lock", 1.0, (TypeError, "ae_lock: give True or False")),
    ("ae_lock", "maybe", (ValueError, "ae_lock: 'maybe' is not on or off")),
    # the power-line mode: its two words only
    ("power_line", "50HZ", "50hz"),
    ("power_line", 1, (TypeError, "power_line: give 'off' or '50hz'")),
    ("power_line", True, (TypeError, "power_line: give 'off' or '50hz'")),
    ("power_line", 2**63, (TypeError, "power_line: give 'off' or '50hz'")),
    ("power_line", "60hz", (ValueError, "power_line: '60hz' is not a power-line mode")),
]


def test_each_kind_of_control_takes_its_values_and_refuses_the_others(vcam):
    problems = []
    with tarqen_cam.Camera(640, 480, 30) as camera:
        for name, value, expected in VALUES:
            before = len(vcam.lines())
            try:
                camera.controls[name] = value
                outcome = camera.controls[name]
            except (TypeError, ValueError) as error:
                outcome = (type(error), str(error))
            if isinstance(expected, tuple):
                sent = [line for line in vcam.lines()[before:] if line.startswith("ctrl 21 01") and " 0600 16 010f" not in line]
                if not (outcome[0] is expected[0] and outcome[1].startswith(expected[1])) or sent:
                    problems.append(f"{name} = {value!r}: {outcome}, sent {sent}")
            elif outcome != expected or type(outcome) is not type(expected):
                problems.append(f"{name} = {value!r}: read back {outcome!r}")
    assert problems == []


def test_text_values_are_taken_as_tarqen_cam_ctl_takes_them(vcam):
    with tarqen_cam.Camera(640, 480, 30) as camera:
        camera.controls["auto-white-balance"] = "off"
        camera.controls["brightness"] = "+12"
        assert camera.auto_white_balance is False and camera.brightness == 12


def test_unknown_control_names_the_known_ones(vcam):
    with tarqen_cam.Camera(640, 480, 30) as camera:
        with pytest.raises(KeyError, match="unknown control 'zoom' \\(controls: brightness, contrast"):
            camera.controls["zoom"]
        with pytest.raises(AttributeError):
            camera.zoom = 3


def test_refused_control_raises_instead_of_a_default(vcam):
    # catches a read that returns the value the output held when the camera did not answer
    vcam.knob("FAIL", "controls")
    with tarqen_cam.Camera(640, 480, 30) as camera:
        with pytest.raises(tarqen_cam.CameraRefusedError, match="brightness: the camera did not answer"):
            camera.brightness
        with pytest.raises(tarqen_cam.CameraRefusedError, match="contrast: the camera did not answer"):
            camera.contrast = 60


def test_controls_need_an_open_camera(vcam):
    camera = tarqen_cam.Camera()
    with pytest.raises(tarqen_cam.CameraClosedError):
        camera.brightness
    with pytest.raises(tarqen_cam.CameraClosedError):
        camera.controls["contrast"] = 60
    assert vcam.lines() == []


def test_firmware_version_is_the_cameras_reply(vcam):
    vcam.knob("FIRMWARE", "0a0b0c0d01020304")
    with tarqen_cam.Camera(640, 480, 30) as camera:
        assert camera.firmware_version == "0a0b0c0d01020304"


def test_firmware_not_answered_raises(vcam):
    vcam.knob("FAIL", "firmware-read")
    with tarqen_cam.Camera(640, 480, 30) as camera:
        with pytest.raises(tarqen_cam.CameraRefusedError, match="did not answer the firmware query"):
            camera.firmware_version


@pytest.mark.parametrize("opened", [pytest.param(False, id="closed"), pytest.param(True, id="open")])
def test_format_list_is_the_cameras(vcam, opened):
    camera = tarqen_cam.Camera(640, 480, 30)
    if opened:
        camera.open()
    formats = camera.formats
    camera.close()
    assert formats == [
        tarqen_cam.Format("MJPEG", 640, 480, (30, 15)),
        tarqen_cam.Format("MJPEG", 800, 600, (30, 15)),
        tarqen_cam.Format("MJPEG", 1024, 768, (30, 15)),
        tarqen_cam.Format("MJPEG", 1280, 720, (30, 15)),
        tarqen_cam.Format("YUYV", 640, 480, (30, 15)),
    ]
