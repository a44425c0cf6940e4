// The key-point duplicate filter of the body-and-pose detector: after box
// suppression one person may still be reported twice (a whole-body and an
// upper-body box) with key points on the same spots. Two detections with
// enough confidently placed coinciding body points are one person; the
// larger box stays. Free functions without state, safe on any thread.
//
// Rows: the network output, one vector per output value, one element per
// candidate column; rows 5 + 3p, 6 + 3p, 7 + 3p hold x, y (network-input
// pixels) and confidence of key point p. Offsets: (left padding, top
// padding, r = 1 / letterbox scale).
#pragma once

#include <tuple>
#include <vector>

namespace vud::modules {

// Only the COCO body points take part, whatever the model's point count.
constexpr int kBodyKeypointCount = 17;

struct Detection {
  std::vector<float> box;  // x1, y1, x2, y2 in network-input pixels
  float score = 0;
  std::vector<std::vector<double>> keypoints;  // 17 x [x, y, confidence], relative to the image
  int index = 0;                               // in the caller's candidate lists
  double area = 0;
};

// Makes `keypoints` 17 entries of [x, y, confidence] for the candidate at
// `column`, x and y relative to the image width and height.
void NormalizeKeypoints(const std::vector<std::vector<float>>& rows, int column,
                        const std::tuple<float, float, float>& offsets, int width, int height,
                        std::vector<std::vector<double>>& keypoints);

// Appends to `output`, in the order of `kept`, the candidate indices that
// are not duplicates of a larger detection. A point pair counts when both
// confidences are at least `confidenceThreshold` and the points are closer
// than `distanceThreshold`; `minMatches` such pairs make a duplicate. Equal
// areas drop the later one; a detection that lost still drops its later
// duplicates.
void KeypointDuplicateFilter(const std::vector<std::vector<float>>& boxes,
                             const std::vector<float>& scores,
                             const std::vector<std::vector<float>>& rows,
                             const std::vector<int>& columns,
                             const std::tuple<float, float, float>& offsets, int width, int height,
                             const std::vector<int>& kept, std::vector<int>& output,
                             float confidenceThreshold, float distanceThreshold, int minMatches);

// Euclidean distance of the first two values.
double keypoint_distance(const std::vector<double>& a, const std::vector<double>& b);
// max(x2 - x1, 0) * max(y2 - y1, 0), in single precision.
double compute_area(const std::vector<float>& box);

}  // namespace vud::modules
