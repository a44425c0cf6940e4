// The wrapper's service, factories and methods over the fake engine table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "deze/service.h"
#include "fake_engine.h"

namespace deze_testing {
namespace {

using deze::light_shared_ptr;

class WrapperServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    auto& g = fakeGlobals();
    g.destructions = &destructions;
    g.version = "3.22.02";
    g.constructorFailure = {};
    g.versionFailure = {};
    g.lastService = nullptr;
  }
  // The failures a test sets would otherwise reach the next suite's fake
  // service in the same shard.
  void TearDown() override {
    auto& g = fakeGlobals();
    g.destructions = nullptr;
    g.constructorFailure = {};
    g.versionFailure = {};
  }

  light_shared_ptr<deze::RorurudAreravo> service(const std::string& dir = "dir/") {
    return deze::RorurudAreravo::createServiceWithTable(fakeEngineTable(), "lib/engine.so", dir);
  }

  Destructions destructions;
};

TEST_F(WrapperServiceTest, DirectoryIsNormalisedAndConfigPathsAppendToIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "./"}, {"dir", "dir/"}, {"dir/", "dir/"}};
  for (const auto& [given, stored] : cases) {
    const auto s = service(given);
    EXPECT_EQ(s->facerec_conf_dir, stored) << given;
    EXPECT_EQ(fakeGlobals().dir, stored);
  }
  EXPECT_EQ(fakeGlobals().dllPath, "lib/engine.so");
  EXPECT_TRUE(fakeGlobals().nullExtras);
  const auto s = service("dir/");
  s->createCapturer(deze::Config("capturer.xml"));
  EXPECT_EQ(fakeGlobals().lastService->lastPath, "dir/capturer.xml");
}

TEST_F(WrapperServiceTest, OtherEngineVersionWarnsAndGoesOn) {
  fakeGlobals().version = "3.22.03";
  testing::internal::CaptureStderr();
  const auto s = service();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: The version in the header does not match the version in the library. "
            "Header version: 3.22.02, library version: 3.22.03\n");
  EXPECT_TRUE(s);
  fakeGlobals().version = "3.22.02";
  testing::internal::CaptureStderr();
  service();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(WrapperServiceTest, ConstructionFailuresLeaveNothingBehind) {
  fakeGlobals().constructorFailure = {0x1234abcd, "no service"};
  try {
    service();
    ADD_FAILURE() << "nothing thrown";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0x1234abcdu);
    EXPECT_STREQ(e.what(), "no service");
  }
  EXPECT_EQ(destructions.errors, 1);
  EXPECT_EQ(destructions.objects, 0);
  EXPECT_EQ(fakeGlobals().lastService, nullptr);

  fakeGlobals().constructorFailure = {};
  fakeGlobals().versionFailure = {0x42, "no version"};
  EXPECT_THROW(service(), deze::Error);
  EXPECT_NE(fakeGlobals().lastService, nullptr);
  EXPECT_EQ(destructions.objects, 1);  // the half-made service, once
  EXPECT_EQ(destructions.errors, 2);
}

TEST_F(WrapperServiceTest, FactoriesPassOverridesInOrderAndFlagsAsBits) {
  const auto s = service();
  FakeService& engine = *fakeGlobals().lastService;
  s->createLiveness2DEstimator(deze::Config("l.xml"));
  EXPECT_TRUE(engine.lastNullArrays);
  EXPECT_TRUE(engine.lastOverrides.empty());
  s->createCapturer(deze::Config("c.xml").overrideParameter("b", 2).overrideParameter("a", 1));
  EXPECT_EQ(engine.lastOverrides,
            (std::vector<std::pair<std::string, double>>{{"b", 2}, {"a", 1}}));

  const auto dir = std::filesystem::temp_directory_path().string() + "/";
  const std::string name = "deze-recognizer-" + std::to_string(::getpid()) + ".xml";
  std::ofstream(dir + name) << "x";
  const auto local = deze::RorurudAreravo::createServiceWithTable(fakeEngineTable(), "", dir);
  const auto recognizer = local->createRecognizer(deze::Config(name), true, false, true);
  const FakeRecognizer& r = *fakeGlobals().lastService->lastRecognizer;
  EXPECT_EQ(std::make_tuple(r.processing, r.matching, r.lessMemory), std::make_tuple(1, 0, 1));
  std::filesystem::remove(dir + name);
}

TEST_F(WrapperServiceTest, CreateIndexChecksReservesAndReleases) {
  auto* engine = new FakeRecognizer(&destructions);
  const auto recognizer = light_shared_ptr<deze::Recognizer>::make(fakeEngineTable(), engine);

  const auto empty = recognizer->createIndex({}, 3, 5);
  EXPECT_EQ(engine->lastIndex->count, 0);
  EXPECT_TRUE(engine->lastIndex->nullArray);
  EXPECT_EQ(engine->lastIndex->threads, 3);
  EXPECT_EQ(engine->lastIndex->reserved, 5);

  auto templ = [&] {
    return light_shared_ptr<deze::Template>::make(recognizer->dll_handle,
                                                  new FakeTemplate(&destructions));
  };
  const std::vector<light_shared_ptr<deze::Template>> with_null = {templ(), {}, templ()};
  try {
    recognizer->createIndex(with_null, 1, 1);
    ADD_FAILURE() << "nothing thrown";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0xef621abeu);
  }
  EXPECT_EQ(engine->entryCalls, 1);

  engine->reserveFailure = {0x77, "no memory"};
  const int before = destructions.objects;
  EXPECT_THROW(recognizer->createIndex({templ()}, 1, 2), deze::Error);
  EXPECT_EQ(destructions.objects, before + 2);  // the index and the dropped template

  engine->searchIds = {4, 7, -1, 9};
  const auto hits =
      recognizer->search(deze::Recognizer::NO_SEARCH_ACCELERATION, {templ()}, *empty, 4);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].i, 7);
  EXPECT_DOUBLE_EQ(hits[1].match_result.distance, 1.5);
  EXPECT_DOUBLE_EQ(hits[1].match_result.score, 0.75);
}

TEST_F(WrapperServiceTest, EachQuerysHitsEndAtItsOwnFirstEmptySlot) {
  auto* engine = new FakeRecognizer(&destructions);
  const auto recognizer = light_shared_ptr<deze::Recognizer>::make(fakeEngineTable(), engine);
  const auto index = recognizer->createIndex({}, 1, 1);
  auto templ = [&] {
    return light_shared_ptr<deze::Template>::make(recognizer->dll_handle,
                                                  new FakeTemplate(&destructions));
  };
  // Two queries, k = 3: slots 0-2 are the first query's, 3-5 the second's.
  struct Case {
    std::vector<int64_t> slots;
    std::vector<int64_t> hits;
    const char* why;
  };
  const Case cases[] = {
      {{4, -1, -1, 7, 8, -1}, {4, 7, 8}, "a short first list does not end the second"},
      {{-1, -1, -1, 5, 6, 9}, {5, 6, 9}, "an empty first list does not end the second"},
      {{1, 2, 3, -1, 0, 0}, {1, 2, 3}, "slots after a query's first empty one are not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    engine->searchIds = c.slots;
    const auto hits =
        recognizer->search(deze::Recognizer::NO_SEARCH_ACCELERATION, {templ(), templ()}, *index, 3);
    std::vector<int64_t> ids;
    for (const auto& hit : hits) {
      ids.push_back(hit.i);
      // The fake's distance is 0.5 + the slot: each hit keeps its own slot's.
      const auto slot = std::find(c.slots.begin(), c.slots.end(), hit.i) - c.slots.begin();
      EXPECT_DOUBLE_EQ(hit.match_result.distance, 0.5 + static_cast<double>(slot));
    }
    EXPECT_EQ(ids, c.hits);
  }
}

TEST_F(WrapperServiceTest, CaptureWrapsEverySampleAndSamplesAnswer) {
  const auto s = service();
  const auto capturer = s->createCapturer(deze::Config("c.xml"));
  const unsigned char pixels[12] = {};
  deze::RawImage image(2, 2, deze::IRawImage::FORMAT_BGR, pixels);
  image.with_crop = true;
  image.crop_offset_x = 1;
  const auto samples = capturer->capture(image);
  const FakeCapturer& engine = *fakeGlobals().lastService->lastCapturer;
  EXPECT_EQ(engine.data, pixels);
  EXPECT_EQ(engine.args, (std::array<int, 8>{2, 2, 2, 1, 1, -1, -1, -1}));
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1]->getID(), 1);

  auto& fake = *static_cast<FakeSample*>(samples[0]->impl);
  fake.landmarks = {1, 2, 3, 4, 5, 6, 7};
  const auto points = samples[0]->getLandmarks();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].x, 4);
  EXPECT_EQ(points[1].z, 6);
  const auto r = samples[0]->getRectangle();
  EXPECT_EQ(std::make_tuple(r.x, r.y, r.width, r.height), std::make_tuple(1, 2, 3, 4));
  const auto a = samples[0]->getAngles();
  EXPECT_EQ(std::make_tuple(a.yaw, a.pitch, a.roll), std::make_tuple(9.f, 10.f, 11.f));
  EXPECT_EQ(samples[0]->getScore(), 0.5f);
  EXPECT_EQ(samples[0]->getFaceVisibilityScore(), 0.25f);
  EXPECT_EQ(samples[0]->getFrameID(), 13);
  fake.hasOriginal = 0;
  EXPECT_FALSE(samples[0]->hasOriginalImage());
  fake.originalData = pixels;
  const auto original = samples[0]->getOriginalImage();
  EXPECT_EQ(std::make_tuple(original.rows, original.cols, original.format, original.data),
            std::make_tuple(14, 15, deze::IRawImage::FORMAT_BGR, static_cast<const void*>(pixels)));

  const auto liveness = s->createLiveness2DEstimator(deze::Config("l.xml"));
  fakeGlobals().lastService->lastLiveness->verdict = 11;
  const auto [verdict, score] = liveness->estimateLiveness(*samples[0]);
  EXPECT_EQ(verdict, deze::Liveness2DEstimator::BAD_IMAGE_NOISE);
  EXPECT_EQ(score, 0.875f);
  EXPECT_EQ(fakeGlobals().lastService->lastLiveness->lastSample, samples[0]->impl);
}

}  // namespace
}  // namespace deze_testing
