#!/usr/bin/python3
"""Writes the key file of the test engine root's keyed model files.

usage: write_engine_keys.py SHARE OUT

SHARE is the test engine root's share/ folder. The recognition parts' key
table lies beside their folder (share/facerec), the landmark fitters' blocks
beside the fitters' model files as landmark_fitter[i].key. OUT is written
with mode 0600.
"""
import base64
import json
import os
import sys


def main():
    share, out = sys.argv[1], sys.argv[2]
    parts = os.path.dirname(os.path.realpath(os.path.join(share, "facerec")))
    with open(os.path.join(parts, "keys.json")) as f:
        keys = json.load(f)
    fitters = os.path.dirname(os.path.realpath(os.path.join(share, "fitters", "fda.model")))
    for i in range(3):
        block = "landmark_fitter[%d]" % i
        path = os.path.join(fitters, block + ".key")
        if os.path.exists(path):
            with open(path, "rb") as f:
                keys[block] = base64.b64encode(f.read()).decode()
    descriptor = os.open(out + ".part", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w") as f:
        json.dump(keys, f, indent=1)
    os.chmod(out + ".part", 0o600)
    os.replace(out + ".part", out)


if __name__ == "__main__":
    main()
