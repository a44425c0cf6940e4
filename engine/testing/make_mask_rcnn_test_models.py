#!/usr/bin/python3
"""Writes the region detector stages' test models and references into one
folder, with the interpreter's test-model builder:

- resize_nn_float / resize_nn_uint8: one custom "ResizeNearestNeighbor" node,
  with NAME.input.bin and NAME.expected.bin (raw little-endian values) that
  numpy computes with corner-aligned, rounded sampling;
- resize_nn_*: custom nodes that the operator's prepare refuses (two of them
  lacking tensors it reads), and one of int32 that its eval refuses;
- runner: float32, uint8 (with scale and zero point) and int32 tensors, two
  tensors of one name and an unnamed one;
- pyramid: four float32 levels and one uint8 level as graph inputs;
- crop_and_resize_K.bin: random maps, boxes and the crops numpy makes of them;
- backbone / head: the region detector's two networks (see region_networks),
  with rfd_SCENE.ppm, pictures of squares, and rfd_SCENE.expected.bin, the
  detector's results on them as numpy computes the whole chain;
- backbone_* / head_* variants that lack a named tensor or fail to run, and
  the probes the stage tests drive with chosen values.

    make_mask_rcnn_test_models.py OUT_DIR FLATC SCHEMA

Run with the system python3 (Debian's python3-onnx and python3-numpy).
"""
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_tflite_test_models import Model  # noqa: E402

f32 = np.float32
CUSTOM = "ResizeNearestNeighbor"


def nearest_rows(size_in, size_out):
    """Source indices of corner-aligned sampling, halves away from zero."""
    scale = f32(size_in - 1) / f32(size_out - 1) if size_out > 1 else f32(size_in) / f32(size_out)
    return [min(size_in - 1, math.floor(float(f32(f32(i) * scale)) + 0.5)) for i in range(size_out)]


def resize_nearest(x, out_h, out_w):
    return x[:, nearest_rows(x.shape[1], out_h)][:, :, nearest_rows(x.shape[2], out_w)]


def custom_model(folder, flatc, schema, name, in_shape, out_shape, in_type="FLOAT32", out_type=None,
                 quant=None, inputs=2):
    """input -> ResizeNearestNeighbor(input, size[, size]) -> output."""
    m = Model(name, None)
    x = m.tensor(in_shape, in_type, name="input", quant=quant)
    size = m.tensor([2], "INT32", np.array(out_shape[-3:-1], dtype=np.int32), name="size")
    out_type = out_type or in_type
    y = m.tensor(out_shape, out_type, name="output", quant=quant if out_type == "UINT8" else None)
    m.op("CUSTOM", [x] + [size] * (inputs - 1), [y], custom=CUSTOM)
    m.save(folder, flatc, schema, [x], [y], write_onnx=False)


def custom_models(folder, flatc, schema):
    rng = np.random.default_rng(105)
    # Rows upsampled and columns downsampled; one output row of a uint8 map.
    for name, shape, out, type_, quant in (("resize_nn_float", [1, 5, 7, 4], [1, 11, 3, 4], "FLOAT32", None),
                                           ("resize_nn_uint8", [1, 6, 4, 3], [1, 1, 9, 3], "UINT8", (0.1, 7))):
        custom_model(folder, flatc, schema, name, shape, out, type_, quant=quant)
        if type_ == "FLOAT32":
            x = rng.uniform(-1, 1, size=shape).astype("<f4")
        else:
            x = rng.integers(0, 256, size=shape).astype(np.uint8)
        x.tofile(os.path.join(folder, name + ".input.bin"))
        resize_nearest(x, out[1], out[2]).tofile(os.path.join(folder, name + ".expected.bin"))

    # What the operator's prepare refuses, and an element type its eval has
    # no kernel for.
    custom_model(folder, flatc, schema, "resize_nn_three_inputs", [1, 2, 2, 3], [1, 3, 3, 3], inputs=3)
    custom_model(folder, flatc, schema, "resize_nn_ranks", [1, 2, 2, 3], [1, 9, 3])
    custom_model(folder, flatc, schema, "resize_nn_rank3", [2, 2, 3], [3, 3, 3])
    custom_model(folder, flatc, schema, "resize_nn_channels", [1, 2, 2, 3], [1, 3, 3, 4])
    custom_model(folder, flatc, schema, "resize_nn_batch2", [2, 2, 2, 3], [2, 3, 3, 3])
    custom_model(folder, flatc, schema, "resize_nn_types", [1, 2, 2, 3], [1, 3, 3, 3], "FLOAT32", "UINT8",
                 quant=(0.1, 7))
    custom_model(folder, flatc, schema, "resize_nn_int32", [1, 2, 2, 1], [1, 3, 3, 1], "INT32")

    # Nodes that would make the prepare read past its tensors.
    m = Model("resize_nn_two_outputs", None)
    x = m.tensor([1, 2, 2, 3], name="input")
    size = m.tensor([2], "INT32", np.array([3, 3], dtype=np.int32), name="size")
    y, z = m.tensor([1, 3, 3, 3], name="output"), m.tensor([1, 3, 3, 3], name="extra")
    m.op("CUSTOM", [x, size], [y, z], custom=CUSTOM)
    m.save(folder, flatc, schema, [x], [y, z], write_onnx=False)
    m = Model("resize_nn_absent_input", None)
    x = m.tensor([1, 2, 2, 3], name="input")
    size = m.tensor([2], "INT32", np.array([3, 3], dtype=np.int32), name="size")
    y = m.tensor([1, 3, 3, 3], name="output")
    m.op("CUSTOM", [-1, size], [y], custom=CUSTOM)
    m.save(folder, flatc, schema, [x], [y], write_onnx=False)


def runner_model(folder, flatc, schema):
    """float_in -> ADD(x, x) (unnamed) -> RELU -> float_out;
    u8_in (0.5, 10) -> DEQUANTIZE -> twin (index 3) -> QUANTIZE -> u8_out
    (0.25, 100); twin -> ADD(twin, twin) -> twin (index 7); int_in unused."""
    m = Model("runner", None)
    float_in = m.tensor([1, 2, 3, 4], name="float_in")
    u8_in = m.tensor([1, 2, 2, 3], "UINT8", name="u8_in", quant=(0.5, 10))
    int_in = m.tensor([1, 2, 2, 1], "INT32", name="int_in")
    twin = m.tensor([1, 2, 2, 3], name="twin")
    m.op("DEQUANTIZE", [u8_in], [twin], version=2)
    doubled = m.tensor([1, 2, 3, 4])
    del m.tensors[doubled]["name"]
    m.op("ADD", [float_in, float_in], [doubled], "AddOptions", {})
    float_out = m.tensor([1, 2, 3, 4], name="float_out")
    m.op("RELU", [doubled], [float_out])
    u8_out = m.tensor([1, 2, 2, 3], "UINT8", name="u8_out", quant=(0.25, 100))
    m.op("QUANTIZE", [twin], [u8_out])
    later_twin = m.tensor([1, 2, 2, 3], name="twin")
    m.op("ADD", [twin, twin], [later_twin], "AddOptions", {})
    assert (twin, later_twin) == (3, 7)
    m.save(folder, flatc, schema, [float_in, u8_in, int_in], [float_out, u8_out, later_twin], write_onnx=False)


def pyramid_model(folder, flatc, schema):
    """Levels level0 (32 x 32) .. level3 (4 x 4) of 2 channels, finest first,
    and level_u8 (4 x 4 x 2, scale 0.1, zero point 3), each a graph input
    passed through to an output."""
    m = Model("pyramid", None)
    inputs, outputs = [], []
    for k, side in enumerate((32, 16, 8, 4)):
        x = m.tensor([1, side, side, 2], name="level%d" % k)
        y = m.tensor([1, side, side, 2], name="relu%d" % k)
        m.op("RELU", [x], [y])
        inputs.append(x)
        outputs.append(y)
    q = m.tensor([1, 4, 4, 2], "UINT8", name="level_u8", quant=(0.1, 3))
    d = m.tensor([1, 4, 4, 2], name="level_u8_real")
    m.op("DEQUANTIZE", [q], [d], version=2)
    m.save(folder, flatc, schema, inputs + [q], outputs + [d], write_onnx=False)


def fma32(a, b, c):
    """A single-precision fused multiply-add: the product is exact in double."""
    return f32(float(a) * float(b) + float(c))


def positions(start, end, size, crop):
    """Source positions of a crop's samples along one axis (the centre for a
    crop of one), in the kernel's float32 steps."""
    if crop == 1:
        return [f32(0.5 * float(f32(start + end)) * (size - 1))]
    scale = f32(f32(f32(end - start) * f32(size - 1)) / f32(crop - 1))
    return [f32(f32(start * f32(size - 1)) + f32(f32(i) * scale)) for i in range(crop)]


def crop_and_resize(box, image, crop_h, crop_w, extrapolation):
    """Bilinear crop of a normalised box; samples outside take the
    extrapolation value."""
    height, width, channels = image.shape
    x, y, w, h = (f32(v) for v in box)
    out = np.full((crop_h, crop_w, channels), extrapolation, dtype=np.float32)
    for i, in_y in enumerate(positions(y, f32(y + h), height, crop_h)):
        if in_y < 0 or in_y > height - 1:
            continue
        top, bottom = math.floor(in_y), math.ceil(in_y)
        y_lerp = f32(in_y - f32(top))
        for j, in_x in enumerate(positions(x, f32(x + w), width, crop_w)):
            if in_x < 0 or in_x > width - 1:
                continue
            left, right = math.floor(in_x), math.ceil(in_x)
            x_lerp = f32(in_x - f32(left))
            for k in range(channels):
                tl, tr = image[top, left, k], image[top, right, k]
                bl, br = image[bottom, left, k], image[bottom, right, k]
                top_v = fma32(f32(tr - tl), x_lerp, tl)
                bottom_v = fma32(f32(br - bl), x_lerp, bl)
                out[i, j, k] = fma32(f32(bottom_v - top_v), y_lerp, top_v)
    return out


def crop_references(folder):
    """Each file: int32 H, W, C, case count; float32 extrapolation value; the
    H x W x C map; per case int32 crop height, crop width, float32 box (x, y,
    width, height) and the crop's values."""
    rng = np.random.default_rng(1052)
    fixed_boxes = [(0.1, 0.2, 0.5, 0.6), (-0.3, 0.1, 0.8, 0.5), (0.5, 0.6, 0.7, 0.9), (-0.2, -0.4, 1.5, 1.7),
                   (0.3, 0.35, 0.0, 0.0), (0.7, 0.2, -0.3, 0.4)]
    crops = [(1, 1), (2, 2), (7, 7), (2, 7), (7, 1)]
    for k, (height, width, channels) in enumerate(((9, 11, 5), (16, 13, 1))):
        image = rng.uniform(-1, 1, size=(height, width, channels)).astype(np.float32)
        boxes = fixed_boxes + [tuple(rng.uniform(-0.2, 0.9, 2)) + tuple(rng.uniform(0.05, 0.6, 2)) for _ in range(4)]
        extrapolation = f32(-7.5)
        cases = [(c, b) for c in crops for b in boxes]
        with open(os.path.join(folder, "crop_and_resize_%d.bin" % k), "wb") as f:
            f.write(struct.pack("<4i", height, width, channels, len(cases)))
            f.write(struct.pack("<f", extrapolation))
            f.write(image.astype("<f4").tobytes())
            for (crop_h, crop_w), box in cases:
                box = [f32(v) for v in box]
                f.write(struct.pack("<2i4f", crop_h, crop_w, *box))
                f.write(crop_and_resize(box, image, crop_h, crop_w, extrapolation).astype("<f4").tobytes())


# ---- The region detector's networks and what numpy expects of them.
#
# The backbone scores each anchor by how much brighter its box is than the
# box of twice its side around it, in standard deviations of the picture
# (the input stages standardise it), and gives two pyramid features per
# cell: "bright" (above BRIGHT_Z) and "mid" (between MID_Z and BRIGHT_Z).
# The head classifies a pooled region as 1 when it holds bright cells, as 2
# when it holds mid cells and no bright one, else as background, and moves
# the box by fixed deltas per class. Scores that decide anything saturate
# or vanish, so that the float sums of the two implementations give the
# same results; the reference checks every such margin.

INPUT = 256                          # the backbone's input side
BASE = 4                             # input pixels per side of a base cell
SCALES = [16.0, 32.0, 64.0, 128.0]   # anchor side per level, input pixels
RATIOS = [1.0, 4.0]                  # wide anchors never score
LEVEL_CELLS = [1, 2, 4, 8]           # base cells per level cell
MID_Z, BRIGHT_Z = 1.0, 3.5
FEATURE_GAIN = 4.0
RPN_BIAS = 1.5
WIDE_SCORE = -1.0
HEAD_QUANT = (1.0 / 256, 0)          # the pooled region's uint8 input
POOL = 7
BACKGROUND_SCORE = 0.5
CLASS_DELTAS = [[1.0, 1.0, 0.0, 0.0], [0.5, -0.25, 0.0, 0.0], [-0.5, 0.25, 0.0, 0.0]]
# The names of the levels, finest first, and the order the model emits them.
FPN_NAMES = ["P2_FPN", "top_FPN_p3", "FPNp4", "p5FPN_out"]
# Settings the detector's model file carries (make_detector_models.py).
HEADER = {"pre_nms": 1000, "post_nms": 50, "rpn_nms": 0.1, "head_max": 10, "head_nms": 0.3,
          "head_min_score": 0.7, "classes": 3}

RELU = 1
VALID = 1


def level_side(level):
    return INPUT // BASE // LEVEL_CELLS[level]


def conv1x1(m, x, shape, weights, bias, act=0):
    """CONV_2D 1 x 1; weights [out, in]."""
    weights = np.asarray(weights, dtype=np.float32)
    out_c, in_c = weights.shape
    w = m.tensor([out_c, 1, 1, in_c], data=weights.reshape(out_c, 1, 1, in_c))
    b = m.tensor([out_c], data=np.asarray(bias, dtype=np.float32))
    y = m.tensor(shape[:3] + [out_c])
    m.op("CONV_2D", [x, w, b], [y], "Conv2DOptions",
         {"padding": VALID, "stride_w": 1, "stride_h": 1, "fused_activation_function": act,
          "dilation_w_factor": 1, "dilation_h_factor": 1})
    return y


def pool2d(m, x, shape, kind, k, stride):
    side = (shape[1] - k) // stride + 1
    y = m.tensor([1, side, side, shape[3]])
    m.op(kind, [x], [y], "Pool2DOptions",
         {"padding": VALID, "stride_w": stride, "stride_h": stride, "filter_width": k, "filter_height": k})
    return y, [1, side, side, shape[3]]


def pad(m, x, shape, before, after):
    paddings = m.tensor([4, 2], "INT32", np.array([[0, 0], [before, after], [before, after], [0, 0]], np.int32))
    out = [1, shape[1] + before + after, shape[2] + before + after, shape[3]]
    y = m.tensor(out)
    m.op("PAD", [x, paddings], [y])
    return y, out


def reshape(m, x, shape, name=None):
    y = m.tensor(shape, name=name)
    m.op("RESHAPE", [x], [y], "ReshapeOptions", {"new_shape": shape})
    return y


def resize_custom(m, x, shape, side):
    size = m.tensor([2], "INT32", np.array([side, side], dtype=np.int32))
    y = m.tensor([1, side, side, shape[3]])
    m.op("CUSTOM", [x, size], [y], custom=CUSTOM)
    return y


def fully_connected(m, x, weights, bias, act=0):
    weights = np.asarray(weights, dtype=np.float32)
    w = m.tensor(list(weights.shape), data=weights)
    b = m.tensor([weights.shape[0]], data=np.asarray(bias, dtype=np.float32))
    y = m.tensor([1, weights.shape[0]])
    m.op("FULLY_CONNECTED", [x, w, b], [y], "FullyConnectedOptions", {"fused_activation_function": act})
    return y


def backbone_model(folder, flatc, schema, name, names=None, failing=False):
    """Image [1, 256, 256, 3] -> the four pyramid levels, RPNScore [1, A, 2]
    and RPNBox [1, A, 4]; `names` renames tensors, `failing` adds an int32
    input through the custom operator, whose run refuses it."""
    names = dict({"Image": "Image", "RPNScore": "RPNScore", "RPNBox": "RPNBox"}, **(names or {}))
    fpn_names = names.get("FPN", FPN_NAMES)
    m = Model(name, None)
    image = m.tensor([1, INPUT, INPUT, 3], name=names["Image"])
    base, shape = pool2d(m, image, [1, INPUT, INPUT, 3], "AVERAGE_POOL_2D", BASE, BASE)
    z = conv1x1(m, base, shape, [[1.0 / 3] * 3], [0.0])
    shape = shape[:3] + [1]
    z = resize_custom(m, z, shape, shape[1])
    scores, deltas, levels = [], [], []
    for level, cells in enumerate(LEVEL_CELLS):
        side = level_side(level)
        inner, _ = pool2d(m, *pad(m, z, shape, 2 * cells, cells), "AVERAGE_POOL_2D", 4 * cells, cells)
        outer, _ = pool2d(m, *pad(m, z, shape, 4 * cells, 3 * cells), "AVERAGE_POOL_2D", 8 * cells, cells)
        pair = m.tensor([1, side, side, 2])
        m.op("CONCATENATION", [inner, outer], [pair], "ConcatenationOptions", {"axis": 3})
        # Per ratio: background 0, object score.
        rpn = conv1x1(m, pair, [1, side, side, 2], [[0, 0], [1, -1], [0, 0], [0, 0]],
                      [0, -RPN_BIAS, 0, WIDE_SCORE])
        box = conv1x1(m, pair, [1, side, side, 2], np.zeros((4 * len(RATIOS), 2)), np.zeros(4 * len(RATIOS)))
        count = side * side * len(RATIOS)
        scores.append(reshape(m, rpn, [1, count, 2]))
        deltas.append(reshape(m, box, [1, count, 4]))
        mean = z if cells == 1 else pool2d(m, z, shape, "AVERAGE_POOL_2D", cells, cells)[0]
        hidden = conv1x1(m, mean, [1, side, side, 1], [[1.0], [1.0]], [-MID_Z, -BRIGHT_Z], RELU)
        fpn = conv1x1(m, hidden, [1, side, side, 2], [[0, FEATURE_GAIN], [FEATURE_GAIN, -4 * FEATURE_GAIN]],
                      [0, 0], RELU)
        m.tensors[fpn]["name"] = fpn_names[level]
        levels.append(fpn)
    total = sum(level_side(k) ** 2 for k in range(4)) * len(RATIOS)
    rpn_score = m.tensor([1, total, 2], name=names["RPNScore"])
    m.op("CONCATENATION", scores, [rpn_score], "ConcatenationOptions", {"axis": 1})
    rpn_box = m.tensor([1, total, 4], name=names["RPNBox"])
    m.op("CONCATENATION", deltas, [rpn_box], "ConcatenationOptions", {"axis": 1})
    inputs, outputs = [image], [rpn_score, levels[2], rpn_box, levels[0], levels[3], levels[1]]
    if failing:
        gate = m.tensor([1, 2, 2, 1], "INT32", name="gate")
        gate_out = m.tensor([1, 3, 3, 1], "INT32", name="gate_out")
        size = m.tensor([2], "INT32", np.array([3, 3], dtype=np.int32))
        m.op("CUSTOM", [gate, size], [gate_out], custom=CUSTOM)
        inputs.append(gate)
        outputs.append(gate_out)
    m.save(folder, flatc, schema, inputs, outputs, write_onnx=False)


def head_model(folder, flatc, schema, name, names=None):
    """uint8 [1, 7, 7, 2] -> MaskRCNNClass [1, 1, 3] and MaskRCNNBox
    [1, 1, 3, 4]: class 0 scores BACKGROUND_SCORE, class 1 the region's
    brightest "bright" value, class 2 its brightest "mid" value less twice
    that (so never beside a bright one)."""
    names = dict({"MaskRCNNClass": "MaskRCNNClass", "MaskRCNNBox": "MaskRCNNBox"}, **(names or {}))
    m = Model(name, None)
    pooled = m.tensor([1, POOL, POOL, 2], "UINT8", name="roi", quant=HEAD_QUANT)
    real = m.tensor([1, POOL, POOL, 2])
    m.op("DEQUANTIZE", [pooled], [real], version=2)
    # Nearest upsampling keeps every value, so the maximum is the crop's.
    doubled = resize_custom(m, real, [1, POOL, POOL, 2], 2 * POOL)
    peak, _ = pool2d(m, doubled, [1, 2 * POOL, 2 * POOL, 2], "MAX_POOL_2D", 2 * POOL, 2 * POOL)
    flat = reshape(m, peak, [1, 2])
    classes = fully_connected(m, flat, [[0, 0], [1, 0], [-2, 1]], [BACKGROUND_SCORE, 0, 0], RELU)
    boxes = fully_connected(m, flat, np.zeros((12, 2)), np.array(CLASS_DELTAS).reshape(12))
    out_class = reshape(m, classes, [1, 1, 3], names["MaskRCNNClass"])
    out_box = reshape(m, boxes, [1, 1, 3, 4], names["MaskRCNNBox"])
    m.save(folder, flatc, schema, [pooled], [out_class, out_box], write_onnx=False)


def region_networks(folder, flatc, schema):
    backbone_model(folder, flatc, schema, "backbone")
    head_model(folder, flatc, schema, "head")
    backbone_model(folder, flatc, schema, "backbone_no_image", {"Image": "Picture"})
    backbone_model(folder, flatc, schema, "backbone_no_score", {"RPNScore": "RPNObjectness"})
    backbone_model(folder, flatc, schema, "backbone_no_box", {"RPNBox": "RPNDeltas"})
    backbone_model(folder, flatc, schema, "backbone_no_fpn", {"FPN": ["P2", "P3", "P4", "P5"]})
    backbone_model(folder, flatc, schema, "backbone_failing", failing=True)
    head_model(folder, flatc, schema, "head_no_class", {"MaskRCNNClass": "Classes"})
    head_model(folder, flatc, schema, "head_no_box", {"MaskRCNNBox": "Boxes"})


def stage_probes(folder, flatc, schema):
    """probe_level: an input [1, 8, 8, 15] the tests fill as a pyramid level.
    head_probe: float [1, 7, 7, 15] -> MaskRCNNClass = the maxima of channels
    0 .. 2, MaskRCNNBox = those of channels 3 .. 14 (four per class)."""
    m = Model("probe_level", None)
    level = m.tensor([1, 8, 8, 15], name="level")
    out = reshape(m, level, [1, 64, 15], "level_out")
    m.save(folder, flatc, schema, [level], [out], write_onnx=False)

    m = Model("head_probe", None)
    pooled = m.tensor([1, POOL, POOL, 15], name="pooled")
    peak, _ = pool2d(m, pooled, [1, POOL, POOL, 15], "MAX_POOL_2D", POOL, POOL)
    flat = reshape(m, peak, [1, 15])
    eye = np.eye(15, dtype=np.float32)
    classes = fully_connected(m, flat, eye[:3], np.zeros(3))
    boxes = fully_connected(m, flat, eye[3:], np.zeros(12))
    out_class = reshape(m, classes, [1, 1, 3], "MaskRCNNClass")
    out_box = reshape(m, boxes, [1, 1, 3, 4], "MaskRCNNBox")
    m.save(folder, flatc, schema, [pooled], [out_class, out_box], write_onnx=False)


# ---- The pictures and the whole chain in numpy.

# 640 x 480 BGR pictures: a background and squares (x, y, width, height,
# colour). Each square covers whole input pixels after the 0.4 resize, and
# lies exactly on one anchor: the white one on a 32-pixel anchor of level 1,
# the green one on a 64-pixel anchor of level 2.
WHITE = ((240, 160, 80, 80), (255, 255, 255))
GREEN = ((400, 240, 160, 160), (60, 200, 150))
SCENES = {"one": {"background": (40, 40, 40), "squares": [WHITE]},
          "two": {"background": (40, 40, 40), "squares": [WHITE, GREEN]},
          "blank": {"background": (90, 90, 90), "squares": []}}
PICTURE = (640, 480)
MARGIN = 1e-3  # least distance of a deciding value from its threshold


def picture(scene):
    width, height = PICTURE
    bgr = np.empty((height, width, 3), np.uint8)
    bgr[:] = scene["background"]
    for (x, y, w, h), colour in scene["squares"]:
        bgr[y:y + h, x:x + w] = colour
    return bgr


def grey(bgr):
    """The colour conversion's fixed-point weights; each colour chosen with
    its exact grey value well away from a rounding tie."""
    b, g, r = (bgr[..., k].astype(np.int64) for k in range(3))
    exact = 0.114 * b + 0.587 * g + 0.299 * r
    assert np.all(np.abs(exact - np.floor(exact) - 0.5) > 0.05)
    return ((b * 1868 + g * 9617 + r * 4899 + 8192) >> 14).astype(np.float64)


def resize_linear(image, out_w, out_h):
    """Bilinear resize with half-pixel centres and clamped edges."""
    def taps(size_in, size_out):
        src = (np.arange(size_out) + 0.5) * (size_in / size_out) - 0.5
        lo = np.floor(src).astype(int)
        frac = src - lo
        frac[lo < 0] = 0
        lo = np.clip(lo, 0, size_in - 1)
        hi = np.clip(lo + 1, 0, size_in - 1)
        return lo, hi, frac
    ylo, yhi, fy = taps(image.shape[0], out_h)
    xlo, xhi, fx = taps(image.shape[1], out_w)
    rows = image[ylo] * (1 - fy)[:, None] + image[yhi] * fy[:, None]
    return rows[:, xlo] * (1 - fx)[None, :] + rows[:, xhi] * fx[None, :]


def model_input(grey_picture):
    """The normaliser and the molding stage: the input's one channel (all
    three are equal) and the window in input pixels."""
    mean, std = grey_picture.mean(), grey_picture.std()
    std = std if std != 0 else 1.0
    centred = (grey_picture - mean) / std * 33.0 + 128.0
    height, width = grey_picture.shape
    scale = min(INPUT / width, INPUT / height)
    new_w, new_h = int(round(width * scale)), int(round(height * scale))
    resized = resize_linear(centred, new_w, new_h)
    top, left = (INPUT - new_h) // 2, (INPUT - new_w) // 2
    molded = np.full((INPUT, INPUT), 128.0)
    molded[top:top + new_h, left:left + new_w] = resized
    return (molded - 128.0) / 33.0, (left, top, new_w, new_h)


def box_means(z, cells, side_cells):
    """Means of side_cells x side_cells boxes starting every `cells` base
    cells, the map padded with zeros as the backbone pads it."""
    before, after = side_cells // 2, side_cells // 2 - cells
    padded = np.pad(z, ((before, after), (before, after)))
    count = z.shape[0] // cells
    out = np.empty((count, count))
    for i in range(count):
        for j in range(count):
            out[i, j] = padded[i * cells:i * cells + side_cells, j * cells:j * cells + side_cells].mean()
    return out


def backbone_reference(x):
    """Object scores in anchor order and the four levels [side, side, 2]."""
    z = x.reshape(INPUT // BASE, BASE, INPUT // BASE, BASE).mean(axis=(1, 3))
    scores, levels = [], []
    for level, cells in enumerate(LEVEL_CELLS):
        side = level_side(level)
        obj = box_means(z, cells, 4 * cells) - box_means(z, cells, 8 * cells) - RPN_BIAS
        per_anchor = np.stack([obj, np.full_like(obj, WIDE_SCORE)], axis=-1)
        scores.append(per_anchor.reshape(-1))
        mean = z.reshape(side, cells, side, cells).mean(axis=(1, 3))
        h_a, h_b = np.maximum(mean - MID_Z, 0), np.maximum(mean - BRIGHT_Z, 0)
        levels.append(np.stack([np.maximum(FEATURE_GAIN * h_b, 0),
                                np.maximum(FEATURE_GAIN * h_a - 4 * FEATURE_GAIN * h_b, 0)], axis=-1))
    return np.concatenate(scores), levels


def anchors():
    """generatePyramidAnchors and normalize, in float32 as they compute."""
    out = []
    for level, scale in enumerate(SCALES):
        side = level_side(level)
        stride = INPUT // side
        shapes = [(f32(scale) * np.sqrt(f32(r)), f32(scale) / np.sqrt(f32(r))) for r in RATIOS]
        for y in range(side):
            for x in range(side):
                for w, h in shapes:
                    out.append((f32(x * stride) - w / f32(2), f32(y * stride) - h / f32(2), w, h))
    n = f32(INPUT - 1)
    return [(x / n, y / n, (w - f32(1)) / n, (h - f32(1)) / n) for x, y, w, h in out]


def apply_deltas(box, deltas, window):
    """ops::applyDeltas in float32; exp is only ever taken of 0."""
    x, y, w, h = box
    dy, dx = f32(deltas[0]) * f32(0.1), f32(deltas[1]) * f32(0.1)
    dh, dw = f32(deltas[2]) * f32(0.2), f32(deltas[3]) * f32(0.2)
    assert dh == 0 and dw == 0
    cx = (x + f32(0.5) * w) + w * dx
    cy = (y + f32(0.5) * h) + h * dy
    x1, y1 = cx - f32(0.5) * w, cy - f32(0.5) * h
    x2, y2 = x1 + w, y1 + h
    wx, wy, ww, wh = window
    left, right = max(x1, wx), min(x2, wx + ww)
    top, bottom = max(y1, wy), min(y2, wy + wh)
    if not (right - left > 0 and bottom - top > 0):
        return (f32(0), f32(0), f32(0), f32(0))
    return (left, top, right - left, bottom - top)


def overlap(a, b):
    width = min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0])
    height = min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1])
    if width <= 0 or height <= 0:
        return 0.0
    inter = float(width) * float(height)
    return inter / (float(a[2]) * float(a[3]) + float(b[2]) * float(b[3]) - inter)


def suppression(boxes, scores, limit, threshold, score_threshold):
    """Greedy suppression, checked to keep the same boxes in any order of
    near scores: every candidate is clear of the score threshold; kept boxes
    have distinct scores and overlap each other clearly less than the
    threshold; every other candidate is clearly suppressed by a better kept
    box."""
    order = sorted((i for i in range(len(boxes)) if scores[i] > score_threshold), key=lambda i: -scores[i])
    assert all(abs(s - score_threshold) > MARGIN for s in scores)
    kept = []
    for i in order:
        if all(overlap(boxes[i], boxes[k]) <= threshold for k in kept):
            kept.append(i)
    assert len(kept) <= limit
    for a in kept:
        for b in kept:
            if a != b:
                assert abs(scores[a] - scores[b]) > MARGIN and overlap(boxes[a], boxes[b]) < threshold - MARGIN
    for i in order:
        if i not in kept:
            assert any(scores[k] > scores[i] + MARGIN and overlap(boxes[i], boxes[k]) > threshold + MARGIN
                       for k in kept), i
    return kept


def quantise(values):
    inverse = f32(1.0 / HEAD_QUANT[0])
    q = np.floor(values.astype(np.float32) * inverse + f32(HEAD_QUANT[1]) + f32(0.5))
    return np.clip(q, 0, 255)


def pooled_maxima(box, level_map):
    """The head's per-channel maxima of the pooled region, as quantised
    values; checked to be the same for inputs a little off."""
    crop = crop_and_resize(box, level_map.astype(np.float32), POOL, POOL, f32(0))
    maxima = []
    for c in range(crop.shape[2]):
        low = quantise(crop[..., c] - 1e-4).max()
        high = quantise(crop[..., c] + 1e-4).max()
        assert low == high, (box, c, low, high)
        maxima.append(f32(low) * f32(HEAD_QUANT[0]))
    return maxima


def roi_level(box):
    area = box[2] * box[3]
    if not area > 0:
        return 0
    exact = math.log2(math.sqrt(float(area)))
    assert abs(exact - round(exact)) > MARGIN
    level = len(SCALES) + math.floor(exact)
    return 0 if level < 0 else min(level, len(SCALES) - 1)


def expected_results(bgr):
    """[(class, score, x, y, width, height)] as the detector returns them."""
    x, window_px = model_input(grey(bgr))
    scores, levels = backbone_reference(x)
    all_anchors = anchors()
    positive = [i for i in range(len(all_anchors)) if scores[i] > 0]
    assert len(positive) <= HEADER["pre_nms"]
    clip = (f32(0.00001), f32(0.00001), f32(0.99999), f32(0.99999))
    boxes = [apply_deltas(all_anchors[i], [0, 0, 0, 0], clip) for i in positive]
    kept = suppression(boxes, [scores[i] for i in positive], HEADER["post_nms"], HEADER["rpn_nms"], 0.0)
    proposals = [boxes[k] for k in kept if boxes[k][2] > 0 and boxes[k][3] > 0]

    n = f32(INPUT - 1)
    left, top, width, height = (f32(v) for v in window_px)
    window = (left / n, top / n, (width - f32(1)) / n, (height - f32(1)) / n)
    results = []
    for roi in proposals:
        bright, mid = pooled_maxima(roi, levels[roi_level(roi)])
        class_scores = [f32(BACKGROUND_SCORE), max(bright, f32(0)), max(mid - f32(2) * bright, f32(0))]
        best, best_score = 0, f32(0)
        for c in (1, 2):
            if class_scores[c] > best_score:
                best, best_score = c, class_scores[c]
        if class_scores[0] > best_score:
            best, best_score = 0, class_scores[0]
        results.append((apply_deltas(roi, CLASS_DELTAS[best], window), best_score, best))

    detections = []
    for c in sorted({r[2] for r in results if r[2] > 0}):
        members = [r for r in results if r[2] == c and r[0][2] > 0 and r[0][3] > 0]
        for k in suppression([m[0] for m in members], [float(m[1]) for m in members], HEADER["head_max"],
                             HEADER["head_nms"], HEADER["head_min_score"]):
            detections.append(members[k])
    assert len(detections) <= HEADER["head_max"]
    out = []
    W, H = f32(bgr.shape[1]), f32(bgr.shape[0])
    for (bx, by, bw, bh), score, c in detections:
        box = ((bx - window[0]) / window[2], (by - window[1]) / window[3], bw / window[2], bh / window[3])
        out.append((c, score, int(box[0] * W), int(box[1] * H), int(box[2] * W), int(box[3] * H)))
    return out


def write_scene(folder, name, scene):
    """rfd_NAME.ppm (binary RGB) and rfd_NAME.expected.bin: int32 count, then
    per result int32 class, float32 score, int32 x, y, width, height."""
    bgr = picture(scene)
    with open(os.path.join(folder, "rfd_%s.ppm" % name), "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (bgr.shape[1], bgr.shape[0]))
        f.write(bgr[..., ::-1].tobytes())
    results = expected_results(bgr)
    with open(os.path.join(folder, "rfd_%s.expected.bin" % name), "wb") as f:
        f.write(struct.pack("<i", len(results)))
        for c, score, x, y, w, h in results:
            f.write(struct.pack("<if4i", c, score, x, y, w, h))


def main():
    folder, flatc, schema = sys.argv[1:4]
    os.makedirs(folder, exist_ok=True)
    custom_models(folder, flatc, schema)
    runner_model(folder, flatc, schema)
    pyramid_model(folder, flatc, schema)
    crop_references(folder)
    region_networks(folder, flatc, schema)
    stage_probes(folder, flatc, schema)
    for name, scene in SCENES.items():
        write_scene(folder, name, scene)


if __name__ == "__main__":
    main()
