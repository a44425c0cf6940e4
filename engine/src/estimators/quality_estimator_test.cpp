#include "estimators/quality_estimator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "api/api_object.h"
#include "astronaut_sample.h"
#include "engine_root_test.h"
#include "estimator_config_test.h"
#include "quality/quality_model_v2_v3.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"
#include "threads_together.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {
namespace {

using Quality = QualityEstimator::QualityEstimate;

// An output the estimator must not touch, or must overwrite.
constexpr int kPreset = 77;

std::string sdkEnding(uint32_t wrap) {
  return " wrap code: " + vud::utils::rassert::codeText(wrap) + ". sdk version: 3.22.2.";
}

std::vector<int> fieldsOf(const Quality& q) {
  return {q.lighting, q.noise, q.sharpness, q.flare, q.dynamic_range, q.watermark};
}

class QualityEstimatorFiles : public engine_testing::EngineRootTest {
 protected:
  std::string conf(const std::string& name) const { return root_ + "/conf/facerec/" + name; }
  std::unique_ptr<QualityEstimator> create(const std::string& path) const {
    return QualityEstimator::createQualityEstimator(path.c_str());
  }
  // A file of `members` at <temporary root>/conf/facerec/x.xml, the test
  // root's models linked in as its share/.
  std::string configFile(const std::string& members) {
    dirs_.push_back(std::make_unique<vud::testing::TempDir>());
    return engine_testing::configInRoot(dirs_.back()->path(), root_ + "/share", members);
  }

  // The six outputs of the API's six-output form, preset to kPreset; the
  // error, if any, in `error`.
  static std::vector<int> sixOutputs(QualityEstimator& estimator, const RawSample& sample,
                                     apiException*& error) {
    std::vector<int> o(6, kPreset);
    error = reinterpret_cast<apiException*>(&error);
    estimator.estimateQuality(sample, o[0], o[1], o[2], o[3], o[4], o[5], &error);
    return o;
  }

  std::vector<std::unique_ptr<vud::testing::TempDir>> dirs_;
};

TEST_F(QualityEstimatorFiles, FactoryAndConstruction) {
  const std::string the_iso = "<quality_impl_name>the_iso</quality_impl_name>";
  const std::string files =
      "<qm_fne>share/quality_model/fne112.bin</qm_fne>"
      "<qm_ill>share/quality_model/c200_0.7.bin</qm_ill>"
      "<qm_destr>share/quality_model/destr.bin</qm_destr>";
  struct Case {
    std::string members;
    uint32_t code;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"", 0xa2d8b9fb,
       "Error 'error creating QualityEstimator: wrong quality_impl_name', error code: "
       "0xa2d8b9fb.",
       "no implementation name"},
      {"<quality_impl_name>The_one</quality_impl_name>", 0xa2d8b9fb, "", "names are exact"},
      {"<quality_impl_name>the_one</quality_impl_name>", 0x8c4f2a29,
       "Assertion '!quality_dir.empty()' failed (error creating QualityEstimatorOne: quality_dir "
       "not specified ), error code: 0x8c4f2a29.",
       "the random trees need their folder"},
      {the_iso + files + "<num_threads>0</num_threads>", 0x4e38771c, "",
       "the load keys are checked before the version"},
      {the_iso + files, 0xa2a849fb,
       "Error 'error creating QualityEstimator: wrong version quality_estimator_iso_v', error "
       "code: 0xa2a849fb.",
       "no version"},
      {the_iso + files + "<quality_estimator_iso_v>4</quality_estimator_iso_v>", 0xa2a849fb, "",
       "an unknown version"},
      {the_iso + "<quality_estimator_iso_v>3</quality_estimator_iso_v>"
                 "<qm_fne>share/quality_model/fne112.bin</qm_fne>"
                 "<qm_destr>share/quality_model/destr.bin</qm_destr>",
       0x6a778eb8,
       "Assertion '(!qm_fne.empty()) && (!qm_ill.empty())' failed (error creating "
       "QualityEstimatorISO: params not specified ), error code: 0x6a778eb8.",
       "version 3 needs \"qm_ill\", though it never opens it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = configFile(c.members);
    const auto failure = vud::testing::rassertOf([&] { create(path); });
    EXPECT_EQ(failure.first, c.code) << failure.second;
    if (!c.text.empty()) {
      EXPECT_EQ(failure.second, c.text);
    }
  }

  EXPECT_EQ(vud::testing::rassertOf([&] { create("q.xml"); }).first, 0x9a9b427fu);

  // The assessor's own failure, as it is.
  const std::string no_table = configFile(
      "<quality_impl_name>the_one</quality_impl_name><quality_dir>share/quality</quality_dir>");
  const std::string root = no_table.substr(0, no_table.rfind('/') + 1) + "../../";
  try {
    create(no_table);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "QualAssess: " + root + "share/quality/Train.txt not exists");
  }

  // Values are joined to the engine root as written.
  const std::string elsewhere =
      configFile(the_iso +
                 "<quality_estimator_iso_v>1</quality_estimator_iso_v>"
                 "<qm_fne>share/qm/a.bin</qm_fne><qm_ill>share/qm/b.bin</qm_ill>");
  const std::string text = engine_testing::thrownText([&] { create(elsewhere); });
  EXPECT_NE(text.find(elsewhere.substr(0, elsewhere.rfind('/') + 1) + "../../share/qm/a.bin"),
            std::string::npos)
      << text;

  for (const char* built :
       {"quality_one.xml", "quality_iso_v1.xml", "quality_iso_v2.xml", "quality_iso_v3.xml"}) {
    SCOPED_TRACE(built);
    const auto estimator = create(conf(built));
    EXPECT_NE(estimator, nullptr);
  }
  EXPECT_NE(dynamic_cast<QualityEstimatorOne*>(create(conf("quality_one.xml")).get()), nullptr);
  EXPECT_NE(dynamic_cast<QualityEstimatorISO*>(create(conf("quality_iso_v3.xml")).get()), nullptr);
}

TEST_F(QualityEstimatorFiles, RandomTrees) {
  const auto estimator = create(conf("quality_one.xml"));
  const RawSample astronaut = engine_testing::astronautSample();

  int four[4] = {kPreset, kPreset, kPreset, kPreset};
  apiException* e = reinterpret_cast<apiException*>(&e);
  estimator->estimateQuality(astronaut, four[0], four[1], four[2], four[3], &e);
  ASSERT_EQ(e, nullptr) << e->message;
  for (const int c : four) {
    EXPECT_GE(c, 1);
    EXPECT_LE(c, 5);
  }
  // The six-output form: the same four, and 0 for what this version does
  // not measure.
  std::vector<int> six = sixOutputs(*estimator, astronaut, e);
  ASSERT_EQ(e, nullptr) << e->message;
  EXPECT_EQ(six, (std::vector<int>{four[0], four[1], four[2], four[3], 0, 0}));

  // A face half outside the frame is clipped; one wholly outside fails.
  RawSample half = astronaut;
  RawSampleTestAccess::rrect(half) = cv::RotatedRect({20, 118}, {150, 170}, 0);
  sixOutputs(*estimator, half, e);
  EXPECT_EQ(e, nullptr);
  RawSample outside = astronaut;
  RawSampleTestAccess::rrect(outside) = cv::RotatedRect({-200, 118}, {150, 170}, 0);
  six = sixOutputs(*estimator, outside, e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x16ccda57u);
  EXPECT_EQ(e->message,
            "Assertion 'success' failed, error code: 0x16ccda57." + sdkEnding(0xa2ff4215));
  EXPECT_EQ(six, std::vector<int>(6, kPreset));
  delete e;

  // No key points are read.
  RawSample eyeless = astronaut;
  RawSampleTestAccess::keypoints(eyeless) = vud::fitter::VudKeyPoints();
  sixOutputs(*estimator, eyeless, e);
  EXPECT_EQ(e, nullptr);
}

TEST_F(QualityEstimatorFiles, IsoVersions) {
  const RawSample astronaut = engine_testing::astronautSample();
  apiException* e = nullptr;
  for (const char* file : {"quality_iso_v1.xml", "quality_iso_v2.xml"}) {
    SCOPED_TRACE(file);
    const auto estimator = create(conf(file));
    const std::vector<int> six = sixOutputs(*estimator, astronaut, e);
    ASSERT_EQ(e, nullptr) << e->message;
    EXPECT_TRUE(six[4] == 1 || six[4] == 5) << six[4];
    EXPECT_EQ(six[5], 0) << "a watermark these versions do not measure";
  }

  // Version 3 against its model called directly; the class count from the
  // file, 5 when absent or 0.
  const std::string models =
      "<quality_impl_name>the_iso</quality_impl_name>"
      "<quality_estimator_iso_v>3</quality_estimator_iso_v>"
      "<qm_fne>share/quality_model/fne112.bin</qm_fne>"
      "<qm_ill>x</qm_ill>"
      "<qm_destr>share/quality_model/destr.bin</qm_destr>";
  const struct {
    std::string gradations;
    int classes;
  } cases[] = {{"", 5},
               {"<num_quality_gradations>0</num_quality_gradations>", 5},
               {"<num_quality_gradations>100</num_quality_gradations>", 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gradations);
    const auto estimator = create(configFile(models + c.gradations));
    const std::vector<int> six = sixOutputs(*estimator, astronaut, e);
    ASSERT_EQ(e, nullptr) << e->message;

    vud::QualityModelV3 model(root_ + "/share/quality_model/fne112.bin",
                              root_ + "/share/quality_model/destr.bin", c.classes,
                              vud::cnn::LoadCNNParams());
    model.load(engine_testing::astronautPicture(), engine_testing::astronautFda());
    int direct[6] = {};
    vud::QualityModel::Contours contours;
    model.run_estimate(direct, contours);
    EXPECT_EQ(six,
              (std::vector<int>{direct[2], direct[3], direct[4], direct[1], direct[0], direct[5]}));
    for (const int i : {0, 1, 2, 3, 5}) {
      EXPECT_GE(six[i], 1);
      EXPECT_LE(six[i], c.classes);
    }
    EXPECT_GT(six[4], c.classes) << "the raw dynamic-range level";
  }
}

TEST_F(QualityEstimatorFiles, IsoSamples) {
  const auto estimator = create(conf("quality_iso_v3.xml"));
  apiException* e = nullptr;

  // A grey picture is expanded by the model.
  cv::Mat grey;
  cv::cvtColor(engine_testing::astronautPicture(), grey, cv::COLOR_BGR2GRAY);
  RawSample grey_sample = engine_testing::astronautSample();
  RawSampleTestAccess::image(grey_sample) = imaget::ImageT::makeFromMat(grey, false, true);
  sixOutputs(*estimator, grey_sample, e);
  EXPECT_EQ(e, nullptr) << e->message;

  // Without eye points: the sample's own error, through both forms, every
  // output as it was.
  RawSample eyeless = engine_testing::astronautSample();
  RawSampleTestAccess::keypoints(eyeless) = vud::fitter::VudKeyPoints();
  const std::vector<int> six = sixOutputs(*estimator, eyeless, e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x229242c5u);
  EXPECT_EQ(e->message.substr(e->message.size() - sdkEnding(0xa2ff4215).size()),
            sdkEnding(0xa2ff4215));
  EXPECT_EQ(six, std::vector<int>(6, kPreset));
  delete e;
  int four[4] = {kPreset, kPreset, kPreset, kPreset};
  estimator->estimateQuality(eyeless, four[0], four[1], four[2], four[3], &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x229242c5u);
  EXPECT_EQ(e->message.substr(e->message.size() - sdkEnding(0x72f64e15).size()),
            sdkEnding(0x72f64e15));
  EXPECT_EQ(std::vector<int>(four, four + 4), std::vector<int>(4, kPreset));
  delete e;

  // A null error slot is raised.
  const auto failure = vud::testing::rassertOf(
      [&] { estimator->estimateQuality(eyeless, four[0], four[1], four[2], four[3], nullptr); });
  EXPECT_EQ(failure.first, 0xf5c088dbu);
}

// Concurrent estimates on one ISO object take turns over its model: every
// thread gets the answers of one thread alone.
TEST_F(QualityEstimatorFiles, IsoObjectSharedByThreads) {
  constexpr int kThreads = 8;
  // Each estimate takes turns: the rounds are few, for the sanitizers.
  constexpr int kRounds = 25;
  const auto estimator = create(conf("quality_iso_v3.xml"));
  const RawSample astronaut = engine_testing::astronautSample();
  // Her picture at half brightness: another dynamic range, so that a load
  // of one sample under the other's estimate shows.
  RawSample darker = astronaut;
  RawSampleTestAccess::image(darker) =
      imaget::ImageT::makeFromMat(cv::Mat(engine_testing::astronautPicture() * 0.5), false, true);
  const std::vector<int> expected[2] = {fieldsOf(estimator->estimateQuality(astronaut)),
                                        fieldsOf(estimator->estimateQuality(darker))};
  ASSERT_NE(expected[0], expected[1]);
  const std::vector<int> mismatches = engine_testing::runTogether(kThreads, [&](int t) {
    int wrong = 0;
    for (int i = 0; i < kRounds; ++i) {
      const int which = (t + i) % 2;
      const Quality q = estimator->estimateQuality(which ? darker : astronaut);
      if (fieldsOf(q) != expected[which]) ++wrong;
    }
    return wrong;
  });
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace deze::facerec
