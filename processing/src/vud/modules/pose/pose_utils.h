// Pre- and post-processing of top-down body pose: the key-point label file,
// decoded key points as a tree of named points, and the box and crop
// preparation of a person for a pose network.
//
// Free functions without state; any thread. Boxes are [x1, y1, x2, y2] in
// pixels; key points {x, y, confidence} in pixels.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vud/data/context.h"

// The label file: one JSON object of decimal key-point index -> name, e.g.
// {"0": "nose", "1": "left_eye"}. Keys are converted as std::stoi does
// (leading blanks and a sign accepted, digits up to the first other
// character); of two keys with one index the later in key order wins.
// Throws "kvbegin() is not applicable for the called Context" for a file
// that is missing, empty or not an object; std::invalid_argument /
// std::out_of_range ("stoi") for a key; the Context type mismatch for a
// name that is not a string; the JSON reader's error for bad JSON.
std::map<int, std::string> read_label_map(std::string path);

// {name: {"proj": [x / width, y / height], "confidence"}} of the key points
// in list order; `size` is {height, width, ...}. An index without a label
// is added to `labels` with the empty name. Each point needs three values.
vud::data::context::v2::Context pose_vector2normalizedCtx(
    const std::vector<std::vector<float>>& keypoints, std::map<int, std::string>& labels,
    const std::vector<int>& size);

// Grows `box` along one side to the aspect ratio size[0] : size[1] (width :
// height) around its centre, then scales it by `scale`.
void bboxScaler(std::vector<double>& box, const std::vector<int>& size, double scale);

// Letterboxes `image` in place into width x height: resized by 1 / scale,
// centred, borders of (200, 0, 0, 0). Returns {left, top, scale}.
std::vector<double> resizeWithPad(cv::Mat& image, int width, int height);

// The box's pixels of `image` in a zero image of the box's size; parts
// outside the image stay zero.
cv::Mat getPaddedROI(const cv::Mat& image, const std::vector<double>& box);

// [1, channels, rows, cols] of `type`, the image's channels as planes. A grey
// image becomes BGR first, and an 8-bit image becomes float (values kept)
// when `type` is CV_32F; both in place. Channels beyond `channels` are
// dropped. Throws std::invalid_argument when the image has fewer channels
// than asked for, or its elements are not of `type` after the conversion.
cv::Mat blobFromImage(cv::Mat& image, int channels, int type);
