// The engine's single-image liveness kinds per face sample against their
// floors: "the_two" on the constant pair against two bare forward calls on
// pre-cut 80 x 80 crops (what it adds is the cut, the resize and the pool);
// "the_two" on the real pair against OpenCV's dnn module on the same front
// and network graphs; "the_one" on the generated region detector against
// the detector's detect alone on the warped canvas; "cascade" against its
// inner "the_two" alone on the same face (what it adds is the three stages,
// mostly the version-1 quality model).
//
// Files: the test engine root's share/liveness_2d/ and keys.json. The real
// pair needs scripts/setup.sh's liveness network; without it that bench
// reports an error.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_fda.h"
#include "cnn/adapter_onnx.h"
#include "cnn/module.h"
#include "detector/mrcnn_detector.h"
#include "image/image_t.h"
#include "liveness/liveness_2d_cascade.h"
#include "liveness/liveness_2d_v1.h"
#include "liveness/liveness_2d_v2.h"
#include "sample/raw_sample.h"
#include "util/overridden_config.h"
#include "vud/modules/model_keys.h"
#include "vud/utils/rect_scale.h"

namespace engine_liveness_2d_bench {

using deze::facerec::RawSample;

const std::string kRoot = VUD_BENCH_ENGINE_ROOT;
// Must stay below kRoot: strings at namespace scope in one file are built in the order they are
// defined.
const std::string kLiveness = kRoot + "/share/liveness_2d/";

// Decoded on the first call and shared by all benches, so no timed loop includes the PNG decoding.
// A missing file gives an empty image instead of an exception; ready() turns that into a skip.
const cv::Mat& picture() {
  static const cv::Mat image =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  return image;
}

// The default picture is looked up at each call, not at start-up. The centre (224, 118) and the
// height 170 appear again as plain numbers in BM_DetectorOnCanvasAlone, so change both places
// together.
RawSample sample(const cv::Mat& image = picture()) {
  bool rejected = true;
  return RawSample::makeRawSample(imaget::ImageT::makeFromMat(image, false, true),
                                  engine_testing::astronautFda(), {{224, 118}, {150, 170}, 0}, 1,
                                  RawSample::SAMPLE_TYPE_FRONTAL, {}, rejected, 0.99f,
                                  vud::fitter::VudKeyPoints(), -1);
}

// The root's key table and runtime folder, once.
bool ready() {
  // The lambda runs on the first call and its answer is kept, a failure included: files added
  // while the program runs are not noticed. Every bench asks here before it builds an estimator or
  // a network, so the keys and the runtime path are already set by then.
  static const bool loaded = [] {
    if (picture().empty() || !std::ifstream(kRoot + "/keys.json").good()) return false;
    vud::modules::model_keys::loadFile(kRoot + "/keys.json");
    vud::cnn::AdapterONNX::setONNXDllPath(kRoot + "/lib/libonnxruntime.so");
    return true;
  }();
  return loaded;
}

// Builds an estimator from a few XML elements, without a file on disk. The class follows from the
// text: settings with an overlap threshold, as in kTheOne, give the V1 estimator, and those from
// theTwo give V2.
std::unique_ptr<deze::facerec::Liveness2DEstimator> make(const std::string& members) {
  const std::string file = "<?xml version=\"1.0\"?>\n<opencv_storage>\n" + members +
                           "<num_threads>1</num_threads>\n</opencv_storage>\n";
  // With MEMORY the first argument is the XML text itself, not a file name.
  const cv::FileStorage storage(file, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  const deze::facerec::OverriddenConfig config(storage, 0, nullptr, nullptr);
  if (members.find("liveness_2d_iou_threshold") != std::string::npos)
    return std::make_unique<deze::facerec::Liveness2DEstimatorV1>(config, kRoot + "/");
  return std::make_unique<deze::facerec::Liveness2DEstimatorV2>(config, kRoot + "/");
}

// Must not mention liveness_2d_iou_threshold, or make() would build the V1 estimator from these
// settings.
std::string theTwo(const std::string& data) {
  return "<liveness_2d_data>share/liveness_2d/" + data +
         "</liveness_2d_data><liveness_2d_impl>liveness_2d_v2</liveness_2d_impl>"
         "<liveness_2d_score_threshold>0.5</liveness_2d_score_threshold>";
}

// The two crops the estimator cuts, as 80 x 80 B, G, R floats.
std::vector<cv::Mat> crops() {
  const cv::Rect square(182, 84, 84, 84);  // the astronaut's key points' square
  std::vector<cv::Mat> result;
  // The square's centre is (224, 126). At 4.0 its side is 84 * 4 = 336, which placed evenly about
  // row 126 would start at row -42. OpenCV throws on a cut that leaves the picture, so the
  // rectangle has to come back from getRectScale inside it.
  for (const float scale : {2.7f, 4.0f}) {
    cv::Mat crop;
    cv::resize(picture()(vud::getRectScale(square, picture().size(), scale)), crop,
               cv::Size(80, 80), 0, 0, cv::INTER_LINEAR);
    // Changes the type only; values stay in 0..255. The result is one unbroken block of 80 * 80 *
    // 3 floats, which the memcpy and the raw-pointer tensor in the benches below rely on.
    crop.convertTo(crop, CV_32FC3);
    result.push_back(crop);
  }
  return result;
}

// Shared body of the constant and real pairs. Everything up to the loop is untimed, so loading the
// networks and making the sample do not count.
void estimateLoop(benchmark::State& state, const std::string& data) {
  if (!ready() || !std::ifstream(kLiveness + data).good())
    return state.SkipWithError("no test root files: build engine_test_root, run setup.sh");
  const auto estimator = make(theTwo(data));
  const RawSample s = sample();
  // Starts outside [0, 1], so the check after the loop cannot pass on a value that was never
  // computed.
  float score = -1;
  for (auto _ : state) {
    score = estimator->estimate(s).second;
    benchmark::DoNotOptimize(score);
  }
  // Written as a negated range so that NaN, which fails both comparisons, is reported too.
  if (!(score >= 0 && score <= 1)) state.SkipWithError("no probability");
}

void BM_TheTwoConstantPair(benchmark::State& state) { estimateLoop(state, "constant.bin"); }
BENCHMARK(BM_TheTwoConstantPair)->Unit(benchmark::kMicrosecond);

void BM_TwoForwardsOnCutCrops(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("no test root files");
  std::ifstream file(kLiveness + "plain.bin", std::ios::binary);
  vud::utils::binaryio::bifstream stream(file);
  // Both networks come from one stream, one after the other. A braced list is evaluated from left
  // to right, so nets[0] is the first in the file.
  const cv::Ptr<vud::cnn::Module> nets[2] = {vud::cnn::loadCNN(stream, {}),
                                             vud::cnn::loadCNN(stream, {})};
  const std::vector<cv::Mat> cut = crops();
  vud::cnn::FloatsAllocator pool;
  float live = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      vud::cnn::Data in, out;
      in.resize(nets[k]->input_size(), &pool);
      // Copies 6,400 pixels * 3 channels * 4 bytes = 76,800 bytes without looking at the input's
      // size, so the network has to take 80 x 80 x 3 values. The copy is timed as part of the
      // pass.
      std::memcpy(in.ptr(), cut[k].ptr<float>(), cut[k].total() * 3 * sizeof(float));
      nets[k]->forward(in, out, &pool);
      // The raw second output, with no softmax. The second network overwrites the first one's
      // value, so the check below sees only nets[1].
      live = out.ptr()[1];
    }
    benchmark::DoNotOptimize(live);
  }
  // A logit of log 3 beside two zeros gives a softmax of 3 / (1 + 3 + 1) = 0.6, the score that
  // BM_TheTwoAloneOnTheCascadeFace expects.
  if (std::abs(live - std::log(3.f)) > 1e-6f) state.SkipWithError("not the constant logit");
}
BENCHMARK(BM_TwoForwardsOnCutCrops)->Unit(benchmark::kMicrosecond);

// The astronaut dimmed so that her face centre does not shine: the cascade
// passes all three stages and reaches its inner pair.
RawSample dimmedSample() {
  cv::Mat dimmed;
  // A depth of -1 keeps 8 bits per channel; 255 becomes 166.
  picture().convertTo(dimmed, -1, 0.65);
  return sample(dimmed);
}

void BM_CascadeConstantPair(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("no test root files");
  const auto made = deze::facerec::Liveness2DEstimator::createLiveness2DEstimator(
      (kRoot + "/conf/facerec/liveness_2d_cascade.xml").c_str(), 0, nullptr, nullptr);
  // A cast to a reference throws when the configuration names another kind of estimator. The
  // reference points into *made, which has to outlive it.
  const auto& cascade = dynamic_cast<const deze::facerec::CascadeLivenessEstimator&>(*made);
  const RawSample s = dimmedSample();
  std::pair<deze::facerec::CascadeLivenessEstimator::Liveness, float> result{};
  for (auto _ : state) {
    result = cascade.estimate(s);
    benchmark::DoNotOptimize(result);
  }
  // A face turned away at an early stage would never reach the inner pair, and the time would look
  // too good. Only REAL counts as a full run.
  if (result.first != deze::facerec::CascadeLivenessEstimator::Liveness::REAL)
    state.SkipWithError("the face did not pass the stages");
}
BENCHMARK(BM_CascadeConstantPair)->Unit(benchmark::kMicrosecond);

void BM_TheTwoAloneOnTheCascadeFace(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("no test root files");
  const auto estimator = make(theTwo("constant.bin"));
  // The same dimmed face as in BM_CascadeConstantPair, so that the difference between the two
  // times is the cost of the stages.
  const RawSample s = dimmedSample();
  float score = -1;
  for (auto _ : state) {
    score = estimator->estimate(s).second;
    benchmark::DoNotOptimize(score);
  }
  if (std::abs(score - 0.6f) > 1e-6f) state.SkipWithError("not the constant pair's score");
}
BENCHMARK(BM_TheTwoAloneOnTheCascadeFace)->Unit(benchmark::kMicrosecond);

void BM_TheTwoRealPair(benchmark::State& state) { estimateLoop(state, "real.bin"); }
BENCHMARK(BM_TheTwoRealPair)->Unit(benchmark::kMicrosecond);

void BM_OpenCVDnnRealGraphs(benchmark::State& state) {
  const std::string network = std::string(VUD_BENCH_FACE_MODELS) + "/fr_liveness.onnx";
  if (!ready() || !std::ifstream(network).good()) return state.SkipWithError("run setup.sh");
  cv::dnn::Net front = cv::dnn::readNetFromONNX(kLiveness + "liveness_front.onnx");
  cv::dnn::Net net = cv::dnn::readNetFromONNX(network);
  // One thread, as the estimator's runtime sessions have.
  const int threads = cv::getNumThreads();
  // The setting holds for the whole process, hence the restore after the loop; without it the
  // benches that follow would keep one OpenCV thread.
  cv::setNumThreads(1);
  std::vector<cv::Mat> cut = crops();
  const int shape[] = {1, 80, 80, 3};
  double mean = 0;
  for (auto _ : state) {
    double sum = 0;
    for (cv::Mat& crop : cut) {
      // Wraps the crop's floats as one 80 x 80 image with interleaved channels. The header copies
      // and owns nothing, so the crops must stay alive and continuous.
      front.setInput(cv::Mat(4, shape, CV_32F, crop.data));
      net.setInput(front.forward());
      const cv::Mat logits = net.forward().reshape(1, 1);
      // Softmax over three logits, in double; the probability of class 1 is summed over both crops
      // and halved below.
      double total = 0;
      for (int k = 0; k < 3; ++k) total += std::exp(static_cast<double>(logits.at<float>(0, k)));
      sum += std::exp(static_cast<double>(logits.at<float>(0, 1))) / total;
    }
    mean = sum / 2;
    benchmark::DoNotOptimize(mean);
  }
  cv::setNumThreads(threads);
  if (!(mean >= 0 && mean <= 1)) state.SkipWithError("no probability");
}
BENCHMARK(BM_OpenCVDnnRealGraphs)->Unit(benchmark::kMicrosecond);

// The overlap threshold element is what makes make() choose the V1 estimator.
const char kTheOne[] =
    "<liveness_2d_data>share/engine_detectors/rfd/rfd-test.bin</liveness_2d_data>"
    "<liveness_2d_impl>rfd-test.bin</liveness_2d_impl>"
    "<liveness_2d_iou_threshold>0.3</liveness_2d_iou_threshold>"
    "<liveness_2d_score_threshold>0.5</liveness_2d_score_threshold>";

void BM_TheOneCheck(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("no test root files");
  const auto detector = std::make_shared<vud::detector::MRCNNDetector>(
      kRoot + "/share/engine_detectors/rfd/rfd-test.bin", "rfd-test.bin",
      vud::cnn::LoadCNNParams());
  const deze::facerec::MRCNNRegionDetector regions(detector);
  const RawSample s = sample();
  float score = -1;
  for (auto _ : state) {
    // The thresholds 0.3 and 0.5 repeat those in kTheOne, so BM_TheOneEstimate does the same check
    // through the estimator and the two times can be compared.
    score = deze::facerec::checkLiveness2D_prototype(s, regions, 0.3f, 0.5f).second;
    benchmark::DoNotOptimize(score);
  }
  // The score here is a verdict, exactly 0 or 1; the starting -1 fails the test.
  if (score != 0 && score != 1) state.SkipWithError("no verdict score");
}
BENCHMARK(BM_TheOneCheck)->Unit(benchmark::kMicrosecond);

void BM_TheOneEstimate(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("no test root files");
  const auto estimator = make(kTheOne);
  const RawSample s = sample();
  float score = -1;
  for (auto _ : state) {
    score = estimator->estimate(s).second;
    benchmark::DoNotOptimize(score);
  }
  if (score != 0 && score != 1) state.SkipWithError("no verdict score");
}
BENCHMARK(BM_TheOneEstimate)->Unit(benchmark::kMicrosecond);

void BM_DetectorOnCanvasAlone(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("no test root files");
  const vud::detector::MRCNNDetector detector(kRoot + "/share/engine_detectors/rfd/rfd-test.bin",
                                              "rfd-test.bin", vud::cnn::LoadCNNParams());
  // The canvas of the astronaut's face: scale 256 / 3 / 170 about (224, 118).
  const float s = 256.f / 3 / 170;
  // The scale is about 0.502, so the face's 170 rows become 85.3, a third of the canvas. The
  // offsets, about 15.6 and 68.8, move (224, 118) to the canvas centre (128, 128).
  const cv::Matx<float, 2, 3> m(s, 0, 128 - s * 224, 0, s, 128 - s * 118);
  cv::Mat canvas;
  imaget::warpAffine(picture(), canvas, m, cv::Size(256, 256), true, cv::INTER_LINEAR,
                     cv::BORDER_CONSTANT, cv::Scalar(0));
  // imread gives B, G, R; the detector is handed R, G, B. Like the warp, the swap stays outside
  // the loop, which leaves detect alone in the time.
  cv::cvtColor(canvas, canvas, cv::COLOR_BGR2RGB);
  const auto image = imaget::ImageT::makeFromMat(canvas, false, true);
  size_t count = 0;
  for (auto _ : state) {
    count = detector.detect(image).size();
    benchmark::DoNotOptimize(count);
  }
  // The number of regions is reported, not checked: an empty result is no error here.
  state.counters["regions"] = static_cast<double>(count);
}
BENCHMARK(BM_DetectorOnCanvasAlone)->Unit(benchmark::kMicrosecond);

}  // namespace engine_liveness_2d_bench

BENCHMARK_MAIN();
