"""Pictures of tarqencamsrc through appsink into numpy, in the form an OpenCV program uses them
(blue, green, red): prints how many it took and whether they show the camera's bars."""

import gi
import numpy

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

# The eight bars, left to right, red-green-blue; the picture is blue-green-red.
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]

Gst.init(None)
pipeline = Gst.parse_launch("tarqencamsrc ! image/jpeg,width=640,height=480 ! jpegdec ! videoconvert ! "
                            "video/x-raw,format=BGR ! appsink name=sink max-buffers=2 drop=true")
sink = pipeline.get_by_name("sink")
pipeline.set_state(Gst.State.PLAYING)
pictures = []
while len(pictures) < 10:
    sample = sink.emit("try-pull-sample", 10 * Gst.SECOND)
    if sample is None:
        raise SystemExit("no picture within 10 seconds")
    buffer = sample.get_buffer()
    ok, info = buffer.map(Gst.MapFlags.READ)
    pictures.append(numpy.frombuffer(info.data, dtype=numpy.uint8).reshape(480, 640, 3).copy())
    buffer.unmap(info)
pipeline.set_state(Gst.State.NULL)

for picture in pictures:
    for i, (r, g, b) in enumerate(BARS):
        centre = picture[200, 40 + 80 * i].astype(int)
        if numpy.abs(centre - (b, g, r)).max() > 40:
            raise SystemExit(f"bar {i} is {centre.tolist()}, not {(b, g, r)}")
print(f"{len(pictures)} pictures of {'x'.join(map(str, pictures[0].shape))}: the bars")
