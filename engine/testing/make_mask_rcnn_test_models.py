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
- crop_and_resize_K.bin: random maps, boxes and the crops numpy makes of them.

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


def main():
    folder, flatc, schema = sys.argv[1:4]
    os.makedirs(folder, exist_ok=True)
    custom_models(folder, flatc, schema)
    runner_model(folder, flatc, schema)
    pyramid_model(folder, flatc, schema)
    crop_references(folder)


if __name__ == "__main__":
    main()
