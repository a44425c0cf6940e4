#!/usr/bin/python3
"""Writes the test networks of the engine's runtime into one folder: for each
network NAME, NAME.json (the module tree that tools/engine_model_write turns
into a container), its weights as raw little-endian float32 files
NAME.<n>.f32, and NAME.onnx, the same network with the same weights in NCHW
as an independent reference.

    make_engine_test_models.py OUT_DIR

Run with the system python3 (Debian's python3-onnx and python3-numpy).
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


class Net:
    """One test network: its JSON module tree and its ONNX graph."""

    def __init__(self, folder, name, rng):
        self.folder, self.name, self.rng = folder, name, rng
        self.nodes, self.inits, self.files = [], [], 0
        self.counter = 0

    def weights(self, array):
        self.files += 1
        file = "%s.%d.f32" % (self.name, self.files)
        np.ascontiguousarray(array, dtype="<f4").tofile(os.path.join(self.folder, file))
        return file

    def const(self, array, dtype=np.float32):
        self.counter += 1
        name = "k%d" % self.counter
        self.inits.append(numpy_helper.from_array(np.asarray(array, dtype=dtype), name))
        return name

    def node(self, op, inputs, **attrs):
        self.counter += 1
        out = "t%d" % self.counter
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def uniform(self, shape, low=-1.0, high=1.0):
        return self.rng.uniform(low, high, size=shape).astype(np.float32)

    def save(self, tree, in_shape, out_name, out_shape):
        with open(os.path.join(self.folder, self.name + ".json"), "w") as f:
            json.dump({"network": tree}, f, indent=1)
        self.nodes.append(helper.make_node("Identity", [out_name], ["y"]))
        graph = helper.make_graph(
            self.nodes, self.name,
            [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1] + list(in_shape))],
            [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1] + list(out_shape))],
            self.inits)
        model = helper.make_model(graph, producer_name="lantrix-tests",
                                  opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = 7
        onnx.checker.check_model(model)
        onnx.save(model, os.path.join(self.folder, self.name + ".onnx"))


def module(cls, shape_in, shape_out, **fields):
    """A module; layers made before their place is known get sizes by `fill`."""
    sizes = lambda s: list(s) if s is not None else None
    return dict({"class": cls, "input": sizes(shape_in), "output": sizes(shape_out)}, **fields)


def seq(shape_in, shape_out, children):
    return module("Sequential", shape_in, shape_out, modules=children)


# Layers: each adds its ONNX nodes after `x` and returns (json, onnx output).

def batch_norm(net, x, c):
    scale, shift = net.uniform(c, 0.5, 1.5), net.uniform(c)
    m = module("SpatialBatchNormalization", None, None, weights=net.weights(scale),
               bias=net.weights(shift))
    y = net.node("Add", [net.node("Mul", [x, net.const(scale.reshape(c, 1, 1))]),
                         net.const(shift.reshape(c, 1, 1))])
    return m, y


def prelu(net, x, c):
    slopes = net.uniform(c, 0.0, 0.5)
    return (module("PReLU", None, None, weights=net.weights(slopes)),
            net.node("PRelu", [x, net.const(slopes.reshape(c, 1, 1))]))


def narrow_view(net, x, n, offset, shape):
    """Keeps `length` channels of an (n, 1, 1) vector and views them as a map."""
    length = int(np.prod(shape))
    children = [module("Narrow", (n, 1, 1), (length, 1, 1), offset=offset, length=length),
                module("View", (length, 1, 1), shape)]
    y = net.node("Slice", [x, net.const([offset], np.int64), net.const([offset + length], np.int64),
                           net.const([1], np.int64)])
    y = net.node("Reshape", [y, net.const([1] + list(shape), np.int64)])
    return seq((n, 1, 1), shape, children), y


def linear(net, x, channels, input_n, output_n, grouped=False):
    w, b = net.uniform((output_n, input_n)), net.uniform(output_n)
    groups = channels // input_n
    m = module("Linear", (channels, 1, 1), (groups * output_n, 1, 1), input_n=input_n,
               output_n=output_n, grouped=grouped, weights=net.weights(w), bias=net.weights(b))
    y = net.node("Reshape", [x, net.const([groups, input_n], np.int64)])
    y = net.node("Gemm", [y, net.const(w), net.const(b)], transB=1)
    y = net.node("Reshape", [y, net.const([1, groups * output_n, 1, 1], np.int64)])
    return m, y


def conv(net, x, c_in, c_out, k, pads=(0, 0), stride=(1, 1), one_padding=False, bias_scale=1.0):
    """A convolution; pads are (rows, cols), as the record keeps them."""
    w = net.uniform((c_out, c_in, k, k))
    b = net.uniform(c_out) * bias_scale
    fields = {"kernel": [k, k], "stride": list(stride), "weights": net.weights(w),
              "bias": net.weights(b)}
    if one_padding:
        fields["padding"] = pads[0]
    else:
        fields["rows_padding"], fields["cols_padding"] = pads
    m = module("SpatialConvolution", None, None, **fields)
    y = net.node("Conv", [x, net.const(w), net.const(b)], kernel_shape=[k, k], group=1,
                 pads=[pads[0], pads[1], pads[0], pads[1]], strides=list(stride))
    return m, y


def conv_out(shape, c_out, k, pads, stride):
    return (c_out, (shape[1] + 2 * pads[0] - k) // stride[0] + 1,
            (shape[2] + 2 * pads[1] - k) // stride[1] + 1)


def pool(net, x, kind, kernel, step, pads=None):
    """Max or average pooling; without pads the short record. Averages divide
    by the whole window, so the twin counts the padding in; both round down."""
    fields = {"kernel": list(kernel), "step": list(step)}
    p = [0, 0] if pads is None else list(pads)
    if pads is not None:
        fields["padding"] = p
    attrs = dict(kernel_shape=list(kernel), strides=list(step), pads=[p[0], p[1], p[0], p[1]],
                 ceil_mode=0)
    if kind == "max":
        m = module("SpatialMaxPooling", None, None, **fields)
        y = net.node("MaxPool", [x], **attrs)
    else:
        m = module("SpatialAveragePooling", None, None, **fields)
        y = net.node("AveragePool", [x], count_include_pad=1, **attrs)
    return m, y


def pool_out(shape, kernel, step, pads):
    p = (0, 0) if pads is None else pads
    return (shape[0], (shape[1] + 2 * p[0] - kernel[0]) // step[0] + 1,
            (shape[2] + 2 * p[1] - kernel[1]) // step[1] + 1)


# name, input shape, output channels, kernel side, paddings, strides, one padding.
CONVOLUTIONS = (
    ("conv_stride2", (16, 15, 13), 8, 3, (1, 1), (2, 2), False),
    ("conv_one_input", (1, 12, 12), 8, 3, (1, 1), (1, 1), True),
    ("conv_5x5_pad2", (8, 10, 9), 16, 5, (2, 2), (1, 1), True),
    ("conv_3x3_nopad", (8, 9, 11), 8, 3, (0, 0), (1, 1), False),
    ("conv_outside", (8, 3, 3), 8, 3, (4, 3), (1, 1), False),
    ("conv_fast43", (16, 12, 12), 16, 3, (1, 1), (1, 1), True),
    ("conv_fast63", (8, 17, 17), 16, 3, (1, 1), (1, 1), True),
    ("conv_fast45", (16, 9, 9), 8, 5, (2, 2), (1, 1), True),
)

# name, input shape, kind, window, steps, paddings (None: the short record).
POOLINGS = (
    ("pool_max_2x2", (8, 7, 7), "max", (2, 2), (2, 2), None),
    ("pool_max_pad", (3, 9, 8), "max", (3, 3), (2, 2), (1, 1)),
    ("pool_avg_pad", (8, 6, 6), "avg", (3, 3), (1, 1), (1, 1)),
    ("pool_avg_rect", (4, 7, 9), "avg", (2, 3), (2, 1), None),
    ("pool_avg_uneven", (2, 8, 7), "avg", (3, 2), (1, 2), (1, 0)),
)


def convolutions(folder, rng):
    for name, shape, c_out, k, pads, stride, one in CONVOLUTIONS:
        net = Net(folder, name, rng)
        m, y = conv(net, "x", shape[0], c_out, k, pads, stride, one)
        out = conv_out(shape, c_out, k, pads, stride)
        net.save(seq(shape, out, [fill(m, shape, out)]), shape, y, out)


def poolings(folder, rng):
    for name, shape, kind, kernel, step, pads in POOLINGS:
        net = Net(folder, name, rng)
        m, y = pool(net, "x", kind, kernel, step, pads)
        out = pool_out(shape, kernel, step, pads)
        net.save(seq(shape, out, [fill(m, shape, out)]), shape, y, out)


def conv_network(folder, rng):
    """Convolution, normalisation, pooling and a linear head: the whole road."""
    net = Net(folder, "conv_net", rng)
    s0 = (8, 20, 20)
    c1, y = conv(net, "x", 8, 16, 3, (1, 1), one_padding=True)
    s1 = conv_out(s0, 16, 3, (1, 1), (1, 1))
    bn, y = batch_norm(net, y, 16)
    relu = module("ReLU", s1, s1)
    y = net.node("Relu", [y])
    mp, y = pool(net, y, "max", (2, 2), (2, 2))
    s2 = pool_out(s1, (2, 2), (2, 2), None)
    c2, y = conv(net, y, 16, 16, 5)
    s3 = conv_out(s2, 16, 5, (0, 0), (1, 1))
    ap, y = pool(net, y, "avg", (2, 2), (2, 2))
    s4 = pool_out(s3, (2, 2), (2, 2), None)
    flat = (s4[0] * s4[1] * s4[2], 1, 1)
    view = module("View", s4, flat)
    y = net.node("Reshape", [y, net.const([1, flat[0], 1, 1], np.int64)])
    lin, y = linear(net, y, flat[0], flat[0], 10)
    tree = seq(s0, (10, 1, 1), [fill(c1, s0, s1), fill(bn, s1, s1), relu, fill(mp, s1, s2),
                                fill(c2, s2, s3), fill(ap, s3, s4), view, lin])
    net.save(tree, s0, y, (10, 1, 1))


# One-node networks for bench/engine_conv_bench: name, input shape, output
# channels, kernel side (padding side / 2) or a pooling (kind, window, step,
# padding).
BENCH_CONVOLUTIONS = (
    ("bench_conv3_56", (64, 56, 56), 64, 3),
    ("bench_conv3_112", (64, 112, 112), 64, 3),
    ("bench_conv5_28", (64, 28, 28), 64, 5),
    ("bench_conv1_56", (64, 56, 56), 64, 1),
)
BENCH_POOLINGS = (
    ("bench_maxpool2_112", (64, 112, 112), "max", (2, 2), (2, 2), None),
    ("bench_maxpool3_112", (64, 112, 112), "max", (3, 3), (2, 2), (1, 1)),
    ("bench_avgpool3_56", (64, 56, 56), "avg", (3, 3), (1, 1), (1, 1)),
)


def bench_networks(folder, rng):
    for name, shape, c_out, k in BENCH_CONVOLUTIONS:
        net = Net(folder, name, rng)
        pads = (k // 2, k // 2)
        m, y = conv(net, "x", shape[0], c_out, k, pads, one_padding=True)
        out = conv_out(shape, c_out, k, pads, (1, 1))
        net.save(seq(shape, out, [fill(m, shape, out)]), shape, y, out)
    for name, shape, kind, kernel, step, pads in BENCH_POOLINGS:
        net = Net(folder, name, rng)
        m, y = pool(net, "x", kind, kernel, step, pads)
        out = pool_out(shape, kernel, step, pads)
        net.save(seq(shape, out, [fill(m, shape, out)]), shape, y, out)
    # Linear 2048 -> 512: a recogniser head's size. Its own generator, so
    # that the networks made after it keep their weights.
    net = Net(folder, "bench_linear_2048_512", np.random.default_rng(78))
    m, y = linear(net, "x", 2048, 2048, 512)
    net.save(seq((2048, 1, 1), (512, 1, 1), [m]), (2048, 1, 1), y, (512, 1, 1))


def fill(m, shape_in, shape_out):
    m["input"], m["output"] = list(shape_in), list(shape_out)
    return m


def element_wise(folder, rng):
    shape = (8, 3, 4)
    simple = {"ReLU": "Relu", "Sigmoid": "Sigmoid", "Tanh": "Tanh", "Copy": "Identity"}
    for cls, op in simple.items():
        net = Net(folder, "ew_" + cls.lower(), rng)
        net.save(seq(shape, shape, [module(cls, shape, shape)]), shape, net.node(op, ["x"]), shape)
    net = Net(folder, "ew_mulconstant", rng)
    net.save(seq(shape, shape, [module("MulConstant", shape, shape, constant=-1.75)]), shape,
             net.node("Mul", ["x", net.const(np.float32(-1.75))]), shape)
    for name, layer in (("ew_prelu", prelu), ("ew_batchnorm", batch_norm)):
        net = Net(folder, name, rng)
        m, y = layer(net, "x", shape[0])
        net.save(seq(shape, shape, [fill(m, shape, shape)]), shape, y, shape)


def structure(folder, rng):
    # DepthConcat of (16, 8, 8) and (8, 6, 6): the second centred in a zero ring.
    net = Net(folder, "concat_centred", rng)
    a, ya = narrow_view(net, "x", 1312, 0, (16, 8, 8))
    b, yb = narrow_view(net, "x", 1312, 1024, (8, 6, 6))
    yb = net.node("Pad", [yb, net.const([0, 0, 1, 1, 0, 0, 1, 1], np.int64)])
    tree = seq((1312, 1, 1), (24, 8, 8),
               [module("DepthConcat", (1312, 1, 1), (24, 8, 8), modules=[a, b])])
    net.save(tree, (1312, 1, 1), net.node("Concat", [ya, yb], axis=1), (24, 8, 8))

    # (6, 8, 8) and (2, 8, 8): the centring path, since 6 is not a multiple of 4.
    net = Net(folder, "concat_equal", rng)
    a, ya = narrow_view(net, "x", 512, 0, (6, 8, 8))
    b, yb = narrow_view(net, "x", 512, 384, (2, 8, 8))
    tree = seq((512, 1, 1), (8, 8, 8), [module("DepthConcat", (512, 1, 1), (8, 8, 8), modules=[a, b])])
    net.save(tree, (512, 1, 1), net.node("Concat", [ya, yb], axis=1), (8, 8, 8))

    shape = (16, 3, 4)
    for version, out_c in ((1, 4), (2, 8)):
        net = Net(folder, "depthsum_v%d" % version, rng)
        parts = ["p%d" % i for i in range(4)]
        net.nodes.append(
            helper.make_node("Split", ["x", net.const([4, 4, 4, 4], np.int64)], parts, axis=1))
        if version == 1:
            m = module("DepthSum", shape, (4, 3, 4), version=1, k=4)
            y = net.node("Sum", parts)
        else:
            m = module("DepthSum", shape, (8, 3, 4), version=2, k=3, sum_l=4, copy_l=4)
            y = net.node("Concat", [net.node("Sum", parts[:3]), parts[3]], axis=1)
        net.save(seq(shape, (out_c, 3, 4), [m]), shape, y, (out_c, 3, 4))

    net = Net(folder, "narrow", rng)
    y = net.node("Slice", ["x", net.const([4], np.int64), net.const([12], np.int64),
                           net.const([1], np.int64)])
    net.save(seq(shape, (8, 3, 4), [module("Narrow", shape, (8, 3, 4), offset=4, length=8)]), shape,
             y, (8, 3, 4))

    net = Net(folder, "view", rng)
    y = net.node("Reshape", ["x", net.const([1, 12, 1, 1], np.int64)])
    net.save(seq((2, 2, 3), (12, 1, 1), [module("View", (2, 2, 3), (12, 1, 1))]), (2, 2, 3), y,
             (12, 1, 1))


def linears(folder, rng):
    for name, channels, input_n, output_n, grouped in (
            ("linear_512_128", 512, 512, 128, False), ("linear_grouped", 12, 4, 2, True),
            ("linear_6_5", 6, 6, 5, False), ("linear_8_5", 8, 8, 5, False)):
        net = Net(folder, name, rng)
        m, y = linear(net, "x", channels, input_n, output_n, grouped)
        out = (channels // input_n * output_n, 1, 1)
        net.save(seq((channels, 1, 1), out, [m]), (channels, 1, 1), y, out)


def small_network(folder, rng):
    """Batch normalisation, PReLU, DepthConcat, Linear 512 -> 128: the benchmark's."""
    net = Net(folder, "small_net", rng)
    v = (512, 1, 1)
    bn, y = batch_norm(net, "x", 512)
    pr, y = prelu(net, y, 512)
    halves = []
    for offset in (0, 256):
        halves.append(module("Narrow", v, (256, 1, 1), offset=offset, length=256))
    ya = net.node("Slice", [y, net.const([0], np.int64), net.const([256], np.int64), net.const([1], np.int64)])
    yb = net.node("Slice", [y, net.const([256], np.int64), net.const([512], np.int64), net.const([1], np.int64)])
    # Swapped halves, so that the join is not the identity.
    concat = module("DepthConcat", v, v, modules=[halves[1], halves[0]])
    y = net.node("Concat", [yb, ya], axis=1)
    lin, y = linear(net, y, 512, 512, 128)
    tree = seq(v, (128, 1, 1), [fill(bn, v, v), fill(pr, v, v), concat, lin])
    net.save(tree, v, y, (128, 1, 1))


def runner_probes(folder, rng):
    """Views of the recogniser runners' inputs: the output is the input blob."""
    for name, shape in (("probe_runner_color112", (3, 112, 112)),
                        ("probe_runner_mask", (3, 65, 112)),
                        ("probe_runner_gray200", (1, 200, 200))):
        n = shape[0] * shape[1] * shape[2]
        net = Net(folder, name, rng)
        y = net.node("Reshape", ["x", net.const([1, n, 1, 1], np.int64)])
        net.save(seq(shape, (n, 1, 1), [module("View", shape, (n, 1, 1))]), shape, y, (n, 1, 1))


def pooled_linear(folder, rng, name, shape, outputs, bias=None, view=None):
    """The whole input averaged to (c, 1, 1), then a Linear to `outputs`
    channels: seeded weights, or, when `bias` is given, zero weights, so
    that the output is `bias` whatever the input; `view` reshapes the
    output."""
    net = Net(folder, name, rng)
    c, rows, cols = shape
    children, y = [], "x"
    if (rows, cols) != (1, 1):
        children.append(module("SpatialAveragePooling", shape, (c, 1, 1), kernel=[rows, cols],
                               step=[rows, cols]))
        y = net.node("AveragePool", [y], kernel_shape=[rows, cols], strides=[rows, cols])
    if bias is None:
        w, b = net.uniform((outputs, c)), net.uniform(outputs)
    else:
        w, b = np.zeros((outputs, c), np.float32), np.asarray(bias, np.float32)
    children.append(module("Linear", (c, 1, 1), (outputs, 1, 1), input_n=c, output_n=outputs,
                           weights=net.weights(w), bias=net.weights(b)))
    y = net.node("Reshape", [y, net.const([1, c], np.int64)])
    y = net.node("Gemm", [y, net.const(w), net.const(b)], transB=1)
    out = (outputs, 1, 1) if view is None else view
    if view is not None:
        children.append(module("View", (outputs, 1, 1), view))
    y = net.node("Reshape", [y, net.const([1] + list(out), np.int64)])
    net.save(seq(shape, out, children), shape, y, out)


# The recognition methods' extraction tests: constant eye-aligned parts
# (part i gives 3 + i values i), main networks of either front, last
# networks of every feature size in use, constant features whose four-bit
# codes are known, and outputs no feature accepts.
QUANTISED = [0.013, 0.017, -0.013, -0.017, 0.2, -0.2]


def extraction_networks(folder, rng):
    grey, colour = (1, 200, 200), (3, 112, 112)
    for i in range(5):
        pooled_linear(folder, rng, "eye_const%d" % i, grey, 3 + i, bias=[i] * (3 + i))
    pooled_linear(folder, rng, "eye_grey200_128", grey, 128)
    pooled_linear(folder, rng, "colour112_128", colour, 128)
    for outputs in (512, 64, 48, 32, 511, 31):
        pooled_linear(folder, rng, "last_128_%d" % outputs, (128, 1, 1), outputs)
    for outputs in (1024, 32):
        pooled_linear(folder, rng, "last_30_%d" % outputs, (30, 1, 1), outputs)
    pooled_linear(folder, rng, "const_128_512", (128, 1, 1), 512,
                  bias=QUANTISED + [0.0] * (512 - len(QUANTISED)))
    for name, outputs, view in (("last_512_rows2", 1024, (512, 2, 1)),
                                ("last_512_cols2", 1024, (512, 1, 2)),
                                ("last_32_rows2", 64, (32, 2, 1)),
                                ("last_32_cols2", 64, (32, 1, 2))):
        pooled_linear(folder, rng, name, (128, 1, 1), outputs, view=view)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(77)
    element_wise(folder, rng)
    structure(folder, rng)
    linears(folder, rng)
    small_network(folder, rng)
    convolutions(folder, rng)
    poolings(folder, rng)
    conv_network(folder, rng)
    bench_networks(folder, rng)
    runner_probes(folder, rng)
    extraction_networks(folder, rng)


if __name__ == "__main__":
    main()
