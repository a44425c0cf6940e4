// Tests of the FDA tracker's configuration and capturer: the fitters' test
// key blocks with the detectors' beside them, a scratch engine root for the
// configuration files, and the settings blocks the tests build from.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "capturer/fda_config_utils.h"
#include "capturer_config_files.h"
#include "detector_test_files.h"
#include "fdatracker/fda_tracker_with_state.h"
#include "fitter_models_test.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/test_models.h"

namespace engine_testing {

// The generated FDA network with thresholds it passes on a bright face.
inline const std::string kFdaMembers =
    "<fda_file>share/fitters/fda.model</fda_file>"
    "<fda_good_threshold>0.8</fda_good_threshold>"
    "<fda_continue_tracking_threshold>0.5</fda_continue_tracking_threshold>"
    "<fda_bad_visibility_threshold>0.2</fda_bad_visibility_threshold>"
    "<fda_max_weak_count_wait>10</fda_max_weak_count_wait>"
    "<fda_max_bad_count_wait>5</fda_max_bad_count_wait>\n";

// The real ULD parts of the detectors' folder under their test keys.
inline std::string uldMembers() {
  return "<uld_part1_filepath>share/engine_detectors/uld/part1.enc</uld_part1_filepath>"
         "<uld_part2_filepath>share/engine_detectors/uld/part2.enc</uld_part2_filepath>"
         "<uld_part3_filepath>share/engine_detectors/uld/part3.enc</uld_part3_filepath>"
         "<uld1_id>uld-part1</uld1_id><uld2_id>uld-part2</uld2_id><uld3_id>uld-part3</uld3_id>"
         "<coarse_score_threshold>0.5</coarse_score_threshold>"
         "<nms_iou_threshold>0.2</nms_iou_threshold>"
         "<mask_score_threshold>1</mask_score_threshold>"
         "<score_threshold>0.7</score_threshold><min_size>0.1</min_size>"
         "<path_to_lib_dir>" +
         vud::testing::onnxRuntimeLinks() + "</path_to_lib_dir>\n";
}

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
