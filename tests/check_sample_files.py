#!/usr/bin/python3
"""Checks that no network reaches the sample workspace.

usage: check_sample_files.py REPO [WORKSPACE...]

Walks REPO/scripts/sample_workspace and each WORKSPACE that exists (links
are not followed) for a file above 1 MiB or one with a network's suffix;
checks that every share/ path the committed configuration files name lies
in a folder of the README's network table, and that the sample's engine
files are the tested ones of agent/testing/face_engine_conf. Prints one line
per fault and "N passed, N failed".
"""
import filecmp
import os
import re
import sys

LIMIT = 1 << 20
SUFFIXES = (".onnx", ".enc", ".model", ".tflite")


def walk(root):
    """Faults of the files below root, links left alone."""
    faults = []
    for folder, folders, files in os.walk(root, followlinks=False):
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                continue
            if name.lower().endswith(SUFFIXES):
                faults.append("%s: a network file" % path)
            elif os.path.getsize(path) > LIMIT:
                faults.append("%s: above 1 MiB" % path)
    return faults


def named_share_paths(root):
    """The share/ paths the text files below root name."""
    named = set()
    for folder, _, files in os.walk(root, followlinks=False):
        for name in files:
            if not name.endswith((".xml", ".json")):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                named.update(re.findall(r"share/[A-Za-z0-9_./\[\]-]+", f.read()))
    return named


def table_folders(readme):
    """The share/ folders of the README's network table."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    start = text.index("### The face road of the sample")
    folders = set()
    for line in text[start:].splitlines():
        if line.startswith("|"):
            folders.update(re.findall(r"share/[A-Za-z0-9_/]+", line))
    return folders


def main():
    repo = sys.argv[1]
    sample = os.path.join(repo, "scripts", "sample_workspace")
    checks = []

    faults = walk(sample)
    for workspace in sys.argv[2:]:
        if os.path.isdir(workspace):
            faults += walk(workspace)
    checks.append(("no network or large file", faults))

    folders = table_folders(os.path.join(repo, "README.md"))
    unlisted = sorted(p for p in named_share_paths(sample)
                      if not any(p.startswith(f.rstrip("/") + "/") for f in folders))
    checks.append(("every named share/ path in the README's table",
                   ["%s: not in the table" % p for p in unlisted]))

    tested = os.path.join(repo, "agent", "testing", "face_engine_conf")
    differ = []
    for sub, theirs in (("conf/facerec", tested),
                        ("modules_settings", os.path.join(tested, "modules_settings"))):
        ours = os.path.join(sample, sub)
        for name in sorted(os.listdir(ours)):
            if os.path.exists(os.path.join(theirs, name)) and not filecmp.cmp(
                    os.path.join(ours, name), os.path.join(theirs, name), shallow=False):
                differ.append("%s/%s: differs from the tested copy" % (sub, name))
    checks.append(("the engine files are the tested ones", differ))

    failed = 0
    for name, problems in checks:
        for problem in problems:
            print("FAIL %s: %s" % (name, problem))
        failed += 1 if problems else 0
    print("%d passed, %d failed" % (len(checks) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
