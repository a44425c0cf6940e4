#include "estimators/network_module_config.h"

#include <opencv2/core/persistence.hpp>

#include "cnn/adapter_onnx.h"

namespace deze::facerec {

std::string configText(const cv::FileStorage& config, const std::string& key) {
  const cv::FileNode node = config[key];
  return node.isString() ? node.string() : std::string();
}

vud::data::context::v2::Context networkModuleConfig(const std::string& model_path,
                                                    const std::string& use_cuda,
                                                    const std::string& use_legacy,
                                                    const std::string& onnx_dir) {
  vud::data::context::v2::Context config;
  config["model_path"] = model_path;
  config["use_cuda"] = use_cuda == "true";
  config["use_legacy"] = use_legacy == "true";
  const std::string folder = onnx_dir.empty() ? vud::cnn::AdapterONNX::onnxDllPath() : onnx_dir;
  if (!folder.empty()) config["ONNXRuntime"]["library_path"] = folder;
  return config;
}

}  // namespace deze::facerec
