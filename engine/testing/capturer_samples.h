// Captures through a capturer's raw-image entry point in tests: the samples
// of one capture, owned and released as a client releases them; and the
// C caller's entries and sample list over the client wrapper's table.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "api/api_object.h"
#include "capturer/capturer_impl.h"
#include "capturer_c_caller.h"
#include "deze/dll_handle.h"
#include "deze/stl_wraps.h"
#include "sample/raw_sample.h"

namespace engine_testing {

struct ReleasedSample {
  void operator()(void* object) const {
    using deze::facerec::RawSampleImpl;
    if (object)
      apiObject_destructor(
          static_cast<deze::facerec::apiObject*>(static_cast<RawSampleImpl*>(object)));
  }
};
using OwnedSample = std::unique_ptr<void, ReleasedSample>;

// One capture's samples, owned.
struct Frame {
  std::vector<OwnedSample> owned;
  size_t size() const { return owned.size(); }
  const deze::facerec::RawSample& operator[](size_t i) const {
    return deze::facerec::RawSample::cast(
        *static_cast<deze::facerec::RawSampleImpl*>(owned[i].get()));
  }
};

// A BGR picture (a grey one with one channel) through the raw entry point
// without crop; a failure is a test failure and gives no sample.
inline Frame captureRaw(deze::facerec::CapturerImpl& capturer, const cv::Mat& picture) {
  std::vector<void*> raw;
  deze::facerec::apiException* e = nullptr;
  capturer.capture(picture.data, picture.cols, picture.rows, picture.channels() == 1 ? 0 : 2,
                   false, -1, -1, -1, -1, &raw, &deze::stl_wraps::assign_pointers_vector_func,
                   &e);
  Frame result;
  for (void* sample : raw) result.owned.emplace_back(sample);
  EXPECT_EQ(e, nullptr) << (e ? e->message : "");
  if (e) apiObject_destructor(e);
  return result;
}

// The four entries the C caller runs, from the table.
inline CCallerCapturerEntries cCallerEntries(const deze::import::DllHandle& table) {
  return {table.Capturer_capture_raw_image, table.RawSample_getID, table.apiException_code,
          table.apiObject_destructor};
}

// The C caller's samples: the client wrapper's callback fills `received`.
inline CCallerSamples cCallerSamples(std::vector<void*>& received) {
  return {&received, &deze::stl_wraps::assign_pointers_vector_func,
          [](void* v) { return static_cast<int>(static_cast<std::vector<void*>*>(v)->size()); },
          [](void* v, int i) {
            return (*static_cast<std::vector<void*>*>(v))[static_cast<size_t>(i)];
          }};
}

}  // namespace engine_testing
