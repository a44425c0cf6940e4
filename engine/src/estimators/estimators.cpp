/*
 * Chooses and builds the concrete estimator behind each abstract attribute estimator. A create
 * function that takes a file opens it through ConfigFront, picks a maker from its registry, by the
 * name in the file where the type has several kinds or by a fixed key, and passes the result
 * through kinds::checked. Liveness skips the file step. Creation and installKind share one
 * registry per estimator type, so an installed maker takes part in later creations.
 */
#include "estimators/estimators.h"

#include "estimators/age_gender_estimator.h"
#include "estimators/age_gender_estimator_v3.h"
#include "estimators/emotions_estimator.h"
#include "estimators/emotions_estimator_v2.h"
#include "estimators/face_attributes_estimator.h"
#include "estimators/face_quality_estimator.h"
#include "estimators/quality_estimator.h"
#include "estimators/track_liveness_estimator.h"
#include "util/config_front.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

// Fits a constructor taking a file and a root to the Maker signature. Version has to derive from
// Base for the returned pointer to convert.
template <typename Version, typename Base>
std::unique_ptr<Base> makeFromFile(const kinds::ConfigArgs& args) {
  return std::make_unique<Version>(args.file, args.sdk_dir);
}

// The registry is a function-local static, built on the first call, so it is ready even when
// another static initialiser installs a kind. The engine's names stand twice, in the plain list
// and beside their makers; a new kind goes into both.
kinds::Registry<QualityEstimator::Maker>& qualityKinds() {
  static kinds::Registry<QualityEstimator::Maker> registry(
      {"the_one", "the_iso"}, {{"the_one", makeFromFile<QualityEstimatorOne, QualityEstimator>},
                               {"the_iso", makeFromFile<QualityEstimatorISO, QualityEstimator>}});
  return registry;
}
kinds::Registry<FaceQualityEstimator::Maker>& faceQualityKinds() {
  static kinds::Registry<FaceQualityEstimator::Maker> registry(
      {"the_one"}, {{"the_one", makeFromFile<FaceQualityEstimatorOne, FaceQualityEstimator>}});
  return registry;
}
// AgeGenderEstimator::Maker carries no flag, so the constructors' third argument is fixed to false
// here.
template <typename Version>
std::unique_ptr<AgeGenderEstimator> makeAgeGender(const kinds::ConfigArgs& args) {
  return std::make_unique<Version>(args.file, args.sdk_dir, false);
}

kinds::Registry<AgeGenderEstimator::Maker>& ageGenderKinds() {
  static kinds::Registry<AgeGenderEstimator::Maker> registry(
      {"the_one", "the_two", "version_3.0"},
      {{"the_one", makeAgeGender<AgeGenderEstimatorV1>},
       {"the_two", makeAgeGender<AgeGenderEstimatorV2>},
       {"version_3.0", makeAgeGender<AgeGenderEstimatorV3>}});
  return registry;
}
// Written as lambdas because this Maker takes a flag beside the configuration, which makeFromFile
// cannot pass on.
kinds::Registry<EmotionsEstimator::Maker>& emotionsKinds() {
  static kinds::Registry<EmotionsEstimator::Maker> registry(
      {"the_one", "version_2.0"},
      {{"the_one",
        [](const kinds::ConfigArgs& args, bool flag) -> std::unique_ptr<EmotionsEstimator> {
          return std::make_unique<EmotionsEstimatorV1>(args.file, args.sdk_dir, flag);
        }},
       {"version_2.0",
        [](const kinds::ConfigArgs& args, bool flag) -> std::unique_ptr<EmotionsEstimator> {
          // Picks the constructor that reads the file, so a missing "analysis" or a model that
          // does not open already fails during creation.
          return std::make_unique<EmotionsEstimatorV2>(args.file, args.sdk_dir, flag);
        }}});
  return registry;
}
// One unnamed kind, stored under kNameless, with the list of names left empty because the file
// does not choose between versions.
kinds::Registry<FaceAttributesEstimator::Maker>& faceAttributesKinds() {
  static kinds::Registry<FaceAttributesEstimator::Maker> registry(
      {},
      {{kinds::kNameless,
        [](const kinds::ConfigArgs& args, bool flag) -> std::unique_ptr<FaceAttributesEstimator> {
          // Takes args.config, where the makers for the other file-based estimators take
          // args.file.
          return std::make_unique<FaceAttributesEstimatorBlock>(args.config, args.sdk_dir, flag);
        }}});
  return registry;
}
// These makers take no arguments, since a liveness estimator is built without a configuration
// file.
kinds::Registry<LivenessEstimator::Maker>& livenessKinds() {
  static kinds::Registry<LivenessEstimator::Maker> registry(
      {}, {{kinds::kNameless, []() -> std::unique_ptr<LivenessEstimator> {
              return std::make_unique<TrackLivenessEstimator>();
            }}});
  return registry;
}

}  // namespace

std::unique_ptr<QualityEstimator> QualityEstimator::createQualityEstimator(const char* ini_file) {
  // front has to be built first, as the name and the maker's arguments both come from it. It is
  // destroyed when this function returns, so an estimator must not hold on to references into it.
  const ConfigFront front(ini_file, 0, nullptr, nullptr, 0x9629a81b,
                          "error creating QualityEstimator: got NULL instead of file path",
                          0x19e44b65,
                          "error creating QualityEstimator: ", ConfigFront::Checks::kCapturer);
  const std::string name = front.getString("quality_impl_name");
  // "the_iso" leads to QualityEstimatorISO; a name the registry does not know is reported with the
  // code and text given here.
  const auto maker =
      kinds::dispatchNamed(qualityKinds(), name, "QualityEstimator", 0xa2d8b9fb,
                           "error creating QualityEstimator: wrong quality_impl_name");
  return kinds::checked((*maker)(front.args()), "QualityEstimator");
}

// The maker arrives by value and is moved into the registry. The Scoped result goes straight to
// the caller, who decides how long to hold it.
kinds::Scoped QualityEstimator::installKind(const std::string& name, Maker maker) {
  return qualityKinds().install(name, std::move(maker));
}

std::unique_ptr<FaceQualityEstimator> FaceQualityEstimator::createFaceQualityEstimator(
    const char* ini_file) {
  const ConfigFront front(ini_file, 0, nullptr, nullptr, 0x55c4de62,
                          "error creating FaceQualityEstimator: got NULL instead of file path",
                          0xb0c1475c,
                          "error creating FaceQualityEstimator: ", ConfigFront::Checks::kCapturer);
  // Has its own key, distinct from "quality_impl_name", so one file can configure both quality
  // estimators.
  const std::string name = front.getString("face_quality_impl_name");
  const auto maker =
      kinds::dispatchNamed(faceQualityKinds(), name, "FaceQualityEstimator", 0x906320af,
                           "error creating FaceQualityEstimator: wrong face_quality_impl_name");
  return kinds::checked((*maker)(front.args()), "FaceQualityEstimator");
}

kinds::Scoped FaceQualityEstimator::installKind(const std::string& name, Maker maker) {
  return faceQualityKinds().install(name, std::move(maker));
}

std::unique_ptr<AgeGenderEstimator> AgeGenderEstimator::createAgeGenderEstimator(
    const char* ini_file) {
  // No Checks argument, unlike the two quality estimators, so ConfigFront's default applies; the
  // emotions estimator does the same.
  const ConfigFront front(
      ini_file, 0, nullptr, nullptr, 0x91fac723,
      "error creating AgeGenderEstimator: got NULL instead of the path to the configuration file",
      0xddb81683, "error creating AgeGenderEstimator: ");
  const std::string name = front.getString("age_gender_impl_name");
  const auto maker =
      kinds::dispatchNamed(ageGenderKinds(), name, "AgeGenderEstimator", 0x2557cb75,
                           "error creating AgeGenderEstimator: wrong age_gender_impl_name");
  return kinds::checked((*maker)(front.args()), "AgeGenderEstimator");
}

kinds::Scoped AgeGenderEstimator::installKind(const std::string& name, Maker maker) {
  return ageGenderKinds().install(name, std::move(maker));
}

std::unique_ptr<EmotionsEstimator> EmotionsEstimator::createEmotionsEstimator(const char* ini_file,
                                                                              bool flag) {
  const ConfigFront front(ini_file, 0, nullptr, nullptr, 0xbfdf28a7,
                          "error creating EmotionsEstimator: got NULL instead of file path",
                          0x56e14ccd, "error creating EmotionsEstimator: ");
  // "version_2.0" selects EmotionsEstimatorV2 and "the_one" EmotionsEstimatorV1.
  const std::string name = front.getString("emotion_impl_name");
  const auto maker =
      emotionsKinds().dispatch(name, "EmotionsEstimator", 0x85fedeb4,
                               "error creating EmotionsEstimator: wrong emotion_impl_name");
  // The flag travels beside the arguments, as it comes from the caller and not from the file.
  // EmotionsEstimatorV2 accepts it and ignores it.
  return kinds::checked((*maker)(front.args(), flag), "EmotionsEstimator");
}

kinds::Scoped EmotionsEstimator::installKind(const std::string& name, Maker maker) {
  return emotionsKinds().install(name, std::move(maker));
}

std::unique_ptr<FaceAttributesEstimator> FaceAttributesEstimator::createFaceAttributesEstimator(
    const char* ini_file, int overrides_count, const char* const* override_names,
    const double* override_values, bool flag) {
  // The caller's overrides enter together with the file. The other creators that read a file pass
  // a count of 0 and two null pointers in these places.
  const ConfigFront front(
      ini_file, overrides_count, override_names, override_values, 0x7431d6f6,
      "error creating FaceAttributesEstimator: got NULL instead of file path", 0x78256dde,
      "error creating FaceAttributesEstimator: ", ConfigFront::Checks::kCapturer);
  // The key is a constant, not text from the file, so there is no wrong name to report and the
  // code and message stay 0 and empty.
  const auto maker =
      faceAttributesKinds().dispatch(kinds::kNameless, "FaceAttributesEstimator", 0, "", true);
  return kinds::checked((*maker)(front.args(), flag), "FaceAttributesEstimator");
}

// Takes no name: the maker goes under the same key as the engine's own kind, which is the key
// creation asks for.
kinds::Scoped FaceAttributesEstimator::installKind(Maker maker) {
  return faceAttributesKinds().install(kinds::kNameless, std::move(maker));
}

// Has no path to check and no settings to read. A new object per call matters because samples
// gather in the estimator, and two face tracks must not share one.
std::unique_ptr<LivenessEstimator> LivenessEstimator::createLivenessEstimator() {
  const auto maker = livenessKinds().dispatch(kinds::kNameless, "LivenessEstimator", 0, "", true);
  return kinds::checked((*maker)(), "LivenessEstimator");
}

// Uses the fixed key that createLivenessEstimator dispatches on, so a maker under another key
// would not be found there.
kinds::Scoped LivenessEstimator::installKind(Maker maker) {
  return livenessKinds().install(kinds::kNameless, std::move(maker));
}

}  // namespace deze::facerec
