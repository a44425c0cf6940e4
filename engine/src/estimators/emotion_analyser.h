// The emotion analyser: one network over a grey face crop aligned by the
// two eye centres, its four outputs turned into the probabilities of happy,
// neutral, angry and surprised. The first emotions estimator's working part.
//
// Emotion model file (plain; 32-bit little-endian integers and floats):
//   start label    0xac9413a9
//   width, height, left eye x, y, right eye x, y   (the crop's geometry)
//   network label  0xc40ea2f2
//   the network container, input (1, height, width), four outputs
//   end label      0x6ac4c250
#pragma once

#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "estimators/face_analyser.h"

namespace vud::analysis {

// Loaded once before it is shared; the analyses keep no state, so threads
// may share one analyser as far as its network's forward pass allows.
class FaceEmotionAnalyser_CNN : public IFaceAnalyser {
 public:
  using Score = std::pair<float, AnalysisData::Expression>;

  FaceEmotionAnalyser_CNN();
  ~FaceEmotionAnalyser_CNN() override;

  // The emotion fields only: set when the largest confidence is more than
  // twice the second.
  AnalysisData analyse(std::shared_ptr<imaget::ImageT> image,
                       vud::fitter::VudKeyPoints points) const override;
  // Always throws "not implemented"; writes nothing.
  void save(std::ofstream& file) const override;
  // Reads a model file from its start. A failure part-way keeps what was
  // read so far; users discard the analyser.
  void load(std::ifstream& file) override;

  // Four (confidence, expression) pairs in the network's output order:
  // happy, neutral, angry, surprised; the confidences sum to 1 unless an
  // output is not a number, which makes every confidence not a number.
  // Needs the points FF_LEFT_EYE and FF_RIGHT_EYE.
  std::vector<Score> analyseEmotions(std::shared_ptr<imaget::ImageT> image,
                                     vud::fitter::VudKeyPoints points) const;

  // The two steps of analyseEmotions on a loaded analyser, open for tests
  // and benchmarks: the 8-bit grey crop of the input size, and the scores
  // of such a crop.
  cv::Mat crop(const std::shared_ptr<imaget::ImageT>& image,
               const vud::fitter::VudKeyPoints& points) const;
  std::vector<Score> scores(const cv::Mat& crop) const;

  // Softmax in place, the largest value subtracted first so that no finite
  // input overflows; a value that is not a number spreads to all.
  static void softmax(std::vector<float>& values);
  // Ascending by confidence, then by expression; a confidence that is not a
  // number comes before every number, so the sorts stay well ordered.
  static bool ascending(const Score& a, const Score& b);

 private:
  cv::Size _input_size{0, 0};
  cv::Point2f _input_left_eye{0, 0};
  cv::Point2f _input_right_eye{0, 0};
  std::shared_ptr<vud::cnn::Module> _emotion_cnn;
};

}  // namespace vud::analysis
