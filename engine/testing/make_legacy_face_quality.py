#!/usr/bin/env python3
"""Rewrites a face-quality model file of the current layout in the earlier
one, field by field, so that the earlier reader is tested against bytes the
C++ writer did not make.

    make_legacy_face_quality.py current.bin legacy.bin

Current: start label, stride, 40-byte preprocessor block, count, the
distributions, end label. Earlier: another start label, no stride (it must
be 1), the 16-byte block (the two flags only; the other six parameters must
be the defaults), the same count and distributions, another end label.
"""
import struct
import sys

START, END = 0x14E2E7DD, 0xD4C14B24
LEGACY_START, LEGACY_END = 0x8E6AD96A, 0x25C82F78
BLOCK_START, BLOCK_END = 0x16ED03E8, 0x0E5D4C85
LEGACY_BLOCK_START, LEGACY_BLOCK_END = 0xE8A98B87, 0x3FF09607
DEFAULTS = (1.0, 0.8, 5, 10, -2, 2)


def main(source, target):
    data = open(source, 'rb').read()
    start, stride = struct.unpack_from('<Ii', data, 0)
    if start != START or stride != 1:
        sys.exit('not a current file of stride 1')
    block = struct.unpack_from('<IiiffiiiiI', data, 8)
    if block[0] != BLOCK_START or block[9] != BLOCK_END:
        sys.exit('not a current preprocessor block')
    params = (block[3], round(block[4], 6)) + block[5:9]
    if params != DEFAULTS:
        sys.exit('the earlier block holds default parameters only, not %r' % (params,))
    (end,) = struct.unpack_from('<I', data, len(data) - 4)
    if end != END:
        sys.exit('no current end label')
    distributions = data[48:len(data) - 4]  # the count and the matrices
    legacy = (struct.pack('<I', LEGACY_START) +
              struct.pack('<IiiI', LEGACY_BLOCK_START, block[1], block[2], LEGACY_BLOCK_END) +
              distributions + struct.pack('<I', LEGACY_END))
    with open(target, 'wb') as out:
        out.write(legacy)


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
