"""An RTSP server on 127.0.0.1 for camera tests and the memory soak: a live
320x240 H.264 test source at 25 frames per second under
rtsp://127.0.0.1:PORT/test.

Usage: /usr/bin/python3 rtsp_test_server.py PORT [WIDTHxHEIGHT [PATTERN [RATE]]]
(runs until killed; PATTERN is a videotestsrc pattern, e.g. ball; RATE the
frame rate as a fraction, e.g. 1/5 for a picture every 5 seconds)
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

PIPELINE = (
    "( videotestsrc is-live=true pattern={pattern} "
    "! video/x-raw,width={width},height={height},framerate={rate} "
    "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max={key} "
    "! rtph264pay name=pay0 pt=96 )"
)


def main():
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(sys.argv[1])
    factory = GstRtspServer.RTSPMediaFactory()
    width, height = (sys.argv[2] if len(sys.argv) > 2 else "320x240").split("x")
    pattern = sys.argv[3] if len(sys.argv) > 3 else "smpte"
    rate = sys.argv[4] if len(sys.argv) > 4 else "25/1"
    numerator, _, denominator = rate.partition("/")
    # A key frame each second, or each frame below one a second.
    key = max(1, int(numerator) // int(denominator or "1"))
    factory.set_launch(
        PIPELINE.format(width=width, height=height, pattern=pattern, rate=rate, key=key)
    )
    # A pipeline per client: with one shared pipeline the server aborts now
    # and then (an assertion in its media code) when clients come and go at
    # once on a loaded machine.
    factory.set_shared(False)
    server.get_mount_points().add_factory("/test", factory)
    if server.attach(None) == 0:
        sys.exit("cannot listen on port " + sys.argv[1])
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
