#!/usr/bin/python3
"""Prints every field of a face-sample byte record as JSON.

Written apart from the engine's reader, with Python's struct module, so that
tests can compare the engine's records with a second reading of the layout.
Usage: decode_sample_record.py RECORD_FILE
"""
import json
import struct
import sys

BEGIN = {0xB07242E8: 0, 0x407E9D71: 1, 0xBE0AEF55: 2, 0x4958490D: 3}
END = [0x929BF916, 0x9E58C767, 0x2A8D3904, 0x31F3F251]


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, fmt):
        size = struct.calcsize(fmt)
        if self.pos + size > len(self.data):
            raise ValueError("record ends at byte %d, %d more needed" % (len(self.data), size))
        values = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += size
        return values if len(values) > 1 else values[0]


def decode(data):
    r = Reader(data)
    out = {}
    start = r.take("<I")
    if start not in BEGIN:
        raise ValueError("unknown start label 0x%08x" % start)
    version = BEGIN[start]
    out["version"] = version
    out["image_type"] = r.take("<I")
    n = r.take("<I")
    out["image_size"] = n
    r.pos += n
    out["id"] = r.take("<i")
    out["frame_id"] = r.take("<i") if version >= 1 else 0
    out["type"] = r.take("<i")
    out["rrect"] = list(r.take("<5f"))
    out["angles"] = list(r.take("<3d"))
    out["offset"] = list(r.take("<2i"))
    out["scale"] = r.take("<d")
    k = r.take("<I")
    points = []
    for _ in range(k):
        p = {"feature": r.take("<i"), "x": r.take("<d"), "y": r.take("<d"), "z": 0.0,
             "visibility": -1.0}
        if version >= 2:
            p["z"] = r.take("<d")
        if version >= 1:
            p["visibility"] = r.take("<f")
        points.append(p)
    out["points"] = points
    if version >= 1:
        out["points_source"] = r.take("<i")
        out["with_directions"] = r.take("<I")
        out["top_direction"] = list(r.take("<3f"))
        out["front_direction"] = list(r.take("<3f"))
        out["with_face_visibility"] = r.take("<I")
        out["face_visibility_score"] = r.take("<f")
        out["with_points_visibility"] = r.take("<I")
    iris = []
    if version == 3:
        out["iris_points_source"] = r.take("<i")
        m = r.take("<I")
        for _ in range(m):
            iris.append({"feature": r.take("<i"), "x": r.take("<d"), "y": r.take("<d"),
                         "z": r.take("<d")})
    out["iris_points"] = iris
    end = r.take("<I")
    if end != END[version]:
        raise ValueError("wrong end label 0x%08x" % end)
    if r.pos != len(data):
        raise ValueError("%d bytes after the end label" % (len(data) - r.pos))
    out["length"] = len(data)
    return out


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        print(json.dumps(decode(data)))
    except ValueError as e:
        print(json.dumps({"error": str(e)}))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
