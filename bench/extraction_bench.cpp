// Template extraction per face on the astronaut picture. Method_9.1000 over
// the real face network's parts (crop, three networks, four-bit codes, a
// storage slot) against its baseline: fr_part1, fr_part2 and fr_part3_32
// run back to back through ONNXPredictor on the same prepared crop. Also
// the eye-aligned Method_6 (one pass) and Method_7.6 (six passes, four-bit)
// over the generated reference part set (no public eye-aligned network
// exists), each against its networks' forward on crops prepared once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "astronaut_face.h"
#include "astronaut_fda_bench.h"
#include "cnn/adapter_onnx.h"
#include "fitters/cnn_fitter.h"
#include "image/image_t.h"
#include "recognizer/cnn_recognizer.h"
#include "recognizer/method_part_hashes.h"
#include "recognizer/network_parts.h"
#include "sample/raw_sample.h"
#include "util/cnn_loader.h"
#include "vud/modules/model_keys.h"

namespace extraction_bench {

namespace cnnrimpl = deze::facerec::cnnrimpl;
using deze::facerec::RawSample;
using deze::facerec::TemplateImpl;
using vud::fitter::VudKeyPoints;
using LoaderPtr = cv::Ptr<deze::facerec::util::CNNLoader>;
using Nine = cnnrimpl::MethodRecognizer<cnnrimpl::MethodId::METHOD9v1000>;

const std::string kModels = VUD_BENCH_ENGINE_MODELS;
const std::string kFaceModels = VUD_BENCH_FACE_MODELS;
const std::string kParts = std::string(VUD_BENCH_ENGINE_ROOT) + "/share/face_network/";

void setUpRuntime() { astronaut_fda_bench::setUpRuntime(kModels, VUD_BENCH_ORT_LINKS); }

LoaderPtr loader(const std::string& path) {
  return cv::makePtr<deze::facerec::util::CNNLoader>(path, vud::cnn::LoadCNNParams(), 0, nullptr);
}

using astronaut_fda_bench::keypoints;
using astronaut_fda_bench::readFile;

// The astronaut's face with the given key points; by default the complete
// FDA set.
RawSample sample(const VudKeyPoints& points = keypoints()) {
  const cv::Mat& picture = astronaut_face::picture(kFaceModels);
  if (picture.empty()) throw std::runtime_error("no astronaut picture");
  // Starts as true, so the sample is accepted only if makeRawSample clears the flag.
  bool rejected = true;
  RawSample made = RawSample::makeRawSample(imaget::ImageT::makeFromMat(picture, false, true),
                                            points, cv::RotatedRect({225, 120}, {110, 110}, 0), 1,
                                            RawSample::SAMPLE_TYPE_FRONTAL, {}, rejected, 0.99f,
                                            VudKeyPoints(), -1);
  if (rejected) throw std::runtime_error("the astronaut's sample is rejected");
  return made;
}

// Builds a method from networks that are already loaded, so the configuration needs no part paths.
// The MEMORY flag makes FileStorage parse the string itself instead of opening a file of that
// name.
template <typename Method>
std::unique_ptr<Method> assembled(typename Method::Runner runner, LoaderPtr large,
                                  LoaderPtr small) {
  const cv::FileStorage file(
      "<?xml version=\"1.0\"?>\n<opencv_storage>\n<roc>0 0 0.5 1 2000 1 1 0</roc>\n"
      "</opencv_storage>\n",
      cv::FileStorage::READ | cv::FileStorage::MEMORY);
  const deze::facerec::OverriddenConfig config(file, 0, nullptr, nullptr);
  return std::make_unique<Method>(
      config, typename Method::Networks{std::move(runner), std::move(large), std::move(small)},
      deze::facerec::Recognizer::Flags{true, true, false, false});
}

// Loads the fitter and the front network on each call, so call it outside timed loops. The
// baseline also uses it, but only for its crop matrix, so that both benchmarks cut the face in the
// same way.
cnnrimpl::crop_by_fda::CnnRunner realFront() {
  cnnrimpl::crop_by_fda::CnnRunner r;
  r.use_color = true;
  r.input_size = {3, 112, 112};
  r.crop_type = vud::crop_by_fda::FACE_CROP_INSIGHTFACE;
  r.fda_fitter = std::make_shared<const vud::fitter::CNNFitter>(
      vud::fitter::IFitter::FITTER_FDA, kModels + "/fitters/fda.model", false, false);
  r.cnn = loader(kParts + "front.model");
  return r;
}

// The template made before the loop keeps first-run costs out of the timing and serves as the
// reference for the check at the end. Each timed template is freed within its own iteration, so
// its release is measured too.
template <typename Method>
void extractEach(benchmark::State& state, const Method& method) {
  const RawSample face = sample();
  const std::unique_ptr<TemplateImpl> first(method.processing(face));
  for (auto _ : state) {
    const std::unique_ptr<TemplateImpl> made(method.processing(face));
    benchmark::DoNotOptimize(made.get());
  }
  const std::unique_ptr<TemplateImpl> last(method.processing(face));
  // Compared exactly, with no tolerance: the same face must give a template at distance zero after
  // any number of runs.
  if (method.verifyMatch(*first, *last).distance != 0.0) state.SkipWithError("templates differ");
}

void BM_Method9v1000Extraction(benchmark::State& state) {
  setUpRuntime();
  const auto method = assembled<Nine>(realFront(), loader(kParts + "large.model"),
                                      loader(kParts + "small32.model"));
  extractEach(state, *method);
}
BENCHMARK(BM_Method9v1000Extraction)->Unit(benchmark::kMillisecond);

// The crop the runner feeds its network, as the network's blue, green, red
// planes.
std::vector<float> preparedCrop(const cnnrimpl::crop_by_fda::CnnRunner& runner) {
  cv::Mat crop;
  // WARP_INVERSE_MAP means that the matrix leads from crop coordinates to picture coordinates.
  // Without the flag OpenCV would invert it first and cut another area. Crop pixels that fall
  // outside the picture become black.
  cv::warpAffine(astronaut_face::picture(kFaceModels), crop,
                 cv::Mat(runner.cropMatrix(keypoints())), cv::Size(112, 112),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar());
  std::vector<float> planes(3 * 112 * 112);
  for (int ch = 0; ch < 3; ++ch) {
    for (int y = 0; y < 112; ++y) {
      for (int x = 0; x < 112; ++x) {
        // Turns interleaved pixels into whole planes, one after another. For channel 1, row 2,
        // column 3 the index is (112 + 2) * 112 + 3 = 12771. Values keep their 0 to 255 range;
        // nothing is scaled here.
        planes[static_cast<size_t>((ch * 112 + y) * 112 + x)] = crop.at<cv::Vec3b>(y, x)[ch];
      }
    }
  }
  return planes;
}

std::unique_ptr<vud::cnn::ONNXPredictor> predictor(const std::string& file, uint64_t c,
                                                   uint64_t rows, uint64_t cols) {
  // These bytes live only until the function returns, so the predictor may use them during
  // construction but not afterwards.
  const std::string bytes = readFile(kFaceModels + "/" + file);
  return std::make_unique<vud::cnn::ONNXPredictor>(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), c, rows, cols,
      vud::cnn::LoadCNNParams(), vud::cnn::AdapterONNX::onnxDllPath());
}

// The first network's 512 values feed both of the others, which do not depend on each other.
// Cropping, loading and buffer allocation all happen before the loop, leaving just the three
// predictions to be timed.
void BM_ThreeNetworksBaseline(benchmark::State& state) {
  setUpRuntime();
  const std::vector<float> crop = preparedCrop(realFront());
  const auto part1 = predictor("fr_part1.onnx", 3, 112, 112);
  const auto part2 = predictor("fr_part2.onnx", 512, 1, 1);
  const auto part3 = predictor("fr_part3_32.onnx", 512, 1, 1);
  // predict receives bare pointers without lengths, so these sizes must match the networks'
  // outputs; 512 also matches the input shape given to the second and third predictors.
  std::vector<float> map(512), large(512), small(32);
  for (auto _ : state) {
    part1->predict(crop.data(), map.data());
    part2->predict(map.data(), large.data());
    part3->predict(map.data(), small.data());
    benchmark::DoNotOptimize(small.data());
  }
  // A value differs from itself only when it is NaN, so this catches a NaN in the first element of
  // either result.
  if (!(large[0] == large[0]) || !(small[0] == small[0])) state.SkipWithError("no features");
}
BENCHMARK(BM_ThreeNetworksBaseline)->Unit(benchmark::kMillisecond);

// ---- the eye-aligned methods over the reference part set (generated
// networks: no public eye-aligned network exists), on the astronaut's two
// eye points.

// A method made from its configuration name's parts of the set. The key
// blocks of its keyed parts are set once: the model cache keeps a key's
// address.
template <cnnrimpl::MethodId id>
std::unique_ptr<cnnrimpl::MethodRecognizer<id>> fromReferenceParts() {
  // Static because the benchmark library may call a benchmark function several times while it
  // looks for an iteration count, and each call builds the method anew.
  static std::set<std::string> blocks_set;
  const cnnrimpl::MethodRow& row = cnnrimpl::methodRow(id);
  const std::string root = kModels + "/recognizer/";
  std::string keys = "<roc>0 0 0.5 1 2000 1 1 0</roc>\n";
  for (const cnnrimpl::PartCheck& check : cnnrimpl::kPartChecks) {
    if (check.method != id) continue;
    const std::string part = "part" + std::to_string(check.part_index);
    // Writes one node per part: index 0 gives a part0 element holding facerec/, the configuration
    // name and /part0.enc. It comes before the key test below, so parts without a key are listed
    // as well.
    keys +=
        "<" + part + ">facerec/" + row.configuration_name + "/" + part + ".enc</" + part + ">\n";
    // A negative key index marks a part that needs no key block.
    if (check.key_index < 0) continue;
    const std::string block = "recognizer_part[" + std::to_string(check.key_index) + "]";
    // insert reports true only for a name not yet in the set, so parts that share a key index set
    // the block once. Index 2, for example, stands for the block recognizer_part[2], read from the
    // file of that name with .key added.
    if (blocks_set.insert(block).second) {
      astronaut_fda_bench::setKeyBlock(block, root + "keys/" + block + ".key");
    }
  }
  const cv::FileStorage file(
      "<?xml version=\"1.0\"?>\n<opencv_storage>\n" + keys + "</opencv_storage>\n",
      cv::FileStorage::READ | cv::FileStorage::MEMORY);
  // Constructed last, once the key blocks are set and the configuration lists every part of this
  // method.
  return std::make_unique<cnnrimpl::MethodRecognizer<id>>(
      deze::facerec::OverriddenConfig(file, 0, nullptr, nullptr), root,
      deze::facerec::Recognizer::Flags{true, true, false, false});
}

// Her two eye points only.
RawSample eyesSample() {
  return sample(vud::fitter::constructEyesKeyPoints(
      {astronaut_face::kPoints[0][0], astronaut_face::kPoints[0][1]},
      {astronaut_face::kPoints[1][0], astronaut_face::kPoints[1][1]}));
}

// Loading the method, building the sample and the first extraction stay outside the timed loop. As
// in extractEach, the last template must equal the first exactly.
template <cnnrimpl::MethodId id>
void BM_EyeAlignedExtraction(benchmark::State& state) {
  const auto method = fromReferenceParts<id>();
  const RawSample face = eyesSample();
  const std::unique_ptr<TemplateImpl> first(method->processing(face));
  for (auto _ : state) {
    const std::unique_ptr<TemplateImpl> made(method->processing(face));
    benchmark::DoNotOptimize(made.get());
  }
  const std::unique_ptr<TemplateImpl> last(method->processing(face));
  if (method->verifyMatch(*first, *last).distance != 0.0) state.SkipWithError("templates differ");
}

// The same networks alone: each pass's network on its crop, prepared once,
// the outputs joined, then the last networks.
template <cnnrimpl::MethodId id>
void BM_EyeAlignedNetworksBaseline(benchmark::State& state) {
  const auto method = fromReferenceParts<id>();
  const RawSample face = eyesSample();
  // Taken from the assembled method itself, so the baseline runs the very networks that the method
  // holds, each on the input that its own pass prepares. Entry i of crops and outputs belongs to
  // pass i.
  const auto& passes = method->mainCnnRunner().cnns;
  std::vector<vud::cnn::Data> crops(passes.size()), outputs(passes.size());
  for (std::size_t i = 0; i < passes.size(); ++i) {
    passes[i].makeInput(face.getImage(), face.getKeypoints(), crops[i], nullptr);
  }
  vud::cnn::FloatsAllocator pool;
  vud::cnn::Data joined, large, small;
  for (auto _ : state) {
    // output_size must equal the sum of the passes' output lengths, since the copies below write
    // through a raw pointer without a bounds check.
    joined.resize(method->mainCnnRunner().output_size(), &pool);
    float* to = joined.ptr();
    for (std::size_t i = 0; i < passes.size(); ++i) {
      passes[i].cnn->get().forward(crops[i], outputs[i], &pool);
      // std::copy returns the position after the last value written, so the next pass continues
      // there: after a 128-float output the following one starts at index 128.
      to = std::copy(outputs[i].ptr(), outputs[i].ptr() + outputs[i].size().total(), to);
    }
    // Both last networks are optional and each reads the joined features, not the other's result.
    // A method with neither, such as METHOD6v1, ends with the joined values.
    if (!method->lastNn().empty()) method->lastNn()->get().forward(joined, large, &pool);
    if (!method->lastNnSmall().empty()) method->lastNnSmall()->get().forward(joined, small, &pool);
    benchmark::DoNotOptimize(joined.ptr());
  }
}

// One part, 128 floats, no last network.
BENCHMARK_TEMPLATE(BM_EyeAlignedExtraction, cnnrimpl::MethodId::METHOD6v1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_EyeAlignedNetworksBaseline, cnnrimpl::MethodId::METHOD6v1)
    ->Unit(benchmark::kMicrosecond);
// Six parts, two last networks, four-bit codes.
BENCHMARK_TEMPLATE(BM_EyeAlignedExtraction, cnnrimpl::MethodId::METHOD7v6)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_EyeAlignedNetworksBaseline, cnnrimpl::MethodId::METHOD7v6)
    ->Unit(benchmark::kMicrosecond);

}  // namespace extraction_bench

BENCHMARK_MAIN();
