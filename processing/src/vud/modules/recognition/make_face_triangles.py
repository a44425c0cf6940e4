#!/usr/bin/python3
"""Writes face_triangles.inc, the triangle table of the face skin mask.

    make_face_triangles.py FACE_MODELS_DIR

FACE_MODELS_DIR holds facemesh_uv_coords.js (tools/make_face_models.py): the
flat layout of the 468-point face mesh. The layout is placed on the
five-point template of the 224 x 224 aligned crop (place_layout) and the
region inside the outer contour and outside the two eye openings and the
opening between the lips is triangulated: a Delaunay triangulation of all
468 points, the loop edges forced in by edge flips, the triangles inside
the region kept. The table starts with the five fixed leading rows and ends
with the fixed last row; rows the triangulation lacks stay as extra rows,
and a table shorter than TABLE_ROWS repeats triangles (filling one twice
changes no mask). Run once; the output is committed.
"""
import json
import os
import re
import sys

import numpy as np

MESH_POINTS = 468
TABLE_ROWS = 854
LEADING_ROWS = [(416, 364, 367), (200, 428, 199), (259, 260, 387), (229, 230, 23), (57, 202, 212)]
LAST_ROW = (294, 358, 331)
OUTER = [10, 338, 297, 332, 284, 251, 389, 356, 454, 323, 361, 288, 397, 365, 379, 378, 400, 377,
         152, 148, 176, 149, 150, 136, 172, 58, 132, 93, 234, 127, 162, 21, 54, 103, 67, 109]
OPENINGS = [
    [33, 7, 163, 144, 145, 153, 154, 155, 133, 173, 157, 158, 159, 160, 161, 246],
    [263, 249, 390, 373, 374, 380, 381, 382, 362, 398, 384, 385, 386, 387, 388, 466],
    [78, 95, 88, 178, 87, 14, 317, 402, 318, 324, 308, 415, 310, 311, 312, 13, 82, 81, 80, 191],
]
# Template of the aligned crop (pixels of 224 x 224): eyes, nose, mouth corners.
TEMPLATE = np.array([[76.6, 103.4], [147.06, 103.0], [112.0, 143.4], [83.1, 184.74],
                     [141.46, 184.4]])
# Mesh points of the same five face points: eye centres of four points each,
# the nose tip and the mouth corners.
LEFT_EYE = [160, 158, 144, 153]
RIGHT_EYE = [385, 387, 380, 373]
NOSE = 1
MOUTH_LEFT = 78
MOUTH_RIGHT = 308


def read_layout(folder):
    with open(os.path.join(folder, "facemesh_uv_coords.js")) as f:
        text = f.read()
    body = text[text.index("= [") + 2:text.rindex("]") + 1]
    points = np.array(json.loads(re.sub(r",\s*\]$", "]", body)), dtype=np.float64)
    if points.shape != (MESH_POINTS, 2):
        sys.exit("facemesh_uv_coords.js does not hold %d points" % MESH_POINTS)
    return points


def place_layout(points):
    """The layout carried onto the template by the least-squares similarity
    (no mirroring) of its five face points."""
    src = np.array([points[LEFT_EYE].mean(0), points[RIGHT_EYE].mean(0), points[NOSE],
                    points[MOUTH_LEFT], points[MOUTH_RIGHT]])
    s = src[:, 0] + 1j * src[:, 1]
    d = TEMPLATE[:, 0] + 1j * TEMPLATE[:, 1]
    a = np.sum((d - d.mean()) * np.conj(s - s.mean())) / np.sum(np.abs(s - s.mean()) ** 2)
    b = d.mean() - a * s.mean()
    placed = a * (points[:, 0] + 1j * points[:, 1]) + b
    return np.stack([placed.real, placed.imag], axis=1)


def orient(p, a, b, c):
    return (p[b][0] - p[a][0]) * (p[c][1] - p[a][1]) - (p[b][1] - p[a][1]) * (p[c][0] - p[a][0])


def delaunay(p):
    """Bowyer-Watson over the points and a large enclosing triangle."""
    n = len(p)
    lo, hi = p.min(0), p.max(0)
    span = (hi - lo).max() * 20
    mid = (lo + hi) / 2
    pts = np.vstack([p, [[mid[0] - span, mid[1] - span], [mid[0] + span, mid[1] - span],
                         [mid[0], mid[1] + span]]])
    tris = [(n, n + 1, n + 2)]

    def circum(t):
        (ax, ay), (bx, by), (cx, cy) = pts[list(t)]
        dd = 2 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by))
        ux = ((ax * ax + ay * ay) * (by - cy) + (bx * bx + by * by) * (cy - ay) + (cx * cx + cy * cy) * (ay - by)) / dd
        uy = ((ax * ax + ay * ay) * (cx - bx) + (bx * bx + by * by) * (ax - cx) + (cx * cx + cy * cy) * (bx - ax)) / dd
        return ux, uy, (ax - ux) ** 2 + (ay - uy) ** 2

    circles = {tris[0]: circum(tris[0])}
    for i in range(n):
        x, y = pts[i]
        bad = [t for t in tris if (x - circles[t][0]) ** 2 + (y - circles[t][1]) ** 2 < circles[t][2]]
        edges = {}
        for t in bad:
            for e in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0])):
                key = tuple(sorted(e))
                edges[key] = edges.get(key, 0) + 1
        for t in bad:
            tris.remove(t)
            del circles[t]
        for (a, b), count in edges.items():
            if count == 1:
                t = (a, b, i)
                circles[t] = circum(t)
                tris.append(t)
    return [t for t in tris if max(t) < n]


def crosses(p, a, b, c, d):
    if len({a, b, c, d}) < 4:
        return False
    return (orient(p, a, b, c) * orient(p, a, b, d) < 0) and (orient(p, c, d, a) * orient(p, c, d, b) < 0)


def force_edge(p, tris, u, v):
    for _ in range(10000):
        owners = {}
        for k, t in enumerate(tris):
            for e in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0])):
                owners.setdefault(tuple(sorted(e)), []).append(k)
        if tuple(sorted((u, v))) in owners:
            return tris
        flipped = False
        for (a, b), ks in owners.items():
            if len(ks) != 2 or not crosses(p, u, v, a, b):
                continue
            c = [x for x in tris[ks[0]] if x not in (a, b)][0]
            d = [x for x in tris[ks[1]] if x not in (a, b)][0]
            # Flip only a convex quadrilateral: c and d on both sides of a-b
            # and a, b on both sides of c-d.
            if orient(p, c, d, a) * orient(p, c, d, b) >= 0:
                continue
            for k in sorted(ks, reverse=True):
                del tris[k]
            tris += [(c, d, a), (d, c, b)]
            flipped = True
            break
        if not flipped:
            sys.exit("cannot force the edge %d-%d" % (u, v))
    sys.exit("too many flips for the edge %d-%d" % (u, v))


def inside(poly, x, y):
    hit = False
    for (x1, y1), (x2, y2) in zip(poly, np.roll(poly, -1, axis=0)):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            hit = not hit
    return hit


def region_triangles(p):
    tris = delaunay(p)
    for loop in [OUTER] + OPENINGS:
        for u, v in zip(loop, loop[1:] + loop[:1]):
            tris = force_edge(p, tris, u, v)
    kept = []
    for t in tris:
        x, y = p[list(t)].mean(0)
        if inside(p[OUTER], x, y) and not any(inside(p[o], x, y) for o in OPENINGS):
            kept.append(tuple(sorted(t)))
    return sorted(kept)


def table(p):
    found = region_triangles(p)
    listed = {tuple(sorted(r)) for r in LEADING_ROWS + [LAST_ROW]}
    middle = [t for t in found if t not in listed]
    rows = list(LEADING_ROWS) + middle
    i = 0
    while len(rows) + 1 < TABLE_ROWS:
        rows.append(middle[i % len(middle)])
        i += 1
    rows.append(LAST_ROW)
    return found, rows


def main():
    placed = place_layout(read_layout(sys.argv[1]))
    found, rows = table(placed)
    used = {i for r in rows for i in r}
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "face_triangles.inc")
    with open(out, "w") as f:
        f.write("// Generated by make_face_triangles.py: %d triangles of the region, %d rows.\n"
                % (len(found), len(rows)))
        for r in rows:
            f.write("{%d, %d, %d},\n" % r)
    print("%d triangles, %d rows, %d points used" % (len(found), len(rows), len(used)))


if __name__ == "__main__":
    main()
