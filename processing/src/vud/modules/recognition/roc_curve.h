// ROCCurve: an extraction method's ROC table as a curve over the distance
// between two of its templates, and the conversion of a distance into the
// false acceptance rate, false rejection rate and score that the matcher and
// the verification block report.
//
// The thresholds are evenly spaced, so a lookup is one multiplication and
// three fused multiply-adds. Built and prepared once by its module; const
// afterwards and safe on any number of threads.
#pragma once

#include <vector>

namespace vud::utils::recognizer_utils {

class ROCCurve {
 public:
  struct roc_point {
    float threshold = 0;
    float far_v = 0;
    float tar_v = 0;
    float usc_v = 0;
    float d_far_d_threshold = 0;
    float d_tar_d_threshold = 0;
    float d_usc_d_threshold = 0;
    float d_threshold_d_far = 0;
    float d_threshold_d_tar = 0;
    float d_threshold_d_usc = 0;
  };

  ROCCurve() = default;
  // The curve of the method table's row, prepared; throws the errors of
  // `prepare`.
  explicit ROCCurve(int row);

  // Checks the spacing (0xa67072e8) and order (0xbd82a6b5) of the points and
  // derives the score complements and slopes.
  void prepare();

  // FAR, TAR and the score's complement at distance `x`.
  void get_by_threshold(float x, float& far, float& tar, float& usc) const;

  float first_threshold = 0;
  float last_threshold = 0;
  float step = 0;
  float inverse_step = 0;
  std::vector<roc_point> roc;
};

// The three numbers reported for a distance, each limited to [0, 1].
struct RocScores {
  double far = 0;
  double frr = 0;
  double score = 0;
};
RocScores scoresAt(const ROCCurve& curve, float distance);

}  // namespace vud::utils::recognizer_utils
