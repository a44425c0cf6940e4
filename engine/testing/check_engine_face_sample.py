#!/usr/bin/python3
"""Runs engine_face_sample on one photograph and checks what it prints and
writes.

Usage: check_engine_face_sample.py PROGRAM ENGINE_ROOT PHOTO DECODER faces|none EYE_CASCADE
  faces: one face near (179, 63)-(269, 173) whose left and right eye each
         lie in one of two rectangles of the eye cascade, a record the
         decoder reads with the face mesh's 470 points, a token cut PNG with
         even sides four eye distances wide; also a missing photo gives exit
         code 1.
  none:  "0 faces" and nothing written.
"""
import json
import math
import os
import re
import struct
import subprocess
import sys
import tempfile

EYE = re.compile(r"eye 0: (-?\d+) (-?\d+) (\d+) (\d+)$")
FACE = re.compile(r"face (\d+): (-?\d+) (-?\d+) (\d+) (\d+), left eye \(([-\d.]+), ([-\d.]+)\), "
                  r"right eye \(([-\d.]+), ([-\d.]+)\), score ([-\d.]+)$")


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        fail(path + " is not a PNG")
    return struct.unpack(">II", head[16:24])


def main():
    program, root, photo, decoder, expect, eye_cascade = sys.argv[1:7]
    with tempfile.TemporaryDirectory() as out:
        run = subprocess.run([program, "--engine-root", root, "--photo", photo, "--out", out,
                              "--eye-cascade", eye_cascade], capture_output=True, text=True)
        print(run.stdout, run.stderr)
        if run.returncode != 0:
            fail("exit code %d" % run.returncode)
        lines = run.stdout.strip().splitlines()
        if expect == "none":
            if lines != ["0 faces"] or os.listdir(out):
                fail("expected only '0 faces' and no files")
            return
        if len(lines) < 2 or lines[-1] != "1 faces":
            fail("expected one face line and '1 faces'")
        eyes = [EYE.match(line) for line in lines[1:-1]]
        if len(eyes) != 2 or not all(eyes):
            fail("expected two eyes of the cascade")
        boxes = sorted([int(e.group(i)) for i in range(1, 5)] for e in eyes)
        m = FACE.match(lines[0])
        if not m or m.group(1) != "0":
            fail("face line: " + lines[0])
        x, y, w, h = (int(m.group(i)) for i in range(2, 6))
        for got, want in ((x, 179), (y, 63), (x + w, 269), (y + h, 173)):
            if abs(got - want) > 4:
                fail("rectangle %d %d %d %d" % (x, y, w, h))
        record = os.path.join(out, "face_0.sample")
        decoded = subprocess.run(["/usr/bin/python3", decoder, record], capture_output=True)
        if decoded.returncode != 0:
            fail("the decoder refuses the record: " + decoded.stdout.decode())
        fields = json.loads(decoded.stdout)
        if len(fields["points"]) != 470 or fields["points_source"] != 5:
            fail("a record of %d points from source %d" % (len(fields["points"]),
                                                           fields["points_source"]))
        width, height = png_size(os.path.join(out, "face_0_token.png"))
        lx, ly, rx, ry = (float(m.group(i)) for i in range(6, 10))
        for (ex, ey), (bx, by, bw, bh) in zip(((lx, ly), (rx, ry)), boxes):
            if not (bx <= ex < bx + bw and by <= ey < by + bh):
                fail("eye (%.1f, %.1f) outside the cascade's %s" % (ex, ey, (bx, by, bw, bh)))
        expected = int(math.floor(4 * math.hypot(rx - lx, ry - ly) + 0.5))
        expected += expected % 2
        if width % 2 or height % 2 or width != expected:
            fail("token cut %dx%d, expected width %d" % (width, height, expected))
        missing = subprocess.run([program, "--engine-root", root, "--photo",
                                  os.path.join(out, "missing.png"), "--out", out],
                                 capture_output=True)
        if missing.returncode != 1:
            fail("a missing photo gave exit code %d" % missing.returncode)


if __name__ == "__main__":
    main()
