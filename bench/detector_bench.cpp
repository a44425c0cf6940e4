// The detectors' own work on a 1920 x 1080 frame, beside OpenCV's helpers
// for the same step.
//
//   BM_PoseDecoding           body-and-pose decoding of 8,400 columns with
//                             17 key points, 300 of them above the
//                             threshold (60 people, 5 proposals each):
//                             suppression, duplicate and containment
//                             filters, entries, bottoms
//   BM_PoseNmsBaseline        cv::dnn::NMSBoxes on the same 300 candidates
//   BM_YoloxlPreparation/T    YOLOX-L item preparation: square letterbox,
//                             resize to 640, normalisation type T (0: none)
//   BM_YoloxlSquareBorderOnly the 1920 x 1920 letterbox copy alone
//   BM_BlobFromImageBaseline  cv::dnn::blobFromImage of the same picture to
//                             640 x 640
#include <random>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/modules/detection/human_rarizid_eve_module.h"
#include "vud/modules/detection/object_detection_yoloxl_module.h"

namespace detector_bench {

using vud::data::context::v2::Context;

constexpr int kColumns = 8400;
constexpr int kPeople = 60;
constexpr int kProposals = 5;
constexpr double kConfidence = 0.5;
constexpr double kIou = 0.6;

// Network rows of a 640 x 640 input: people in a grid, each seen by five
// jittered proposals with key points on the body; the other columns low.
std::vector<std::vector<float>> poseRows() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> jitter(-3, 3);
  std::vector<std::vector<float>> rows(5 + 3 * 17, std::vector<float>(kColumns, 0.0F));
  for (int c = 0; c < kColumns; ++c) rows[4][c] = 0.1F;
  int column = 0;
  for (int person = 0; person < kPeople; ++person) {
    const float cx = 40.0F + 56.0F * static_cast<float>(person % 10);
    const float cy = 200.0F + 45.0F * static_cast<float>(person / 10);
    for (int p = 0; p < kProposals; ++p, column += kColumns / (kPeople * kProposals)) {
      rows[0][column] = cx + jitter(rng);
      rows[1][column] = cy + jitter(rng);
      rows[2][column] = 40 + jitter(rng);
      rows[3][column] = 90 + jitter(rng);
      rows[4][column] = 0.6F + 0.05F * static_cast<float>(p);
      for (int k = 0; k < 17; ++k) {
        rows[5 + 3 * k][column] = cx + jitter(rng);
        rows[6 + 3 * k][column] = cy - 40 + 5.0F * static_cast<float>(k) + jitter(rng);
        rows[7 + 3 * k][column] = 0.9F;
      }
    }
  }
  return rows;
}

void BM_PoseDecoding(benchmark::State& state) {
  const auto rows = poseRows();
  std::size_t found = 0;
  for (auto _ : state) {
    Context objects =
        vud::modules::decodePoseRows(rows, kConfidence, kIou, {0, 140, 3.0}, 1080, 1920);
    found = objects.size();
    benchmark::DoNotOptimize(objects);
  }
  if (found != kPeople) state.SkipWithError("not one object per person");
}
BENCHMARK(BM_PoseDecoding)->Unit(benchmark::kMicrosecond);

void BM_PoseNmsBaseline(benchmark::State& state) {
  const auto rows = poseRows();
  std::vector<cv::Rect2d> boxes;
  std::vector<float> scores;
  for (int c = 0; c < kColumns; ++c) {
    if (rows[4][c] <= kConfidence) continue;
    boxes.emplace_back(rows[0][c] - rows[2][c] / 2, rows[1][c] - rows[3][c] / 2, rows[2][c],
                       rows[3][c]);
    scores.push_back(rows[4][c]);
  }
  std::vector<int> kept;
  for (auto _ : state) {
    cv::dnn::NMSBoxes(boxes, scores, static_cast<float>(kConfidence), static_cast<float>(kIou),
                      kept);
    benchmark::DoNotOptimize(kept.data());
  }
  if (boxes.size() != kPeople * kProposals || kept.size() != kPeople)
    state.SkipWithError("unexpected candidates");
}
BENCHMARK(BM_PoseNmsBaseline)->Unit(benchmark::kMicrosecond);

cv::Mat frame() {
  cv::Mat picture(1080, 1920, CV_8UC3);
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
  return picture;
}

void BM_YoloxlPreparation(benchmark::State& state) {
  Context data;
  vud::data::cvMatToBsm(data["image"], frame(), true);
  data["normalization_type"] = static_cast<long>(state.range(0));
  Context processed;
  for (auto _ : state) {
    processed = Context();
    vud::modules::ObjectDetectionYOLOXLModule::prepareItem(data, 640, 3, processed);
    benchmark::DoNotOptimize(processed);
  }
  if (processed["img_blob"].as<cv::Mat>().total() != 3 * 640 * 640)
    state.SkipWithError("wrong tensor");
}
BENCHMARK(BM_YoloxlPreparation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The part of the preparation that the baseline does not do: the square
// letterbox at full resolution, into a new matrix as the preparation makes.
void BM_YoloxlSquareBorderOnly(benchmark::State& state) {
  const cv::Mat picture = frame();
  std::size_t bytes = 0;
  for (auto _ : state) {
    cv::Mat square;
    cv::copyMakeBorder(picture, square, 420, 420, 0, 0, cv::BORDER_CONSTANT,
                       cv::Scalar(127, 0, 0, 0));
    bytes = square.total() * square.elemSize();
    benchmark::DoNotOptimize(square.data);
  }
  if (bytes != 1920u * 1920 * 3) state.SkipWithError("wrong square");
}
BENCHMARK(BM_YoloxlSquareBorderOnly)->Unit(benchmark::kMillisecond);

void BM_BlobFromImageBaseline(benchmark::State& state) {
  const cv::Mat picture = frame();
  cv::Mat blob;
  for (auto _ : state) {
    blob = cv::dnn::blobFromImage(picture, 1.0, cv::Size(640, 640), cv::Scalar(), false, false,
                                  CV_32F);
    benchmark::DoNotOptimize(blob.data);
  }
  if (blob.total() != 3 * 640 * 640) state.SkipWithError("wrong blob");
}
BENCHMARK(BM_BlobFromImageBaseline)->Unit(benchmark::kMillisecond);

}  // namespace detector_bench

BENCHMARK_MAIN();
