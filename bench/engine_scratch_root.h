// A scratch engine root for the engine's benches: its conf/facerec/ for the
// configuration files a bench writes, its share/ the test engine root's
// models, with the detectors' and fitters' key blocks loaded. The including
// bench defines VUD_BENCH_DETECTOR_MODELS and VUD_BENCH_ENGINE_ROOT, and
// those of fitter_models.h.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "fitter_models.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/temp_dir.h"

namespace engine_bench {

class ScratchRoot {
 public:
  ScratchRoot() {
    vud::modules::model_keys::loadFile(std::string(VUD_BENCH_DETECTOR_MODELS) + "/keys.json");
    fitter_models::addKeyBlocks();
    fitter_models::prepare();
    std::filesystem::create_directories(dir_.path() + "/conf/facerec");
    std::filesystem::create_directory_symlink(std::string(VUD_BENCH_ENGINE_ROOT) + "/share",
                                              dir_.path() + "/share");
  }

  // conf/facerec/<name>.xml with these members; its path.
  std::string write(const std::string& name, const std::string& members) const {
    const std::string path = dir_.path() + "/conf/facerec/" + name + ".xml";
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                        << members << "</opencv_storage>\n";
    return path;
  }
  std::string sdkDir() const { return dir_.path() + "/conf/facerec/../../"; }
  const vud::testing::TempDir& dir() const { return dir_; }

 private:
  vud::testing::TempDir dir_;
};

}  // namespace engine_bench
