// The local matcher over the engine linked in: a matching-only recogniser of
// the committed method9v300 configuration, templates loaded from records of
// the method's layout with chosen features, so that their distances are
// known before any search.
#include "face/local_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "deze/service.h"
#include "face_engine_workspace.h"
#include "vud/testing/temp_dir.h"

namespace local_matcher_test {

const char* const kRecognizerFile = "method9v300_recognizer.xml";

constexpr int kFullElements = 512;
using face_engine_workspace::featuresAtDistance;
std::string features(const std::vector<int>& values) {
  return face_engine_workspace::featuresOf(values);
}

// Four templates far from each other and from the all-zero one: all 7,
// all -7, half 7 and half -7, and 7 / -7 alternating.
std::vector<std::string> farFeatures() {
  const std::vector<int> plus(kFullElements, 7);
  const std::vector<int> minus(kFullElements, -7);
  std::vector<int> halves(plus);
  std::fill(halves.begin() + kFullElements / 2, halves.end(), -7);
  std::vector<int> alternating(plus);
  for (std::size_t e = 1; e < alternating.size(); e += 2) alternating[e] = -7;
  return {features(plus), features(minus), features(halves), features(alternating)};
}

class LocalMatcherTest : public ::testing::Test {
 protected:
  LocalMatcherTest() {
    face_engine_workspace::Options files;
    files.keys = false;
    files.share = false;
    const std::string confDir = face_engine_workspace::layOut(workspace.path(), files);
    engine = deze::RorurudAreravo::createService(workspace.path() + "/lib/rozurezrec.so", confDir);
    service->store(engine);
  }

  LocalMatcher::TemplatePtr loaded(char code) const {
    std::istringstream record(face_engine_workspace::templateRecord(code));
    return reader()->loadTemplate(record);
  }

  LocalMatcher::TemplatePtr loadedFeatures(const std::string& bytes) const {
    std::istringstream record(face_engine_workspace::templateRecordOf(bytes));
    return reader()->loadTemplate(record);
  }

  double score(const LocalMatcher::TemplatePtr& a, const LocalMatcher::TemplatePtr& b) const {
    return reader()->verifyMatch(*a, *b).score;
  }

  // The largest distance from the all-zero template whose score still
  // reaches the matcher's threshold (scores fall with the distance).
  int lastMatchingDistance() const {
    const LocalMatcher::TemplatePtr zero = loadedFeatures(features({}));
    const auto reaches = [&](int d) {
      return score(zero, loadedFeatures(featuresAtDistance(d))) >= LocalMatcher::kDefaultReidScore;
    };
    int low = 0;  // reaches
    int high = kFullElements * 49;
    EXPECT_TRUE(reaches(low));
    EXPECT_FALSE(reaches(high)) << "no distance falls below the threshold";
    while (high - low > 1) {
      const int middle = (low + high) / 2;
      (reaches(middle) ? low : high) = middle;
    }
    return low;
  }

  deze::light_shared_ptr<deze::Recognizer> reader() const {
    if (!reader_) {
      reader_ = engine->createRecognizer(deze::Config(kRecognizerFile), false, true, false);
    }
    return reader_;
  }

  // The wrapper's error of `call`: its code and text.
  static std::pair<uint32_t, std::string> errorOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const deze::Error& e) {
      return {e.code, e.what()};
    }
    return {0, "nothing thrown"};
  }

  vud::testing::TempDir workspace;
  ruzode_service::Handle engine;
  mutable deze::light_shared_ptr<deze::Recognizer> reader_;
  std::shared_ptr<ruzode_service::Container> service =
      std::make_shared<ruzode_service::Container>();
};

TEST_F(LocalMatcherTest, AnEmptyGalleryFindsNothingAndRefusesAnEmptyTemplate) {
  LocalMatcher matcher(deze::Config(kRecognizerFile), service, 3);
  EXPECT_EQ(matcher.capacity(), 3u);
  const LocalMatcher::TemplatePtr face = loaded(0x35);
  EXPECT_EQ(matcher.searchUUID(face), "");
  EXPECT_FALSE(matcher.updateUUID(face, "u1"));
  EXPECT_FALSE(matcher.updateUUID(face, ""));

  // Stored, the empty handle would break every later index rebuild.
  EXPECT_EQ(errorOf([&] { matcher.searchAndUpdate(LocalMatcher::TemplatePtr(), "u1"); }),
            std::make_pair(0xb3fe4d07u,
                           std::string("Error: Ptr::operator* called with NULL pointer stored, "
                                       "error code: 0xb3fe4d07.")));
  EXPECT_EQ(matcher.size(), 0u);
  EXPECT_TRUE(matcher.aligned());
  EXPECT_EQ(matcher.searchUUID(face), "");
}

TEST_F(LocalMatcherTest, ADroppedServiceLeavesAMatcherThatStoresNothing) {
  service->drop();
  LocalMatcher matcher(deze::Config(kRecognizerFile), service);
  EXPECT_EQ(matcher.capacity(), LocalMatcher::kDefaultCapacity);
  const LocalMatcher::TemplatePtr face = loaded(0x35);
  EXPECT_EQ(matcher.searchUUID(face), "");
  EXPECT_EQ(errorOf([&] { matcher.searchAndUpdate(face, ""); }),
            std::make_pair(0xef621abeu,
                           std::string("Error: Ptr::operator-> called with NULL pointer stored, "
                                       "error code: 0xef621abe.")));
  EXPECT_EQ(matcher.size(), 0u);
  EXPECT_TRUE(matcher.aligned());
}

TEST_F(LocalMatcherTest, TheEnginesRefusalOfTheConfigurationReachesTheCaller) {
  const auto [code, text] =
      errorOf([&] { LocalMatcher matcher(deze::Config("absent_recognizer.xml"), service); });
  EXPECT_NE(code, 0u);
  EXPECT_NE(text.find("absent_recognizer.xml"), std::string::npos) << text;
}

TEST_F(LocalMatcherTest, AFaceWithinTheThresholdGetsTheStoredIdentity) {
  const int edge = lastMatchingDistance();
  ASSERT_GT(edge, 0);
  const LocalMatcher::TemplatePtr zero = loadedFeatures(features({}));
  const LocalMatcher::TemplatePtr near = loadedFeatures(featuresAtDistance(edge));
  const LocalMatcher::TemplatePtr beyond = loadedFeatures(featuresAtDistance(edge + 1));
  const std::vector<std::string> far = farFeatures();

  LocalMatcher matcher(deze::Config(kRecognizerFile), service, 10);
  const std::string first = matcher.searchAndUpdate(zero, "");
  EXPECT_EQ(first.size(), 36u) << first;
  EXPECT_EQ(matcher.searchAndUpdate(loadedFeatures(far[0]), "u1"), "u1");
  EXPECT_EQ(matcher.size(), 2u);

  // The stored identity wins over the one offered.
  EXPECT_EQ(matcher.searchUUID(near), first);
  EXPECT_EQ(matcher.searchAndUpdate(near, "offered"), first);
  EXPECT_EQ(matcher.searchUUID(loadedFeatures(far[0])), "u1");
  EXPECT_EQ(matcher.size(), 2u);

  // One step past the threshold is a new face.
  EXPECT_EQ(matcher.searchUUID(beyond), "");
  EXPECT_EQ(matcher.searchAndUpdate(beyond, "u2"), "u2");
  EXPECT_EQ(matcher.size(), 3u);
  EXPECT_TRUE(matcher.aligned());

  // Renaming needs a match and a name.
  EXPECT_FALSE(matcher.updateUUID(zero, ""));
  EXPECT_FALSE(matcher.updateUUID(loadedFeatures(far[1]), "u3"));
  // `near` now lies nearer to `beyond` than to `zero`: the nearest decides.
  EXPECT_EQ(matcher.searchUUID(near), "u2");
  EXPECT_TRUE(matcher.updateUUID(zero, "renamed"));
  EXPECT_EQ(matcher.searchUUID(zero), "renamed");
  EXPECT_EQ(matcher.searchUUID(beyond), "u2");
  EXPECT_EQ(matcher.searchUUID(loadedFeatures(far[0])), "u1");

  // A stricter threshold turns the same face away.
  matcher.setReidScoreValue(1.5f);
  EXPECT_EQ(matcher.searchUUID(zero), "");
}

TEST_F(LocalMatcherTest, AFullGalleryLetsItsOldestFaceGo) {
  const std::vector<std::string> far = farFeatures();
  for (std::size_t a = 0; a < far.size(); ++a) {
    ASSERT_LT(score(loadedFeatures(far[a]), loadedFeatures(features({}))),
              LocalMatcher::kDefaultReidScore);
    for (std::size_t b = a + 1; b < far.size(); ++b) {
      ASSERT_LT(score(loadedFeatures(far[a]), loadedFeatures(far[b])),
                LocalMatcher::kDefaultReidScore)
          << a << " and " << b << " must not match";
    }
  }
  LocalMatcher matcher(deze::Config(kRecognizerFile), service, 3);
  for (std::size_t i = 0; i < far.size(); ++i) {
    EXPECT_EQ(matcher.searchAndUpdate(loadedFeatures(far[i]), "u" + std::to_string(i)),
              "u" + std::to_string(i));
  }
  EXPECT_EQ(matcher.size(), 3u);
  EXPECT_TRUE(matcher.aligned());
  EXPECT_EQ(matcher.searchUUID(loadedFeatures(far[0])), "");
  for (std::size_t i = 1; i < far.size(); ++i) {
    EXPECT_EQ(matcher.searchUUID(loadedFeatures(far[i])), "u" + std::to_string(i));
  }

  // A refused template changes nothing.
  EXPECT_THROW(matcher.searchAndUpdate(LocalMatcher::TemplatePtr(), ""), deze::Error);
  EXPECT_EQ(matcher.size(), 3u);
  EXPECT_EQ(matcher.searchUUID(loadedFeatures(far[3])), "u3");
}

// Lookups and stores from four threads at once; the gallery must stay
// aligned and within its capacity.
TEST_F(LocalMatcherTest, FourThreadsShareOneGallery) {
  constexpr std::size_t kCapacity = 8;
  LocalMatcher matcher(deze::Config(kRecognizerFile), service, kCapacity);
  std::vector<LocalMatcher::TemplatePtr> faces;
  for (const std::string& bytes : farFeatures()) faces.push_back(loadedFeatures(bytes));
  for (int d : {0, 60, 3000, 9000, 15000}) faces.push_back(loadedFeatures(featuresAtDistance(d)));

  std::atomic<bool> failed{false};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); std::chrono::steady_clock::now() < until;
           ++i) {
        const LocalMatcher::TemplatePtr& face = faces[i % faces.size()];
        try {
          if (i % 3 == 0) {
            matcher.searchUUID(face);
          } else if (matcher.searchAndUpdate(face, "").empty()) {
            failed = true;
          }
        } catch (const std::exception&) {
          failed = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(failed.load());
  EXPECT_TRUE(matcher.aligned());
  EXPECT_LE(matcher.size(), kCapacity);
  EXPECT_GT(matcher.size(), 0u);
}

}  // namespace local_matcher_test
