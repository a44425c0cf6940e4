#!/usr/bin/python3
"""Reads and writes the records of the engine's LBF models.

The one Python writer of these layouts: the LBF fitter's model generator and
the random-forest detector's scripts import it, and nobody writes them a
second time. All binary fields are little-endian: int32, float32, float64,
and strings as an int32 length followed by the bytes.

  - the parameter block: start label 0xF7878B0C; ten entries, each a label
    string and its value (augnumber_shift, augnumber_rotate,
    augnumber_scale, flipflag, num_points, max_raio_radius as a count and
    floats, max_numtrees, max_depth, max_numthreshs, max_numstage); the mean
    shape as a count and x, y float pairs; end label 0xF7878B0D;
  - a split feature: dx1, dy1, dx2, dy2 (float32), landmark1, landmark2, tag
    (int32), threshold (float32): 32 bytes;
  - a tree: its node_count features (nodes 1 to 2^depth - 1), its leaf_count
    leaf floats (2^(depth - 1)), the reject threshold;
  - the text parameter file ("key value" lines, lists on one line) and the
    mean-shape text files (one "x y" line per point, "x y z" for 48 or 37
    points).

Run as a script, it writes the record fixtures of the engine's tests:

    lbf_files.py OUT_DIR DATA_DIR

DATA_DIR holds the committed mean shapes (engine/testing/data). OUT_DIR
receives:
  - params_68.bin: PARAMS_68 below, its mean shape initial_shape_68.txt in
    the unit box;
  - params_68_labels.bin: the same values under other label texts;
  - params_zero_radii.bin: PARAMS_68 without radii;
  - radii_negative.bin, radii_huge.bin, points_negative.bin,
    points_huge.bin: blocks whose radii or mean-shape count is -1, 2^30,
    -5 and 2^28 (radii_huge.bin cut to 200 bytes);
  - feature.bin: FEATURE; tree_depth3.bin: the depth-3 tree of tree_3();
  - params_lbf68.txt, params_lbf19.txt, params_lbf48.txt and copies of the
    committed mean shapes beside them, for the loader from a folder.
"""
import os
import shutil
import struct
import sys

PARAMS_START = 0xF7878B0C
PARAMS_END = 0xF7878B0D
INTS_BEFORE_RADII = ("augnumber_shift", "augnumber_rotate", "augnumber_scale", "flipflag",
                     "num_points")
INTS_AFTER_RADII = ("max_numtrees", "max_depth", "max_numthreshs", "max_numstage")
LABELS = INTS_BEFORE_RADII + ("max_raio_radius",) + INTS_AFTER_RADII
TEXT_KEYS = INTS_BEFORE_RADII + INTS_AFTER_RADII

MEANSHAPE_FILES = {48: "initial_shape_48_(id_157).dat", 37: "initial_shape_48_(id_157).dat",
                   19: "initial_shape_19.txt"}
DEFAULT_MEANSHAPE_FILE = "initial_shape_68.txt"


class Writer:
    """Little-endian fields appended to a byte string."""

    def __init__(self):
        self.data = bytearray()

    def i32(self, value):
        self.data += struct.pack("<i", value)
        return self

    def u32(self, value):
        self.data += struct.pack("<I", value)
        return self

    def f32(self, value):
        self.data += struct.pack("<f", value)
        return self

    def f32s(self, values):
        for v in values:
            self.f32(v)
        return self

    def f64(self, value):
        self.data += struct.pack("<d", value)
        return self

    def string(self, text):
        raw = text.encode()
        self.i32(len(raw))
        self.data += raw
        return self

    def raw(self, more):
        self.data += more
        return self


class Reader:
    """Little-endian fields read from a byte string in order."""

    def __init__(self, data, offset=0):
        self.data = bytes(data)
        self.offset = offset

    def _take(self, fmt):
        size = struct.calcsize(fmt)
        if self.offset + size > len(self.data):
            raise ValueError("record cut short at byte %d" % self.offset)
        (value,) = struct.unpack_from(fmt, self.data, self.offset)
        self.offset += size
        return value

    def i32(self):
        return self._take("<i")

    def u32(self):
        return self._take("<I")

    def f32(self):
        return self._take("<f")

    def f64(self):
        return self._take("<d")

    def string(self):
        n = self.i32()
        if n < 0 or self.offset + n > len(self.data):
            raise ValueError("bad string length %d" % n)
        text = self.data[self.offset:self.offset + n].decode()
        self.offset += n
        return text


def f32(value):
    """The value rounded to float32, as the engine holds it."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def unit_box(points):
    """The points stretched into the unit square as the engine does it: the
    extent and the division in double precision, the result in float32."""
    xs = [f32(x) for x, _ in points]
    ys = [f32(y) for _, y in points]
    min_x, max_x, min_y, max_y = min(xs), max(xs), min(ys), max(ys)
    return [(f32((x - min_x) / (max_x - min_x)), f32((y - min_y) / (max_y - min_y)))
            for x, y in zip(xs, ys)]


def write_params(w, params, labels=LABELS, radii_count=None, points_count=None):
    """Appends a parameter block. params: a dict with the ten entries'
    fields ("max_raio_radius" a list of floats) and "meanshape", a list of
    (x, y). The counts may be overridden to write broken blocks."""
    radii = params["max_raio_radius"]
    points = params["meanshape"]
    w.u32(PARAMS_START)
    for label, key in zip(labels[:5], INTS_BEFORE_RADII):
        w.string(label).i32(params[key])
    w.string(labels[5]).i32(len(radii) if radii_count is None else radii_count).f32s(radii)
    for label, key in zip(labels[6:], INTS_AFTER_RADII):
        w.string(label).i32(params[key])
    w.i32(len(points) if points_count is None else points_count)
    for x, y in points:
        w.f32(x).f32(y)
    return w.u32(PARAMS_END)


def read_params(r):
    """A parameter block at the reader's position, as a dict (labels under
    "labels")."""
    if r.u32() != PARAMS_START:
        raise ValueError("not a parameter block")
    params = {"labels": []}
    for key in INTS_BEFORE_RADII:
        params["labels"].append(r.string())
        params[key] = r.i32()
    params["labels"].append(r.string())
    params["max_raio_radius"] = [r.f32() for _ in range(r.i32())]
    for key in INTS_AFTER_RADII:
        params["labels"].append(r.string())
        params[key] = r.i32()
    params["meanshape"] = [(r.f32(), r.f32()) for _ in range(r.i32())]
    if r.u32() != PARAMS_END:
        raise ValueError("parameter block without its end label")
    return params


def write_feature(w, feature):
    """feature: (dx1, dy1, dx2, dy2, landmark1, landmark2, tag, threshold)."""
    dx1, dy1, dx2, dy2, landmark1, landmark2, tag, threshold = feature
    return w.f32(dx1).f32(dy1).f32(dx2).f32(dy2).i32(landmark1).i32(landmark2).i32(tag).f32(
        threshold)


def read_feature(r):
    return (r.f32(), r.f32(), r.f32(), r.f32(), r.i32(), r.i32(), r.i32(), r.f32())


def write_tree(w, nodes, leaves, reject_threshold):
    """nodes: the features of nodes 1 to 2^depth - 1; leaves: 2^(depth - 1)
    values."""
    for feature in nodes:
        write_feature(w, feature)
    return w.f32s(leaves).f32(reject_threshold)


def read_tree(r, depth):
    nodes = [read_feature(r) for _ in range(2 ** depth - 1)]
    leaves = [r.f32() for _ in range(2 ** (depth - 1))]
    return nodes, leaves, r.f32()


def params_text(params):
    """The text parameter file of a params dict (entries that are absent
    are left out)."""
    lines = ["%s %d" % (key, params[key]) for key in TEXT_KEYS if key in params]
    if "bagging_overlap" in params:
        lines.append("bagging_overlap %r" % params["bagging_overlap"])
    if "max_numfeats" in params:
        lines.append("max_numfeats " + " ".join(str(v) for v in params["max_numfeats"]))
    if "max_raio_radius" in params:
        lines.append("max_raio_radius " + " ".join(repr(v) for v in params["max_raio_radius"]))
    return "\n".join(lines) + "\n"


def read_meanshape_text(path, with_third=False):
    """The points of a mean-shape text file, unscaled."""
    numbers = []
    with open(path) as f:
        for word in f.read().split():
            try:
                numbers.append(float(word))
            except ValueError:
                break
    step = 3 if with_third else 2
    return [(numbers[i], numbers[i + 1]) for i in range(0, len(numbers) - 1, step)]


def write_meanshape_text(path, points, with_third=False):
    with open(path, "w") as f:
        for x, y in points:
            f.write(("%r %r 0\n" if with_third else "%r %r\n") % (x, y))


def meanshape_file(num_points):
    return MEANSHAPE_FILES.get(num_points, DEFAULT_MEANSHAPE_FILE)


# The fixtures of the engine's tests; the C++ tests hold the same values.
PARAMS_68 = {
    "augnumber_shift": 1, "augnumber_rotate": 2, "augnumber_scale": 0, "flipflag": 1,
    "num_points": 68, "max_raio_radius": [0.4, 0.3, 0.2, 0.15, 0.12, 0.1],
    "max_numtrees": 10, "max_depth": 5, "max_numthreshs": 500, "max_numstage": 6,
}
OTHER_LABELS = ("a", "", "augnumber_scale_with_a_longer_label", "FLIP", "n", "radii", "t", "d",
                "thresholds", "stages")
FEATURE = (0.25, -0.125, 0.5, -0.75, 3, 41, 7, 0.0625)


def tree_3():
    """A depth-3 tree: 7 features whose values tell their node, 4 leaves."""
    nodes = [(0.01 * k, -0.01 * k, 0.02 * k, -0.02 * k, k, 67 - k, 100 + k, 0.05 * k)
             for k in range(1, 8)]
    return nodes, [1.5, -2.5, 3.25, -4.0], -0.75


def write_fixtures(out_dir, data_dir):
    os.makedirs(out_dir, exist_ok=True)

    def save(name, data):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)

    mean68 = read_meanshape_text(os.path.join(data_dir, "initial_shape_68.txt"))
    params = dict(PARAMS_68, meanshape=unit_box(mean68))
    save("params_68.bin", write_params(Writer(), params).data)
    save("params_68_labels.bin", write_params(Writer(), params, OTHER_LABELS).data)
    save("params_zero_radii.bin", write_params(Writer(), dict(params, max_raio_radius=[])).data)

    # Counts that a reader must refuse before allocating for them.
    save("radii_negative.bin", write_params(Writer(), params, radii_count=-1).data)
    save("radii_huge.bin", write_params(Writer(), params, radii_count=2 ** 30).data[:200])
    save("points_negative.bin", write_params(Writer(), params, points_count=-5).data)
    save("points_huge.bin", write_params(Writer(), params, points_count=2 ** 28).data)
    # Augmentation counts whose product (each plus one) no int holds, and
    # one below 0.
    huge = 822413569
    save("augnumber_huge.bin", write_params(Writer(), dict(
        params, augnumber_shift=huge, augnumber_rotate=huge, augnumber_scale=huge)).data)
    save("augnumber_negative.bin", write_params(Writer(), dict(params, augnumber_rotate=-2)).data)

    save("feature.bin", write_feature(Writer(), FEATURE).data)
    save("tree_depth3.bin", write_tree(Writer(), *tree_3()).data)

    for num_points in (68, 19, 48):
        text = dict(PARAMS_68, num_points=num_points, max_numfeats=[500, 500, 400],
                    bagging_overlap=0.4)
        with open(os.path.join(out_dir, "params_lbf%d.txt" % num_points), "w") as f:
            f.write(params_text(text))
    for name in os.listdir(data_dir):
        if name.startswith("initial_shape_"):
            shutil.copyfile(os.path.join(data_dir, name), os.path.join(out_dir, name))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    write_fixtures(sys.argv[1], sys.argv[2])
