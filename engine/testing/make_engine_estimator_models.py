#!/usr/bin/python3
"""Writes the engine attribute estimators' test model files into one folder
(the test engine root's share/facerec/estimators/).

    make_engine_estimator_models.py OUT_DIR ENGINE_MODEL_WRITE ORT_LINKS [HUMAN_MODELS_DIR]
    make_engine_estimator_models.py --gender-reference HUMAN_MODELS_DIR CROP
    make_engine_estimator_models.py --emotion-reference HUMAN_MODELS_DIR CROP
    make_engine_estimator_models.py --age-reference HUMAN_MODELS_DIR CROP

Analyser model files (a header, a network container of the engine's
runtime, a closing code), every one with the eye targets below:
  gender_real.bin        the public gender network of HUMAN_MODELS_DIR (only
                         when given), converted with make_attribute_models.py
                         and wrapped: x [1, 1, 64, 64] grey in [0, 1] -> x * 2 - 1
                         -> the network -> y [1, 2] = (log p_male, log p_female),
                         each probability clipped at 1e-30, so that
                         softmax(y)[0] is the male probability; threshold 0.5
  age_linear.bin         age = 100 x the crop's mean value in [0, 1]
  gender_O0_O1.bin       zero weights and the biases (O0, O1): 0_0, 1000_0,
                         0_1000, all at threshold 0.5; gender_0_0_t049.bin at
                         0.49
  bad/NAME.bin           analysers the loader must refuse: wrong_label,
                         code2_of_age, wrong_code3, cut_in_container,
                         cut_after_container, eye_y_unequal, left_x_zero,
                         three_channels
Emotion model files (a start label, the crop's size and eye targets, a
network label, a network container, an end label):
  emotion_real.bin       the public emotion network of HUMAN_MODELS_DIR (only
                         when given), converted with make_attribute_models.py
                         and wrapped: x [1, 1, 64, 64] grey on 0-255 ->
                         x / 127.5 - 1 -> the network's scores before its own
                         softmax, in the order happy, neutral, angry, surprise
                         -> y [1, 4]; eye targets: the astronaut's eye centres
                         in her bare face box scaled uniformly to width 64
  emotion_NAME.bin       zero weights and constant outputs: record (log 0.1,
                         log 0.6, log 0.2, log 0.1), even (0, 0, 0, 0), two
                         (2, 0, 0, 0), huge (1000, 0, 0, 0), nan (NaN, 0, 0,
                         0), clear (log .62, log .30, log .04, log .04),
                         unclear (log .55, log .40, log .03, log .02), five
                         (five zeros); eyes_20_44 is even with eye targets
                         (20, 24) and (44, 24)
  bad/emotion_NAME.bin   files the loader must refuse: start_label,
                         network_label, end_label, cut_in_container,
                         cut_after_container, eye_y_unequal ((20, 24) and
                         (44, 25)), three_channels
Second-version age networks, enciphered with RC4 under the key block
"age_model_second":
  age_v2.bin             60 x the mean of channel 0 (blue) of a 3 x 112 x 112
                         input (the sum of 60 / 12544 per blue value): a pure
                         blue crop gives 60, a pure red one 0
  age_v2_64.bin          the same over 3 x 64 x 64 (an input the estimator
                         refuses)
Face attribute networks, enciphered with RC4 under the key blocks
"masked_face" and "eyes_openness_v2":
  mask_NAME.bin          3 x 112 x 112 -> 1, zero weights and the constant
                         output 1.7 (1_7), 0.5 (0_5) or NaN (nan)
  mask_mean_g.bin        the mean of channel 1 (G) / 255 of a 3 x 112 x 112
                         input
  mask_96.bin            a constant over 3 x 96 x 96 (an input the model
                         refuses)
  eyes_NAME.bin          1 x 64 x 64 -> 1, zero weights and the constant p
                         0.25 (p0_25), 1 (p1) or -0.5 (m0_5)
  eye_rows.bin           p = the sum of w x over 1 x 64 x 64, w = +1/2048 on
                         the upper 32 rows and -1/2048 on the lower 32
  eyes_48.bin            a constant over 1 x 48 x 48 (refused)
ONNX networks of the processing library's mask module (plain files):
  mask_v2_mean_g.onnx    x [1, 3, 112, 112] -> y [1, 1] = (the mean of
                         channel 1 + 1) / 2: a crop of grey g, normalised by
                         the module, gives g / 255
  mask_v2_two.onnx       the same -> y [1, 2] = (y, 1 - y)
  keys.json              the test key blocks in the model-key table's format
                         (name -> base64 of 128 bytes); keys/NAME.key raw

The second form prints the male probability that the original gender graph
gives (numpy) for CROP, raw 64 x 64 8-bit grey pixels, wrapped as above; the
third prints the four emotion probabilities (happy, neutral, angry,
surprise; the softmax of the wrapped scores) that the original emotion graph
gives for CROP; the fourth prints the years that the original age graph gives
for CROP, raw 64 x 64 8-bit RGB pixels (rows of R, G, B triples: what the
version-3 estimator's age module makes of a sample), on the 0-255 BGR input
the graph takes (make_attribute_models.py's age wrapper does the same).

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
from onnx import TensorProto, helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "processing",
                                "testing", "inference"))
import make_attribute_models as attributes  # noqa: E402  (the gender graph's converter)

GENDER_LABEL, GENDER_CODE_2, GENDER_CODE_3 = 0x7ce4e3be, 0x64fa4789, 0xb3fa2e44
AGE_LABEL, AGE_CODE_2, AGE_CODE_3 = 0x61f35a86, 0xe7b7bb91, 0x4b70625b

SIDE = 64
V2_SIDE = 112
AGE_KEY = "age_model_second"
MASK_KEY = "masked_face"
EYES_KEY = "eyes_openness_v2"
PROBABILITY_FLOOR = 1e-30

# The crop's eye targets: the astronaut's eye centres (FF_LEFT_EYE and
# FF_RIGHT_EYE of the tests' FDA points) where the agent's gender framing
# puts them: her face box with its margin, each side scaled to SIDE, as the
# agent resizes it for the network. Both eyes take their mean height.
EYES = ((203, 101), (246, 103))
FRAMING = (attributes.FACE_BOX[0] - attributes.FACE_MARGIN,
           attributes.FACE_BOX[1] - attributes.FACE_MARGIN,
           attributes.FACE_BOX[2] + attributes.FACE_MARGIN,
           attributes.FACE_BOX[3] + attributes.FACE_MARGIN)


def eye_targets():
    left, top, right, bottom = FRAMING
    x_scale, y_scale = SIDE / (right - left), SIDE / (bottom - top)
    y = ((EYES[0][1] + EYES[1][1]) / 2 - top) * y_scale
    return (EYES[0][0] - left) * x_scale, y, (EYES[1][0] - left) * x_scale, y


def test_key(name):
    """128 bytes from a fixed seed."""
    seed = ("lantrix estimator test key " + name).encode()
    return hashlib.sha512(seed + b"/0").digest() + hashlib.sha512(seed + b"/1").digest()


def header(kind, eyes, threshold=0.5, size=(SIDE, SIDE), code_2=None):
    """An analyser file's fields before its network."""
    lx, ly, rx, ry = eyes
    if kind == "gender":
        head = struct.pack("<If", GENDER_LABEL, threshold)
        code_2 = GENDER_CODE_2 if code_2 is None else code_2
    else:
        head = struct.pack("<I", AGE_LABEL)
        code_2 = AGE_CODE_2 if code_2 is None else code_2
    return head + struct.pack("<iiffffI", size[0], size[1], lx, ly, rx, ry, code_2)


def closing(kind):
    return struct.pack("<I", GENDER_CODE_3 if kind == "gender" else AGE_CODE_3)


class Tool:
    """Writes containers with the project's tool from descriptions made in a
    scratch folder."""

    def __init__(self, tool, links, scratch):
        self.tool, self.links, self.scratch = tool, links, scratch
        self.env = dict(os.environ, VUD_ONNXRUNTIME_DIRS=links)
        self.count = 0

    def floats(self, values):
        self.count += 1
        name = "w%d.bin" % self.count
        np.asarray(values, dtype="<f4").tofile(os.path.join(self.scratch, name))
        return name

    def blue_mean(self, side, factor):
        """factor x the mean of channel 0 of a 3 x side x side input."""
        return self.channel_mean(side, [factor, 0, 0])

    def channel_mean(self, side, weights):
        """The sum of weights[c] x the mean of channel c of a 3 x side x side
        input: two average poolings (16 x 16, then the rest) keep the float
        sums short enough to stay exact to 1e-4, then a Linear that weighs
        the channels."""
        rest = side // 16
        return {"class": "Sequential", "input": [3, side, side], "output": [1, 1, 1], "modules": [
            {"class": "SpatialAveragePooling", "input": [3, side, side], "output": [3, rest, rest],
             "kernel": [16, 16], "step": [16, 16]},
            {"class": "SpatialAveragePooling", "input": [3, rest, rest], "output": [3, 1, 1],
             "kernel": [rest, rest], "step": [rest, rest]},
            {"class": "Linear", "input": [3, 1, 1], "output": [1, 1, 1], "input_n": 3,
             "output_n": 1, "weights": self.floats(weights), "bias": self.floats([0])}]}

    def linear(self, shape, weights, bias):
        """View of `shape` to a vector, then one Linear layer."""
        n = int(np.prod(shape))
        weights = np.asarray(weights, dtype=np.float32).reshape(len(bias), n)
        out = [len(bias), 1, 1]
        return {"class": "Sequential", "input": list(shape), "output": out, "modules": [
            {"class": "View", "input": list(shape), "output": [n, 1, 1]},
            {"class": "Linear", "input": [n, 1, 1], "output": out, "input_n": n,
             "output_n": len(bias), "weights": self.floats(weights),
             "bias": self.floats(bias)}]}

    def write(self, network, out, key_file=None):
        self.count += 1
        description = os.path.join(self.scratch, "net%d.json" % self.count)
        with open(description, "w") as f:
            json.dump({"network": network}, f)
        keyed = ["--key-file", key_file] if key_file else []
        subprocess.run([self.tool, "--library-path", self.links] + keyed + [description, out],
                       check=True, env=self.env)

    def container(self, network):
        out = os.path.join(self.scratch, "c%d.model" % (self.count + 1))
        self.write(network, out)
        with open(out, "rb") as f:
            return f.read()


def write_bytes(path, *parts):
    with open(path, "wb") as f:
        for part in parts:
            f.write(part)


# --- The public gender network, wrapped ------------------------------------------

def gender_graph(network_dir):
    return attributes.Graph(network_dir, "gender")


def wrap_gender(graph):
    conv = attributes.Converter(graph)
    two = conv.constant(np.array(2, dtype=np.float32), "two")
    one = conv.constant(np.array(1, dtype=np.float32), "one")
    centred = conv.add("Sub", [conv.add("Mul", ["x", two], "scale"), one], "centre")
    (probabilities,) = conv.convert(centred, attributes.graph_outputs(graph))
    floor = conv.constant(np.array(PROBABILITY_FLOOR, dtype=np.float32), "floor")
    logs = conv.add("Log", [conv.add("Max", [probabilities, floor], "clip")], "log")
    # The graph gives female first.
    order = conv.constant(np.array([1, 0], dtype=np.int64), "order")
    return gathered_model(conv, "gender_real", logs, order, 2)


def gathered_model(conv, name, values, indices, count):
    """The converted nodes, closed by y [1, count] = values gathered by
    indices on axis 1, as a checked model of input x [1, 1, SIDE, SIDE]."""
    conv.nodes.append(helper.make_node("Gather", [values, indices], ["y"], axis=1))
    onnx_graph = helper.make_graph(
        conv.nodes, name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, SIDE, SIDE])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, count])],
        conv.initializers)
    model = helper.make_model(onnx_graph, producer_name="lantrix-estimators",
                              opset_imports=[helper.make_opsetid("", attributes.OPSET)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def male_probability(graph, crop):
    """The original graph's male probability on an 8-bit grey crop."""
    x = crop.astype(np.float32) * np.float32(1 / 255)
    grey = (x.astype(np.float64) * 2 - 1)[None, :, :, None]
    (probabilities,) = attributes.evaluate(graph, grey, attributes.graph_outputs(graph))
    return float(probabilities.reshape(-1)[1])


# --- The public emotion network, wrapped ------------------------------------------

EMOTION_START, EMOTION_NETWORK, EMOTION_END = 0xac9413a9, 0xc40ea2f2, 0x6ac4c250
# Upstream scores: angry, disgust, fear, happy, sad, surprise, neutral; the
# analyser's outputs: happy, neutral, angry, surprised.
EMOTION_PICK = [3, 6, 0, 5]
# The agent's wrapper feeds the network its bare face box.
BARE_BOX = attributes.FACE_BOX


def emotion_eye_targets():
    """The astronaut's eye centres in the bare box scaled uniformly to width
    SIDE (the analyser's crop is a similarity transform); both eyes take
    their mean height."""
    left, top, right, _ = BARE_BOX
    scale = SIDE / (right - left)
    y = ((EYES[0][1] + EYES[1][1]) / 2 - top) * scale
    return (EYES[0][0] - left) * scale, y, (EYES[1][0] - left) * scale, y


def emotion_header(eyes, size=(SIDE, SIDE), start=EMOTION_START, network=EMOTION_NETWORK):
    lx, ly, rx, ry = eyes
    return struct.pack("<IiiffffI", start, size[0], size[1], lx, ly, rx, ry, network)


def emotion_closing(end=EMOTION_END):
    return struct.pack("<I", end)


def wrap_emotion(graph):
    conv = attributes.Converter(graph)
    half = conv.constant(np.array(127.5, dtype=np.float32), "half")
    one = conv.constant(np.array(1, dtype=np.float32), "one")
    centred = conv.add("Sub", [conv.add("Div", ["x", half], "scale"), one], "centre")
    name, take_log = attributes.emotion_scores(graph)
    (scores,) = conv.convert(centred, [name])
    if take_log:
        scores = conv.add("Log", [scores], "log")
    pick = conv.constant(np.array(EMOTION_PICK, dtype=np.int64), "pick")
    return gathered_model(conv, "emotion_real", scores, pick, len(EMOTION_PICK))


def emotion_probabilities(graph, crop):
    """The original graph's four probabilities on an 8-bit grey crop."""
    grey = (crop.astype(np.float64) / 127.5 - 1)[None, :, :, None]
    name, take_log = attributes.emotion_scores(graph)
    (scores,) = attributes.evaluate(graph, grey, [name])
    if take_log:
        scores = np.log(scores)
    picked = scores.reshape(-1)[EMOTION_PICK]
    e = np.exp(picked - picked.max())
    return e / e.sum()


# --- The files ------------------------------------------------------------------

def write_models(out_dir, tool_path, links, network_dir):
    os.makedirs(os.path.join(out_dir, "bad"), exist_ok=True)
    os.makedirs(os.path.join(out_dir, "keys"), exist_ok=True)
    eyes = eye_targets()
    with tempfile.TemporaryDirectory() as scratch:
        tool = Tool(tool_path, links, scratch)
        n = SIDE * SIDE

        if network_dir:
            try:
                model = wrap_gender(gender_graph(network_dir))
            except attributes.ConversionError as e:
                sys.exit("make_engine_estimator_models.py: %s" % e)
            onnx.save(model, os.path.join(scratch, "gender_real.onnx"))
            real = tool.container({"class": "AdapterONNX", "input": [1, SIDE, SIDE],
                                   "model": "gender_real.onnx"})
            write_bytes(os.path.join(out_dir, "gender_real.bin"), header("gender", eyes), real,
                        closing("gender"))

        write_emotion_models(out_dir, tool, network_dir, scratch)

        age = tool.container(tool.linear((1, SIDE, SIDE), np.full(n, 100 / n), [0]))
        write_bytes(os.path.join(out_dir, "age_linear.bin"), header("age", eyes), age,
                    closing("age"))
        for o0, o1 in ((0, 0), (1000, 0), (0, 1000)):
            net = tool.container(tool.linear((1, SIDE, SIDE), np.zeros(2 * n), [o0, o1]))
            write_bytes(os.path.join(out_dir, "gender_%d_%d.bin" % (o0, o1)),
                        header("gender", eyes), net, closing("gender"))
            if (o0, o1) == (0, 0):
                write_bytes(os.path.join(out_dir, "gender_0_0_t049.bin"),
                            header("gender", eyes, threshold=0.49), net, closing("gender"))

        lx, ly, rx, ry = eyes
        three = tool.container(tool.linear((3, SIDE, SIDE), np.zeros(3 * n), [0]))
        bad = {
            "wrong_label": (struct.pack("<I", 0x12345678), header("age", eyes)[4:], age,
                            closing("age")),
            "code2_of_age": (header("gender", eyes, code_2=AGE_CODE_2), age, closing("gender")),
            "wrong_code3": (header("age", eyes), age, closing("gender")),
            "cut_in_container": (header("age", eyes), age[:len(age) // 2]),
            "cut_after_container": (header("age", eyes), age),
            "eye_y_unequal": (header("age", (lx, ly, rx, ry + 1)), age, closing("age")),
            "left_x_zero": (header("age", (0, ly, rx, ry)), age, closing("age")),
            "three_channels": (header("age", eyes), three, closing("age")),
        }
        for name, parts in bad.items():
            write_bytes(os.path.join(out_dir, "bad", name + ".bin"), *parts)

        keys = {}
        for name in (AGE_KEY, MASK_KEY, EYES_KEY):
            keys[name] = os.path.join(out_dir, "keys", name + ".key")
            write_bytes(keys[name], test_key(name))
        with open(os.path.join(out_dir, "keys.json"), "w") as f:
            json.dump({name: base64.b64encode(test_key(name)).decode() for name in keys}, f,
                      indent=1)
        for name, side in (("age_v2", V2_SIDE), ("age_v2_64", SIDE)):
            tool.write(tool.blue_mean(side, 60), os.path.join(out_dir, name + ".bin"),
                       keys[AGE_KEY])
        write_face_attribute_models(out_dir, tool, keys)


def write_face_attribute_models(out_dir, tool, keys):
    def constant(shape, value):
        return tool.linear(shape, np.zeros(int(np.prod(shape))), [value])

    def write(network, name, key):
        tool.write(network, os.path.join(out_dir, name + ".bin"), keys[key])

    crop = (3, V2_SIDE, V2_SIDE)
    for name, value in (("1_7", 1.7), ("0_5", 0.5), ("nan", float("nan"))):
        write(constant(crop, value), "mask_" + name, MASK_KEY)
    write(tool.channel_mean(V2_SIDE, [0, 1 / 255, 0]), "mask_mean_g", MASK_KEY)
    write(constant((3, 96, 96), 0.5), "mask_96", MASK_KEY)

    patch = (1, SIDE, SIDE)
    for name, value in (("p0_25", 0.25), ("p1", 1), ("m0_5", -0.5)):
        write(constant(patch, value), "eyes_" + name, EYES_KEY)
    half = SIDE * SIDE // 2
    rows = np.concatenate([np.full(half, 1 / half), np.full(half, -1 / half)])
    write(tool.linear(patch, rows, [0]), "eye_rows", EYES_KEY)
    write(constant((1, 48, 48), 0.25), "eyes_48", EYES_KEY)

    onnx.save(mask_v2_model(False), os.path.join(out_dir, "mask_v2_mean_g.onnx"))
    onnx.save(mask_v2_model(True), os.path.join(out_dir, "mask_v2_two.onnx"))


def mask_v2_model(two):
    """x [1, 3, 112, 112] -> (the mean of channel 1 + 1) / 2 as y [1, 1], or
    with 1 minus it as y [1, 2]."""
    constants = [helper.make_tensor("channel", TensorProto.INT64, [1], [1]),
                 helper.make_tensor("one", TensorProto.FLOAT, [], [1]),
                 helper.make_tensor("half", TensorProto.FLOAT, [], [0.5]),
                 helper.make_tensor("shape", TensorProto.INT64, [2], [1, 1])]
    nodes = [helper.make_node("Gather", ["x", "channel"], ["g"], axis=1),
             helper.make_node("ReduceMean", ["g"], ["m"], axes=[1, 2, 3], keepdims=0),
             helper.make_node("Add", ["m", "one"], ["m1"]),
             helper.make_node("Mul", ["m1", "half"], ["y1"]),
             helper.make_node("Reshape", ["y1", "shape"], ["y" if not two else "first"])]
    if two:
        nodes += [helper.make_node("Sub", ["one", "first"], ["second"]),
                  helper.make_node("Concat", ["first", "second"], ["y"], axis=1)]
    graph = helper.make_graph(
        nodes, "mask_v2",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, V2_SIDE, V2_SIDE])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2 if two else 1])],
        constants)
    model = helper.make_model(graph, producer_name="lantrix-estimators",
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def write_emotion_models(out_dir, tool, network_dir, scratch):
    n = SIDE * SIDE
    eyes = emotion_eye_targets()
    if network_dir:
        try:
            model = wrap_emotion(attributes.Graph(network_dir, "emotion"))
        except attributes.ConversionError as e:
            sys.exit("make_engine_estimator_models.py: %s" % e)
        onnx.save(model, os.path.join(scratch, "emotion_real.onnx"))
        real = tool.container({"class": "AdapterONNX", "input": [1, SIDE, SIDE],
                               "model": "emotion_real.onnx"})
        write_bytes(os.path.join(out_dir, "emotion_real.bin"), emotion_header(eyes), real,
                    emotion_closing())

    log = np.log
    constants = {
        "record": [log(0.1), log(0.6), log(0.2), log(0.1)],
        "even": [0, 0, 0, 0],
        "two": [2, 0, 0, 0],
        "huge": [1000, 0, 0, 0],
        "nan": [float("nan"), 0, 0, 0],
        "clear": [log(0.62), log(0.30), log(0.04), log(0.04)],
        "unclear": [log(0.55), log(0.40), log(0.03), log(0.02)],
        "five": [0, 0, 0, 0, 0],
    }
    nets = {}
    for name, bias in constants.items():
        nets[name] = tool.container(tool.linear((1, SIDE, SIDE), np.zeros(len(bias) * n), bias))
        write_bytes(os.path.join(out_dir, "emotion_%s.bin" % name), emotion_header(eyes),
                    nets[name], emotion_closing())
    even = nets["even"]
    plain = (20, 24, 44, 24)
    write_bytes(os.path.join(out_dir, "emotion_eyes_20_44.bin"), emotion_header(plain), even,
                emotion_closing())

    three = tool.container(tool.linear((3, SIDE, SIDE), np.zeros(4 * 3 * n), [0, 0, 0, 0]))
    bad = {
        "start_label": (emotion_header(eyes, start=0x12345678), even, emotion_closing()),
        "network_label": (emotion_header(eyes, network=EMOTION_START), even, emotion_closing()),
        "end_label": (emotion_header(eyes), even, emotion_closing(EMOTION_START)),
        "cut_in_container": (emotion_header(eyes), even[:len(even) // 2]),
        "cut_after_container": (emotion_header(eyes), even),
        "eye_y_unequal": (emotion_header((20, 24, 44, 25)), even, emotion_closing()),
        "three_channels": (emotion_header(plain), three, emotion_closing()),
    }
    for name, parts in bad.items():
        write_bytes(os.path.join(out_dir, "bad", "emotion_%s.bin" % name), *parts)


def read_crop(path, channels=1):
    crop = np.fromfile(path, dtype=np.uint8)
    if crop.size != SIDE * SIDE * channels:
        sys.exit("make_engine_estimator_models.py: the crop holds %d bytes" % crop.size)
    return crop.reshape(SIDE, SIDE, channels) if channels > 1 else crop.reshape(SIDE, SIDE)


def age_years(network_dir, crop):
    """The original age graph's years on an 8-bit RGB crop."""
    graph = attributes.Graph(network_dir, "age")
    bgr = crop[..., ::-1].astype(np.float64)[None]
    (years,) = attributes.evaluate(graph, bgr, attributes.graph_outputs(graph))
    return float(years.reshape(-1)[0])


def main():
    if sys.argv[1:2] == ["--age-reference"]:
        if len(sys.argv) != 4:
            sys.exit(__doc__)
        print("%.9g" % age_years(sys.argv[2], read_crop(sys.argv[3], 3)))
        return
    if sys.argv[1:2] == ["--emotion-reference"]:
        if len(sys.argv) != 4:
            sys.exit(__doc__)
        graph = attributes.Graph(sys.argv[2], "emotion")
        print(" ".join("%.9g" % p for p in emotion_probabilities(graph, read_crop(sys.argv[3]))))
        return
    if sys.argv[1:2] == ["--gender-reference"]:
        if len(sys.argv) != 4:
            sys.exit(__doc__)
        print("%.9g" % male_probability(gender_graph(sys.argv[2]), read_crop(sys.argv[3])))
        return
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    write_models(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) == 5 else None)


if __name__ == "__main__":
    main()
