#!/usr/bin/python3
"""Writes the small ONNX models of the engine's ONNX adapter tests into one
folder, NAME.onnx each: models that hand their input through, and models
whose inputs or outputs the adapter must refuse.

    make_engine_onnx_models.py OUT_DIR

Run with the system python3 (Debian's python3-onnx).
"""
import os
import sys

import onnx
from onnx import TensorProto, helper

F, I = TensorProto.FLOAT, TensorProto.INT32


def save(folder, name, nodes, inputs, outputs, inits=()):
    graph = helper.make_graph(nodes, name,
                              [helper.make_tensor_value_info(n, t, s) for n, t, s in inputs],
                              [helper.make_tensor_value_info(n, t, s) for n, t, s in outputs],
                              list(inits))
    model = helper.make_model(graph, producer_name="lantrix-tests",
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, name + ".onnx"))


def through(folder, name, shape, out_shape=None):
    save(folder, name, [helper.make_node("Identity", ["x"], ["y"])],
         [("x", F, shape)], [("y", F, out_shape or shape)])


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    through(folder, "through_3_112_112", [1, 3, 112, 112])
    through(folder, "through_1_192_196", [1, 1, 192, 196])
    through(folder, "through_3_112_111", [1, 112, 111, 3])
    through(folder, "through_batch_open", ["n", 2, 3, 4])
    through(folder, "through_small", [1, 2, 3, 4])
    through(folder, "input_3d", [1, 3, 4])
    through(folder, "input_5d", [1, 1, 2, 3, 4])
    # Which channels Compress keeps is data, so the output's second
    # dimension stays open.
    keep = helper.make_tensor("keep", TensorProto.BOOL, [2], [True, True])
    save(folder, "output_open", [helper.make_node("Compress", ["x", "keep"], ["y"], axis=1)],
         [("x", F, [1, 2, 3, 4])], [("y", F, [1, "k", 3, 4])], [keep])
    save(folder, "input_int", [helper.make_node("Cast", ["x"], ["y"], to=F)],
         [("x", I, [1, 2, 3, 4])], [("y", F, [1, 2, 3, 4])])
    save(folder, "output_int", [helper.make_node("Cast", ["x"], ["y"], to=I)],
         [("x", F, [1, 2, 3, 4])], [("y", I, [1, 2, 3, 4])])
    save(folder, "output_batch2", [helper.make_node("Concat", ["x", "x"], ["y"], axis=0)],
         [("x", F, [1, 2, 3, 4])], [("y", F, [2, 2, 3, 4])])
    save(folder, "two_inputs", [helper.make_node("Add", ["x", "z"], ["y"])],
         [("x", F, [1, 2, 3, 4]), ("z", F, [1, 2, 3, 4])], [("y", F, [1, 2, 3, 4])])


if __name__ == "__main__":
    main()
