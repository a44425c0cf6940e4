// Corner boxes, their overlap and the non-maximum suppression of the ULD
// face detector and the module that merges several of its networks. Boxes
// may be in any one unit (the callers use fractions of the image).
#pragma once

#include <vector>

namespace vud::utils::uld {

// The default IoU threshold of the detector and of the merging module.
constexpr float nmsIouThreshold = 0.2f;

struct BBox {
  BBox() = default;
  BBox(float left, float top, float right, float bottom)
      : x1(left), y1(top), x2(right), y2(bottom) {}

  // Inverted on either axis.
  bool isEmpty() const { return x1 > x2 || y1 > y2; }
  // 0 for an empty box; no extra pixel.
  float width() const { return isEmpty() ? 0.0f : x2 - x1; }
  float height() const { return isEmpty() ? 0.0f : y2 - y1; }
  float area() const { return width() * height(); }

  float x1 = 0;
  float y1 = 0;
  float x2 = 0;
  float y2 = 0;
};

struct FaceInfo {
  BBox box;
  float score = 0;
};

// Neither box empty and the ranges overlap, bounds included: boxes that
// share only an edge or a corner intersect.
bool boxesIntersects(const BBox& a, const BBox& b);
// Intersection over union; 0 when the boxes do not intersect.
float overlap(const BBox& a, const BBox& b);

// Sorts `input` by descending score (left sorted; equal scores keep their
// order) and appends one face per group to `output`: each face not yet taken
// opens a group and takes every later untaken face whose IoU with it is
// strictly above `iouThreshold`. Type 1 keeps the group's first face; type 2
// blends the group with weights e^score / sum(e^score). Another type throws
// vud::utils::rassert::Error (0x51e2d84d, "Assertion failed (" + wrongType +
// ")...") once the first group is formed, before anything is appended.
// The engine's detectors share this loop under their own setting's name.
void NMS(std::vector<FaceInfo>& input, std::vector<FaceInfo>& output, float iouThreshold, int type,
         const char* wrongType);
inline void NMS(std::vector<FaceInfo>& input, std::vector<FaceInfo>& output, float iouThreshold,
                int type) {
  NMS(input, output, iouThreshold, type, "Wrong nmsType");
}

}  // namespace vud::utils::uld
