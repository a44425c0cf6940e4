// Helpers of the eye-aligned runner and template extraction tests: the
// generated networks of engine/testing/make_engine_test_models.py by name,
// face samples of a picture and key points, the code and text of a failed
// check, and the slot a method's next template takes.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "api/template.h"
#include "cnn/data.h"
#include "deze/stl_wraps.h"
#include "image/image_t.h"
#include "raw_sample_test_access.h"
#include "recognizer/eye_crop_runner.h"
#include "recognizer/network_parts.h"
#include "sample/raw_sample.h"
#include "util/cnn_loader.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace engine_testing {

// Code and text of the rassert::Error `action` throws; 0 when none.
inline std::pair<uint32_t, std::string> rassertOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const vud::utils::rassert::Error& e) {
    return {e.code, e.what()};
  }
  return {0, "nothing thrown"};
}

inline std::string assertionText(const std::string& expression, uint32_t code) {
  return "Assertion '" + expression +
         "' failed, error code: " + vud::utils::rassert::codeText(code) + ".";
}

// A generated network of the build tree (no key, default options); `file`
// is relative to the folder of the test networks.
inline cv::Ptr<deze::facerec::util::CNNLoader> testNetwork(const std::string& file) {
  return cv::makePtr<deze::facerec::util::CNNLoader>(
      vud::testing::testEnvironment("VUD_ENGINE_TEST_MODELS") + "/" + file,
      vud::cnn::LoadCNNParams(), 0, nullptr);
}

// A pass of the eye-aligned input set `Set` (crop_by_eyes::SetA ...) over
// the generated network `network` (a name of testNetwork's, without
// ".model").
template <typename Set>
deze::facerec::cnnrimpl::crop_by_eyes::SingleCnnRunner eyePass(const std::string& network,
                                                               int32_t output_size) {
  deze::facerec::cnnrimpl::crop_by_eyes::SingleCnnRunner r;
  r.input_size = Set::params.side;
  r.output_size = output_size;
  r.flip = Set::params.flip;
  r.left_eye_target = {Set::first_eye_x, Set::first_eye_y};
  r.right_eye_target = {Set::second_eye_x, Set::second_eye_y};
  r.cnn = testNetwork(network + ".model");
  return r;
}

// A sample holding the picture and the key points as they are.
inline deze::facerec::RawSample sampleOf(const cv::Mat& picture,
                                         const vud::fitter::VudKeyPoints& keypoints) {
  deze::facerec::RawSample sample;
  deze::facerec::RawSampleTestAccess::image(sample) =
      picture.empty() ? nullptr : imaget::ImageT::makeFromMat(picture, false, true);
  deze::facerec::RawSampleTestAccess::keypoints(sample) = keypoints;
  return sample;
}

inline std::vector<float> valuesOf(const vud::cnn::Data& data) {
  return std::vector<float>(data.ptr(), data.ptr() + data.size().total());
}

// The pool's buffers that only the pool holds.
inline size_t freeBuffers(const vud::cnn::FloatsAllocator& pool) {
  size_t free = 0;
  for (const auto& buffer : pool.pool()) free += buffer.use_count() == 1 ? 1 : 0;
  return free;
}

// The slot the method's next template takes, read through a loaded record
// (which takes that slot).
template <typename Method>
uint32_t nextSlot(const Method& method) {
  using T = typename Method::Template;
  std::string bytes(4 + T::LARGE_BYTES + T::SMALL_BYTES + 4, '\0');
  const uint32_t begin = T::BEGIN_LABEL, end = T::END_LABEL;
  std::memcpy(&bytes[0], &begin, 4);
  std::memcpy(&bytes[bytes.size() - 4], &end, 4);
  std::istringstream in(bytes);
  deze::stl_wraps::WrapIStreamImpl stream(in);
  const std::unique_ptr<deze::facerec::TemplateImpl> loaded(method.loadTemplate(stream));
  return T::cast(*loaded).index();
}

}  // namespace engine_testing
