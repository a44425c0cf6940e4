"""An RTSP server on 127.0.0.1 for camera tests and the memory soak: a live
320x240 H.264 test source at 25 frames per second under
rtsp://127.0.0.1:PORT/test.

Usage: /usr/bin/python3 rtsp_test_server.py PORT [WIDTHxHEIGHT [PATTERN [RATE
[STATED [PAUSE]]]]]
(runs until killed; PATTERN is a videotestsrc pattern, e.g. ball; RATE the
frame rate as a fraction, e.g. 1/5 for a picture every 5 seconds; STATED the
rate the stream states in its caps and so in its SPS, RATE by default, as a
camera whose clock is off does; PAUSE "SEND:FOR" in seconds: each client's
stream sends for SEND seconds, then nothing for FOR, and again)
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

PIPELINE = (
    "( videotestsrc is-live=true pattern={pattern} "
    "! video/x-raw,format=I420,width={width},height={height},framerate={rate} "
    "! capssetter caps=video/x-raw,framerate={stated} "
    "! identity name=gap "
    "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max={key} "
    "! rtph264pay name=pay0 pt=96 )"
)


def drop_in_pauses(send_s, pause_s):
    """A probe that drops the frames whose time falls in a pause."""
    cycle = int((send_s + pause_s) * Gst.SECOND)
    sending = int(send_s * Gst.SECOND)

    def probe(_pad, info):
        buffer = info.get_buffer()
        if buffer.pts != Gst.CLOCK_TIME_NONE and buffer.pts % cycle >= sending:
            return Gst.PadProbeReturn.DROP
        return Gst.PadProbeReturn.OK

    return probe


def main():
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(sys.argv[1])
    factory = GstRtspServer.RTSPMediaFactory()
    width, height = (sys.argv[2] if len(sys.argv) > 2 else "320x240").split("x")
    pattern = sys.argv[3] if len(sys.argv) > 3 else "smpte"
    rate = sys.argv[4] if len(sys.argv) > 4 else "25/1"
    stated = sys.argv[5] if len(sys.argv) > 5 and sys.argv[5] else rate
    pause = sys.argv[6] if len(sys.argv) > 6 else ""
    numerator, _, denominator = stated.partition("/")
    # A key frame each second, or each frame below one a second.
    key = max(1, int(numerator) // int(denominator or "1"))
    factory.set_launch(
        PIPELINE.format(
            width=width, height=height, pattern=pattern, rate=rate, stated=stated, key=key
        )
    )
    if pause:
        send_s, _, pause_s = pause.partition(":")
        probe = drop_in_pauses(float(send_s), float(pause_s))

        def configure(_factory, media):
            gap = media.get_element().get_by_name("gap")
            gap.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, probe)

        factory.connect("media-configure", configure)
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
