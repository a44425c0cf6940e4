/*
 * Creates the depth, infrared and 2D liveness estimators by the implementation name in a config
 * file, and the camera calibrator without either. Each family has one registry of makers, filled
 * with the built-in kinds on first use. A create function reads the config, looks up the maker by
 * name, calls it and passes the result through kinds::checked. The installKind functions add
 * makers to those same registries, so an installed kind is found by the same lookup.
 */
#include "liveness/liveness.h"

#include "liveness/camera_calibrator.h"
#include "liveness/depth_liveness_cnn.h"
#include "liveness/depth_liveness_simple.h"
#include "liveness/ir_liveness_cnn.h"
#include "liveness/liveness_2d.h"
#include "liveness/liveness_2d_cascade.h"
#include "liveness/liveness_2d_v1.h"
#include "liveness/liveness_2d_v2.h"
#include "util/config_front.h"

namespace deze::facerec {

namespace {

// The registry is a local static, built on the first call, so a kind can be installed from another
// file's static initialiser whatever the order of initialisation. It is returned by non-const
// reference because installKind changes it.
kinds::Registry<DepthLivenessEstimator::Maker>& depthKinds() {
  static kinds::Registry<DepthLivenessEstimator::Maker> registry(
      {"the_one", "cnn"},
      {{"the_one",
        [](const kinds::ConfigArgs& args) -> std::unique_ptr<DepthLivenessEstimator> {
          // The lambda states its return type so that the pointer to the concrete class leaves it
          // as a pointer to the base. A new built-in kind needs its name in the list above as well
          // as a maker here.
          return std::make_unique<DepthLivenessEstimatorSimple>(args.config, args.sdk_dir);
        }},
       {"cnn", [](const kinds::ConfigArgs& args) -> std::unique_ptr<DepthLivenessEstimator> {
          return std::make_unique<DepthLivenessEstimatorCNN>(args.config, args.sdk_dir);
        }}});
  return registry;
}
kinds::Registry<IRLivenessEstimator::Maker>& irKinds() {
  // With one built-in kind there is still no default: the config has to name "cnn", or the name of
  // an installed kind, to get an estimator.
  static kinds::Registry<IRLivenessEstimator::Maker> registry(
      {"cnn"}, {{"cnn", [](const kinds::ConfigArgs& args) -> std::unique_ptr<IRLivenessEstimator> {
                   return std::make_unique<IRLivenessEstimatorCNN>(args.config, args.sdk_dir);
                 }}});
  return registry;
}
// The makers here return Liveness2DEstimatorImpl, as the create function does, and not the
// Liveness2DEstimator that names the registry.
kinds::Registry<Liveness2DEstimator::Maker>& liveness2dKinds() {
  static kinds::Registry<Liveness2DEstimator::Maker> registry(
      {"the_one", "the_two", "cascade"},
      {{"the_one",
        [](const kinds::ConfigArgs& args) -> std::unique_ptr<Liveness2DEstimatorImpl> {
          return std::make_unique<Liveness2DEstimatorV1>(args.config, args.sdk_dir);
        }},
       {"the_two",
        [](const kinds::ConfigArgs& args) -> std::unique_ptr<Liveness2DEstimatorImpl> {
          return std::make_unique<Liveness2DEstimatorV2>(args.config, args.sdk_dir);
        }},
       {"cascade", [](const kinds::ConfigArgs& args) -> std::unique_ptr<Liveness2DEstimatorImpl> {
          return std::make_unique<CascadeLivenessEstimator>(args.config, args.sdk_dir);
        }}});
  return registry;
}
kinds::Registry<CameraCalibrator::Maker>& calibratorKinds() {
  // The list of names is empty because the only maker is filed under kNameless; it takes no
  // arguments, as a calibrator has no config.
  static kinds::Registry<CameraCalibrator::Maker> registry(
      {}, {{kinds::kNameless, []() -> std::unique_ptr<CameraCalibratorImpl> {
              return std::make_unique<CameraCalibrator>();
            }}});
  return registry;
}

}  // namespace

std::unique_ptr<DepthLivenessEstimator> DepthLivenessEstimator::createDepthLivenessEstimator(
    const char* ini_file, int overrides_count, const char* const* override_names,
    const double* override_values) {
  // The first code and message are for a null path, the second code and the prefix for the other
  // failures of reading the config. `front` stays alive until the function returns, and so through
  // the whole construction of the estimator.
  const ConfigFront front(
      ini_file, overrides_count, override_names, override_values, 0xe2e45994,
      "error creating DepthLivenessEstimator: got NULL instead of file path", 0x0b974f35,
      "error creating DepthLivenessEstimator: ", ConfigFront::Checks::kCapturer);
  const std::string name = front.getString("depth_liveness_impl_name");
  // An unknown name fails here, before any estimator is built. With "the_one", for example, the
  // maker found creates a DepthLivenessEstimatorSimple.
  const auto maker =
      kinds::dispatchNamed(depthKinds(), name, "DepthLivenessEstimator", 0xbac9c89e,
                           "error creating DepthLivenessEstimator: wrong depth_liveness_impl_name");
  // The lookup and the call are separate steps, so errors of the estimator's own constructor come
  // from this line and not from the lookup.
  return kinds::checked((*maker)(front.args()), "DepthLivenessEstimator");
}

// The maker goes into the registry the create function reads. The registry's Scoped is handed on
// to the caller, who decides how long to keep it.
kinds::Scoped DepthLivenessEstimator::installKind(const std::string& name, Maker maker) {
  return depthKinds().install(name, std::move(maker));
}

std::unique_ptr<IRLivenessEstimator> IRLivenessEstimator::createIRLivenessEstimator(
    const char* ini_file, int overrides_count, const char* const* override_names,
    const double* override_values) {
  // The code 0x5c76ed07 is also used for the 2D estimator below, so the message prefix is what
  // tells the two apart.
  const ConfigFront front(ini_file, overrides_count, override_names, override_values, 0xbee0ee40,
                          "error creating IRLivenessEstimator: got NULL instead of file path",
                          0x5c76ed07,
                          "error creating IRLivenessEstimator: ", ConfigFront::Checks::kCapturer);
  const std::string name = front.getString("ir_liveness_impl_name");
  // The name comes from the config file alone here; the overrides carry only numbers and cannot
  // choose another kind.
  const auto maker =
      kinds::dispatchNamed(irKinds(), name, "IRLivenessEstimator", 0xe9d5151a,
                           "error creating IRLivenessEstimator: wrong ir_liveness_impl_name");
  return kinds::checked((*maker)(front.args()), "IRLivenessEstimator");
}

kinds::Scoped IRLivenessEstimator::installKind(const std::string& name, Maker maker) {
  return irKinds().install(name, std::move(maker));
}

std::unique_ptr<Liveness2DEstimatorImpl> Liveness2DEstimator::createLiveness2DEstimator(
    const char* ini_file, int overrides_count, const char* const* override_names,
    const double* override_values) {
  const ConfigFront front(ini_file, overrides_count, override_names, override_values, 0xb47faae6,
                          "error creating Liveness2DEstimator: got NULL instead of file path",
                          0x5c76ed07,
                          "error creating Liveness2DEstimator: ", ConfigFront::Checks::kCapturer);
  const std::string name = front.getString("liveness_2d_impl_name");
  const auto maker =
      kinds::dispatchNamed(liveness2dKinds(), name, "Liveness2DEstimator", 0x10a0ad8b,
                           "error creating Liveness2DEstimator: wrong liveness2d_impl_name");
  return kinds::checked((*maker)(front.args()), "Liveness2DEstimator");
}

// The name is the one a config must then give in liveness_2d_impl_name.
kinds::Scoped Liveness2DEstimator::installKind(const std::string& name, Maker maker) {
  return liveness2dKinds().install(name, std::move(maker));
}

std::unique_ptr<CameraCalibratorImpl> CameraCalibrator::createCameraCalibrator() {
  // There is no config to read and no name to get wrong, so the lookup goes straight to the
  // nameless entry, with a zero code and an empty message.
  const auto maker = calibratorKinds().dispatch(kinds::kNameless, "CameraCalibrator", 0, "", true);
  return kinds::checked((*maker)(), "CameraCalibrator");
}

// Takes no name, unlike the other three: the maker is filed under kNameless, the one key
// createCameraCalibrator looks up.
kinds::Scoped CameraCalibrator::installKind(Maker maker) {
  return calibratorKinds().install(kinds::kNameless, std::move(maker));
}

}  // namespace deze::facerec
