// Anchors, box normalisation, tensor names and body key-point names shared
// by the region detector's stages.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

namespace tflite {
class Interpreter;
}

namespace vud::processing {

enum class KeypointType : int {
  Head = 0,
  Torso = 1,
  LeftShoulder = 2,
  LeftElbow = 3,
  LeftWrist = 4,
  RightShoulder = 5,
  RightElbow = 6,
  RightWrist = 7,
};

namespace utils {

// Anchor boxes in image pixels, in the order level, row, column, ratio.
// A level's stride is image height / map height (integer division) on both
// axes; centres lie on its multiples starting at 0, every
// `anchor_stride`-th row and column (a stride below 1 throws
// std::invalid_argument). One scale per map; a box of ratio r is
// scale · √r wide and scale / √r high.
std::vector<cv::Rect_<float>> generatePyramidAnchors(const std::vector<cv::Size>& feature_sizes,
                                                     const cv::Size& image_size,
                                                     const std::vector<float>& scales,
                                                     const std::vector<float>& ratios,
                                                     int anchor_stride);

// Pixel boxes to the normalised form: divided by (size − 1).
void normalize(cv::Rect_<float>& rect, int height, int width);
void normalize(std::vector<cv::Rect_<float>>& rects, int height, int width);

// The names of the tensors at `ids`; a later index replaces an earlier one
// of the same name. Throws std::runtime_error for an index outside the
// interpreter's tensors or a tensor without a name.
std::map<std::string, int> namesToIds(const tflite::Interpreter& interpreter,
                                      const std::vector<int>& ids);

// Case-insensitive ("HEAD", "Left_Wrist"); an unknown name throws
// std::out_of_range "map::at".
KeypointType stringToKeypointType(const std::string& text);

}  // namespace utils
}  // namespace vud::processing
