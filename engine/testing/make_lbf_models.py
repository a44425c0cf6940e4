#!/usr/bin/python3
"""Makes the LBF landmark fitter's model files for the engine's tests and
benchmarks.

    make_lbf_models.py OUT_DIR DATA_DIR

No trained model of this format is public, so every file is generated with
known answers. DATA_DIR holds the committed mean shapes
(engine/testing/data); the parameter blocks are written with lbf_files.py.

A model file, all fields little-endian: start label 0xF7878B10; the main
parameter block; the 29-point parameter block; L, T, D, S; S forests (per
landmark and tree the N = 2^D - 1 node features as four float64 offsets,
then per landmark and tree the N float32 thresholds); rows, cols, K and K
float32 matrices of rows x cols; P and P float32 (x, y, z) model points; G
and G (x, y) points of the tracker's mean shape; num_points; 4, 4 and the
4 x 4 float32 box matrix row by row; end label 0xF7878B11.

OUT_DIR receives:
  - lbf68_zero.model (2 trees of depth 3, 2 stages) and lbf29_zero.model
    (1 tree of depth 2, 1 stage): all regression weights 0, random
    split features from a fixed seed, the identity box matrix;
  - lbf68_box.model: lbf68_zero with the box matrix that maps (x, y, w, h)
    to (x + 0.1w, y + 0.05h, 0.8w, 0.9h);
  - lbf68_known.model and lbf68_known.txt: one stage of depth-2 trees, one
    tree per landmark, comparing the pixels at (-0.05, 0) and (+0.05, 0) box
    widths from its landmark with threshold 0; a right leaf moves every
    landmark by +0.02 box widths in x, a left leaf by -0.02. The .txt names
    the picture (width, height, the column where it turns from bright to
    dark, the two values), the rectangle (centre x, y, width, height) and
    the displacement in pixels that this script computes for it;
  - lbf68_bench.model: 68 landmarks x 10 trees x depth 5 x 6 stages, random
    features and weights from a fixed seed;
  - the refused files bad_*.model, each lbf68_zero with one field broken
    (see broken_models).
The eight model points are a rigid head over the unit-box mean shape (x, -y
times 100, depths in front of the eyes), so that the mean shape placed in a
square box gives a zero pose.
"""
import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lbf_files  # noqa: E402

FITTER_START = 0xF7878B10
FITTER_END = 0xF7878B11
# The 29-point layout's indexes into the 68-point layout.
LAYOUT_29 = (17, 19, 21, 22, 24, 26, 27, 29, 31, 33, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45,
             46, 47, 48, 51, 54, 57, 62, 66)
# The pose's landmarks, 1-based in the 29-point layout, and their depths.
POSIT_LANDMARKS = (12, 15, 18, 21, 7, 9, 11, 10)
POSIT_DEPTHS = (-8.0, 0.0, 0.0, -8.0, 10.0, 12.0, 12.0, 20.0)
IDENTITY_BOX = (1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)
SHRINKING_BOX = (1, 0, 0.1, 0, 0, 1, 0, 0.05, 0, 0, 0.8, 0, 0, 0, 0, 0.9)


def f64s(w, values):
    w.raw(struct.pack("<%dd" % len(values), *values))


def f32s(w, values):
    w.raw(struct.pack("<%df" % len(values), *values))


def params(num_points, trees, depth, stages, meanshape):
    return dict(lbf_files.PARAMS_68, num_points=num_points, max_numtrees=trees, max_depth=depth,
                max_numstage=stages, max_raio_radius=[0.3] * stages, meanshape=meanshape)


def row_length(num_points, trees, depth):
    return 2 * num_points * trees * 2 ** (depth - 1)


def write_model(m):
    """m: a dict of every field of the file (see model()); the counts are
    written as given, so that a test file may contradict its data."""
    w = lbf_files.Writer()
    w.u32(m["start"])
    lbf_files.write_params(w, m["params"])
    lbf_files.write_params(w, m["params29"])
    w.i32(m["L"]).i32(m["T"]).i32(m["D"]).i32(m["S"])
    for offsets, thresholds in m["forests"]:
        f64s(w, [v for node in offsets for v in node])
        f32s(w, thresholds)
    w.i32(m["rows"]).i32(m["cols"]).i32(m["K"])
    for matrix in m["matrices"]:
        for row in matrix:
            f32s(w, row)
    w.i32(m["P"])
    f32s(w, [v for p in m["points"] for v in p])
    w.i32(m["G"])
    f32s(w, [v for p in m["tracker"] for v in p])
    w.i32(m["num_points"]).i32(m["box_rows"]).i32(m["box_cols"])
    f32s(w, m["box"])
    w.u32(m["end"])
    return w.data


def model_points(unit68):
    points = []
    for landmark, depth in zip(POSIT_LANDMARKS, POSIT_DEPTHS):
        x, y = unit68[LAYOUT_29[landmark - 1]]
        points.append((100 * x, -100 * y, depth))
    return points


def model(unit68, num_points, trees, depth, stages, forests, matrices):
    """A whole, valid model over the unit-box 68-point mean shape; the main
    block's mean shape is always the 68-point one (a 29-point model projects
    it at load)."""
    tracker = unit68 if num_points == 68 else [unit68[i] for i in LAYOUT_29]
    unit29 = lbf_files.unit_box([unit68[i] for i in LAYOUT_29])
    return {
        "start": FITTER_START,
        "params": params(num_points, trees, depth, stages, unit68),
        "params29": params(29, trees, depth, stages, unit29),
        "L": num_points, "T": trees, "D": depth, "S": len(forests), "forests": forests,
        "rows": num_points, "cols": row_length(num_points, trees, depth), "K": len(matrices),
        "matrices": matrices, "P": 8, "points": model_points(unit68), "G": num_points,
        "tracker": tracker, "num_points": num_points, "box_rows": 4, "box_cols": 4,
        "box": IDENTITY_BOX, "end": FITTER_END,
    }


def random_forest(rng, landmarks, trees, depth, spread):
    n = landmarks * trees * (2 ** depth - 1)
    # Float-representable doubles, as the engine holds and saves them.
    offsets = [tuple(lbf_files.f32(rng.uniform(-spread, spread)) for _ in range(4))
               for _ in range(n)]
    thresholds = [lbf_files.f32(rng.uniform(-0.3, 0.3)) for _ in range(n)]
    return offsets, thresholds


def zero_model(unit68, num_points, seed):
    rng = random.Random(seed)
    # The 29-point model is small: the tests cut it at every fourth byte.
    trees, depth, stages = (2, 3, 2) if num_points == 68 else (1, 2, 1)
    forests = [random_forest(rng, num_points, trees, depth, 0.2) for _ in range(stages)]
    cols = row_length(num_points, trees, depth)
    matrices = [[[0.0] * cols for _ in range(num_points)] for _ in range(stages)]
    return model(unit68, num_points, trees, depth, stages, forests, matrices)


def bench_model(unit68):
    rng = random.Random(68)
    trees, depth, stages = 10, 5, 6
    forests = [random_forest(rng, 68, trees, depth, 0.3) for _ in range(stages)]
    cols = row_length(68, trees, depth)
    matrices = [[[rng.uniform(-1e-3, 1e-3) for _ in range(cols)] for _ in range(68)]
                for _ in range(stages)]
    return model(unit68, 68, trees, depth, stages, forests, matrices)


# lbf68_known: its picture and rectangle.
KNOWN_PICTURE = (200, 200, 100, 200, 50)  # width, height, split column, bright, dark
KNOWN_RECT = (100.0, 100.0, 100.0, 100.0)  # centre x, y, width, height
KNOWN_STEP = 0.02


def known_model(unit68):
    half = lbf_files.f32(0.05)
    offsets = []
    thresholds = []
    for _ in range(68):
        offsets += [(-half, 0.0, half, 0.0), (0.0, 0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 0.0)]
        thresholds += [0.0, 0.0, 0.0]
    # Feature 2 (k 2 + leaf) over the leaves of tree k: left then right.
    row = []
    for _ in range(68):
        row += [-KNOWN_STEP, 0.0, KNOWN_STEP, 0.0]
    return model(unit68, 68, 1, 2, 1, [(offsets, thresholds)], [[row] * 68])


def known_displacement(unit68):
    """The one stage of lbf68_known on its picture, as the fitter runs it:
    the mean shape stretched into the box, unturned (the similarity is the
    identity), two pixels per landmark, the leaves' weights summed."""
    width, _, split, bright, dark = KNOWN_PICTURE
    cx, cy, w, h = KNOWN_RECT
    x0 = cx - w / 2
    xs = [lbf_files.f32(x) for x, _ in unit68]
    min_x, max_x = min(xs), max(xs)

    def pixel(x):
        column = min(max(int(x), 0), width - 1)
        return bright if column < split else dark

    dx = 0.0
    for x in xs:
        px = lbf_files.f32((x - min_x) * w / (max_x - min_x) + x0)
        p1 = pixel(px - 0.05 * w + 0.5)
        p2 = pixel(px + 0.05 * w + 0.5)
        diff = 0.0 if p1 == p2 else (p1 - p2) / (p1 + p2)
        dx += KNOWN_STEP if diff >= 0 else -KNOWN_STEP
    return dx * w, 0.0


def broken(base, **fields):
    m = dict(base)
    m.update(fields)
    return m


def write_fixtures(out_dir, data_dir):
    os.makedirs(out_dir, exist_ok=True)

    def save(name, data):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)

    mean68 = lbf_files.read_meanshape_text(os.path.join(data_dir, "initial_shape_68.txt"))
    unit68 = lbf_files.unit_box(mean68)

    zero68 = zero_model(unit68, 68, 1)
    save("lbf68_zero.model", write_model(zero68))
    save("lbf29_zero.model", write_model(zero_model(unit68, 29, 2)))
    save("lbf68_box.model", write_model(broken(zero68, box=SHRINKING_BOX)))
    save("lbf68_known.model", write_model(known_model(unit68)))
    dx, dy = known_displacement(unit68)
    with open(os.path.join(out_dir, "lbf68_known.txt"), "w") as f:
        f.write(" ".join(str(v) for v in KNOWN_PICTURE) + "\n")
        f.write(" ".join(repr(v) for v in KNOWN_RECT) + "\n")
        f.write("%r %r\n" % (dx, dy))
    save("lbf68_bench.model", write_model(bench_model(unit68)))

    short_row = [[row[:-1] for row in matrix] for matrix in zero68["matrices"]]
    one_forest = zero68["forests"][:1]
    for name, m in broken_models(zero68, short_row, one_forest).items():
        save("bad_%s.model" % name, write_model(m))


def broken_models(zero68, short_row, one_forest):
    """The refused files: lbf68_zero with one field broken."""
    tracker67 = zero68["tracker"][:67]
    mean = zero68["params"]["meanshape"]
    equal = [(0.5, 0.5)] * len(mean)
    far = [(1e37, mean[0][1])] + mean[1:]
    eyes = mean[:36] + [(0.5, 0.4)] * 12 + mean[48:]
    L67 = [(o[:67 * 2 * 7], t[:67 * 2 * 7]) for o, t in zero68["forests"]]
    return {
        "start": broken(zero68, start=FITTER_START + 1),
        "tracker_count": broken(zero68, G=67, tracker=tracker67),
        "num_points": broken(zero68, num_points=67),
        "box_3x4": broken(zero68, box_rows=3, box=zero68["box"][:12]),
        "end": broken(zero68, end=FITTER_END + 1),
        "rows": broken(zero68, rows=67, matrices=[m[:67] for m in zero68["matrices"]]),
        "depth_0": broken(zero68, D=0),
        "depth_21": broken(zero68, D=21),
        "depth_40": broken(zero68, D=40),
        "trees_negative": broken(zero68, T=-1),
        "stages_of_nothing": broken(zero68, L=0, S=2 ** 30),
        "matrices_huge": broken(zero68, K=2 ** 30),
        "points_0": broken(zero68, P=0, points=[]),
        "points_9": broken(zero68, P=9, points=zero68["points"] + [(0.0, 0.0, 0.0)]),
        "landmarks_67": broken(zero68, L=67, forests=L67, rows=67,
                               matrices=[m[:67] for m in zero68["matrices"]]),
        "row_short": broken(zero68, cols=zero68["cols"] - 1, matrices=short_row),
        "one_stage": broken(zero68, S=1, forests=one_forest),
        "augnumber": broken(zero68, params=dict(zero68["params"], augnumber_shift=822413569,
                                                augnumber_rotate=822413569,
                                                augnumber_scale=822413569)),
        # Mean shapes that no fit from two eyes can place: stretched into the
        # unit box, equal points divide by nothing, and a far point squeezes
        # the others together; equal eye centres give no scale.
        "meanshape_equal": broken(zero68, params=dict(zero68["params"], meanshape=equal)),
        "meanshape_far": broken(zero68, params=dict(zero68["params"], meanshape=far)),
        "meanshape_eyes": broken(zero68, params=dict(zero68["params"], meanshape=eyes)),
        "tracker_far": broken(zero68, tracker=far),
    }


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    write_fixtures(sys.argv[1], sys.argv[2])
