#!/usr/bin/python3
"""An independent reference for the engine's face preprocessing tests.

Reads requests from standard input, one per line, and answers each on
standard output:

  lbp PICTURE.pgm [x,y,w,h ...]
      the 8-neighbour pattern codes of the picture's inner pixels (bit 0 the
      top-left neighbour, then clockwise; a bit is set when the neighbour is
      strictly brighter), their uniform labels, and for each rectangle the
      histograms of codes and of labels over its pixels without the rim:
        codes ROWS COLS c...
        labels ROWS COLS l...
        hist CODE_COUNTS(256)... / LABEL_COUNTS(59)...   (one line per rectangle)
        end
  fit SIZE u0 v0 ... u4 v4
      the reweighted five-point similarity from the 112-pixel template
      (scaled to SIZE) onto the five image points, in double precision:
        fit a b tx c d ty
"""
import sys

import numpy as np

TEMPLATE = np.array([[38.3, 51.7], [73.53, 51.5], [56.0, 71.7], [41.55, 92.37], [70.73, 92.2]])
SOLVES = 11


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            while data[pos:pos + 1] not in (b"\n", b""):
                pos += 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    assert fields[0] == b"P5" and int(fields[3]) < 256
    cols, rows = int(fields[1]), int(fields[2])
    return np.frombuffer(data[pos + 1:pos + 1 + rows * cols], dtype=np.uint8).reshape(rows, cols)


def codes_of(picture):
    p = picture.astype(np.int32)
    centre = p[1:-1, 1:-1]
    # (row offset, column offset) of bits 0 to 7.
    neighbours = [(-1, -1), (-1, 0), (-1, 1), (0, 1), (1, 1), (1, 0), (1, -1), (0, -1)]
    rows, cols = p.shape
    codes = np.zeros(centre.shape, dtype=np.int32)
    for bit, (dr, dc) in enumerate(neighbours):
        shifted = p[1 + dr:rows - 1 + dr, 1 + dc:cols - 1 + dc]
        codes |= (shifted > centre).astype(np.int32) << bit
    return codes


def uniform_table():
    table = np.zeros(256, dtype=np.int32)
    label = 1
    for code in range(256):
        bits = [(code >> i) & 1 for i in range(8)]
        changes = sum(bits[i] != bits[(i + 1) % 8] for i in range(8))
        if changes <= 2:
            table[code] = label
            label += 1
    assert label == 59
    return table


def histogram(values, rect, bins):
    x, y, w, h = rect
    counts = np.zeros(bins, dtype=np.int64)
    if w > 2 and h > 2:
        inner = values[y:y + h - 2, x:x + w - 2]
        counts += np.bincount(inner.ravel(), minlength=bins)
    return counts


def fit(size, image):
    crop = TEMPLATE * (size / 112.0)
    w = np.ones(5)
    for solve in range(1, SOLVES + 1):
        n = np.zeros((4, 4))
        r = np.zeros(4)
        for (x, y), (u, v), wi in zip(crop, image, w):
            rr = x * x + y * y
            n += wi * np.array([[rr, 0, x, y], [0, rr, y, -x], [x, y, 1, 0], [y, -x, 0, 1]])
            r += wi * np.array([x * u + y * v, y * u - x * v, u, v])
        d = 1.0 / np.sqrt(np.abs(np.diag(n)) + 1e-6)
        s = np.linalg.lstsq(n * np.outer(d, d), r * d, rcond=None)[0] * d
        a, b, tx, ty = s
        if solve == SOLVES:
            break
        fitted = np.stack([a * crop[:, 0] + b * crop[:, 1] + tx, -b * crop[:, 0] + a * crop[:, 1] + ty], axis=1)
        residual = np.linalg.norm(image - fitted, axis=1)
        median = np.sort(residual)[2]
        w = 1.0 / (median + residual + 1e-6)
    return [a, b, tx, -b, a, ty]


def main():
    table = uniform_table()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "lbp":
            codes = codes_of(read_pgm(words[1]))
            labels = table[codes]
            rows, cols = codes.shape
            print("codes", rows, cols, *codes.ravel())
            print("labels", rows, cols, *labels.ravel())
            for text in words[2:]:
                rect = [int(v) for v in text.split(",")]
                print("hist", *histogram(codes, rect, 256), "/", *histogram(labels, rect, 59))
            print("end")
        elif words[0] == "fit":
            size = int(words[1])
            image = np.array([float(v) for v in words[2:12]]).reshape(5, 2)
            print("fit", *("%.9f" % v for v in fit(size, image)))
        else:
            raise SystemExit("unknown request: " + words[0])
        sys.stdout.flush()


if __name__ == "__main__":
    main()
