#!/usr/bin/python3
"""Writes the TensorFlow Lite interpreter's test models into one folder: for
each model NAME, NAME.json (the model in flatc's JSON form of the schema
subset), NAME.tflite (compiled from it by flatc) and NAME.onnx, a twin with the
same weights and the same NHWC input and outputs (Transpose around the NCHW
operators), the tests' reference on ONNX Runtime.

    make_tflite_test_models.py OUT_DIR FLATC SCHEMA

Run with the system python3 (Debian's python3-onnx and python3-numpy).
"""
import json
import os
import subprocess
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
TYPES = {"FLOAT32": np.float32, "FLOAT16": np.float16, "INT32": np.int32, "UINT8": np.uint8, "INT8": np.int8}
ONNX_TYPES = {"FLOAT32": TensorProto.FLOAT, "UINT8": TensorProto.UINT8, "INT8": TensorProto.INT8}
CODES = {"ADD": 0, "AVERAGE_POOL_2D": 1, "CONCATENATION": 2, "CONV_2D": 3, "DEPTHWISE_CONV_2D": 4,
         "DEQUANTIZE": 6, "FULLY_CONNECTED": 9, "LOGISTIC": 14, "MAX_POOL_2D": 17, "MUL": 18, "RELU": 19,
         "RELU6": 21, "RESHAPE": 22, "RESIZE_BILINEAR": 23, "SOFTMAX": 25, "TANH": 28, "CUSTOM": 32,
         "PAD": 34, "SUB": 41, "PRELU": 54, "REDUCE_MAX": 82, "QUANTIZE": 114}
PAD = {"SAME": 0, "VALID": 1}
ACT = {None: 0, "RELU": 1, "RELU_N1_TO_1": 2, "RELU6": 3}


def same_pads(size, k, s, d=1):
    """SAME: output side and (before, after), the odd extra at the end."""
    out = -(-size // s)
    eff = (k - 1) * d + 1
    total = max((out - 1) * s + eff - size, 0)
    return out, (total // 2, total - total // 2)


class Model:
    """One test model: its flatc JSON and its ONNX twin, built side by side."""

    def __init__(self, name, rng):
        self.name, self.rng = name, rng
        self.tensors, self.buffers, self.ops, self.codes = [], [{}], [], []
        self.nodes, self.inits, self.counter = [], [], 0
        self.onnx_of = {}  # tensor index -> ONNX value name (NHWC)

    # -- tensors
    def tensor(self, shape, type_="FLOAT32", data=None, name=None, quant=None):
        entry = {"shape": [int(v) for v in shape], "type": type_, "name": name or "t%d" % len(self.tensors)}
        if data is not None:
            raw = np.ascontiguousarray(data, dtype=np.dtype(TYPES[type_]).newbyteorder("<"))
            self.buffers.append({"data": list(raw.tobytes())})
            entry["buffer"] = len(self.buffers) - 1
        if quant is not None:
            entry["quantization"] = {"scale": [float(quant[0])], "zero_point": [int(quant[1])]}
        self.tensors.append(entry)
        return len(self.tensors) - 1

    def const(self, array, type_="FLOAT32"):
        index = self.tensor(array.shape, type_, array)
        name = self.onnx_name()
        self.inits.append(numpy_helper.from_array(np.asarray(array, dtype=TYPES[type_]), name))
        self.onnx_of[index] = name
        return index

    def onnx_name(self):
        self.counter += 1
        return "v%d" % self.counter

    def onnx_const(self, array, dtype=np.float32):
        name = self.onnx_name()
        self.inits.append(numpy_helper.from_array(np.asarray(array, dtype=dtype), name))
        return name

    def node(self, op, inputs, outputs=1, **attrs):
        names = [self.onnx_name() for _ in range(outputs)]
        self.nodes.append(helper.make_node(op, inputs, names, **attrs))
        return names[0] if outputs == 1 else names

    def to_nchw(self, value):
        return self.node("Transpose", [value], perm=[0, 3, 1, 2])

    def to_nhwc(self, value):
        return self.node("Transpose", [value], perm=[0, 2, 3, 1])

    # -- operators
    def op(self, code, inputs, outputs, options_type=None, options=None, version=1, custom=None):
        key = (code, version, custom)
        if key not in self.codes:
            self.codes.append(key)
        entry = {"opcode_index": self.codes.index(key), "inputs": inputs, "outputs": outputs}
        if options_type:
            entry["builtin_options_type"] = options_type
            entry["builtin_options"] = options or {}
        self.ops.append(entry)

    def save(self, folder, flatc, schema, inputs, outputs, subgraphs=1, onnx_inputs=None, write_onnx=True):
        codes = []
        for code, version, custom in self.codes:
            c = {"builtin_code": CODES[code] if isinstance(code, str) else code, "version": version}
            number = c["builtin_code"]
            if number < 127:
                c["deprecated_builtin_code"] = number
            if custom:
                c["custom_code"] = custom
            codes.append(c)
        graph = {"tensors": self.tensors, "inputs": inputs, "outputs": outputs, "operators": self.ops,
                 "name": "main"}
        model = {"version": 3, "operator_codes": codes, "subgraphs": [graph] * subgraphs,
                 "description": "test model " + self.name, "buffers": self.buffers}
        path = os.path.join(folder, self.name + ".json")
        with open(path, "w") as f:
            json.dump(model, f)
        subprocess.run([flatc, "-b", "-o", folder, schema, path], check=True)
        if not write_onnx:
            return
        ins = onnx_inputs or [helper.make_tensor_value_info(
            "x%d" % k, ONNX_TYPES[self.tensors[t]["type"]], self.tensors[t]["shape"]) for k, t in enumerate(inputs)]
        outs = []
        for k, t in enumerate(outputs):
            self.nodes.append(helper.make_node("Identity", [self.onnx_of[t]], ["y%d" % k]))
            shape = self.tensors[t]["shape"] if onnx_inputs is None else [1, "out_height", "out_width",
                                                                            self.tensors[t]["shape"][3]]
            outs.append(helper.make_tensor_value_info("y%d" % k, ONNX_TYPES[self.tensors[t]["type"]], shape))
        onnx_graph = helper.make_graph(self.nodes, self.name, ins, outs, self.inits)
        proto = helper.make_model(onnx_graph, opset_imports=[helper.make_opsetid("", OPSET)])
        proto.ir_version = 8
        onnx.checker.check_model(proto)
        onnx.save(proto, os.path.join(folder, self.name + ".onnx"))
        return proto

    def input(self, shape, type_="FLOAT32", k=0):
        index = self.tensor(shape, type_, name="input%d" % k if k else "input")
        self.onnx_of[index] = "x%d" % k
        return index


def pads_attr(padding, ph, pw):
    """SAME as the runtime's SAME_UPPER, so that twins with open sides pad
    like the model at every size (the runtime pads dilated ones only
    explicitly)."""
    if padding == "SAME":
        return {"auto_pad": "SAME_UPPER"}
    return {"pads": [ph[0], pw[0], ph[1], pw[1]]}


def uniform(rng, shape, low=-1.0, high=1.0):
    return rng.uniform(low, high, size=shape).astype(np.float32)


def onnx_act(m, value, act):
    if act == "RELU":
        return m.node("Relu", [value])
    if act == "RELU6":
        return m.node("Clip", [value, m.onnx_const(0.0), m.onnx_const(6.0)])
    if act == "RELU_N1_TO_1":
        return m.node("Clip", [value, m.onnx_const(-1.0), m.onnx_const(1.0)])
    return value


def conv(m, x, shape, out_c, k, stride=1, padding="SAME", dilation=1, act=None, bias=True, rng=None):
    """CONV_2D on tensor x of NHWC `shape`; returns (tensor, shape)."""
    n, h, w, c = shape
    weights = uniform(rng, (out_c, k, k, c), -0.5, 0.5)
    filt = m.const(weights)
    inputs = [x, filt]
    b = None
    if bias:
        b = uniform(rng, (out_c,))
        inputs.append(m.const(b))
    if padding == "SAME":
        oh, ph = same_pads(h, k, stride, dilation)
        ow, pw = same_pads(w, k, stride, dilation)
    else:
        eff = (k - 1) * dilation + 1
        oh, ph = (h - eff) // stride + 1, (0, 0)
        ow, pw = (w - eff) // stride + 1, (0, 0)
    out_shape = [n, oh, ow, out_c]
    y = m.tensor(out_shape)
    m.op("CONV_2D", inputs, [y], "Conv2DOptions",
         {"padding": PAD[padding], "stride_w": stride, "stride_h": stride, "fused_activation_function": ACT[act],
          "dilation_w_factor": dilation, "dilation_h_factor": dilation}, version=2 if dilation > 1 else 1)
    onnx_in = [m.to_nchw(m.onnx_of[x]), m.onnx_const(weights.transpose(0, 3, 1, 2))]
    if bias:
        onnx_in.append(m.onnx_const(b))
    v = m.node("Conv", onnx_in, kernel_shape=[k, k], strides=[stride, stride], dilations=[dilation, dilation],
               **pads_attr(padding if dilation == 1 else "EXPLICIT", ph, pw))
    m.onnx_of[y] = m.to_nhwc(onnx_act(m, v, act))
    return y, out_shape


def depthwise(m, x, shape, multiplier, k, stride=1, act=None, rng=None):
    n, h, w, c = shape
    weights = uniform(rng, (1, k, k, c * multiplier), -0.5, 0.5)
    b = uniform(rng, (c * multiplier,))
    oh, ph = same_pads(h, k, stride)
    ow, pw = same_pads(w, k, stride)
    out_shape = [n, oh, ow, c * multiplier]
    y = m.tensor(out_shape)
    m.op("DEPTHWISE_CONV_2D", [x, m.const(weights), m.const(b)], [y], "DepthwiseConv2DOptions",
         {"padding": 0, "stride_w": stride, "stride_h": stride, "depth_multiplier": multiplier,
          "fused_activation_function": ACT[act]})
    # ONNX: group = c, weights [c*m, 1, k, k]
    onnx_w = weights[0].transpose(2, 0, 1)[:, None, :, :]
    v = m.node("Conv", [m.to_nchw(m.onnx_of[x]), m.onnx_const(onnx_w), m.onnx_const(b)], kernel_shape=[k, k],
               strides=[stride, stride], group=c, **pads_attr("SAME", ph, pw))
    m.onnx_of[y] = m.to_nhwc(onnx_act(m, v, act))
    return y, out_shape


def single(folder, flatc, schema, name, rng, shape, build):
    """A one-input model whose body `build(m, x)` returns its output tensor."""
    m = Model(name, rng)
    x = m.input(shape)
    y = build(m, x)
    m.save(folder, flatc, schema, [x], [y])


def pool(m, x, shape, kind, k, s):
    n, h, w, c = shape
    oh, ph = same_pads(h, k, s)
    ow, pw = same_pads(w, k, s)
    y = m.tensor([n, oh, ow, c])
    m.op(kind, [x], [y], "Pool2DOptions",
         {"padding": 0, "stride_w": s, "stride_h": s, "filter_width": k, "filter_height": k})
    op = "MaxPool" if kind == "MAX_POOL_2D" else "AveragePool"
    attrs = {"kernel_shape": [k, k], "strides": [s, s], **pads_attr("SAME", ph, pw)}
    if op == "AveragePool":
        attrs["count_include_pad"] = 0
    m.onnx_of[y] = m.to_nhwc(m.node(op, [m.to_nchw(m.onnx_of[x])], **attrs))
    return y


def binary(m, x, shape, kind, other_shape, rng):
    b = uniform(rng, other_shape)
    bt = m.const(b)
    out_shape = list(np.broadcast_shapes(tuple(shape), tuple(other_shape)))
    y = m.tensor(out_shape)
    options = {"ADD": "AddOptions", "MUL": "MulOptions", "SUB": "SubOptions"}[kind]
    m.op(kind, [x, bt], [y], options, {"fused_activation_function": 0})
    m.onnx_of[y] = m.node({"ADD": "Add", "MUL": "Mul", "SUB": "Sub"}[kind], [m.onnx_of[x], m.onnx_of[bt]])
    return y


def unary(m, x, shape, kind):
    y = m.tensor(shape)
    m.op(kind, [x], [y])
    if kind == "RELU6":
        m.onnx_of[y] = m.node("Clip", [m.onnx_of[x], m.onnx_const(0.0), m.onnx_const(6.0)])
    else:
        m.onnx_of[y] = m.node({"LOGISTIC": "Sigmoid", "TANH": "Tanh", "RELU": "Relu"}[kind], [m.onnx_of[x]])
    return y


def resize_bilinear(m, x, shape, size, mode):
    n, h, w, c = shape
    y = m.tensor([n, size[0], size[1], c])
    options = {"align_corners": mode == "align_corners", "half_pixel_centers": mode == "half_pixel"}
    m.op("RESIZE_BILINEAR", [x, m.tensor([2], "INT32", np.array(size, dtype=np.int32))], [y],
         "ResizeBilinearOptions", options)
    sizes = m.onnx_const(np.array([n, c, size[0], size[1]], dtype=np.int64), np.int64)
    v = m.node("Resize", [m.to_nchw(m.onnx_of[x]), "", "", sizes], mode="linear",
               coordinate_transformation_mode=mode)
    m.onnx_of[y] = m.to_nhwc(v)
    return y


def twins(folder, flatc, schema):
    rng = np.random.default_rng(80)
    s = [1, 17, 19, 8]
    rows = [
        ("conv3x3_same", [1, 16, 16, 8], lambda m, x: conv(m, x, [1, 16, 16, 8], 16, 3, rng=rng)[0]),
        ("conv5x5_same_s2", [1, 16, 16, 3], lambda m, x: conv(m, x, [1, 16, 16, 3], 8, 5, stride=2, rng=rng)[0]),
        ("conv1x1_valid", [1, 9, 7, 12], lambda m, x: conv(m, x, [1, 9, 7, 12], 5, 1, padding="VALID", rng=rng)[0]),
        ("conv3x3_dilation2", [1, 15, 13, 4],
         lambda m, x: conv(m, x, [1, 15, 13, 4], 8, 3, dilation=2, rng=rng)[0]),
        ("conv3x3_relu6", [1, 12, 12, 4],
         lambda m, x: conv(m, x, [1, 12, 12, 4], 20, 3, act="RELU6", bias=False, rng=rng)[0]),
        ("depthwise_m1_s2", [1, 17, 16, 12], lambda m, x: depthwise(m, x, [1, 17, 16, 12], 1, 3, 2, rng=rng)[0]),
        ("depthwise_m2_s2", [1, 17, 16, 6], lambda m, x: depthwise(m, x, [1, 17, 16, 6], 2, 3, 2, rng=rng)[0]),
        ("maxpool_same", s, lambda m, x: pool(m, x, s, "MAX_POOL_2D", 3, 2)),
        ("avgpool_same", s, lambda m, x: pool(m, x, s, "AVERAGE_POOL_2D", 3, 2)),
        ("add_equal", s, lambda m, x: binary(m, x, s, "ADD", s, rng)),
        ("add_channel", s, lambda m, x: binary(m, x, s, "ADD", [8], rng)),
        ("add_scalar", s, lambda m, x: binary(m, x, s, "ADD", [1], rng)),
        ("mul_equal", s, lambda m, x: binary(m, x, s, "MUL", s, rng)),
        ("mul_channel", s, lambda m, x: binary(m, x, s, "MUL", [1, 1, 1, 8], rng)),
        ("mul_scalar", s, lambda m, x: binary(m, x, s, "MUL", [], rng)),
        ("sub_equal", s, lambda m, x: binary(m, x, s, "SUB", s, rng)),
        ("sub_channel", s, lambda m, x: binary(m, x, s, "SUB", [8], rng)),
        ("sub_scalar", s, lambda m, x: binary(m, x, s, "SUB", [1], rng)),
        ("logistic", s, lambda m, x: unary(m, x, s, "LOGISTIC")),
        ("tanh", s, lambda m, x: unary(m, x, s, "TANH")),
        ("relu", s, lambda m, x: unary(m, x, s, "RELU")),
        ("relu6", s, lambda m, x: unary(m, x, s, "RELU6")),
        ("resize_half_pixel", [1, 7, 9, 5], lambda m, x: resize_bilinear(m, x, [1, 7, 9, 5], [15, 12], "half_pixel")),
        ("resize_align_corners", [1, 7, 9, 5],
         lambda m, x: resize_bilinear(m, x, [1, 7, 9, 5], [15, 12], "align_corners")),
    ]
    for name, shape, build in rows:
        single(folder, flatc, schema, name, rng, shape, build)

    # PAD of channels and of rows and columns.
    for name, pads in (("pad_channels", [[0, 0], [0, 0], [0, 0], [0, 4]]),
                       ("pad_rows_cols", [[0, 0], [1, 2], [3, 0], [0, 0]])):
        def build(m, x, pads=pads):
            out_shape = [d + a + b for d, (a, b) in zip(s, pads)]
            y = m.tensor(out_shape)
            m.op("PAD", [x, m.tensor([4, 2], "INT32", np.array(pads, dtype=np.int32))], [y])
            onnx_pads = [p[0] for p in pads] + [p[1] for p in pads]
            m.onnx_of[y] = m.node("Pad", [m.onnx_of[x], m.onnx_const(np.array(onnx_pads, dtype=np.int64), np.int64)])
            return y
        single(folder, flatc, schema, name, rng, s, build)

    # PRELU with per-channel slopes.
    def prelu(m, x):
        alpha = uniform(rng, [1, 1, 8], 0.05, 0.5)
        a = m.const(alpha)
        y = m.tensor(s)
        m.op("PRELU", [x, a], [y])
        m.onnx_of[y] = m.node("PRelu", [m.onnx_of[x], m.onnx_of[a]])
        return y
    single(folder, flatc, schema, "prelu_channels", rng, s, prelu)

    # FULLY_CONNECTED with and without bias, on [2, 37].
    for name, with_bias in (("fc_bias", True), ("fc_nobias", False)):
        def build(m, x, with_bias=with_bias):
            w = uniform(rng, [11, 37])
            inputs = [x, m.const(w)]
            b = uniform(rng, [11])
            if with_bias:
                inputs.append(m.const(b))
            y = m.tensor([2, 11])
            m.op("FULLY_CONNECTED", inputs, [y], "FullyConnectedOptions", {})
            v = m.node("MatMul", [m.onnx_of[x], m.onnx_const(w.T.copy())])
            m.onnx_of[y] = m.node("Add", [v, m.onnx_const(b)]) if with_bias else v
            return y
        single(folder, flatc, schema, name, rng, [2, 37], build)

    # CONCATENATION on axes 1 and 3 of the input and a constant.
    for name, axis, other in (("concat_axis1", 1, [1, 5, 19, 8]), ("concat_axis3", 3, [1, 17, 19, 3])):
        def build(m, x, axis=axis, other=other):
            c = m.const(uniform(rng, other))
            out_shape = list(s)
            out_shape[axis] += other[axis]
            y = m.tensor(out_shape)
            m.op("CONCATENATION", [x, c], [y], "ConcatenationOptions", {"axis": axis})
            m.onnx_of[y] = m.node("Concat", [m.onnx_of[x], m.onnx_of[c]], axis=axis)
            return y
        single(folder, flatc, schema, name, rng, s, build)

    # RESHAPE with -1, from the options and from a shape tensor.
    def reshape_options(m, x):
        y = m.tensor([1, 17 * 19, 8])
        m.op("RESHAPE", [x], [y], "ReshapeOptions", {"new_shape": [1, -1, 8]})
        m.onnx_of[y] = m.node("Reshape", [m.onnx_of[x], m.onnx_const(np.array([1, -1, 8], dtype=np.int64), np.int64)])
        return y
    single(folder, flatc, schema, "reshape_options", rng, s, reshape_options)

    def reshape_tensor(m, x):
        y = m.tensor([17, 152])
        shape = m.tensor([2], "INT32", np.array([17, -1], dtype=np.int32))
        m.op("RESHAPE", [x, shape], [y])
        m.onnx_of[y] = m.node("Reshape", [m.onnx_of[x], m.onnx_const(np.array([17, -1], dtype=np.int64), np.int64)])
        return y
    single(folder, flatc, schema, "reshape_tensor", rng, s, reshape_tensor)

    # SOFTMAX with beta 1 and 0.5.
    for name, beta in (("softmax_beta1", 1.0), ("softmax_beta05", 0.5)):
        def build(m, x, beta=beta):
            y = m.tensor(s)
            m.op("SOFTMAX", [x], [y], "SoftmaxOptions", {"beta": beta})
            scaled = m.node("Mul", [m.onnx_of[x], m.onnx_const(beta)])
            m.onnx_of[y] = m.node("Softmax", [scaled], axis=-1)
            return y
        single(folder, flatc, schema, name, rng, s, build)

    # DEQUANTIZE of constants (float16, uint8, int8) added to the input.
    for name, type_, quant in (("dequantize_f16", "FLOAT16", None), ("dequantize_u8", "UINT8", (0.02, 128)),
                               ("dequantize_i8", "INT8", (0.03, -5))):
        def build(m, x, type_=type_, quant=quant):
            if type_ == "FLOAT16":
                values = uniform(rng, s).astype(np.float16)
                real = values.astype(np.float32)
            else:
                info = np.iinfo(TYPES[type_])
                values = rng.integers(info.min, info.max + 1, size=s).astype(TYPES[type_])
                real = ((values.astype(np.float32) - quant[1]) * np.float32(quant[0])).astype(np.float32)
            q = m.tensor(s, type_, values, quant=quant)
            d = m.tensor(s)
            m.op("DEQUANTIZE", [q], [d], version=2)
            y = m.tensor(s)
            m.op("ADD", [x, d], [y], "AddOptions", {})
            m.onnx_of[y] = m.node("Add", [m.onnx_of[x], m.onnx_const(real)])
            return y
        single(folder, flatc, schema, name, rng, s, build)

    # QUANTIZE to uint8.
    def quantize(m, x):
        y = m.tensor(s, "UINT8", quant=(0.025, 120), name="quantized")
        m.op("QUANTIZE", [x], [y])
        m.onnx_of[y] = m.node("QuantizeLinear", [m.onnx_of[x], m.onnx_const(np.float32(0.025)),
                                                 m.onnx_const(np.uint8(120), np.uint8)])
        return y
    single(folder, flatc, schema, "quantize_u8", rng, s, quantize)


def resizable(folder, flatc, schema):
    """A fully convolutional model planned at 64 x 64; its twin has symbolic
    height and width."""
    rng = np.random.default_rng(97)
    m = Model("fully_conv", rng)
    x = m.input([1, 64, 64, 3])
    y, shape = conv(m, x, [1, 64, 64, 3], 8, 3, stride=2, act="RELU", rng=rng)
    y, shape = depthwise(m, y, shape, 1, 3, 1, rng=rng)
    z, _ = conv(m, y, shape, 8, 1, rng=rng)
    a = m.tensor(shape)
    m.op("ADD", [y, z], [a], "AddOptions", {"fused_activation_function": 1})
    m.onnx_of[a] = m.node("Relu", [m.node("Add", [m.onnx_of[y], m.onnx_of[z]])])
    p = pool(m, a, shape, "MAX_POOL_2D", 2, 2)
    n, h, w, c = shape
    pshape = [n, -(-h // 2), -(-w // 2), c]
    out, _ = conv(m, p, pshape, 4, 3, rng=rng)
    ins = [helper.make_tensor_value_info("x0", TensorProto.FLOAT, [1, "height", "width", 3])]
    proto = m.save(folder, flatc, schema, [x], [out], onnx_inputs=ins)
    # The runtime's session wants fixed sides: one copy of the twin per size
    # that the tests plan.
    for h, w in ((64, 64), (97, 130), (200, 150)):
        fixed = onnx.ModelProto()
        fixed.CopyFrom(proto)
        dims = fixed.graph.input[0].type.tensor_type.shape.dim
        dims[1].dim_value, dims[2].dim_value = h, w
        out_dims = fixed.graph.output[0].type.tensor_type.shape.dim
        out_dims[1].dim_value, out_dims[2].dim_value = -(-h // 4), -(-w // 4)
        onnx.save(fixed, os.path.join(folder, "fully_conv_%dx%d.onnx" % (h, w)))


def refusals(folder, flatc, schema):
    """Small models each with one fault, and a custom operator model."""
    rng = np.random.default_rng(5)
    s = [1, 4, 4, 2]

    def relu_model(name, **save):
        m = Model(name, rng)
        x = m.input(s)
        y = m.tensor(s)
        m.op("RELU", [x], [y])
        return m, x, y

    m, x, y = relu_model("two_subgraphs")
    m.save(folder, flatc, schema, [x], [y], subgraphs=2, write_onnx=False)

    m = Model("reduce_max", rng)
    x = m.input(s)
    y = m.tensor([1, 1, 1, 2])
    m.op("REDUCE_MAX", [x, m.tensor([2], "INT32", np.array([1, 2], dtype=np.int32))], [y], "ReducerOptions",
         {"keep_dims": True})
    m.save(folder, flatc, schema, [x], [y], write_onnx=False)

    m = Model("buffer_past_end", rng)
    x = m.input(s)
    c = m.tensor(s, data=np.ones(s, dtype=np.float32))
    m.tensors[c]["buffer"] = 99
    y = m.tensor(s)
    m.op("ADD", [x, c], [y], "AddOptions", {})
    m.save(folder, flatc, schema, [x], [y], write_onnx=False)

    m = Model("buffer_short", rng)
    x = m.input(s)
    c = m.tensor(s, data=np.ones(s, dtype=np.float32))
    m.buffers[-1]["data"] = m.buffers[-1]["data"][:-4]
    y = m.tensor(s)
    m.op("ADD", [x, c], [y], "AddOptions", {})
    m.save(folder, flatc, schema, [x], [y], write_onnx=False)

    m = Model("relu_version9", rng)
    x = m.input(s)
    y = m.tensor(s)
    m.op("RELU", [x], [y], version=9)
    m.save(folder, flatc, schema, [x], [y], write_onnx=False)

    m = Model("shape_mismatch", rng)
    x = m.input(s)
    y = m.tensor([1, 4, 4, 3])
    m.op("RELU", [x], [y])
    m.save(folder, flatc, schema, [x], [y], write_onnx=False)

    m = Model("conv_one_input", rng)
    x = m.input(s)
    y = m.tensor(s)
    m.op("CONV_2D", [x], [y], "Conv2DOptions", {"stride_w": 1, "stride_h": 1})
    m.save(folder, flatc, schema, [x], [y], write_onnx=False)

    m = Model("add_int32", rng)
    x = m.input(s)
    c = m.tensor(s, "INT32", np.ones(s, dtype=np.int32))
    y = m.tensor(s)
    m.op("ADD", [x, c], [y], "AddOptions", {})
    m.save(folder, flatc, schema, [x], [y], write_onnx=False)

    # A custom operator between two built-ins: the input doubled, then
    # "TimesTwoAndAdd"(x, bias) at the declared shape, then RELU.
    m = Model("custom_op", rng)
    x = m.input(s)
    d = m.tensor(s)
    m.op("ADD", [x, x], [d], "AddOptions", {})
    bias = m.tensor([2], data=np.array([0.5, -0.25], dtype=np.float32))
    c = m.tensor(s, name="custom_out")
    m.op("CUSTOM", [d, bias], [c], custom="TimesTwoAndAdd")
    y = m.tensor(s, name="result")
    m.op("RELU", [c], [y])
    m.save(folder, flatc, schema, [x], [y], write_onnx=False)

    # The custom operator on a wrong shape: its prepare refuses.
    m = Model("custom_op_bad_shape", rng)
    x = m.input([1, 4, 4, 3])
    bias = m.tensor([2], data=np.array([0.5, -0.25], dtype=np.float32))
    c = m.tensor([1, 4, 4, 3], name="custom_out")
    m.op("CUSTOM", [x, bias], [c], custom="TimesTwoAndAdd")
    m.save(folder, flatc, schema, [x], [c], write_onnx=False)


def bench_models(folder, flatc, schema):
    rng = np.random.default_rng(11)
    single(folder, flatc, schema, "bench_conv3_64_56", rng, [1, 56, 56, 64],
           lambda m, x: conv(m, x, [1, 56, 56, 64], 64, 3, rng=rng)[0])
    single(folder, flatc, schema, "bench_depthwise3_112", rng, [1, 112, 112, 32],
           lambda m, x: depthwise(m, x, [1, 112, 112, 32], 1, 3, 1, rng=rng)[0])

    # FULLY_CONNECTED 2048 -> 512 on one row: a recogniser head's size.
    def fully_connected(m, x):
        w = uniform(rng, [512, 2048], -0.05, 0.05)
        b = uniform(rng, [512])
        y = m.tensor([1, 512])
        m.op("FULLY_CONNECTED", [x, m.const(w), m.const(b)], [y], "FullyConnectedOptions", {})
        v = m.node("MatMul", [m.onnx_of[x], m.onnx_const(w.T.copy())])
        m.onnx_of[y] = m.node("Add", [v, m.onnx_const(b)])
        return y
    single(folder, flatc, schema, "bench_fc_2048_512", rng, [1, 2048], fully_connected)


def adapter_models(folder, flatc, schema):
    """Models of the network runtime's adapter: one per packed output layout
    and per refusal of its forward pass."""
    rng = np.random.default_rng(81)

    def reshape(m, x, new_shape, out_shape):
        y = m.tensor(out_shape)
        m.op("RESHAPE", [x], [y], "ReshapeOptions", {"new_shape": new_shape})
        return y

    def relu(m, x, shape):
        y = m.tensor(shape)
        m.op("RELU", [x], [y])
        return y

    def fully_connected(m, x, inputs, outputs):
        y = m.tensor([1, outputs])
        w = m.tensor([outputs, inputs], data=uniform(rng, [outputs, inputs]))
        b = m.tensor([outputs], data=uniform(rng, [outputs]))
        m.op("FULLY_CONNECTED", [x, w, b], [y], "FullyConnectedOptions", {})
        return y

    def save(name, shape, build, type_="FLOAT32"):
        m = Model(name, rng)
        x = m.input(shape, type_)
        outputs = build(m, x)
        m.save(folder, flatc, schema, [x], outputs, write_onnx=False)

    save("adapter_out2d", [1, 2, 2, 3], lambda m, x: [reshape(m, relu(m, x, [1, 2, 2, 3]), [1, -1], [1, 12])])
    save("adapter_out3d", [1, 5, 2, 3], lambda m, x: [reshape(m, x, [1, -1, 6], [1, 5, 6])])
    save("adapter_out3d_not6", [1, 5, 2, 3], lambda m, x: [reshape(m, x, [1, -1, 5], [1, 6, 5])])
    save("adapter_out4d", [1, 3, 4, 8], lambda m, x: [relu(m, x, [1, 3, 4, 8])])
    save("adapter_out5d", [1, 2, 2, 3], lambda m, x: [reshape(m, x, [1, 1, 2, 2, 3], [1, 1, 2, 2, 3])])
    save("adapter_batch2", [1, 2, 2, 3], lambda m, x: [reshape(m, x, [2, -1], [2, 6])])
    save("adapter_fixed_reshape", [1, 2, 2, 3], lambda m, x: [reshape(m, x, [1, 12], [1, 12])])

    def two_four(m, x):
        flat = reshape(m, relu(m, x, [1, 2, 2, 4]), [1, 1, 1, -1], [1, 1, 1, 16])
        pooled = m.tensor([1, 1, 1, 4])
        m.op("MAX_POOL_2D", [x], [pooled], "Pool2DOptions",
             {"padding": 1, "stride_w": 2, "stride_h": 2, "filter_width": 2, "filter_height": 2})
        return [flat, pooled]
    save("adapter_two4d", [1, 2, 2, 4], two_four)

    def three(m, x):
        flat = reshape(m, x, [1, -1], [1, 4])
        return [fully_connected(m, flat, 4, 10), fully_connected(m, flat, 4, 20), fully_connected(m, flat, 4, 5)]
    save("adapter_three", [1, 1, 1, 4], three)

    def two_shapes(m, x):
        flat = reshape(m, x, [1, -1], [1, 4])
        return [fully_connected(m, flat, 4, 10), reshape(m, fully_connected(m, flat, 4, 8), [1, 4, 2], [1, 4, 2])]
    save("adapter_two_shapes", [1, 1, 1, 4], two_shapes)

    m = Model("adapter_two_inputs", rng)
    x0, x1 = m.input([1, 2, 2, 3]), m.input([1, 2, 2, 3], k=1)
    y = m.tensor([1, 2, 2, 3])
    m.op("ADD", [x0, x1], [y], "AddOptions", {})
    m.save(folder, flatc, schema, [x0, x1], [y], write_onnx=False)

    # An int32 input the graph leaves unused beside a float output.
    def int_input(m, x):
        c = m.tensor([1, 4], data=uniform(rng, [1, 4]))
        return [relu(m, c, [1, 4])]
    save("adapter_int_input", [1, 2, 2, 3], int_input, "INT32")
    save("adapter_3d_input", [1, 4, 3], lambda m, x: [relu(m, x, [1, 4, 3])])
    save("adapter_batch_input", [2, 2, 2, 3], lambda m, x: [reshape(m, x, [1, -1], [1, 24])])

    # Two outputs that follow any input size: x flattened, and x in rows of 3.
    def resizable_pair(m, x):
        return [reshape(m, relu(m, x, [1, 2, 2, 3]), [1, -1], [1, 12]), reshape(m, x, [1, -1, 3], [1, 4, 3])]
    save("adapter_resizable", [1, 2, 2, 3], resizable_pair)


def main():
    folder, flatc, schema = sys.argv[1:4]
    os.makedirs(folder, exist_ok=True)
    twins(folder, flatc, schema)
    resizable(folder, flatc, schema)
    refusals(folder, flatc, schema)
    bench_models(folder, flatc, schema)
    adapter_models(folder, flatc, schema)


if __name__ == "__main__":
    main()
