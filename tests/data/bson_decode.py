"""Prints a document file of the BSON serialiser in a fixed text form.

Usage: bson_decode.py FILE

The file holds one byte of value 1, then one BSON document, which is
decoded with the bson module (python3-bson) on its own, and printed as

  {key: value, ...}  [value, ...]  i32:N  i64:N  d:REPR  s:"TEXT"
  true  false  null  bin:HEX  bin[N]:HEX...  (long binary: first 16 bytes)

A document with "compression": "lzma" gets its "blob" decompressed with the
lzma module (5 property bytes, then the stream with its end marker) and
printed as lzma:HEX instead. Exits 2 when the first byte is not 1, 3 when
an LZMA stream does not end with its end marker.
"""
import json
import lzma
import sys

import bson
from bson.int64 import Int64


def unpack_lzma(blob):
    # The .lzma ("alone") header is the 5 property bytes and the 64-bit
    # uncompressed size; all ones means unknown, ended by the end marker.
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE)
    data = decoder.decompress(bytes(blob[:5]) + b"\xff" * 8 + bytes(blob[5:]))
    if not decoder.eof:
        sys.exit(3)
    return data


def describe(value):
    if isinstance(value, dict):
        lzma_blob = value.get("compression") == "lzma" and isinstance(value.get("blob"), bytes)
        parts = []
        for key, member in value.items():
            if key == "blob" and lzma_blob:
                parts.append(json.dumps(key) + ": lzma:" + unpack_lzma(member).hex())
            else:
                parts.append(json.dumps(key) + ": " + describe(member))
        return "{" + ", ".join(parts) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(describe(v) for v in value) + "]"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, Int64):
        return "i64:%d" % value
    if isinstance(value, int):
        return "i32:%d" % value
    if isinstance(value, float):
        return "d:" + repr(value)
    if isinstance(value, str):
        return "s:" + json.dumps(value)
    if value is None:
        return "null"
    if isinstance(value, bytes):
        if len(value) <= 32:
            return "bin:" + value.hex()
        return "bin[%d]:%s..." % (len(value), value[:16].hex())
    return "?" + type(value).__name__


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    if data[:1] != b"\x01":
        sys.exit(2)
    body = data[1:]
    decode = getattr(bson, "decode", None)
    document = decode(body) if decode else bson.BSON(body).decode()
    print(describe(document))


main()
