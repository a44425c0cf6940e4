// Fuzz target: ESR landmark model files as the fitter loads them. Each input
// is one file. It loads, or the fitter refuses it with the loader's code; a
// model that loads is fitted on a rectangle and on two eyes in a small
// picture, and both give one point per landmark. A file that loads can be
// fitted in bounded time and memory: libFuzzer's -timeout and -rss_limit_mb
// report a model that slips past the load's bounds. A broken rule aborts;
// the sanitizers catch the rest. Built with -fsanitize=fuzzer (VUD_FUZZ=ON,
// clang) it is a libFuzzer program; otherwise corpus_runner.cpp feeds it the
// files named once, as the plain test does with the generated models.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>

#include "fitters/esr_fitter.h"
#include "image/image_t.h"
#include "fuzz_scratch.h"
#include "vud/utils/rassert.h"

namespace esr_model_fuzz {

constexpr uint32_t kLoadCode = 0x727ff182;

[[noreturn]] void fail(const std::string& what) { fuzz_scratch::fail("esr_model_fuzz", what); }

const std::string& scratchFile() { return fuzz_scratch::scratchFile("esr_model_fuzz"); }

const imaget::ImageT::Ptr& picture() {
  static const imaget::ImageT::Ptr image = [] {
    cv::Mat m(96, 128, CV_8UC3);
    cv::randu(m, 0, 256);
    return imaget::ImageT::makeFromMat(m, false, false);
  }();
  return image;
}

std::unique_ptr<vud::fitter::EsrFitter> load() {
  // The loader tells every refusal on standard error as well.
  std::ostringstream told;
  std::streambuf* const kept = std::cerr.rdbuf(told.rdbuf());
  try {
    auto fitter = std::make_unique<vud::fitter::EsrFitter>(scratchFile());
    std::cerr.rdbuf(kept);
    return fitter;
  } catch (const vud::utils::rassert::Error& e) {
    std::cerr.rdbuf(kept);
    if (e.code != kLoadCode) fail(std::string("a refusal under another code: ") + e.what());
    if (told.str().rfind("IO Exception: ", 0) != 0) fail("a refusal without its reason");
  }
  return nullptr;
}

void checkOne(const std::string& bytes) {
  std::ofstream(scratchFile(), std::ios::binary | std::ios::trunc) << bytes;
  const std::unique_ptr<vud::fitter::EsrFitter> fitter = load();
  if (!fitter) return;
  const size_t landmarks = static_cast<size_t>(fitter->model().landmark_count);
  const auto by_rect = fitter->fit(picture(), 500, cv::RotatedRect({64, 48}, {400, 400}, 10));
  if (by_rect->getPoints().size() != landmarks) fail("a rectangle fit lost landmarks");
  const auto by_eyes = fitter->fit(picture(), 0, cv::Point2f(50, 40), cv::Point2f(78, 42));
  if (by_eyes->getPoints().size() != landmarks) fail("an eye fit lost landmarks");
}

}  // namespace esr_model_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  esr_model_fuzz::checkOne(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
