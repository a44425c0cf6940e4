#!/usr/bin/python3
"""Makes the ESR landmark fitter's model files for the engine's tests and
benchmarks.

    make_esr_models.py OUT_DIR

The format is the engine's own and no trained file exists, so every file is
generated with known answers. A model file, all fields 32-bit little-endian:
T, G, C, D, L, R (int32), face_size (float32); the mean shape (3L float32:
x, y relative to the face centre, occlusion); L landmark regions; R region
weights (float32); per stage P, P features (landmark1, landmark2 int32, u,
v float32), G x C fern regions, then per fern its D tests (feature a,
feature b, threshold; int32) and its 2^D outputs (3L float32 each); M, M
model landmarks, M model points (X, Y, Z float32); N and N extra indices.

OUT_DIR receives:
  - esr_zero.esr: one stage of zero outputs, 47 landmarks laid out as a
    face in a face_size of 100, eight non-coplanar model points on a rigid
    head;
  - esr_known.esr: one stage, one group of two ferns of depth 1. Fern 0
    compares the left eye's position with the right eye's (threshold 0):
    bin 1 moves every landmark by (+3, 0), bin 0 by (-3, 0). Fern 1 is the
    same with a feature just left of the picture's edge, in region 1 whose
    weight makes it count half. esr_known.txt holds the picture (width,
    height, the column where it turns from bright to dark, the two values),
    the rectangle (centre x, y, width, height, angle) and the 47 points that
    reference_fit computes;
  - esr_groups.esr and esr_groups.txt: the same two ferns in two groups of
    one, so that fern 1 sees the moved shape and its feature crosses the
    edge;
  - esr_edge.esr: fern 0 compares a feature at crop x = -0.5 (blended from
    columns 0 and 1) with the left eye and moves every landmark in x; fern
    1 compares a feature at crop x = -1.0 (random) with itself and moves
    every landmark in y;
  - esr_bench.esr: 10 stages x 50 groups x 5 ferns of depth 5, random
    features, thresholds and outputs from a fixed seed;
  - the refused files bad_*.esr (see broken_models), among them the
    reproducers of models that load but whose every fit takes seconds.
"""
import math
import os
import random
import struct
import sys

FACE_SIZE = 100.0
CENTRE = 0.8 * FACE_SIZE
CROP = int(1.6 * FACE_SIZE)
LEFT_EYE = 16
RIGHT_EYE = 17
HALF_WEIGHT_LANDMARK = 46


def face_layout():
    """47 (x, y) relative to the face centre; the key points' indexes
    (8 to 11 eye corners, 16 and 17 eyes, 18 to 21 nose, 22, 23, 25 and 34
    mouth) sit where their names say."""
    p = {}
    brows = [(-30, -27), (-24, -30), (-16, -31), (-8, -28)]
    for i, (x, y) in enumerate(brows):
        p[i] = (x, y)
        p[7 - i] = (-x, y)
    p.update({8: (-24, -15), 10: (-8, -15), 11: (8, -15), 9: (24, -15),
              12: (-16, -18), 13: (-16, -12), 14: (16, -18), 15: (16, -12),
              16: (-16, -15), 17: (16, -15),
              18: (-7, 8), 19: (7, 8), 20: (0, 5), 21: (0, 11),
              22: (-14, 22), 23: (14, 22), 24: (-6, 19), 25: (0, 18), 26: (6, 19),
              27: (-6, 25), 28: (6, 25), 29: (0, 22), 34: (0, 27)})
    jaw = [i for i in range(47) if i not in p]
    for k, i in enumerate(jaw):
        a = math.pi * k / (len(jaw) - 1)
        p[i] = (round(-40 * math.cos(a), 3), round(-10 + 45 * math.sin(a), 3))
    return [p[i] for i in range(47)]


# The rigid head: landmark, depth (towards the camera negative).
MODEL = ((8, 5.0), (9, 5.0), (16, 0.0), (17, 0.0), (20, -20.0), (22, 2.0), (23, 2.0), (34, -3.0))


def base_model(stages):
    layout = face_layout()
    return {
        'T': len(stages), 'G': None, 'C': None, 'D': None, 'L': 47, 'R': 1,
        'face_size': FACE_SIZE,
        'mean_shape': [v for (x, y) in layout for v in (x, y, 0.0)],
        'landmark_regions': [0] * 47,
        'region_weights': [1.0],
        'stages': stages,
        'model_landmarks': [m for m, _ in MODEL],
        'model_points': [(layout[m][0], layout[m][1], z) for m, z in MODEL],
        'extra_indices': [1, 2, 3],
    }


def stage(features, ferns):
    """features: (l1, l2, u, v); ferns: (region, tests, outputs)."""
    return {'features': features, 'ferns': ferns}


def encode(m):
    out = bytearray()
    i32 = lambda v: out.extend(struct.pack('<i', v))  # noqa: E731
    f32 = lambda v: out.extend(struct.pack('<f', v))  # noqa: E731
    for key in 'TGCDLR':
        i32(m[key])
    f32(m['face_size'])
    for v in m['mean_shape']:
        f32(v)
    for v in m['landmark_regions']:
        i32(v)
    for v in m['region_weights']:
        f32(v)
    for s in m['stages']:
        i32(len(s['features']))
        for l1, l2, u, v in s['features']:
            i32(l1)
            i32(l2)
            f32(u)
            f32(v)
        for region, _, _ in s['ferns']:
            i32(region)
        for _, tests, outputs in s['ferns']:
            for v in tests:
                i32(v)
            for output in outputs:
                for v in output:
                    f32(v)
    i32(len(m['model_landmarks']))
    for v in m['model_landmarks']:
        i32(v)
    for point in m['model_points']:
        for v in point:
            f32(v)
    i32(len(m['extra_indices']))
    for v in m['extra_indices']:
        i32(v)
    return bytes(out)


def move(dx, dy):
    return [v for _ in range(47) for v in (dx, dy, 0.0)]


def sample(picture, x, y):
    """The bilinear sample of an in-crop position of an upright crop that
    equals the picture."""
    ix, iy = int(x), int(y)
    fx, fy = x - ix, y - iy
    assert -1 < x < picture['width'] - 1 and -1 < y < picture['height'] - 1
    p = lambda cx, cy: picture['pixel'](cx, cy)  # noqa: E731
    return ((1 - fy) * ((1 - fx) * p(ix, iy) + fx * p(ix + 1, iy)) +
            fy * ((1 - fx) * p(ix, iy + 1) + fx * p(ix + 1, iy + 1)))


def reference_fit(m, picture):
    """The fit of a rectangle that maps the picture onto the crop unchanged
    (centre (80, 80), side 100, angle 0), without random samples."""
    L = m['L']
    shape = list(m['mean_shape'])
    for i in range(L):
        shape[3 * i] += CENTRE
        shape[3 * i + 1] += CENTRE
    C = m['C']
    for s in m['stages']:
        vis = [0.0] * m['R']
        for i in range(L):
            g = m['landmark_regions'][i]
            vis[g] += m['region_weights'][g] * (1 - shape[3 * i + 2])
        vis = [min(max(v, 0.0), 1.0) for v in vis]
        for first in range(0, m['G'] * C, C):
            ferns = s['ferns'][first:first + C]
            bins = []
            for _, tests, _ in ferns:
                b = 0
                for level in range(m['D']):
                    fa, fb, threshold = tests[3 * level:3 * level + 3]
                    va, vb = (feature_sample(shape, s['features'][f], picture) for f in (fa, fb))
                    if va - vb - threshold > 0:
                        b |= 1 << level
                bins.append(b)
            for (region, _, outputs), b in zip(ferns, bins):
                shape = [v + o * vis[region] for v, o in zip(shape, outputs[b])]
    return [(shape[3 * i], shape[3 * i + 1]) for i in range(L)]


def feature_sample(shape, feature, picture):
    l1, l2, u, v = feature
    x1, y1 = shape[3 * l1], shape[3 * l1 + 1]
    dx, dy = shape[3 * l2] - x1, shape[3 * l2 + 1] - y1
    return sample(picture, x1 + u * dx + v * dy, y1 + u * dy - v * dx)


# Bright left, dark right, turning at column 80.
KNOWN_PICTURE = {'width': CROP, 'height': CROP, 'edge': 80, 'bright': 200, 'dark': 50}
KNOWN_PICTURE['pixel'] = lambda x, y: 200 if x < 80 else 50
# Features of the known ferns: the two eyes (crop x 64 and 96) and a point
# at crop x 78 on the line between them, two columns left of the edge.
KNOWN_FEATURES = [(LEFT_EYE, LEFT_EYE, 0.0, 0.0), (RIGHT_EYE, RIGHT_EYE, 0.0, 0.0),
                  (LEFT_EYE, RIGHT_EYE, 0.4375, 0.0), (RIGHT_EYE, RIGHT_EYE, 0.0, 0.0)]
KNOWN_FERNS = [(0, [0, 1, 0], [move(-3, 0), move(3, 0)]),
               (1, [2, 3, 0], [move(-3, 0), move(3, 0)])]


def known_model(groups):
    m = base_model([stage(KNOWN_FEATURES, KNOWN_FERNS)])
    m.update({'G': groups, 'C': 2 // groups, 'D': 1, 'R': 2, 'region_weights': [1.0, 0.5]})
    m['landmark_regions'] = [1 if i == HALF_WEIGHT_LANDMARK else 0 for i in range(47)]
    return m


def write_known(out_dir, name, m):
    with open(os.path.join(out_dir, name + '.esr'), 'wb') as f:
        f.write(encode(m))
    p = KNOWN_PICTURE
    with open(os.path.join(out_dir, name + '.txt'), 'w') as f:
        f.write('%d %d %d %d %d\n' % (p['width'], p['height'], p['edge'], p['bright'], p['dark']))
        f.write('%g %g %g %g %g\n' % (CENTRE, CENTRE, FACE_SIZE, FACE_SIZE, 0))
        for x, y in reference_fit(m, p):
            f.write('%.6f %.6f\n' % (x, y))


def zero_model():
    rng = random.Random(3)
    features = [(rng.randrange(47), rng.randrange(47), rng.uniform(0, 1), rng.uniform(-0.3, 0.3))
                for _ in range(8)]
    ferns = [(0, [rng.randrange(8), rng.randrange(8), rng.randint(-10, 10),
                  rng.randrange(8), rng.randrange(8), rng.randint(-10, 10)],
              [[0.0] * 141 for _ in range(4)]) for _ in range(4)]
    m = base_model([stage(features, ferns)])
    m.update({'G': 2, 'C': 2, 'D': 2})
    return m


def edge_model():
    # The eyes sit at crop x 64 and 96 on row 65: u = -64.5 / 32 puts a
    # feature at x = -0.5, u = -65 / 32 at x = -1.0, both exactly.
    features = [(LEFT_EYE, RIGHT_EYE, -2.015625, 0.0), (LEFT_EYE, RIGHT_EYE, -2.03125, 0.0),
                (LEFT_EYE, LEFT_EYE, 0.0, 0.0)]
    ferns = [(0, [0, 2, 0], [move(-3, 0), move(3, 0)]),
             (0, [1, 1, 0], [move(0, -3), move(0, 3)])]
    m = base_model([stage(features, ferns)])
    m.update({'G': 1, 'C': 2, 'D': 1})
    return m


def bench_model():
    rng = random.Random(11)
    T, G, C, D, P = 10, 50, 5, 5, 200
    stages = []
    for _ in range(T):
        features = [(rng.randrange(47), rng.randrange(47), rng.uniform(0, 1),
                     rng.uniform(-0.2, 0.2)) for _ in range(P)]
        ferns = []
        for _ in range(G * C):
            tests = []
            for _ in range(D):
                tests += [rng.randrange(P), rng.randrange(P), rng.randint(-20, 20)]
            outputs = [[rng.uniform(-0.5, 0.5) if k % 3 != 2 else rng.uniform(-0.01, 0.01)
                        for k in range(141)] for _ in range(1 << D)]
            ferns.append((rng.randrange(4), tests, outputs))
        stages.append(stage(features, ferns))
    m = base_model(stages)
    m.update({'G': G, 'C': C, 'D': D, 'R': 4, 'region_weights': [0.1, 0.2, 0.3, 0.4]})
    m['landmark_regions'] = [i % 4 for i in range(47)]
    return m


def patched(data, offset, fmt, value):
    return data[:offset] + struct.pack(fmt, value) + data[offset + 4:]


def broken_models():
    """esr_known with one field broken; the tests name the check each
    trips."""
    known = known_model(1)
    data = encode(known)
    out = {
        'bad_landmark_count': patched(data, 16, '<i', -1),
        'bad_fern_depth': patched(data, 12, '<i', 31),
        'bad_stage_count': patched(data, 0, '<i', 1 << 30),
        'bad_group_count': patched(data, 4, '<i', 1 << 29),
        'bad_face_size': patched(data, 24, '<f', 0.0),
        'bad_face_size_nan': patched(data, 24, '<f', float('nan')),
        'bad_face_size_huge': patched(data, 24, '<f', 1e30),
    }
    # The first stage's feature count.
    stage_at = 28 + 4 * 141 + 4 * 47 + 4 * 2
    out['bad_feature_count'] = patched(data, stage_at, '<i', 1 << 28)

    def variant(change):
        m = known_model(1)
        m['stages'] = [stage(list(KNOWN_FEATURES), [(r, list(t), o) for r, t, o in KNOWN_FERNS])]
        change(m)
        return encode(m)

    def fern(m, k, region=None, tests=None):
        r, t, o = m['stages'][0]['ferns'][k]
        m['stages'][0]['ferns'][k] = (r if region is None else region, tests or t, o)

    out['bad_fern_region'] = variant(lambda m: fern(m, 1, region=2))
    out['bad_feature_index'] = variant(lambda m: fern(m, 0, tests=[0, 4, 0]))
    out['bad_model_landmark'] = variant(lambda m: m['model_landmarks'].__setitem__(2, 47))
    out['bad_landmark_region'] = variant(lambda m: m['landmark_regions'].__setitem__(5, -1))
    out['bad_feature_landmark'] = variant(
        lambda m: m['stages'][0]['features'].__setitem__(1, (RIGHT_EYE, 47, 0.0, 0.0)))

    def no_regions(m):
        m['R'] = 0
        m['region_weights'] = []
    out['bad_no_regions'] = variant(no_regions)

    # No landmarks and a depth of 30: 2^30 empty outputs per fern, which the
    # file's bytes do not bound.
    empty = {'T': 1, 'G': 1, 'C': 1, 'D': 30, 'L': 0, 'R': 0, 'face_size': FACE_SIZE,
             'mean_shape': [], 'landmark_regions': [], 'region_weights': [],
             'stages': [stage([], [(0, [0, 0, 0] * 30, [])])], 'model_landmarks': [],
             'model_points': [], 'extra_indices': []}
    out['bad_depth_without_landmarks'] = encode(empty)

    # Stages, groups or ferns of 0 beside others that are not: no byte of
    # the file bounds the others then, and a fit loops over 1.7 billion
    # empty groups.
    def cascade(T, G, C, ferns):
        m = known_model(1)
        m.update({'T': T, 'G': G, 'C': C})
        m['stages'] = [stage(list(KNOWN_FEATURES), ferns) for _ in range(T)]
        return encode(m)
    out['bad_empty_groups'] = cascade(1, 1677721601, 0, [])
    out['bad_no_groups'] = cascade(1, 0, 2, [])
    out['bad_no_stages'] = cascade(0, 1, 2, [])

    # A fit of 10^8 steps: 10,001 stages, each of one fern with no tests,
    # over 10,001 regions that every stage weighs.
    many = {'T': 10001, 'G': 1, 'C': 1, 'D': 0, 'L': 1, 'R': 10001, 'face_size': FACE_SIZE,
            'mean_shape': [0.0, 0.0, 0.0], 'landmark_regions': [0],
            'region_weights': [1.0] * 10001,
            'stages': [stage([], [(0, [], [[0.0, 0.0, 0.0]])])] * 10001, 'model_landmarks': [],
            'model_points': [], 'extra_indices': []}
    out['bad_fit_steps'] = encode(many)

    # No landmarks: an empty shape, which no fit can move.
    out['bad_no_landmarks'] = encode(dict(empty, T=0, G=0, C=0, D=0, stages=[]))

    # Face sizes whose fits would cut a 160,000 or a 32,000 pixel square.
    zero = encode(zero_model())
    out['bad_face_size_100000'] = patched(zero, 24, '<f', 100000.0)
    out['bad_face_size_20000'] = patched(zero, 24, '<f', 20000.0)
    return out


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)

    def write(name, data):
        with open(os.path.join(out_dir, name + '.esr'), 'wb') as f:
            f.write(data)
    write('esr_zero', encode(zero_model()))
    write_known(out_dir, 'esr_known', known_model(1))
    write_known(out_dir, 'esr_groups', known_model(2))
    write('esr_edge', encode(edge_model()))
    write('esr_bench', encode(bench_model()))
    for name, data in broken_models().items():
        write(name, data)


if __name__ == '__main__':
    main()
