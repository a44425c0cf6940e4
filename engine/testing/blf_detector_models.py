"""The BLF detector's test model files, written by make_detector_models.py.

Into OUT_DIR/blf:
  front.enc         the real short-range network (an AdapterTFLite container
                    over face_detection_short_range.tflite), 128 x 128
  back.enc          the real back network (face_detection_back_256x256_
                    barracuda.onnx) rewritten to one packed output of 15,234
                    values, as an AdapterONNX container, 256 x 256
  const/NAME.enc    constant networks of a few anchors; const/expected.json
                    holds, per model, the picture size and the detections
                    (score, rectangle, six points in picture pixels) that the
                    detector must give with coarse threshold 0 and no
                    suppression, in its order
  bad/NAME.enc      models the detector must refuse
Every model is the header (start label, options, anchors, end label), then
the container, enciphered as a whole under the key id's block.
"""
import json
import math
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "processing", "testing", "inference"))
from make_blf_models import anchors, head_outputs  # noqa: E402  (the networks' anchors and heads)

START, ANCHORS_LABEL, END = 0xE8BC3484, 0x6836C7C4, 0xA5DE8CA0
FRONT, BACK = "blf-front", "blf-back"
KEYS = [FRONT, BACK]
f32 = np.float32

# The constant models' anchors: the centres of a 2 x 2 grid, scales 1.
GRID = [(0.25, 0.25), (0.75, 0.25), (0.25, 0.75), (0.75, 0.75)]
PICTURE = (320, 240)  # cols, rows of the picture the expectations are for


def header(side, table, scores_first=0, start=START, anchors_label=ANCHORS_LABEL, end=END,
           count=None):
    """The model's records before its network."""
    count = len(table) if count is None else count
    data = struct.pack("<Iffiiff4ifiiii", start, 0, 0, side, side, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       scores_first)
    data += struct.pack("<Ii", anchors_label, count)
    data += np.asarray(table, dtype="<f4").reshape(-1).tobytes()
    return data + struct.pack("<I", end)


def constant_onnx(path, side, values):
    """A network whose output is `values` whatever its (1, side, side, 3) input."""
    values = np.asarray(values, dtype=np.float32).reshape(1, -1)
    nodes = [helper.make_node("ReduceMean", ["frame"], ["mean"], keepdims=0),
             helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
             helper.make_node("Add", ["table", "nothing"], ["packed"])]
    inits = [numpy_helper.from_array(values, "table"),
             numpy_helper.from_array(np.array(0, dtype=np.float32), "zero")]
    graph = helper.make_graph(
        nodes, "blf_constant",
        [helper.make_tensor_value_info("frame", TensorProto.FLOAT, [1, side, side, 3])],
        [helper.make_tensor_value_info("packed", TensorProto.FLOAT, list(values.shape))], inits)
    model = helper.make_model(graph, producer_name="lantrix-tests",
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)
    return values.size


def packed_back(source, path):
    """The back network with its four heads joined into one output: the
    counts 14,336 and 896, the 896 x 16 regressors, then the 896 scores."""
    model = onnx.load(source)
    graph = model.graph
    scores, boxes = head_outputs(graph)
    nodes = list(graph.node) + [
        helper.make_node("Concat", boxes, ["boxes"], axis=1),
        helper.make_node("Concat", scores, ["scores"], axis=1),
        helper.make_node("Reshape", ["boxes", "flat"], ["boxes_flat"]),
        helper.make_node("Reshape", ["scores", "flat"], ["scores_flat"]),
        helper.make_node("Concat", ["counts", "boxes_flat", "scores_flat"], ["packed"], axis=1),
    ]
    inits = list(graph.initializer) + [
        numpy_helper.from_array(np.array([1, -1], dtype=np.int64), "flat"),
        numpy_helper.from_array(np.array([[14336, 896]], dtype=np.float32), "counts")]
    joined = helper.make_graph(
        nodes, graph.name, [i for i in graph.input if i.name not in {t.name for t in inits}],
        [helper.make_tensor_value_info("packed", TensorProto.FLOAT, [1, 15234])], inits,
        value_info=list(graph.value_info))
    out = helper.make_model(joined, opset_imports=model.opset_import,
                            producer_name="lantrix-blf-pack")
    out.ir_version = model.ir_version
    onnx.checker.check_model(out)
    onnx.save(out, path)


# Decoding as the detector does it, in float32.

def distance(a, b):
    dx, dy = f32(a[0] - b[0]), f32(a[1] - b[1])
    return f32(math.sqrt(float(dx) * float(dx) + float(dy) * float(dy)))


def rectangle(p):
    d45, d25 = distance(p[4], p[5]), distance(p[2], p[5])
    mid = ((p[0][0] + p[1][0]) * f32(0.5), (p[0][1] + p[1][1]) * f32(0.5))
    dm = distance(mid, p[3])
    return [int(min(p[0][0] - f32(0.25) * d45, p[5][0])), int(p[0][1] - f32(0.75) * dm),
            int(max(d45, d25)), int(f32(2.15) * dm)]


def expected(side, table, regressors, raw_scores):
    """Every detection of coarse threshold 0 without suppression."""
    cols, rows = PICTURE
    w = f32(side)
    fx, fy = f32(1.0 / cols * side), f32(1.0 / rows * side)
    sx, sy = w / fx, w / fy
    found = []
    for (ax, ay, aw, ah), r, s in zip(table, regressors, raw_scores):
        ax, ay, aw, ah = f32(ax), f32(ay), f32(aw), f32(ah)
        r = [f32(v) for v in r]
        cx, cy = r[0] / w * aw + ax, r[1] / w * ah + ay
        hw, hh = r[2] / w * aw * f32(0.5), r[3] / w * ah * f32(0.5)
        box = [min(max(v, f32(0)), f32(1)) for v in (cx - hw, cy - hh, cx + hw, cy + hh)]
        if box[2] < box[0] or box[3] < box[1] or (box[2] - box[0]) * (box[3] - box[1]) == 0:
            continue
        score = f32(1.0 / (1.0 + math.exp(-float(min(max(s, -100.0), 100.0)))))
        if not score > 0:
            continue
        points = [((r[4 + 2 * k] / w * aw + ax) * sx, (r[5 + 2 * k] / w * ah + ay) * sy)
                  for k in range(6)]
        found.append({"score": float(score), "rect": rectangle(points),
                      "points": [[float(x), float(y)] for x, y in points]})
    return found


def face(dx=0.0, dy=0.0, size=40.0, spread=1.0):
    """Regressors of one face around its anchor, in input pixels: eyes, nose,
    mouth, then the two outermost points."""
    points = [(-10, -8), (10, -8), (0, 2), (0, 14), (-22, -2), (22, -2)]
    flat = [v * spread for xy in points for v in xy]
    return [dx, dy, size, size] + [v + (dx if i % 2 == 0 else dy) for i, v in enumerate(flat)]


ZERO = [0.0] * 16


def constant_rows():
    """name -> (side, anchors, regressors, raw scores, scores first)."""
    table = [(x, y, 1.0, 1.0) for x, y in GRID]
    collapsed = face(size=0.0)  # a box of no width: dropped whatever its score
    far = face(spread=4.0)  # a box inside, points outside the picture
    return {
        # Four faces apart (scores 0.88, 0.27, 0.99 with no area, 0.73).
        "faces": (128, table, [face(), face(dy=3.0), collapsed, face(dx=-2.0)],
                  [2.0, -1.0, 5.0, 1.0], False),
        # Two faces at one place with equal scores, a third apart.
        "overlap": (128, table, [face(), face(dx=-62.0), ZERO, face()],
                    [1.5, 1.5, -200.0, 0.5], False),
        "outside": (128, table, [far, ZERO, ZERO, ZERO], [3.0, -200.0, -200.0, -200.0], False),
        "back": (256, table, [face(), face(dy=3.0), collapsed, face(dx=-2.0)],
                 [2.0, -1.0, 5.0, 1.0], False),
        "scores_first": (128, table, [face(), face(dy=3.0), collapsed, face(dx=-2.0)],
                         [2.0, -1.0, 5.0, 1.0], True),
    }


def packed(regressors, raw_scores, scores_first=False, counts=None):
    n = len(raw_scores)
    blocks = [np.asarray(regressors, dtype=np.float32).reshape(-1),
              np.asarray(raw_scores, dtype=np.float32)]
    if scores_first:
        blocks.reverse()
    k = counts if counts is not None else [blocks[0].size, blocks[1].size]
    assert counts is not None or k == ([n, 16 * n] if scores_first else [16 * n, n])
    return np.concatenate([np.asarray(k, dtype=np.float32)] + blocks)


class Models:
    def __init__(self, writer, folder, work):
        self.w, self.folder, self.work = writer, folder, work

    def onnx_container(self, onnx_path, side, count):
        name = os.path.join(self.work, os.path.basename(onnx_path) + ".json")
        with open(name, "w") as f:
            json.dump({"network": {"class": "AdapterONNX", "input": [3, side, side],
                                   "output": [count, 1, 1], "model": os.path.abspath(onnx_path)}},
                      f)
        return name

    def model(self, out, head, description, key):
        self.w.with_header(out, head, description, key)

    def constant(self, name, side, values):
        path = os.path.join(self.work, "blf_%s.onnx" % name)
        count = constant_onnx(path, side, values)
        return self.onnx_container(path, side, count)


def write(writer, folder, work, tflite_models, blazeface):
    """Writes the BLF models into folder/blf."""
    root = os.path.join(folder, "blf")
    for sub in ("const", "bad"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    m = Models(writer, root, work)
    real = anchors()

    short_range = os.path.join(tflite_models, "face_detection_short_range.tflite")
    if os.path.exists(short_range):
        description = os.path.join(work, "blf_front.json")
        with open(description, "w") as f:
            json.dump({"network": {"class": "AdapterTFLite", "input": [3, 128, 128],
                                   "model": os.path.abspath(short_range)}}, f)
        m.model(os.path.join(root, "front.enc"), header(128, real), description, FRONT)
    back = os.path.join(blazeface, "face_detection_back_256x256_barracuda.onnx")
    if os.path.exists(back):
        path = os.path.join(work, "blf_back.onnx")
        packed_back(back, path)
        m.model(os.path.join(root, "back.enc"), header(256, real),
                m.onnx_container(path, 256, 15234), BACK)

    expectations = {"picture": list(PICTURE)}
    for name, (side, table, regressors, raw, scores_first) in constant_rows().items():
        key = BACK if side == 256 else FRONT
        m.model(os.path.join(root, "const", name + ".enc"),
                header(side, table, scores_first=int(scores_first)),
                m.constant(name, side, packed(regressors, raw, scores_first)), key)
        expectations[name] = expected(side, table, regressors, raw)
    # No anchors: a network of two values that is never run.
    m.model(os.path.join(root, "const", "none.enc"), header(128, []),
            m.constant("none", 128, [0.0, 0.0]), FRONT)
    with open(os.path.join(root, "const", "expected.json"), "w") as f:
        json.dump(expectations, f, indent=1)

    side, table, regressors, raw, _ = constant_rows()["faces"]
    good = m.constant("good", side, packed(regressors, raw))
    bad = os.path.join(root, "bad")
    rows = {
        "start_label": (header(side, table, start=START ^ 1), good),
        "anchors_label": (header(side, table, anchors_label=ANCHORS_LABEL ^ 1), good),
        "end_label": (header(side, table, end=END ^ 1), good),
        # 2^27 anchors claimed: 2 GiB of table in a file of a few kilobytes.
        "long_table": (header(side, table, count=1 << 27), good),
        "input_size": (header(side, table), m.constant("small", 64, packed(regressors, raw))),
        "short_output": (header(side, table), m.constant("short", side,
                                                         packed(regressors, raw)[:-1])),
        "block_counts": (header(side, table), m.constant("counts", side, packed(
            regressors, raw, counts=[16 * len(raw) - 1, len(raw) + 1]))),
    }
    for name, (head, description) in rows.items():
        m.model(os.path.join(bad, name + ".enc"), head, description, FRONT)
