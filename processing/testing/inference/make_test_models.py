#!/usr/bin/python3
"""Writes the small ONNX models of the inference tests and benchmarks, with
inputs and expected outputs computed here with numpy, into one folder.

    make_test_models.py OUT_DIR

For a model NAME: NAME.onnx, and where a test compares numbers
NAME.input.bin / NAME.expected.bin (raw little-endian elements, row-major).
Run with the system python3 (Debian's python3-onnx and python3-numpy).
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def save(folder, name, graph):
    model = helper.make_model(graph, producer_name="lantrix-tests",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, name + ".onnx"))


def write_raw(folder, name, array):
    np.ascontiguousarray(array).astype(array.dtype.newbyteorder("<")).tofile(
        os.path.join(folder, name))


def conv2d(x, w, b, stride=1, pad=0):
    """Plain NCHW convolution, the reference for the runtime's Conv."""
    n, c, h, wd = x.shape
    k, _, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    oh = (h + 2 * pad - kh) // stride + 1
    ow = (wd + 2 * pad - kw) // stride + 1
    out = np.zeros((n, k, oh, ow), dtype=np.float64)
    for i in range(kh):
        for j in range(kw):
            patch = xp[:, :, i:i + stride * oh:stride, j:j + stride * ow:stride]
            out += np.einsum("nchw,kc->nkhw", patch, w[:, :, i, j])
    return (out + b.reshape(1, -1, 1, 1)).astype(np.float32)


def conv_weights(rng, out_c, in_c, k):
    w = rng.uniform(-0.5, 0.5, size=(out_c, in_c, k, k)).astype(np.float32)
    b = rng.uniform(-0.1, 0.1, size=(out_c,)).astype(np.float32)
    return w, b


def conv_dynamic(folder, rng):
    # [-1,3,8,8] -> Conv 3x3 (4 maps) -> Relu -> [-1,4,8,8]
    w, b = conv_weights(rng, 4, 3, 3)
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]),
         helper.make_node("Relu", ["c"], ["y"])],
        "conv_dynamic",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 3, 8, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 4, 8, 8])],
        [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    save(folder, "conv_dynamic", graph)
    x = rng.uniform(-1, 1, size=(8, 3, 8, 8)).astype(np.float32)
    write_raw(folder, "conv_dynamic.input.bin", x)
    write_raw(folder, "conv_dynamic.expected.bin", np.maximum(conv2d(x, w, b, pad=1), 0))


def two_outputs(folder):
    # x [1,10] float -> y = 2x [1,10] float, z = [1,4] int64 (constant)
    z = np.array([[1, -2, 3, 1 << 40]], dtype=np.int64)
    graph = helper.make_graph(
        [helper.make_node("Add", ["x", "x"], ["y"]),
         helper.make_node("Constant", [], ["z"], value=numpy_helper.from_array(z, "zv"))],
        "two_outputs",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 10])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 10]),
         helper.make_tensor_value_info("z", TensorProto.INT64, [1, 4])])
    save(folder, "two_outputs", graph)
    x = np.arange(10, dtype=np.float32).reshape(1, 10) - 4.5
    write_raw(folder, "two_outputs.input.bin", x)
    write_raw(folder, "two_outputs.expected.bin",
              np.frombuffer((2 * x).tobytes() + z.tobytes(), dtype=np.uint8))


def unary(folder, name, elem, shape, op="Identity", out_elem=None, out_shape=None):
    graph = helper.make_graph(
        [helper.make_node(op, ["x"], ["y"])], name,
        [helper.make_tensor_value_info("x", elem, shape)],
        [helper.make_tensor_value_info("y", out_elem or elem,
                                       out_shape if out_shape is not None else shape)])
    save(folder, name, graph)


def sequence_output(folder):
    graph = helper.make_graph(
        [helper.make_node("SequenceConstruct", ["x"], ["y"])], "sequence_output",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [helper.make_value_info("y", helper.make_sequence_type_proto(
            helper.make_tensor_type_proto(TensorProto.FLOAT, [1, 4])))])
    save(folder, "sequence_output", graph)


def two_inputs(folder):
    graph = helper.make_graph(
        [helper.make_node("Add", ["a", "b"], ["y"])], "two_inputs",
        [helper.make_tensor_value_info("a", TensorProto.FLOAT, [1, 4]),
         helper.make_tensor_value_info("b", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
    save(folder, "two_inputs", graph)


def int_outputs(folder):
    # x [-1,6] float -> y = 3x float, q = int8(x), r = int32(100x)
    hundred = numpy_helper.from_array(np.array(100, dtype=np.float32), "hundred")
    three = numpy_helper.from_array(np.array(3, dtype=np.float32), "three")
    graph = helper.make_graph(
        [helper.make_node("Mul", ["x", "three"], ["y"]),
         helper.make_node("Cast", ["x"], ["q"], to=TensorProto.INT8),
         helper.make_node("Mul", ["x", "hundred"], ["h"]),
         helper.make_node("Cast", ["h"], ["r"], to=TensorProto.INT32)],
        "int_outputs",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 6])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 6]),
         helper.make_tensor_value_info("q", TensorProto.INT8, ["batch", 6]),
         helper.make_tensor_value_info("r", TensorProto.INT32, ["batch", 6])],
        [hundred, three])
    save(folder, "int_outputs", graph)
    x = np.array([[-3, -1, 0, 1, 2, 100]], dtype=np.float32)
    write_raw(folder, "int_outputs.input.bin", x)
    expected = (3 * x).tobytes() + x.astype(np.int8).tobytes() + \
        (100 * x).astype(np.int32).tobytes()
    write_raw(folder, "int_outputs.expected.bin", np.frombuffer(expected, dtype=np.uint8))


def uld_shaped(folder, rng):
    # The face detector's shapes: [1,240,320,3] -> [1,4420,6] (four heads of
    # 3, 2, 2 and 3 anchors per cell at strides 8, 16, 32, 64).
    nodes = [helper.make_node("Transpose", ["x"], ["nchw"], perm=[0, 3, 1, 2])]
    inits = []

    def conv(name, src, out_c, in_c, k, stride, pad):
        w, b = conv_weights(rng, out_c, in_c, k)
        inits.extend([numpy_helper.from_array(w, name + "_w"),
                      numpy_helper.from_array(b, name + "_b")])
        nodes.append(helper.make_node("Conv", [src, name + "_w", name + "_b"], [name],
                                      strides=[stride, stride], pads=[pad] * 4))
        return name

    feature = conv("f8", "nchw", 8, 3, 3, 8, 1)  # 30 x 40
    heads = []
    for i, anchors in enumerate([3, 2, 2, 3]):
        if i > 0:
            feature = conv("f%d" % i, feature, 8, 8, 3, 2, 1)  # 15x20, 8x10, 4x5
        head = conv("h%d" % i, feature, anchors * 6, 8, 1, 1, 0)
        nodes.append(helper.make_node("Transpose", [head], [head + "_t"], perm=[0, 2, 3, 1]))
        shape = numpy_helper.from_array(np.array([1, -1, 6], dtype=np.int64), head + "_s")
        inits.append(shape)
        nodes.append(helper.make_node("Reshape", [head + "_t", head + "_s"], [head + "_r"]))
        heads.append(head + "_r")
    nodes.append(helper.make_node("Concat", heads, ["y"], axis=1))
    graph = helper.make_graph(
        nodes, "uld_shaped",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 240, 320, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4420, 6])], inits)
    save(folder, "uld_shaped", graph)


# The key of the enciphered test models; the server tests hand it over too.
TEST_KEY = b"lantrix test model key"
CONTAINER_MAGIC = bytes([0xE2, 0xDB, 0x34, 0x80])
CONTAINER_TRAILER = b"module data after the model"


def rc4(key, data):
    """RC4 key stream XOR data: enciphers and deciphers."""
    state = list(range(256))
    j = 0
    for i in range(256):
        j = (j + state[i] + key[i % len(key)]) % 256
        state[i], state[j] = state[j], state[i]
    out = bytearray(len(data))
    i = j = 0
    for k, byte in enumerate(data):
        i = (i + 1) % 256
        j = (j + state[i]) % 256
        state[i], state[j] = state[j], state[i]
        out[k] = byte ^ state[(state[i] + state[j]) % 256]
    return bytes(out)


def lookup(folder):
    # x [-1,1] float -> y [-1,1] float = TABLE[int(x)]; an index outside the
    # table makes the run fail, which the server tests use as a failing
    # session. Also stored as a container, and both forms enciphered.
    table = numpy_helper.from_array(
        np.array([100 + 10 * i for i in range(16)], dtype=np.float32), "table")
    graph = helper.make_graph(
        [helper.make_node("Cast", ["x"], ["i"], to=TensorProto.INT64),
         helper.make_node("Gather", ["table", "i"], ["y"], axis=0)],
        "lookup",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 1])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 1])],
        [table])
    save(folder, "lookup", graph)
    with open(os.path.join(folder, "lookup.onnx"), "rb") as f:
        plain = f.read()
    container = CONTAINER_MAGIC + len(plain).to_bytes(4, "little") + plain + CONTAINER_TRAILER
    files = {"lookup.container": container,
             "lookup.onnx.enc": rc4(TEST_KEY, plain),
             "lookup.container.enc": rc4(TEST_KEY, container)}
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


# A 128-byte key block, as the modules' key table holds them.
TEST_KEY_BLOCK = bytes((i * 37 + 11) % 256 for i in range(128))


def keyed_lookup(folder):
    # The lookup model enciphered with the key block, for the key table tests.
    with open(os.path.join(folder, "lookup.onnx"), "rb") as f:
        plain = f.read()
    with open(os.path.join(folder, "lookup.onnx.block"), "wb") as f:
        f.write(rc4(TEST_KEY_BLOCK, plain))


def detector_constant(folder, name, rows, elem=TensorProto.FLOAT, side=640,
                      out_elem=TensorProto.FLOAT):
    # Given output rows whatever the picture; the input stays wired in (times 0).
    rows = np.array(rows, dtype=np.float32)[np.newaxis]
    const = numpy_helper.from_array(rows, "rows")
    graph = helper.make_graph(
        [helper.make_node("Cast", ["x"], ["xf"], to=TensorProto.FLOAT),
         helper.make_node("ReduceMax", ["xf"], ["m"], keepdims=0),
         helper.make_node("Mul", ["m", "zero"], ["z"]),
         helper.make_node("Add", ["rows", "z"], ["yf"]),
         helper.make_node("Cast", ["yf"], ["y"], to=out_elem)],
        name,
        [helper.make_tensor_value_info("x", elem, [1, 3, side, side])],
        [helper.make_tensor_value_info("y", out_elem, list(rows.shape))],
        [const, numpy_helper.from_array(np.array(0, dtype=np.float32), "zero")])
    save(folder, name, graph)


def detector_echo(folder, name, elem, side, columns):
    # The input tensor as output rows of `columns` values.
    count = 3 * side * side
    graph = helper.make_graph(
        [helper.make_node("Cast", ["x"], ["xf"], to=TensorProto.FLOAT),
         helper.make_node("Reshape", ["xf", "shape"], ["y"])],
        name,
        [helper.make_tensor_value_info("x", elem, [1, 3, side, side])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, count // columns, columns])],
        [numpy_helper.from_array(np.array([1, count // columns, columns], dtype=np.int64), "shape")])
    save(folder, name, graph)


def bright_box_nodes():
    # The box of the plane-0 pixels of "x" above "level": "centre" and "size"
    # (network pixels, from [x1, y1, x2 + 1, y2 + 1]), "lo" its corner, and
    # "s1d" the score, 0.9 when any pixel is bright, else 0.
    return [
        helper.make_node("Slice", ["x", "s0", "s1", "s_axis"], ["plane"]),
        helper.make_node("Greater", ["plane", "level"], ["bright"]),
        helper.make_node("Cast", ["bright"], ["mask"], to=TensorProto.FLOAT),
        helper.make_node("ReduceMax", ["mask"], ["cols"], axes=[0, 1, 2], keepdims=0),
        helper.make_node("ReduceMax", ["mask"], ["rows"], axes=[0, 1, 3], keepdims=0),
        helper.make_node("ReduceMax", ["mask"], ["any"], keepdims=0),
        helper.make_node("ArgMax", ["cols"], ["x1i"], keepdims=1),
        helper.make_node("ArgMax", ["cols"], ["x2i"], keepdims=1, select_last_index=1),
        helper.make_node("ArgMax", ["rows"], ["y1i"], keepdims=1),
        helper.make_node("ArgMax", ["rows"], ["y2i"], keepdims=1, select_last_index=1),
        helper.make_node("Concat", ["x1i", "y1i", "x2i", "y2i"], ["corners_i"], axis=0),
        helper.make_node("Cast", ["corners_i"], ["corners"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["corners", "edge"], ["box"]),
        helper.make_node("Slice", ["box", "lo0", "lo1", "zero_axis"], ["lo"]),
        helper.make_node("Slice", ["box", "hi0", "hi1", "zero_axis"], ["hi"]),
        helper.make_node("Add", ["lo", "hi"], ["sum"]),
        helper.make_node("Mul", ["sum", "half"], ["centre"]),
        helper.make_node("Sub", ["hi", "lo"], ["size"]),
        helper.make_node("Mul", ["any", "score"], ["s"]),
        helper.make_node("Reshape", ["s", "one"], ["s1d"]),
    ]


def bright_box_inits(level):
    i64 = lambda name, values: numpy_helper.from_array(np.array(values, dtype=np.int64), name)
    f32 = lambda name, values: numpy_helper.from_array(np.array(values, dtype=np.float32), name)
    return [i64("s0", [0]), i64("s1", [1]), i64("s_axis", [1]), f32("level", level),
            f32("edge", [0, 0, 1, 1]), i64("lo0", [0]), i64("lo1", [2]), i64("hi0", [2]),
            i64("hi1", [4]), i64("zero_axis", [0]), f32("half", 0.5), f32("score", 0.9),
            i64("one", [1])]


def detector_bright_box(folder, name, tail, side=640, level=0.5):
    # Row 0: the box of the plane-0 pixels above `level` (cx, cy, w, h in
    # network pixels), score 0.9 when there are any, then the constant `tail`.
    i64 = lambda name, values: numpy_helper.from_array(np.array(values, dtype=np.int64), name)
    f32 = lambda name, values: numpy_helper.from_array(np.array(values, dtype=np.float32), name)
    nodes = bright_box_nodes() + [
        helper.make_node("Concat", ["centre", "size", "s1d", "tail"], ["row"], axis=0),
        helper.make_node("Reshape", ["row", "out_shape"], ["y"]),
    ]
    inits = bright_box_inits(level) + [f32("tail", tail), i64("out_shape", [1, 1, 5 + len(tail)])]
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, side, side])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, 5 + len(tail)])],
        inits)
    save(folder, name, graph)


def detectors(folder):
    detector_bright_box(folder, "det_bright6", [1.0])
    detector_bright_box(folder, "det_bright85", [0.9 if c == 2 else 0.1 for c in range(80)])
    detector_constant(folder, "det_worked", [[320, 320, 64, 36, 0.9, 1]])
    detector_constant(folder, "det_cols84", [[0] * 84])
    detector_constant(folder, "det_uint8_input", [[0] * 6], elem=TensorProto.UINT8)
    detector_echo(folder, "det_echo", TensorProto.FLOAT, 640, 6)
    detector_echo(folder, "det_echo_int8", TensorProto.INT8, 64, 6)
    detector_layouts(folder)


def detector_layouts(folder):
    # Constant rows in the layouts the decoding reads (see the detector tests).
    box = [320, 320, 64, 36]
    detector_constant(folder, "det_rows7", [box + [0.8, 0.5, 0.9],
                                            [480, 320, 64, 36, 1.0, 0.6, 0.6],
                                            [160, 320, 64, 36, 0.9, 0.1, 0.2]])
    row21 = box + [1.0] + [0.0] * 16
    row21[5], row21[5 + 15] = 0.9, 0.8
    detector_constant(folder, "det_rows21", [row21])
    # 84 rows of 21 predictions: rows 0-3 the boxes, row 4 + c class c.
    transposed = np.zeros((84, 21), dtype=np.float32)
    for column, (values, scores) in enumerate([
            (box, {2: 0.8}),                  # car
            ([330, 320, 64, 36], {2: 0.7}),   # car, overlaps the first
            ([100, 100, 50, 50], {16: 0.6, 2: 0.3}),
            (box, {16: 0.9})]):               # dog on the first car
        transposed[0:4, column] = values
        for c, score in scores.items():
            transposed[4 + c, column] = score
    detector_constant(folder, "det_rows84t", transposed.tolist())
    detector_constant(folder, "det_int64_output", [box + [0.9, 1]],
                      out_elem=TensorProto.INT64)
    # The worked example's network enciphered with the key block.
    with open(os.path.join(folder, "det_worked.onnx"), "rb") as f:
        plain = f.read()
    with open(os.path.join(folder, "det_worked.onnx.block"), "wb") as f:
        f.write(rc4(TEST_KEY_BLOCK, plain))


def uld_constant(folder, name, rows, width=320, height=240, channels=3, columns=6,
                 count=4420):
    # ULD detector output rows, zero except the given {prior: row}; the input
    # stays wired in (times 0).
    table = np.zeros((1, count, columns), dtype=np.float32)
    for index, row in rows.items():
        table[0, index, :len(row)] = row
    graph = helper.make_graph(
        [helper.make_node("ReduceMax", ["x"], ["m"], keepdims=0),
         helper.make_node("Mul", ["m", "zero"], ["z"]),
         helper.make_node("Add", ["rows", "z"], ["y"])],
        name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, height, width, channels])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(table.shape))],
        [numpy_helper.from_array(table, "rows"),
         numpy_helper.from_array(np.array(0, dtype=np.float32), "zero")])
    save(folder, name, graph)


def uld_detectors(folder):
    # Prior 4268: map 2, row 3, column 4, size 64 (0.45, 0.4375, 0.2, 0.2667);
    # prior 4360/4361: map 3, row 0, column 0, sizes 128/192 (0.1, 0.125).
    face = {4268: [0, 0.9, 1, -1, 0.5, 0], 100: [0, 0.3, 0, 0, 0, 0]}
    uld_constant(folder, "uld_const_face", face)
    uld_constant(folder, "uld_const_none", {})
    uld_constant(folder, "uld_const_edge", {4360: [0, 0.9, 0, 0, -100, -100],
                                             4361: [0, 0.8, 0, 0, 0, 0]})
    uld_constant(folder, "uld_const_short", {}, columns=5)
    uld_constant(folder, "uld_const_grey", face, channels=1)
    uld_constant(folder, "uld_const_square", {}, height=320)
    uld_constant(folder, "uld_const_wide", {}, width=400)
    with open(os.path.join(folder, "uld_const_face.onnx"), "rb") as f:
        plain = f.read()
    with open(os.path.join(folder, "uld_const_face.onnx.block"), "wb") as f:
        f.write(rc4(TEST_KEY_BLOCK, plain))


def blf_model(folder, name, side, candidates, anchors=None, count=None, signature=True):
    """A BLF face detector model file over a constant network: one anchor at
    (0.5, 0.5) with scales 1 per candidate (p, cx, cy, w, h), in input
    fractions, with key points laid out like a face. `anchors` and `count`
    override the table written after the network."""
    boxes, scores = [], []
    for p, cx, cy, w, h in candidates:
        points = [(cx - 0.2 * w, cy - 0.1 * h), (cx + 0.2 * w, cy - 0.1 * h), (cx, cy),
                  (cx, cy + 0.2 * h), (cx - 0.45 * w, cy - 0.05 * h), (cx + 0.45 * w, cy - 0.05 * h)]
        row = [cx - 0.5, cy - 0.5, w, h] + [v - 0.5 for xy in points for v in xy]
        boxes.append([v * side for v in row])
        scores.append([0.0 if p == 0.5 else float(np.log(p / (1 - p)))])
    boxes = np.array(boxes, dtype=np.float32)[np.newaxis]
    scores = np.array(scores, dtype=np.float32)[np.newaxis]
    graph = helper.make_graph(
        [helper.make_node("ReduceMax", ["x"], ["m"], keepdims=0),
         helper.make_node("Mul", ["m", "zero"], ["z"]),
         helper.make_node("Add", ["box_rows", "z"], ["boxes"]),
         helper.make_node("Add", ["score_rows", "z"], ["scores"])],
        name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, side, side, 3])],
        [helper.make_tensor_value_info("boxes", TensorProto.FLOAT, list(boxes.shape)),
         helper.make_tensor_value_info("scores", TensorProto.FLOAT, list(scores.shape))],
        [numpy_helper.from_array(boxes, "box_rows"), numpy_helper.from_array(scores, "score_rows"),
         numpy_helper.from_array(np.array(0, dtype=np.float32), "zero")])
    save(folder, name, graph)
    if not signature:
        return
    with open(os.path.join(folder, name + ".onnx"), "rb") as f:
        network = f.read()
    table = np.array(anchors if anchors is not None else [[0.5, 0.5, 1, 1]] * len(candidates),
                     dtype="<f4")
    header = (count if count is not None else len(table)).to_bytes(4, "little")
    with open(os.path.join(folder, name + ".model"), "wb") as f:
        f.write(CONTAINER_MAGIC + len(network).to_bytes(4, "little") + network + header +
                table.tobytes())


def face_and_reid_models(folder):
    # Suppression cases in anchor order: equal scores (0.8 twice), a later
    # 0.9 overlapping two kept ones (0.6, 0.65) that barely overlap each
    # other, and a score of exactly 0.5.
    cases = [(0.8, 0.25, 0.25, 0.2, 0.2), (0.6, 0.6, 0.3, 0.2, 0.2), (0.8, 0.26, 0.25, 0.2, 0.2),
             (0.65, 0.76, 0.3, 0.2, 0.2), (0.5, 0.5, 0.8, 0.2, 0.2), (0.9, 0.68, 0.3, 0.2, 0.2)]
    blf_model(folder, "blf_cases", 128, cases)
    blf_model(folder, "blf_count_mismatch", 128, cases, anchors=[[0.5, 0.5, 1, 1]] * 5)
    blf_model(folder, "blf_short_table", 128, cases, anchors=[[0.5, 0.5, 1, 1]] * 5, count=6)
    blf_model(folder, "blf_plain", 128, cases, signature=False)
    # Body re-identification: the mean of each plane, and the tensor itself.
    graph = helper.make_graph(
        [helper.make_node("ReduceMean", ["x"], ["y"], axes=[2, 3], keepdims=0)], "reid_means",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 256, 128])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])])
    save(folder, "reid_means", graph)
    graph = helper.make_graph(
        [helper.make_node("Reshape", ["x", "shape"], ["y"])], "reid_echo",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 256, 128])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 98304])],
        [numpy_helper.from_array(np.array([1, 98304], dtype=np.int64), "shape")])
    save(folder, "reid_echo", graph)
    # An output of no rows: its second size promises values it does not hold.
    graph = helper.make_graph(
        [helper.make_node("Reshape", ["x", "shape"], ["flat"]),
         helper.make_node("Slice", ["flat", "zero", "zero", "zero"], ["y"])], "reid_empty_output",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [0, 192])],
        [numpy_helper.from_array(np.array([1, 192], dtype=np.int64), "shape"),
         numpy_helper.from_array(np.array([0], dtype=np.int64), "zero")])
    save(folder, "reid_empty_output", graph)
    # ViT backbones: the normalised tensor as the feature map, and a network
    # of four input channels.
    unary(folder, "vit_echo", TensorProto.FLOAT, [1, 3, 32, 48])
    unary(folder, "vit_four_channels", TensorProto.FLOAT, [1, 4, 8, 8])


def road_detectors(folder):
    # The bright-box detector on a 320 x 320 input: a quarter of the work per
    # frame, for the agent's camera road tests on a busy machine.
    detector_bright_box(folder, "det_bright6_320", [1.0], side=320)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(20261213)
    conv_dynamic(folder, rng)
    two_outputs(folder)
    int_outputs(folder)
    uld_shaped(folder, rng)
    two_inputs(folder)
    sequence_output(folder)
    unary(folder, "open_two", TensorProto.FLOAT, ["n", "c", 80], op="Relu")
    unary(folder, "open_third", TensorProto.FLOAT, [1, 3, "h", 8], op="Relu")
    lookup(folder)
    keyed_lookup(folder)
    detectors(folder)
    uld_detectors(folder)
    unary(folder, "zero_batch", TensorProto.FLOAT, [0, 4])
    unary(folder, "string_input", TensorProto.STRING, [1, 2])
    unary(folder, "float16_input", TensorProto.FLOAT16, [1, 2])
    # Output length follows the input's values: NonZero of [1,8] is [2, n].
    unary(folder, "nonzero", TensorProto.FLOAT, [1, 8], op="NonZero",
          out_elem=TensorProto.INT64, out_shape=[2, "n"])
    pose_yolox_detectors(folder)
    face_and_reid_models(folder)
    road_detectors(folder)
    pose_heatmap_models(folder)
    face_template_stages(folder, np.random.default_rng(68))
    action_models(folder)
    attribute_models(folder)
    fitter_models(folder)
    face_identification_models(folder)
    expression_and_eye_models(folder)
    liveness_models(folder)
    face_point_and_quality_models(folder)



def constant_network(folder, name, output, input_shape=(1, 3, 640, 640)):
    # A given output whatever the input, which stays wired in (times 0).
    output = np.asarray(output, dtype=np.float32)
    graph = helper.make_graph(
        [helper.make_node("ReduceMax", ["x"], ["m"], keepdims=0),
         helper.make_node("Mul", ["m", "zero"], ["z"]),
         helper.make_node("Add", ["out", "z"], ["y"])],
        name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(input_shape))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(output.shape))],
        [numpy_helper.from_array(output, "out"),
         numpy_helper.from_array(np.array(0, dtype=np.float32), "zero")])
    save(folder, name, graph)


# Where the bright-box pose networks put the key points, as fractions
# (x, y) of the box: a standing figure, feet below the ankles.
POSE_FRACTIONS = [
    (0.5, 0.06), (0.45, 0.04), (0.55, 0.04), (0.4, 0.05), (0.6, 0.05),  # nose, eyes, ears
    (0.3, 0.2), (0.7, 0.2), (0.2, 0.35), (0.8, 0.35), (0.15, 0.5), (0.85, 0.5),  # arms
    (0.4, 0.5), (0.6, 0.5), (0.4, 0.7), (0.6, 0.7), (0.4, 0.9), (0.6, 0.9),  # legs
    (0.1, 0.58), (0.9, 0.58), (0.4, 0.95), (0.6, 0.95)]  # hands, feet


def pose_bright_box(folder, name, points, columns=8, side=640, level=0.5):
    # [1, 5 + 3K, columns]: column 0 is the box of the plane-0 pixels above
    # `level` (cx, cy, w, h), score 0.9, and K key points at POSE_FRACTIONS
    # of that box with confidence 0.9; the other columns are 0.
    i64 = lambda name, values: numpy_helper.from_array(np.array(values, dtype=np.int64), name)
    f32 = lambda name, values: numpy_helper.from_array(np.array(values, dtype=np.float32), name)
    rows = 5 + 3 * points
    nodes = bright_box_nodes() + [
        # key points: lo + fractions * size, each followed by its confidence
        helper.make_node("Mul", ["fractions", "size"], ["scaled"]),
        helper.make_node("Add", ["scaled", "lo"], ["xy"]),
        helper.make_node("Concat", ["xy", "confidence"], ["xyc"], axis=1),
        helper.make_node("Reshape", ["xyc", "flat"], ["kp"]),
        helper.make_node("Concat", ["centre", "size", "s1d", "kp"], ["col"], axis=0),
        helper.make_node("Reshape", ["col", "col_shape"], ["col2"]),
        helper.make_node("Concat", ["col2", "others"], ["grid"], axis=1),
        helper.make_node("Reshape", ["grid", "out_shape"], ["y"]),
    ]
    inits = bright_box_inits(level) + [f32("fractions", POSE_FRACTIONS[:points]),
             f32("confidence", [[0.9]] * points), i64("flat", [3 * points]),
             i64("col_shape", [rows, 1]), f32("others", np.zeros((rows, columns - 1))),
             i64("out_shape", [1, rows, columns])]
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, side, side])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, rows, columns])],
        inits)
    save(folder, name, graph)


def pose_columns(columns, points=17):
    # [1, 5 + 3K, A] from (box corners, score, {point: (x, y, confidence)},
    # default point) per column, in network pixels.
    grid = np.zeros((5 + 3 * points, len(columns)), dtype=np.float32)
    for c, (box, score, named, default) in enumerate(columns):
        x1, y1, x2, y2 = box
        grid[0:5, c] = [(x1 + x2) / 2, (y1 + y2) / 2, x2 - x1, y2 - y1, score]
        for p in range(points):
            grid[5 + 3 * p:8 + 3 * p, c] = named.get(p, default)
    return grid[np.newaxis]


def pose_rule_columns():
    # One column per bottom rule on a 640 x 640 picture (relative = px / 640):
    # boxes 60 px wide side by side, top at 64 (0.1), points at the box centre.
    def column(i, height, points, default_y, default_confidence=0.9):
        x = 10 + 70 * i
        named = {p: (x + 30, y * 640, c) for p, (y, c) in points.items()}
        return ((x, 64, x + 60, 64 + height * 640), 0.9 - 0.01 * i, named,
                (x + 30, default_y * 640, default_confidence))
    # point indices: 0 nose, 5/6 shoulders, 11/12 hips, 13/14 knees, 15/16 ankles
    unseen = {15: (0.2, 0.1), 16: (0.2, 0.1)}

    def merged(base, more):
        return {**base, **more}
    return pose_columns([
        column(0, 0.3, {15: (0.5, 0.5), 16: (0.45, 0.4)}, 0.2),
        column(1, 0.3, merged(unseen, {11: (0.3, 0.9), 13: (0.45, 0.3), 12: (0.3, 0.9),
                                               14: (0.4, 0.9)}), 0.2),
        column(2, 0.3, merged(unseen, {11: (0.3, 0.9), 13: (0.4, 0.9), 12: (0.3, 0.9),
                                               14: (0.46, 0.9)}), 0.2),
        column(3, 0.3, merged(unseen, {13: (0.3, 0.2), 14: (0.3, 0.2), 11: (0.35, 0.9),
                                               5: (0.15, 0.9), 12: (0.35, 0.9), 6: (0.2, 0.9)}), 0.2),
        column(4, 0.3, merged(unseen, {13: (0.3, 0.2), 14: (0.3, 0.2), 11: (0.35, 0.2),
                                               12: (0.33, 0.2), 0: (0.12, 0.1)}), 0.2),
        column(5, 0.05, merged(unseen, {13: (0.3, 0.2), 14: (0.3, 0.2), 11: (0.35, 0.2),
                                                12: (0.33, 0.2), 0: (0.12, 0.1)}), 0.2),
        column(6, 0.01, {}, 0.1),
    ])


def pose_filter_columns():
    # Suppression and containment, points never confident (no duplicates):
    # a score at the 0.5 threshold; two boxes whose IoU is 1/3; a box holding
    # three boxes and one holding four.
    columns = [((300, 300, 340, 320), 0.8, {}, (0, 0, 0)),
               ((320, 300, 360, 320), 0.79, {}, (0, 0, 0)),
               ((100, 100, 150, 150), 0.5, {}, (0, 0, 0)),
               ((0, 0, 200, 200), 0.7, {}, (0, 0, 0)),
               ((400, 400, 600, 600), 0.69, {}, (0, 0, 0))]
    for i in range(3):
        columns.append(((10 + 60 * i, 10, 40 + 60 * i, 40), 0.6 - 0.01 * i, {}, (0, 0, 0)))
    for i in range(4):
        columns.append(((410 + 45 * i, 410, 440 + 45 * i, 440), 0.55 - 0.01 * i, {}, (0, 0, 0)))
    return pose_columns(columns)


def pose_yolox_detectors(folder):
    # Body-and-pose layout [1, 5 + 3K, A]
    pose_bright_box(folder, "pose_bright17", 17)
    pose_bright_box(folder, "pose_bright21", 21)
    constant_network(folder, "pose_rules", pose_rule_columns())
    constant_network(folder, "pose_filters", pose_filter_columns())
    constant_network(folder, "pose_k16", np.zeros((1, 5 + 3 * 16, 4)))
    constant_network(folder, "pose_k22", np.zeros((1, 5 + 3 * 22, 4)))
    constant_network(folder, "pose_r57", np.zeros((1, 57, 4)))
    constant_network(folder, "pose_flat", np.zeros((56, 4)))
    constant_network(folder, "pose_c4", np.zeros((1, 56, 4)), (1, 4, 64, 64))
    # YOLOX-L corner rows [1, N, 6]: the worked example, then rows of an
    # unnamed class, a class past the table, and a negative class.
    constant_network(folder, "yoloxl_worked", [[[100.7, 300.2, 200.9, 400.5, 0.8, 2],
                                                [10, 10, 50, 50, 0.99, 4],
                                                [10, 10, 50, 50, 0.99, 79],
                                                [10, 10, 50, 50, 0.99, 80],
                                                [10, 10, 50, 50, 0.99, -1],
                                                [10, 10, 50, 50, 0.99, float("nan")]]])
    constant_network(folder, "yoloxl_cols85", np.zeros((1, 4, 85)))
    constant_network(folder, "yoloxl_non_square", np.zeros((1, 4, 6)), (1, 3, 320, 640))
    constant_network(folder, "yoloxl_four_channels", np.zeros((1, 4, 6)), (1, 4, 64, 64))
    constant_network(folder, "yoloxl_one_channel", np.zeros((1, 4, 6)), (1, 1, 64, 64))
    # The input of each batch item as its 8 rows of 6, for batching servers.
    graph = helper.make_graph(
        [helper.make_node("Reshape", ["x", "shape"], ["y"])], "yoloxl_batch_echo",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 3, 4, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 8, 6])],
        [numpy_helper.from_array(np.array([-1, 8, 6], dtype=np.int64), "shape")])
    save(folder, "yoloxl_batch_echo", graph)
    # YOLOX raw grid [1, 8400, 6]: one proposal at stride-8 point (10, 5).
    grid = np.zeros((1, 8400, 6), dtype=np.float32)
    grid[0, 410] = [0.5, 0.5, np.log(4), np.log(2), 0.9, 0.8]
    constant_network(folder, "yolox_grid", grid)


# The top-down pose network: input [N, 3, 256, 192], output [N, 17, 64, 48].
HEAT_LEVEL = 0.0    # plane 0 above it (after normalisation): bright, value >= 124
HEAT_FALL = 0.05    # heat = 1 - HEAT_FALL * squared cell distance
HEAT_NAMES = ["nose", "left_eye", "right_eye", "left_ear", "right_ear", "left_shoulder",
              "right_shoulder", "left_elbow", "right_elbow", "left_wrist", "right_wrist",
              "left_hip", "right_hip", "left_knee", "right_knee", "left_ankle", "right_ankle"]


def heat_points(lo_x, size_x, lo_y, size_y):
    # Heat-map cells (float32, [N, 17]) of the key points: POSE_FRACTIONS of
    # the bright box, in input pixels, a quarter of that in cells. Numpy's
    # twin of the network's steps, operation by operation.
    f = np.array(POSE_FRACTIONS[:17], dtype=np.float32)
    quarter = np.float32(0.25)
    px = (f[:, 0][np.newaxis] * size_x + lo_x) * quarter
    py = (f[:, 1][np.newaxis] * size_y + lo_y) * quarter
    return px.astype(np.float32), py.astype(np.float32)


def heat_maps(px, py):
    cols = np.arange(48, dtype=np.float32).reshape(1, 1, 1, 48)
    rows = np.arange(64, dtype=np.float32).reshape(1, 1, 64, 1)
    dx = cols - px.reshape(-1, 17, 1, 1)
    dy = rows - py.reshape(-1, 17, 1, 1)
    d2 = dx * dx + dy * dy
    return np.float32(1) - d2 * np.float32(HEAT_FALL)


def pose_heatmap_network(folder):
    # Per crop: the box of the plane-0 pixels above HEAT_LEVEL, then one heat
    # map per key point peaking at POSE_FRACTIONS of that box; the peak's
    # neighbours differ by the position within the cell.
    i64 = lambda name, values: numpy_helper.from_array(np.array(values, dtype=np.int64), name)
    f32 = lambda name, values: numpy_helper.from_array(np.array(values, dtype=np.float32), name)
    fractions = np.array(POSE_FRACTIONS[:17], dtype=np.float32)
    n = helper.make_node
    nodes = [
        n("Slice", ["x", "s0", "s1", "s_axis"], ["plane"]),
        n("Greater", ["plane", "level"], ["bright"]),
        n("Cast", ["bright"], ["mask"], to=TensorProto.FLOAT),
        n("ReduceMax", ["mask"], ["cols"], axes=[1, 2], keepdims=0),
        n("ReduceMax", ["mask"], ["rows"], axes=[1, 3], keepdims=0),
        n("ArgMax", ["cols"], ["x1i"], axis=1, keepdims=1),
        n("ArgMax", ["cols"], ["x2i"], axis=1, keepdims=1, select_last_index=1),
        n("ArgMax", ["rows"], ["y1i"], axis=1, keepdims=1),
        n("ArgMax", ["rows"], ["y2i"], axis=1, keepdims=1, select_last_index=1),
    ]
    for name in ["x1", "x2", "y1", "y2"]:
        nodes.append(n("Cast", [name + "i"], [name], to=TensorProto.FLOAT))
    for axis in ["x", "y"]:
        nodes += [
            n("Sub", [axis + "2", axis + "1"], ["d" + axis]),
            n("Add", ["d" + axis, "one"], ["size_" + axis]),
            n("Mul", ["f" + axis, "size_" + axis], ["off_" + axis]),
            n("Add", ["off_" + axis, axis + "1"], ["pix_" + axis]),
            n("Mul", ["pix_" + axis, "quarter"], ["cell_" + axis]),
            n("Reshape", ["cell_" + axis, "point_shape"], ["p" + axis]),
        ]
    nodes += [
        n("Sub", ["grid_x", "px"], ["ex"]),
        n("Sub", ["grid_y", "py"], ["ey"]),
        n("Mul", ["ex", "ex"], ["ex2"]),
        n("Mul", ["ey", "ey"], ["ey2"]),
        n("Add", ["ex2", "ey2"], ["d2"]),
        n("Mul", ["d2", "fall"], ["drop"]),
        n("Sub", ["one", "drop"], ["y"]),
    ]
    inits = [i64("s0", [0]), i64("s1", [1]), i64("s_axis", [1]), f32("level", HEAT_LEVEL),
             f32("one", 1.0), f32("quarter", 0.25), f32("fall", HEAT_FALL),
             f32("fx", fractions[:, 0].reshape(1, 17)), f32("fy", fractions[:, 1].reshape(1, 17)),
             i64("point_shape", [-1, 17, 1, 1]),
             f32("grid_x", np.arange(48).reshape(1, 1, 1, 48)),
             f32("grid_y", np.arange(64).reshape(1, 1, 64, 1))]
    graph = helper.make_graph(
        nodes, "pose_heatmaps",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 3, 256, 192])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 17, 64, 48])], inits)
    save(folder, "pose_heatmaps", graph)


def bright_span(image_profile, samples):
    # First and last sample whose bilinear value in the 0/255 profile is
    # bright, checked to be far from the level so that the warp's fixed-point
    # weights cannot decide otherwise.
    padded = np.concatenate([[0.0], image_profile, [0.0]])
    lo = np.floor(samples).astype(int)
    a = samples - lo
    left = padded[np.clip(lo + 1, 0, len(padded) - 1)]
    right = padded[np.clip(lo + 2, 0, len(padded) - 1)]
    value = (1 - a) * left + a * right
    assert np.all(np.abs(value - 123.5) > 8), "a sample lies on the edge of the rectangle"
    bright = np.nonzero(value > 123.5)[0]
    return int(bright[0]), int(bright[-1])


def pose_scene(folder):
    # A 640 x 480 black frame with a tall and a wide white rectangle, their
    # boxes, and the key points the estimator must find there (frame pixels,
    # with the heat maps' maxima as confidences).
    rows, cols = 480, 640
    rects = [(100, 80, 179, 399), (360, 300, 599, 379)]
    boxes, expected = [], []
    for rx1, ry1, rx2, ry2 in rects:
        box = [rx1 / cols, ry1 / rows, rx2 / cols, ry2 / rows]
        x1, y1, x2, y2 = box[0] * cols, box[1] * rows, box[2] * cols, box[3] * rows
        w, h = x2 + 1 - x1, y2 + 1 - y1
        cx, cy = x1 + 0.5 * w, y1 + 0.5 * h
        if w > 0.75 * h:
            h = w * 1.3333333333333333
        else:
            w = 0.75 * h
        sx, sy = w * 0.00625, h * 0.00625
        step = 100 * sx / 96  # frame pixels per input pixel
        col_profile = np.array([255.0 if rx1 <= c <= rx2 else 0.0 for c in range(cols)])
        row_profile = np.array([255.0 if ry1 <= r <= ry2 else 0.0 for r in range(rows)])
        u1, u2 = bright_span(col_profile, cx + (np.arange(192) - 96) * step)
        v1, v2 = bright_span(row_profile, cy + (np.arange(256) - 128) * step)
        f32 = lambda v: np.array([[v]], dtype=np.float32)
        px, py = heat_points(f32(u1), f32(u2 - u1 + 1), f32(v1), f32(v2 - v1 + 1))
        heat = heat_maps(px, py)[0]
        points = []
        for k in range(17):
            m = heat[k]
            r, c = np.unravel_index(np.argmax(m), m.shape)
            shift = lambda d: -0.25 if d < -0.001 else (0.25 if d > 0.001 else 0.0)
            dx = dy = 0.0
            if 2 <= c <= 46 and 2 <= r <= 62:
                dx, dy = shift(m[r, c + 1] - m[r, c - 1]), shift(m[r + 1, c] - m[r - 1, c])
            x = (cx - 100 * sx) + (c + dx) * sx * 4.166666666666667
            y = (cy - 100 * sy) + (r + dy) * sy * 3.125
            points.append([float(np.float32(x)), float(np.float32(y)), float(m[r, c])])
        boxes.append(box)
        expected.append(points)
    scene = {"rows": rows, "cols": cols, "rects": rects, "bboxes": boxes, "keypoints": expected,
             "fractions": [list(f) for f in POSE_FRACTIONS[:17]]}
    with open(os.path.join(folder, "pose_scene.json"), "w") as f:
        json.dump(scene, f)


def pose_zoos(folder):
    # Model folders as the pose node names their files: one with the network
    # plain, one with it enciphered under the test key block.
    with open(os.path.join(folder, "pose_heatmaps.onnx"), "rb") as f:
        plain = f.read()
    labels = json.dumps({str(i): name for i, name in enumerate(HEAT_NAMES)})
    for zoo, model in [("pose_zoo", plain), ("pose_zoo_keyed", rc4(TEST_KEY_BLOCK, plain))]:
        heavy = os.path.join(folder, zoo, "human_pose_estimator", "heavy")
        os.makedirs(heavy, exist_ok=True)
        with open(os.path.join(heavy, "topdown_hpe.enc"), "wb") as f:
            f.write(model)
        with open(os.path.join(heavy, "label_map_keypoints.txt"), "w") as f:
            f.write(labels)


def pose_heatmap_models(folder):
    pose_heatmap_network(folder)
    pose_scene(folder)
    pose_zoos(folder)
    # The pose network's input and an output that is not heat maps.
    unary(folder, "pose_not_heatmaps", TensorProto.FLOAT, ["batch", 3, 256, 192])
    # The object detector's two classes: a body box and a car box, whatever
    # the picture (85 columns: box, objectness, 80 class scores).
    body = [160, 320, 100, 200, 0.9] + [0.9 if c == 0 else 0.0 for c in range(80)]
    car = [480, 400, 160, 100, 0.9] + [0.9 if c == 2 else 0.0 for c in range(80)]
    detector_constant(folder, "det_body_car", [body, car])


def face_template_stages(folder, rng):
    # Backbones: the normalised tensor back as the map, and a network of one
    # channel.
    unary(folder, "fbb_echo", TensorProto.FLOAT, [1, 3, 48, 64])
    unary(folder, "fbb_one_channel", TensorProto.FLOAT, [1, 1, 8, 8])
    # Heads over a map of 8 values: constant (3, 4), all zeros, 64 values,
    # and the map itself.
    def head(name, weights, bias=None):
        nodes = [helper.make_node("MatMul", ["x", "w"], ["y" if bias is None else "p"])]
        inits = [numpy_helper.from_array(weights.astype(np.float32), "w")]
        if bias is not None:
            nodes.append(helper.make_node("Add", ["p", "b"], ["y"]))
            inits.append(numpy_helper.from_array(np.array(bias, dtype=np.float32), "b"))
        save(folder, name, helper.make_graph(
            nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8])],
            [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, weights.shape[1]])], inits))
    head("fhead_34", np.zeros((8, 2)), [3, 4])
    head("fhead_zero", np.zeros((8, 4)))
    head("fhead_64", rng.standard_normal((8, 64)))
    head("fhead_echo", np.eye(8))

    # Extractor folders of plain parts over a 16 x 16 crop: a working one,
    # and ones whose head input, head output or backbone channels are wrong.
    def extractor(name, channels=3, head_input=768, full=512, short=64):
        path = os.path.join(folder, name)
        os.makedirs(path, exist_ok=True)
        unary(path, "part1", TensorProto.FLOAT, [1, channels, 16, 16])
        for part, size in (("part2", full), ("part3", short)):
            graph = helper.make_graph(
                [helper.make_node("Reshape", ["x", "flat"], ["f"]),
                 helper.make_node("MatMul", ["f", "w"], ["y"])], part,
                [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, head_input])],
                [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, size])],
                [numpy_helper.from_array(np.array([1, head_input], dtype=np.int64), "flat"),
                 numpy_helper.from_array(rng.standard_normal((head_input, size)).astype(np.float32), "w")])
            save(path, part, graph)
        for part in ("part1", "part2", "part3"):
            os.replace(os.path.join(path, part + ".onnx"), os.path.join(path, part + ".enc"))
    extractor("fx_small")
    extractor("fx_head_mismatch", head_input=700)
    extractor("fx_short_full", full=100)
    extractor("fx_short_short", short=16)
    extractor("fx_one_channel", channels=1, head_input=256)


def action_network(folder, name, input_shape, scores):
    # Per key point k: 0.4 x the largest, over the frames, of the sum of
    # plane k; a full Gaussian of sigma 0.6 sums to about 2.26, so a
    # confident point scores about 0.9. `scores` outputs: the first ones.
    i64 = lambda name, values: numpy_helper.from_array(np.array(values, dtype=np.int64), name)
    planes = list(range(2, len(input_shape)))
    nodes = [helper.make_node("ReduceSum", ["x", "plane_axes"], ["sums"], keepdims=0)]
    nodes.append(helper.make_node("ReduceMax", ["sums"], ["peak"], axes=[2], keepdims=0)
                 if len(input_shape) == 5 else helper.make_node("Identity", ["sums"], ["peak"]))
    nodes += [helper.make_node("Mul", ["peak", "factor"], ["scaled"]),
              helper.make_node("Slice", ["scaled", "starts", "ends", "axes"], ["y"])]
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(input_shape))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, scores])],
        [i64("plane_axes", planes[-2:] if len(input_shape) == 5 else planes),
         numpy_helper.from_array(np.array(0.4, dtype=np.float32), "factor"),
         i64("starts", [0]), i64("ends", [scores]), i64("axes", [1])])
    save(folder, name, graph)


def action_models(folder):
    # The action classifier's stand-in [1, 17, 24, 64, 64] -> [1, 17], and
    # two it refuses or checks: a four-dimensional input, two scores.
    action_network(folder, "har_skeleton", [1, 17, 24, 64, 64], 17)
    action_network(folder, "har_four_dims", [1, 17, 64, 64], 17)
    action_network(folder, "har_two_scores", [1, 17, 24, 64, 64], 2)

# The face attribute networks' generated stand-ins: [1, 3, S, S] in, [1, N]
# out. The pixel-following one gives mean(input) x factor + offset, so that a
# uniform crop has a known value.
ATTR_FACTOR = 20.0
ATTR_OFFSET = 40.0


def attribute_mean(folder, name, input_shape):
    graph = helper.make_graph(
        [helper.make_node("ReduceMean", ["x"], ["m"], keepdims=0),
         helper.make_node("Reshape", ["m", "shape"], ["r"]),
         helper.make_node("Mul", ["r", "factor"], ["f"]),
         helper.make_node("Add", ["f", "offset"], ["y"])],
        name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(input_shape))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1])],
        [numpy_helper.from_array(np.array([1, 1], dtype=np.int64), "shape"),
         numpy_helper.from_array(np.array(ATTR_FACTOR, dtype=np.float32), "factor"),
         numpy_helper.from_array(np.array(ATTR_OFFSET, dtype=np.float32), "offset")])
    save(folder, name, graph)


def attribute_models(folder):
    attribute_mean(folder, "attr_mean_64", (1, 3, 64, 64))
    attribute_mean(folder, "attr_mean_112", (1, 3, 112, 112))
    attribute_mean(folder, "attr_four_channels", (1, 4, 64, 64))
    attribute_mean(folder, "attr_wide", (1, 3, 32, 48))
    # What the mean network answers for a crop of one grey level g (8-bit,
    # all three planes g): the template gives (g / 255 - 0.5) / 0.5.
    levels = {}
    for g in (0, 40, 128, 200, 255):
        plane = (np.float32(g) * np.float32(1.0 / 255.0) - np.float32(0.5)) / np.float32(0.5)
        levels[str(g)] = float(np.float32(plane) * np.float32(ATTR_FACTOR) +
                               np.float32(ATTR_OFFSET))
    with open(os.path.join(folder, "attr_mean.json"), "w") as f:
        json.dump({"factor": ATTR_FACTOR, "offset": ATTR_OFFSET, "by_level": levels}, f)
    # Constant outputs for the decoders' tables.
    above = float(np.nextafter(np.float32(0.75), np.float32(1)))
    constants = {
        "attr_32_5": 32.5, "attr_32_4999": 32.4999, "attr_minus_0_5": -0.5,
        "attr_0_5": 0.5, "attr_0_4999": 0.4999, "attr_0_75": 0.75,
        "attr_above_0_75": above, "attr_0_79": 0.79,
    }
    for name, value in constants.items():
        constant_network(folder, name, [[value]], input_shape=(1, 3, 64, 64))
    constant_network(folder, "attr_batch2", [[1.0], [2.0]], input_shape=(1, 3, 64, 64))
    constant_network(folder, "attr_three", [[10.0, 20.0, 30.0]], input_shape=(1, 3, 64, 64))


# --- Landmark fitters -----------------------------------------------------------

MESH_POINTS = 468
TDDFA_SIDE = 120
TDDFA_PARAMS = 62
TDDFA_ROWS = 204  # 68 landmarks x (x, y, z), interleaved per landmark


def mesh_fitter_models(folder, rng):
    """Mesh networks: constant points (point 0 at (S/2, S/2, S)), an echo of
    the input's first 1404 values, and a batch of two."""
    side = 64
    points = rng.uniform(0, side, (MESH_POINTS, 3)).astype(np.float32)
    points[0] = [side / 2, side / 2, side]
    constant_network(folder, "mesh_values", points.reshape(1, -1), input_shape=(1, 3, side, side))
    write_raw(folder, "mesh_values.expected.bin", points.reshape(1, -1))
    constant_network(folder, "mesh_batch2", np.zeros((2, 3 * MESH_POINTS)),
                     input_shape=(1, 3, side, side))
    i64 = lambda name, values: numpy_helper.from_array(np.array(values, dtype=np.int64), name)
    graph = helper.make_graph(
        [helper.make_node("Reshape", ["x", "flat"], ["f"]),
         helper.make_node("Slice", ["f", "starts", "ends", "axes"], ["y"])],
        "mesh_echo",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 32, 32])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3 * MESH_POINTS])],
        [i64("flat", [1, 3 * 32 * 32]), i64("starts", [0]), i64("ends", [3 * MESH_POINTS]),
         i64("axes", [1])])
    save(folder, "mesh_echo", graph)


def tddfa_tables(rng):
    """Mean shape, shape and expression bases, parameter scale and offset."""
    mean = np.zeros((68, 3), dtype=np.float32)
    mean[:, :2] = rng.uniform(-40, 40, (68, 2))
    mean[:, 2] = rng.uniform(-20, 20, 68)
    return [mean.reshape(TDDFA_ROWS, 1),
            rng.uniform(-1, 1, (TDDFA_ROWS, 40)).astype(np.float32),
            rng.uniform(-1, 1, (TDDFA_ROWS, 10)).astype(np.float32),
            rng.uniform(0.5, 1.5, TDDFA_PARAMS).astype(np.float32),
            rng.uniform(-1, 1, TDDFA_PARAMS).astype(np.float32)]


def tddfa_params(rotation, rng):
    """62 parameters: [R | t] row by row, 40 shape and 10 expression
    coefficients."""
    pose = np.zeros((3, 4))
    pose[:, :3] = rotation
    pose[:, 3] = [60, 58, 3]
    return np.concatenate([pose.ravel(), rng.uniform(-2, 2, 40), rng.uniform(-2, 2, 10)])


def tddfa_raw(params, tables):
    """The network output that de-normalises to `params`."""
    return ((np.asarray(params, dtype=np.float64) - tables[4]) / tables[3]).astype(np.float32)


def tddfa_landmarks(raw, tables):
    """The fitter's arithmetic: the 3 x 68 landmarks in pixels of the input
    and the rotation's yaw, pitch and roll in degrees."""
    p = (raw.astype(np.float64) * tables[3] + tables[4]).astype(np.float32).astype(np.float64)
    r = p[:12].reshape(3, 4)[:, :3]
    t = p[:12].reshape(3, 4)[:, 3]
    vertex = tables[0][:, 0] + tables[1] @ p[12:52] + tables[2] @ p[52:62]
    q = r @ vertex.reshape(68, 3).T + t[:, None]
    q[0] -= 1
    q[1] = TDDFA_SIDE - q[1]
    r0 = r[0] / np.linalg.norm(r[0])
    r1 = r[1] / np.linalg.norm(r[1])
    rot = np.stack([r0, r1, np.cross(r0, r1)])
    yaw = np.degrees(np.arctan2(rot[0, 2], rot[0, 0]))
    pitch = -np.degrees(np.arctan2(rot[2, 1], rot[1, 1]))
    roll = np.degrees(np.arcsin(rot[0, 1]))
    return q, np.array([yaw, pitch, roll])


def tddfa_file(folder, name, network_name, blocks):
    """The fitter's model file: a container of the network followed by
    length-prefixed blocks, each (declared byte length, bytes)."""
    with open(os.path.join(folder, network_name + ".onnx"), "rb") as f:
        network = f.read()
    data = CONTAINER_MAGIC + len(network).to_bytes(4, "little") + network
    for length, body in blocks:
        data += length.to_bytes(4, "little", signed=True) + body
    with open(os.path.join(folder, name + ".model"), "wb") as f:
        f.write(data)


def tddfa_blocks(tables):
    return [(len(b), b) for b in (np.ascontiguousarray(t, dtype="<f4").tobytes() for t in tables)]


def tddfa_pixel_network(folder, name, tables, rng):
    """Parameters following the mean of each input plane m (about -1 to 1):
    a rotation near the identity, a translation and coefficients that move
    with m."""
    base = tddfa_params(np.eye(3), rng)
    weights = np.zeros((3, TDDFA_PARAMS))
    weights[:, 3] = [20, -10, 5]
    weights[:, 7] = [-5, 15, 10]
    weights[:, 12:] = rng.uniform(-1, 1, (3, 50))
    matrix = (weights / tables[3]).astype(np.float32)
    bias = tddfa_raw(base, tables)[None]
    graph = helper.make_graph(
        [helper.make_node("GlobalAveragePool", ["x"], ["m4"]),
         helper.make_node("Flatten", ["m4"], ["m"]),
         helper.make_node("MatMul", ["m", "w"], ["mw"]),
         helper.make_node("Add", ["mw", "b"], ["y"])],
        name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, TDDFA_SIDE, TDDFA_SIDE])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, TDDFA_PARAMS])],
        [numpy_helper.from_array(matrix, "w"), numpy_helper.from_array(bias, "b")])
    save(folder, name, graph)


def tddfa_fitter_models(folder, rng):
    """Morphable-model fitter files (NAME.model) over constant networks
    (NAME.onnx), with the expected landmarks and pose of the whole-frame fit
    (NAME.expected.bin: 68 x 2 projections, then yaw, pitch, roll), the
    malformed variants, and a network following the pixels."""
    tables = tddfa_tables(rng)
    good = tddfa_blocks(tables)
    shape = (1, 3, TDDFA_SIDE, TDDFA_SIDE)
    yaw = np.radians(30)
    rotations = {"tddfa_identity": np.eye(3),
                 "tddfa_yaw30": 2 * np.array([[np.cos(yaw), 0, np.sin(yaw)], [0, 1, 0],
                                              [-np.sin(yaw), 0, np.cos(yaw)]])}
    for name, rotation in rotations.items():
        raw = tddfa_raw(tddfa_params(rotation, rng), tables)
        constant_network(folder, name, raw[None], input_shape=shape)
        tddfa_file(folder, name, name, good)
        q, pose = tddfa_landmarks(raw, tables)
        write_raw(folder, name + ".expected.bin",
                  np.concatenate([(q[:2].T / TDDFA_SIDE).ravel(), pose]).astype(np.float32))
    constant_network(folder, "tddfa_batch2", np.zeros((2, TDDFA_PARAMS)), input_shape=shape)
    tddfa_file(folder, "tddfa_batch2", "tddfa_batch2", good)
    tddfa_pixel_network(folder, "tddfa_pixels", tables, rng)
    tddfa_file(folder, "tddfa_pixels", "tddfa_pixels", good)
    # Malformed: cut inside the fourth block; a length that is not a multiple
    # of 4; a scale of 61 floats; a mean shape one float short.
    tddfa_file(folder, "tddfa_cut", "tddfa_identity", good[:3] + [(good[3][0], good[3][1][:100])])
    odd = list(good)
    odd[1] = (len(good[1][1]) - 2, good[1][1][:-2])
    tddfa_file(folder, "tddfa_odd_length", "tddfa_identity", odd)
    short_scale = list(good)
    short_scale[3] = (61 * 4, good[3][1][:61 * 4])
    tddfa_file(folder, "tddfa_short_scale", "tddfa_identity", short_scale)
    short_mean = list(good)
    short_mean[0] = (203 * 4, good[0][1][:203 * 4])
    tddfa_file(folder, "tddfa_short_mean", "tddfa_identity", short_mean)


def fitter_models(folder):
    rng = np.random.default_rng(468)
    mesh_fitter_models(folder, rng)
    tddfa_fitter_models(folder, rng)
def face_identification_models(folder):
    # Single-network face templates: the input tensor itself as the output
    # ([1, 3, 48, 40] -> [1, 5760]), a constant (3, 4) and all zeros.
    graph = helper.make_graph(
        [helper.make_node("Reshape", ["x", "shape"], ["y"])], "fid_echo",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 48, 40])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 5760])],
        [numpy_helper.from_array(np.array([1, 5760], dtype=np.int64), "shape")])
    save(folder, "fid_echo", graph)
    constant_network(folder, "fid_34", [[3.0, 4.0]], input_shape=(1, 3, 16, 16))
    constant_network(folder, "fid_zero", [[0.0, 0.0, 0.0, 0.0]], input_shape=(1, 3, 16, 16))
# Stand-ins of the emotions, glasses, eye openness and gesture networks.
EMOTION_INPUT = (1, 3, 64, 64)
GLASSES_INPUT = (1, 32, 32, 3)  # side in shape[2], channels in shape[3]
EYE_INPUT = (1, 53, 53, 1)  # the patch's own side: resizing keeps it as it is
GESTURE_INPUT = (1, 3, 32, 32)
# Below this the darkest standardised pixel of a patch is a pupil.
EYE_PUPIL_LEVEL = 2.0


def eye_darkest(folder, name):
    # The closed-eye probability sigmoid(min(x) + EYE_PUPIL_LEVEL): a patch
    # with a dark pupil (open) gives a low value, a uniform one (all zeros
    # once standardised) sigmoid(2), about 0.88 (closed).
    graph = helper.make_graph(
        [helper.make_node("ReduceMin", ["x"], ["m"], keepdims=0),
         helper.make_node("Add", ["m", "level"], ["s"]),
         helper.make_node("Sigmoid", ["s"], ["v"]),
         helper.make_node("Reshape", ["v", "shape"], ["y"])],
        name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(EYE_INPUT))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1])],
        [numpy_helper.from_array(np.array(EYE_PUPIL_LEVEL, dtype=np.float32), "level"),
         numpy_helper.from_array(np.array([1, 1], dtype=np.int64), "shape")])
    save(folder, name, graph)


def expression_and_eye_models(folder):
    seven = lambda at, value: [[value if i == at else 0.0 for i in range(7)]]
    constant_network(folder, "emo_equal", [[0.0] * 7], input_shape=EMOTION_INPUT)
    constant_network(folder, "emo_ln3", seven(3, float(np.log(3.0))), input_shape=EMOTION_INPUT)
    constant_network(folder, "emo_big", seven(0, 1000.0), input_shape=EMOTION_INPUT)
    constant_network(folder, "emo_batch2", [[0.0] * 7] * 2, input_shape=EMOTION_INPUT)
    constant_network(folder, "emo_eight", [[0.0] * 8], input_shape=EMOTION_INPUT)
    constant_network(folder, "glasses_0_992", [[0.992]], input_shape=GLASSES_INPUT)
    constant_network(folder, "glasses_0_993", [[0.993]], input_shape=GLASSES_INPUT)
    constant_network(folder, "glasses_planar", [[0.5]], input_shape=(1, 3, 112, 112))
    constant_network(folder, "eye_0_5", [[0.5]], input_shape=EYE_INPUT)
    constant_network(folder, "eye_0_4", [[0.4]], input_shape=EYE_INPUT)
    eye_darkest(folder, "eye_darkest")
    thumbs_up = [[0.0] * 11]
    thumbs_up[0][6] = 3.0
    constant_network(folder, "gesture_thumbs_up", thumbs_up, input_shape=GESTURE_INPUT)
    tie = [[0.0, 1.0, 1.0, 1.0, 2.5, 1.0, 1.0, 2.5, 1.0, 1.0, 1.0]]
    constant_network(folder, "gesture_tie", tie, input_shape=GESTURE_INPUT)
    constant_network(folder, "gesture_twelve", [[0.0] * 12], input_shape=GESTURE_INPUT)
    constant_network(folder, "gesture_one_plane", thumbs_up, input_shape=(1, 1, 32, 32))
    constant_network(folder, "eye_three_channels", [[0.5]], input_shape=(1, 53, 53, 3))
# The liveness stages' generated networks. Base stages [1, 3, S, S] -> [1, N]
# class scores; the crop reporters give the scores (0, value / LIVENESS_SCALE)
# so that the class-1 probability tells the value back.
LIVENESS_SCALE = 4096.0


def liveness_two_outputs(folder, name, first, second, input_shape=(1, 3, 32, 32)):
    # Presentation-attack stand-in: two outputs of given logits, or (None)
    # class 0 of each following the input's mean x 4.
    nodes = [helper.make_node("ReduceMean", ["x"], ["m"], keepdims=0),
             helper.make_node("Mul", ["m", "zero"], ["z"])]
    inits = [numpy_helper.from_array(np.array(0, dtype=np.float32), "zero")]
    outputs = []
    for k, logits in enumerate((first, second)):
        if logits is None:
            continue
        logits = np.asarray(logits, dtype=np.float32)
        out = "y%d" % k
        if name.startswith("pa_mean"):
            count = logits.shape[1]
            inits += [numpy_helper.from_array(np.eye(1, count, dtype=np.float32) * 4, "pick%d" % k),
                      numpy_helper.from_array(logits, "c%d" % k)]
            nodes += [helper.make_node("Mul", ["m", "pick%d" % k], ["p%d" % k]),
                      helper.make_node("Add", ["p%d" % k, "c%d" % k], [out])]
        else:
            inits.append(numpy_helper.from_array(logits, "c%d" % k))
            nodes.append(helper.make_node("Add", ["c%d" % k, "z"], [out]))
        outputs.append(helper.make_tensor_value_info(out, TensorProto.FLOAT, list(logits.shape)))
    save(folder, name, helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(input_shape))],
        outputs, inits))


def liveness_reporter(folder, name, plane, kind, side=80):
    # Scores (0, r / LIVENESS_SCALE), r the mean or the span (max - min) of
    # one input plane.
    i64 = lambda n, v: numpy_helper.from_array(np.array(v, dtype=np.int64), n)
    nodes = [helper.make_node("Slice", ["x", "starts", "ends", "axes"], ["p"])]
    if kind == "mean":
        nodes.append(helper.make_node("ReduceMean", ["p"], ["r"], keepdims=0))
    else:
        nodes += [helper.make_node("ReduceMax", ["p"], ["hi"], keepdims=0),
                  helper.make_node("ReduceMin", ["p"], ["lo"], keepdims=0),
                  helper.make_node("Sub", ["hi", "lo"], ["r"])]
    nodes += [helper.make_node("Div", ["r", "scale"], ["v"]),
              helper.make_node("Reshape", ["v", "one"], ["v1"]),
              helper.make_node("Concat", ["zero", "v1"], ["y"], axis=1)]
    save(folder, name, helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, side, side])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])],
        [i64("starts", [plane]), i64("ends", [plane + 1]), i64("axes", [1]), i64("one", [1, 1]),
         numpy_helper.from_array(np.array(LIVENESS_SCALE, dtype=np.float32), "scale"),
         numpy_helper.from_array(np.zeros((1, 1), dtype=np.float32), "zero")]))


def liveness_pad(folder, name, shape, fail_bright=False):
    # [1, C, H, W] -> [1, C]: the plane means. The failing one gathers them
    # from indices out of range (a run-time error) when the input's mean is
    # above 0.
    i64 = lambda n, v: numpy_helper.from_array(np.array(v, dtype=np.int64), n)
    nodes = [helper.make_node("ReduceMean", ["x"], ["y"], axes=[2, 3], keepdims=0)]
    inits = []
    out = "y"
    if fail_bright:
        nodes[0].output[0] = "raw"
        nodes += [helper.make_node("ReduceMean", ["x"], ["all"], keepdims=0),
                  helper.make_node("Greater", ["all", "fzero"], ["bright"]),
                  helper.make_node("Cast", ["bright"], ["extra"], to=TensorProto.INT64),
                  helper.make_node("Mul", ["extra", "far"], ["shift"]),
                  helper.make_node("Add", ["planes", "shift"], ["picks"]),
                  helper.make_node("Gather", ["raw", "picks"], [out], axis=1)]
        inits += [numpy_helper.from_array(np.array(0, dtype=np.float32), "fzero"),
                  i64("far", 100), i64("planes", list(range(shape[1])))]
        out_shape = [1, shape[1]]
    else:
        out_shape = [1, shape[1]]
    save(folder, name, helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(shape))],
        [helper.make_tensor_value_info(out, TensorProto.FLOAT, out_shape)], inits))


def liveness_classifier(folder, name, inputs, weights=None, bias=0.0, logistic=False, constant=None):
    # [1, inputs] -> the constant (its shape), or logistic/plain w . x + b.
    if constant is not None:
        constant = np.asarray(constant, dtype=np.float32)
        nodes = [helper.make_node("ReduceSum", ["x"], ["s"], keepdims=0),
                 helper.make_node("Mul", ["s", "zero"], ["z"]),
                 helper.make_node("Add", ["c", "z"], ["y"])]
        inits = [numpy_helper.from_array(constant, "c"),
                 numpy_helper.from_array(np.array(0, dtype=np.float32), "zero")]
        out_shape = list(constant.shape)
    else:
        w = np.asarray(weights, dtype=np.float32).reshape(inputs, 1)
        nodes = [helper.make_node("MatMul", ["x", "w"], ["p"]),
                 helper.make_node("Add", ["p", "b"], ["l" if logistic else "y"])]
        if logistic:
            nodes.append(helper.make_node("Sigmoid", ["l"], ["y"]))
        inits = [numpy_helper.from_array(w, "w"),
                 numpy_helper.from_array(np.array([[bias]], dtype=np.float32), "b")]
        out_shape = [1, 1]
    save(folder, name, helper.make_graph(
        nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, inputs])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, out_shape)], inits))


# CB1's weights and bias (logistic), and CB2's fixed combination.
LIVENESS_CB1 = ([0.5, -0.25, 1.0], 0.1)
LIVENESS_CB2 = ([0.25, 0.75], 0.0)


def liveness_models(folder):
    base = lambda name, logits: constant_network(folder, name, [logits], input_shape=(1, 3, 80, 80))
    base("lv_base_0_0", [0.0, 0.0])
    base("lv_base_0_ln3", [0.0, float(np.log(3.0))])
    base("lv_base_big", [1000.0, 1001.0])
    base("lv_base_high", [0.0, 5.0])
    base("lv_base_low", [5.0, 0.0])
    base("lv_base_one", [0.0])
    constant_network(folder, "lv_base_batch", [[0.0, 0.0], [0.0, 0.0]], input_shape=(1, 3, 80, 80))
    constant_network(folder, "lv_base_four", [[0.0, 0.0]], input_shape=(1, 4, 80, 80))
    constant_network(folder, "lv_base_128", [[0.0, 0.0]], input_shape=(1, 3, 128, 128))
    for plane, axis in ((0, "x"), (1, "y")):
        for kind in ("mean", "span"):
            liveness_reporter(folder, "lv_base_%s_%s" % (kind, axis), plane, kind)
    liveness_pad(folder, "lv_pad_mean", (1, 3, 24, 32))
    liveness_pad(folder, "lv_pad_four", (1, 4, 8, 8))
    liveness_pad(folder, "lv_pad_fails_bright", (1, 3, 24, 32), fail_bright=True)
    liveness_classifier(folder, "lv_cb1", 3, *LIVENESS_CB1, logistic=True)
    liveness_classifier(folder, "lv_cb1_wide", 3, constant=[[0.25, 7.0, 8.0, 9.0]])
    liveness_classifier(folder, "lv_cb1_nan", 3, constant=[[np.nan]])
    liveness_classifier(folder, "lv_cb1_empty", 3, constant=np.zeros((1, 0)))
    liveness_classifier(folder, "lv_cb1_batch", 3, constant=[[0.5], [0.5]])
    liveness_classifier(folder, "lv_cb2", 2, *LIVENESS_CB2)
    for name, value in (("lv_cb2_0_8", 0.8), ("lv_cb2_0_79", 0.79), ("lv_cb2_nan", np.nan)):
        liveness_classifier(folder, name, 2, constant=[[value]])
    liveness_classifier(folder, "lv_cb2_empty", 2, constant=np.zeros((1, 0)))
    # Presentation-attack networks. pa_0_7: class 0 of output 0 at 0.7 to
    # double precision (1 / (1 + 3/7), the 3/7 made of two exact floats).
    rest = np.float32(np.log(3.0 / 7.0))
    tiny = 3.0 / 7.0 - float(np.exp(np.float64(rest)))
    fine = np.float32(np.log(abs(tiny))) if tiny > 0 else np.float32(-1000)
    if tiny < 0:
        rest = np.nextafter(rest, np.float32(-10))
        fine = np.float32(np.log(3.0 / 7.0 - float(np.exp(np.float64(rest)))))
    pa = lambda name, first, second: liveness_two_outputs(folder, name, [first], [second])
    pa("pa_zero", [0] * 6, [0] * 3)
    pa("pa_big", [1000, 0, 0, 0, 0, 0], [1000, 0, 0])
    pa("pa_0_7", [0, -1000, -1000, -1000, float(fine), float(rest)], [100, 0, 0])
    pa("pa_0_5", [0, -1000, -1000, -1000, -1000, 0], [100, 0, 0])
    pa("pa_mean", [0, 0, 0, 0, 0, 0], [0, 0, 0])
    liveness_two_outputs(folder, "pa_one_output", [[0] * 6], None)
    pa("pa_five", [0] * 5, [0] * 3)
    with open(os.path.join(folder, "liveness.json"), "w") as f:
        json.dump({"scale": LIVENESS_SCALE, "cb1": LIVENESS_CB1, "cb2": LIVENESS_CB2}, f)


# --- Face points with visibility, and the face quality score --------------------

FDA_SIDE = 96
FDA_VALUES = 70


def fda_offsets():
    """Point i lies at the crop's bright-spot centroid plus this offset."""
    return [(float(i % 7), 2.0 * (i // 7)) for i in range(21)]


def fda_directions(p0, p1, p2):
    """The two head directions that the angle search fits back to (p0, p1, p2)."""
    s0, c0, s1, c1, s2, c2 = (np.sin(p0), np.cos(p0), np.sin(p1), np.cos(p1),
                              np.sin(p2), np.cos(p2))
    a = [c1 * s2, s1, c1 * c2]
    b = [s0 * c2 + c0 * s1 * s2, -c0 * c1, c0 * s1 * c2 - s0 * s2]
    return a, b


def fda_network(folder, name, top, front, point_scores, face_score):
    """[b, 1, S, S] -> [b, 70]: points at the bright spot's centroid (in crop
    pixels) plus fda_offsets(), then the given constants."""
    s = FDA_SIDE
    cols = np.tile(np.arange(s, dtype=np.float32), (s, 1)).reshape(1, 1, s, s)
    rows = np.ascontiguousarray(cols.transpose(0, 1, 3, 2))
    ax = np.zeros((1, FDA_VALUES), np.float32)
    ay = np.zeros((1, FDA_VALUES), np.float32)
    const = np.zeros((1, FDA_VALUES), np.float32)
    for i, (dx, dy) in enumerate(fda_offsets()):
        ax[0, 2 * i] = 1
        ay[0, 2 * i + 1] = 1
        const[0, 2 * i] = dx
        const[0, 2 * i + 1] = dy
    const[0, 42:45] = top
    const[0, 45:48] = front
    const[0, 48:69] = point_scores
    const[0, 69] = face_score
    f32 = lambda n, v: numpy_helper.from_array(np.asarray(v, dtype=np.float32), n)
    i64 = lambda n, v: numpy_helper.from_array(np.array(v, dtype=np.int64), n)
    graph = helper.make_graph(
        [helper.make_node("ReduceSum", ["x", "all"], ["s"], keepdims=1),
         helper.make_node("Mul", ["x", "cols"], ["xc"]),
         helper.make_node("Mul", ["x", "rows"], ["xr"]),
         helper.make_node("ReduceSum", ["xc", "all"], ["mx"], keepdims=1),
         helper.make_node("ReduceSum", ["xr", "all"], ["my"], keepdims=1),
         helper.make_node("Div", ["mx", "s"], ["cx4"]),
         helper.make_node("Div", ["my", "s"], ["cy4"]),
         helper.make_node("Reshape", ["cx4", "column"], ["cx"]),
         helper.make_node("Reshape", ["cy4", "column"], ["cy"]),
         helper.make_node("Mul", ["cx", "ax"], ["px"]),
         helper.make_node("Mul", ["cy", "ay"], ["py"]),
         helper.make_node("Add", ["px", "py"], ["pxy"]),
         helper.make_node("Add", ["pxy", "const"], ["y"])],
        name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["b", 1, s, s])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["b", FDA_VALUES])],
        [i64("all", [1, 2, 3]), f32("cols", cols), f32("rows", rows), i64("column", [-1, 1]),
         f32("ax", ax), f32("ay", ay), f32("const", const)])
    save(folder, name, graph)


def quality_network(folder, name, height, width, planes=3):
    """[1, C, H, W] -> [1, C]: the mean of each plane, plane 0 first."""
    graph = helper.make_graph(
        [helper.make_node("ReduceMean", ["x"], ["m"], axes=[2, 3], keepdims=0)],
        name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, planes, height, width])],
        [helper.make_tensor_value_info("m", TensorProto.FLOAT, [1, planes])])
    save(folder, name, graph)


def face_point_and_quality_models(folder):
    scores = np.zeros(21, np.float32)
    scores[1] = 30.0
    # Directions that already match the search's start: pose (0, 0, 0).
    fda_network(folder, "fda_front", [0, 0, 1], [0, -1, 0], scores, 30.0)
    # A head turned by (20, -10, 15) degrees; an unnormalised top direction.
    a, b = fda_directions(*np.radians([20.0, -10.0, 15.0]))
    fda_network(folder, "fda_posed", [2 * v for v in a], b, np.zeros(21), 0.0)
    # Ten values per face, fewer than the decoder reads.
    graph = helper.make_graph(
        [helper.make_node("ReduceSum", ["x", "axes"], ["s"], keepdims=0),
         helper.make_node("Mul", ["s", "ten"], ["y"])],
        "fda_short",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["b", 1, 16, 16])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["b", 10])],
        [numpy_helper.from_array(np.array([2, 3], dtype=np.int64), "axes"),
         numpy_helper.from_array(np.ones((1, 10), np.float32), "ten")])
    save(folder, "fda_short", graph)
    # The crop as the quality estimator hands it to its network.
    quality_network(folder, "quality_112x96", 112, 96)
    quality_network(folder, "quality_64x32", 64, 32)
    quality_network(folder, "quality_112", 112, 112)
    # Four planes: more than a frame gives; no values.
    quality_network(folder, "quality_four_planes", 64, 64, planes=4)
    graph = helper.make_graph(
        [helper.make_node("Slice", ["m", "starts", "ends", "axes"], ["y"]),
         helper.make_node("ReduceMean", ["x"], ["m"], axes=[2, 3], keepdims=0)][::-1],
        "quality_empty",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 64, 64])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 0])],
        [numpy_helper.from_array(np.array(v, dtype=np.int64), n)
         for n, v in (("starts", [0]), ("ends", [0]), ("axes", [1]))])
    save(folder, "quality_empty", graph)


if __name__ == "__main__":
    main()


def face_mesh_network(folder, face_models, name="mesh_face", side=64):
    """A mesh fitter network over the face mesh's flat layout (the face
    models' facemesh_uv_coords.js): [1, 3, S, S] in, [1, 1404] out, the
    layout placed on the five-point template of the 224 x 224 aligned crop
    (make_face_triangles.place_layout), in pixels of S, z 0. Returns the
    network's path, or None when the face models lack the layout."""
    if not os.path.exists(os.path.join(face_models, "facemesh_uv_coords.js")):
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "..", "src", "vud", "modules", "recognition"))
    import make_face_triangles
    placed = make_face_triangles.place_layout(make_face_triangles.read_layout(face_models))
    points = np.zeros((MESH_POINTS, 3), dtype=np.float32)
    points[:, :2] = placed * (side / 224.0)
    constant_network(folder, name, points.reshape(1, -1), input_shape=(1, 3, side, side))
    return os.path.join(folder, name + ".onnx")
