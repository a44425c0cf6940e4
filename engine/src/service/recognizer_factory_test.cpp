#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include <opencv2/core/persistence.hpp>

#include "api/api_object.h"
#include "recognizer/method_catalogue.h"
#include "recognizer/recognizer.h"
#include "service/implementer.h"
#include "service/rorurud_areravo.h"
#include "standins/standins.h"
#include "storage_forms.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::recognizer_factory_test {

std::string testRoot() {
  const char* root = std::getenv("VUD_ENGINE_TEST_ROOT");
  return root ? root : "";
}

std::string ending() { return " wrap code: 0x0d33c4f6. sdk version: 3.22.2."; }

std::string assertion(const char* expression, const std::string& detail, const char* code) {
  return std::string("Assertion '") + expression + "' failed (" + detail +
         " ), error code: " + code + ".";
}

const std::string kDepthText = assertion("max_depth_config_recursion >= recursion_num",
                                         "Maximum configs recursion depth reached", "0xccb6c76e");
const std::string kWrongName =
    "Error 'error creating Recognizer: wrong recognizer_impl_name', error code: 0xd3924289.";
const std::string kNoSlash = assertion("index >= 0", "no slash in the ini file path", "0x9a9b427f");
const std::pair<const char*, std::string> kRoc = {"roc", "0 0 0.5 1  500 0.5 0.9 0.5  1000 1 1 0"};

// Folder A (with B/x inside) of the test's own files, removed afterwards.
class Folders {
 public:
  Folders()
      : a_(std::filesystem::temp_directory_path() /
           ("engine-recognizer-" + std::to_string(::getpid())) / "A") {
    std::filesystem::create_directories(a_ / "B" / "x");
  }
  ~Folders() { std::filesystem::remove_all(a_.parent_path()); }

  // The entries as XML elements of an OpenCV file storage.
  std::string storage(const std::string& name,
                      std::initializer_list<std::pair<const char*, std::string>> entries) {
    std::string text = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
    for (const auto& [key, value] : entries)
      text += std::string("<") + key + ">" + value + "</" + key + ">\n";
    return raw(name, text + "</opencv_storage>\n");
  }
  std::string raw(const std::string& name, const std::string& text) {
    const std::string path = (a_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::string a() const { return a_.string() + "/"; }

 private:
  std::filesystem::path a_;
};

// Runs the test's code in another working folder.
class InFolder {
 public:
  explicit InFolder(const std::string& folder) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(before_); }

 private:
  std::filesystem::path before_;
};

class RecognizerFactory : public ::testing::Test {
 protected:
  // Through the service: the recogniser (destroyed) or the error.
  struct Result {
    bool made = false;
    uint32_t code = 0;
    std::string text;
  };
  Result create(const char* path, int count = 0, const char* const* names = nullptr,
                const double* values = nullptr) {
    apiException* e = nullptr;
    apiObject* made = service_->createRecognizer(path, count, names, values, 1, 1, 0, &e);
    Result result;
    result.made = made != nullptr;
    if (made) apiObject_destructor(made);
    if (e) {
      result.code = e->code;
      result.text = e->message;
      apiObject_destructor(e);
    }
    return result;
  }

  void expectFailure(const Result& r, uint32_t code, const std::string& text) {
    EXPECT_FALSE(r.made);
    EXPECT_EQ(r.code, code) << r.text;
    EXPECT_EQ(r.text, text);
  }

  std::unique_ptr<RorurudAreravo> service_ =
      std::make_unique<RorurudAreravo>((testRoot() + "/conf/facerec").c_str(), nullptr);
  std::shared_ptr<standins::CallLog> log_ = std::make_shared<standins::CallLog>();
  std::vector<kinds::Scoped> kinds_ = standins::installRecording(log_);
  Folders folders_;
};

TEST_F(RecognizerFactory, FailuresCarryTheFactorysCodesAndTexts) {
  const std::string a = folders_.a();
  const std::string recording =
      folders_.storage("recording.xml", {{"recognizer_impl_name", "standin_recording"}});
  const std::string missing = a + "missing.xml";
  const std::string garbage = folders_.raw("garbage.xml", "<<<");
  const std::string link_twice = folders_.storage(
      "twice.xml", {{"recognizer_impl_name", "method_link"}, {"recognizer_config", "link.xml"}});
  folders_.storage("link.xml", {{"recognizer_impl_name", "method_link"},
                                {"recognizer_config", "recording.xml"}});
  const std::string bare_link =
      folders_.storage("bare_link.xml", {{"recognizer_impl_name", "method_link"}});
  const std::string nameless = folders_.storage("nameless.xml", {});
  const std::string tag_file = folders_.storage("tag.xml", {{"recognizer_impl_name", "method6v2"}});
  const std::string case_file =
      folders_.storage("case.xml", {{"recognizer_impl_name", "Method9v1000"}});
  const std::string unnamed_file =
      folders_.storage("unnamed.xml", {{"recognizer_impl_name", "method12v300"}});
  const std::string unnamed11_file =
      folders_.storage("unnamed11.xml", {{"recognizer_impl_name", "method11v30"}, kRoc});
  const std::string rocless_file =
      folders_.storage("rocless.xml", {{"recognizer_impl_name", "method9v1000"}});
  const std::string extracting_file =
      folders_.storage("extracting.xml", {{"recognizer_impl_name", "method9v1000"}, kRoc});
  const std::string link_to_missing = folders_.storage(
      "link_to_missing.xml",
      {{"recognizer_impl_name", "method_link"}, {"recognizer_config", "absent.xml"}});

  struct Case {
    const char* why;
    const char* path;
    int count;
    uint32_t code;
    std::string text;
  };
  const Case cases[] = {
      {"a null path", nullptr, 0, 0x6aa6b247,
       assertion("ini_file != __null", "error creating Recognizer: got NULL instead of file path",
                 "0x6aa6b247")},
      {"a missing file under a folder", missing.c_str(), 0, 0x2e5d42a1,
       assertion("file_storage.isOpened()",
                 "error creating Recognizer: ini file '" + missing +
                     "' not opened. System error description: No such file or directory",
                 "0x2e5d42a1")},
      {"a file that does not parse is no configuration file", garbage.c_str(), 0, 0x2e5d42a1,
       assertion("file_storage.isOpened()",
                 "error creating Recognizer: ini file '" + garbage +
                     "' not opened. System error description: not a configuration file",
                 "0x2e5d42a1")},
      {"no name", nameless.c_str(), 0, 0xd3924289, kWrongName},
      {"the tag form of a name", tag_file.c_str(), 0, 0xd3924289, kWrongName},
      {"names are case-sensitive", case_file.c_str(), 0, 0xd3924289, kWrongName},
      {"a family member without a name", unnamed_file.c_str(), 0, 0xd3924289, kWrongName},
      {"a method without \"roc\"", rocless_file.c_str(), 0, 0x3e4d4fe3,
       "Assertion 'node.size() > 0' failed, error code: 0x3e4d4fe3."},
      {"a method asked to extract names no part", extracting_file.c_str(), 0, 0x66ab405c,
       "Assertion 'parts.size() > 0' failed, error code: 0x66ab405c."},
      {"a family member without a name, 11.30", unnamed11_file.c_str(), 0, 0xd3924289, kWrongName},
      {"a link to a link", link_twice.c_str(), 0, 0xccb6c76e, kDepthText},
      {"a link without a target opens the folder", bare_link.c_str(), 0, 0x2e5d42a1,
       assertion("file_storage.isOpened()",
                 "error creating Recognizer: ini file '" + a +
                     "' not opened. System error description: Is a directory",
                 "0x2e5d42a1")},
      {"a negative count before the name", nameless.c_str(), -1, 0x83bb2e68,
       "Assertion 'overridden_count >= 0' failed, error code: 0x83bb2e68."},
      {"a link does not test the count", link_to_missing.c_str(), -1, 0x2e5d42a1,
       assertion("file_storage.isOpened()",
                 "error creating Recognizer: ini file '" + a +
                     "absent.xml' not opened. System error description: No such file or "
                     "directory",
                 "0x2e5d42a1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_FALSE(c.text.empty());
    expectFailure(create(c.path, c.count), c.code, c.text + ending());
  }

  // Once through the C entry.
  void* e = nullptr;
  EXPECT_EQ(capi::Implementer::RorurudAreravo_createRecognizer2(service_.get(), nullptr, 0, nullptr,
                                                                nullptr, 1, 1, 0, &e),
            nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(static_cast<apiException*>(e)->message, cases[0].text + ending());
  apiObject_destructor(static_cast<apiException*>(e));
  EXPECT_EQ(log_->created, 0);
}

TEST_F(RecognizerFactory, EveryConfigurationNameMakesItsMethodForMatching) {
  // Spelled out, so that a slip in the catalogue shows.
  const std::pair<const char*, const char*> kSpelled[] = {
      {"method6.2", "Method_6.2"},
      {"method6v5", "Method_6.5"},
      {"method7", "Method_7"},
      {"method9v30mask", "Method_9.30mask"},
      {"method12v1000", "Method_12.1000"},
  };
  std::map<std::string, std::string> expected(std::begin(kSpelled), std::end(kSpelled));
  for (const auto& entry : cnnrimpl::configurationNames())
    expected.emplace(entry.name, cnnrimpl::methodRow(entry.method).name);
  ASSERT_EQ(expected.size(), 28u);
  for (const auto& [configuration_name, method_name] : expected) {
    SCOPED_TRACE(configuration_name);
    const std::string path = folders_.storage(configuration_name + ".xml",
                                              {{"recognizer_impl_name", configuration_name}, kRoc});
    apiException* e = nullptr;
    apiObject* made = service_->createRecognizer(path.c_str(), 0, nullptr, nullptr, 0, 1, 0, &e);
    ASSERT_NE(made, nullptr) << e->message;
    EXPECT_EQ(static_cast<Recognizer*>(made)->getMethodName(), method_name);
    apiObject_destructor(made);
  }
}

TEST_F(RecognizerFactory, YamlAndJsonFilesMakeTheRecognizerOfTheirXmlForm) {
  const std::string two_lines =
      folders_.raw("two_lines.yml", "%YAML:1.0\nrecognizer_impl_name: standin_recording\n");
  const Result made = create(two_lines.c_str());
  EXPECT_TRUE(made.made) << made.text;
  EXPECT_EQ(log_->created, 1);

  // A committed method file and OpenCV's YAML and JSON forms of it, made for
  // matching: the same method with the same curve.
  const cv::FileStorage xml(testRoot() + "/conf/facerec/recognizer_method9v300.xml",
                            cv::FileStorage::READ);
  ASSERT_TRUE(xml.isOpened());
  const auto make = [&](const std::string& name, const std::string& text) {
    apiException* e = nullptr;
    apiObject* made = service_->createRecognizer(folders_.raw(name, text).c_str(), 0, nullptr,
                                                 nullptr, 0, 1, 0, &e);
    EXPECT_EQ(e, nullptr) << (e != nullptr ? e->message : "");
    return std::unique_ptr<apiObject, void (*)(apiObject*)>(made, apiObject_destructor);
  };
  const auto from_xml = make("method.xml", engine_testing::storageAs(xml.root(), ".xml"));
  ASSERT_NE(from_xml, nullptr);
  const auto& expected = static_cast<const Recognizer&>(*from_xml);
  EXPECT_EQ(expected.getMethodName(), "Method_9.300");
  for (const char* form : {".yml", ".json"}) {
    SCOPED_TRACE(form);
    const auto twin =
        make(std::string("method") + form, engine_testing::storageAs(xml.root(), form));
    ASSERT_NE(twin, nullptr);
    const auto& recognizer = static_cast<const Recognizer&>(*twin);
    EXPECT_EQ(recognizer.getMethodName(), expected.getMethodName());
    for (const double distance : {0.0, 150.0, 555.0, 1000.0}) {
      SCOPED_TRACE(distance);
      const ROCCurvePoint a = expected.getROCCurvePointByDistanceThreshold(distance);
      const ROCCurvePoint b = recognizer.getROCCurvePointByDistanceThreshold(distance);
      EXPECT_DOUBLE_EQ(a.distance, b.distance);
      EXPECT_DOUBLE_EQ(a.far, b.far);
      EXPECT_DOUBLE_EQ(a.frr, b.frr);
      EXPECT_DOUBLE_EQ(a.score, b.score);
    }
  }
}

TEST_F(RecognizerFactory, TheEngineRootComesBeforeTheFile) {
  folders_.storage("rec.xml", {{"recognizer_impl_name", "standin_recording"}});
  const InFolder here(folders_.a());
  expectFailure(create("rec.xml"), 0x9a9b427f, kNoSlash + ending());
  expectFailure(create("absent.xml"), 0x9a9b427f, kNoSlash + ending());
}

TEST_F(RecognizerFactory, TheDepthIsTestedFirst) {
  const std::string plain =
      folders_.storage("plain.xml", {{"recognizer_impl_name", "standin_recording"}});
  const std::string link = folders_.storage(
      "link.xml", {{"recognizer_impl_name", "method_link"}, {"recognizer_config", "plain.xml"}});
  const auto depthError = [&](const std::string& path, int depth) {
    try {
      Recognizer::createRecognizer(path.c_str(), 0, nullptr, nullptr, {}, depth);
      ADD_FAILURE() << "no failure";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, 0xccb6c76e);
      EXPECT_EQ(std::string(e.what()), kDepthText);
    }
  };
  {
    SCOPED_TRACE("depth 2 opens nothing");
    depthError(folders_.a() + "none/missing.xml", 2);
  }
  EXPECT_NE(Recognizer::createRecognizer(plain.c_str(), 0, nullptr, nullptr, {}, 1), nullptr);
  {
    SCOPED_TRACE("depth 1 follows no link");
    depthError(link, 1);
  }
}

TEST_F(RecognizerFactory, ALinkOpensTheFileOfItsNameInItsOwnFolder) {
  folders_.storage("real.xml", {{"recognizer_impl_name", "standin_recording"}});
  folders_.storage("B/x/real.xml", {{"recognizer_impl_name", "no_such_kind"}});
  const std::string link = folders_.storage(
      "link.xml", {{"recognizer_impl_name", "method_link"}, {"recognizer_config", "B/x/real.xml"}});
  const Result r = create(link.c_str());
  EXPECT_TRUE(r.made) << r.text;
  EXPECT_EQ(log_->last("create Recognizer")
                .rfind("create Recognizer(\"" + folders_.a() + "real.xml\"", 0),
            0u)
      << log_->last("create Recognizer");

  // No overridden values need no arrays.
  EXPECT_TRUE(create(link.c_str(), 0, nullptr, nullptr).made);
}

}  // namespace deze::facerec::recognizer_factory_test
