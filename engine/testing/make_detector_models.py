#!/usr/bin/python3
"""Writes the engine face detectors' test model files into one folder.

    make_detector_models.py OUT_DIR ENGINE_MODEL_WRITE ORT_LINKS ULD_MODELS MASK_RCNN_MODELS
    make_detector_models.py --blf-refa OUT_DIR ENGINE_MODEL_WRITE ORT_LINKS
                            TFLITE_FACE_MODELS BLAZEFACE FLATC SCHEMA
    make_detector_models.py --lbf OUT_DIR ENGINE_MODEL_WRITE DATA_DIR

OUT_DIR receives:
  keys.json           the test key blocks, in the model-key table's format
                      (name -> base64 of 128 bytes), from a fixed seed
  keys/NAME.key       the same blocks as raw bytes, for the container tool
  uld/partN.enc       ULD parts 1 to 3 on the real networks of ULD_MODELS
                      (uld_320x240.onnx, uld_640x480.onnx, uld_1280x960.onnx):
                      the face network, and the same network once more as the
                      mask network (no public mask network exists)
  uld_const/partN.enc ULD parts of constant networks, each giving one face at
                      a place of its own; uld_const/faces.json holds, per
                      part and network, the face the detector must decode
                      (x1, y1, x2, y2 as fractions of the input, score)
  uld_bad/NAME.enc    parts the detector must refuse, or read with a key of
                      another part
  rfd/rfd-test.bin    the two-stage region detector's model file: the
                      backbone and head networks of MASK_RCNN_MODELS (written
                      by make_mask_rcnn_test_models.py) with the settings
                      they were made for, enciphered under the key block of
                      the file's own name
  rfd_bad/NAME.bin    region detector files the detector must refuse, each
                      under the same key

A ULD part is two AdapterONNX containers (input (3, H, W), output (6, 1, N)),
the face network's then the mask network's, enciphered as one RC4 stream from
the first byte under the part's key: the tool writes the face container, then
the mask container with --prefix (the face container) and --key-file.

The second form, run after the first, writes the BLF models
(blf_detector_models.py) and the Retinaface models
(retinaface_detector_models.py) under the keys the first wrote. The third
writes the random-forest detector's files (lbf_detector_models.py), with the
committed mean shapes of DATA_DIR.

Run with the system python3 (Debian's python3-onnx, python3-numpy).
"""
import base64
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from make_uld_models import priors  # noqa: E402  (the detector's priors, as it computes them)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_mask_rcnn_test_models as region  # noqa: E402  (the networks' settings)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "processing",
                                "testing", "inference"))
from make_test_models import rc4  # noqa: E402

SIZES = {1: (320, 240), 2: (640, 480), 3: (1280, 960)}
ULD_KEYS = ["uld-part1", "uld-part2", "uld-part3"]
BLF_KEYS = ["blf-front", "blf-back"]
REFA_KEYS = ["refa-a"]
RFD_KEY = "rfd-test.bin"  # the model file's name is its key block's name
OTHER_KEY = "other"

# Where each constant part puts its faces: (centre x, centre y) as fractions
# of the input, the prior size index within the level, and the raw score.
# Faces of different parts and networks lie apart, so that no suppression
# merges them. The mask network's raw score is above 1: the decoder clips it.
FACE_SCORE = 0.75
MASK_SCORE = 1.25
OFFSETS = (0.5, -0.5, 0.25, -0.25)  # dx, dy, dw, dh
PLACES = {1: {"face": (0.15, 0.2), "mask": (0.85, 0.2)},
          2: {"face": (0.15, 0.5), "mask": (0.85, 0.5)},
          3: {"face": (0.15, 0.8), "mask": (0.85, 0.8)}}
# A prior of 48 input pixels at 320 x 240, 96 at 640 x 480, 192 at 1280 x 960:
# the same fraction of the picture whatever the part.
PRIOR_SIZE = {1: 48, 2: 96, 3: 192}


def test_key(name):
    """128 bytes from a fixed seed."""
    seed = ("lantrix detector test key " + name).encode()
    return hashlib.sha512(seed + b"/0").digest() + hashlib.sha512(seed + b"/1").digest()


def save_onnx(path, width, height, table, channels=3):
    """A network whose output is `table` ([N, 6]) whatever its input."""
    count = table.shape[0]
    nodes = [
        helper.make_node("ReduceMean", ["frame"], ["mean"], keepdims=0),
        helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
        helper.make_node("Add", ["table", "nothing"], ["detections"]),
    ]
    inits = [numpy_helper.from_array(table.reshape(1, count, 6).astype(np.float32), "table"),
             numpy_helper.from_array(np.array(0, dtype=np.float32), "zero")]
    graph = helper.make_graph(
        nodes, "uld_constant",
        [helper.make_tensor_value_info("frame", TensorProto.FLOAT, [1, height, width, channels])],
        [helper.make_tensor_value_info("detections", TensorProto.FLOAT, [1, count, 6])], inits)
    model = helper.make_model(graph, producer_name="lantrix-tests",
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def decoded(prior, offsets, score):
    """The face the detector decodes from one prior, in float32 as it does."""
    f32 = np.float32
    pcx, pcy, pw, ph = (f32(v) for v in prior)
    dx, dy, dw, dh = (f32(v) for v in offsets)
    cx = pcx + dx * f32(0.1) * pw
    cy = pcy + dy * f32(0.1) * ph
    w = np.exp(dw * f32(0.2)) * pw
    h = np.exp(dh * f32(0.2)) * ph
    values = [cx - w / f32(2), cy - h / f32(2), cx + w / f32(2), cy + h / f32(2), f32(score)]
    return [float(min(max(v, f32(0)), f32(1))) for v in values]


def constant_table(part, network):
    """The output table of a constant network and the face it gives."""
    width, height = SIZES[part]
    table = priors(width, height)
    wanted_x, wanted_y = PLACES[part][network]
    size = PRIOR_SIZE[part]
    matches = [i for i, p in enumerate(table) if abs(p[2] * width - size) < 1e-3]
    index = min(matches, key=lambda i: (table[i][0] - wanted_x) ** 2 + (table[i][1] - wanted_y) ** 2)
    score = FACE_SCORE if network == "face" else MASK_SCORE
    out = np.zeros((len(table), 6), dtype=np.float32)
    out[index] = [0.0, score] + list(OFFSETS)
    return out, decoded(table[index], OFFSETS, score)


class Writer:
    def __init__(self, folder, tool, links, work):
        self.folder, self.tool, self.links, self.work = folder, tool, links, work
        self.env = dict(os.environ, VUD_ONNXRUNTIME_DIRS=links)

    def container(self, onnx_path, width, height, count, channels=3):
        """A description of an AdapterONNX container over a model."""
        name = os.path.join(self.work, os.path.basename(onnx_path) + ".json")
        with open(name, "w") as f:
            json.dump({"network": {"class": "AdapterONNX", "input": [channels, height, width],
                                   "output": [6, 1, count], "model": os.path.abspath(onnx_path)}},
                      f)
        return name

    def part(self, out, face, mask, key):
        """Writes two container descriptions as one part enciphered with key."""
        first = os.path.join(self.work, "face.model")
        self.run([face, first])
        self.run(["--prefix", first, "--key-file", self.key_file(key), mask, out + ".part"])
        os.replace(out + ".part", out)

    def with_header(self, out, head, description, key):
        """Writes the header bytes, then the container, enciphered as one
        under key."""
        prefix = out + ".head"
        with open(prefix, "wb") as f:
            f.write(head)
        self.run(["--prefix", prefix, "--key-file", self.key_file(key), description, out + ".part"])
        os.remove(prefix)
        os.replace(out + ".part", out)

    def key_file(self, name):
        return os.path.join(self.folder, "keys", name + ".key")

    def run(self, args):
        subprocess.run([self.tool, "--library-path", self.links] + args, check=True, env=self.env)


# ---- The two-stage region detector's model file.

# The block digest's constants, those of the engine's integrity header.
BLOCK_MULTIPLIERS = (0x6c8e9cf5, 0x3a1f5c27, 0x9b04d6e3, 0x4f7a2b19)
BLOCK_WEIGHTS = (0x2d35c3a7, 0x71b8e40b, 0x0e96f5d1, 0x5c4a1b63)


def block_digest(data):
    """Four lanes: lane = lane * multiplier + signed byte * weight, mod 2^32."""
    lanes = [0, 0, 0, 0]
    for byte in data:
        signed = byte - 256 if byte >= 128 else byte
        for k in range(4):
            lanes[k] = (lanes[k] * BLOCK_MULTIPLIERS[k] + signed * BLOCK_WEIGHTS[k]) & 0xFFFFFFFF
    return lanes


def region_fields(backbone, head, **changes):
    """The file's fields in order, as (struct format, value) pairs; `changes`
    replaces a field or a block's part (count, data, digest)."""
    h = region.HEADER
    f = dict(label0=0x8f12cff7, height=region.INPUT, width=region.INPUT, scales=region.SCALES,
             ratios=region.RATIOS, stride=1, pre=h["pre_nms"], post=h["post_nms"], rpn_nms=h["rpn_nms"],
             head_max=h["head_max"], head_nms=h["head_nms"], head_min=h["head_min_score"], classes=h["classes"],
             label1=0xb9c9433f, label2=0xa7131c05, label3=0x69fda579)
    for name, data in (("backbone", backbone), ("head", head)):
        f[name + "_count"], f[name + "_data"], f[name + "_digest"] = len(data), data, block_digest(data)
    f.update(changes)
    out = [("<I", f["label0"]), ("<i", f["height"]), ("<i", f["width"]), ("<i", len(f["scales"]))]
    out += [("<f", v) for v in f["scales"]] + [("<i", len(f["ratios"]))] + [("<f", v) for v in f["ratios"]]
    out += [("<i", f["stride"]), ("<i", f["pre"]), ("<i", f["post"]), ("<f", f["rpn_nms"]),
            ("<i", f["head_max"]), ("<f", f["head_nms"]), ("<f", f["head_min"]), ("<i", f["classes"])]
    for label, name in (("label1", "backbone"), ("label2", "head")):
        out += [("<I", f[label]), ("<i", f[name + "_count"]), ("%ds" % len(f[name + "_data"]), f[name + "_data"])]
        out += [("<I", lane) for lane in f[name + "_digest"]]
    return out + [("<I", f["label3"])]


def write_region_file(path, fields, key, upto=None):
    """The fields (the first `upto` of them), enciphered from the first byte."""
    plain = b"".join(struct.pack(fmt, value) for fmt, value in fields[:upto])
    with open(path, "wb") as f:
        f.write(rc4(key, plain))


def region_detector_files(folder, networks):
    def read(name):
        with open(os.path.join(networks, name), "rb") as f:
            return f.read()
    backbone, head = read("backbone.tflite"), read("head.tflite")
    key = test_key(RFD_KEY)
    os.makedirs(os.path.join(folder, "rfd"), exist_ok=True)
    os.makedirs(os.path.join(folder, "rfd_bad"), exist_ok=True)
    write_region_file(os.path.join(folder, "rfd", RFD_KEY), region_fields(backbone, head), key)

    def changed_lane(lane):
        digest = block_digest(head)
        digest[lane] ^= 1
        return digest
    broken_head = bytearray(head)
    broken_head[len(head) // 2] ^= 0x40
    bad = {
        # The wrong first integer alone: nothing else can be read.
        "label0": (region_fields(backbone, head, label0=0x8f12cff6), 1),
        "height0": (region_fields(backbone, head, height=0), None),
        "width0": (region_fields(backbone, head, width=0), None),
        "scales0": (region_fields(backbone, head, scales=[]), None),
        "ratios0": (region_fields(backbone, head, ratios=[]), None),
        "label1": (region_fields(backbone, head, label1=0xb9c9433e), None),
        "label2": (region_fields(backbone, head, label2=0xa7131c04), None),
        "label3": (region_fields(backbone, head, label3=0x69fda578), None),
        "empty_block": (region_fields(backbone, head, backbone_count=0, backbone_data=b""), None),
        "beyond_file": (region_fields(backbone, head, backbone_count=1 << 30), None),
        "changed_byte": (region_fields(backbone, head, head_data=bytes(broken_head)), None),
        "classes1": (region_fields(backbone, head, classes=1), None),
        "classes_negative": (region_fields(backbone, head, classes=-1), None),
        "head_without_box": (region_fields(backbone, read("head_no_box.tflite")), None),
    }
    for lane in range(4):
        bad["lane%d" % lane] = (region_fields(backbone, head, head_digest=changed_lane(lane)), None)
    for name, (fields, upto) in bad.items():
        write_region_file(os.path.join(folder, "rfd_bad", name + ".bin"), fields, key, upto)


def blf_refa(folder, tool, links, tflite_models, blazeface, flatc, schema):
    import blf_detector_models
    import retinaface_detector_models
    with tempfile.TemporaryDirectory() as work:
        w = Writer(folder, tool, links, work)
        blf_detector_models.write(w, folder, work, tflite_models, blazeface)
        retinaface_detector_models.write(w, folder, work, flatc, schema)


def main():
    if sys.argv[1] == "--blf-refa":
        blf_refa(*sys.argv[2:9])
        return
    if sys.argv[1] == "--lbf":
        import lbf_detector_models
        lbf_detector_models.write(*sys.argv[2:5])
        return
    folder, tool, links, uld_models, mask_rcnn_models = sys.argv[1:6]
    os.makedirs(os.path.join(folder, "keys"), exist_ok=True)
    for sub in ("uld", "uld_const", "uld_bad"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    blocks = {}
    for name in ULD_KEYS + BLF_KEYS + REFA_KEYS + [RFD_KEY, OTHER_KEY]:
        with open(os.path.join(folder, "keys", name + ".key"), "wb") as f:
            f.write(test_key(name))
        if name != OTHER_KEY:
            blocks[name] = base64.b64encode(test_key(name)).decode()
    with open(os.path.join(folder, "keys.json"), "w") as f:
        json.dump(blocks, f, indent=1)
    region_detector_files(folder, mask_rcnn_models)

    with tempfile.TemporaryDirectory() as work:
        w = Writer(folder, tool, links, work)
        # The real networks, each as face and as mask network.
        for part, (width, height) in SIZES.items():
            real = os.path.join(uld_models, "uld_%dx%d.onnx" % (width, height))
            description = w.container(real, width, height, len(priors(width, height)))
            w.part(os.path.join(folder, "uld", "part%d.enc" % part), description, description,
                   ULD_KEYS[part - 1])

        # Constant networks with one known face each.
        faces = {}
        made = {}
        for part, (width, height) in SIZES.items():
            faces["part%d" % part] = {}
            for network in ("face", "mask"):
                table, face = constant_table(part, network)
                path = os.path.join(work, "const%d_%s.onnx" % (part, network))
                save_onnx(path, width, height, table)
                made[(part, network)] = w.container(path, width, height, len(table))
                faces["part%d" % part][network] = face
            w.part(os.path.join(folder, "uld_const", "part%d.enc" % part), made[(part, "face")],
                   made[(part, "mask")], ULD_KEYS[part - 1])
        with open(os.path.join(folder, "uld_const", "faces.json"), "w") as f:
            json.dump(faces, f, indent=1)

        # Parts to refuse: one value short of 6 per prior in either network,
        # networks of two input sizes, an input width without a prior table,
        # a grey input; and a good part under another key.
        short = os.path.join(work, "short.onnx")
        save_onnx(short, 320, 240, np.zeros((4419, 6), dtype=np.float32))
        short = w.container(short, 320, 240, 4419)
        odd = os.path.join(work, "width300.onnx")
        save_onnx(odd, 300, 240, np.zeros((4420, 6), dtype=np.float32))
        odd = w.container(odd, 300, 240, 4420)
        grey = os.path.join(work, "grey.onnx")
        save_onnx(grey, 320, 240, np.zeros((4420, 6), dtype=np.float32), channels=1)
        grey = w.container(grey, 320, 240, 4420, channels=1)
        bad = os.path.join(folder, "uld_bad")
        face1, mask1, face2 = made[(1, "face")], made[(1, "mask")], made[(2, "face")]
        w.part(os.path.join(bad, "short_face.enc"), short, mask1, ULD_KEYS[0])
        w.part(os.path.join(bad, "short_mask.enc"), face1, short, ULD_KEYS[0])
        w.part(os.path.join(bad, "two_sizes.enc"), face1, face2, ULD_KEYS[0])
        w.part(os.path.join(bad, "width300.enc"), odd, odd, ULD_KEYS[0])
        w.part(os.path.join(bad, "grey.enc"), grey, grey, ULD_KEYS[0])
        w.part(os.path.join(bad, "other_key.enc"), face1, mask1, OTHER_KEY)


if __name__ == "__main__":
    main()
