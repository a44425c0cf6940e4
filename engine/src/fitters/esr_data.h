// The ESR fitter's model file and the pieces of its fern cascade: the
// shape-indexed feature, the random generator of out-of-crop samples and
// the fern evaluation.
//
// Model file (32-bit little-endian values back to back, no magic, no
// version): T, G, C, D, L, R (int32), face_size (float32); the mean shape
// (3L float32: x, y relative to the face centre, occlusion); L landmark
// regions (int32); R region weights (float32); per stage P (int32), P
// features (landmark1, landmark2 int32, u, v float32), G × C fern regions
// (int32), then per fern its D tests (feature a, feature b, threshold;
// int32) and its 2^D outputs (3L float32 each); M (int32), M model
// landmarks (int32), M model points (X, Y, Z float32); N (int32) and N
// extra indices (int32), kept but not used.
//
// Load screens every count against the bytes left before allocating for
// it and checks every index before the model is used, so a file that
// loads can be fitted without further checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace vud::fitter::esr {

// A position P1 + u (P2 − P1) + v (dy, −dx) between two landmarks of a
// shape, with (dx, dy) = P2 − P1.
struct FPoint {
  int landmark1 = 0;
  int landmark2 = 0;
  float u = 0;
  float v = 0;
};

namespace random_func {

// Marsaglia's KISS generator, started at the same seed words on every fit
// so that fits are deterministic.
struct RandomFunc {
  static constexpr uint32_t kSeedZ = 362436069u;
  static constexpr uint32_t kSeedW = 521288629u;
  static constexpr uint32_t kSeedJsr = 123456789u;
  static constexpr uint32_t kSeedJcong = 380116160u;

  uint32_t z = kSeedZ;
  uint32_t w = kSeedW;
  uint32_t jsr = kSeedJsr;
  uint32_t jcong = kSeedJcong;

  uint32_t next();
};

}  // namespace random_func

namespace compute_fern {

// The bin in [0, 2^D) of one fern: `shape` a 3L × 1 CV_32F shape vector
// (x, y, occlusion per landmark), `image` 8-bit grey, `tests` the fern's
// 3 × D ints. A sample outside the image takes the next random value.
// 0 when D <= 0.
int ComputeFern(const cv::Mat& shape, const cv::Mat& image, const int* tests,
                const std::vector<FPoint>& features, int D, random_func::RandomFunc& random);

}  // namespace compute_fern

class ESRData {
 public:
  // Stores the counts and sizes every list and matrix for them.
  void Init(int T, int G, int C, int D, int L, int R);
  // 0 on success; 1 after writing "IO Exception: " and the reason to
  // standard error.
  int Load(const std::string& path);
  int Save(const std::string& path) const;

  int stage_count = 0;
  int group_count = 0;
  int ferns_per_group = 0;
  int fern_depth = 0;
  int landmark_count = 0;
  int region_count = 0;
  float face_size = 0;
  // 3L × 1 CV_32F.
  cv::Mat mean_shape;
  std::vector<int> landmark_regions;
  std::vector<float> region_weights;
  // Per stage.
  std::vector<std::vector<FPoint>> features;
  std::vector<std::vector<int>> fern_regions;
  // Per stage and fern: 3 × D ints.
  std::vector<std::vector<std::vector<int>>> fern_tests;
  // Per stage, fern and bin: 3L × 1 CV_32F.
  std::vector<std::vector<std::vector<cv::Mat>>> fern_outputs;
  std::vector<int> model_landmarks;
  // M × 4 CV_32F rows (X, Y, Z, 1).
  cv::Mat model_points;
  std::vector<int> extra_indices;
};

}  // namespace vud::fitter::esr
