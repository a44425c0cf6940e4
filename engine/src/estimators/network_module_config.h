// What the network-based estimators read of their configuration file and
// the processing-library module settings they make of it.
#pragma once

#include <string>

#include "vud/data/context.h"

namespace cv {
class FileStorage;
}

namespace deze::facerec {

// The file's text under `key`; empty when the key is absent or not text.
std::string configText(const cv::FileStorage& config, const std::string& key);

// A network module's settings: "model_path"; "use_cuda" and "use_legacy",
// each on exactly when its text is "true"; "ONNXRuntime"/"library_path" from
// `onnx_dir`, else from the process-wide ONNX Runtime folder, else absent.
vud::data::context::v2::Context networkModuleConfig(const std::string& model_path,
                                                    const std::string& use_cuda,
                                                    const std::string& use_legacy,
                                                    const std::string& onnx_dir);

}  // namespace deze::facerec
