// Tests of the FDA tracker's configuration and capturer: the fitters' test
// key blocks with the detectors' beside them, and a scratch engine root for
// the configuration files (their blocks are fda_capturer_inputs.h's).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "capturer/fda_config_utils.h"
#include "capturer_config_files.h"
#include "detector_test_files.h"
#include "fda_capturer_inputs.h"
#include "fdatracker/fda_tracker_with_state.h"
#include "fitter_models_test.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/test_models.h"

namespace engine_testing {

// The ULD parts run by the test runtime.
inline std::string uldMembers() { return uldMembers(vud::testing::onnxRuntimeLinks()); }

// The detectors' key blocks (a table load replaces the table) and then the
// fitters'; a scratch engine root per test.
class FdaConfigTest : public FitterModelsTest {
 protected:
  void SetUp() override {
    vud::modules::model_keys::loadFile(detectorModel("keys.json"));
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
  }

  std::shared_ptr<vud::fdatracker::FDATrackerWithState> configure(
      const std::string& members, const Overrides& overrides = {},
      bool allow_singleface_rerun = true) const {
    const OpenedConfig config(scratch_.write("tracker", members), overrides);
    return deze::facerec::configureFDATrackerWithState(*config, scratch_.sdkDir(),
                                                       allow_singleface_rerun);
  }

  ScratchEngineRoot scratch_;
};

}  // namespace engine_testing
