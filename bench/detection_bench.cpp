// The detector frame's own work per 1920x1080 frame on a 640x640 network:
// - preparation: letterbox and tensor (prepareItem, on the test script's
//   echo network's server), against OpenCV's cv::dnn::blobFromImage on the
//   same letterboxed picture, and against the letterbox made the same way
//   followed by blobFromImage; all three tensors are compared after the
//   loops;
// - decoding: 25,200 rows of 85 values with 1,000 candidates above the
//   threshold in 100 clusters (outputRows and decodeRows, as postprocessing
//   runs them; and decodeRows alone), against a scan of the same buffer
//   with cv::dnn::NMSBoxes on the same candidates; both must keep the same
//   boxes.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "vud/data/context_utils.h"
#include "vud/inference/processing_server.h"
#include "vud/modules/detection/detection_modules.h"

namespace detection_bench {

using vud::data::context::v2::Context;
namespace base = vud::modules::BaseDetection;

// Times preparation and decoding beside their OpenCV counterparts on synthetic data. Two inputs
// are built once, on first use, and then shared: a random picture for the preparation runs and an
// Output full of network rows for the decoding runs. Where a result is checked, this happens after
// the timed loop, on what the last pass left, and a mismatch becomes a benchmark error. The
// letterbox geometry (scale 3, 140 rows above) is written out in letterbox, in Output and in
// decodeWithNmsBoxes, so these have to change together.
constexpr int kSide = 640;
constexpr int kRows = 25200;
constexpr int kColumns = 85;
constexpr int kClusters = 100;
constexpr int kPerCluster = 10;

// --- Preparation ------------------------------------------------------------------------

const cv::Mat& frame1080() {
  static const cv::Mat picture = [] {
    cv::Mat made(1080, 1920, CV_8UC3);
    // The upper bound of randu is exclusive, so 256 is needed for the value 255 to occur.
    cv::randu(made, cv::Scalar::all(0), cv::Scalar::all(256));
    return made;
  }();
  return picture;
}

// The letterbox as the frame makes it: 640x360, then 140 grey rows above
// and below.
cv::Mat letterbox(const cv::Mat& picture) {
  cv::Mat out;
  // 1920 / 640 = 3 fixes the scale, so the height becomes 1080 / 3 = 360 and the remaining 280
  // rows split into 140 and 140.
  cv::resize(picture, out, cv::Size(640, 360), 0, 0, cv::INTER_LINEAR);
  cv::copyMakeBorder(out, out, 140, 140, 0, 0, cv::BORDER_CONSTANT, cv::Scalar(114, 114, 114, 0));
  return out;
}

cv::Mat blobOf(const cv::Mat& letterboxed) {
  // The empty size keeps the picture at its own 640x640, and the two false flags leave the channel
  // order alone and crop nothing. The result is planar, 1x3x640x640, with values from 0 to 1.
  return cv::dnn::blobFromImage(letterboxed, 1.0 / 255.0, cv::Size(), cv::Scalar(), false, false,
                                CV_32F);
}

// The variable replaces any value from the caller's environment before the server is made, and
// stays set for the rest of the process.
std::shared_ptr<vud::inference::ProcessingServer> echoServer() {
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  Context settings;
  settings["model_path"] = std::string(VUD_BENCH_MODELS) + "/det_echo.onnx";
  settings["ONNXRuntime"]["library_path"] = std::string(VUD_BENCH_ORT_LINKS);
  return vud::inference::ProcessingServer::make_shared<vud::modules::BodyDetectionModule>(
      settings, nullptr, nullptr);
}

double largestDifference(const cv::Mat& a, const cv::Mat& b) {
  // A mismatch returns a number far above any tolerance, so the caller's one comparison also
  // catches it, and cv::norm never gets arrays it cannot compare.
  if (a.total() != b.total() || a.type() != b.type()) return 1e9;
  // Both are flattened to one row, 1,228,800 values for a 1x3x640x640 blob, so the element count
  // and type must agree but the dimensions need not.
  return cv::norm(a.reshape(1, 1), b.reshape(1, 1), cv::NORM_INF);
}

void BM_PrepareItem(benchmark::State& state) {
  const auto server = echoServer();
  const base::DetectionSettings settings;
  Context data;
  vud::data::cvMatToBsm(data["image"], frame1080(), true);
  Context processed;
  for (auto _ : state) {
    // Each pass starts from an empty context; dropping the previous result is part of the measured
    // time.
    processed = Context();
    base::prepareItem(settings, *server, data, processed);
    benchmark::DoNotOptimize(base::tensorData(processed));
  }
  const cv::Mat expected = blobOf(letterbox(frame1080()));
  // One grey level is 1/255, about 0.0039, so a single pixel value off by one already exceeds this
  // tolerance.
  if (largestDifference(processed["img_blob"].as<cv::Mat>(), expected) > 1e-6)
    state.SkipWithError("the tensor differs from blobFromImage's");
}
BENCHMARK(BM_PrepareItem)->Unit(benchmark::kMillisecond);

void BM_BlobFromImageOnTheLetterboxedPicture(benchmark::State& state) {
  // Made before the loop, so that the blob conversion alone is timed.
  const cv::Mat letterboxed = letterbox(frame1080());
  cv::Mat blob;
  for (auto _ : state) {
    blob = blobOf(letterboxed);
    benchmark::DoNotOptimize(blob.data);
  }
  if (blob.size[1] != 3 || blob.size[2] != kSide || blob.size[3] != kSide)
    state.SkipWithError("wrong blob shape");
}
BENCHMARK(BM_BlobFromImageOnTheLetterboxedPicture)->Unit(benchmark::kMillisecond);

void BM_LetterboxThenBlobFromImage(benchmark::State& state) {
  cv::Mat blob;
  for (auto _ : state) {
    blob = blobOf(letterbox(frame1080()));
    benchmark::DoNotOptimize(blob.data);
  }
  if (blob.size[2] != kSide) state.SkipWithError("wrong blob shape");
}
BENCHMARK(BM_LetterboxThenBlobFromImage)->Unit(benchmark::kMillisecond);

// --- Decoding ---------------------------------------------------------------------------

struct Output {
  std::shared_ptr<unsigned char> buffer;
  std::vector<vud::inference::Shape> shapes{{1, kRows, kColumns}};
  std::vector<vud::inference::ElementDataType> types{vud::inference::ElementDataType::FLOAT32};
  Context processed;
  int candidates = 0;

  Output() {
    auto* values = new float[static_cast<std::size_t>(kRows) * kColumns];
    // The bytes were allocated as a float array, so the deleter has to cast back before delete[].
    buffer = std::shared_ptr<unsigned char>(
        reinterpret_cast<unsigned char*>(values),
        [](unsigned char* p) { delete[] reinterpret_cast<float*>(p); });
    // The fixed seed repeats the same rows from run to run. All values come from this one
    // sequence, so an added or removed draw changes everything after it.
    std::mt19937 rng(20261213);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    for (int r = 0; r < kRows; ++r) {
      float* row = values + static_cast<std::size_t>(r) * kColumns;
      row[0] = unit(rng) * kSide;
      // Keeps the centres between rows 140 and 500, the band the picture fills between the grey
      // borders.
      row[1] = 140 + unit(rng) * 360;
      row[2] = 10 + unit(rng) * 90;
      row[3] = 10 + unit(rng) * 90;
      row[4] = unit(rng) * 0.3F;  // objectness: below the threshold whatever the class
      for (int c = 5; c < kColumns; ++c) row[c] = unit(rng);
    }
    // Clusters of overlapping boxes of class 0 ("body"), spread over the rows.
    for (int k = 0; k < kClusters; ++k) {
      const float cx = 50 + unit(rng) * 540;
      const float cy = 190 + unit(rng) * 260;
      const float w = 30 + unit(rng) * 70;
      const float h = 30 + unit(rng) * 70;
      for (int j = 0; j < kPerCluster; ++j) {
        // The stride is 25200 / 1000 = 25: cluster 3, box 4 is candidate 34 and lands in row 850.
        // The last one, 999, lands in row 24975, so no two candidates share a row and none falls
        // outside the buffer.
        const int r = (k * kPerCluster + j) * (kRows / (kClusters * kPerCluster));
        float* row = values + static_cast<std::size_t>(r) * kColumns;
        // The jitter can move two small boxes of a cluster apart enough for both to survive
        // suppression, and clusters may overlap each other, so the number kept need not be 100.
        row[0] = cx + (unit(rng) - 0.5F) * 20;
        row[1] = cy + (unit(rng) - 0.5F) * 20;
        row[2] = w + (unit(rng) - 0.5F) * 10;
        row[3] = h + (unit(rng) - 0.5F) * 10;
        row[4] = 0.72F + unit(rng) * 0.28F;
        // Even the lowest product, 0.72 * 0.72 = 0.5184, passes the 0.5 threshold. The other 79
        // class scores stay random, and one of them may be higher than this one.
        row[5] = 0.72F + unit(rng) * 0.28F;
        ++candidates;
      }
    }
    // Horizontal offset, vertical offset and scale of the letterbox, which decoding needs to get
    // back to picture coordinates.
    processed["resize_offset"] = std::tuple<int, int, double>(0, 140, 3.0);
    processed["image_shape"] = Context{1080L, 1920L, 3L};
  }
  const float* values() const { return reinterpret_cast<const float*>(buffer.get()); }
};

const Output& output() {
  static const Output made;
  return made;
}

base::DetectionSettings decodeSettings() {
  base::DetectionSettings settings;
  settings.requestedClasses = {"body"};
  return settings;
}

using Box = std::array<float, 4>;

std::vector<Box> boxesOf(const Context& objects) {
  std::vector<Box> boxes;
  for (const Context& object : objects) {
    Box box{};
    for (long i = 0; i < 4; ++i) box[i] = static_cast<float>(object["bbox"][i].get<double>());
    boxes.push_back(box);
  }
  return boxes;
}

// The baseline: the same candidates (objectness times the class-0 score, not
// below 0.5), cv::dnn::NMSBoxes at IoU 0.5, the kept boxes scaled back as
// the frame does.
std::vector<Box> decodeWithNmsBoxes(const Output& out) {
  std::vector<cv::Rect2d> boxes;
  std::vector<float> scores;
  const float* values = out.values();
  for (int r = 0; r < kRows; ++r) {
    const float* row = values + static_cast<std::size_t>(r) * kColumns;
    const float score = row[4] * row[5];
    if (score < 0.5F) continue;
    // Turns centre and size into corner and size: centre 100 with width 40 starts at 80.
    boxes.emplace_back(row[0] - row[2] / 2, row[1] - row[3] / 2, row[2], row[3]);
    scores.push_back(score);
  }
  std::vector<int> kept;
  // The score threshold is 0 because the scan has already filtered. The kept indexes come in
  // descending score order, which sameBoxes relies on.
  cv::dnn::NMSBoxes(boxes, scores, 0.0F, 0.5F, kept);
  std::vector<Box> result;
  result.reserve(kept.size());
  for (int k : kept) {
    const cv::Rect2d& b = boxes[static_cast<std::size_t>(k)];
    const auto clamp = [](double v) {
      // Boxes can reach past the picture: a centre at 40 with width 105 starts at -12.5, which
      // becomes 0.
      return std::max(std::min(static_cast<float>(v), 1.0F), 0.0F);
    };
    // Scales up by 3, takes off the border and divides by the picture size: the network point
    // (320, 320) gives 960 / 1920 = 0.5 and (960 - 420) / 1080 = 0.5.
    result.push_back({clamp(b.x * 3.0 / 1920), clamp((b.y * 3.0 - 140 * 3.0) / 1080),
                      clamp((b.x + b.width) * 3.0 / 1920),
                      clamp(((b.y + b.height) * 3.0 - 140 * 3.0) / 1080)});
  }
  return result;
}

// Compares position by position, so the same boxes in another order count as different. The
// tolerance of 1e-5 is about 0.02 pixels across 1920.
bool sameBoxes(const std::vector<Box>& a, const std::vector<Box>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (int j = 0; j < 4; ++j) {
      if (std::fabs(a[i][j] - b[i][j]) > 1e-5F) return false;
    }
  }
  return true;
}

void BM_DecodeRows(benchmark::State& state) {
  // Fetched before the loop, so that generating the rows is not timed.
  const Output& out = output();
  const base::DetectionSettings settings = decodeSettings();
  Context objects;
  for (auto _ : state) {
    const auto rows = base::outputRows(out.shapes, out.types, out.buffer, 0);
    objects = base::decodeRows(settings, "object", rows, out.processed);
    benchmark::DoNotOptimize(objects.size());
  }
  const std::vector<Box> kept = boxesOf(objects);
  if (!sameBoxes(kept, decodeWithNmsBoxes(out))) state.SkipWithError("NMSBoxes keeps other boxes");
  state.counters["candidates"] = out.candidates;
  state.counters["kept"] = static_cast<double>(kept.size());
}
BENCHMARK(BM_DecodeRows)->Unit(benchmark::kMicrosecond);

// decodeRows alone, on rows extracted once: what the row copies cost.
void BM_DecodeRowsWithoutExtraction(benchmark::State& state) {
  const Output& out = output();
  const base::DetectionSettings settings = decodeSettings();
  const auto rows = base::outputRows(out.shapes, out.types, out.buffer, 0);
  Context objects;
  for (auto _ : state) {
    objects = base::decodeRows(settings, "object", rows, out.processed);
    benchmark::DoNotOptimize(objects.size());
  }
  if (!sameBoxes(boxesOf(objects), decodeWithNmsBoxes(out)))
    state.SkipWithError("NMSBoxes keeps other boxes");
}
BENCHMARK(BM_DecodeRowsWithoutExtraction)->Unit(benchmark::kMicrosecond);

void BM_ScanAndNmsBoxes(benchmark::State& state) {
  const Output& out = output();
  std::vector<Box> kept;
  for (auto _ : state) {
    // The candidate vectors are built anew in each pass, so their allocation belongs to the
    // baseline's time.
    kept = decodeWithNmsBoxes(out);
    benchmark::DoNotOptimize(kept.data());
  }
  state.counters["kept"] = static_cast<double>(kept.size());
}
BENCHMARK(BM_ScanAndNmsBoxes)->Unit(benchmark::kMicrosecond);

}  // namespace detection_bench

// Expands to main, so it has to stand outside the namespace.
BENCHMARK_MAIN();
