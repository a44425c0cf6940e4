// Writes the quality area's test data into a folder: face-quality models
// trained on jittered copies of the astronaut's face (FDA, ESR and LBF29
// layouts; the FDA one is the video worker's) with scores on the face
// road's scale, and the random-trees assessor's "Train.txt" measured on face
// crops darkened on one side.
//
//   make_quality_test_data astronaut.png chelsea.png out-folder
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_fda.h"
#include "quality/face_quality_model.h"
#include "quality/image_measures.h"
#include "quality_test_data.h"

namespace {

namespace qd = engine_testing::quality_data;

// Enough copies for a full-rank covariance of every 59-bin part.
constexpr int kCopies = 80;
constexpr float kPointShift = 2.f;
constexpr double kBrightness = 10;
constexpr double kNoise = 3;
constexpr uint64_t kSeed = 142;

// The assessor measures crops at this size.
const cv::Size kCropSize(120, 120);

// The scale of the scores. Trained on copies of one photograph, the model
// scores the agent's face clip (photographs of three people scaled to about
// 170 pixels, through H.264) from about -6.2e5 to -9.4e5 when the head is
// sharp and frontal, and below -1.0e6 when it is blurred by 1.5 pixels or
// more. The face road's best-shot splitter reads scores on the scale of its
// level function, whose middle lies between -950 and -750, and keeps none at
// or below its committed bar of -900: this factor puts that bar between the
// two groups (sharp heads at -575 to -872, blurred ones below -928).
constexpr float kScoreScale = 9.28e-4f;

void writeModel(const cv::Mat& astronaut, const vud::fitter::VudKeyPoints& points,
                const std::string& path) {
  cv::RNG rng(kSeed);
  std::vector<cv::Mat> images;
  std::vector<vud::fitter::VudKeyPoints> keypoints;
  for (int i = 0; i < kCopies; ++i) {
    cv::Mat noise(astronaut.size(), CV_32FC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, kNoise);
    cv::Mat copy;
    astronaut.convertTo(copy, CV_32FC3);
    copy += noise + cv::Scalar::all(rng.uniform(-kBrightness, kBrightness));
    copy.convertTo(copy, CV_8UC3);
    images.push_back(copy);

    std::vector<vud::fitter::VudKeyPoints::VudPoint> moved = points.getAllPoints();
    for (auto& p : moved) {
      p.x += rng.uniform(-kPointShift, kPointShift);
      p.y += rng.uniform(-kPointShift, kPointShift);
    }
    vud::fitter::VudKeyPoints shifted = points;
    shifted.setPoints(moved);
    keypoints.push_back(shifted);
  }
  vud::FaceQualityModel model;
  model.train(1.0f, 0.8f, 5, 10, -2, 2, images, keypoints, 1);
  model.scaleScores(kScoreScale);
  std::ofstream file(path, std::ios::binary);
  model.save(file);
  if (!file.good()) throw std::runtime_error("cannot write " + path);
}

// One line per crop and lighting step: lighting measure, mean, deviation
// of the crop at the assessor's size, and the step.
void writeTable(const cv::Mat& astronaut, const cv::Mat& chelsea, const std::string& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream table(folder + "/Train.txt");
  const auto measure = [&](const cv::Mat& grey, const std::vector<cv::Rect>& faces) {
    for (const cv::Rect& face : faces) {
      for (int step = 1; step <= qd::kSteps; ++step) {
        cv::Mat crop;
        cv::resize(qd::darkenedLeft(grey, face, step)(face), crop, kCropSize, 0, 0,
                   cv::INTER_LINEAR);
        double mean = 0, deviation = 0;
        vud::histogram_calculation(crop, mean, deviation, false);
        char line[128];
        std::snprintf(line, sizeof line, "%.6f %.4f %.4f %d\n", vud::lighting_assessment(crop),
                      mean, deviation, step);
        table << line;
      }
    }
  };
  cv::Mat grey;
  cv::cvtColor(astronaut, grey, cv::COLOR_BGR2GRAY);
  measure(grey, qd::astronautFaces());
  cv::cvtColor(chelsea, grey, cv::COLOR_BGR2GRAY);
  measure(grey, qd::chelseaFaces());
  if (!table.good()) throw std::runtime_error("cannot write " + folder + "/Train.txt");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s astronaut.png chelsea.png out-folder\n", argv[0]);
    return 2;
  }
  try {
    const cv::Mat astronaut = cv::imread(argv[1], cv::IMREAD_COLOR);
    const cv::Mat chelsea = cv::imread(argv[2], cv::IMREAD_COLOR);
    if (astronaut.empty() || chelsea.empty()) throw std::runtime_error("cannot read the pictures");
    const std::string out = argv[3];
    std::filesystem::create_directories(out);
    writeModel(astronaut, engine_testing::astronautFda(), out + "/face_quality.bin");
    writeModel(astronaut, qd::astronautEsr(), out + "/face_quality_esr.bin");
    writeModel(astronaut, qd::astronautLbf29(), out + "/face_quality_lbf.bin");
    writeTable(astronaut, chelsea, out + "/assessor");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_quality_test_data: %s\n", e.what());
    return 1;
  }
  return 0;
}
