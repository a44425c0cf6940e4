"""The random-forest face detector's test files, written by
make_detector_models.py --lbf. No public detector file exists for this
format, so the trees are made by hand for a drawn test pattern and the
verifier is a generated network.

The pattern, in the unit box of a window ((0, 0) top-left, (1, 1)
bottom-right; PATTERN below): a bright oval on a middle-grey background,
two dark discs for eyes and a dark bar for the mouth. The C++ tests draw it
with OpenCV from expected.json.

The cascade (76 trees of depth 3):
  - trees 0 to 7 compare the window's centre with eight points near its
    edges; a pair that differs scores 1. A window with no contrast at all
    is rejected after tree 7;
  - trees 8 to 63 score nothing and reject nothing: windows that show some
    contrast are rejected no earlier than tree 64, so the search scans near
    them at its base step;
  - trees 64 to 75 each compare an eye, the mouth or a nose point with a
    bright point of the pattern; one failure rejects the window.

The verifier: one grey channel of 32 x 32; a View and a Linear layer; its
face score o0 - o1 is GAIN times the mean of two cheek boxes minus the mean
of the two eye boxes; its points are constant crop positions at the
pattern's eyes (6 outputs) and nose and mouth corners (12 outputs).

Into OUT_DIR/lbf:
  detector.bin, detector12.bin  the detector with the 6- or 12-output verifier
  verifier6.model, verifier12.model, verifier8.model, verifier_nonsquare.model,
  verifier_3ch.model             the verifiers alone (8 outputs, a 32 x 24
                                 input and three input channels are refused)
  trees.txt                      the trees in text form
  bad_label.bin, zero_trees.bin, params_bad_start.bin, params_bad_end.bin,
  depth0.bin, depth21.bin, trees_negative.bin, landmark_past.bin
                                 files the loader must refuse
  meanshape_far.bin, offset_nan.bin, offset_far.bin
                                 whole files (verifier6) the loader must refuse
                                 for a value: a mean-shape x of 1e37, tree 0's
                                 root dx1 NaN, tree 70's node 2 dy2 1e30
  expected.json                  the pattern, the verifier's boxes, gain and
                                 points
"""
import json
import os
import struct
import subprocess

import lbf_files as lbf

START_LABEL = 0xF7878B0E
SIDE = 32
GAIN = 0.05
THRESHOLD = 0.3

PATTERN = {
    "background": 80, "oval": 200, "dark": 20,
    "oval_centre": [0.5, 0.5], "oval_axes": [0.45, 0.5],
    "eyes": [[0.3, 0.4], [0.7, 0.4]], "eye_radius": 0.1,
    "mouth": [0.33, 0.7, 0.67, 0.8],  # x0, y0, x1, y1
}

# Crop boxes of the verifier (first column, first row, side).
EYE_BOXES = [[9, 12, 3], [21, 12, 3]]
CHEEK_BOXES = [[9, 18, 3], [21, 18, 3]]
POINTS6 = [[0.3 * SIDE, 0.4 * SIDE], [0.7 * SIDE, 0.4 * SIDE]]
POINTS12 = POINTS6 + [[0.5 * SIDE, 0.6 * SIDE], [0.38 * SIDE, 0.75 * SIDE],
                      [0.62 * SIDE, 0.75 * SIDE]]

CENTRE = (0.5, 0.5)
EDGES = [(0.05, 0.05), (0.5, 0.05), (0.95, 0.05), (0.05, 0.5), (0.95, 0.5), (0.05, 0.95),
         (0.5, 0.95), (0.95, 0.95)]
# (bright point, dark point) of the pattern.
FACE_PAIRS = [((0.3, 0.6), (0.3, 0.4)), ((0.7, 0.6), (0.7, 0.4)),
              ((0.3, 0.22), (0.3, 0.4)), ((0.7, 0.22), (0.7, 0.4)),
              ((0.5, 0.4), (0.3, 0.4)), ((0.5, 0.4), (0.7, 0.4)),
              ((0.5, 0.6), (0.5, 0.75)), ((0.5, 0.88), (0.5, 0.75)),
              ((0.14, 0.4), (0.3, 0.4)), ((0.86, 0.4), (0.7, 0.4)),
              ((0.4, 0.62), (0.4, 0.75)), ((0.6, 0.62), (0.6, 0.75))]
DEPTH = 3
NEVER = -1.0e6


def cascade():
    """The trees with absolute sample points: (nodes, leaves, stage
    threshold), nodes as (x1, y1, x2, y2, threshold)."""
    trees = []
    # Node 1 splits at +THRESHOLD, node 2 at -THRESHOLD: leaves 4 (below
    # -THRESHOLD) and 6, 7 (above +THRESHOLD) mean contrast.
    for k, edge in enumerate(EDGES):
        nodes = [CENTRE + edge + (THRESHOLD,), CENTRE + edge + (-THRESHOLD,),
                 CENTRE + edge + (0.0,)]
        trees.append((nodes, [1.0, 0.0, 1.0, 1.0], 0.5 if k == len(EDGES) - 1 else NEVER))
    idle = [(0.5, 0.5, 0.5, 0.5, 0.0)] * 3
    for _ in range(56):
        trees.append((idle, [0.0, 0.0, 0.0, 0.0], NEVER))
    for bright, dark in FACE_PAIRS:
        node = bright + dark + (THRESHOLD,)
        trees.append(([node, node, node], [-100.0, -100.0, 1.0, 1.0], -50.0))
    return trees


def padded(trees):
    """Node records at the leaf positions (4 to 7) are present in the file
    and never read."""
    idle = (0.5, 0.5, 0.5, 0.5, 0.0)
    return [(nodes + [idle] * (2 ** DEPTH - 1 - len(nodes)), leaves, stage)
            for nodes, leaves, stage in trees]


def stored(trees, unit):
    """The trees in the file's form: sample points as offsets from
    landmarks, each tree's landmarks of its own."""
    out = []
    for t, (nodes, leaves, stage) in enumerate(trees):
        features = []
        for n, (x1, y1, x2, y2, threshold) in enumerate(nodes):
            l1 = (5 * t + n) % len(unit)
            l2 = (11 * t + 3 * n + 7) % len(unit)
            features.append((lbf.f32(x1 - unit[l1][0]), lbf.f32(y1 - unit[l1][1]),
                             lbf.f32(x2 - unit[l2][0]), lbf.f32(y2 - unit[l2][1]), l1, l2, t,
                             threshold))
        out.append((features, leaves, stage))
    return out


def with_offset(trees, tree, node, field, value):
    """The stored trees with one offset (0 to 3: dx1, dy1, dx2, dy2) of one
    node (0 is the root) replaced."""
    out = [(list(nodes), leaves, stage) for nodes, leaves, stage in trees]
    feature = list(out[tree][0][node])
    feature[field] = value
    out[tree][0][node] = tuple(feature)
    return [(tuple(nodes), leaves, stage) for nodes, leaves, stage in out]


def header(params, trees, depth=DEPTH, count=None, label=START_LABEL, params_labels=(None, None)):
    w = lbf.Writer().u32(label)
    block = lbf.write_params(lbf.Writer(), params).data
    start, end = params_labels
    if start is not None:
        block[0:4] = struct.pack("<I", start)
    if end is not None:
        block[-4:] = struct.pack("<I", end)
    w.raw(bytes(block))
    w.i32(len(trees) if count is None else count).i32(depth)
    for nodes, leaves, stage in trees:
        lbf.write_tree(w, nodes, leaves, stage)
    return bytes(w.data)


def write_verifier(folder, tool, name, outputs, shape=(1, SIDE, SIDE)):
    channels, rows, cols = shape
    n = channels * rows * cols
    weights = [[0.0] * n for _ in range(outputs)]
    if shape == (1, SIDE, SIDE):
        for boxes, sign in ((CHEEK_BOXES, 1.0), (EYE_BOXES, -1.0)):
            count = sum(side * side for _, _, side in boxes)
            for c0, r0, side in boxes:
                for r in range(r0, r0 + side):
                    for c in range(c0, c0 + side):
                        weights[0][r * SIDE + c] = sign * GAIN / count
    bias = [0.0, 0.0]
    points = POINTS6 if outputs <= 6 else POINTS12
    for x, y in points:
        bias += [x, y]
    bias = (bias + [0.0] * outputs)[:outputs]
    w_file = os.path.join(folder, name + ".w.f32")
    b_file = os.path.join(folder, name + ".b.f32")
    with open(w_file, "wb") as f:
        f.write(struct.pack("<%df" % (n * outputs), *[v for row in weights for v in row]))
    with open(b_file, "wb") as f:
        f.write(struct.pack("<%df" % outputs, *bias))
    net = {"class": "Sequential", "input": list(shape), "output": [outputs, 1, 1], "modules": [
        {"class": "View", "input": list(shape), "output": [n, 1, 1]},
        {"class": "Linear", "input": [n, 1, 1], "output": [outputs, 1, 1], "input_n": n,
         "output_n": outputs, "weights": os.path.basename(w_file),
         "bias": os.path.basename(b_file)}]}
    description = os.path.join(folder, name + ".json")
    with open(description, "w") as f:
        json.dump({"network": net}, f)
    model = os.path.join(folder, name + ".model")
    subprocess.run([tool, description, model], check=True)
    return description


def write(folder, tool, data_dir):
    folder = os.path.join(folder, "lbf")
    os.makedirs(folder, exist_ok=True)
    mean68 = lbf.read_meanshape_text(os.path.join(data_dir, "initial_shape_68.txt"))
    params = dict(lbf.PARAMS_68, meanshape=lbf.unit_box(mean68))
    # What the detector attaches the points to: the block's shape, taken
    # into the unit box once more after the projection.
    unit = lbf.unit_box(lbf.unit_box(params["meanshape"]))
    trees = stored(padded(cascade()), unit)

    def save(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    descriptions = {}
    for name, outputs, shape in (("verifier6", 6, (1, SIDE, SIDE)),
                                 ("verifier12", 12, (1, SIDE, SIDE)),
                                 ("verifier8", 8, (1, SIDE, SIDE)),
                                 ("verifier_nonsquare", 6, (1, SIDE, 24)),
                                 ("verifier_3ch", 6, (3, SIDE, SIDE))):
        descriptions[name] = write_verifier(folder, tool, name, outputs, shape)

    def whole(name, head_bytes, verifier="verifier6"):
        """A whole detector file: the header and a verifier's container."""
        head = os.path.join(folder, "head.bin")
        save("head.bin", head_bytes)
        subprocess.run([tool, "--prefix", head, descriptions[verifier],
                        os.path.join(folder, name)], check=True)
        os.remove(head)

    whole("detector.bin", header(params, trees))
    whole("detector12.bin", header(params, trees), "verifier12")

    # Whole files that would load but for the screens of their values, and
    # then break the search's pixel arithmetic: a mean-shape point far
    # outside the unit box squeezes the others together, and a sample offset
    # that is not a number or far outside the window has no pixel.
    mean = params["meanshape"]
    whole("meanshape_far.bin",
          header(dict(params, meanshape=[(1e37, mean[0][1])] + mean[1:]), trees))
    whole("offset_nan.bin", header(params, with_offset(trees, 0, 0, 0, float("nan"))))
    whole("offset_far.bin", header(params, with_offset(trees, 70, 1, 3, 1e30)))

    save("bad_label.bin", header(params, trees, label=0xF7878B0F))
    save("zero_trees.bin", header(params, []))
    save("params_bad_start.bin", header(params, trees, params_labels=(0xF7878B0B, None)))
    save("params_bad_end.bin", header(params, trees, params_labels=(None, 0xF7878B0E)))
    save("depth0.bin", header(params, [], depth=0, count=1))
    save("depth21.bin", header(params, [], depth=21, count=1))
    save("trees_negative.bin", header(params, [], count=-1))
    past = [list(t) for t in trees]
    first = list(past[-1][0][0])
    first[5] = len(unit)  # landmark2 of the last tree's root
    past[-1][0] = [tuple(first)] + list(past[-1][0][1:])
    save("landmark_past.bin", header(params, [tuple(t) for t in past]))

    with open(os.path.join(folder, "trees.txt"), "w") as f:
        f.write("%d %d\n" % (len(trees), DEPTH))
        for features, leaves, stage in trees:
            for feature in features:
                f.write(" ".join(repr(v) for v in feature) + "\n")
            f.write(" ".join(repr(v) for v in leaves + [stage]) + "\n")

    with open(os.path.join(folder, "expected.json"), "w") as f:
        json.dump({"pattern": PATTERN, "side": SIDE, "gain": GAIN, "eye_boxes": EYE_BOXES,
                   "cheek_boxes": CHEEK_BOXES, "points6": POINTS6, "points12": POINTS12,
                   "trees": len(trees), "depth": DEPTH, "points": len(unit)}, f, indent=1)
