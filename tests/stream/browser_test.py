"""tarqen_cam_stream's page in a real browser: Debian's Chromium, headless, driven by Selenium
through chromium-driver, against the program on the virtual camera.

Run as: browser_test.py PROGRAM Browser.test_name (CTest runs each test in a process of its own).
"""
import io
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from PIL import Image
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

PROGRAM = None
DEADLINE = 60  # seconds, the bound of every wait, as in the C++ tests

# The virtual camera's bars, left to right.
BARS = [("white", (255, 255, 255)), ("yellow", (255, 255, 0)), ("cyan", (0, 255, 255)), ("green", (0, 255, 0)),
        ("magenta", (255, 0, 255)), ("red", (255, 0, 0)), ("blue", (0, 0, 255)), ("black", (0, 0, 0))]

# Status reports: exposure 7, idle, then exposure 9, focused, 5400 K.
STATUS_SCRIPT = "00070001000013880000000000000000,00090201000015180000000000000000"


class Server:
    """The program on the virtual camera, on a port of the loopback the system chose."""

    def __init__(self, knobs=None):
        self.dir = tempfile.TemporaryDirectory()
        self.transcript_path = os.path.join(self.dir.name, "transcript")
        # The lock directory CTest gives (none) keeps this server's camera its own: without it the
        # camera would be the one the user's programs share, and tests running at once would hold it.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("TARQEN_VCAM_") or k == "TARQEN_VCAM_LOCK_DIR"}
        env.update(knobs or {})
        env["TARQEN_VCAM_LOG"] = self.transcript_path
        self.process = subprocess.Popen([PROGRAM, "--listen", "127.0.0.1:0"], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.err = []
        threading.Thread(target=lambda: self.err.extend(self.process.stderr), daemon=True).start()
        line = self.process.stdout.readline()
        match = re.search(r"serving http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            raise RuntimeError("the server did not start: " + line + "".join(self.err))
        self.port = int(match.group(1))
        threading.Thread(target=lambda: self.process.stdout.read(), daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def transcript(self):
        try:
            with open(self.transcript_path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def controls(self):
        with urllib.request.urlopen(self.url("/api/controls"), timeout=DEADLINE) as answer:
            return json.load(answer)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=DEADLINE)
        self.transcript_lines = self.transcript()
        self.process.stdout.close()
        self.process.stderr.close()
        self.dir.cleanup()
        return status


def wait_until(done, what):
    end = time.monotonic() + DEADLINE
    while not done():
        if time.monotonic() > end:
            raise AssertionError("not within %d s: %s" % (DEADLINE, what))
        time.sleep(0.05)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = os.environ["TARQEN_CHROMIUM"]
    for argument in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                     "--window-size=1600,1200", "--user-data-dir=" + profile]:
        options.add_argument(argument)
    # Chromium's sandbox cannot start as root; as any other user it stays on.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(executable_path=os.environ["TARQEN_CHROMEDRIVER"]), options=options)


def bars_problem(picture):
    """Empty when the picture shows the eight bars in order; otherwise which bar is wrong."""
    rgb = picture.convert("RGB")
    width, height = rgb.size
    y = int(height * 0.4)
    for i, (name, colour) in enumerate(BARS):
        x = int((i + 0.5) * width / 8)
        block = [rgb.getpixel((x + dx, y + dy)) for dx in range(-3, 4) for dy in range(-3, 4)]
        mean = tuple(sum(p[c] for p in block) / len(block) for c in range(3))
        if any(abs(mean[c] - colour[c]) > 40 for c in range(3)):
            return "bar %d (%s) shows %s" % (i, name, tuple(round(v) for v in mean))
    return ""


class BrowserFixture(unittest.TestCase):
    """The page open in a fresh browser profile; at the end the camera must have been given back."""
    knobs = {}

    def setUp(self):
        self.server = Server(self.knobs)
        self.profile = tempfile.TemporaryDirectory()
        self.driver = browser(self.profile.name)
        self.driver.get(self.server.url("/"))
        self.wait = WebDriverWait(self.driver, DEADLINE)

    def tearDown(self):
        self.driver.quit()
        self.profile.cleanup()
        status = self.server.stop()
        transcript = self.server.transcript_lines
        self.assertEqual(status, 0, "".join(self.server.err))
        # The camera was given back.
        self.assertEqual(sum(l == "open" for l in transcript), sum(l == "close" for l in transcript))
        self.assertEqual(sum(l.startswith("stream start") for l in transcript),
                         sum(l == "stream stop" for l in transcript))


class Browser(BrowserFixture):
    def live_picture(self):
        picture = self.driver.find_element(By.ID, "live")
        self.wait.until(lambda d: d.execute_script("return arguments[0].naturalWidth", picture) == 1024)
        return picture

    # Catches a page whose picture does not show (wrong URL, a stream the browser cannot decode,
    # frames without their Huffman tables) or shows the bars in the wrong colours or order.
    def test_live_picture_shows_the_bars(self):
        picture = self.live_picture()
        problem = "no screenshot yet"
        end = time.monotonic() + DEADLINE
        while problem and time.monotonic() < end:
            problem = bars_problem(Image.open(io.BytesIO(picture.screenshot_as_png)))
        self.assertEqual(problem, "")

    # Catches a control missing from the page, shown with other ranges or values than the
    # camera's, or as the wrong kind of input.
    def test_every_control_with_the_cameras_range(self):
        # The page lists the controls once the camera is there; before, the interface answers 503.
        self.wait.until(lambda d: d.find_elements(By.ID, "control-ae-lock"))
        controls = self.server.controls()
        for name, control in controls.items():
            element = self.driver.find_element(By.ID, "control-" + name)
            if control.get("readable") is False:
                # Nothing to show of its state: a choice to send, saying that it cannot be read.
                self.assertEqual(element.tag_name, "select", name)
                self.assertEqual(element.get_property("value"), "", name)
                row = element.find_element(By.XPATH, "..")
                self.assertEqual(row.find_element(By.TAG_NAME, "output").text, "not readable", name)
            elif isinstance(control["value"], bool):
                self.assertEqual(element.get_attribute("type"), "checkbox", name)
                self.assertEqual(element.is_selected(), control["value"], name)
            elif isinstance(control["value"], str):
                self.assertEqual(element.tag_name, "select", name)
                self.assertEqual(element.get_property("value"), control["value"], name)
            else:
                self.assertEqual(element.get_attribute("type"), "range", name)
                self.assertEqual(int(element.get_attribute("min")), control["min"], name)
                self.assertEqual(int(element.get_attribute("max")), control["max"], name)
                self.assertEqual(int(element.get_property("value")), control["value"], name)
        self.assertRegex(self.driver.find_element(By.ID, "firmware").text, r"^0102030400000000$")

    # Catches a slider whose moves never reach the camera, or reach it with another value.
    def test_brightness_slider_sets_the_camera(self):
        slider = self.wait.until(lambda d: d.find_element(By.ID, "control-brightness"))
        for _ in range(3):
            slider.send_keys(Keys.ARROW_RIGHT)
        wait_until(lambda: "ctrl 21 01 0200 0300 2 0300 2" in self.server.transcript(),
                   "brightness 3 sent to the camera")
        wait_until(lambda: self.server.controls()["brightness"]["value"] == 3, "the camera reports brightness 3")

    # Catches a page that misses the focus trigger.
    def test_focus_button_triggers_focus(self):
        self.wait.until(lambda d: d.find_elements(By.ID, "control-ae-lock"))
        self.driver.find_element(By.ID, "focus").click()
        wait_until(lambda: "ctrl 21 01 0800 0100 8 0102000000000000 8" in self.server.transcript(),
                   "the focus trigger sent to the camera")


def box(driver, element_id):
    return driver.execute_script("return arguments[0].getBoundingClientRect().toJSON()",
                                 driver.find_element(By.ID, element_id))


class BrowserLayout(BrowserFixture):
    # Catches a page that makes a laptop's user scroll to reach the controls or the focus button, or
    # that squeezes the picture beside the controls on a phone.
    def test_picture_and_controls_fit_the_window(self):
        self.wait.until(lambda d: d.find_elements(By.ID, "control-ae-lock"))
        for width, height, beside in [(1280, 1000, True), (412, 915, False)]:
            self.driver.set_window_rect(width=width, height=height)
            view = self.driver.execute_script("return [window.innerWidth, window.innerHeight]")
            wait_until(lambda: box(self.driver, "live")["width"] > 100, "the picture laid out")
            live, side, focus = (box(self.driver, i) for i in ("live", "side", "focus"))
            if beside:
                self.assertGreaterEqual(side["left"], live["right"], (width, live, side))
                self.assertLessEqual(focus["bottom"], view[1], "the focus button is below the fold")
                self.assertLessEqual(live["bottom"], view[1], "the picture does not fit")
                self.assertEqual(self.driver.execute_script("return document.documentElement.scrollHeight"), view[1])
            else:
                self.assertGreaterEqual(side["top"], live["bottom"], (width, live, side))
                self.assertLessEqual(live["right"], view[0] + 0.5, "the picture is wider than the phone")
                self.assertGreater(live["width"], view[0] * 0.8)
            # The picture keeps the camera's proportions.
            self.assertAlmostEqual(live["width"] / live["height"], 1024 / 768, places=1)


class BrowserCameraAway(BrowserFixture):
    # Away 8 s into each stream for 4 s, twice: a page that showed its controls only after the first
    # absence (Chromium and the server starting slowly on a loaded machine, under an emulator) sees
    # the second.
    knobs = {"TARQEN_VCAM_FAIL": "unplug=8,return=4,cycles=2"}

    def setUp(self):
        # The page notes each change of a class, from before its first line runs, so that a slow
        # test machine misses none of the states it goes through.
        self.server = Server(self.knobs)
        self.profile = tempfile.TemporaryDirectory()
        self.driver = browser(self.profile.name)
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
            window.seen = [];
            new MutationObserver(() => {
              const picture = document.getElementById("picture");
              const slider = document.getElementById("control-brightness");
              const focus = document.getElementById("focus");
              if (!picture) return;
              const state = {away: picture.classList.contains("away"),
                             shown: getComputedStyle(document.getElementById("overlay")).display !== "none",
                             text: document.getElementById("overlay").textContent,
                             slider: slider ? slider.disabled : null, focus: focus.disabled};
              const last = window.seen[window.seen.length - 1];
              if (!last || last.away !== state.away) window.seen.push(state);
            }).observe(document, {subtree: true, attributes: true, attributeFilter: ["class"]});"""})
        self.driver.get(self.server.url("/"))
        self.wait = WebDriverWait(self.driver, DEADLINE)

    # Catches a page that freezes on the last picture with its controls still usable while the
    # camera is away, and one that stays dimmed or disabled once it is back.
    def test_overlay_and_disabled_controls_while_away(self):
        def away_and_back():
            """The state while the camera was away with the controls on the page, once it is back."""
            seen = self.driver.execute_script("return window.seen")
            for i, state in enumerate(seen):
                if state["away"] and state["slider"] is not None and any(not s["away"] for s in seen[i + 1:]):
                    return state
            return None

        wait_until(lambda: away_and_back() is not None, "the camera gone with the controls shown, then back")
        away = away_and_back()
        self.assertTrue(away["shown"], away)
        self.assertIn("disconnected", away["text"])
        self.assertEqual((away["slider"], away["focus"]), (True, True), away)
        # In one look at the page: the second absence may begin while the test waits, and ends.
        wait_until(lambda: self.driver.execute_script("""
            const slider = document.getElementById("control-brightness");
            return slider !== null && !slider.disabled && !document.getElementById("focus").disabled &&
                   getComputedStyle(document.getElementById("overlay")).display === "none";"""),
                   "the controls usable again and the overlay gone")


class BrowserEvents(BrowserFixture):
    knobs = {"TARQEN_VCAM_STATUS": STATUS_SCRIPT}

    # Catches status events that never reach the page, or reach it under other names.
    def test_events_appear(self):
        events = self.driver.find_element(By.ID, "events")
        wait_until(lambda: "exposure 9" in events.text and "white-balance 5400" in events.text,
                   "the status events on the page")
        self.assertIn("camera connected", events.text)
        self.assertEqual(self.driver.find_element(By.ID, "state").text, "connected")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
