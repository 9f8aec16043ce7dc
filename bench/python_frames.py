"""Frames into Python as numpy arrays from the tarqen_cam module, on the virtual camera.

    build/bench/python_frames_bench [--seconds S] [--frames N] [--rounds R]

Prints one table:
  paced         frames per second read() hands out from a 1024x768 30 fps stream over S seconds
  cpu/frame     the reading thread's median CPU time per read() (time.thread_time) on an unpaced
                stream, where a frame always waits: taking it, the numpy array, the decode
  C++ path      the same frame path without Python (python_frame_path), and the ratio: both run
                in turn, ROUNDS times, and the figures are medians over the rounds (the ratio the
                median of each round's own), so that a machine busy for a while weighs on both
  second thread iterations per second of a pure-Python counting thread, alone and while the main
                thread reads the paced stream: the GIL is let go while read() waits and decodes

Each measurement runs in an interpreter of its own: the camera's pacing is set per process.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import threading
import time

WIDTH, HEIGHT, FPS = 1024, 768, 30


def paced(seconds):
    import tarqen_cam

    with tarqen_cam.Camera(WIDTH, HEIGHT, FPS) as camera:
        camera.read()
        skipped = camera.frames_skipped
        start = time.monotonic()
        count = 0
        while time.monotonic() - start < seconds:
            frame = camera.read()
            count += 1
        elapsed = time.monotonic() - start
        assert frame.shape == (HEIGHT, WIDTH, 3)
        print(f"{count / elapsed:.2f} {camera.frames_skipped - skipped}")


def unpaced(frames):
    import tarqen_cam

    with tarqen_cam.Camera(WIDTH, HEIGHT, FPS) as camera:
        for _ in range(10):
            camera.read()
        costs = []
        for _ in range(frames):
            start = time.thread_time()
            camera.read()
            costs.append(time.thread_time() - start)
    print(f"{statistics.median(costs) * 1e3:.3f}")


def counter_rate(seconds, read_frames):
    """Iterations a second of a counting thread, over `seconds`, with the main thread reading
    frames or sleeping meanwhile."""
    import tarqen_cam

    stop = threading.Event()
    counted = [0]

    def count():
        n = 0
        while not stop.is_set():
            n += 1
        counted[0] = n

    with tarqen_cam.Camera(WIDTH, HEIGHT, FPS) as camera:
        camera.read()
        thread = threading.Thread(target=count)
        start = time.monotonic()
        thread.start()
        frames = 0
        while time.monotonic() - start < seconds:
            if read_frames:
                camera.read()
                frames += 1
            else:
                time.sleep(0.05)
        stop.set()
        thread.join()
        elapsed = time.monotonic() - start
    print(f"{counted[0] / elapsed:.0f} {frames / elapsed:.2f}")


def run(mode, *args, pace=True):
    environment = dict(os.environ, TARQEN_VCAM_PACE="1" if pace else "0")
    answer = subprocess.run(
        [sys.executable, __file__, "--run", mode, *map(str, args)],
        env=environment, check=True, capture_output=True, text=True,
    )
    return answer.stdout.split()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpp", help="the python_frame_path program")
    parser.add_argument("--run", nargs="+", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.run:
        mode, *args = options.run
        if mode == "paced":
            paced(float(args[0]))
        elif mode == "unpaced":
            unpaced(int(args[0]))
        else:
            counter_rate(float(args[0]), mode == "counter-reading")
        return

    fps, skipped = run("paced", options.seconds)
    rows = [(f"paced {WIDTH}x{HEIGHT} {FPS} fps", f"{float(fps):.2f} frames/s into numpy ({skipped} skipped)")]
    python_costs, cpp_costs, ratios = [], [], []
    for _ in range(options.rounds):
        python_costs.append(float(run("unpaced", options.frames, pace=False)[0]))
        if options.cpp:
            line = subprocess.run([options.cpp, "--frames", str(options.frames)], check=True, capture_output=True,
                                  text=True).stdout
            cpp_costs.append(float(re.search(r"cpu per frame: ([0-9.]+) ms", line).group(1)))
            ratios.append(python_costs[-1] / cpp_costs[-1])
    rows.append(("cpu/frame, Python read()", f"{statistics.median(python_costs):.3f} ms"))
    if options.cpp:
        rows.append(("cpu/frame, C++ path", f"{statistics.median(cpp_costs):.3f} ms"))
        rows.append(("Python / C++", f"{statistics.median(ratios):.3f}x (rounds: {min(ratios):.2f}-{max(ratios):.2f})"))
    alone, _ = run("counter-idle", options.seconds / 2)
    reading, read_fps = run("counter-reading", options.seconds / 2)
    rows.append(("second thread, main sleeping", f"{int(alone):,} iterations/s"))
    rows.append(("second thread, main reading", f"{int(reading):,} iterations/s ({float(read_fps):.2f} frames/s read)"))
    width = max(len(name) for name, _ in rows)
    print(f"{'measure'.ljust(width)}  value")
    for name, value in rows:
        print(f"{name.ljust(width)}  {value}")


if __name__ == "__main__":
    main()
