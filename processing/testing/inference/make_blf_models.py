#!/usr/bin/python3
"""Wraps the two BLF face networks (ONNX files that scripts/setup.sh fetches)
into the face detector's model files.

    make_blf_models.py NETWORK_DIR OUT_DIR

Writes OUT_DIR/blf_front.model (128 x 128) and OUT_DIR/blf_back.model
(256 x 256), each laid out as:
    u32 0x8034DBE2, u32 L, L bytes of ONNX network, u32 C, C anchors of four
    float32 (x centre, y centre, vertical scale, horizontal scale)
all little-endian. The network is changed in two places:
  - its input takes the planar tensor the detector writes (three planes of
    H x W, although the input is declared [1, H, W, 3]) and reorders it to
    the channels-last layout the network was trained on;
  - its four heads (scores and boxes of the 16 x 16 grid, then of the 8 x 8
    grid) are joined into boxes [1, 896, 16] and scores [1, 896, 1], in
    anchor order, boxes first.
The anchors are the cell centres of a 16 x 16 grid with 2 anchors per cell,
then of an 8 x 8 grid with 6 per cell, scales 1.
Run with the system python3 (Debian's python3-onnx and python3-numpy).
"""
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SIGNATURE = 0x8034DBE2
NETWORKS = {
    "blf_front": ("face_detection_front_128x128_barracuda.onnx", 128),
    "blf_back": ("face_detection_back_256x256_barracuda.onnx", 256),
}


def anchors():
    rows = []
    for grid, per_cell in ((16, 2), (8, 6)):
        for y in range(grid):
            for x in range(grid):
                for _ in range(per_cell):
                    rows.append(((x + 0.5) / grid, (y + 0.5) / grid, 1.0, 1.0))
    return np.array(rows, dtype=np.float32)


def head_outputs(graph):
    """(scores, boxes) output names, each ordered 512 then 384 anchors."""
    by_shape = {}
    for output in graph.output:
        dims = tuple(d.dim_value for d in output.type.tensor_type.shape.dim)
        by_shape[dims] = output.name
    return ([by_shape[(1, 512, 1)], by_shape[(1, 384, 1)]],
            [by_shape[(1, 512, 16)], by_shape[(1, 384, 16)]])


def wrap(source, side):
    model = onnx.load(source)
    graph = model.graph
    (network_input,) = [i for i in graph.input
                        if i.name not in {t.name for t in graph.initializer}]
    scores, boxes = head_outputs(graph)
    nodes = [
        helper.make_node("Reshape", ["planar", "planar_shape"], ["planes"]),
        helper.make_node("Transpose", ["planes"], [network_input.name], perm=[0, 2, 3, 1]),
    ] + list(graph.node) + [
        helper.make_node("Concat", boxes, ["boxes"], axis=1),
        helper.make_node("Concat", scores, ["scores"], axis=1),
    ]
    initializers = list(graph.initializer) + [
        numpy_helper.from_array(np.array([1, 3, side, side], dtype=np.int64), "planar_shape")]
    wrapped = helper.make_graph(
        nodes, graph.name,
        [helper.make_tensor_value_info("planar", TensorProto.FLOAT, [1, side, side, 3])],
        [helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, 896, 16]),
         helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 896, 1])],
        initializers, value_info=list(graph.value_info))
    out = helper.make_model(wrapped, opset_imports=model.opset_import,
                            producer_name="lantrix-blf-wrap")
    out.ir_version = model.ir_version
    onnx.checker.check_model(out)
    return out.SerializeToString()


def main():
    source_dir, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    table = anchors()
    for name, (file, side) in NETWORKS.items():
        network = wrap(os.path.join(source_dir, file), side)
        data = (struct.pack("<II", SIGNATURE, len(network)) + network +
                struct.pack("<I", len(table)) + table.astype("<f4").tobytes())
        with open(os.path.join(out_dir, name + ".model"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
