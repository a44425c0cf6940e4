// The landmark-aligned runner per face on the astronaut picture (matrix,
// warp, blob, and a network that returns its input) against the baseline:
// cv::warpAffine of the same matrix and a plain copy of the crop into a
// float array. The difference is the runner's own cost per face.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "astronaut_face.h"
#include "astronaut_fda_bench.h"
#include "cnn/adapter_onnx.h"
#include "fitters/cnn_fitter.h"
#include "image/image_t.h"
#include "recognizer/fda_crop_runner.h"
#include "util/cnn_loader.h"
#include "vud/modules/model_keys.h"

namespace fda_runner_bench {

using deze::facerec::cnnrimpl::crop_by_fda::CnnRunner;
using vud::fitter::VudKeyPoints;

const std::string kModels = VUD_BENCH_ENGINE_MODELS;

CnnRunner runner() {
  astronaut_fda_bench::setUpRuntime(kModels, VUD_BENCH_ORT_LINKS);
  CnnRunner r;
  r.use_color = true;
  r.input_size = {3, 112, 112};
  r.crop_type = vud::crop_by_fda::FACE_CROP_INSIGHTFACE;
  r.fda_fitter = std::make_shared<const vud::fitter::CNNFitter>(
      vud::fitter::IFitter::FITTER_FDA, kModels + "/fitters/fda.model", false, false);
  r.cnn = cv::makePtr<deze::facerec::util::CNNLoader>(kModels + "/probe_runner_color112.model",
                                                      vud::cnn::LoadCNNParams(), 0, nullptr);
  return r;
}

cv::Mat picture() {
  const cv::Mat m =
      cv::imread(std::string(VUD_BENCH_FACE_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  if (m.empty()) throw std::runtime_error("no astronaut picture");
  return m;
}

using astronaut_fda_bench::keypoints;

void BM_Runner(benchmark::State& state) {
  const CnnRunner r = runner();
  const auto image = imaget::ImageT::makeFromMat(picture(), false, false);
  const VudKeyPoints kp = keypoints();
  vud::cnn::FloatsAllocator pool;
  for (auto _ : state) {
    vud::cnn::Data out;
    r.run(image, kp, out, &pool);
    benchmark::DoNotOptimize(out.ptr());
  }
}
BENCHMARK(BM_Runner);

void BM_WarpAndCopy(benchmark::State& state) {
  const CnnRunner r = runner();
  const cv::Mat bgr = picture();
  const cv::Matx<float, 2, 3> m = r.cropMatrix(keypoints());
  std::vector<float> blob(3 * 112 * 112);
  for (auto _ : state) {
    cv::Mat crop;
    cv::warpAffine(bgr, crop, cv::Mat(m), cv::Size(112, 112),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar());
    float* out = blob.data();
    for (int y = 0; y < 112; ++y) {
      const cv::Vec3b* row = crop.ptr<cv::Vec3b>(y);
      for (int x = 0; x < 112; ++x) {
        *out++ = row[x][2];
        *out++ = row[x][1];
        *out++ = row[x][0];
      }
    }
    benchmark::DoNotOptimize(blob.data());
  }
}
BENCHMARK(BM_WarpAndCopy);

}  // namespace fda_runner_bench

BENCHMARK_MAIN();
