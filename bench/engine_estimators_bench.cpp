// The engine's network-based emotions and age-gender estimators per face
// sample against the processing modules' own calls on a ready crop (the
// floor: what the estimators add is the alignment or cut and the
// conversions).
//
// Networks: the public emotion and gender networks converted at build time
// (absent without the face attribute package: the benches then report an
// error) and the generated age network attr_32_5. The analyser-based
// versions against their networks' bare forward passes on crops made once:
// the real gender analyser and the generated age networks of the test
// engine root; the first emotions version through its C interface form (an
// in-memory stream) against its container's bare forward pass on a crop
// made once. The face attribute estimator (first mask model, network eye
// model) per sample against its containers' bare forward passes on prepared
// inputs, its processing-block call against the model's direct call, and a
// face sample's copy, which enlists the copy among the live samples, against
// a copy of the same fields without that. The background-uniformity model
// per sample against the bare graph cut on its crop and cue map (the
// segmentation alone); the ISO quality estimator (version 3, the test root's
// generated networks) per sample against its model's load and estimate
// called directly; and the random-trees quality estimator's construction,
// which trains its trees every time. The track liveness estimator's
// addSample per frame (a moving face up to its deciding frame, a 3-D head's
// yaw sweep) against its judges' own addFrame calls on the same frames, and
// its first estimateLiveness against the full depth judge's own verdict.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "api/api_object.h"
#include "astronaut_fda.h"
#include "cnn/adapter_onnx.h"
#include "cnn/module.h"
#include "deze/stl_wraps.h"
#include "estimators/age_gender_estimator.h"
#include "estimators/age_gender_estimator_v3.h"
#include "estimators/age_gender_v2.h"
#include "estimators/background_uniform.h"
#include "estimators/emotion_analyser.h"
#include "estimators/emotions_estimator.h"
#include "estimators/emotions_estimator_v2.h"
#include "estimators/face_analyser.h"
#include "estimators/face_attribute.h"
#include "estimators/face_attributes_estimator.h"
#include "estimators/quality_estimator.h"
#include "estimators/track_liveness_estimator.h"
#include "face_liveness/depth_judge.h"
#include "face_liveness/move_judge.h"
#include "image/image_t.h"
#include "judge_sequences.h"
#include "keypoints/vud_key_points.h"
#include "preprocessing/face_alignment.h"
#include "quality/graph_cut.h"
#include "quality/quality_model_v2_v3.h"
#include "sample/raw_sample.h"
#include "track_samples.h"
#include "vud/data/context_utils.h"
#include "vud/modules/age_estimation_module.h"
#include "vud/modules/emotions_estimation_module.h"
#include "vud/modules/gender_estimation_module.h"
#include "vud/modules/model_keys.h"

namespace engine_estimators_bench {

using deze::facerec::RawSample;
using vud::data::context::v2::Context;

Context settings(const std::string& model) {
  Context s;
  s["model_path"] = std::string(VUD_BENCH_MODELS) + "/" + model;
  s["ONNXRuntime"]["library_path"] = std::string(VUD_BENCH_ORT_LINKS);
  s["key_len"] = std::int64_t{0};
  return s;
}

bool haveNetworks() {
  return std::ifstream(std::string(VUD_BENCH_MODELS) + "/emotion_human.onnx").good() &&
         std::ifstream(std::string(VUD_BENCH_MODELS) + "/gender_human.onnx").good();
}

const cv::Mat& picture() {
  static const cv::Mat image =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  return image;
}

// The astronaut's eye centres, nose tip and mouth corners where the
// alignment reads them; the other FDA points on the nose tip.
vud::fitter::VudKeyPoints keypoints() {
  std::vector<cv::Point2f> fda(21, cv::Point2f(225, 126));
  fda[7] = {203, 101};
  fda[10] = {246, 103};
  fda[17] = {204, 141};
  fda[19] = {245, 141};
  return vud::fitter::constructFdaKeyPoints(fda, {});
}

const cv::RotatedRect kFace({224, 118}, {150, 170}, 0);

RawSample sample() {
  bool rejected = true;
  return RawSample::makeRawSample(imaget::ImageT::makeFromMat(picture(), false, true), keypoints(),
                                  kFace, 1, RawSample::SAMPLE_TYPE_FRONTAL, {}, rejected, 0.99f,
                                  vud::fitter::VudKeyPoints(), -1);
}

Context cropData(const cv::Mat& crop) {
  Context data;
  vud::data::cvMatToBsm(data["image"], crop, false);
  return data;
}

void BM_EstimateEmotions(benchmark::State& state) {
  if (!haveNetworks() || picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  const deze::facerec::EmotionsEstimatorV2 estimator(settings("emotion_human.onnx"), false);
  const RawSample s = sample();
  int count = 0;
  for (auto _ : state) {
    count = estimator.estimateEmotions(s).count;
    benchmark::DoNotOptimize(count);
  }
  if (count != 7) state.SkipWithError("not seven emotions");
}
BENCHMARK(BM_EstimateEmotions)->Unit(benchmark::kMicrosecond);

void BM_EmotionModuleOnReadyCrop(benchmark::State& state) {
  if (!haveNetworks() || picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  vud::modules::EmotionsEstimationModule module(settings("emotion_human.onnx"));
  cv::Mat rgb, matrix;
  cv::cvtColor(picture(), rgb, cv::COLOR_BGR2RGB);
  const cv::Mat crop = vud::preprocessing_utils::face_alignment(
      rgb, keypoints(), 224, vud::crop_by_fda::FACE_CROP_INSIGHTFACE, matrix, true, true);
  std::size_t count = 0;
  for (auto _ : state) {
    Context data = cropData(crop);
    module(data);
    count = data["objects"][0]["emotions"].size();
  }
  if (count != 7) state.SkipWithError("not seven emotions");
}
BENCHMARK(BM_EmotionModuleOnReadyCrop)->Unit(benchmark::kMicrosecond);

void BM_EstimateAgeGender(benchmark::State& state) {
  if (!haveNetworks() || picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  const deze::facerec::AgeGenderEstimatorV3 estimator(
      std::make_unique<vud::modules::AgeEstimationModule>(settings("attr_32_5.onnx")),
      std::make_unique<vud::modules::GenderEstimationModule>(settings("gender_human.onnx")));
  const RawSample s = sample();
  float years = 0;
  for (auto _ : state) {
    years = estimator.estimateAgeGender(s).age_years;
    benchmark::DoNotOptimize(years);
  }
  if (years != 33) state.SkipWithError("not the generated network's age");
}
BENCHMARK(BM_EstimateAgeGender)->Unit(benchmark::kMicrosecond);

void BM_AgeGenderModulesOnReadyCrop(benchmark::State& state) {
  if (!haveNetworks() || picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  vud::modules::AgeEstimationModule age(settings("attr_32_5.onnx"));
  vud::modules::GenderEstimationModule gender(settings("gender_human.onnx"));
  cv::Mat rgb;
  cv::cvtColor(picture(), rgb, cv::COLOR_BGR2RGB);
  const cv::Mat crop = rgb(kFace.boundingRect()).clone();
  std::int64_t years = 0;
  for (auto _ : state) {
    Context data = cropData(crop);
    gender(data);
    data.erase("objects");
    age(data);
    years = data["objects"][0]["age"].get<std::int64_t>();
  }
  if (years != 33) state.SkipWithError("not the generated network's age");
}
BENCHMARK(BM_AgeGenderModulesOnReadyCrop)->Unit(benchmark::kMicrosecond);

// ---- the analyser-based versions over the test engine root's files

std::string estimatorModel(const std::string& name) {
  return std::string(VUD_BENCH_ENGINE_ROOT) + "/share/facerec/estimators/" + name;
}

bool haveRealGender() { return std::ifstream(estimatorModel("gender_real.bin")).good(); }

void useEngineRoot() {
  vud::cnn::AdapterONNX::setONNXDllPath(std::string(VUD_BENCH_ENGINE_ROOT) +
                                        "/lib/libonnxruntime.so");
  vud::modules::model_keys::loadFile(estimatorModel("keys.json"));
}

cv::FileStorage ageGenderConfig(const std::string& age) {
  return cv::FileStorage(
      "<?xml version=\"1.0\"?>\n<opencv_storage>\n<analysisa>"
      "share/facerec/estimators/" +
          age +
          "</analysisa><analysisg>share/facerec/estimators/gender_real.bin"
          "</analysisg><age_second_impl>age_model_second</age_second_impl>\n"
          "</opencv_storage>\n",
      cv::FileStorage::READ | cv::FileStorage::MEMORY);
}

std::shared_ptr<vud::analysis::FaceAnalyser_CNN> analyser(const std::string& name) {
  auto loaded = std::make_shared<vud::analysis::FaceAnalyser_CNN>();
  std::ifstream file(estimatorModel(name), std::ios::binary);
  loaded->load(file);
  return loaded;
}

template <typename Version>
void estimateWith(benchmark::State& state, const char* age_model) {
  if (!haveRealGender() || picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  useEngineRoot();
  const Version estimator(ageGenderConfig(age_model), std::string(VUD_BENCH_ENGINE_ROOT) + "/",
                          false);
  const RawSample s = sample();
  int gender = -1;
  for (auto _ : state) {
    gender = estimator.estimateAgeGender(s).gender;
    benchmark::DoNotOptimize(gender);
  }
  if (gender != 0) state.SkipWithError("the astronaut is no longer female");
}

void BM_EstimateAgeGenderV1(benchmark::State& state) {
  estimateWith<deze::facerec::AgeGenderEstimatorV1>(state, "age_linear.bin");
}
BENCHMARK(BM_EstimateAgeGenderV1)->Unit(benchmark::kMicrosecond);

// The gender analyser's network on its crop made before the loop, after
// `age` (made with the sample) in each iteration.
template <typename MakeAge>
void networksOnReadyCrops(benchmark::State& state, MakeAge make_age) {
  if (!haveRealGender() || picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  useEngineRoot();
  const auto gender = analyser("gender_real.bin");
  const RawSample s = sample();
  const auto age = make_age(s);
  const cv::Mat crop = gender->crop(s.getImage(), s.getKeypoints());
  float o0 = 0, o1 = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(age());
    const vud::cnn::Data out = gender->forward(crop);
    o0 = out.ptr()[0], o1 = out.ptr()[1];
  }
  if (!(o1 > o0)) state.SkipWithError("the astronaut is no longer female");
}

// Both analysers' networks (the two share the crop's geometry).
void BM_AnalyserNetworksOnReadyCrop(benchmark::State& state) {
  networksOnReadyCrops(state, [](const RawSample& s) {
    const auto age = analyser("age_linear.bin");
    const cv::Mat crop = age->crop(s.getImage(), s.getKeypoints());
    return [age, crop] { return age->forward(crop).ptr()[0]; };
  });
}
BENCHMARK(BM_AnalyserNetworksOnReadyCrop)->Unit(benchmark::kMicrosecond);

void BM_EstimateAgeGenderV2(benchmark::State& state) {
  estimateWith<deze::facerec::AgeGenderEstimatorV2>(state, "age_v2.bin");
}
BENCHMARK(BM_EstimateAgeGenderV2)->Unit(benchmark::kMicrosecond);

// The gender network and the age network, each on its crop made once.
void BM_SecondVersionNetworksOnReadyCrops(benchmark::State& state) {
  networksOnReadyCrops(state, [](const RawSample& s) {
    auto age = std::make_shared<vud::AgeGenderV2>(estimatorModel("age_v2.bin"), "age_model_second");
    age->load(picture(), s.getKeypoints());
    return [age] { return age->run_estimate(); };
  });
}
BENCHMARK(BM_SecondVersionNetworksOnReadyCrops)->Unit(benchmark::kMicrosecond);

// ---- the first emotions version over the real emotion analyser

// The API form's output, kept in memory; emptied before each estimate.
class BytesStream : public deze::stl_wraps::WrapOStream {
 public:
  void write(const char* data, size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

bool haveRealEmotion() { return std::ifstream(estimatorModel("emotion_real.bin")).good(); }

void BM_EstimateEmotionsV1(benchmark::State& state) {
  if (!haveRealEmotion() || picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  useEngineRoot();
  deze::facerec::EmotionsEstimatorV1 estimator(
      cv::FileStorage("<?xml version=\"1.0\"?>\n<opencv_storage>\n<analysis>"
                      "share/facerec/estimators/emotion_real.bin</analysis>\n</opencv_storage>\n",
                      cv::FileStorage::READ | cv::FileStorage::MEMORY),
      std::string(VUD_BENCH_ENGINE_ROOT) + "/", false);
  const RawSample s = sample();
  BytesStream stream;
  int count = 0;
  int32_t first = -1;
  for (auto _ : state) {
    stream.bytes.clear();
    deze::facerec::apiException* e = nullptr;
    count = estimator.estimateEmotions(s, stream, &e);
    if (e != nullptr) {
      deze::facerec::apiObject_destructor(e);
      return state.SkipWithError("the estimate failed");
    }
  }
  if (stream.bytes.size() >= sizeof first) std::memcpy(&first, stream.bytes.data(), sizeof first);
  if (count != 4 || first != 1) state.SkipWithError("the astronaut is no longer happy first");
}
BENCHMARK(BM_EstimateEmotionsV1)->Unit(benchmark::kMicrosecond);

// The same container's forward pass alone, on the analyser's crop made once.
void BM_EmotionNetworkOnReadyCrop(benchmark::State& state) {
  if (!haveRealEmotion() || picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  useEngineRoot();
  vud::analysis::FaceEmotionAnalyser_CNN analyser;
  std::ifstream file(estimatorModel("emotion_real.bin"), std::ios::binary);
  analyser.load(file);
  // The container starts after the eight header fields.
  file.clear();
  file.seekg(32);
  const std::shared_ptr<vud::cnn::Module> network =
      vud::cnn::loadCNN(file, vud::cnn::LoadCNNParams());
  const RawSample s = sample();
  const cv::Mat crop = analyser.crop(s.getImage(), s.getKeypoints());
  std::uint64_t outputs = 0;
  for (auto _ : state) {
    const vud::cnn::Data out = vud::analysis::forwardGrey(*network, crop, 1.0f);
    outputs = out.size().channels;
  }
  if (outputs != 4) state.SkipWithError("not four outputs");
}
BENCHMARK(BM_EmotionNetworkOnReadyCrop)->Unit(benchmark::kMicrosecond);

// ---- the face attribute estimator over the test root's generated networks

std::unique_ptr<deze::facerec::FaceAttributesEstimatorBlock> attributes(const char* file) {
  useEngineRoot();
  auto made = deze::facerec::FaceAttributesEstimator::createFaceAttributesEstimator(
      (std::string(VUD_BENCH_ENGINE_ROOT) + "/conf/facerec/" + file).c_str(), 0, nullptr, nullptr,
      false);
  return std::unique_ptr<deze::facerec::FaceAttributesEstimatorBlock>(
      dynamic_cast<deze::facerec::FaceAttributesEstimatorBlock*>(made.release()));
}

// The network of a test file, deciphered, and an input of its size.
struct BareNetwork {
  BareNetwork(const char* file, const char* key_name, vud::cnn::Size size) {
    useEngineRoot();
    unsigned long length = 0;
    const unsigned char* key = nullptr;
    vud::faceattributes::faceattributesdetails::getEncriptionKeyCommon(key_name, length, key);
    network = vud::faceattributes::faceattributesdetails::loadKeyedNetwork(
        estimatorModel(file), length, key, vud::cnn::LoadCNNParams(), 1, size, 2, "bench");
    input.resize(size, &allocator);
    cv::RNG(7).fill(cv::Mat(1, static_cast<int>(size.total()), CV_32F, input.ptr()),
                    cv::RNG::UNIFORM, 0, 1);
  }
  float forward() {
    vud::cnn::Data output;
    network->forward(input, output, &allocator);
    return output.ptr()[0];
  }

  vud::cnn::FloatsAllocator allocator;
  cv::Ptr<vud::cnn::Module> network;
  vud::cnn::Data input;
};

void BM_EstimateMaskedFace(benchmark::State& state) {
  if (picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  const auto estimator = attributes("face_mask_v1.xml");
  const RawSample s = sample();
  int verdict = 0;
  float score = -1;
  for (auto _ : state) {
    deze::facerec::apiException* e = nullptr;
    estimator->estimateMaskedFace(s, verdict, score, &e);
    if (e != nullptr) return state.SkipWithError(e->message.c_str());
  }
  if (!(score > 0 && score < 1)) state.SkipWithError("no mean green value");
}
BENCHMARK(BM_EstimateMaskedFace)->Unit(benchmark::kMicrosecond);

void BM_MaskNetworkOnPreparedInput(benchmark::State& state) {
  BareNetwork bare("mask_mean_g.bin", "masked_face", {3, 112, 112});
  float out = -1;
  for (auto _ : state) benchmark::DoNotOptimize(out = bare.forward());
  if (!(out > 0 && out < 1)) state.SkipWithError("no mean value");
}
BENCHMARK(BM_MaskNetworkOnPreparedInput)->Unit(benchmark::kMicrosecond);

void BM_EstimateEyesOpenness(benchmark::State& state) {
  if (picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  const auto estimator = attributes("eyes_v2.xml");
  const RawSample s = sample();
  int left = 0, right = 0;
  float left_score = -1, right_score = -1;
  for (auto _ : state) {
    deze::facerec::apiException* e = nullptr;
    estimator->estimateEyesOpenness(s, left, right, left_score, right_score, &e);
    if (e != nullptr) return state.SkipWithError(e->message.c_str());
  }
  if (!std::isfinite(left_score) || !std::isfinite(right_score)) state.SkipWithError("no score");
}
BENCHMARK(BM_EstimateEyesOpenness)->Unit(benchmark::kMicrosecond);

// Two patches per sample.
void BM_EyeNetworkOnPreparedPatches(benchmark::State& state) {
  BareNetwork bare("eye_rows.bin", "eyes_openness_v2", {1, 64, 64});
  float out = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(out = bare.forward());
    benchmark::DoNotOptimize(out = bare.forward());
  }
  if (!std::isfinite(out)) state.SkipWithError("no output");
}
BENCHMARK(BM_EyeNetworkOnPreparedPatches)->Unit(benchmark::kMicrosecond);

// The block's call on a Context that holds the sample: the sample's copy
// out of the Context, the frame's BGR copy and the outputs written back.
void BM_MaskBlockCall(benchmark::State& state) {
  if (picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  const auto estimator = attributes("face_mask_v1.xml");
  Context data;
  data["raw_sample"] = sample();
  for (auto _ : state) (*estimator)(data);
  if (estimator->exception() != nullptr)
    state.SkipWithError(estimator->exception()->message.c_str());
}
BENCHMARK(BM_MaskBlockCall)->Unit(benchmark::kMicrosecond);

// The model's own call on the frame and key points made once.
void BM_MaskModelDirectCall(benchmark::State& state) {
  if (picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  const auto estimator = attributes("face_mask_v1.xml");
  const RawSample s = sample();
  const vud::faceattributes::FaceAttribute& model = *estimator->model();
  bool verdict = false;
  float score = -1;
  for (auto _ : state) model.estimate(picture(), s.getKeypoints(), 0.5f, verdict, score);
  if (!(score > 0 && score < 1)) state.SkipWithError("no mean green value");
}
BENCHMARK(BM_MaskModelDirectCall)->Unit(benchmark::kMicrosecond);

// A sample's copy: its fields, and its place among the live samples.
void BM_RawSampleCopy(benchmark::State& state) {
  if (picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  const RawSample s = sample();
  for (auto _ : state) {
    RawSample copy(s);
    benchmark::DoNotOptimize(&copy);
  }
}
BENCHMARK(BM_RawSampleCopy);

// The same fields copied as a plain struct: the copy before the live-sample
// registry.
void BM_RawSampleFieldsCopy(benchmark::State& state) {
  if (picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  const RawSample s = sample();
  struct Fields {
    int32_t id;
    int32_t type;
    RawSample::Angles angles;
    float score;
    RawSample::ImagePtr image;
    cv::Point offset;
    double scale;
    vud::fitter::VudKeyPoints keypoints;
    vud::fitter::VudKeyPoints iris;
    float visibility;
    cv::RotatedRect rrect;
    int32_t frame;
    RawSample::ImagePtr original;
    std::optional<std::pair<int64_t, int64_t>> original_size;
  };
  const Fields fields{
      s.getID(), s.getType(),      s.getAngles(),        0.99f, s.getImage(), {0, 0},
      1,         s.getKeypoints(), s.getIrisKeypoints(), -1,    s.getRRect(), 0,
      nullptr,   std::nullopt};
  for (auto _ : state) {
    Fields copy(fields);
    benchmark::DoNotOptimize(&copy);
  }
}
BENCHMARK(BM_RawSampleFieldsCopy);

// ---- image quality

std::string engineRoot() { return std::string(VUD_BENCH_ENGINE_ROOT) + "/"; }

// The estimator kind of a file of the test root's conf/facerec/.
template <typename Estimator>
std::unique_ptr<Estimator> rootQuality(const char* file) {
  const cv::FileStorage config(engineRoot() + "conf/facerec/" + file, cv::FileStorage::READ);
  return std::make_unique<Estimator>(config, engineRoot() + "conf/facerec/../../");
}

RawSample astronautSample() {
  bool rejected = true;
  return RawSample::makeRawSample(
      imaget::ImageT::makeFromMat(picture(), false, true), engine_testing::astronautFda(), kFace, 1,
      RawSample::SAMPLE_TYPE_FRONTAL, {}, rejected, 0.99f, vud::fitter::VudKeyPoints(), -1);
}

void BM_BackgroundUniformEstimate(benchmark::State& state) {
  if (picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  const vud::faceattributes::BackgroundUniform model;
  const vud::fitter::VudKeyPoints points = engine_testing::astronautFda();
  bool verdict = false;
  float score = 2;
  for (auto _ : state) {
    model.estimate(picture(), points, 0.5f, verdict, score);
    benchmark::DoNotOptimize(score);
  }
  if (!(score >= 0 && score <= 1)) state.SkipWithError("no score");
}
BENCHMARK(BM_BackgroundUniformEstimate)->Unit(benchmark::kMicrosecond);

void BM_GridSegmentationAlone(benchmark::State& state) {
  if (picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  const vud::faceattributes::BackgroundUniform model;
  std::vector<cv::Point_<double>> points = engine_testing::astronautFda().getAllCvPoints();
  cv::Mat crop = model.makeExtendedCrop(picture(), points);
  cv::Mat cuemap, fprob;
  model.makeCuemap(crop, points, cuemap, fprob);
  cv::Mat segmentation(crop.size(), CV_8UC1);
  for (auto _ : state) {
    segmentation.setTo(0);
    vud::graphcut::GridSegmentator::process(crop, cuemap, segmentation, fprob);
    benchmark::DoNotOptimize(segmentation.data);
  }
  if (cv::countNonZero(segmentation) == 0) state.SkipWithError("no face segmented");
}
BENCHMARK(BM_GridSegmentationAlone)->Unit(benchmark::kMicrosecond);

void BM_QualityIsoV3Estimate(benchmark::State& state) {
  if (picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  const auto estimator = rootQuality<deze::facerec::QualityEstimatorISO>("quality_iso_v3.xml");
  const RawSample s = astronautSample();
  int watermark = 0;
  for (auto _ : state) {
    watermark = estimator->estimateQuality(s).watermark;
    benchmark::DoNotOptimize(watermark);
  }
  if (watermark < 1) state.SkipWithError("no watermark class");
}
BENCHMARK(BM_QualityIsoV3Estimate)->Unit(benchmark::kMicrosecond);

void BM_QualityIsoV3ModelDirect(benchmark::State& state) {
  if (picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  vud::QualityModelV3 model(engineRoot() + "share/quality_model/fne112.bin",
                            engineRoot() + "share/quality_model/destr.bin", 5,
                            vud::cnn::LoadCNNParams());
  const vud::fitter::VudKeyPoints points = engine_testing::astronautFda();
  int outputs[6] = {};
  for (auto _ : state) {
    vud::QualityModel::Contours contours;
    model.load(picture(), points);
    model.run_estimate(outputs, contours);
    benchmark::DoNotOptimize(outputs);
  }
  if (outputs[5] < 1) state.SkipWithError("no watermark class");
}
BENCHMARK(BM_QualityIsoV3ModelDirect)->Unit(benchmark::kMicrosecond);

void BM_QualityOneConstruction(benchmark::State& state) {
  for (auto _ : state) {
    const auto estimator = rootQuality<deze::facerec::QualityEstimatorOne>("quality_one.xml");
    benchmark::DoNotOptimize(estimator.get());
  }
}
BENCHMARK(BM_QualityOneConstruction)->Unit(benchmark::kMillisecond);

// ---- passive track liveness

// The astronaut moved as a sheet with a blink, up to the frame on which the
// move judge counts its first event (where the estimator decides).
const std::vector<RawSample>& movingFaceTrack() {
  static const std::vector<RawSample> track = [] {
    std::vector<RawSample> frames = engine_testing::movingAstronautTrack(picture(), 14, true);
    vud::face_liveness::MoveJudge judge;
    for (size_t i = 0; i < frames.size(); ++i) {
      judge.addFrame(frames[i].getImage(), frames[i].getKeypoints());
      if (judge.judge().moves_count > 0) {
        frames.resize(i + 1);
        break;
      }
    }
    return frames;
  }();
  return track;
}

// The 3-D head turned from yaw -15 to 15, pitch swinging by 10, 40 frames.
const std::vector<RawSample>& depthSweepTrack() {
  static const std::vector<RawSample> track = engine_testing::turningTrack(
      engine_testing::face3d21(), engine_testing::yawSweep(-15, 15, 10, 40));
  return track;
}

// What the judges take of a sample, taken out once.
struct JudgeFrame {
  RawSample::ImagePtr image;
  vud::fitter::VudKeyPoints keypoints;
  std::vector<cv::Point2d> points;
  float yaw, pitch;
};

std::vector<JudgeFrame> judgeFrames(const std::vector<RawSample>& track) {
  std::vector<JudgeFrame> frames;
  for (const RawSample& s : track) {
    frames.push_back({s.getImage(), s.getKeypoints(), s.getKeypoints().getAllCvPoints(),
                      static_cast<float>(s.getAngles().yaw),
                      static_cast<float>(s.getAngles().pitch)});
  }
  return frames;
}

// Each iteration one new track: every sample into a new estimator.
void addTrack(benchmark::State& state, const std::vector<RawSample>& track) {
  if (track.size() < 2) return state.SkipWithError("run scripts/setup.sh");
  for (auto _ : state) {
    deze::facerec::TrackLivenessEstimator estimator;
    for (const RawSample& s : track) estimator.addSample(s);
    benchmark::DoNotOptimize(estimator);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(track.size()));
}

// The floor: the same frames straight into new judges, in the estimator's
// order (the depth judge gets no frame once a movement is counted).
void judgeTrack(benchmark::State& state, const std::vector<RawSample>& track) {
  if (track.size() < 2) return state.SkipWithError("run scripts/setup.sh");
  const std::vector<JudgeFrame> frames = judgeFrames(track);
  for (auto _ : state) {
    vud::face_liveness::MoveJudge move;
    vud::face_liveness::DepthJudge depth;
    for (const JudgeFrame& f : frames) {
      move.addFrame(f.image, f.keypoints);
      if (move.judge().moves_count > 0) break;
      depth.addFrame(f.points, f.yaw, f.pitch);
    }
    benchmark::DoNotOptimize(depth);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
}

void BM_TrackLivenessAddSampleMovingFace(benchmark::State& state) {
  if (picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  addTrack(state, movingFaceTrack());
}
BENCHMARK(BM_TrackLivenessAddSampleMovingFace)->Unit(benchmark::kMillisecond);

void BM_JudgesAloneMovingFace(benchmark::State& state) {
  if (picture().empty()) return state.SkipWithError("run scripts/setup.sh");
  judgeTrack(state, movingFaceTrack());
}
BENCHMARK(BM_JudgesAloneMovingFace)->Unit(benchmark::kMillisecond);

void BM_TrackLivenessAddSampleDepthSweep(benchmark::State& state) {
  addTrack(state, depthSweepTrack());
}
BENCHMARK(BM_TrackLivenessAddSampleDepthSweep)->Unit(benchmark::kMillisecond);

void BM_JudgesAloneDepthSweep(benchmark::State& state) { judgeTrack(state, depthSweepTrack()); }
BENCHMARK(BM_JudgesAloneDepthSweep)->Unit(benchmark::kMillisecond);

// The first question to an estimator whose depth judge holds 30 frames:
// each iteration asks a fresh copy, since the answer decides the verdict.
void BM_TrackLivenessEstimateFullDepthJudge(benchmark::State& state) {
  deze::facerec::TrackLivenessEstimator full;
  for (const RawSample& s : depthSweepTrack()) full.addSample(s);
  int verdict = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto estimator = std::make_unique<deze::facerec::TrackLivenessEstimator>(full);
    state.ResumeTiming();
    verdict = estimator->estimateLiveness();
    benchmark::DoNotOptimize(verdict);
    state.PauseTiming();
    estimator.reset();
    state.ResumeTiming();
  }
  if (verdict != deze::facerec::LivenessEstimator::REAL) state.SkipWithError("not REAL");
}
BENCHMARK(BM_TrackLivenessEstimateFullDepthJudge)->Unit(benchmark::kMillisecond);

// The floor: the full depth judge's own verdict.
void BM_DepthJudgeAloneFull(benchmark::State& state) {
  vud::face_liveness::DepthJudge judge;
  for (const JudgeFrame& f : judgeFrames(depthSweepTrack()))
    judge.addFrame(f.points, f.yaw, f.pitch);
  int32_t type = 0;
  for (auto _ : state) {
    type = judge.judge().type;
    benchmark::DoNotOptimize(type);
  }
  if (type != vud::face_liveness::DepthJudge::Verdict::REAL) state.SkipWithError("not REAL");
}
BENCHMARK(BM_DepthJudgeAloneFull)->Unit(benchmark::kMillisecond);

}  // namespace engine_estimators_bench
BENCHMARK_MAIN();
