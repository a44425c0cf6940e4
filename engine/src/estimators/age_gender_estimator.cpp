#include "estimators/age_gender_estimator.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include <opencv2/core/persistence.hpp>

#include "api/convert_errors.h"
#include "estimators/age_gender_v2.h"
#include "estimators/face_analyser.h"
#include "estimators/network_module_config.h"
#include "image/image_t.h"
#include "sample/raw_sample.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

// The upper bounds, in years, of age groups 0, 1 and 2.
constexpr float kAgeGroupBounds[] = {18, 37, 55};

// The analyser of the model file named under `key`.
std::shared_ptr<vud::analysis::FaceAnalyser_CNN> loadAnalyser(const cv::FileStorage& config,
                                                              const std::string& sdk_root,
                                                              const std::string& key) {
  auto analyser = std::make_shared<vud::analysis::FaceAnalyser_CNN>();
  const std::string path = configText(config, key);
  RASSERT_HINT(!path.empty(), 0x76a64f29,
               "error creating AgeGenderEstimator: " + key + "analysis not specified. Check config",
               "");
  std::ifstream file(sdk_root + path, std::ios::in | std::ios::binary);
  // The text is made only on failure, with the open's errno.
  RASSERT_HINT(file.is_open() && file.good(), 0xa9aa892b,
               "error creating AgeGenderEstimator: " + key +
                   "analysis file not opened.System error description: " + std::strerror(errno),
               "");
  analyser->load(file);
  return analyser;
}

}  // namespace

int32_t ageGroup(float age_years) {
  int32_t group = 0;
  for (const float bound : kAgeGroupBounds) {
    if (age_years < bound) break;
    ++group;
  }
  return group;
}

void AgeGenderEstimator::estimateAgeGender(const RawSampleImpl& sample, int& age, int& gender,
                                           float& age_years, apiException** out_exception) {
  convertErrors(out_exception, 0xf598f521, [&] {
    const AgeGender result = estimateAgeGender(RawSample::cast(sample));
    age = result.age;
    gender = result.gender;
    age_years = result.age_years;
  });
}

// ---- first version

AgeGenderEstimatorV1::AgeGenderEstimatorV1(const cv::FileStorage& config,
                                           const std::string& sdk_root, bool /*flag*/)
    : _face_analyser_age(loadAnalyser(config, sdk_root, "analysisa")),
      _face_analyser_gender(loadAnalyser(config, sdk_root, "analysisg")) {}

AgeGenderEstimatorV1::~AgeGenderEstimatorV1() = default;

AgeGenderEstimator::AgeGender AgeGenderEstimatorV1::estimateAgeGender(
    const RawSample& sample) const {
  RASSERT(_face_analyser_age, 0xbcfc8834);
  RASSERT(_face_analyser_gender, 0xd33fb9bb);
  const auto image = sample.getImage();
  const vud::fitter::VudKeyPoints& points = sample.getKeypoints();

  const vud::analysis::AnalysisData age_data = _face_analyser_age->analyse(image, points);
  RASSERT(age_data.age_determined, 0x99964903);
  const vud::analysis::AnalysisData gender_data = _face_analyser_gender->analyse(image, points);
  RASSERT(gender_data.gender_determined, 0xe13bb229);
  const int32_t gender = gender_data.gender;
  RASSERT(gender == 0 || gender == 1, 0xb56fe83a);

  AgeGender result;
  result.age_years = age_data.age;
  result.age = ageGroup(result.age_years);
  result.gender = gender;
  return result;
}

// ---- second version

AgeGenderEstimatorV2::AgeGenderEstimatorV2(const cv::FileStorage& config,
                                           const std::string& sdk_root, bool /*flag*/)
    : _face_analyser_gender(std::make_shared<vud::analysis::FaceAnalyser_CNN>()) {
  const std::string path_age = configText(config, "analysisa");
  const std::string path_gender = configText(config, "analysisg");
  const std::string age_impl_name = configText(config, "age_second_impl");
  RASSERT_HINT((!path_age.empty() && !path_gender.empty() && !age_impl_name.empty()), 0x4ec92c46,
               "error creating AgeGenderEstimator: params not specified (analysisa, analysisg or "
               "age_second_impl). Check config",
               "");
  const std::string gender_path = sdk_root + path_gender;
  std::ifstream file_gender(gender_path, std::ios::in | std::ios::binary);
  RASSERT_FILE(file_gender.is_open() && file_gender.good(), 0xe83d578b, gender_path, "");
  _face_analyser_gender->load(file_gender);
  _age_network = std::make_shared<vud::AgeGenderV2>(sdk_root + path_age, age_impl_name);
}

AgeGenderEstimatorV2::~AgeGenderEstimatorV2() = default;

AgeGenderEstimator::AgeGender AgeGenderEstimatorV2::estimateAgeGender(
    const RawSample& sample) const {
  RASSERT(_face_analyser_gender, 0x1fdb9714);
  const auto image = sample.getImage();
  const vud::fitter::VudKeyPoints& points = sample.getKeypoints();

  const vud::analysis::AnalysisData gender_data = _face_analyser_gender->analyse(image, points);
  RASSERT(gender_data.gender_determined, 0xf3679066);
  const int32_t gender = gender_data.gender;
  RASSERT(gender == 0 || gender == 1, 0xb56fe83a);

  const cv::Mat view = image->getBGRorGray();
  float age_years = 0;
  {
    const std::lock_guard<std::mutex> lock(_age_mutex);
    _age_network->load(view, points);
    age_years = _age_network->run_estimate();
  }
  AgeGender result;
  result.age_years = age_years;
  result.age = ageGroup(age_years);
  result.gender = gender;
  return result;
}

}  // namespace deze::facerec
