// Fuzz target: the LBF model files, through the three readers of their
// layout. Each input is one file, read as a bare parameter block, as an LBF
// landmark fitter's file and as a random-forest face detector's file. Each
// reader loads it or refuses it with a check error; a fitter that loads fits
// a rectangle and the face box of two eyes in a small picture and gives one
// point per landmark each time, and a detector that loads searches the
// picture for one face (which also places the face box of two eyes). A
// broken rule aborts; the
// sanitizers catch the rest, libFuzzer's -timeout and -rss_limit_mb a load
// or a fit beyond bounds. Built with -fsanitize=fuzzer (VUD_FUZZ=ON, clang)
// it is a libFuzzer program; otherwise corpus_runner.cpp feeds it the files
// named once, as the plain test does with the generated files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "detector/lbf_detector.h"
#include "fitters/lbf_fitter.h"
#include "fitters/lbf_params.h"
#include "image/image_t.h"
#include "fuzz_scratch.h"
#include "vud/utils/rassert.h"

namespace lbf_model_fuzz {

[[noreturn]] void fail(const std::string& what) { fuzz_scratch::fail("lbf_model_fuzz", what); }

const std::string& scratchFile() { return fuzz_scratch::scratchFile("lbf_model_fuzz"); }

const imaget::ImageT::Ptr& picture() {
  static const imaget::ImageT::Ptr image = [] {
    cv::Mat m(96, 128, CV_8UC3);
    cv::randu(m, 0, 256);
    return imaget::ImageT::makeFromMat(m, false, false);
  }();
  return image;
}

// Runs a load; false when it was refused. A refusal is a check error, or
// the point-count error of the layout table, nothing else.
template <typename Load>
bool loads(const char* what, Load load) {
  try {
    load();
    return true;
  } catch (const vud::utils::rassert::Error&) {
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()) != "number of points is incorrect!\n") {
      fail(std::string(what) + " refused with " + e.what());
    }
  }
  return false;
}

void checkOne(const std::string& bytes) {
  const std::string& path = scratchFile();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  loads("a parameter block", [&] {
    std::ifstream in(path, std::ios::binary);
    vud::lbftypes::Params params;
    params.load(in);
  });

  std::unique_ptr<vud::fitter::LbfFitter> fitter;
  if (loads("a fitter", [&] { fitter = std::make_unique<vud::fitter::LbfFitter>(path); })) {
    const auto points = fitter->model().getParams().num_points;
    const auto by_rect = fitter->fit(picture(), 0, cv::RotatedRect({64, 48}, {60, 60}, 0));
    const auto by_eyes = fitter->fit(picture(), 0, cv::Point2f(52, 40), cv::Point2f(76, 42));
    for (const auto& shape : {by_rect, by_eyes}) {
      if (static_cast<int>(shape->getPoints().size()) != points) fail("a fit lost landmarks");
    }
  }

  vud::detector::LBFDetector face_detector;
  if (loads("a detector", [&] { face_detector.load(path); })) {
    vud::detector::FaceDetector::DetectParams params;
    params.min_size = {32, 32};
    params.one_face = true;
    face_detector.detect(picture(), params, cv::Mat_<unsigned char>());
  }
}

}  // namespace lbf_model_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lbf_model_fuzz::checkOne(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
