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


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(77)
    element_wise(folder, rng)
    structure(folder, rng)
    linears(folder, rng)
    small_network(folder, rng)


if __name__ == "__main__":
    main()
