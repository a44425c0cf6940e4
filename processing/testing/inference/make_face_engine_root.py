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
"""
import base64
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_test_models import rc4  # noqa: E402

METHODS = [("1000", 64), ("100", 32), ("50", 48), ("30", 32)]


def test_block(name):
    """128 bytes that depend only on the block's name."""
    out = b""
    counter = 0
    while len(out) < 128:
        out += hashlib.sha256(("lantrix face test key %s %d" % (name, counter)).encode()).digest()
        counter += 1
    return out[:128]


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
    with open(os.path.join(root, "keys.json"), "w") as f:
        json.dump(keys, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
