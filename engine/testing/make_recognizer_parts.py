#!/usr/bin/python3
"""Writes the recognition methods' reference part set and the test zoo of
wrong-shaped networks into one folder:

    make_recognizer_parts.py TOOL CATALOGUE FDA_MODEL OUT_DIR

TOOL is tools/engine_model_write, CATALOGUE engine/src/recognizer/
method_catalogue.h (the methods' rows are read from its table), FDA_MODEL the
FDA fitter's model file. OUT_DIR gets

- facerec/<configuration name or STRS identifier>/part<i>.enc: one container
  per network part of every method, and part<i>.gpu.enc for the GPU variant
  of every part whose GPU check value is its own; part 0 of the
  landmark-aligned methods is a relative link to FDA_MODEL;
- keys/recognizer_part[N].key (the raw 128 bytes) and keys.json (the model
  key table's file form) for every keyed part;
- zoo/<name>.model, networks whose sizes no part accepts or whose outputs
  are fixed, and recognizer_zoo_hashes.h with their mini_hash values;
- method_part_hashes.h: the check values of the set, the text of the
  committed engine/src/recognizer/method_part_hashes.h.

The networks are tiny (average pooling over the whole picture, then a
linear layer). Their weights are counter-mode SHA-256 of the part's name, so
the bytes and hashes never change with a library version. Run with the system
python3 (python3-numpy).
"""
import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "processing", "testing", "inference"))
from make_face_engine_root import test_block  # noqa: E402

# The methods that read their twins' networks from unkeyed files; a part
# whose size differs from the twin's (METHOD11v30's small feature has 64
# values, METHOD10v30's 32) gets a network of its own.
TWINS = {"METHOD11v30": "METHOD10v30", "METHOD11v100": "METHOD10v100"}
EYE_SIDE = 200
# Methods whose network parts are the real face network's, written by
# make_face_network_parts.py --method9v300 into the same folder: only their
# key blocks and the fitter link come from here, and their rows of the hash
# table are that script's.
REAL_PARTS = {"METHOD9v300"}


def split_top(text):
    """Splits at the commas outside parentheses."""
    out, depth, item = [], 0, ""
    for ch in text:
        if ch == "," and depth == 0:
            out.append(item.strip())
            item = ""
            continue
        depth += ch == "("
        depth -= ch == ")"
        item += ch
    out.append(item.strip())
    return out


def read_methods(catalogue):
    fields = ("id name config element fs fscale sfs sfscale begin end front last_nn "
              "last_nn_small keyed front_gpu last_gpu small_gpu gpu_hash divisor per_k "
              "chunk").split()
    methods = []
    with open(catalogue) as f:
        for line in f:
            m = re.match(r"\s*X\((METHOD.*)\)( \\)?$", line.rstrip("\n"))
            if not m:
                continue
            row = dict(zip(fields, split_top(m.group(1))))
            for key in ("fs", "sfs", "last_nn", "last_nn_small"):
                row[key] = -1 if row[key] == "kNoPart" else int(row[key])
            row["keyed"] = row["keyed"] == "true"
            row["config"] = None if row["config"] == "nullptr" else row["config"].strip('"')
            methods.append(row)
    if len(methods) != 31:
        sys.exit("make_recognizer_parts: %d methods in %s, expected 31" % (len(methods), catalogue))
    return methods


def floats(name, count):
    """count floats in [-1, 1) from counter-mode SHA-256 of the name."""
    out = bytearray()
    counter = 0
    while len(out) < 4 * count:
        out += hashlib.sha256(("lantrix recognizer part %s %d" % (name, counter)).encode()).digest()
        counter += 1
    words = np.frombuffer(bytes(out[:4 * count]), dtype="<u4").astype(np.float64)
    return (words / 2.0 ** 31 - 1.0).astype("<f4")


class Writer:
    """Collects the networks, then writes and describes them all with two
    runs of the tool (one process each: the tool starts slowly)."""

    def __init__(self, tool, work):
        self.tool, self.work = tool, work
        self.files = 0
        self.jobs = []  # (out, key)

    def weights(self, name, count, values=None):
        """The given values, else count of floats(name)."""
        self.files += 1
        file = os.path.join(self.work, "w%d.f32" % self.files)
        (floats(name, count) if values is None else np.asarray(values, dtype="<f4")).tofile(file)
        return file

    def network(self, name, shape_in, outputs, out, key=None, pool=None, view=None, bias=None):
        """shape_in -> average pooling over `pool` (the whole picture by
        default) -> linear to `outputs` channels (none when None) -> a view
        of the values as `view` (none when None). With `bias` the linear
        layer's weights are zero and its output is that bias whatever the
        input. Returns the job's number."""
        c, rows, cols = shape_in
        modules = []
        shape = shape_in
        if (rows, cols) != (1, 1):
            kernel = pool or (rows, cols)
            shape = (c, (rows - kernel[0]) // kernel[0] + 1, (cols - kernel[1]) // kernel[1] + 1)
            modules.append({"class": "SpatialAveragePooling", "input": list(shape_in),
                            "output": list(shape), "kernel": list(kernel), "step": list(kernel)})
        if outputs is not None:
            modules.append({"class": "Linear", "input": list(shape), "output": [outputs, 1, 1],
                            "input_n": c, "output_n": outputs,
                            "weights": self.weights(name + " weights", outputs * c,
                                                    None if bias is None
                                                    else np.zeros(outputs * c)),
                            "bias": self.weights(name + " bias", outputs, bias)})
            shape = (outputs, 1, 1)
        if view is not None:
            modules.append({"class": "View", "input": list(shape), "output": list(view)})
            shape = view
        tree = {"class": "Sequential", "input": list(shape_in), "output": list(shape),
                "modules": modules}
        description = os.path.join(self.work, "net%d.json" % len(self.jobs))
        with open(description, "w") as f:
            json.dump({"network": tree}, f)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        self.jobs.append((description, out, key))
        return len(self.jobs) - 1

    def run(self):
        """Writes every network; returns their mini_hash values in job order."""
        def commands(lines):
            path = os.path.join(self.work, "commands")
            with open(path, "w") as f:
                f.write("".join("\t".join(line) + "\n" for line in lines))
            return subprocess.run([self.tool, "--commands", path], check=True,
                                  capture_output=True, text=True).stdout

        keyed = lambda key: ["--key-file", key] if key is not None else []
        commands([keyed(key) + [description, out] for description, out, key in self.jobs])
        text = commands([["--describe", out] + keyed(key) for _, out, key in self.jobs])
        # The top module's line of each description, in order.
        hashes = [int(re.search(r"mini_hash (-?\d+)", line).group(1))
                  for line in text.splitlines() if line and not line.startswith(" ")]
        if len(hashes) != len(self.jobs):
            sys.exit("make_recognizer_parts: %d descriptions of %d networks"
                     % (len(hashes), len(self.jobs)))
        return hashes


def method_parts(row):
    """(part index, role, input shape, outputs) of every network part the
    set writes for the method."""
    front = row["front"]
    parts = []
    if front.startswith("VUD_FRONT_EYE1"):
        width = row["fs"] if row["last_nn"] < 0 else 256
        parts.append((0, "front", (1, EYE_SIDE, EYE_SIDE), width))
    elif front == "VUD_FRONT_EYE6":
        width = 6 * 32
        for i in range(5):
            parts.append((i, "front", (1, EYE_SIDE, EYE_SIDE), 32))
    else:
        rows, cols, _, _, color = split_top(front[front.index("(") + 1:-1])
        width = 128
        parts.append((1, "front", (3 if color == "true" else 1, int(rows), int(cols)), width))
    if row["last_nn"] >= 0:
        parts.append((row["last_nn"], "last_nn", (width, 1, 1), row["fs"]))
    if row["last_nn_small"] >= 0:
        parts.append((row["last_nn_small"], "last_nn_small", (width, 1, 1), row["sfs"]))
    return parts


# name: (input shape, outputs or None, pooling kernel or None, why); the
# views of ZOO_VIEWS reshape a network's output.
ZOO = {
    "kZooGrey200x199": ((1, 200, 199), 32, None, "grey, input cols 199"),
    "kZooGrey199x199": ((1, 199, 199), 32, None, "grey, input rows 199"),
    "kZooColour200x200": ((3, 200, 200), 32, None, "three channels of 200 x 200"),
    "kZooGrey200Output1": ((1, 200, 200), None, None, "output (1, 1, 1)"),
    "kZooGrey200Rows2": ((1, 200, 200), None, (100, 200), "output (1, 2, 1)"),
    "kZooTwoChannels112": ((2, 112, 112), 128, None, "two input channels"),
    "kZooGrey112": ((1, 112, 112), 128, None, "one channel of 112 x 112"),
    "kZooColour112": ((3, 112, 112), 128, None, "three channels of 112 x 112"),
    "kZooColour65x65": ((3, 65, 65), 128, None, "three channels of 65 x 65"),
    "kZooColour112Output1": ((3, 112, 112), 1, None, "one output channel"),
    "kZooColour112Rows2": ((3, 112, 112), None, (56, 112), "output (3, 2, 1)"),
    "kZooRows2To512": ((128, 2, 1), 512, None, "input (128, 2, 1), output (512, 1, 1)"),
    "kZoo512Rows2": ((128, 1, 1), 1024, None, "input (128, 1, 1), output (512, 2, 1)"),
    "kZoo512Cols2": ((128, 1, 1), 1024, None, "input (128, 1, 1), output (512, 1, 2)"),
    "kZoo32Rows2": ((128, 1, 1), 64, None, "input (128, 1, 1), output (32, 2, 1)"),
    "kZoo32Cols2": ((128, 1, 1), 64, None, "input (128, 1, 1), output (32, 1, 2)"),
    "kZoo256To1024Rows2": ((256, 1, 1), 2048, None, "input (256, 1, 1), output (1024, 2, 1)"),
    "kZooConst256To1024": ((256, 1, 1), 1024, None, "input (256, 1, 1), constant output"),
    "kZooConst256To32": ((256, 1, 1), 32, None, "input (256, 1, 1), constant output"),
}
ZOO_VIEWS = {
    "kZoo512Rows2": (512, 2, 1),
    "kZoo512Cols2": (512, 1, 2),
    "kZoo32Rows2": (32, 2, 1),
    "kZoo32Cols2": (32, 1, 2),
    "kZoo256To1024Rows2": (1024, 2, 1),
}


def large_constants():
    """0.05, NaN, +inf, -inf, then 1020 values between 0.08 and 1e30."""
    values = np.geomspace(0.08, 1e30, 1024).astype("<f4")
    values[:4] = [0.05, np.nan, np.inf, -np.inf]
    return values


# The outputs of the constant networks (zero weights, these biases): last
# networks of the eye-aligned one-part methods whose features are known
# whatever the crop.
ZOO_CONSTANTS = {
    "kZooConst256To1024": large_constants(),
    "kZooConst256To32": np.linspace(-0.5, 0.5, 32).astype("<f4"),
}


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    tool, catalogue, fda_model, out_dir = sys.argv[1:5]
    methods = read_methods(catalogue)
    by_id = {row["id"]: row for row in methods}
    os.makedirs(os.path.join(out_dir, "keys"), exist_ok=True)
    key_table = {}
    entries = []
    next_key = 0
    with tempfile.TemporaryDirectory() as work:
        writer = Writer(tool, work)
        for row in methods:
            folder = os.path.join(out_dir, "facerec", row["config"] or row["id"])
            source = by_id[TWINS.get(row["id"], row["id"])]
            source_parts = method_parts(source)
            if row["front"].startswith("VUD_FRONT_FDA"):
                os.makedirs(folder, exist_ok=True)
                link = os.path.join(folder, "part0.enc")
                if os.path.lexists(link):
                    os.remove(link)
                os.symlink(os.path.relpath(os.path.abspath(fda_model), folder), link)
            for index, role, shape, outputs in method_parts(row):
                key, key_index = None, -1
                if row["keyed"]:
                    key_index = next_key
                    next_key += 1
                    block = "recognizer_part[%d]" % key_index
                    key = os.path.join(out_dir, "keys", block + ".key")
                    with open(key, "wb") as f:
                        f.write(test_block(block))
                    key_table[block] = base64.b64encode(test_block(block)).decode()
                if row["id"] in REAL_PARTS:
                    continue
                named = source if (index, role, shape, outputs) in source_parts else row
                name = "%s/part%d" % (named["config"] or named["id"], index)
                job = writer.network(name, shape, outputs,
                                     os.path.join(folder, "part%d.enc" % index), key)
                # The GPU check value: its variant's job, the part's own or none.
                gpu = {"own": None, "part_hash": job, "none": -1}[row["gpu_hash"]]
                if gpu is None:
                    gpu = writer.network(name + ".gpu", shape, outputs,
                                         os.path.join(folder, "part%d.gpu.enc" % index), key)
                entries.append((row["id"], index, role, job, gpu, key_index))
        zoo = []
        for name, (shape, outputs, pool, why) in ZOO.items():
            job = writer.network("zoo " + name, shape, outputs,
                                 os.path.join(out_dir, "zoo", name + ".model"), pool=pool,
                                 view=ZOO_VIEWS.get(name), bias=ZOO_CONSTANTS.get(name))
            zoo.append((name, job, why))
        hashes = writer.run()
    zoo = [(name, hashes[job], why) for name, job, why in zoo]
    entries = [(method, index, role, hashes[job], hashes[gpu] if gpu >= 0 else -1, key)
               for method, index, role, job, gpu, key in entries]
    with open(os.path.join(out_dir, "keys.json"), "w") as f:
        json.dump(key_table, f, indent=1)
    with open(os.path.join(out_dir, "recognizer_zoo_hashes.h"), "w") as f:
        f.write("// Written by engine/testing/make_recognizer_parts.py: the mini_hash of\n"
                "// each network of zoo/, unkeyed files whose sizes no part accepts.\n"
                "#pragma once\n\n#include <cstdint>\n\nnamespace recognizer_zoo {\n\n")
        for name, value, why in zoo:
            f.write("inline constexpr int32_t %s = %d;  // %s\n" % (name, value, why))
        f.write("\n}  // namespace recognizer_zoo\n")
    with open(os.path.join(out_dir, "method_part_hashes.h"), "w") as f:
        f.write(HEADER_START)
        for method, index, role, part_hash, gpu_hash, key_index in entries:
            f.write("    {MethodId::%s, %d, %d, %d, %d},  // %s\n"
                    % (method, index, part_hash, gpu_hash, key_index, role))
        f.write(HEADER_END)


HEADER_START = """\
// The check values of the recognition methods' network parts: per method
// and part index, the mini_hash the loaded network must report, the one of
// its GPU variant (-1: none) and the model key table's block
// "recognizer_part[N]" the file is read with (-1: no key). They are identity
// checks against a wrong file, not a security measure: anyone can compute a
// file's hash. Part 0 of the landmark-aligned methods is the FDA fitter,
// checked by the fitter's own table.
//
// The values are those that engine_model_write --describe prints for the
// reference part set of engine/testing/make_recognizer_parts.py, which also
// writes this text; a test compares them with a freshly made set. METHOD9v300's
// parts are the real face network's (engine/testing/make_face_network_parts.py
// --method9v300 prints their rows).
#pragma once

#include <cstddef>
#include <cstdint>

#include "recognizer/method_catalogue.h"

namespace deze::facerec::cnnrimpl {

struct PartCheck {
  MethodId method;
  int part_index;
  int32_t part_hash;
  int32_t gpu_hash;
  int key_index;
};

// clang-format off
inline constexpr PartCheck kPartChecks[] = {
"""

HEADER_END = """\
};
// clang-format on

// The row of a method's part; a part the table lacks is no constant.
constexpr const PartCheck& partCheck(MethodId method, int part_index) {
  for (const PartCheck& check : kPartChecks)
    if (check.method == method && check.part_index == part_index) return check;
  throw "no check values for this part";
}

}  // namespace deze::facerec::cnnrimpl
"""

if __name__ == "__main__":
    main()
