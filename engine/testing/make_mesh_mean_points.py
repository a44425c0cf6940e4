#!/usr/bin/python3
"""Writes the mesh fitter's reference table, engine/src/fitters/mesh_mean_points.inc.

    make_mesh_mean_points.py NETWORK_DIR ASTRONAUT CHELSEA OUT_FILE

Run once by hand; its output is committed. NETWORK_DIR is the face attribute
package that scripts/setup.sh fetches (models/facemesh.json and .bin),
ASTRONAUT and CHELSEA the ULD folder's pictures (the cat picks the network's
input range, as make_attribute_models.py does).

The table holds, per mesh point (468 network points and the two eye
centres), three reference positions in pixels of the 192 x 192 crop:
  - rows 0, 7, 249 and 469 are fixed; rows 468 and 469 repeat rows 158 and
    387 (so row 387 takes row 469's values);
  - positions 0 and 1: x = 95.5 except for the 14 mirror pairs, which sit at
    95.5 -/+ d with equal y. The y values and the pairs' d come from the real
    network's points on the frontal astronaut crop, y mapped by the line
    fitted (least squares) to the fixed rows and d scaled so that the pair
    (7, 249) lands on its fixed values;
  - position 2: position 0 carried by the affine map fitted (least squares)
    to the fixed rows of position 2;
  - every value clamped to [12.0865, 181.033].
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "processing", "testing", "inference"))
from make_attribute_models import (  # noqa: E402
    ConversionError, evaluate, facemesh_on_astronaut, mesh_graph_input, mesh_outputs)

ROWS = 470
CENTRE = 95.5
LOW, HIGH = 12.0865, 181.033
# Row -> (position 0, position 1, position 2), as decimal texts of floats.
FIXED = {
    0: (("95.5", "146.656"), ("95.5", "108.653"), ("106.427", "96.3528")),
    7: (("57.6357", "92.8138"), ("61.1222", "63.7553"), ("66.4385", "52.8731")),
    249: (("133.364", "92.8138"), ("129.878", "63.7553"), ("143.084", "53.1446")),
    469: (("95.5", "89.298"), ("95.5", "61.6561"), ("108.442", "50.646")),
}
# Left member first.
MIRROR_PAIRS = [(7, 249), (33, 263), (46, 276), (52, 282), (53, 283), (55, 300), (65, 295),
                (133, 362), (144, 373), (145, 374), (153, 380), (154, 381), (155, 382),
                (163, 390)]
REPEATS = {468: 158, 469: 387}


def network_points(network_dir, astronaut, chelsea):
    """The network's (x, y) of its 468 points on the frontal astronaut crop."""
    graph, face, scale_offset = facemesh_on_astronaut(network_dir, astronaut, chelsea)
    (points,) = evaluate(graph, mesh_graph_input(face, scale_offset), [mesh_outputs(graph)[0]])
    return points.reshape(468, 3)[:, :2]


def fixed(row, position):
    return np.array([float(np.float32(v)) for v in FIXED[row][position]])


def symmetric_position(points, position):
    """Positions 0 and 1: x = 95.5 but for the mirror pairs, y mapped."""
    ys = points[:, 1].copy()
    half = np.zeros(len(points))
    for a, b in MIRROR_PAIRS:
        ys[a] = ys[b] = (points[a, 1] + points[b, 1]) / 2
        half[a] = half[b] = abs(points[b, 0] - points[a, 0]) / 2
    # Row 469 is row 387, whose network point is there.
    anchors = [(0, 0), (7, 7), (387, 469)]
    xs = np.array([[ys[net], 1.0] for net, _ in anchors])
    targets = np.array([fixed(row, position)[1] for _, row in anchors])
    (slope, offset), *_ = np.linalg.lstsq(xs, targets, rcond=None)
    scale = (fixed(249, position)[0] - fixed(7, position)[0]) / 2 / half[7]
    table = np.zeros((ROWS, 2))
    table[:468, 0] = CENTRE
    table[:468, 1] = ys * slope + offset
    for a, b in MIRROR_PAIRS:
        table[a, 0] = CENTRE - half[a] * scale
        table[b, 0] = CENTRE + half[b] * scale
    return table


def carried_position(position0):
    """Position 2: position 0 through the affine map fitted to the fixed rows."""
    rows = sorted(FIXED)
    source = np.array([[*fixed(r, 0), 1.0] for r in rows])
    target = np.array([fixed(r, 2) for r in rows])
    affine, *_ = np.linalg.lstsq(source, target, rcond=None)
    return np.hstack([position0, np.ones((ROWS, 1))]) @ affine


def finish(table, position):
    for row in FIXED:
        table[row] = fixed(row, position)
    table[REPEATS[469]] = fixed(469, position)
    for row, source in REPEATS.items():
        table[row] = table[source]
    return np.clip(table, LOW, HIGH)


def shortest(value):
    return np.format_float_positional(np.float32(value), unique=True, trim="-")


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    network_dir, astronaut, chelsea, out_file = sys.argv[1:]
    try:
        points = network_points(network_dir, astronaut, chelsea)
    except ConversionError as e:
        sys.exit("make_mesh_mean_points.py: %s" % e)
    positions = [finish(symmetric_position(points, 0), 0), finish(symmetric_position(points, 1), 1)]
    positions.append(finish(carried_position(positions[0]), 2))
    with open(out_file, "w") as f:
        f.write("// The mesh fitter's reference positions, written by\n"
                "// engine/testing/make_mesh_mean_points.py; do not edit. Per row (mesh point):\n"
                "// positions 0, 1 and 2 as (x, y) in the 192 x 192 crop.\n")
        for row in range(ROWS):
            cells = ", ".join("{%sf, %sf}" % (shortest(p[row, 0]), shortest(p[row, 1]))
                              for p in positions)
            f.write("{%s},\n" % cells)


if __name__ == "__main__":
    main()
