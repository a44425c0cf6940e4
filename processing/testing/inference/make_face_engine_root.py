#!/usr/bin/python3
"""Lays out a test engine root with the face template extractor's model parts.

    make_face_engine_root.py FACE_MODELS_DIR OUT_DIR

From the networks of tools/make_face_models.py, for each method folder
share/processing_block/face_template_extractor/{1000,100,50,30}/1/:
part1.enc (backbone), part2.enc (full head) and part3.enc (the short head of
the method's size: 64, 32, 48, 32). Each part is enciphered (RC4, as the test
models are) with a test key block of its own, named as the model key table
names them: face_recognizer_back[row] for part 1, face_recognier_head[2 row]
and [2 row + 1] for parts 2 and 3. OUT_DIR/keys.json is the key table's file
form of those blocks. Test keys only: nothing of this is shipped.

The liveness models follow (liveness_parts).
"""
import base64
import hashlib
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_test_models import rc4  # noqa: E402
import make_test_models  # noqa: E402

METHODS = [("1000", 64), ("100", 32), ("50", 48), ("30", 32)]


def test_block(name):
    """128 bytes that depend only on the block's name."""
    out = b""
    counter = 0
    while len(out) < 128:
        out += hashlib.sha256(("lantrix face test key %s %d" % (name, counter)).encode()).digest()
        counter += 1
    return out[:128]


def liveness_parts(source, root, keys):
    """share/processing_block/liveness_estimator/: 2d/1/part1.enc and
    part2.enc the face models' fr_liveness.onnx (both scales), part3.enc to
    part5.enc the generated PAD, CB1 and CB2 networks; 2d/2.enc,
    2d_light/1.enc and 2d_light/2.enc the generated presentation-attack
    network that follows the picture's mean. Skipped (with a note) when the
    face models lack fr_liveness.onnx."""
    network = os.path.join(source, "fr_liveness.onnx")
    if not os.path.exists(network):
        print("make_face_engine_root: no fr_liveness.onnx in %s, no liveness models (run scripts/setup.sh)"
              % source)
        return
    base = os.path.join(root, "share", "processing_block", "liveness_estimator")
    with tempfile.TemporaryDirectory() as generated:
        make_test_models.liveness_models(generated)
        files = [("2d/1/part1.enc", network, "old_liveness"),
                 ("2d/1/part2.enc", network, "old_liveness"),
                 ("2d/1/part3.enc", os.path.join(generated, "lv_pad_mean.onnx"), "pad_module"),
                 ("2d/1/part4.enc", os.path.join(generated, "lv_cb1.onnx"), "catboost1"),
                 ("2d/1/part5.enc", os.path.join(generated, "lv_cb2.onnx"), "catboost2"),
                 ("2d/2.enc", os.path.join(generated, "pa_mean.onnx"), "pad_estimator_v1"),
                 ("2d_light/1.enc", os.path.join(generated, "pa_mean.onnx"), "pad_estimator_v3"),
                 ("2d_light/2.enc", os.path.join(generated, "pa_mean.onnx"), "pad_estimator_v2")]
        for name, plain_path, block in files:
            key = test_block(block)
            keys[block] = base64.b64encode(key).decode()
            path = os.path.join(base, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(plain_path, "rb") as f:
                plain = f.read()
            with open(path, "wb") as f:
                f.write(rc4(key, plain))


def mesh_fitter_part(source, root, keys):
    """share/processing_block/face_fitter/mesh/1.enc: the generated mesh
    network over the face mesh layout of the face models. Skipped (with a
    note) when the face models lack the layout."""
    with tempfile.TemporaryDirectory() as generated:
        network = make_test_models.face_mesh_network(generated, source)
        if network is None:
            print("make_face_engine_root: no face mesh layout in %s, no mesh fitter (run scripts/setup.sh)"
                  % source)
            return
        key = test_block("mesh_fitter")
        keys["mesh_fitter"] = base64.b64encode(key).decode()
        path = os.path.join(root, "share", "processing_block", "face_fitter", "mesh", "1.enc")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(network, "rb") as f:
            plain = f.read()
        with open(path, "wb") as f:
            f.write(rc4(key, plain))


def main():
    source, root = sys.argv[1], sys.argv[2]
    keys = {}
    for row, (modification, short) in enumerate(METHODS):
        folder = os.path.join(root, "share", "processing_block", "face_template_extractor", modification, "1")
        os.makedirs(folder, exist_ok=True)
        parts = [("part1.enc", "fr_part1.onnx", "face_recognizer_back[%d]" % row),
                 ("part2.enc", "fr_part2.onnx", "face_recognier_head[%d]" % (2 * row)),
                 ("part3.enc", "fr_part3_%d.onnx" % short, "face_recognier_head[%d]" % (2 * row + 1))]
        for name, network, block in parts:
            key = test_block(block)
            keys[block] = base64.b64encode(key).decode()
            with open(os.path.join(source, network), "rb") as f:
                plain = f.read()
            with open(os.path.join(folder, name), "wb") as f:
                f.write(rc4(key, plain))
    liveness_parts(source, root, keys)
    mesh_fitter_part(source, root, keys)
    with open(os.path.join(root, "keys.json"), "w") as f:
        json.dump(keys, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
