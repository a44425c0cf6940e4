// The service's recogniser factory and the recogniser's methods against the
// engine stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "deze/config.h"
#include "deze/recognizer.h"
#include "deze/rorurud_areravo.h"
#include "fake_engine.h"
#include "vud/testing/temp_dir.h"

namespace deze_recognizer_test {

using deze_testing::Destructions;
using deze_testing::FakeRecognizer;
using deze_testing::FakeService;
using deze_testing::FakeTemplate;

TEST(DezeRecognizerTest, CreateRecognizerJoinsTheDirectoryAndPassesOverridesAndSwitches) {
  vud::testing::TempDir dir;
  std::ofstream(dir.file("method9v30_recognizer.xml")) << "conf";
  Destructions destructions;
  auto* fake = new FakeService(&destructions);
  {
    auto service = deze_testing::fakeServiceHandle(fake, dir.path() + "/");
    deze::Config config("method9v30_recognizer.xml");
    config.overrideParameter("a", 1.5).overrideParameter("b", -2);
    auto recognizer = service->createRecognizer(config, true, false, true);
    ASSERT_EQ(fake->lastRecognizer, recognizer->impl);
    const FakeRecognizer& r = *fake->lastRecognizer;
    EXPECT_EQ(r.configPath, dir.path() + "/method9v30_recognizer.xml");
    EXPECT_EQ(r.processing, 1);
    EXPECT_EQ(r.matching, 0);
    EXPECT_EQ(r.lessMemory, 1);
    ASSERT_EQ(r.overrides.size(), 2u);
    EXPECT_EQ(r.overrides[1].first, "b");
    EXPECT_EQ(r.overrides[1].second, -2);

    try {
      service->createRecognizer(deze::Config("missing.xml"), false, false, false);
      ADD_FAILURE() << "no error";
    } catch (const deze::Error& e) {
      EXPECT_EQ(e.code, deze_testing::kFakeNoConfiguration);
      EXPECT_EQ(std::string(e.what()),
                "Fake engine: no configuration file " + dir.path() + "/missing.xml");
    }
    EXPECT_EQ(destructions.errors, 1);
  }
  EXPECT_EQ(destructions.objects, 2) << "the service and its recogniser";
}

TEST(DezeRecognizerTest, LoadTemplateAndRocQueries) {
  vud::testing::TempDir dir;
  std::ofstream(dir.file("r.xml")) << "conf";
  Destructions destructions;
  auto* fake = new FakeService(&destructions);
  auto service = deze_testing::fakeServiceHandle(fake, dir.path() + "/");
  auto recognizer = service->createRecognizer(deze::Config("r.xml"), false, false, false);

  const std::string bytes = deze_testing::fakeTemplateBytes(std::string("a\0b", 3));
  std::istringstream in(bytes);
  auto templ = recognizer->loadTemplate(in);
  std::ostringstream saved;
  templ->save(saved);
  EXPECT_EQ(saved.str(), bytes);

  for (const std::string& refused : {std::string(), std::string("FTPX\1\0\0\0x", 9),
                                    std::string("FTPL\xff\xff\xff\xff", 8)}) {
    std::istringstream bad(refused);
    EXPECT_THROW(recognizer->loadTemplate(bad), deze::Error);
  }

  auto far = recognizer->getROCCurvePointByFAR(0.001);
  EXPECT_DOUBLE_EQ(far.distance, deze_testing::kFakeFarBase + 0.001);
  EXPECT_DOUBLE_EQ(far.fa_r, 0.25);
  EXPECT_DOUBLE_EQ(far.fr_r, 0.5);
  EXPECT_DOUBLE_EQ(far.score, 0.75);
  EXPECT_DOUBLE_EQ(recognizer->getROCCurvePointByFRR(0.2).distance,
                   deze_testing::kFakeFrrBase + 0.2);
  EXPECT_DOUBLE_EQ(recognizer->getROCCurvePointByScoreThreshold(0.5).distance,
                   deze_testing::kFakeScoreBase + 0.5);

  auto* fakeRecognizer = static_cast<FakeRecognizer*>(recognizer->impl);
  fakeRecognizer->rocFailure = {0x11223344, "no curve"};
  try {
    recognizer->getROCCurvePointByFAR(0.1);
    ADD_FAILURE() << "no error";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0x11223344u);
    EXPECT_EQ(std::string(e.what()), "no curve");
  }
  EXPECT_EQ(destructions.errors, 4);
}

}  // namespace deze_recognizer_test
