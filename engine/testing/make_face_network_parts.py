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

Run with the system python3 (Debian's python3-onnx and python3-numpy).
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_FACE_MODELS = os.path.join(HERE, "..", "..", "tools", "make_face_models.py")


def main():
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
            shape = [size, 1, 1]
            networks[name] = {"class": "Sequential", "input": [512, 1, 1], "output": shape,
                              "modules": [
                                  {"class": "AdapterONNX", "input": [512, 1, 1], "output": shape,
                                   "model": os.path.abspath(os.path.join(faces, model))},
                                  {"class": "L2Normalize", "input": shape, "output": shape}]}
        for name, network in networks.items():
            description = os.path.join(work, name + ".json")
            with open(description, "w") as f:
                json.dump({"network": network}, f)
            target = os.path.join(out, name + ".model")
            subprocess.run([tool, "--library-path", links, description, target + ".part"],
                           check=True, env=env)
            os.replace(target + ".part", target)


if __name__ == "__main__":
    main()
