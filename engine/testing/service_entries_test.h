// A real engine service over the test root, reached as a user of the engine
// reaches it: through the filled entry table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/api_object.h"
#include "deze/dll_handle.h"
#include "engine_root_test.h"

namespace engine_testing {

// The engine error in `e`, destroyed: its code and text ({0, ""} for none).
inline std::pair<uint32_t, std::string> takeError(void* e) {
  if (e == nullptr) return {0, ""};
  auto* error = static_cast<deze::facerec::apiException*>(static_cast<deze::facerec::apiObject*>(e));
  std::pair<uint32_t, std::string> out{error->code, error->message};
  deze::facerec::apiObject_destructor(error);
  return out;
}

class ServiceEntriesTest : public EngineRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineRootTest::SetUp());
    t_ = deze::light_shared_ptr<deze::import::DllHandle>::make();
    deze::import::fillEntryTable(*t_);
    void* e = nullptr;
    // The service's ONNX Runtime is the root's lib/ one.
    service_ = t_->RorurudAreravo_constructor2((root_ + "/conf/facerec").c_str(), "",
                                               (root_ + "/lib/libonnxruntime.so").c_str(), &e);
    ASSERT_EQ(takeError(e).second, "");
  }
  void TearDown() override {
    for (void* object : made_) t_->apiObject_destructor(object);
    if (service_) t_->apiObject_destructor(service_);
    EngineRootTest::TearDown();
  }

  deze::light_shared_ptr<deze::import::DllHandle> t_;
  void* service_ = nullptr;
  // Objects the test made, destroyed before the service.
  std::vector<void*> made_;
};

}  // namespace engine_testing
