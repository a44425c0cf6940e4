// The three liveness factories as a user of the engine reaches them: the
// service's C entries over the real engine service, and the client
// wrapper for the colour-image family. Every engine kind is built from the
// test root's files copied into a root of the test's own, under a service
// whose configuration folder holds nothing, so that each kind can only
// have found its models through the root of the file it was given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "deze/error.h"
#include "deze/service.h"
#include "ir_liveness_test_root.h"
#include "service_entries_test.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace deze::facerec::liveness_factories_test {
namespace {

using engine_testing::takeError;

std::string hex(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", code);
  return text;
}

std::string ending(uint32_t wrap) { return " wrap code: " + hex(wrap) + ". sdk version: 3.22.2."; }

std::string checkText(const std::string& expression, const std::string& message, uint32_t code) {
  return "Assertion '" + expression + "' failed (" + message + " ), error code: " + hex(code) + ".";
}

using Create =
    std::function<void*(const import::DllHandle&, void* service, const char* path, int count,
                        const char* const* names, const double* values, void** out_exception)>;

struct Family {
  const char* what;
  uint32_t wrap;
  const char* key;
  uint32_t null_code;
  uint32_t wrong_code;
  const char* wrong_text;
  // Each engine kind and its file in the test root.
  std::vector<std::pair<const char*, const char*>> kinds;
  Create create;
};

const std::vector<Family>& families() {
  static const std::vector<Family> list = {
      {"DepthLivenessEstimator",
       0x44076bb6,
       "depth_liveness_impl_name",
       0xe2e45994,
       0xbac9c89e,
       "error creating DepthLivenessEstimator: wrong depth_liveness_impl_name",
       {{"the_one", "depth_liveness_the_one.xml"}, {"cnn", "depth_liveness_cnn.xml"}},
       [](const import::DllHandle& t, void* s, const char* p, int n, const char* const* k,
          const double* v,
          void** e) { return t.RorurudAreravo_createDepthLivenessEstimatorE(s, p, n, k, v, e); }},
      {"IRLivenessEstimator",
       0xc13772f1,
       "ir_liveness_impl_name",
       0xbee0ee40,
       0xe9d5151a,
       "error creating IRLivenessEstimator: wrong ir_liveness_impl_name",
       {{"cnn", "ir_liveness_cnn.xml"}},
       [](const import::DllHandle& t, void* s, const char* p, int n, const char* const* k,
          const double* v,
          void** e) { return t.RorurudAreravo_createIRLivenessEstimatorE(s, p, n, k, v, e); }},
      {"Liveness2DEstimator",
       0x4dc56626,
       "liveness_2d_impl_name",
       0xb47faae6,
       0x10a0ad8b,
       "error creating Liveness2DEstimator: wrong liveness2d_impl_name",
       {{"the_one", "liveness_2d_the_one.xml"},
        {"the_two", "liveness_2d_the_two.xml"},
        {"cascade", "liveness_2d_cascade.xml"}},
       [](const import::DllHandle& t, void* s, const char* p, int n, const char* const* k,
          const double* v,
          void** e) { return t.RorurudAreravo_createLiveness2DEstimatorE(s, p, n, k, v, e); }},
  };
  return list;
}

// What a create call gave: the object's error ({0, ""} when it was made).
struct Made {
  bool object;
  uint32_t code;
  std::string text;
};

class LivenessFactories : public engine_testing::ServiceEntriesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceEntriesTest::SetUp());
    vud::modules::model_keys::loadFile(root_ + "/keys.json");
    ASSERT_NO_FATAL_FAILURE(engine_testing::addFdaKeyBlock());
    // A service whose own folder holds nothing.
    std::filesystem::create_directories(bare_.path() + "/conf/facerec");
    t_->apiObject_destructor(service_);
    void* e = nullptr;
    service_ = t_->RorurudAreravo_constructor2((bare_.path() + "/conf/facerec").c_str(), "",
                                               (root_ + "/lib/libonnxruntime.so").c_str(), &e);
    ASSERT_EQ(takeError(e).second, "");
    // The test root's files in a root of their own, beside its share/.
    std::filesystem::create_directories(own_.path() + "/conf");
    std::filesystem::copy(root_ + "/conf/facerec", conf(""),
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directory_symlink(root_ + "/share", own_.path() + "/share");
  }
  void TearDown() override {
    vud::modules::model_keys::clear();
    ServiceEntriesTest::TearDown();
  }

  std::string conf(const std::string& name) const { return own_.path() + "/conf/facerec/" + name; }
  // A file of the own root with only `key` = `value` (no key when empty).
  std::string write(const std::string& name, const std::string& key,
                    const std::string& value) const {
    std::ofstream out(conf(name));
    out << "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
    if (!key.empty()) out << "<" << key << ">" << value << "</" << key << ">\n";
    out << "</opencv_storage>\n";
    return conf(name);
  }

  Made create(const Family& f, const char* path, int count = 0, const char* const* names = nullptr,
              const double* values = nullptr) {
    void* e = nullptr;
    void* object = f.create(*t_, service_, path, count, names, values, &e);
    if (object) made_.push_back(object);
    const auto [code, text] = takeError(e);
    return {object != nullptr, code, text};
  }

  vud::testing::TempDir bare_;
  vud::testing::TempDir own_;
};

TEST_F(LivenessFactories, EveryEngineKindBuildsUnderItsFilesRoot) {
  for (const Family& f : families()) {
    for (const auto& [kind, file] : f.kinds) {
      SCOPED_TRACE(std::string(f.what) + " " + kind);
      const Made made = create(f, conf(file).c_str());
      EXPECT_TRUE(made.object);
      EXPECT_EQ(made.text, "");
    }
  }
}

TEST_F(LivenessFactories, CheckOrderAndTexts) {
  const double one[] = {1};
  for (const Family& f : families()) {
    SCOPED_TRACE(f.what);
    const char* const key[] = {f.key};
    const std::string valid = conf(f.kinds.front().second);
    const std::string nameless = write("nameless.xml", "", "");
    const std::string wrong = "Error '" + std::string(f.wrong_text) +
                              "', error code: " + hex(f.wrong_code) + "." + ending(f.wrap);
    const std::string negative =
        "Assertion 'overridden_count >= 0' failed, error code: 0x83bb2e68." + ending(f.wrap);
    const std::string no_slash =
        checkText("index >= 0", "no slash in the ini file path", 0x9a9b427f) + ending(f.wrap);
    const struct {
      const char* why;
      Made made;
      uint32_t code;
      std::string text;
    } kCases[] = {
        {"a null path", create(f, nullptr), f.null_code,
         checkText("ini_file != __null",
                   std::string("error creating ") + f.what + ": got NULL instead of file path",
                   f.null_code) +
             ending(f.wrap)},
        {"a bare name of no file: the slash is checked first", create(f, "absent.xml"), 0x9a9b427f,
         no_slash},
        {"no implementation key", create(f, nameless.c_str()), f.wrong_code, wrong},
        {"no implementation key, a negative count", create(f, nameless.c_str(), -1), 0x83bb2e68,
         negative},
        {"a valid name, a negative count", create(f, valid.c_str(), -1), 0x83bb2e68, negative},
        {"an overridden pair named like the key does not name a kind",
         create(f, nameless.c_str(), 1, key, one), f.wrong_code, wrong},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.why);
      EXPECT_FALSE(c.made.object);
      EXPECT_EQ(c.made.code, c.code);
      EXPECT_EQ(c.made.text, c.text);
    }
    // Nor does it change a named kind.
    const Made named = create(f, valid.c_str(), 1, key, one);
    EXPECT_TRUE(named.object) << named.text;
  }

  const Family& ir = families()[1];
  const Made the_one = create(ir, write("ir_the_one.xml", ir.key, "the_one").c_str());
  EXPECT_EQ(the_one.code, 0xe9d5151au);
  EXPECT_EQ(the_one.text,
            "Error 'error creating IRLivenessEstimator: wrong ir_liveness_impl_name'"
            ", error code: 0xe9d5151a." +
                ending(0xc13772f1));
}

// Runs only in the child the next test starts, in the folder that holds
// the files.
TEST(LivenessFactoriesBareName, Child) {
  const char* folder = std::getenv("VUD_LIVENESS_FACTORIES_CHILD");
  if (folder == nullptr) GTEST_SKIP();
  ASSERT_EQ(::chdir(folder), 0);
  auto t = light_shared_ptr<import::DllHandle>::make();
  import::fillEntryTable(*t);
  void* e = nullptr;
  const std::string lib =
      vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT") + "/lib/libonnxruntime.so";
  void* service = t->RorurudAreravo_constructor2(folder, "", lib.c_str(), &e);
  ASSERT_EQ(takeError(e).second, "");
  for (const Family& f : families()) {
    const char* file = f.kinds.front().second;
    SCOPED_TRACE(file);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(f.create(*t, service, file, 0, nullptr, nullptr, &e), nullptr);
    const auto [code, text] = takeError(e);
    EXPECT_EQ(code, 0x9a9b427fu);
    EXPECT_EQ(text, checkText("index >= 0", "no slash in the ini file path", 0x9a9b427f) +
                        ending(f.wrap));
  }
  t->apiObject_destructor(service);
}

TEST(LivenessFactoriesBareName, FailsEvenInTheFilesFolder) {
  const std::string root = vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT");
  ASSERT_FALSE(root.empty());
  const std::string folder = root + "/conf/facerec";
  const vud::testing::TempDir logs;
  const std::string log = logs.file("child.log");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ::setenv("VUD_LIVENESS_FACTORIES_CHILD", folder.c_str(), 1);
  const int status =
      vud::testing::runProgram({self, "--gtest_filter=LivenessFactoriesBareName.Child"}, log);
  ::unsetenv("VUD_LIVENESS_FACTORIES_CHILD");
  std::ifstream in(log);
  const std::string output{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The wrapper's form of the colour-image family: a made cascade, and a
// failure as deze::Error with the check's code.
TEST_F(LivenessFactories, TheClientWrapperMakesTheCascade) {
  const auto service = deze::RorurudAreravo::createService(root_ + "/lib/vardorec.so",
                                                           own_.path() + "/conf/facerec");
  EXPECT_NE(service->createLiveness2DEstimator(deze::Config("liveness_2d_cascade.xml")).get(),
            nullptr);
  write("nameless.xml", "", "");
  try {
    service->createLiveness2DEstimator(deze::Config("nameless.xml"));
    ADD_FAILURE() << "made";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0x10a0ad8bu);
    EXPECT_NE(e.message.find("wrong liveness2d_impl_name"), std::string::npos) << e.message;
  }
}

}  // namespace
}  // namespace deze::facerec::liveness_factories_test
