#!/usr/bin/python3
"""Writes the single-image liveness estimators' test files into the test
engine root, with tools/engine_model_write:

  keys.json                  the root's key table: the detector tests' blocks
                             (the region detector's "rfd-test.bin" among
                             them), the landmark fitters' blocks
                             ("landmark_fitter[i]", FITTER_KEYS/NAME.key)
                             and test blocks "liveness_2d_v2" and
                             "ir_liveness_model" (fixed seeds)
  share/liveness_2d/NAME.bin two network containers one after the other,
                             enciphered as one stream under "liveness_2d_v2":
    constant     logits (0, ln 3, 0) whatever the input: live class 0.6
    third        logits (0, 0, 0): every class exactly 1/3
    nan          a not-a-number bias
    input96      networks of input 3 x 96 x 96
    two_values   networks of two outputs
    single       the first network alone
    plain        the constant pair, not enciphered
    real         tools/make_face_models.py's fr_liveness.onnx behind
                 liveness_front.onnx, as both networks (the real system's two
                 differ by scale; this pair is one network twice); only when
                 that network has been made
  share/quality_model/NAME.bin
                             the per-factor quality models' networks, one
                             container each, not enciphered (read by path):
    c200_OUT     3 x 200 x 200 -> OUT (1.2, 0.7, -0.1, 0.4, 0.25)
    nan200       3 x 200 x 200 -> not a number
    fne112       3 x 112 x 112 -> 0.5
    destr        3 x 90 x 68 -> 0.3
    c4x200       4 x 200 x 200 -> 0.5
    c199x200     3 x 199 x 200 -> 0.5
  share/depth_liveness/NAME.bin
                             depth networks of input 1 x 64 x 64 behind the
                             depth model's records (crop 64 x 64, eyes (20,
                             24) and (44, 24), target median 500 mm, window
                             200 mm), not enciphered:
    ln3          outputs (ln 3, 0, 0, 0, 0, 0): live probability 0.75
    half         outputs all 0: live probability 0.5
    big          outputs (1000, 0, ...)
    nan          a not-a-number first output
    two_outputs  a network of 2 outputs
    bad_start, bad_network_label, bad_end
                 each label wrong
    uneven_eyes  the right eye one row lower
    input_64x60  a network of input 1 x 64 x 60
    cut          the ln3 file cut inside the network
  share/ir_liveness/NAME.bin one network container of input 3 x 112 x 112,
                             enciphered under "ir_liveness_model":
    fake03, fake05, fake07
                 fake scores 0.3, 0.5 and 0.7 whatever the input
    nan          a not-a-number score
    mean         the mean input value / 255
    input96      a network of input 3 x 96 x 96
  share/liveness_2d/liveness_front.onnx
                             the front: an 80 x 80 crop as the engine passes
                             it (rows of B, G, R floats) to the network's
                             [1, 3, 128, 128] red, green, blue planes,
                             bilinear

    make_liveness_test_models.py ROOT TOOL ORT_LINKS DETECTOR_KEYS FACE_MODELS FITTER_KEYS

Run with the system python3 (Debian's python3-onnx and python3-numpy).
"""
import base64
import hashlib
import json
import math
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
from onnx import TensorProto, helper, numpy_helper, save_model

KEY_NAMES = ["liveness_2d_v2", "ir_liveness_model"]
SIDE = 80
CLASSES = 3
QUALITY_NETWORKS = [
    ("c200_" + str(v), (3, 200, 200), v) for v in (1.2, 0.7, -0.1, 0.4, 0.25)] + [
    ("nan200", (3, 200, 200), float("nan")),
    ("fne112", (3, 112, 112), 0.5),
    ("destr", (3, 90, 68), 0.3),
    ("c4x200", (4, 200, 200), 0.5),
    ("c199x200", (3, 199, 200), 0.5),
]


def test_key(name):
    """128 bytes from a fixed seed."""
    seed = ("lantrix liveness test key " + name).encode()
    return hashlib.sha512(seed + b"/0").digest() + hashlib.sha512(seed + b"/1").digest()


def constant_network(work, name, bias, side=SIDE, shape=None, channels=3, cols=None, weight=0.0):
    """A description whose output is `bias` whatever its input: `shape`
    (channels, rows, cols), else channels x side x cols (cols defaults to
    side); a View and a Linear of zero weights, so that a not-a-number input
    gives not-a-number. Another `weight` adds that times the input's sum."""
    shape = list(shape or (channels, side, side if cols is None else cols))
    n = shape[0] * shape[1] * shape[2]
    weights = os.path.join(work, name + ".w.f32")
    biases = os.path.join(work, name + ".b.f32")
    with open(weights, "wb") as f:
        f.write(struct.pack("<f", weight) * (n * len(bias)))
    with open(biases, "wb") as f:
        f.write(struct.pack("<%df" % len(bias), *bias))
    net = {"class": "Sequential", "input": shape, "output": [len(bias), 1, 1], "modules": [
        {"class": "View", "input": shape, "output": [n, 1, 1]},
        {"class": "Linear", "input": [n, 1, 1], "output": [len(bias), 1, 1], "input_n": n,
         "output_n": len(bias), "weights": os.path.basename(weights), "bias": os.path.basename(biases)}]}
    description = os.path.join(work, name + ".json")
    with open(description, "w") as f:
        json.dump({"network": net}, f)
    return description


def front_model(path):
    """[1, 80, 80, 3] B, G, R rows -> [1, 3, 128, 128] R, G, B planes."""
    nodes = [
        helper.make_node("Transpose", ["crop"], ["planes"], perm=[0, 3, 1, 2]),
        # Split and Concat: OpenCV's dnn module (the tests' reference) cannot
        # read a Gather of three indices.
        helper.make_node("Split", ["planes"], ["b", "g", "r"], axis=1, split=[1, 1, 1]),
        helper.make_node("Concat", ["r", "g", "b"], ["rgb"], axis=1),
        helper.make_node("Resize", ["rgb", "roi", "scales"], ["image"], mode="linear",
                         coordinate_transformation_mode="half_pixel"),
    ]
    initializers = [numpy_helper.from_array(np.zeros(0, np.float32), "roi"),
                    numpy_helper.from_array(np.array([1, 1, 1.6, 1.6], np.float32), "scales")]
    graph = helper.make_graph(
        nodes, "liveness_front",
        [helper.make_tensor_value_info("crop", TensorProto.FLOAT, [1, SIDE, SIDE, 3])],
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 128, 128])], initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    save_model(model, path)


def real_network(work, front, network):
    description = os.path.join(work, "real.json")
    net = {"class": "Sequential", "input": [3, SIDE, SIDE], "output": [CLASSES, 1, 1], "modules": [
        {"class": "AdapterONNX", "input": [3, SIDE, SIDE], "output": [3, 128, 128],
         "model": os.path.abspath(front)},
        {"class": "AdapterONNX", "input": [3, 128, 128], "output": [CLASSES, 1, 1],
         "model": os.path.abspath(network)}]}
    with open(description, "w") as f:
        json.dump({"network": net}, f)
    return description


class Writer:
    def __init__(self, tool, links, work, key_file):
        self.tool, self.links, self.work, self.key_file = tool, links, work, key_file
        self.env = dict(os.environ, VUD_ONNXRUNTIME_DIRS=links)

    def run(self, args):
        subprocess.run([self.tool, "--library-path", self.links] + args, check=True, env=self.env)

    def pair(self, out, first, second, keyed=True):
        """The two descriptions' containers as one file, enciphered from its
        first byte when `keyed`; `second` None writes the first alone."""
        head = os.path.join(self.work, "first.model")
        if second is None:
            args = [first, out + ".part"]
            if keyed:
                args = ["--key-file", self.key_file] + args
        else:
            self.run([first, head])
            args = ["--prefix", head, second, out + ".part"]
            if keyed:
                args = ["--key-file", self.key_file] + args
        self.run(args)
        os.replace(out + ".part", out)


DEPTH_START, DEPTH_NETWORK, DEPTH_END = 0x520A6AC4, 0x3093D33F, 0x9582D4B2


def depth_model(writer, work, out, bias, labels=(DEPTH_START, DEPTH_NETWORK, DEPTH_END),
                eyes=(20.0, 24.0, 44.0, 24.0), cols=64, cut=False):
    """The depth model records around a constant network of one channel."""
    name = os.path.basename(out)
    container = os.path.join(work, name + ".model")
    writer.run([constant_network(work, name, bias, side=64, channels=1, cols=cols), container])
    with open(container, "rb") as f:
        network = f.read()
    if cut:
        network = network[:len(network) // 2]
    head = struct.pack("<Iii4fffI", labels[0], 64, 64, *eyes, 500.0, 200.0, labels[1])
    tail = b"" if cut else struct.pack("<I", labels[2])
    with open(out + ".part", "wb") as f:
        f.write(head + network + tail)
    os.replace(out + ".part", out)


def depth_models(writer, work, folder):
    os.makedirs(folder, exist_ok=True)
    rest = [0.0] * 4
    at = lambda name: os.path.join(folder, name + ".bin")
    depth_model(writer, work, at("ln3"), [math.log(3.0), 0.0] + rest)
    depth_model(writer, work, at("half"), [0.0, 0.0] + rest)
    depth_model(writer, work, at("big"), [1000.0, 0.0] + rest)
    depth_model(writer, work, at("nan"), [float("nan"), 0.0] + rest)
    depth_model(writer, work, at("two_outputs"), [math.log(3.0), 0.0])
    depth_model(writer, work, at("bad_start"), [0.0] * 6, labels=(0x520A6AC5, DEPTH_NETWORK, DEPTH_END))
    depth_model(writer, work, at("bad_network_label"), [0.0] * 6,
                labels=(DEPTH_START, 0x3093D330, DEPTH_END))
    depth_model(writer, work, at("bad_end"), [0.0] * 6, labels=(DEPTH_START, DEPTH_NETWORK, 0))
    depth_model(writer, work, at("uneven_eyes"), [0.0] * 6, eyes=(20.0, 24.0, 44.0, 25.0))
    depth_model(writer, work, at("input_64x60"), [0.0] * 6, cols=60)
    depth_model(writer, work, at("cut"), [0.0] * 6, cut=True)


IR_SIDE = 112


def ir_models(tool, links, work, folder):
    os.makedirs(folder, exist_ok=True)
    key_file = os.path.join(work, "ir_liveness_model.key")
    with open(key_file, "wb") as f:
        f.write(test_key("ir_liveness_model"))
    w = Writer(tool, links, work, key_file)
    at = lambda name: os.path.join(folder, name + ".bin")
    for name, score in (("fake03", 0.3), ("fake05", 0.5), ("fake07", 0.7), ("nan", float("nan"))):
        w.pair(at(name), constant_network(work, "ir_" + name, [score], side=IR_SIDE), None)
    n = 3 * IR_SIDE * IR_SIDE
    mean = constant_network(work, "ir_mean", [0.0], side=IR_SIDE, weight=1.0 / (255.0 * n))
    w.pair(at("mean"), mean, None)
    w.pair(at("input96"), constant_network(work, "ir_input96", [0.3], side=96), None)


def main():
    root, tool, links, detector_keys, face_models, fitter_keys = sys.argv[1:7]
    folder = os.path.join(root, "share", "liveness_2d")
    os.makedirs(folder, exist_ok=True)
    with open(detector_keys) as f:
        blocks = json.load(f)
    for index in range(3):
        name = "landmark_fitter[%d]" % index
        with open(os.path.join(fitter_keys, name + ".key"), "rb") as f:
            blocks[name] = base64.b64encode(f.read()).decode()
    for name in KEY_NAMES:
        blocks[name] = base64.b64encode(test_key(name)).decode()
    with open(os.path.join(root, "keys.json.part"), "w") as f:
        json.dump(blocks, f, indent=1)
    os.replace(os.path.join(root, "keys.json.part"), os.path.join(root, "keys.json"))

    with tempfile.TemporaryDirectory() as work:
        key_file = os.path.join(work, "liveness_2d_v2.key")
        with open(key_file, "wb") as f:
            f.write(test_key("liveness_2d_v2"))
        w = Writer(tool, links, work, key_file)
        live = constant_network(work, "live", [0.0, math.log(3.0), 0.0])
        w.pair(os.path.join(folder, "constant.bin"), live, live)
        w.pair(os.path.join(folder, "plain.bin"), live, live, keyed=False)
        w.pair(os.path.join(folder, "single.bin"), live, None)
        third = constant_network(work, "third", [0.0, 0.0, 0.0])
        w.pair(os.path.join(folder, "third.bin"), third, third)
        nan = constant_network(work, "nan", [0.0, float("nan"), 0.0])
        w.pair(os.path.join(folder, "nan.bin"), nan, nan)
        big = constant_network(work, "input96", [0.0, 0.0, 0.0], side=96)
        w.pair(os.path.join(folder, "input96.bin"), big, big)
        two = constant_network(work, "two_values", [0.0, 0.0])
        w.pair(os.path.join(folder, "two_values.bin"), two, two)

        quality = os.path.join(root, "share", "quality_model")
        os.makedirs(quality, exist_ok=True)
        for name, shape, value in QUALITY_NETWORKS:
            net = constant_network(work, name, [value], shape=shape)
            w.pair(os.path.join(quality, name + ".bin"), net, None, keyed=False)
        depth_models(w, work, os.path.join(root, "share", "depth_liveness"))
        ir_models(tool, links, work, os.path.join(root, "share", "ir_liveness"))

        front = os.path.join(folder, "liveness_front.onnx")
        front_model(front)
        network = os.path.join(face_models, "fr_liveness.onnx")
        if os.path.exists(network):
            real = real_network(work, front, network)
            w.pair(os.path.join(folder, "real.bin"), real, real)


if __name__ == "__main__":
    main()
