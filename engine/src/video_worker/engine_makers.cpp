// The engine's own makers of the settings pass's objects.
#include <utility>

#include "capturer/fda_config_utils.h"
#include "detector/lbf_detector.h"
#include "estimators/estimators.h"
#include "fdatracker/fda_tracker_with_state.h"
#include "fitters/cnn_fitter.h"
#include "fitters/esr_fitter.h"
#include "fitters/lbf_fitter.h"
#include "liveness/active_liveness.h"
#include "liveness/liveness.h"
#include "liveness/liveness_2d.h"
#include "quality/face_quality_model.h"
#include "video_worker/vardo_settings.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

// Path-only makers like this one hand the factory a C string that points into the caller's
// argument, so the characters need to stay valid only until the call returns.
std::shared_ptr<AgeGenderEstimator> EngineMakers::ageGenderEstimator(const std::string& path) {
  return AgeGenderEstimator::createAgeGenderEstimator(path.c_str());
}

std::shared_ptr<EmotionsEstimator> EngineMakers::emotionsEstimator(const std::string& path) {
  return EmotionsEstimator::createEmotionsEstimator(path.c_str(), true);
}

std::shared_ptr<Recognizer> EngineMakers::recognizer(const std::string& ini_file,
                                                     const OverridePairs& overrides,
                                                     const Recognizer::Flags& flags) {
  // The overrides travel as a count with two arrays, names and values, in the order the other
  // estimator makers use. The arrays stay the caller's and must live through the call.
  return Recognizer::createRecognizer(ini_file.c_str(), overrides.count, overrides.names,
                                      overrides.values, flags, 0);
}

std::shared_ptr<Liveness2DEstimatorImpl> EngineMakers::liveness2DEstimator(
    const std::string& path, const OverridePairs& overrides) {
  return Liveness2DEstimator::createLiveness2DEstimator(path.c_str(), overrides.count,
                                                        overrides.names, overrides.values);
}

std::shared_ptr<DepthLivenessEstimatorImpl> EngineMakers::depthLivenessEstimator(
    const std::string& path, const OverridePairs& overrides) {
  return DepthLivenessEstimator::createDepthLivenessEstimator(path.c_str(), overrides.count,
                                                              overrides.names, overrides.values);
}

std::shared_ptr<IRLivenessEstimatorImpl> EngineMakers::irLivenessEstimator(
    const std::string& path, const OverridePairs& overrides) {
  return IRLivenessEstimator::createIRLivenessEstimator(path.c_str(), overrides.count,
                                                        overrides.names, overrides.values);
}

// Reads from a stream the caller has already opened, starting at its current position, so the
// model's data must come next in it. The stream stays the caller's and is left wherever the load
// stopped.
std::shared_ptr<vud::FaceQualityModel> EngineMakers::faceQualityModel(std::ifstream& file) {
  auto model = std::make_shared<vud::FaceQualityModel>();
  // The model is loaded before anyone else holds a pointer to it. An exception from the load frees
  // it, and the caller gets no half-read model.
  model->load(file);
  return model;
}

std::shared_ptr<vud::fdatracker::FDATrackerWithState> EngineMakers::fdaTracker(
    const OverriddenConfig& config, const std::string& sdk_path, bool allow_singleface_rerun) {
  return configureFDATrackerWithState(config, sdk_path, allow_singleface_rerun);
}

std::shared_ptr<vud::fitter::IFitter> EngineMakers::cnnFitter(int fitter_id,
                                                              const std::string& path,
                                                              bool use_mobile_gpu,
                                                              bool load_flag) {
  // The id comes in as a plain int and is cast without a range check, so the caller must pass a
  // value of FITTER_ID.
  return std::make_shared<vud::fitter::CNNFitter>(
      static_cast<vud::fitter::IFitter::FITTER_ID>(fitter_id), path, use_mobile_gpu, load_flag);
}

std::shared_ptr<vud::fitter::IFitter> EngineMakers::esrFitter(const std::string& path) {
  // The shared pointer is made for the concrete fitter and then converted to the interface, so the
  // last owner destroys it as an EsrFitter.
  return std::make_shared<vud::fitter::EsrFitter>(path);
}

std::shared_ptr<vud::fitter::IFitter> EngineMakers::lbfFitter(const std::string& path) {
  return std::make_shared<vud::fitter::LbfFitter>(path);
}

DetectorShare EngineMakers::lbfDetector(const std::string& path) {
  // The handle's constructor loads the file once per process and refuses a
  // load that gives no detector.
  auto handle = std::make_shared<vud::lbf_detector_loader::Handle>(path);
  // The detector belongs to the handle, so the result carries both and the pointer is good only
  // while the handle lives. It is taken before the return because the move there leaves `handle`
  // null.
  vud::detector::FaceDetector* detector = &handle->get();
  return {std::move(handle), detector};
}

vud::data::context::v2::Context EngineMakers::activeLivenessConfig(
    const std::string& path, const OverridePairs& overrides) {
  // Unlike the other makers, this one returns a configuration by value and creates no estimator.
  return ActiveLivenessEstimator::configure_config(path, overrides.count, overrides.names,
                                                   overrides.values);
}

}  // namespace deze::facerec::vardovideoworker
