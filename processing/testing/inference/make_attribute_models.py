#!/usr/bin/python3
"""Converts the face attribute networks that scripts/setup.sh fetches
(TensorFlow.js graph models: a JSON graph with a manifest of the weights in
.bin files) to ONNX, wrapped to the estimators' input contract.

    make_attribute_models.py NETWORK_DIR PICTURE OUT_DIR

NETWORK_DIR holds models/gender.json and models/gender.bin (and the emotion
and age graphs named below); PICTURE is the
astronaut picture (PNG). Writes OUT_DIR/gender_human.onnx:
    input  x [1, 3, 64, 64] float: planes in the frame's BGR order, each
           (value / 255 - 0.5) / 0.5, as the estimation template makes them
    grey = 0.114 plane 0 + 0.587 plane 1 + 0.299 plane 2, the network (one
    64 x 64 grey face in [-1, 1], two class probabilities out, female first)
    output y [1, 1] float: the female probability
and, beside it, gender_human.input.bin / gender_human.expected.bin: the
input made from the astronaut's face (with a margin) and the original
graph's answer on it,
computed here with numpy (raw little-endian float32, row-major), so that a
test compares the converted network with the original arithmetic.
Likewise OUTDIR/emotion_human.onnx from models/emotion.json and emotion.bin:
the same input and grey, the scores before the network's final softmax
permuted into the emotions estimator's label order, output y [1, 7]; with
emotion_human.input.bin (the face's bare box) and emotion_human.expected.bin.
And OUTDIR/age_human.onnx from models/age.json and age.bin: input x as above
but with the planes in RGB order (the engine's age-and-gender estimator
gives the age module the sample's RGB view), back to the network's 0-255
BGR input, output y [1, 1] the age in years; with age_human.input.bin (the
bare box) and age_human.expected.bin.

Only the operations of the gender, emotion, age and face mesh graphs are
supported; any other stops the conversion with an error naming it. Nothing of
the package is run. Run with the system python3 (Debian's python3-onnx and
python3-numpy).
"""
import base64
import json
import os
import struct
import sys
import zlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
SIDE = 64
# The astronaut's face in the 512 x 512 picture: (x1, y1) - (x2, y2), the
# face detector's box, and the margin added on every side: the network was
# trained on faces cut with room around them (on the bare box it leans to
# the male class).
FACE_BOX = (179, 63, 269, 173)
FACE_MARGIN = 30
GREY_WEIGHTS = (0.114, 0.587, 0.299)  # planes B, G, R

SUPPORTED_OPS = {"Placeholder", "Const", "Identity", "_FusedConv2D", "DepthwiseConv2dNative",
                 "MaxPool", "AvgPool", "AddV2", "Mul", "RealDiv", "Mean", "Softmax", "Relu",
                 "Prelu", "Tanh", "Pad", "Reshape", "Sigmoid", "ConcatV2", "_FusedMatMul",
                 "StridedSlice", "ExpandDims"}
FUSED_OPS = {("BiasAdd",), ("BiasAdd", "Relu"), ("BiasAdd", "Prelu")}
FUSED_MATMUL_OPS = {("BiasAdd",), ("BiasAdd", "Relu")}
ELEMENTWISE_OPS = {"AddV2": "Add", "Mul": "Mul", "RealDiv": "Div"}


class ConversionError(Exception):
    pass


# --- Reading the graph model --------------------------------------------------

def read_weights(folder, manifest):
    """Name -> numpy array, as the manifest stores them: float32, int32, or
    quantised (uint8/uint16 with scale and minimum, or float16)."""
    weights = {}
    for group in manifest:
        data = b"".join(open(os.path.join(folder, path), "rb").read() for path in group["paths"])
        offset = 0
        for entry in group["weights"]:
            shape = [int(d) for d in entry["shape"]]
            count = int(np.prod(shape)) if shape else 1
            quant = entry.get("quantization")
            if quant is None:
                dtype = {"float32": "<f4", "int32": "<i4"}.get(entry["dtype"])
                if dtype is None:
                    raise ConversionError("unsupported weight type: %s (%s)"
                                          % (entry["dtype"], entry["name"]))
                size = count * 4
                values = np.frombuffer(data, dtype, count, offset)
            else:
                qtype = quant["dtype"]
                if qtype == "float16":
                    size = count * 2
                    values = np.frombuffer(data, "<f2", count, offset).astype(np.float32)
                elif qtype in ("uint8", "uint16"):
                    size = count * (1 if qtype == "uint8" else 2)
                    raw = np.frombuffer(data, "u1" if qtype == "uint8" else "<u2", count, offset)
                    values = (raw.astype(np.float32) * np.float32(quant["scale"])
                              + np.float32(quant["min"]))
                else:
                    raise ConversionError("unsupported quantisation: %s (%s)"
                                          % (qtype, entry["name"]))
            offset += size
            weights[entry["name"]] = np.array(values).reshape(shape)
        if offset != len(data):
            raise ConversionError("the weight files hold %d bytes, the manifest %d"
                                  % (len(data), offset))
    return weights


def text(attr, key):
    return base64.b64decode(attr[key]["s"]).decode() if key in attr else None


def ints(attr, key):
    return [int(i) for i in attr.get(key, {}).get("list", {}).get("i", [])]


def input_name(name):
    if name.startswith("^"):
        raise ConversionError("unsupported control input: %s" % name)
    return name[:-2] if name.endswith(":0") else name


class Graph:
    def __init__(self, folder, name):
        with open(os.path.join(folder, "models", name + ".json")) as f:
            model = json.load(f)
        if model.get("format") != "graph-model":
            raise ConversionError("%s is not a graph model" % name)
        self.weights = read_weights(os.path.join(folder, "models"), model["weightsManifest"])
        self.nodes = model["modelTopology"]["node"]
        self.by_name = {n["name"]: n for n in self.nodes}
        for node in self.nodes:
            if node["op"] not in SUPPORTED_OPS:
                raise ConversionError("unsupported operation: %s (node %s)"
                                      % (node["op"], node["name"]))
            self.check(node)
        inputs = [n["name"] for n in self.nodes if n["op"] == "Placeholder"]
        if len(inputs) != 1:
            raise ConversionError("%d inputs, one expected" % len(inputs))
        self.input = inputs[0]

    def check(self, node):
        attr = node.get("attr", {})
        op = node["op"]
        if op in ("_FusedConv2D", "DepthwiseConv2dNative", "MaxPool", "AvgPool"):
            if text(attr, "data_format") not in (None, "NHWC"):
                raise ConversionError("unsupported data format %s of %s (node %s)"
                                      % (text(attr, "data_format"), op, node["name"]))
            if text(attr, "padding") not in ("SAME", "VALID"):
                raise ConversionError("unsupported padding %s of %s (node %s)"
                                      % (text(attr, "padding"), op, node["name"]))
            if any(d != 1 for d in ints(attr, "dilations")):
                raise ConversionError("unsupported dilation of %s (node %s)" % (op, node["name"]))
        if op == "_FusedConv2D":
            fused = tuple(base64.b64decode(s).decode()
                          for s in attr.get("fused_ops", {}).get("list", {}).get("s", []))
            if fused not in FUSED_OPS:
                raise ConversionError("unsupported fused operations %s of _FusedConv2D (node %s)"
                                      % ("+".join(fused), node["name"]))
        # SAME average pooling leaves the padding out of its count, which
        # ONNX's pooling does not by default: no graph needs it yet.
        if op == "AvgPool" and text(attr, "padding") != "VALID":
            raise ConversionError("unsupported padding %s of AvgPool (node %s)"
                                  % (text(attr, "padding"), node["name"]))
        if op == "_FusedMatMul":
            if fused_ops(node) not in FUSED_MATMUL_OPS:
                raise ConversionError("unsupported fused operations %s of _FusedMatMul (node %s)"
                                      % ("+".join(fused_ops(node)), node["name"]))
            if any(attr.get(k, {}).get("b", False) for k in ("transpose_a", "transpose_b")):
                raise ConversionError("unsupported transposed _FusedMatMul (node %s)"
                                      % node["name"])
        if op == "StridedSlice":
            slice_column(self, node)

    def const(self, name):
        name = input_name(name)
        node = self.by_name[name]
        if node["op"] != "Const":
            raise ConversionError("%s must be a constant" % name)
        return self.weights[name]

    def order(self, outputs):
        """The nodes the outputs need, inputs first."""
        seen, ordered = set(), []

        def visit(name):
            if name in seen:
                return
            seen.add(name)
            node = self.by_name[name]
            for i in node.get("input", []):
                visit(input_name(i))
            ordered.append(node)
        for name in outputs:
            visit(name)
        return ordered


def fused_ops(node):
    return tuple(base64.b64decode(s).decode()
                 for s in node["attr"].get("fused_ops", {}).get("list", {}).get("s", []))


def slice_column(graph, node):
    """The column that a StridedSlice takes out of a matrix (x[:, k], the
    one form the graphs use); any other slice stops the conversion."""
    attr = node.get("attr", {})
    mask = {k: int(attr.get(k, {}).get("i", 0)) for k in
            ("begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask")}
    begin, end, strides = (graph.const(i).astype(np.int64).ravel() for i in node["input"][1:4])
    if (mask != {"begin_mask": 1, "end_mask": 1, "ellipsis_mask": 0, "new_axis_mask": 0,
                 "shrink_axis_mask": 2}
            or len(begin) != 2 or list(strides) != [1, 1] or begin[1] < 0
            or end[1] != begin[1] + 1):
        raise ConversionError("unsupported StridedSlice (node %s)" % node["name"])
    return int(begin[1])


# --- The original arithmetic, with numpy (NHWC) ---------------------------------

def same_pads(size, kernel, stride):
    out = -(-size // stride)
    total = max((out - 1) * stride + kernel - size, 0)
    return total // 2, total - total // 2


def window_pads(x, kernel, stride, padding):
    if padding == "VALID":
        return (0, 0), (0, 0)
    return same_pads(x.shape[1], kernel[0], stride[0]), same_pads(x.shape[2], kernel[1], stride[1])


def np_conv(x, w, stride, padding):
    """x NHWC, w HWIO."""
    kh, kw = w.shape[:2]
    (t, b), (l, r) = window_pads(x, (kh, kw), stride, padding)
    xp = np.pad(x, ((0, 0), (t, b), (l, r), (0, 0)))
    oh = (xp.shape[1] - kh) // stride[0] + 1
    ow = (xp.shape[2] - kw) // stride[1] + 1
    out = np.zeros((x.shape[0], oh, ow, w.shape[3]), dtype=np.float64)
    for i in range(kh):
        for j in range(kw):
            patch = xp[:, i:i + stride[0] * oh:stride[0], j:j + stride[1] * ow:stride[1], :]
            out += np.einsum("nhwc,co->nhwo", patch, w[i, j])
    return out


def np_depthwise(x, w, stride, padding):
    """x NHWC, w [kh, kw, C, multiplier]; output channel c * multiplier + m."""
    kh, kw, c, mult = w.shape
    (t, b), (l, r) = window_pads(x, (kh, kw), stride, padding)
    xp = np.pad(x, ((0, 0), (t, b), (l, r), (0, 0)))
    oh = (xp.shape[1] - kh) // stride[0] + 1
    ow = (xp.shape[2] - kw) // stride[1] + 1
    out = np.zeros((x.shape[0], oh, ow, c, mult), dtype=np.float64)
    for i in range(kh):
        for j in range(kw):
            patch = xp[:, i:i + stride[0] * oh:stride[0], j:j + stride[1] * ow:stride[1], :]
            out += patch[..., None] * w[i, j][None, None, None]
    return out.reshape(x.shape[0], oh, ow, c * mult)


def np_maxpool(x, kernel, stride, padding):
    (t, b), (l, r) = window_pads(x, kernel, stride, padding)
    xp = np.pad(x, ((0, 0), (t, b), (l, r), (0, 0)), constant_values=-np.inf)
    oh = (xp.shape[1] - kernel[0]) // stride[0] + 1
    ow = (xp.shape[2] - kernel[1]) // stride[1] + 1
    out = np.full((x.shape[0], oh, ow, x.shape[3]), -np.inf)
    for i in range(kernel[0]):
        for j in range(kernel[1]):
            out = np.maximum(out, xp[:, i:i + stride[0] * oh:stride[0],
                                     j:j + stride[1] * ow:stride[1], :])
    return out


def np_avgpool(x, kernel, stride):
    """VALID windows only (the graph check refuses SAME)."""
    oh = (x.shape[1] - kernel[0]) // stride[0] + 1
    ow = (x.shape[2] - kernel[1]) // stride[1] + 1
    out = np.zeros((x.shape[0], oh, ow, x.shape[3]))
    for i in range(kernel[0]):
        for j in range(kernel[1]):
            out += x[:, i:i + stride[0] * oh:stride[0], j:j + stride[1] * ow:stride[1], :]
    return out / (kernel[0] * kernel[1])


def prelu(x, alpha):
    return np.where(x >= 0, x, x * alpha)


def evaluate(graph, x, outputs):
    """Runs the graph on x (NHWC) in float64; the outputs by name."""
    values = {graph.input: x.astype(np.float64)}
    for node in graph.order(outputs):
        op, name, attr = node["op"], node["name"], node.get("attr", {})
        args = [values.get(input_name(i)) for i in node.get("input", [])]
        if op == "Placeholder":
            continue
        if op == "Const":
            values[name] = graph.weights[name].astype(np.float64)
            continue
        if op == "Identity":
            out = args[0]
        elif op == "_FusedConv2D":
            stride = ints(attr, "strides")[1:3]
            out = np_conv(args[0], args[1], stride, text(attr, "padding")) + args[2]
            ops = fused_ops(node)
            if "Relu" in ops:
                out = np.maximum(out, 0)
            if "Prelu" in ops:
                out = prelu(out, args[3])
        elif op == "DepthwiseConv2dNative":
            out = np_depthwise(args[0], args[1], ints(attr, "strides")[1:3], text(attr, "padding"))
        elif op == "MaxPool":
            out = np_maxpool(args[0], ints(attr, "ksize")[1:3], ints(attr, "strides")[1:3],
                             text(attr, "padding"))
        elif op == "AvgPool":
            out = np_avgpool(args[0], ints(attr, "ksize")[1:3], ints(attr, "strides")[1:3])
        elif op == "AddV2":
            out = args[0] + args[1]
        elif op == "Mul":
            out = args[0] * args[1]
        elif op == "RealDiv":
            out = args[0] / args[1]
        elif op == "Tanh":
            out = np.tanh(args[0])
        elif op == "_FusedMatMul":
            out = args[0] @ args[1] + args[2]
            if "Relu" in fused_ops(node):
                out = np.maximum(out, 0)
        elif op == "StridedSlice":
            out = args[0][:, slice_column(graph, node)]
        elif op == "ExpandDims":
            out = np.expand_dims(args[0], int(args[1].ravel()[0]))
        elif op == "Mean":
            keep = attr.get("keep_dims", {}).get("b", False)
            out = args[0].mean(axis=tuple(int(a) for a in args[1].ravel()), keepdims=keep)
        elif op == "Softmax":
            e = np.exp(args[0] - args[0].max(axis=-1, keepdims=True))
            out = e / e.sum(axis=-1, keepdims=True)
        elif op == "Relu":
            out = np.maximum(args[0], 0)
        elif op == "Prelu":
            out = prelu(args[0], args[1])
        elif op == "Sigmoid":
            out = 1 / (1 + np.exp(-args[0]))
        elif op == "Pad":
            out = np.pad(args[0], args[1].astype(np.int64))
        elif op == "Reshape":
            out = args[0].reshape([int(d) for d in args[1].ravel()])
        elif op == "ConcatV2":
            out = np.concatenate(args[:-1], axis=int(args[-1].ravel()[0]))
        values[name] = out
    return [values[o] for o in outputs]


# --- Conversion to ONNX (NCHW inside) -------------------------------------------

class Converter:
    """Turns the graph's nodes into ONNX nodes. Four-dimensional tensors are
    kept NCHW; the graph's NHWC-bound operations are mapped accordingly."""

    def __init__(self, graph):
        self.graph = graph
        self.nodes = []
        self.initializers = []
        self.names = {}
        self.count = 0

    def fresh(self, stem):
        self.count += 1
        return "%s_%d" % (stem, self.count)

    def constant(self, array, stem):
        name = self.fresh(stem)
        self.initializers.append(numpy_helper.from_array(array, name))
        return name

    def add(self, op, inputs, stem, **attrs):
        out = self.fresh(stem)
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def convert(self, nchw_input, outputs):
        """ONNX names of `outputs`, given the graph input as an NCHW tensor."""
        g = self.graph
        self.names[g.input] = nchw_input
        for node in g.order(outputs):
            op, name, attr = node["op"], node["name"], node.get("attr", {})
            if op in ("Placeholder", "Const"):
                continue
            inputs = [input_name(i) for i in node.get("input", [])]
            x = self.names.get(inputs[0]) if inputs else None
            if op == "Identity":
                out = x
            elif op == "_FusedConv2D":
                w = g.const(inputs[1]).astype(np.float32).transpose(3, 2, 0, 1)
                b = g.const(inputs[2]).astype(np.float32).ravel()
                out = self.conv(x, w, b, attr, 1)
                ops = fused_ops(node)
                if "Relu" in ops:
                    out = self.add("Relu", [out], "relu")
                if "Prelu" in ops:
                    out = self.prelu(out, g.const(inputs[3]))
            elif op == "DepthwiseConv2dNative":
                kh, kw, c, mult = g.const(inputs[1]).shape
                w = (g.const(inputs[1]).astype(np.float32).transpose(2, 3, 0, 1)
                     .reshape(c * mult, 1, kh, kw))
                out = self.conv(x, w, None, attr, c)
            elif op == "MaxPool":
                out = self.add("MaxPool", [x], "pool", kernel_shape=ints(attr, "ksize")[1:3],
                               strides=ints(attr, "strides")[1:3], **self.padding(attr))
            elif op == "AvgPool":
                out = self.add("AveragePool", [x], "pool", kernel_shape=ints(attr, "ksize")[1:3],
                               strides=ints(attr, "strides")[1:3], **self.padding(attr))
            elif op in ELEMENTWISE_OPS:
                out = self.add(ELEMENTWISE_OPS[op], [self.operand(i) for i in inputs[:2]],
                               ELEMENTWISE_OPS[op].lower())
            elif op == "Tanh":
                out = self.add("Tanh", [x], "tanh")
            elif op == "_FusedMatMul":
                w = self.constant(g.const(inputs[1]).astype(np.float32), "w")
                b = self.constant(g.const(inputs[2]).astype(np.float32).ravel(), "b")
                out = self.add("Gemm", [x, w, b], "dense")
                if "Relu" in fused_ops(node):
                    out = self.add("Relu", [out], "relu")
            elif op == "StridedSlice":
                column = self.constant(np.array(slice_column(g, node), dtype=np.int64), "column")
                out = self.add("Gather", [x, column], "column", axis=1)
            elif op == "ExpandDims":
                axes = self.constant(g.const(inputs[1]).astype(np.int64).reshape(1), "axes")
                out = self.add("Unsqueeze", [x, axes], "expand")
            elif op == "Mean":
                axes = [int(a) for a in g.const(inputs[1]).ravel()]
                if sorted(axes) != [1, 2]:
                    raise ConversionError("unsupported Mean axes %s (node %s)" % (axes, name))
                keep = 1 if attr.get("keep_dims", {}).get("b", False) else 0
                if keep:
                    raise ConversionError("unsupported Mean keeping dimensions (node %s)" % name)
                out = self.add("ReduceMean", [x], "mean", axes=[2, 3], keepdims=0)
            elif op == "Softmax":
                out = self.add("Softmax", [x], "softmax", axis=-1)
            elif op == "Relu":
                out = self.add("Relu", [x], "relu")
            elif op == "Prelu":
                out = self.prelu(x, g.const(inputs[1]))
            elif op == "Sigmoid":
                out = self.add("Sigmoid", [x], "sigmoid")
            elif op == "Pad":
                p = g.const(inputs[1]).astype(np.int64)
                if p.shape != (4, 2):
                    raise ConversionError("unsupported Pad of rank %d (node %s)" % (len(p), name))
                nchw = p[[0, 3, 1, 2]]
                pads = self.constant(np.concatenate([nchw[:, 0], nchw[:, 1]]), "pads")
                out = self.add("Pad", [x, pads], "pad", mode="constant")
            elif op == "Reshape":
                nhwc = self.add("Transpose", [x], "nhwc", perm=[0, 2, 3, 1])
                shape = self.constant(g.const(inputs[1]).astype(np.int64).ravel(), "shape")
                out = self.add("Reshape", [nhwc, shape], "reshape")
            elif op == "ConcatV2":
                axis = int(g.const(inputs[-1]).ravel()[0])
                # Four-dimensional tensors are NCHW here: NHWC axis 3 is 1.
                axis = [0, 2, 3, 1][axis % 4]
                out = self.add("Concat", [self.names[i] for i in inputs[:-1]], "concat",
                               axis=axis)
            self.names[name] = out
        return [self.names[o] for o in outputs]

    def operand(self, name):
        """A computed value, or a graph constant of at most one value (a
        larger one would need its layout mapped)."""
        if name in self.names:
            return self.names[name]
        value = self.graph.const(name)
        if value.size != 1:
            raise ConversionError("unsupported constant operand %s of shape %s"
                                  % (name, list(value.shape)))
        return self.constant(value.astype(np.float32).reshape(value.shape), "c")

    def padding(self, attr):
        return {"auto_pad": "SAME_UPPER" if text(attr, "padding") == "SAME" else "VALID"}

    def conv(self, x, w, b, attr, group):
        inputs = [x, self.constant(w, "w")]
        if b is not None:
            inputs.append(self.constant(b, "b"))
        return self.add("Conv", inputs, "conv", strides=ints(attr, "strides")[1:3], group=group,
                        kernel_shape=list(w.shape[2:]), **self.padding(attr))

    def prelu(self, x, alpha):
        slope = alpha.astype(np.float32).reshape(-1, 1, 1)
        return self.add("PRelu", [x, self.constant(slope, "slope")], "prelu")


def graph_outputs(graph):
    """The graph's result nodes: those no other node reads."""
    read = {input_name(i) for n in graph.nodes for i in n.get("input", [])}
    return [n["name"] for n in graph.nodes if n["name"] not in read and n["op"] != "Const"]


# --- The gender network, wrapped ----------------------------------------------

def finished_model(conv, name, side, outputs):
    """The converted nodes as a checked model: input "x" of [1, 3, side,
    side] floats, `outputs` as (name, shape) pairs."""
    onnx_graph = helper.make_graph(
        conv.nodes, name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, side, side])],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, shape) for n, shape in outputs],
        conv.initializers)
    model = helper.make_model(onnx_graph, producer_name="lantrix-attributes",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def wrap_gender(graph):
    conv = Converter(graph)
    grey_w = np.array(GREY_WEIGHTS, dtype=np.float32).reshape(1, 3, 1, 1)
    grey = conv.add("Conv", ["x", conv.constant(grey_w, "grey")], "grey", kernel_shape=[1, 1])
    (probabilities,) = conv.convert(grey, graph_outputs(graph))
    starts = conv.constant(np.array([0], dtype=np.int64), "starts")
    ends = conv.constant(np.array([1], dtype=np.int64), "ends")
    axes = conv.constant(np.array([1], dtype=np.int64), "axes")
    conv.nodes.append(helper.make_node("Slice", [probabilities, starts, ends, axes], ["y"]))
    return finished_model(conv, "gender_human", SIDE, [("y", [1, 1])])


# --- The picture --------------------------------------------------------------

def read_png(path):
    """An 8-bit, non-interlaced grey, RGB or RGBA PNG as rows x cols x
    channels uint8."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ConversionError("%s is not a PNG file" % path)
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise ConversionError("%s: unsupported PNG layout" % path)
    raw = zlib.decompress(idat)
    stride = width * channels
    rows = np.zeros((height, stride), dtype=np.uint8)
    previous = np.zeros(stride, dtype=np.int32)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = np.frombuffer(raw, np.uint8, stride, start + 1).astype(np.int32)
        out = np.zeros(stride, dtype=np.int32)
        for x in range(stride):
            a = out[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 0:
                p = 0
            elif kind == 1:
                p = a
            elif kind == 2:
                p = b
            elif kind == 3:
                p = (a + b) // 2
            else:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            out[x] = (line[x] + p) & 0xFF
        rows[y] = out
        previous = out
    return rows.reshape(height, width, channels)


def face_input(picture_path):
    """The astronaut's face as the template's input: BGR planes, resized to
    64 x 64 (each input pixel the mean of the picture pixels it covers)."""
    rgb = read_png(picture_path)[..., :3].astype(np.float64)
    x1, y1, x2, y2 = FACE_BOX
    face = rgb[y1 - FACE_MARGIN:y2 + FACE_MARGIN, x1 - FACE_MARGIN:x2 + FACE_MARGIN]
    rows = np.array_split(np.arange(face.shape[0]), SIDE)
    cols = np.array_split(np.arange(face.shape[1]), SIDE)
    small = np.array([[face[r][:, c].mean(axis=(0, 1)) for c in cols] for r in rows])
    bgr = small[..., ::-1].transpose(2, 0, 1)[None]
    return ((bgr / 255 - 0.5) / 0.5).astype(np.float32)


def write_raw(path, array):
    np.ascontiguousarray(array).astype("<f4").tofile(path)


# --- The emotions network, wrapped ----------------------------------------------

# Output position i of the wrapper is upstream score EMOTION_ORDER[i]:
# upstream angry, disgust, fear, happy, sad, surprise, neutral; the
# estimator's labels ANGRY, DISGUSTED, SCARED, HAPPY, NEUTRAL, SAD, SURPRISED.
EMOTION_ORDER = [0, 1, 2, 3, 6, 4, 5]


def emotion_scores(graph):
    """The node whose values the wrapper gives, and whether to take their
    logarithm: the input of the final softmax (the scores the estimator's
    own softmax turns back into the network's probabilities), or, without
    a separate softmax, the probabilities' logarithm."""
    (name,) = graph_outputs(graph)
    node = graph.by_name[name]
    while node["op"] == "Identity":
        node = graph.by_name[input_name(node["input"][0])]
    if node["op"] == "Softmax":
        return input_name(node["input"][0]), False
    return name, True


def wrap_emotion(graph):
    """x [1, 3, 64, 64] (the template's BGR planes in [-1, 1]) -> grey as
    the gender wrapper makes it -> the network's scores, permuted into the
    label table's order -> y [1, 7]."""
    conv = Converter(graph)
    grey_w = np.array(GREY_WEIGHTS, dtype=np.float32).reshape(1, 3, 1, 1)
    grey = conv.add("Conv", ["x", conv.constant(grey_w, "grey")], "grey", kernel_shape=[1, 1])
    name, take_log = emotion_scores(graph)
    (scores,) = conv.convert(grey, [name])
    if take_log:
        scores = conv.add("Log", [scores], "log")
    order = conv.constant(np.array(EMOTION_ORDER, dtype=np.int64), "order")
    conv.nodes.append(helper.make_node("Gather", [scores, order], ["y"], axis=1))
    return finished_model(conv, "emotion_human", SIDE, [("y", [1, len(EMOTION_ORDER)])])


def box_input(picture_path, margin):
    """The astronaut's face box, with `margin` on every side, as the
    template's input (see face_input)."""
    rgb = read_png(picture_path)[..., :3].astype(np.float64)
    x1, y1, x2, y2 = FACE_BOX
    face = rgb[y1 - margin:y2 + margin, x1 - margin:x2 + margin]
    rows = np.array_split(np.arange(face.shape[0]), SIDE)
    cols = np.array_split(np.arange(face.shape[1]), SIDE)
    small = np.array([[face[r][:, c].mean(axis=(0, 1)) for c in cols] for r in rows])
    bgr = small[..., ::-1].transpose(2, 0, 1)[None]
    return ((bgr / 255 - 0.5) / 0.5).astype(np.float32)


def write_emotion(network_dir, picture, out_dir):
    """emotion_human.onnx, with emotion_human.input.bin (the astronaut's bare
    face box) and emotion_human.expected.bin (the original graph's scores on
    it, in the wrapper's order) beside it."""
    try:
        graph = Graph(network_dir, "emotion")
        model = wrap_emotion(graph)
        x = box_input(picture, 0)
        weights = np.array(GREY_WEIGHTS).reshape(3, 1, 1)
        grey = (x[0].astype(np.float64) * weights).sum(axis=0)[None, :, :, None]
        name, take_log = emotion_scores(graph)
        (scores,) = evaluate(graph, grey, [name])
        if take_log:
            scores = np.log(scores)
    except ConversionError as e:
        sys.exit("make_attribute_models.py: %s" % e)
    onnx.save(model, os.path.join(out_dir, "emotion_human.onnx"))
    write_raw(os.path.join(out_dir, "emotion_human.input.bin"), x)
    write_raw(os.path.join(out_dir, "emotion_human.expected.bin"),
              scores.reshape(1, -1)[:, EMOTION_ORDER])


# --- The age network, wrapped --------------------------------------------------

def wrap_age(graph):
    """x [1, 3, 64, 64] (RGB planes in [-1, 1]: the engine's age-and-gender
    estimator hands the age module the sample's RGB view) -> 0-255 in the
    network's BGR order -> the network's years -> y [1, 1]."""
    conv = Converter(graph)
    # One 1 x 1 convolution undoes the template's standardisation and
    # reverses the planes.
    weights = np.zeros((3, 3, 1, 1), dtype=np.float32)
    for c in range(3):
        weights[c, 2 - c] = 127.5
    bgr = conv.add("Conv", ["x", conv.constant(weights, "bgr"),
                            conv.constant(np.full(3, 127.5, dtype=np.float32), "offset")],
                   "bgr", kernel_shape=[1, 1])
    (years,) = conv.convert(bgr, graph_outputs(graph))
    conv.nodes.append(helper.make_node("Identity", [years], ["y"]))
    return finished_model(conv, "age_human", SIDE, [("y", [1, 1])])


def age_years(graph, x):
    """The original graph's years on a wrapper input: 0-255 BGR, NHWC."""
    bgr = (x[0, ::-1].astype(np.float64) * 127.5 + 127.5).transpose(1, 2, 0)[None]
    (years,) = evaluate(graph, bgr, graph_outputs(graph))
    return years.reshape(1, 1)


def write_age(network_dir, picture, out_dir):
    """age_human.onnx, with age_human.input.bin (the astronaut's bare face
    box, RGB planes) and age_human.expected.bin (the original graph's years
    on it) beside it."""
    try:
        graph = Graph(network_dir, "age")
        model = wrap_age(graph)
        x = box_input(picture, 0)[:, ::-1]
        years = age_years(graph, x)
    except ConversionError as e:
        sys.exit("make_attribute_models.py: %s" % e)
    onnx.save(model, os.path.join(out_dir, "age_human.onnx"))
    write_raw(os.path.join(out_dir, "age_human.input.bin"), x)
    write_raw(os.path.join(out_dir, "age_human.expected.bin"), years)


def main():
    if sys.argv[1:2] == ["--facemesh"]:
        return write_facemesh(sys.argv[2:])
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    network_dir, picture, out_dir = sys.argv[1:]
    os.makedirs(out_dir, exist_ok=True)
    try:
        graph = Graph(network_dir, "gender")
        model = wrap_gender(graph)
        x = face_input(picture)
        weights = np.array(GREY_WEIGHTS).reshape(3, 1, 1)
        grey = (x[0].astype(np.float64) * weights).sum(axis=0)[None, :, :, None]
        (probabilities,) = evaluate(graph, grey, graph_outputs(graph))
    except ConversionError as e:
        sys.exit("make_attribute_models.py: %s" % e)
    onnx.save(model, os.path.join(out_dir, "gender_human.onnx"))
    write_raw(os.path.join(out_dir, "gender_human.input.bin"), x)
    write_raw(os.path.join(out_dir, "gender_human.expected.bin"), probabilities[:, :1])
    write_emotion(network_dir, picture, out_dir)
    write_age(network_dir, picture, out_dir)


# --- The face mesh network, wrapped -------------------------------------------
#
#     make_attribute_models.py --facemesh NETWORK_DIR ASTRONAUT CHELSEA OUT_DIR
#
# writes OUT_DIR/facemesh_human.onnx:
#     input  x [1, 3, 192, 192] float: planes in the frame's BGR order, each
#            value / 255, as the mesh fitter makes them
#     one 1 x 1 convolution: the planes in the network's RGB order, mapped to
#     the range the network was trained on (picked below), then the network
#     output points [1, 1404]: (x, y, z) of 468 points, in pixels of the input
#     output score [1, 1]: the face score
# and facemesh_human.input.bin / facemesh_human.expected.bin: the input made
# from the astronaut's face square and the original graph's points on it.

MESH_SIDE = 192
# The face box enlarged to a square 1.5 times its height about its centre,
# corners truncated to pixels as the fitter's box crop does.
MESH_SQUARE_SCALE = 1.5
# The two input ranges such networks are trained on: x -> x * a + b.
MESH_RANGES = {"[0, 1]": (1.0, 0.0), "[-1, 1]": (2.0, -1.0)}
MESH_FACE_SCORE = 0.9
MESH_CAT_SCORE = 0.1


def face_square():
    x1, y1, x2, y2 = FACE_BOX
    cx, cy = (x1 + x2) / 2, (y1 + y2) / 2
    half = (y2 - y1) * MESH_SQUARE_SCALE / 2
    return [int(v) for v in (cx - half, cy - half, cx + half, cy + half)]


def resize_bilinear(image, side):
    """rows x cols x channels -> side x side x channels, sampling at pixel
    centres (the convention of OpenCV's bilinear resize)."""
    def taps(size):
        pos = np.clip((np.arange(side) + 0.5) * size / side - 0.5, 0, size - 1)
        lo = np.floor(pos).astype(np.int64)
        hi = np.minimum(lo + 1, size - 1)
        return lo, hi, pos - lo
    r0, r1, fr = taps(image.shape[0])
    c0, c1, fc = taps(image.shape[1])
    top = image[r0][:, c0] * (1 - fc)[None, :, None] + image[r0][:, c1] * fc[None, :, None]
    bottom = image[r1][:, c0] * (1 - fc)[None, :, None] + image[r1][:, c1] * fc[None, :, None]
    return top * (1 - fr)[:, None, None] + bottom * fr[:, None, None]


def mesh_input(rgb, box):
    """The fitter's input of a box of the picture: BGR planes / 255."""
    x1, y1, x2, y2 = box
    face = resize_bilinear(rgb[y1:y2, x1:x2, :3].astype(np.float64), MESH_SIDE)
    return (face[..., ::-1].transpose(2, 0, 1)[None] / 255).astype(np.float32)


def mesh_graph_input(x, scale_offset):
    """The original graph's NHWC RGB input for the wrapped network's input."""
    a, b = scale_offset
    return x[0, ::-1].transpose(1, 2, 0)[None].astype(np.float64) * a + b


def mesh_outputs(graph):
    names = graph_outputs(graph)
    source = {n: input_name(graph.by_name[n].get("input", [""])[0]) for n in names}
    points = [n for n in names if source[n].endswith("output_mesh/Reshape")]
    score = [n for n in names if source[n].endswith("output_faceflag/Reshape")]
    if len(points) != 1 or len(score) != 1:
        raise ConversionError("the face mesh graph has no mesh and face score outputs")
    return points[0], score[0]


def pick_mesh_range(graph, face, cat):
    """The input range under which the astronaut is a face and the cat not."""
    outputs = mesh_outputs(graph)
    fitting = []
    for name, scale_offset in MESH_RANGES.items():
        face_score = evaluate(graph, mesh_graph_input(face, scale_offset), [outputs[1]])[0]
        cat_score = evaluate(graph, mesh_graph_input(cat, scale_offset), [outputs[1]])[0]
        if face_score.item() >= MESH_FACE_SCORE and cat_score.item() <= MESH_CAT_SCORE:
            fitting.append(name)
    if len(fitting) != 1:
        raise ConversionError("face scores fit %d input ranges, one expected" % len(fitting))
    return MESH_RANGES[fitting[0]]


def wrap_facemesh(graph, scale_offset):
    conv = Converter(graph)
    a, b = scale_offset
    weights = np.zeros((3, 3, 1, 1), dtype=np.float32)
    for c in range(3):
        weights[c, 2 - c] = a
    rgb = conv.add("Conv", ["x", conv.constant(weights, "rgb"),
                            conv.constant(np.full(3, b, dtype=np.float32), "range")],
                   "rgb", kernel_shape=[1, 1])
    points, score = conv.convert(rgb, list(mesh_outputs(graph)))
    conv.nodes.append(helper.make_node("Identity", [points], ["points"]))
    conv.nodes.append(helper.make_node("Identity", [score], ["score"]))
    return finished_model(conv, "facemesh_human", MESH_SIDE,
                          [("points", [1, 1404]), ("score", [1, 1])])


def facemesh_on_astronaut(network_dir, astronaut, chelsea):
    """The face mesh graph, the astronaut's face square as the fitter's input
    (mesh_input) and the graph's input range that the pictures pick."""
    graph = Graph(network_dir, "facemesh")
    face = mesh_input(read_png(astronaut), face_square())
    cat_rgb = read_png(chelsea)
    side = min(cat_rgb.shape[:2])
    left = (cat_rgb.shape[1] - side) // 2
    cat = mesh_input(cat_rgb, (left, 0, left + side, side))
    return graph, face, pick_mesh_range(graph, face, cat)


def write_facemesh(args):
    if len(args) != 4:
        sys.exit("usage: make_attribute_models.py --facemesh NETWORK_DIR ASTRONAUT CHELSEA OUT_DIR")
    network_dir, astronaut, chelsea, out_dir = args
    os.makedirs(out_dir, exist_ok=True)
    try:
        graph, face, scale_offset = facemesh_on_astronaut(network_dir, astronaut, chelsea)
        model = wrap_facemesh(graph, scale_offset)
        (points,) = evaluate(graph, mesh_graph_input(face, scale_offset), [mesh_outputs(graph)[0]])
    except ConversionError as e:
        sys.exit("make_attribute_models.py: %s" % e)
    onnx.save(model, os.path.join(out_dir, "facemesh_human.onnx"))
    write_raw(os.path.join(out_dir, "facemesh_human.input.bin"), face)
    write_raw(os.path.join(out_dir, "facemesh_human.expected.bin"), points.reshape(1, -1))


if __name__ == "__main__":
    main()
