#!/usr/bin/python3
"""Writes the real face network's parts as engine containers, for the
recognition methods' real-face tests and benchmarks (never for a sample
workspace):

    make_face_network_parts.py TOOL ORT_LINKS FACE_MODELS OUT_DIR

TOOL is tools/engine_model_write, ORT_LINKS the folder of ONNX Runtime links
it loads the models with, FACE_MODELS the folder of tools/make_face_models.py.
OUT_DIR gets

  front.model    fr_part1 behind tools/make_face_models.py --engine-front:
                 the landmark-aligned runner's 112 x 112 RGB crop, 0 to 255,
                 to the 512-value map
  large.model    fr_part2, then the runtime's L2Normalize: 512 values of
                 unit length
  small32.model  fr_part3_32, then L2Normalize
  small64.model  fr_part3_64, then L2Normalize

    make_face_network_parts.py --method9v300 TOOL ORT_LINKS FACE_MODELS KEYS OUT_DIR

writes the recognition method Method_9.300 of the agent's tests on the same
network into OUT_DIR, each part enciphered under its block of the reference
key set (KEYS/recognizer_part[N].key, the blocks the method's parts are keyed
with):

  part1.enc      the front of front.model
  part2.enc      fr_part2, L2Normalize, then the gain LARGE_GAIN
  part3.enc      fr_part3_32, L2Normalize, then the gain SMALL_GAIN

their GPU variants part<i>.gpu.enc (the same networks told apart: the
front's graph carries another description, the last networks end in a gain
of 1), and wrong_part1.enc: part 2's network under part 1's block, the file
the part checks must refuse in part 1's place. It prints the method's rows of
engine/src/recognizer/method_part_hashes.h.

Run with the system python3 (Debian's python3-onnx and python3-numpy).
"""
import json
import os
import re
import subprocess
import sys
import tempfile

import onnx

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_FACE_MODELS = os.path.join(HERE, "..", "..", "tools", "make_face_models.py")


# The method's four-bit codes are round(value x scale) clamped to [-7, 7]
# (scales 79 and 24): unit-length features are multiplied by these gains so
# that at most 1 % of the codes clip over the calibration pictures. Measured
# by agent/testing/face_roc_calibrate (it prints the share of clipped codes).
LARGE_GAIN = 0.7
SMALL_GAIN = 0.65
METHOD9V300_KEYS = {1: 25, 2: 26, 3: 27}


def write(tool, links, env, networks, work, out, keys=None):
    for name, network in networks.items():
        description = os.path.join(work, name + ".json")
        with open(description, "w") as f:
            json.dump({"network": network}, f)
        target = os.path.join(out, name + (".enc" if keys else ".model"))
        key = ["--key-file", keys[name]] if keys else []
        subprocess.run([tool, "--library-path", links] + key + [description, target + ".part"],
                       check=True, env=env)
        os.replace(target + ".part", target)


def last_network(faces, model, size, gain=None):
    shape = [size, 1, 1]
    modules = [{"class": "AdapterONNX", "input": [512, 1, 1], "output": shape,
                "model": os.path.abspath(os.path.join(faces, model))},
               {"class": "L2Normalize", "input": shape, "output": shape}]
    if gain is not None:
        modules.append({"class": "MulConstant", "input": shape, "output": shape, "constant": gain})
    return {"class": "Sequential", "input": [512, 1, 1], "output": shape, "modules": modules}


def method9v300(tool, links, faces, keys, out):
    os.makedirs(out, exist_ok=True)
    # --describe loads the ONNX adapters through the runtime's folder.
    env = dict(os.environ, VUD_ONNXRUNTIME_DIRS=links, LD_LIBRARY_PATH=links)
    with tempfile.TemporaryDirectory() as work:
        front = os.path.join(work, "front.onnx")
        subprocess.run([sys.executable, MAKE_FACE_MODELS, "--engine-front", faces, front],
                       check=True)
        # The GPU variant's front: the same graph, told apart by its
        # description only, so that it has a check value of its own.
        model = onnx.load(front)
        model.doc_string = "GPU variant"
        front_gpu = os.path.join(work, "front_gpu.onnx")
        onnx.save(model, front_gpu)
        networks = {
            "part1": {"class": "AdapterONNX", "input": [3, 112, 112], "model": front},
            "part2": last_network(faces, "fr_part2.onnx", 512, LARGE_GAIN),
            "part3": last_network(faces, "fr_part3_32.onnx", 32, SMALL_GAIN),
        }
        # The last networks' GPU variants end in a gain of 1.
        networks["part1.gpu"] = dict(networks["part1"], model=front_gpu)
        for name in ("part2", "part3"):
            variant = json.loads(json.dumps(networks[name]))
            shape = variant["output"]
            variant["modules"].append({"class": "MulConstant", "input": shape, "output": shape,
                                       "constant": 1.0})
            networks[name + ".gpu"] = variant
        networks["wrong_part1"] = networks["part2"]
        key_files = {}
        for i, block in METHOD9V300_KEYS.items():
            key = os.path.join(keys, "recognizer_part[%d].key" % block)
            key_files["part%d" % i] = key
            key_files["part%d.gpu" % i] = key
        key_files["wrong_part1"] = key_files["part1"]
        write(tool, links, env, networks, work, out, key_files)
        order = ["part%d%s" % (i, variant) for i in sorted(METHOD9V300_KEYS)
                 for variant in ("", ".gpu")]
        commands = os.path.join(work, "commands")
        with open(commands, "w") as f:
            for name in order:
                f.write("--describe\t%s\t--key-file\t%s\n"
                        % (os.path.join(out, name + ".enc"), key_files[name]))
        text = subprocess.run([tool, "--commands", commands], check=True, capture_output=True,
                              text=True, env=env).stdout
    hashes = [int(re.search(r"mini_hash (-?\d+)", line).group(1))
              for line in text.splitlines() if line and not line.startswith(" ")]
    found = dict(zip(order, hashes))
    roles = {1: "front", 2: "last_nn", 3: "last_nn_small"}
    for i, block in sorted(METHOD9V300_KEYS.items()):
        print("    {MethodId::METHOD9v300, %d, %d, %d, %d},  // %s"
              % (i, found["part%d" % i], found["part%d.gpu" % i], block, roles[i]))


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "--method9v300":
        method9v300(*sys.argv[2:7])
        return
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    tool, links, faces, out = sys.argv[1:5]
    os.makedirs(out, exist_ok=True)
    env = dict(os.environ, VUD_ONNXRUNTIME_DIRS=links)
    with tempfile.TemporaryDirectory() as work:
        front = os.path.join(work, "front.onnx")
        subprocess.run([sys.executable, MAKE_FACE_MODELS, "--engine-front", faces, front],
                       check=True)
        networks = {"front": {"class": "AdapterONNX", "input": [3, 112, 112], "model": front}}
        for name, model, size in (("large", "fr_part2.onnx", 512),
                                  ("small32", "fr_part3_32.onnx", 32),
                                  ("small64", "fr_part3_64.onnx", 64)):
            networks[name] = last_network(faces, model, size)
        write(tool, links, env, networks, work, out)


if __name__ == "__main__":
    main()
