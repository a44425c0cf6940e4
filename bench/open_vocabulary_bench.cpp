// The open-vocabulary head on a 64 x 64 grid of 512 values against 100
// prompts, beside the similarity product alone (a plain cv::gemm of the same
// sizes) as the baseline.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <unistd.h>

#include "vud/modules/detection/uad_no_rpn.h"

namespace {

using vud::data::context::v2::Context;

constexpr int kPrompts = 100;
constexpr int kLength = 512;
constexpr int kSide = 64;

cv::Mat randomFeatures() {
  const int sizes[] = {kLength, kSide, kSide};
  cv::Mat m(3, sizes, CV_32F);
  cv::randn(m, 0, 1);
  return m;
}

void writeFile(const std::string& path, const std::vector<std::int32_t>& header, const cv::Mat& body) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size() * 4));
  out.write(reinterpret_cast<const char*>(body.data), static_cast<std::streamsize>(body.total() * body.elemSize()));
}

void BM_OpenVocabularyHead(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/open_vocabulary_bench." +
                          std::to_string(getpid());
  const std::string prompts = dir + ".prompts", labels = dir + ".labels";
  cv::Mat p(kPrompts, kLength, CV_32F);
  cv::randn(p, 0, 0.1);
  writeFile(prompts, {kPrompts, kLength}, p);
  cv::Mat l(1, kPrompts, CV_32S);
  for (int i = 0; i < kPrompts; ++i) l.at<int>(i) = i % 10;
  writeFile(labels, {kPrompts}, l);
  Context config;
  config["prompts"] = prompts;
  config["labels"] = labels;
  config["similarity_threshold"] = 0.05;
  for (int i = 0; i < 10; ++i) config["provided_classes"].push_back("class " + std::to_string(i));
  vud::modules::UadNoRpn head(config);
  std::remove(prompts.c_str());
  std::remove(labels.c_str());
  const cv::Mat features = randomFeatures();
  for (auto _ : state) {
    Context data;
    data["feature_map"] = features;
    head(data);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_OpenVocabularyHead)->Unit(benchmark::kMillisecond);

void BM_SimilarityGemmBaseline(benchmark::State& state) {
  cv::Mat p(kPrompts, kLength, CV_32F);
  cv::randn(p, 0, 0.1);
  const cv::Mat f = randomFeatures().reshape(1, kLength);
  cv::Mat s;
  for (auto _ : state) {
    cv::gemm(p, f, 1.0, cv::noArray(), 0.0, s);
    benchmark::DoNotOptimize(s.data);
  }
}
BENCHMARK(BM_SimilarityGemmBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
