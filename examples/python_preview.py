#!/usr/bin/env python3
"""The camera's live picture in an OpenCV window, with a few controls on keys.

    python3 python_preview.py [WIDTHxHEIGHT]          (default 1024x768)
    tarqen_vcam_run python3 python_preview.py          (on the virtual camera)

Keys, with the window focused: + and - brightness up and down by 8, w automatic white balance on
and off, f a one-shot focus, q or Esc quits. The status events print as they come.
"""

import sys

import cv2
import tarqen_cam

KEYS = "+/- brightness, w auto white balance, f focus, q quit"


def main():
    width, height = map(int, (sys.argv[1] if len(sys.argv) > 1 else "1024x768").split("x"))
    with tarqen_cam.Camera(width, height, 30) as camera:
        # Runs on a thread of the module; print is all it needs to do.
        camera.on_event = lambda event: print(f"{event.name} {event.value}", flush=True)
        low, high = camera.control_info("brightness")[3:5]
        print(f"firmware {camera.firmware_version}; keys: {KEYS}", flush=True)
        for frame in camera:
            cv2.imshow("tarqen_cam", frame)
            key = cv2.waitKey(1) & 0xFF
            if key in (ord("q"), 27):
                break
            if key in (ord("+"), ord("-")):
                step = 8 if key == ord("+") else -8
                camera.brightness = min(high, max(low, camera.brightness + step))
                print(f"brightness {camera.brightness}", flush=True)
            elif key == ord("w"):
                camera.auto_white_balance = not camera.auto_white_balance
                print(f"auto_white_balance {camera.auto_white_balance}", flush=True)
            elif key == ord("f"):
                camera.trigger_focus()
    cv2.destroyAllWindows()


if __name__ == "__main__":
    main()
