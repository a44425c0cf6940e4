// The ULD face detector of the engine's test models, as the tracker benches
// run it: score 0.75 and minimum size 40 pixels, all three parts. The bench
// defines VUD_BENCH_DETECTOR_MODELS and VUD_BENCH_ORT_LINKS.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "detector/uld_detector.h"

namespace bench_support {

inline std::shared_ptr<vud::UldAdapter> makeUld() {
  const std::string folder = std::string(VUD_BENCH_DETECTOR_MODELS) + "/uld";
  vud::cnn::LoadCNNParams params;
  params.path_to_lib_dir = VUD_BENCH_ORT_LINKS;
  return std::make_shared<vud::UldAdapter>(
      std::make_tuple(folder + "/part1.enc", folder + "/part2.enc", folder + "/part3.enc"),
      std::make_tuple("uld-part1", "uld-part2", "uld-part3"), params, 0.5f, 0.2f, 1.0f, 0.75f,
      40.0f, false);
}

}  // namespace bench_support
