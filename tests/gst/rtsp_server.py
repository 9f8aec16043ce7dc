"""The camera behind gst-rtsp-server on the loopback, as the README shows it: prints the stream's
URL once it listens, serves until SIGINT, then stops the camera's pipeline and exits 0."""

import signal

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service("0")  # any free port; printed below
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch("( tarqencamsrc ! image/jpeg,width=640,height=480,framerate=30/1 ! rtpjpegpay name=pay0 pt=26 )")
# One camera per process: every client shares the one element.
factory.set_shared(True)
server.get_mount_points().add_factory("/camera", factory)
server.attach(None)

loop = GLib.MainLoop()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, lambda: loop.quit() or False)
print(f"rtsp://127.0.0.1:{server.get_bound_port()}/camera", flush=True)
loop.run()
# Each media's pipeline goes to NULL as its last client leaves; one still prepared is unprepared
# here, which gives the camera back before the process ends.
server.get_session_pool().filter(lambda pool, session: GstRtspServer.RTSPFilterResult.REMOVE)
