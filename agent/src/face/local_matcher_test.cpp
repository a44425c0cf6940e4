// The local matcher over the engine linked in: a matching-only recogniser of
// the committed method9v300 configuration, templates loaded from records of
// the method's layout. These cases need no index search.
#include "face/local_matcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "deze/service.h"
#include "face_engine_workspace.h"
#include "vud/testing/temp_dir.h"

namespace local_matcher_test {

const char* const kRecognizerFile = "method9v300_recognizer.xml";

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
    const auto reader = engine->createRecognizer(deze::Config(kRecognizerFile), false, true, false);
    std::istringstream record(face_engine_workspace::templateRecord(code));
    return reader->loadTemplate(record);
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

}  // namespace local_matcher_test
