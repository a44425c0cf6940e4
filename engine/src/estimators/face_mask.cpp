/*
 * Tells whether a face wears a mask, with two models that start from the same aligned crop. One
 * copies the crop as floats into the engine's own network and compares the first output with the
 * threshold of each call. The other passes it through a Context to an ONNX Runtime module, whose
 * threshold is fixed in the settings made at construction, and picks the face out of the answer.
 */
#include "estimators/face_mask.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "cnn/adapter_onnx.h"
#include "cnn/data.h"
#include "cnn/module.h"
#include "preprocessing/face_alignment.h"
#include "vud/data/context_utils.h"
#include "vud/modules/mask_estimation_module.h"
#include "vud/onnxruntime/onnxruntime_adapter.h"
#include "vud/utils/rassert.h"

namespace vud::faceattributes {

using vud::data::context::v2::Context;

namespace {

constexpr uint32_t kImageTypeCode = 0xe83b0012;
constexpr uint32_t kLibraryFolderCode = 0x032ad038;

// The 112 x 112 face crop both models read, in the image's BGR.
cv::Mat faceCrop(const cv::Mat& image, const vud::fitter::VudKeyPoints& keypoints) {
  // Both paths count on three bytes per pixel, so grey pictures must be converted by the caller.
  RASSERT(image.type() == CV_8UC3, kImageTypeCode);
  // The alignment hands back its transform through this argument, and it is not needed here.
  cv::Mat matrix;
  return vud::preprocessing_utils::face_alignment(image, keypoints, FaceMask::input_size,
                                                  vud::crop_by_fda::FACE_CROP_INSIGHTFACE, matrix,
                                                  true, true);
}

// The client's configuration names the folder the runtime library is loaded
// from: it must not depend on the working directory, and it must be one of
// the folders the runtime may come from, whether or not a runtime is loaded
// already.
std::string checkedOnnxFolder(const std::string& folder) {
  // front() needs a non-empty string, which moduleSettings ensures. The check comes before
  // realpath, which would resolve a relative name against the working directory.
  RASSERT_MSG(folder.front() == '/', FaceMaskMobileNetV2::kRelativeOnnxDirCode,
              "onnx_dir '" + folder + "' is not an absolute folder");
  char resolved[PATH_MAX];
  bool allowed = false;
  // Links and dot segments are resolved before comparing, so /a/../b counts as /b if neither is a
  // link. A folder that does not exist gives null and ends in the same error as one not on the
  // list.
  if (::realpath(folder.c_str(), resolved) != nullptr) {
    for (const auto& candidate : vud::inference::OnnxRuntimeAdapter::allowedFolders())
      allowed = allowed || candidate == resolved;
  }
  RASSERT_MSG(
      allowed, kLibraryFolderCode,
      "ERROR: onnx_dir " + folder + " is not one of the folders the runtime may be loaded from");
  return folder;
}

}  // namespace

FaceMask::FaceMask(std::string model_path, std::string name, const vud::cnn::LoadCNNParams& params)
    : _allocator(std::make_unique<vud::cnn::FloatsAllocator>()) {
  unsigned long key_length = 0;
  const unsigned char* key = nullptr;
  getEncriptionKey(name, key_length, key);
  // The expected input shape is passed along so that a network of another size fails here. The
  // copy in estimate relies on it.
  _network = faceattributesdetails::loadKeyedNetwork(model_path, key_length, key, params, kOpenCode,
                                                     vud::cnn::Size{3, input_size, input_size},
                                                     kInputSizeCode, "FaceMask");
}

// Defined here because the header only declares FloatsAllocator, and unique_ptr needs the full
// type to delete it.
FaceMask::~FaceMask() = default;

void FaceMask::getEncriptionKey(std::string name, unsigned long& key_length,
                                const unsigned char*& key) {
  faceattributesdetails::getEncriptionKeyCommon(name, key_length, key);
}

void FaceMask::estimate(const cv::Mat& image, const vud::fitter::VudKeyPoints& keypoints,
                        float score_threshold, bool& verdict, float& score) const {
  cv::Mat crop;
  // Scale 1 and shift 0 keep the values at 0 to 255. The new matrix has no gaps between rows, so
  // one copy can take it whole.
  faceCrop(image, keypoints).convertTo(crop, CV_32FC3, 1, 0);
  // The copy's length comes from the network's input and not from the crop: 3 x 112 x 112 is 37632
  // floats, and a smaller crop would be read past its end.
  RASSERT(crop.size() == cv::Size(input_size, input_size), 0xb4bb9cc0);
  vud::cnn::Data input;
  // The allocator belongs to the model and serves each call, even though the method is const, so
  // two calls at once would share it.
  input.resize(_network->input_size(), _allocator.get());
  // Pixels row by row, B, G, R within one: the runtime's channel-fastest
  // layout. The input size was checked at construction.
  std::memcpy(input.ptr(), crop.ptr<float>(), input.size().total() * sizeof(float));
  vud::cnn::Data output;
  _network->forward(input, output, _allocator.get());
  const float raw = output.ptr()[0];
  // Not a number falls to 1 as well.
  const float limited = raw < 1 ? raw : 1.0f;
  score = limited;
  // The limited value is compared, not the raw one: an output of 1.3 against a threshold of 1.2
  // becomes 1 and is no mask.
  verdict = score_threshold <= limited;
}

FaceMaskMobileNetV2::FaceMaskMobileNetV2(const std::string& model_path, const std::string& onnx_dir,
                                         double confidence_threshold, bool use_cuda)
    : _module(std::make_unique<vud::modules::MaskEstimationModule>(
          moduleSettings(model_path, onnx_dir, confidence_threshold, use_cuda))) {}

FaceMaskMobileNetV2::~FaceMaskMobileNetV2() = default;

Context FaceMaskMobileNetV2::moduleSettings(const std::string& model_path,
                                            const std::string& onnx_dir,
                                            double confidence_threshold, bool use_cuda) {
  Context settings;
  settings["model_path"] = model_path;
  settings["confidence_threshold"] = confidence_threshold;
  settings["use_cuda"] = use_cuda;
  settings["ONNXRuntime"]["use_cuda"] = use_cuda;
  const std::string folder =
      onnx_dir.empty() ? vud::cnn::AdapterONNX::onnxDllPath() : checkedOnnxFolder(onnx_dir);
  if (!folder.empty()) {
    settings["ONNXRuntime"]["library_path"] = folder;
    std::clog << "*FaceMaskMobileNetV2* INFO ONNX Runtime library folder " << folder << std::endl;
  }
  return settings;
}

void FaceMaskMobileNetV2::estimate(const cv::Mat& image, const vud::fitter::VudKeyPoints& keypoints,
                                   float /*score_threshold*/, bool& verdict, float& score) const {
  cv::Mat crop = faceCrop(image, keypoints);
  cv::cvtColor(crop, crop, cv::COLOR_BGR2RGB);
  // Input and output share this Context: the module adds its objects beside the image.
  Context request;
  // The crop outlives the request.
  vud::data::cvMatToBsm(request["image"], crop, false);
  (*_module)(request);
  const Context* objects = request.findMember("objects");
  // The caller's verdict and score keep their old values here, so they should be set before the
  // call.
  if (objects == nullptr) return;
  for (const Context& object : *objects) {
    // Entries that are not objects or have no class are passed over instead of raising an error.
    const Context* kind = object.isObject() ? object.findMember("class") : nullptr;
    if (kind == nullptr || kind->get<std::string>() != "face") continue;
    const Context& mask = object["has_medical_mask"];
    score = static_cast<float>(mask["confidence"].get<double>());
    verdict = mask["value"].get<bool>();
    // The first face decides, and later ones are not looked at.
    return;
  }
}

}  // namespace vud::faceattributes
