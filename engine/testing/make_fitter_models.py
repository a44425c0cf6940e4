#!/usr/bin/python3
"""Makes the CNN landmark fitter's model files and test networks.

    make_fitter_models.py MODEL_WRITE LIBRARY_DIR OUT_DIR [NETWORK_DIR ASTRONAUT CHELSEA]

MODEL_WRITE is the engine_model_write tool, LIBRARY_DIR an allowed folder of
ONNX Runtime (the tool loads each network to check it). Every network is an
ONNX model wrapped into the engine's container as its top AdapterONNX
module and enciphered under the test key block of its fitter id, as the
model key table names them: "landmark_fitter[0]" (FDA), "landmark_fitter[1]"
(mesh). OUT_DIR/landmark_fitter[i].key holds each block's 128 bytes. Test
keys only: nothing of this is shipped.

OUT_DIR/fda.model, the FDA model: no public network of that kind exists, so
this one is generated. Input [1, 96, 96, 1] (the crop's grey bytes / 255),
output [1, 70]:
  - the 21 points: the frontal mean shape, shifted by the crop's brightness
    centroid minus (47.5, 47.5);
  - the head directions (0, 0, 1) and (0, -1, 0), a head at rest;
  - 21 point visibility logits of 2.0;
  - the face logit 8 x (mean of the central 48 x 48 crop pixels - 0.35).
A bright face-sized blob is thus followed and scores high, a dark crop low.

With NETWORK_DIR (the face attribute package that scripts/setup.sh fetches)
and the ULD folder's ASTRONAUT and CHELSEA pictures, OUT_DIR/mesh.model: the
real face mesh network, converted by make_attribute_models.py, input
[1, 192, 192, 3] (the crop's RGB bytes x 2/255 - 1, mapped to the input
range the network was trained on), one output [1, 1405]: the 468 points'
(x, y, z), then 50 x the face score. Beside it mesh_crop.input.bin and
mesh_crop.expected.bin: the astronaut's face crop in that input form and the
original graph's packed output on it, computed with numpy (raw
little-endian float32).

With the package also OUT_DIR/iris.model: the real iris network, converted
the same way, keyed under "landmark_fitter[2]", input [1, 64, 64, 3] (the
eye crop's RGB bytes / 127.5 - 1, mapped to the input range the network was
trained on: the range under which the iris centre found on the astronaut's
left-eye crop lies nearer the centre of the eye cascade's rectangle), one
output [1, 228]: 211 and 15 (the lengths that follow), the first 211 values
of the 71 eye-contour triples, then the 5 iris triples. Beside it
iris_crop.input.bin and iris_crop.expected.bin, as for the mesh. Iris
fixtures: iris_other_weights.model (a generated network of the iris shapes:
another mini_hash), mesh_as_iris.model (the mesh network under the iris
block), iris_header_300.model (a generated network whose header says 300
contour values) and probe_iris.model (header 211, 15; contour triple k is
(20 + k, 30, 0), iris triple j (32 + j, 33 + j, 0), whatever the crop).

Refusal fixtures: fda_other_weights.model (another face gain: a different
mini_hash), fda_rgb.model (3 input channels), fda_71.model (71 outputs) and,
with the package, mesh_as_fda.model (the mesh network under the FDA block).

Probe networks, for the crop geometry: probe_fda.model (FDA shapes) and,
with the package, probe_mesh.model (mesh shapes). Each copies the input
values at the pixels of FDA_PROBE_PIXELS / MESH_PROBE_PIXELS into its
outputs: the FDA probe into the visibility logits of points 0-20 and the
face logit (pixel 0 again), the mesh probe into the depth of points 2j (red)
and 2j + 1 (green) of pixel j; each of those points is the pixel (u, v)
itself. Its other outputs are the FDA network's rest directions, the mesh's
score 1. On a picture whose values are each pixel's own x or y, the tests
read which image point each network pixel sampled.

The refusal fixtures and the probes pass the fitter's mini_hash check: a
trailing doc_string of six printable bytes gives each the mini_hash of the
model file of its fitter id (the hash guards against the wrong file, not
against a forged one). Run with the system python3 (python3-onnx,
python3-numpy).
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "processing", "testing", "inference"))
from make_attribute_models import (  # noqa: E402
    ConversionError, Converter, Graph, evaluate, facemesh_on_astronaut, graph_outputs,
    input_name, mesh_graph_input, mesh_outputs, read_png, resize_bilinear)
from make_face_engine_root import test_block  # noqa: E402

OPSET = 13
FDA_SIDE = 96
MESH_SIDE = 192
FDA_BLOCK = "landmark_fitter[0]"
MESH_BLOCK = "landmark_fitter[1]"
IRIS_BLOCK = "landmark_fitter[2]"
IRIS_SIDE = 64
IRIS_OUTPUTS = 228
# The header's lengths: the contour values kept (of 71 triples, 213) and the
# iris values (5 triples).
IRIS_CONTOUR_KEPT = 211
IRIS_VALUES = 15
# The astronaut's left eye: the square the range is picked on (about the
# region the fitter cuts, centred on the eye's hand-placed centre) and the
# eye cascade's rectangle of that eye (x, y, width, height).
IRIS_EYE_SQUARE = (171, 69, 235, 133)
IRIS_CASCADE_EYE = (187, 87, 29, 29)
# The two input ranges: x -> x * a + b for x in [0, 1].
IRIS_RANGES = {"[0, 1]": (1.0, 0.0), "[-1, 1]": (2.0, -1.0)}
# The frontal mean shape of the FDA points (the fitter's "mean_points",
# mean 0), in the 96 x 96 input.
FDA_MEAN = [(25.487, 26.4462), (32.0786, 24.694), (39.9238, 26.1005), (55.0762, 26.1005),
            (62.9214, 24.694), (69.513, 26.4462), (28.6788, 33.3306), (34.1276, 33.0277),
            (39.2738, 33.527), (55.7262, 33.527), (60.8724, 33.0277), (66.3212, 33.3306),
            (17.5258, 52.1484), (40.5599, 49.8004), (47.5, 49.119), (54.4401, 49.8004),
            (77.4742, 52.1484), (37.2145, 61.8715), (47.5, 62.6069), (57.7855, 61.8715),
            (47.5, 80.8645)]
FDA_CENTRE = 47.5
FDA_REST_DIRECTIONS = [0.0, 0.0, 1.0, 0.0, -1.0, 0.0]
FDA_VISIBILITY_LOGIT = 2.0
FDA_FACE_GAIN = 8.0
FDA_FACE_LEVEL = 0.35
FDA_CENTRAL = (24, 72)  # rows and cols of the central 48 x 48
CENTROID_EPSILON = 1e-6
MESH_SCORE_SCALE = 50.0
# (u, v) network pixels the probes copy; the tests list the same.
FDA_PROBE_PIXELS = [(47, 47), (48, 47), (47, 48), (48, 48), (0, 47), (95, 47), (47, 0), (47, 95),
                    (0, 0), (95, 0), (0, 95), (95, 95), (10, 20), (80, 30), (20, 70), (60, 85),
                    (30, 40), (70, 60), (5, 90), (90, 5), (40, 10)]
MESH_PROBE_PIXELS = [(95, 95), (96, 95), (95, 96), (96, 96), (0, 95), (191, 95), (95, 0),
                     (95, 191), (0, 0), (191, 0), (0, 191), (191, 191)]

# The engine's ONNX model hash: h = (h x 8011 + byte) mod (2^31 - 1).
HASH_BASE = 8011
HASH_MODULUS = 2147483647


# --- Networks -------------------------------------------------------------------

class Net:
    def __init__(self):
        self.nodes, self.initializers, self.count = [], [], 0

    def const(self, array, dtype=np.float32):
        self.count += 1
        name = "c%d" % self.count
        self.initializers.append(numpy_helper.from_array(np.asarray(array, dtype=dtype), name))
        return name

    def add(self, op, inputs, output=None, **attrs):
        self.count += 1
        out = output or "t%d" % self.count
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def flat(self, x, count):
        return self.add("Reshape", [x, self.const([1, count], np.int64)])

    def slice(self, x, start, end):
        return self.add("Slice", [x, self.const([start], np.int64), self.const([end], np.int64),
                                  self.const([1], np.int64)])

    def model(self, name, input_shape, outputs):
        graph = helper.make_graph(
            self.nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, input_shape)],
            [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, outputs])],
            self.initializers)
        model = helper.make_model(graph, producer_name="lantrix-fitters",
                                  opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = 7
        onnx.checker.check_model(model)
        return model.SerializeToString()


def fda_network(channels=1, outputs=70, face_gain=FDA_FACE_GAIN):
    """The generated FDA network (see the file comment)."""
    net = Net()
    count = FDA_SIDE * FDA_SIDE * channels
    v, u, _ = np.meshgrid(np.arange(FDA_SIDE), np.arange(FDA_SIDE), np.arange(channels),
                          indexing="ij")
    lo, hi = FDA_CENTRAL
    central = (u >= lo) & (u < hi) & (v >= lo) & (v < hi)
    weights = np.stack([np.ones(count), u.ravel(), v.ravel(),
                        central.ravel() * face_gain / ((hi - lo) ** 2 * channels)], axis=1)
    features = net.add("MatMul", [net.flat("x", count), net.const(weights)])
    total = net.add("Add", [net.slice(features, 0, 1), net.const([[CENTROID_EPSILON]])])
    centroid = net.add("Div", [net.slice(features, 1, 3), total])
    spread = np.zeros((2, 42))
    spread[0, 0::2] = 1
    spread[1, 1::2] = 1
    mean = np.array(FDA_MEAN).ravel() - FDA_CENTRE
    points = net.add("Add", [net.add("MatMul", [centroid, net.const(spread)]),
                             net.const(mean[None])])
    face = net.add("Add", [net.slice(features, 3, 4), net.const([[-face_gain * FDA_FACE_LEVEL]])])
    fixed = net.const([FDA_REST_DIRECTIONS + [FDA_VISIBILITY_LOGIT] * 21])
    parts = [points, fixed, face] + [net.const(np.zeros((1, outputs - 70)))] * (outputs > 70)
    net.add("Concat", parts, "y", axis=1)
    return net.model("fda", [1, FDA_SIDE, FDA_SIDE, channels], outputs)


def probe_network(side, channels, outputs, picks, bias):
    """y = bias + the input values at `picks` (flat NHWC index, output index)."""
    net = Net()
    indices = net.const([flat for flat, _ in picks], np.int64)
    picked = net.add("Gather", [net.flat("x", side * side * channels), indices], axis=1)
    scatter = np.zeros((len(picks), outputs))
    for row, (_, out) in enumerate(picks):
        scatter[row, out] = 1
    net.add("Add", [net.add("MatMul", [picked, net.const(scatter)]), net.const(bias[None])], "y")
    return net.model("probe", [1, side, side, channels], outputs)


def fda_probe():
    picks = [(v * FDA_SIDE + u, 48 + i) for i, (u, v) in enumerate(FDA_PROBE_PIXELS)]
    u, v = FDA_PROBE_PIXELS[0]
    picks.append((v * FDA_SIDE + u, 69))
    bias = np.zeros(70)
    bias[:42] = np.array(FDA_PROBE_PIXELS).ravel()
    bias[42:48] = FDA_REST_DIRECTIONS
    return probe_network(FDA_SIDE, 1, 70, picks, bias)


def mesh_probe():
    picks, bias = [], np.zeros(1405)
    for point in range(468):
        bias[3 * point:3 * point + 2] = (point % 17, point % 13)
    for j, (u, v) in enumerate(MESH_PROBE_PIXELS):
        for channel in range(2):
            point = 2 * j + channel
            picks.append(((v * MESH_SIDE + u) * 3 + channel, 3 * point + 2))
            bias[3 * point:3 * point + 2] = (u, v)
    bias[1404] = MESH_SCORE_SCALE
    return probe_network(MESH_SIDE, 3, 1405, picks, bias)


def mesh_network(graph, scale_offset):
    """x [1, 192, 192, 3] (RGB in [-1, 1]) -> the graph's range -> the graph
    -> y [1, 1405]: the points, then 50 x the face score."""
    conv = Converter(graph)
    a, b = scale_offset
    nchw = conv.add("Transpose", ["x"], "nchw", perm=[0, 3, 1, 2])
    scaled = conv.add("Mul", [nchw, conv.constant(np.array(a / 2, np.float32), "scale")], "scale")
    ranged = conv.add("Add", [scaled, conv.constant(np.array(a / 2 + b, np.float32), "offset")], "range")
    points, score = conv.convert(ranged, list(mesh_outputs(graph)))
    score = conv.add("Mul", [score, conv.constant(np.array(MESH_SCORE_SCALE, np.float32), "score")], "score")
    conv.nodes.append(helper.make_node("Concat", [points, score], ["y"], axis=1))
    onnx_graph = helper.make_graph(
        conv.nodes, "mesh",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, MESH_SIDE, MESH_SIDE, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1405])], conv.initializers)
    model = helper.make_model(onnx_graph, producer_name="lantrix-fitters",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model.SerializeToString()


def iris_outputs(graph):
    """The contour and iris tensors the graph's result concatenates."""
    (result,) = graph_outputs(graph)
    node = graph.by_name[result]
    while node["op"] == "Identity":
        node = graph.by_name[input_name(node["input"][0])]
    if node["op"] != "ConcatV2" or len(node["input"]) != 3:
        raise ConversionError("the iris graph does not end in the concatenation of two outputs")
    return [input_name(i) for i in node["input"][:2]]


def iris_graph_input(crop, scale_offset):
    """The graph's NHWC input for the wrapped network's input (RGB, [-1, 1])."""
    a, b = scale_offset
    return (crop + 1) / 2 * a + b


def packed_iris(contour, iris):
    return np.concatenate([[[IRIS_CONTOUR_KEPT, IRIS_VALUES]],
                           contour.reshape(1, -1)[:, :IRIS_CONTOUR_KEPT], iris.reshape(1, -1)],
                          axis=1)


def iris_network(graph, scale_offset):
    """x [1, 64, 64, 3] (RGB in [-1, 1]) -> the graph's range -> the graph
    -> y [1, 228] in the header form."""
    conv = Converter(graph)
    a, b = scale_offset
    nchw = conv.add("Transpose", ["x"], "nchw", perm=[0, 3, 1, 2])
    scaled = conv.add("Mul", [nchw, conv.constant(np.array(a / 2, np.float32), "scale")], "scale")
    ranged = conv.add("Add", [scaled, conv.constant(np.array(a / 2 + b, np.float32), "offset")],
                      "range")
    contour, iris = conv.convert(ranged, iris_outputs(graph))
    flat_contour = conv.add("Reshape", [contour, conv.constant(np.array([1, -1], np.int64), "s")],
                            "contour")
    kept = conv.add("Slice", [flat_contour, conv.constant(np.array([0], np.int64), "start"),
                              conv.constant(np.array([IRIS_CONTOUR_KEPT], np.int64), "end"),
                              conv.constant(np.array([1], np.int64), "axis")], "kept")
    flat_iris = conv.add("Reshape", [iris, conv.constant(np.array([1, -1], np.int64), "s")],
                         "iris")
    header = conv.constant(np.array([[IRIS_CONTOUR_KEPT, IRIS_VALUES]], np.float32), "header")
    conv.nodes.append(helper.make_node("Concat", [header, kept, flat_iris], ["y"], axis=1))
    onnx_graph = helper.make_graph(
        conv.nodes, "iris",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, IRIS_SIDE, IRIS_SIDE, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, IRIS_OUTPUTS])],
        conv.initializers)
    model = helper.make_model(onnx_graph, producer_name="lantrix-fitters",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model.SerializeToString()


def iris_parts(network_dir, astronaut):
    """The iris network, and the astronaut's left-eye crop in its input form
    with the original graph's packed output on it."""
    graph = Graph(network_dir, "iris")
    x1, y1, x2, y2 = IRIS_EYE_SQUARE
    rgb = read_png(astronaut)[y1:y2, x1:x2, :3].astype(np.float64)
    crop = (resize_bilinear(rgb, IRIS_SIDE) / 127.5 - 1)[None]
    ex, ey, ew, eh = IRIS_CASCADE_EYE
    target = np.array([ex + ew / 2, ey + eh / 2])
    scale = (x2 - x1) / IRIS_SIDE
    outputs = iris_outputs(graph)
    misses = {}
    for name, scale_offset in IRIS_RANGES.items():
        _, iris = evaluate(graph, iris_graph_input(crop, scale_offset), outputs)
        centre = np.array([x1, y1]) + iris.ravel()[:2] * scale
        misses[name] = np.linalg.norm(centre - target)
    best = min(misses, key=misses.get)
    scale_offset = IRIS_RANGES[best]
    contour, iris = evaluate(graph, iris_graph_input(crop, scale_offset), outputs)
    return iris_network(graph, scale_offset), crop, packed_iris(contour, iris)


def iris_constant(values):
    """A network of the iris shapes whose output is `values` whatever its
    input (one input value enters with weight 0)."""
    net = Net()
    picked = net.add("Gather", [net.flat("x", IRIS_SIDE * IRIS_SIDE * 3),
                                net.const([0], np.int64)], axis=1)
    net.add("Add", [net.add("MatMul", [picked, net.const(np.zeros((1, IRIS_OUTPUTS)))]),
                    net.const(np.asarray(values, np.float64)[None])], "y")
    return net.model("iris_constant", [1, IRIS_SIDE, IRIS_SIDE, 3], IRIS_OUTPUTS)


def iris_probe_values(contour_values=IRIS_CONTOUR_KEPT):
    values = np.zeros(IRIS_OUTPUTS)
    values[:2] = (contour_values, IRIS_VALUES)
    for k in range(71):
        for i, v in enumerate((20 + k, 30, 0)):
            if 3 * k + i < IRIS_CONTOUR_KEPT:
                values[2 + 3 * k + i] = v
    for j in range(5):
        values[2 + IRIS_CONTOUR_KEPT + 3 * j:2 + IRIS_CONTOUR_KEPT + 3 * j + 2] = (32 + j, 33 + j)
    return values


def mesh_parts(network_dir, astronaut, chelsea):
    """The mesh network, and the astronaut's face crop in its input form with
    the original graph's packed output on it."""
    graph, face, scale_offset = facemesh_on_astronaut(network_dir, astronaut, chelsea)
    points, score = evaluate(graph, mesh_graph_input(face, scale_offset), list(mesh_outputs(graph)))
    crop = face[0, ::-1].transpose(1, 2, 0)[None].astype(np.float64) * 2 - 1
    expected = np.concatenate([points.reshape(1, -1), MESH_SCORE_SCALE * score.reshape(1, 1)],
                              axis=1)
    return mesh_network(graph, scale_offset), crop, expected


# --- Containers --------------------------------------------------------------

def model_hash(data):
    h = 0
    for byte in data:
        h = (h * HASH_BASE + byte) % HASH_MODULUS
    return h


def forged(data, target):
    """The model with a trailing doc_string field (ModelProto field 6) of six
    printable bytes chosen so that its hash is `target` (meet in the middle
    over two halves of three bytes)."""
    head = data + bytes([0x32, 6])
    rest = (target - model_hash(head) * pow(HASH_BASE, 6, HASH_MODULUS)) % HASH_MODULUS
    chars = np.arange(0x20, 0x7f, dtype=np.int64)
    halves = ((chars[:, None, None] * HASH_BASE * HASH_BASE + chars[None, :, None] * HASH_BASE
               + chars[None, None, :]) % HASH_MODULUS).ravel()
    need = (rest - halves * pow(HASH_BASE, 3, HASH_MODULUS)) % HASH_MODULUS
    order = np.argsort(halves)
    at = np.minimum(np.searchsorted(halves[order], need), len(halves) - 1)
    high = np.nonzero(halves[order][at] == need)[0][0]
    low = order[at[high]]

    def text(index):
        return bytes(int(chars[d]) for d in np.unravel_index(index, (len(chars),) * 3))
    out = head + text(high) + text(low)
    assert model_hash(out) == target
    return out


def wrap(tool, library_dir, onnx_bytes, input_chw, key_file, out):
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "net.onnx"), "wb") as f:
            f.write(onnx_bytes)
        description = os.path.join(work, "net.json")
        with open(description, "w") as f:
            json.dump({"network": {"class": "AdapterONNX", "input": input_chw,
                                   "model": "net.onnx"}}, f)
        subprocess.run([tool, "--key-file", key_file, "--library-path", library_dir, description,
                        out], check=True)


def main():
    if len(sys.argv) not in (4, 7):
        sys.exit(__doc__)
    tool, library_dir, out_dir = sys.argv[1:4]
    os.makedirs(out_dir, exist_ok=True)
    keys = {}
    for block in (FDA_BLOCK, MESH_BLOCK, IRIS_BLOCK):
        keys[block] = os.path.join(out_dir, block + ".key")
        with open(keys[block], "wb") as f:
            f.write(test_block(block))

    def write(name, onnx_bytes, input_chw, block):
        wrap(tool, library_dir, onnx_bytes, input_chw, keys[block], os.path.join(out_dir, name))

    fda_shape = [1, FDA_SIDE, FDA_SIDE]
    fda = fda_network()
    write("fda.model", fda, fda_shape, FDA_BLOCK)
    fda_hash = model_hash(fda)
    write("fda_other_weights.model", fda_network(face_gain=FDA_FACE_GAIN - 1), fda_shape, FDA_BLOCK)
    write("fda_rgb.model", forged(fda_network(channels=3), fda_hash), [3, FDA_SIDE, FDA_SIDE],
          FDA_BLOCK)
    write("fda_71.model", forged(fda_network(outputs=71), fda_hash), fda_shape, FDA_BLOCK)
    write("probe_fda.model", forged(fda_probe(), fda_hash), fda_shape, FDA_BLOCK)
    if len(sys.argv) == 4:
        return
    try:
        mesh, crop, expected = mesh_parts(*sys.argv[4:7])
        iris, iris_crop, iris_expected = iris_parts(*sys.argv[4:6])
    except ConversionError as e:
        sys.exit("make_fitter_models.py: %s" % e)
    mesh_shape = [3, MESH_SIDE, MESH_SIDE]
    write("mesh.model", mesh, mesh_shape, MESH_BLOCK)
    write("mesh_as_fda.model", forged(mesh, fda_hash), mesh_shape, FDA_BLOCK)
    write("probe_mesh.model", forged(mesh_probe(), model_hash(mesh)), mesh_shape, MESH_BLOCK)
    crop.astype("<f4").tofile(os.path.join(out_dir, "mesh_crop.input.bin"))
    expected.astype("<f4").tofile(os.path.join(out_dir, "mesh_crop.expected.bin"))

    iris_shape = [3, IRIS_SIDE, IRIS_SIDE]
    iris_hash = model_hash(iris)
    write("iris.model", iris, iris_shape, IRIS_BLOCK)
    write("iris_other_weights.model", iris_constant(iris_probe_values()), iris_shape, IRIS_BLOCK)
    write("mesh_as_iris.model", forged(mesh, iris_hash), mesh_shape, IRIS_BLOCK)
    write("iris_header_300.model", forged(iris_constant(iris_probe_values(300)), iris_hash),
          iris_shape, IRIS_BLOCK)
    write("probe_iris.model", forged(iris_constant(iris_probe_values()), iris_hash), iris_shape,
          IRIS_BLOCK)
    iris_crop.astype("<f4").tofile(os.path.join(out_dir, "iris_crop.input.bin"))
    iris_expected.astype("<f4").tofile(os.path.join(out_dir, "iris_crop.expected.bin"))


if __name__ == "__main__":
    main()
