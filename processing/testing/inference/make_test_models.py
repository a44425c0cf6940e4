#!/usr/bin/python3
"""Writes the small ONNX models of the inference tests and benchmarks, with
inputs and expected outputs computed here with numpy, into one folder.

    make_test_models.py OUT_DIR

For a model NAME: NAME.onnx, and where a test compares numbers
NAME.input.bin / NAME.expected.bin (raw little-endian elements, row-major).
Run with the system python3 (Debian's python3-onnx and python3-numpy).
"""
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


def detector_constant(folder, name, rows, elem=TensorProto.FLOAT, side=640):
    # Given output rows whatever the picture; the input stays wired in (times 0).
    rows = np.array(rows, dtype=np.float32)[np.newaxis]
    const = numpy_helper.from_array(rows, "rows")
    graph = helper.make_graph(
        [helper.make_node("Cast", ["x"], ["xf"], to=TensorProto.FLOAT),
         helper.make_node("ReduceMax", ["xf"], ["m"], keepdims=0),
         helper.make_node("Mul", ["m", "zero"], ["z"]),
         helper.make_node("Add", ["rows", "z"], ["y"])],
        name,
        [helper.make_tensor_value_info("x", elem, [1, 3, side, side])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(rows.shape))],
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


def detector_bright_box(folder, name, tail, side=640, level=0.5):
    # Row 0: the box of the plane-0 pixels above `level` (cx, cy, w, h in
    # network pixels), score 0.9 when there are any, then the constant `tail`.
    i64 = lambda name, values: numpy_helper.from_array(np.array(values, dtype=np.int64), name)
    f32 = lambda name, values: numpy_helper.from_array(np.array(values, dtype=np.float32), name)
    nodes = [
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
        # [x1, y1, x2 + 1, y2 + 1] -> centre and size
        helper.make_node("Add", ["corners", "edge"], ["box"]),
        helper.make_node("Slice", ["box", "lo0", "lo1", "zero_axis"], ["lo"]),
        helper.make_node("Slice", ["box", "hi0", "hi1", "zero_axis"], ["hi"]),
        helper.make_node("Add", ["lo", "hi"], ["sum"]),
        helper.make_node("Mul", ["sum", "half"], ["centre"]),
        helper.make_node("Sub", ["hi", "lo"], ["size"]),
        helper.make_node("Mul", ["any", "score"], ["s"]),
        helper.make_node("Reshape", ["s", "one"], ["s1d"]),
        helper.make_node("Concat", ["centre", "size", "s1d", "tail"], ["row"], axis=0),
        helper.make_node("Reshape", ["row", "out_shape"], ["y"]),
    ]
    inits = [i64("s0", [0]), i64("s1", [1]), i64("s_axis", [1]), f32("level", level),
             f32("edge", [0, 0, 1, 1]), i64("lo0", [0]), i64("lo1", [2]), i64("hi0", [2]),
             i64("hi1", [4]), i64("zero_axis", [0]), f32("half", 0.5), f32("score", 0.9),
             i64("one", [1]), f32("tail", tail), i64("out_shape", [1, 1, 5 + len(tail)])]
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
    unary(folder, "zero_batch", TensorProto.FLOAT, [0, 4])
    unary(folder, "string_input", TensorProto.STRING, [1, 2])
    unary(folder, "float16_input", TensorProto.FLOAT16, [1, 2])
    # Output length follows the input's values: NonZero of [1,8] is [2, n].
    unary(folder, "nonzero", TensorProto.FLOAT, [1, 8], op="NonZero",
          out_elem=TensorProto.INT64, out_shape=[2, "n"])
    road_detectors(folder)


if __name__ == "__main__":
    main()
