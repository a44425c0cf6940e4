// The LBF records' fixtures that engine/testing/lbf_files.py writes into the
// build tree (the test models' folder, lbf/), and the values it writes them
// with.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "fitters/lbf_params.h"
#include "vud/testing/test_models.h"

namespace engine_testing {

inline std::string lbfFixtures() {
  return vud::testing::testEnvironment("VUD_ENGINE_TEST_MODELS") + "/lbf";
}

inline std::string lbfFixture(const std::string& name) { return lbfFixtures() + "/" + name; }

// lbf_files.PARAMS_68 without its mean shape.
inline vud::lbftypes::Params scriptParams68() {
  vud::lbftypes::Params p;
  p.augnumber_shift = 1;
  p.augnumber_rotate = 2;
  p.augnumber_scale = 0;
  p.flipflag = 1;
  p.num_points = 68;
  p.max_raio_radius = {0.4f, 0.3f, 0.2f, 0.15f, 0.12f, 0.1f};
  p.max_numtrees = 10;
  p.max_depth = 5;
  p.max_numthreshs = 500;
  p.max_numstage = 6;
  return p;
}

}  // namespace engine_testing
