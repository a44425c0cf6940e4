#!/usr/bin/python3
"""Runs engine_video_worker_sample on the face clip and checks its lines.

Usage: check_engine_video_worker_sample.py PROGRAM ENGINE_ROOT CLIP PHOTO [ARGS...]
  The program runs with --engine-root ENGINE_ROOT --clip CLIP --database
  PHOTO:42 and ARGS (the configuration, the recogniser, the streams and the
  reset). Checks: exit code 0; every line JSON; per stream tracking lines in
  increasing frame order, one face track at least, a match line whose first
  result is person 42, lost lines with the short-time identification
  fields; after a stream's reset line no line of that stream below its
  frame threshold (and no lost track below its track threshold); a summary
  line last with 0 errors and as many tracking lines as it counts.
"""
import json
import subprocess
import sys


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def main():
    program, root, clip, photo = sys.argv[1:5]
    run = subprocess.run([program, "--engine-root", root, "--clip", clip, "--database",
                          photo + ":42"] + sys.argv[5:], capture_output=True, text=True)
    print(run.stdout[-20000:], run.stderr[-5000:])
    if run.returncode != 0:
        fail("exit code %d" % run.returncode)
    try:
        lines = [json.loads(line) for line in run.stdout.splitlines() if line.strip()]
    except ValueError as e:
        fail("a line that is not JSON: %s" % e)
    if not lines or lines[-1]["kind"] != "summary":
        fail("no summary line last")
    summary = lines[-1]
    if summary["errors"] != 0 or any(line["kind"] == "error" for line in lines):
        fail("errors reported")
    streams = summary["streams"]
    database = [line for line in lines if line["kind"] == "database"]
    if len(database) != 1 or database[0]["person"] != 42 or database[0]["faces"] != 1:
        fail("the database line: %s" % database)

    last_frame = {}
    resets = {}
    tracked = {s: set() for s in range(streams)}
    matched = set()
    lost = {s: 0 for s in range(streams)}
    for line in lines[:-1]:
        kind = line["kind"]
        s = line.get("stream")
        if kind == "reset":
            resets[s] = line
            continue
        reset = resets.get(s)
        if kind in ("tracking", "match", "template"):
            if reset and line["frame"] < reset["frame_threshold"]:
                fail("stream %d: %s line of frame %d after the reset to %d" %
                     (s, kind, line["frame"], reset["frame_threshold"]))
        if kind == "tracking":
            if line["frame"] <= last_frame.get(s, -1):
                fail("stream %d: tracking frame %d after %d" % (s, line["frame"], last_frame[s]))
            last_frame[s] = line["frame"]
            tracked[s].update(face["track"] for face in line["faces"])
        elif kind == "match":
            if line["results"] and line["results"][0]["person"] == 42:
                matched.add(s)
        elif kind == "lost":
            if "sti_person_id_set" not in line or "sti_person_id" not in line:
                fail("a lost line without the STI fields")
            if reset and (line["track"] < reset["track_threshold"] or
                          line["last_frame"] < reset["frame_threshold"]):
                fail("stream %d: lost track %d of frame %d after its reset" %
                     (s, line["track"], line["last_frame"]))
            lost[s] += 1

    if sum(1 for line in lines if line["kind"] == "tracking") != summary["tracking"]:
        fail("the summary's tracking count")
    for s in range(streams):
        if not tracked[s]:
            fail("stream %d: no face tracked" % s)
        if s not in matched:
            fail("stream %d: no match with person 42" % s)
        if not lost[s]:
            fail("stream %d: no lost line" % s)
    expected_resets = {s for s in range(streams) if s % 2 == 1}
    if "--reset-after" in sys.argv and set(resets) != expected_resets:
        fail("reset lines for streams %s" % sorted(resets))


if __name__ == "__main__":
    main()
