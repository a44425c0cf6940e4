"""The Retinaface detector's test model files, written by make_detector_models.py.

No public network exists: each model is a fully convolutional TensorFlow Lite
network (built with make_tflite_test_models.py's builder) of nine outputs, per
level of strides 8, 16 and 32 the scores (4 channels), boxes (8) and points
(20), each an average pool of the level's stride over the picture followed by
a 1 x 1 convolution. Into OUT_DIR/refa:
  const.enc       every output a constant per channel; const.json holds the
                  candidates the detector must decode on a 64 x 48 picture
                  at scale 1 (min_size 32, max_size 12, coarse threshold 0.5,
                  no suppression), in its order
  reversed.enc    the same network with its outputs level by level in
                  reverse, put back by the header's output order
  square.enc      one face where a bright 32 x 32 square lies on a dark
                  picture: level 3's first face score follows the cell's
                  brightness; square_flipped.enc the same with the points
                  upside down
  bad/NAME.enc    headers and networks the detector must refuse
Every model is the header (magic, 3, 5, levels, face widths, scale step,
output order, end mark), then the container, enciphered as one under
"refa-a".
"""
import json
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_tflite_test_models import Model  # noqa: E402  (the interpreter's model builder)

MAGIC, END = 0x6CE70CFA, 0xE5BB47C3
KEY = "refa-a"
STRIDES = [8, 16, 32]
ANCHORS = [[(0, 0, 7, 7), (-4, -4, 11, 11)],
           [(0, 0, 15, 15), (-8, -8, 23, 23)],
           [(0, 0, 31, 31), (-16, -16, 47, 47)]]
FACES = (10, 70, 32)  # min_net_face, max_net_face, base_net_face
SCALE_STEP = 1.25
PLAIN = list(range(9))
f32 = np.float32

# Points of an upright face relative to the anchor, in anchor sizes: eyes,
# nose tip, mouth corners.
UPRIGHT = [-0.25, -0.2, 0.25, -0.2, 0.0, 0.05, -0.2, 0.3, 0.2, 0.3]


def header(strides=STRIDES, anchor_counts=(2, 2, 2), faces=FACES, order=PLAIN, magic=MAGIC,
           second=3, third=5, levels=3, end=END, count=None, scale_step=SCALE_STEP):
    data = struct.pack("<Iiii", magic, second, third, levels)
    for level, stride in enumerate(strides):
        data += struct.pack("<ii", stride, anchor_counts[level])
        for anchor in ANCHORS[level]:
            data += struct.pack("<4i", *anchor)
    data += struct.pack("<iiif", *faces, scale_step)
    data += struct.pack("<i", len(order) if count is None else count)
    data += struct.pack("<%di" % len(order), *order)
    return data + struct.pack("<I", end)


def constants():
    """Per level: scores (b0, b1, f0, f1), boxes (dx, dy, dw, dh per anchor),
    points (ten per anchor)."""
    return [
        # Level 1: anchor 0 too narrow (8 < 10); anchor 1 scores 0.82.
        ([0.0, 0.0, 0.0, 1.5], [0.1, -0.1, 0.0, 0.1, 0.05, 0.05, 0.2, 0.3], UPRIGHT + UPRIGHT),
        # Level 2: anchor 0 at 0.62, anchor 1 at exactly 0.5 (dropped).
        ([0.0, 0.3, 0.5, 0.3], [0.0, 0.2, 0.1, -0.1, -0.3, 0.0, 0.0, 0.0], UPRIGHT + UPRIGHT),
        # Level 3: anchor 1 too wide (64 e^0.2 > 70); anchor 0 scores 0.95.
        ([-1.0, 0.0, 2.0, 5.0], [0.0, 0.0, -0.2, 0.25, 0.0, 0.0, 0.2, 0.0], UPRIGHT + UPRIGHT),
    ]


def network(name, order, picture, level_values, bright=None):
    """The nine-output network; `bright` = gain makes level 3's first face
    score (channel 2) gain x (cell brightness - 128), its other score
    channels the constants."""
    m = Model(name, np.random.default_rng(5))
    height, width = picture
    x = m.input([1, height, width, 3])
    outputs = []
    for level, stride in enumerate(STRIDES):
        rows, cols = -(-height // stride), -(-width // stride)
        pooled = m.tensor([1, rows, cols, 3])
        m.op("AVERAGE_POOL_2D", [x], [pooled], "Pool2DOptions",
             {"padding": 0, "stride_w": stride, "stride_h": stride, "filter_width": stride,
              "filter_height": stride})
        for kind, values in enumerate(level_values[level]):
            channels = len(values)
            weights = np.zeros((channels, 1, 1, 3), dtype=np.float32)
            bias = np.asarray(values, dtype=np.float32)
            if bright is not None and level == 2 and kind == 0:
                weights[2, 0, 0, :] = bright / 3.0
                bias[2] = -128.0 * bright
            y = m.tensor([1, rows, cols, channels])
            m.op("CONV_2D", [pooled, m.const(weights), m.const(bias)], [y], "Conv2DOptions",
                 {"padding": 0, "stride_w": 1, "stride_h": 1, "fused_activation_function": 0,
                  "dilation_w_factor": 1, "dilation_h_factor": 1})
            outputs.append(y)
    # Network output k is the detector's tensor order[k].
    listed = [None] * 9
    for k, logical in enumerate(order):
        listed[k] = outputs[logical]
    return m, x, listed


def candidates(level_values, picture, coarse, min_net, max_net, inv_scale=1.0):
    """What the decoder appends without suppression, in float32."""
    height, width = picture
    found = []
    for level, stride in enumerate(STRIDES):
        rows, cols = -(-height // stride), -(-width // stride)
        scores, boxes, points = (np.asarray(v, dtype=np.float32) for v in level_values[level])
        for y in range(rows):
            for x in range(cols):
                for a, (ax1, ay1, ax2, ay2) in enumerate(ANCHORS[level]):
                    aw, ah = f32(ax2 - ax1 + 1), f32(ay2 - ay1 + 1)
                    acx = f32(2 * x * stride + ax1 + ax2) / f32(2)
                    acy = f32(2 * y * stride + ay1 + ay2) / f32(2)
                    dx, dy, dw, dh = boxes[a * 4:a * 4 + 4]
                    w = aw * f32(math.exp(dw))
                    if w < f32(min_net) or w > f32(max_net):
                        continue
                    cx, cy, h = acx + aw * dx, acy + ah * dy, ah * f32(math.exp(dh))
                    box = [cx - w / f32(2), cy - h / f32(2), cx + w / f32(2), cy + h / f32(2)]
                    score = f32(1) / (f32(math.exp(scores[a] - scores[a + 2])) + f32(1))
                    p = points[a * 10:a * 10 + 10]
                    pts = []
                    for k in range(5):
                        pts += [acx + aw * p[2 * k], acy + ah * p[2 * k + 1]]
                    values = [v * f32(inv_scale) for v in box + pts]
                    if score > f32(coarse):
                        found.append([float(score)] + [float(v) for v in values])
    return found


class Writer:
    def __init__(self, writer, folder, work, flatc, schema):
        self.w, self.folder, self.work = writer, folder, work
        self.flatc, self.schema = flatc, schema

    def container(self, name, order, level_values, bright=None, picture=(64, 64)):
        m, x, listed = network(name, order, picture, level_values, bright)
        m.save(self.work, self.flatc, self.schema, [x], listed, write_onnx=False)
        description = os.path.join(self.work, name + ".desc.json")
        with open(description, "w") as f:
            json.dump({"network": {"class": "AdapterTFLite",
                                   "model": os.path.join(self.work, name + ".tflite")}}, f)
        return description

    def model(self, out, head, description):
        self.w.with_header(out, head, description, KEY)


def square_values(flipped):
    low = [20.0, 20.0, 0.0, 0.0]  # scores 1 / (e^20 + 1)
    points = [-v if k % 2 else v for k, v in enumerate(UPRIGHT)] if flipped else UPRIGHT
    boxes = [0.0, 0.0, 0.0, 0.2, 0.0, 0.0, 0.0, 0.0]  # taller than wide
    return [(low, boxes, points + points)] * 2 + [([0.0, 20.0, 0.0, 0.0], boxes,
                                                   points + points)]


def write(writer, folder, work, flatc, schema):
    root = os.path.join(folder, "refa")
    os.makedirs(os.path.join(root, "bad"), exist_ok=True)
    w = Writer(writer, root, work, flatc, schema)
    values = constants()
    plain = w.container("refa_const", PLAIN, values)
    w.model(os.path.join(root, "const.enc"), header(), plain)
    reverse = [6, 7, 8, 3, 4, 5, 0, 1, 2]
    w.model(os.path.join(root, "reversed.enc"), header(order=reverse),
            w.container("refa_reversed", reverse, values))
    # A face width of 20 to 40 network pixels keeps the square's anchor only.
    square_faces = (20, 40, 32)
    w.model(os.path.join(root, "square.enc"), header(faces=square_faces),
            w.container("refa_square", PLAIN, square_values(False), bright=0.1))
    w.model(os.path.join(root, "square_flipped.enc"), header(faces=square_faces),
            w.container("refa_square_flipped", PLAIN, square_values(True), bright=0.1))
    with open(os.path.join(root, "const.json"), "w") as f:
        json.dump(candidates(values, (48, 64), 0.5, FACES[0], FACES[1]), f, indent=1)

    three = [list(v) for v in values]
    three[0] = (values[0][0][:3],) + tuple(values[0][1:])
    bad = {
        "magic": header(magic=MAGIC ^ 1),
        "second": header(second=4),
        "third": header(third=6),
        "levels": header(levels=4),
        "stride": header(strides=[8, 0, 32]),
        # Strides whose anchor centres 2 x stride + ... overflow int.
        "stride_above": header(strides=[8, 16, 1025]),
        "stride_huge": header(strides=[8, 2 ** 30, 32]),
        "anchor_count": header(anchor_counts=(2, 3, 2)),
        "max_face": header(faces=(10, 10, 10)),
        "base_below": header(faces=(10, 70, 9)),
        "base_above": header(faces=(10, 70, 71)),
        "output_count": header(count=8),
        "output_count_zero": header(order=[], count=0),
        "end": header(end=END ^ 1),
        "scale_step": header(scale_step=1.0),
        "order_repeated": header(order=[0, 1, 2, 3, 4, 5, 6, 7, 7]),
        "order_outside": header(order=[0, 1, 2, 3, 4, 5, 6, 7, 9]),
    }
    for name, head in bad.items():
        w.model(os.path.join(root, "bad", name + ".enc"), head, plain)
    w.model(os.path.join(root, "bad", "three_channels.enc"), header(),
            w.container("refa_three", PLAIN, three))
