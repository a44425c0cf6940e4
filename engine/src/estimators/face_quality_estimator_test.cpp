#include "estimators/face_quality_estimator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "api/api_object.h"
#include "astronaut_sample.h"
#include "engine_root_test.h"
#include "estimator_config_test.h"
#include "quality/face_quality_model.h"
#include "quality_test_data.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {
namespace {

namespace qd = engine_testing::quality_data;
using vud::fitter::VudKeyPoints;

class FaceQualityEstimatorFiles : public engine_testing::EngineRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineRootTest::SetUp());
    estimator_ = FaceQualityEstimator::createFaceQualityEstimator(
        (root_ + "/conf/facerec/face_quality.xml").c_str());
  }

  vud::FaceQualityModel model(const char* file) const {
    vud::FaceQualityModel m;
    std::ifstream in(root_ + "/" + file, std::ios::binary);
    m.load(in);
    return m;
  }
  // The astronaut with `points` as her key points.
  static RawSample sampleWith(const VudKeyPoints& points) {
    RawSample sample = engine_testing::astronautSample();
    RawSampleTestAccess::keypoints(sample) = points;
    return sample;
  }
  // The API's estimate; the error slot preset to non-null.
  float score(const RawSample& sample, apiException*& error) const {
    error = reinterpret_cast<apiException*>(&error);
    return estimator_->estimateQuality(sample, &error);
  }
  std::string configFile(const std::string& members) {
    dirs_.push_back(std::make_unique<vud::testing::TempDir>());
    return engine_testing::configInRoot(dirs_.back()->path(), root_ + "/share", members);
  }

  std::unique_ptr<FaceQualityEstimator> estimator_;
  std::vector<std::unique_ptr<vud::testing::TempDir>> dirs_;
};

// A 101-point set: 70 points of the LBF68 layout, then the 31 of LBF29.
VudKeyPoints hundredAndOne(const std::vector<cv::Point2d>& lbf29) {
  std::vector<cv::Point2d> points = qd::astronautRing(70, {{68, 7}, {69, 10}});
  points.insert(points.end(), lbf29.begin(), lbf29.end());
  return vud::fitter::constructLbf68KeyPoints(points);
}

// A 470-point mesh whose table positions hold the astronaut's FDA points
// and whose other points lie elsewhere.
VudKeyPoints mesh() {
  std::vector<cv::Point2f> points(470, cv::Point2f(30, 40));
  const std::vector<cv::Point2d> fda = engine_testing::astronautFda().getAllCvPoints();
  for (size_t k = 0; k < fda.size(); ++k)
    points[static_cast<size_t>(FaceQualityEstimatorOne::kMeshToFda[k])] =
        cv::Point2f(static_cast<float>(fda[k].x), static_cast<float>(fda[k].y));
  return vud::fitter::constructMeshKeyPoints(points, {});
}

TEST_F(FaceQualityEstimatorFiles, TheModelOfEachLayout) {
  const auto image = engine_testing::astronautSample().getImage();
  const VudKeyPoints fda = engine_testing::astronautFda();
  const VudKeyPoints esr = qd::astronautEsr();
  const VudKeyPoints lbf = qd::astronautLbf29();
  const vud::FaceQualityModel fda_model = model(qd::kModel);
  const vud::FaceQualityModel esr_model = model(qd::kEsrModel);
  const vud::FaceQualityModel lbf_model = model(qd::kLbfModel);
  std::vector<cv::Point2f> fda_points;
  for (const auto& p : fda.getAllCvPoints())
    fda_points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));

  VudKeyPoints moved_first = hundredAndOne(lbf.getAllCvPoints());
  std::vector<VudKeyPoints::VudPoint> changed = moved_first.getAllPoints();
  changed[0].x += 25;
  moved_first.setPoints(changed);

  const struct {
    VudKeyPoints points;
    float expected;
    const char* why;
  } cases[] = {
      {fda, fda_model.get_quality(image, fda), "21 points: fda"},
      {esr, esr_model.get_quality(image, esr), "47 points: esr"},
      {lbf, lbf_model.get_quality(image, lbf), "31 points: lbf"},
      {hundredAndOne(lbf.getAllCvPoints()), lbf_model.get_quality(image, lbf),
       "101 points: lbf on the last 31"},
      {moved_first, lbf_model.get_quality(image, lbf), "101 points: the first 70 are not read"},
      {mesh(),
       fda_model.get_quality(
           image, vud::fitter::constructFdaKeyPoints(fda_points, std::vector<float>(21, 1.f))),
       "470 points: fda on the table's 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    apiException* e = nullptr;
    EXPECT_EQ(score(sampleWith(c.points), e), c.expected);
    EXPECT_EQ(e, nullptr);
  }
  // The layouts are told apart: each model scores only its own.
  EXPECT_NE(vud::testing::rassertOf([&] { fda_model.get_quality(image, esr); }).second,
            "nothing thrown");
}

TEST_F(FaceQualityEstimatorFiles, EstimateFailures) {
  // A fitter's 68 points, with eye centres so that the sample takes them.
  std::vector<VudKeyPoints::VudPoint> kept =
      vud::fitter::constructLbf68KeyPoints(qd::astronautRing(70, {{68, 7}, {69, 10}}))
          .getAllPoints();
  kept.resize(68);
  kept[10].feature = VudKeyPoints::FF_LEFT_EYE;
  kept[11].feature = VudKeyPoints::FF_RIGHT_EYE;
  VudKeyPoints sixty_eight;
  sixty_eight.points_source = VudKeyPoints::PS_LBF68;
  sixty_eight.setPoints(kept);
  const struct {
    RawSample sample;
    uint32_t code;
    std::string text;
    const char* why;
  } cases[] = {
      {sampleWith(sixty_eight), 0x39994f86,
       "Error 'FaceQualityEstimator::estimateQuality: wrong landmarks set in sample', error code: "
       "0x39994f86. wrap code: 0xd015be11. sdk version: 3.22.2.",
       "a 68-point layout"},
      {sampleWith(VudKeyPoints()), 0x229242c5, "", "no key points: the sample's own error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    apiException* e = nullptr;
    EXPECT_EQ(score(c.sample, e), 0.f);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(e->message, c.text);
    }
    delete e;
  }
  const auto failure = vud::testing::rassertOf(
      [&] { estimator_->estimateQuality(engine_testing::astronautSample(), nullptr); });
  EXPECT_EQ(failure.first, 0xf5c088dbu);
}

TEST_F(FaceQualityEstimatorFiles, Construction) {
  const std::string name = "<face_quality_impl_name>the_one</face_quality_impl_name>";
  const std::string fda = std::string("<fqm_fda>") + qd::kModel + "</fqm_fda>";
  const std::string esr = std::string("<fqm_esr>") + qd::kEsrModel + "</fqm_esr>";
  const std::string lbf = std::string("<fqm_lbf>") + qd::kLbfModel + "</fqm_lbf>";
  const struct {
    std::string members;
    uint32_t code;
    std::string text;
    const char* why;
  } cases[] = {
      {fda + esr + lbf, 0x906320af,
       "Error 'error creating FaceQualityEstimator: wrong face_quality_impl_name', error code: "
       "0x906320af.",
       "no implementation name"},
      {name + fda + lbf, 0x6e9afef9,
       "Assertion '!fqm.empty()' failed (error creating FaceQualityEstimator: fqm_esr not "
       "specified ), error code: 0x6e9afef9.",
       "fqm_esr empty"},
      // The train list is no model: its load fails before fqm_esr is read.
      {name + "<fqm_fda>share/quality/assessor/Train.txt</fqm_fda>" + lbf, 0, "",
       "the fda file is read first"},
      {name + fda + esr + "<fqm_lbf>share/quality/none.bin</fqm_lbf>", 0x887443ab,
       "Assertion 'fqm_file.is_open() && fqm_file.good()' failed (error creating "
       "FaceQualityEstimator: fqm_lbf file not opened. System error description: No such file "
       "or directory ), error code: 0x887443ab.",
       "a missing file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = configFile(c.members);
    const auto failure = vud::testing::rassertOf(
        [&] { FaceQualityEstimator::createFaceQualityEstimator(path.c_str()); });
    EXPECT_EQ(failure.first, c.code) << failure.second;
    EXPECT_NE(failure.second, "nothing thrown");
    if (!c.text.empty()) {
      EXPECT_EQ(failure.second, c.text);
    }
  }
}

}  // namespace
}  // namespace deze::facerec
