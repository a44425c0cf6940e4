"""An HTTP-FLV camera on 127.0.0.1 for camera tests: every GET gets the
video of an FLV clip as one endless live stream (no length, no ranges), the
clip played again and again with its time stamps running on.

Usage: /usr/bin/python3 http_flv_test_server.py PORT CLIP [RATE [PAUSE]]
(runs until killed; CLIP an FLV file of H.264 video, whose metadata states
its rate; RATE the frames sent a second, 25 by default, whatever the clip
states, as a camera whose clock is off does; PAUSE "SEND:FOR" in seconds:
each client's stream sends for SEND seconds, then nothing for FOR, and
again)
"""
import socket
import socketserver
import struct
import sys
import time

SCRIPT_TAG = 18
VIDEO_TAG = 9


def read_tags(path):
    """The clip's tags as (kind, stamp in ms, tag bytes without the size
    that follows it)."""
    with open(path, "rb") as clip:
        data = clip.read()
    if data[:3] != b"FLV":
        sys.exit(path + " is no FLV file")
    offset = struct.unpack(">I", data[5:9])[0] + 4
    tags = []
    while offset + 11 <= len(data):
        kind = data[offset] & 0x1F
        size = int.from_bytes(data[offset + 1 : offset + 4], "big")
        stamp = int.from_bytes(data[offset + 4 : offset + 7], "big") | (data[offset + 7] << 24)
        end = offset + 11 + size
        if end > len(data):
            break
        tags.append((kind, stamp, data[offset:end]))
        offset = end + 4
    return data[: struct.unpack(">I", data[5:9])[0]], tags


def restamped(tag, stamp):
    stamp &= 0xFFFFFFFF
    return tag[:4] + (stamp & 0xFFFFFF).to_bytes(3, "big") + bytes([stamp >> 24]) + tag[8:]


def framed(tag):
    return tag + struct.pack(">I", len(tag))


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            request += chunk
        server = self.server
        header, tags = server.clip
        head = [t for t in tags if t[0] == SCRIPT_TAG or (t[0] == VIDEO_TAG and t[2][12] == 0)]
        frames = [t for t in tags if t[0] == VIDEO_TAG and t[2][12] == 1]
        length = frames[-1][1] + (frames[-1][1] - frames[-2][1]) if len(frames) > 1 else 40
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            self.request.sendall(
                b"HTTP/1.0 200 OK\r\nContent-Type: video/x-flv\r\nConnection: close\r\n\r\n"
                + header
                + struct.pack(">I", 0)
                + b"".join(framed(t[2]) for t in head)
            )
            start = time.monotonic()
            sent = 0
            loop = 0
            while True:
                for _, stamp, tag in frames:
                    sending = sent / server.rate
                    due = sending
                    if server.pause:
                        due += int(sending // server.pause[0]) * server.pause[1]
                    wait = start + due - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                    self.request.sendall(framed(restamped(tag, stamp + loop * length)))
                    sent += 1
                loop += 1
        except OSError:
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port = int(sys.argv[1])
    server = Server(("127.0.0.1", port), Handler)
    server.clip = read_tags(sys.argv[2])
    server.rate = float(sys.argv[3]) if len(sys.argv) > 3 else 25.0
    server.pause = None
    if len(sys.argv) > 4 and sys.argv[4]:
        send_s, _, pause_s = sys.argv[4].partition(":")
        server.pause = (float(send_s), float(pause_s))
    server.serve_forever()


if __name__ == "__main__":
    main()
