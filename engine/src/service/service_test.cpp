/*
 * Drives the service's constructors, factories and record loaders with good, missing, damaged and
 * misnamed input, and compares the returned objects, error codes and message texts. The table
 * built by fronts() describes the factories, and two sweeping tests walk it; later tests cover
 * what a table row can't express, such as overrides, links and threads. Errors come back through
 * an out-parameter as objects the caller owns, which expectError checks and destroys. Recording
 * kinds from standins take the place of real implementations, and their shared log shows arguments
 * and lifetimes. Paths start from the folder named by VUD_ENGINE_TEST_ROOT.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "capturer/capturer.h"
#include "cnn/adapter_onnx.h"
#include "cnn/cpuflags.h"
#include "deze/stl_wraps.h"
#include "estimators/estimators.h"
#include "image/image_t.h"
#include "liveness/liveness.h"
#include "liveness/liveness_2d.h"
#include "raw_sample_test_access.h"
#include "recognizer/recognizer.h"
#include "sample/raw_sample.h"
#include "service/implementer.h"
#include "service/rorurud_areravo.h"
#include "standins/standins.h"
#include "util/overridden_config.h"
#include "vud/data/context.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/oversized_pictures.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::service_test {

using capi::Implementer;

// The tail a front adds to an error text. The wrap code tells which front converted the error, so
// fronts that share an inner code can still be told apart. Eight padded digits keep a leading
// zero, as in 0x0d33c4f6; the text is 44 characters long and fits the buffer.
std::string ending(uint32_t wrap) {
  char text[64];
  std::snprintf(text, sizeof text, " wrap code: 0x%08x. sdk version: 3.22.2.", wrap);
  return text;
}

// Pads to eight digits, so 0x0b974f35 keeps its zero and matches the messages. Ten characters and
// the terminator fit into 16.
std::string hex(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", code);
  return text;
}

// Text of a failed check that does not name its expression; namedCheckText gives the form that
// does.
std::string checkText(const std::string& message, uint32_t code) {
  return "Assertion failed (" + message + "), error code: " + hex(code) + ".";
}

// The blank before the closing parenthesis belongs to the message. Texts are compared whole, so
// dropping it would fail the fronts that use this form.
std::string namedCheckText(const std::string& expression, const std::string& message,
                           uint32_t code) {
  return "Assertion '" + expression + "' failed (" + message + " ), error code: " + hex(code) + ".";
}

// Checks and destroys the error object.
void expectError(apiException* e, uint32_t code, const std::string& text) {
  // A fatal failure here returns from this helper and not from the calling test, which goes on.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, code) << e->message;
  EXPECT_EQ(e->message, text);
  // The pointer was passed by value, so the caller's copy still holds the destroyed address.
  // Callers don't read it again before the next front call has overwritten it.
  apiObject_destructor(e);
}

// getenv gives null for an unset variable, and building a std::string from null is undefined, so
// an unset root becomes the empty string.
std::string testRoot() {
  const char* root = std::getenv("VUD_ENGINE_TEST_ROOT");
  return root ? root : "";
}

std::string confFile(const std::string& name) { return testRoot() + "/conf/facerec/" + name; }

// A folder of the test's own configuration files, removed afterwards.
class ConfFolder {
 public:
  // The folder is two levels deep, conf/facerec, because the engine root is taken as two levels
  // above a configuration file. The process id keeps test processes running side by side apart;
  // two ConfFolder objects alive in one process would share the folder, and the first one
  // destroyed would remove it for both.
  ConfFolder()
      : dir_(std::filesystem::temp_directory_path() /
             ("engine-fronts-" + std::to_string(::getpid())) / "conf" / "facerec") {
    std::filesystem::create_directories(dir_);
  }
  // Two parents up from conf/facerec is the engine-fronts folder itself, so nothing stays behind
  // in the temporary directory.
  ~ConfFolder() { std::filesystem::remove_all(dir_.parent_path().parent_path()); }

  // An OpenCV file storage with one text entry (none when key is empty).
  std::string write(const std::string& name, const std::string& key, const std::string& value) {
    // A name used twice replaces the earlier file. Key and value go in unescaped, so they must be
    // plain XML text. The stream closes when the function returns, so the file is complete before
    // the caller uses the path.
    const std::string path = (dir_ / name).string();
    std::ofstream out(path);
    out << "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
    if (!key.empty()) out << "<" << key << ">" << value << "</" << key << ">\n";
    // Written in every file, so even one without a key has an entry. The override test reads this
    // 5 back to see that values from the file survive beside overridden ones.
    out << "<standin_number>5</standin_number>\n</opencv_storage>\n";
    return path;
  }
  // No test writes a file of this name, so opening it fails with the system's "No such file or
  // directory".
  std::string missing() const { return (dir_ / "missing.xml").string(); }

 private:
  std::filesystem::path dir_;
};

// A null library path leaves the process-wide ONNX Runtime folder as it was, so tests using this
// service need no OnnxFolderRestore for it.
std::unique_ptr<RorurudAreravo> makeService() {
  return std::make_unique<RorurudAreravo>((testRoot() + "/conf/facerec").c_str(), nullptr);
}

// ---- construction

using Constructor = std::function<void*(const char* conf_dir, const char* dll_path, void** out)>;
// One C constructor reduced to the arguments the tests vary; `wrap` is the code expected at the
// end of its error texts.
struct ConstructorCase {
  const char* name;
  uint32_t wrap;
  Constructor make;
};
const std::vector<ConstructorCase>& constructors() {
  static const std::vector<ConstructorCase> cases = {
      {"constructor2", 0x3a41b0f0,
       [](const char* d, const char* l, void** out) {
         // The string after the directory is given in the first two rows and null in the last two.
         // The same roots and errors are expected of all four, so this argument must not affect
         // them.
         return Implementer::RorurudAreravo_constructor2(d, "second", l, out);
       }},
      {"constructor3", 0x2c55e162,
       [](const char* d, const char* l, void** out) {
         return Implementer::RorurudAreravo_constructor3(nullptr, d, "second", l, out);
       }},
      {"constructor4", 0xc9529453,
       [](const char* d, const char* l, void** out) {
         return Implementer::RorurudAreravo_constructor4(d, nullptr, l, out);
       }},
      {"constructor5", 0x0f307b2a,
       [](const char* d, const char* l, void** out) {
         // `&out` serves as some non-null first argument, where the constructor3 row passes null;
         // the outcome must be the same.
         return Implementer::RorurudAreravo_constructor5(&out, d, nullptr, l, out);
       }},
  };
  return cases;
}

// Puts the process-wide ONNX Runtime folder back after a test.
class OnnxFolderRestore {
 public:
  // Saving in the constructor and restoring in the destructor also covers a test that returns
  // early from a failed ASSERT.
  OnnxFolderRestore() : saved_(vud::cnn::AdapterONNX::onnxDllPath()) {}
  ~OnnxFolderRestore() { vud::cnn::AdapterONNX::setONNXDllPath(saved_); }

 private:
  std::string saved_;
};

TEST(EngineService, ConstructorsTakeTheRootUnnormalisedAndRefuseNull) {
  // The expected root is the directory with "/../../" joined on as text. "conf/" therefore gets a
  // double slash, and nothing is resolved against the file system.
  const struct {
    const char* dir;
    const char* root;
  } roots[] = {{"conf", "conf/../../"},
               {"conf/", "conf//../../"},
               {"/opt/e/conf/facerec", "/opt/e/conf/facerec/../../"}};
  for (const auto& c : constructors()) {
    SCOPED_TRACE(c.name);
    for (const auto& r : roots) {
      // Starts out non-null, its own address, so the null check below proves that a successful
      // constructor clears it.
      void* out = &out;
      void* service = c.make(r.dir, nullptr, &out);
      ASSERT_NE(service, nullptr);
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(Implementer::RorurudAreravo_engineRoot(service), r.root);
      apiObject_destructor(static_cast<apiObject*>(service));
    }
    void* out = nullptr;
    EXPECT_EQ(c.make(nullptr, nullptr, &out), nullptr);
    // The check's own code is the error's code, while the constructor's wrap code appears in the
    // tail of the text.
    expectError(static_cast<apiException*>(out), 0x4fc4b5b9,
                "Assertion 'conf_dir' failed, error code: 0x4fc4b5b9." + ending(c.wrap));
    try {
      // No out-parameter means no place for an error object, so the failed check leaves the C
      // entry as a C++ exception, without the wrap tail.
      c.make("conf", nullptr, nullptr);
      ADD_FAILURE() << "a null out-parameter passed";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, 0xf5c088dbu);
      EXPECT_STREQ(e.what(), "Assertion 'out_exception' failed, error code: 0xf5c088db.");
    }
  }
}

TEST(EngineService, LibraryPathSetsTheOnnxFolderAndNullKeepsIt) {
  // Declared before the services, so it is destroyed last and puts the folder back after
  // everything else in the test is done.
  const OnnxFolderRestore restore;
  void* out = nullptr;
  // The library need not exist: the folder is cut from the path text and keeps its last slash, so
  // "/opt/engine/lib/libengine.so" gives "/opt/engine/lib/".
  void* first = Implementer::RorurudAreravo_constructor2("conf", nullptr,
                                                         "/opt/engine/lib/libengine.so", &out);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(vud::cnn::AdapterONNX::onnxDllPath(), "/opt/engine/lib/");
  // A null library path must not reset the folder that the first service, still alive, has set.
  void* second = Implementer::RorurudAreravo_constructor3(nullptr, "conf", nullptr, nullptr, &out);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(vud::cnn::AdapterONNX::onnxDllPath(), "/opt/engine/lib/");
  apiObject_destructor(static_cast<apiObject*>(first));
  apiObject_destructor(static_cast<apiObject*>(second));
}

TEST(EngineService, ProcessorCheckNamesEachMissingFeature) {
  EXPECT_EQ(RorurudAreravo::checkSSE(), 0);  // no x86 detection here, as on the target
  vud::cpuflags::Flags flags;
  // Features up to ssse3 are switched on, so the message has to list the remaining two in this
  // order. The whole text is compared, and an extra name would fail as well.
  flags.x86 = flags.mmx = flags.sse = flags.sse2 = flags.sse3 = flags.ssse3 = true;
  try {
    RorurudAreravo::checkSSE(flags);
    ADD_FAILURE() << "passed";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0x0c90c870u);
    EXPECT_EQ(e.message, checkText("there are some flags that ruzode require but CPU does not "
                                   "support: sse4_1 sse4_2",
                                   0x0c90c870));
  }
  flags.sse4_1 = flags.sse4_2 = true;
  EXPECT_EQ(RorurudAreravo::checkSSE(flags), 0);
}

// ---- version

TEST(EngineService, VersionIsWrittenOnceAndNullStreamsAreConverted) {
  // Counts calls as well as bytes, because the version has to arrive in a single write.
  struct Sink {
    int calls = 0;
    std::string bytes;
  } sink;
  // Captures nothing and finds its Sink through the opaque stream pointer, which get_version hands
  // back as the first argument.
  const Implementer::WriteFunc write = [](void* stream, const void* data, size_t size) {
    auto* s = static_cast<Sink*>(stream);
    ++s->calls;
    // The length comes from `size`; the data is not assumed to end in a null character.
    s->bytes.append(static_cast<const char*>(data), size);
  };
  void* out = &out;
  Implementer::get_version(&sink, write, &out);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(sink.calls, 1);
  // This entry writes "3.22.02", while the error tails say "3.22.2". The two spellings are
  // compared separately and must not be unified.
  EXPECT_EQ(sink.bytes, std::string("3.22.02"));

  Implementer::get_version(nullptr, write, &out);
  expectError(static_cast<apiException*>(out), 0xd3d44e52,
              "Assertion 'stream' failed, error code: 0xd3d44e52." + ending(0x790d5848));
  Implementer::get_version(&sink, nullptr, &out);
  expectError(static_cast<apiException*>(out), 0x419bd3eb,
              "Assertion 'write_func' failed, error code: 0x419bd3eb." + ending(0x790d5848));
  // Still 1: the refused calls wrote nothing to the sink, not even the one that was given a valid
  // stream.
  EXPECT_EQ(sink.calls, 1);
}

// ---- factories

using Create = std::function<apiObject*(const RorurudAreravo&, const char* path, apiException**)>;

// What one factory is expected to do. Rows are filled by position, so a new field belongs at the
// end with a default value; put anywhere else, it would shift the values of the existing rows.
struct FrontCase {
  const char* what;
  // Ends the front's error texts, and is also the error's code when what was thrown carries no
  // code of its own, such as a std exception.
  uint32_t wrap;
  const char* file;    // the recording kind's file; null: the factory takes none
  const char* key;     // the implementation name's key; null: names no kind
  const char* listed;  // a listed name not built yet, or null
  // Code and text for a null path.
  uint32_t null_code;
  const char* null_text;
  // Code for a file that can't be opened, and equally for one that opens but is no configuration
  // file.
  uint32_t open_code;
  // Code and text for a file whose implementation name is unknown. Both stay empty in rows without
  // a key, where there is no name to get wrong.
  uint32_t wrong_code;
  const char* wrong_text;
  // Calls the factory with arguments fixed by the row; only the path and the error slot vary. Rows
  // whose factory takes no file ignore the path.
  Create create;
  bool own_texts = false;  // its failure texts are checked by its own tests
  // Files of the test root whose kinds the engine builds.
  std::vector<const char*> built = {};
  bool plain_wrong = false;     // a wrong name is a plain error, not a failed check
  bool nameless_built = false;  // the engine builds the one kind of a nameless front
};

// "a" appears twice on purpose. The recorded list keeps both entries, "[a=1, b=2, a=3]", while a
// lookup must give the later value, 3.
const char* const kNames[] = {"a", "b", "a"};
const double kValues[] = {1, 2, 3};

// The static table is built once and lives to the end of the process, so tests may keep pointers
// to its rows, as the cut-file test does.
const std::vector<FrontCase>& fronts() {
  static const std::vector<FrontCase> cases = {
      {"Recognizer", 0x0d33c4f6, "recording_recognizer.xml", "recognizer_impl_name", nullptr,
       0x6aa6b247, "error creating Recognizer: got NULL instead of file path", 0x2e5d42a1,
       0xd3924289, "error creating Recognizer: wrong recognizer_impl_name",
       [](const RorurudAreravo& s, const char* p, apiException** e) -> apiObject* {
         // 3 is the length of both arrays, kNames and kValues, here and in the other rows that
         // pass them.
         return s.createRecognizer(p, 3, kNames, kValues, 1, 1, 0, e);
       },
       true},
      {"Capturer", 0x7c7b4c95, "recording_capturer.xml", "capturer_impl_name", nullptr,
       0x9281c888,
       "error creating Capturer: got NULL instead of the path to the configuration file",
       0x6b1ae8c5, 0xe69124c7, "error creating Capturer: wrong capturer_impl_name",
       [](const RorurudAreravo& s, const char* p, apiException** e) -> apiObject* {
         return s.createCapturer(p, 3, kNames, kValues, e);
       }},
      {"QualityEstimator",
       0xddf87638,
       "recording_quality.xml",
       "quality_impl_name",
       nullptr,
       0x9629a81b,
       "error creating QualityEstimator: got NULL instead of file path",
       0x19e44b65,
       0xa2d8b9fb,
       "error creating QualityEstimator: wrong quality_impl_name",
       [](const RorurudAreravo& s, const char* p, apiException** e) -> apiObject* {
         return s.createQualityEstimator(p, e);
       },
       false,
       {"quality_iso_v3.xml"},
       true},
      {"FaceQualityEstimator",
       0xd4f5c8c1,
       "recording_face_quality.xml",
       "face_quality_impl_name",
       nullptr,
       0x55c4de62,
       "error creating FaceQualityEstimator: got NULL instead of file path",
       0xb0c1475c,
       0x906320af,
       "error creating FaceQualityEstimator: wrong face_quality_impl_name",
       [](const RorurudAreravo& s, const char* p, apiException** e) -> apiObject* {
         return s.createFaceQualityEstimator(p, e);
       },
       false,
       {"face_quality.xml"},
       true},
      {"AgeGenderEstimator",
       0x8ed54cc7,
       "recording_age_gender.xml",
       "age_gender_impl_name",
       nullptr,
       0x91fac723,
       "error creating AgeGenderEstimator: got NULL instead of the path to the configuration "
       "file",
       0xddb81683,
       0x2557cb75,
       "error creating AgeGenderEstimator: wrong age_gender_impl_name",
       [](const RorurudAreravo& s, const char* p, apiException** e) -> apiObject* {
         return s.createAgeGenderEstimator(p, e);
       },
       false,
       {},
       true},
      {"EmotionsEstimator", 0x8b488828, "recording_emotions.xml", "emotion_impl_name", nullptr,
       0xbfdf28a7, "error creating EmotionsEstimator: got NULL instead of file path", 0x56e14ccd,
       0x85fedeb4, "error creating EmotionsEstimator: wrong emotion_impl_name",
       [](const RorurudAreravo& s, const char* p, apiException** e) -> apiObject* {
         return s.createEmotionsEstimator(p, e);
       }},
      {"FaceAttributesEstimator",
       0x9ffca5fc,
       "recording_face_attributes.xml",
       nullptr,
       nullptr,
       0x7431d6f6,
       "error creating FaceAttributesEstimator: got NULL instead of file path",
       0x78256dde,
       0,
       nullptr,
       [](const RorurudAreravo& s, const char* p, apiException** e) -> apiObject* {
         // This front has no implementation key, so a file can't name a wrong kind and the row's
         // wrong_code stays 0.
         return s.createFaceAttributesEstimator(p, 3, kNames, kValues, e);
       },
       false,
       {"eyes_v1.xml"}},
      {"LivenessEstimator",
       0x44112df0,
       nullptr,
       nullptr,
       nullptr,
       0,
       nullptr,
       0,
       0,
       nullptr,
       [](const RorurudAreravo& s, const char*, apiException** e) -> apiObject* {
         // Takes no file, so the path is ignored and the row's file codes are 0. Its last flag,
         // nameless_built, sends it to the branch that expects a real object.
         return s.createLivenessEstimator(e);
       },
       false,
       {},
       false,
       true},
      {"DepthLivenessEstimator", 0x44076bb6, "recording_depth_liveness.xml",
       "depth_liveness_impl_name", nullptr, 0xe2e45994,
       "error creating DepthLivenessEstimator: got NULL instead of file path", 0x0b974f35,
       0xbac9c89e, "error creating DepthLivenessEstimator: wrong depth_liveness_impl_name",
       [](const RorurudAreravo& s, const char* p, apiException** e) -> apiObject* {
         return s.createDepthLivenessEstimator(p, 3, kNames, kValues, e);
       }},
      {"IRLivenessEstimator", 0xc13772f1, "recording_ir_liveness.xml", "ir_liveness_impl_name",
       nullptr, 0xbee0ee40, "error creating IRLivenessEstimator: got NULL instead of file path",
       0x5c76ed07, 0xe9d5151a, "error creating IRLivenessEstimator: wrong ir_liveness_impl_name",
       [](const RorurudAreravo& s, const char* p, apiException** e) -> apiObject* {
         return s.createIRLivenessEstimator(p, 3, kNames, kValues, e);
       }},
      {"Liveness2DEstimator",
       0x4dc56626,
       "recording_liveness_2d.xml",
       "liveness_2d_impl_name",
       nullptr,
       0xb47faae6,
       "error creating Liveness2DEstimator: got NULL instead of file path",
       0x5c76ed07,
       0x10a0ad8b,
       "error creating Liveness2DEstimator: wrong liveness2d_impl_name",
       [](const RorurudAreravo& s, const char* p, apiException** e) -> apiObject* {
         // The open code of this row equals that of IRLivenessEstimator; the wrap code in the tail
         // is what separates the two errors.
         return s.createLiveness2DEstimator(p, 3, kNames, kValues, e);
       },
       false,
       {"liveness_2d_the_one.xml", "liveness_2d_the_two.xml", "liveness_2d_cascade.xml"}},
      {"CameraCalibrator",
       0x85a5a97d,
       nullptr,
       nullptr,
       nullptr,
       0,
       nullptr,
       0,
       0,
       nullptr,
       [](const RorurudAreravo& s, const char*, apiException** e) -> apiObject* {
         return s.createCameraCalibrator(e);
       },
       false,
       {},
       false,
       true},
      {"VideoWorker", 0xd5802f51, "recording_video_worker.xml", "video_worker_impl_name",
       nullptr, 0x55a46f96,
       "error creating VideoWorker: got NULL instead of video_worker file path", 0xfdce632b,
       0x628918ef, "error creating VideoWorker: wrong video_worker_impl_name",
       [](const RorurudAreravo& s, const char* p, apiException** e) -> apiObject* {
         // Beside the worker's file: the same engine root.
         const std::string recognizer =
             p ? std::string(p).substr(0, std::string(p).rfind('/') + 1) + "recognizer.xml"
               : confFile("recording_recognizer.xml");
         // Entries the worker's object requires; nothing calls them here.
         const auto entry = reinterpret_cast<VideoWorker::TrackingCallback>(0x1000);
         // The callback addresses are not functions and would crash if called. They merely have to
         // be non-null.
         const auto match = reinterpret_cast<VideoWorker::MatchFoundCallback>(0x3000);
         // The recognizer's path is derived from the worker's because files from different engine
         // roots are refused with 0x9684a171. Cutting after the last slash turns
         // "/t/conf/facerec/cut.xml" into "/t/conf/facerec/recognizer.xml". A null worker path
         // falls back to the test root's recording file.
         return s.createVideoWorker(entry, entry, match, entry, nullptr, p, 3, kNames, kValues,
                                    recognizer.c_str(), 0, nullptr, nullptr, 1, 1, 1, false, 0, 0,
                                    0, 0, e);
       },
       // Its own texts are the video worker service rows'.
       true},
  };
  return cases;
}

TEST(EngineService, EveryFactoryFront) {
  // Stops at once when the variable is unset; otherwise paths would start at "/conf/facerec" and
  // each row would fail for a reason that hides the cause.
  ASSERT_FALSE(testRoot().empty());
  ConfFolder folder;
  const auto service = makeService();
  for (const auto& f : fronts()) {
    SCOPED_TRACE(f.what);
    // The capturer's, the quality fronts', the face attributes' and the
    // liveness fronts name the expressions of their opening checks; the
    // capturer's reports a wrong name as a plain error.
    const std::string what = f.what;
    // Chooses between the two message forms. A front absent from this list is held to the form
    // without an expression.
    const bool named = what == "Capturer" || what == "FaceAttributesEstimator" ||
                       what == "QualityEstimator" || what == "FaceQualityEstimator" ||
                       what == "DepthLivenessEstimator" || what == "IRLivenessEstimator" ||
                       what == "Liveness2DEstimator";
    const auto opening = [&](const char* expression, const std::string& message, uint32_t code) {
      return named ? namedCheckText(expression, message, code) : checkText(message, code);
    };
    apiException* e = nullptr;
    if (f.file && !f.own_texts) {
      EXPECT_EQ(f.create(*service, nullptr, &e), nullptr);
      // GCC and Clang define NULL as __null, and the expected expression text shows the macro
      // already expanded.
      expectError(e, f.null_code,
                  opening("ini_file != __null", f.null_text, f.null_code) + ending(f.wrap));

      const std::string missing = folder.missing();
      EXPECT_EQ(f.create(*service, missing.c_str(), &e), nullptr);
      // The missing path is part of the message, and the system's error text follows it, so this
      // also checks that the error number survives until the message is made.
      expectError(e, f.open_code,
                  opening("file_storage.isOpened()",
                          std::string("error creating ") + f.what + ": ini file '" + missing +
                              "' not opened. System error description: No such file or "
                              "directory",
                          f.open_code) +
                      ending(f.wrap));
    }
    if (f.key && !f.own_texts) {
      const std::string unknown = folder.write("unknown.xml", f.key, "no_such_kind");
      EXPECT_EQ(f.create(*service, unknown.c_str(), &e), nullptr);
      // An unknown name has two forms. For the Capturer the text begins "Error 'error creating
      // Capturer: wrong capturer_impl_name', error code: 0xe69124c7."; the EmotionsEstimator,
      // neither named nor plain_wrong, gives "Assertion failed (error creating EmotionsEstimator:
      // wrong emotion_impl_name), error code: 0x85fedeb4."
      expectError(e, f.wrong_code,
                  (named || f.plain_wrong ? "Error '" + std::string(f.wrong_text) +
                                                "', error code: " + hex(f.wrong_code) + "."
                                          : checkText(f.wrong_text, f.wrong_code)) +
                      ending(f.wrap));
    }
    // A listed name, or the one kind of a front that names none.
    if (f.nameless_built) {
      // The empty path is harmless here: the rows with nameless_built set ignore it.
      apiObject* object = f.create(*service, "", &e);
      ASSERT_NE(object, nullptr) << e->message;
      EXPECT_EQ(e, nullptr);
      apiObject_destructor(object);
    } else if (f.listed || (!f.key && f.built.empty())) {
      const std::string unbuilt = f.listed ? folder.write("unbuilt.xml", f.key, f.listed)
                                           : folder.write("unbuilt.xml", "", "");
      EXPECT_EQ(f.create(*service, unbuilt.c_str(), &e), nullptr);
      expectError(e, f.wrap,
                  std::string(f.what) + " implementation '" + (f.listed ? f.listed : "default") +
                      "' is not in this build" + ending(f.wrap));
    }

    for (const char* built : f.built) {
      SCOPED_TRACE(built);
      // Model keys are process-wide and loaded for this one creation. They are cleared before the
      // ASSERT below, which could return from the test and leave them in place for later ones.
      vud::modules::model_keys::loadFile(testRoot() + "/keys.json");
      apiObject* object = f.create(*service, confFile(built).c_str(), &e);
      vud::modules::model_keys::clear();
      ASSERT_NE(object, nullptr) << e->message;
      EXPECT_EQ(e, nullptr);
      apiObject_destructor(object);
    }

    const auto log = std::make_shared<standins::CallLog>();
    {
      // The braces bound the life of `kinds`, so each front installs the recording kinds afresh
      // with a log of its own, after its real kinds have been tried.
      const auto kinds = standins::installRecording(log);
      const std::string file = f.file ? confFile(f.file) : "";
      // A stray non-null value, so the null check after the call proves that a successful factory
      // clears the error slot.
      e = reinterpret_cast<apiException*>(&e);
      apiObject* object = f.create(*service, file.c_str(), &e);
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(log->created, 1);
      // Exactly one object was created, and its creation is the first call in the log. Its text
      // opens with the front's name and a parenthesis, so a front wired to another kind is caught.
      const std::string creation = log->calls().at(0);
      EXPECT_EQ(creation.rfind(std::string("create ") + f.what + "(", 0), 0u) << creation;
      if (f.file) {
        // The implementation receives the engine root as text: the folder of the configuration
        // file with "/../../" added and not resolved.
        EXPECT_NE(creation.find("\"" + testRoot() + "/conf/facerec/../../\""), std::string::npos)
            << creation;
      }
      // Checked before and after the destructor call: the object must stay alive until its caller
      // releases it, and be destroyed exactly once.
      EXPECT_EQ(log->destroyed, 0);
      apiObject_destructor(object);
      EXPECT_EQ(log->destroyed, 1);
    }
  }
}

// The committed configuration files (the test root's and the folders named
// in VUD_COMMITTED_CONF_DIRS, ':' between them).
std::vector<std::filesystem::path> committedConfigurationFiles() {
  // Gathers the .xml files lying directly in each folder, without going into subfolders, in
  // whatever order the file system lists them.
  std::vector<std::filesystem::path> files;
  std::string dirs = testRoot() + "/conf/facerec";
  if (const char* more = std::getenv("VUD_COMMITTED_CONF_DIRS")) dirs += std::string(":") + more;
  std::istringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    // A folder that does not exist, or an empty name from a doubled ':', makes the iterator throw.
    // The test then fails instead of quietly covering fewer files.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() == ".xml") files.push_back(entry.path());
    }
  }
  return files;
}

// A file cut short (a full disk, a copy broken off) must never end the
// process: OpenCV's XML reader dereferences null on some cuts, such as one
// right after an attribute's '='. Each committed file, cut at every offset
// of its first 64 bytes and at 32 more up to its last '>' (so that no cut
// is whole), goes to the factory whose implementation key it holds, to
// every factory that takes a file when it holds none; each refuses it as no
// configuration file.
TEST(EngineService, EveryCommittedConfigurationFileCutShortIsRefused) {
  const std::vector<std::filesystem::path> files = committedConfigurationFiles();
  // Guards against passing without work, for instance when the folders hold few or no .xml files.
  ASSERT_GT(files.size(), 100u);
  ConfFolder folder;
  const auto service = makeService();
  // One path is rewritten for every cut, which keeps the temporary folder at a single file.
  const std::string cut_path = folder.write("cut.xml", "", "");
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    // Read in binary so that offsets are true byte offsets. The extra parentheses round the first
    // iterator keep the line from being parsed as a function declaration.
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeping `end` bytes drops the last '>', so even the longest possible cut leaves the final
    // tag open.
    const size_t end = whole.rfind('>');
    ASSERT_NE(end, std::string::npos);
    std::vector<const FrontCase*> targets;
    for (const auto& f : fronts()) {
      // Searches for the opening tag, so a key's name occurring merely as text inside the file
      // does not select a front.
      if (f.file && f.key && whole.find("<" + std::string(f.key) + ">") != std::string::npos) {
        targets.push_back(&f);
      }
    }
    // No key found: the file goes to each front that takes one, including FaceAttributesEstimator,
    // which has no key and is reached in no other way.
    if (targets.empty()) {
      for (const auto& f : fronts()) {
        if (f.file) targets.push_back(&f);
      }
    }
    std::vector<size_t> cuts;
    for (size_t at = 0; at < std::min<size_t>(64, end); ++at) cuts.push_back(at);
    // Spreads 32 cuts evenly: end = 3300 gives 100, 200 and so on up to 3200. In a shorter file
    // the first ones are lifted to 64, already past the densely cut start: end = 330 gives 64 six
    // times and then 70.
    for (size_t k = 1; k <= 32; ++k) cuts.push_back(std::max<size_t>(64, end * k / 33));
    for (const size_t cut : cuts) {
      // Needed for files whose last '>' lies at or before byte 64, where the lifted cuts would
      // reach it and could leave the file whole.
      if (cut >= end) continue;
      SCOPED_TRACE(cut);
      // The temporary stream is destroyed at the end of this statement, so the bytes are flushed
      // and the file closed before a factory opens it.
      std::ofstream(cut_path, std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
      for (const FrontCase* f : targets) {
        SCOPED_TRACE(f->what);
        apiException* e = nullptr;
        apiObject* object = f->create(*service, cut_path.c_str(), &e);
        EXPECT_EQ(object, nullptr);
        // Reached with an object only after the check above has failed; it is released so that the
        // remaining cuts run without a leak.
        if (object != nullptr) apiObject_destructor(object);
        ASSERT_NE(e, nullptr);
        // A damaged file shares the code of one that can't be opened; the description in the text
        // is what differs.
        EXPECT_EQ(e->code, f->open_code) << e->message;
        EXPECT_NE(e->message.find("' not opened. System error description: not a configuration "
                                  "file"),
                  std::string::npos)
            << e->message;
        apiObject_destructor(e);
      }
    }
  }
}

// Throws what its file's "throw" says: 1 a check error, 2 a std exception,
// 3 an int.
kinds::Scoped installThrower() {
  // The kind stays installed through the returned Scoped object, so the caller has to keep it for
  // as long as the kind is needed.
  return Capturer::installKind("standin_thrower", [](const kinds::ConfigArgs& args) {
    // The value arrives through the override list given to createCapturer; the file the test
    // writes has no "throw" entry.
    switch (args.config.getInt("throw")) {
      case 1:
        throw vud::utils::rassert::Error(0x1234abcd, "check failed");
      case 2:
        throw std::runtime_error("std failure");
      default:
        throw 7;
    }
    // Not reached, since each branch of the switch throws. It gives the lambda its return type,
    // which would otherwise be deduced as void.
    return std::unique_ptr<CapturerImpl>();
  });
}

TEST(EngineService, WhatATestKindThrowsIsConvertedAndTheServiceStaysUsable) {
  ConfFolder folder;
  const auto service = makeService();
  const auto thrower = installThrower();
  const std::string path = folder.write("thrower.xml", "capturer_impl_name", "standin_thrower");
  const struct {
    // A double because override values are doubles; its address is passed below as an array of
    // one.
    double kind;
    // A check error keeps its own code, 0x1234abcd. A std exception and a thrown int carry none,
    // so the front's wrap code is used for them.
    uint32_t code;
    std::string text;
  } cases[] = {
      {1, 0x1234abcd, "check failed" + ending(0x7c7b4c95)},
      {2, 0x7c7b4c95, "std failure" + ending(0x7c7b4c95)},
      {3, 0x7c7b4c95, "Error: '...' exception," + ending(0x7c7b4c95)},
  };
  const char* names[] = {"throw"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    apiException* e = nullptr;
    // The same service takes all three failures in turn, so a state left broken by one would show
    // in the next.
    EXPECT_EQ(service->createCapturer(path.c_str(), 1, names, &c.kind, &e), nullptr);
    expectError(e, c.code, c.text);
  }
  // A file OpenCV cannot read is no configuration file.
  const std::string garbage = folder.write("garbage.xml", "", "");
  // Opening the path again truncates what write() put there, leaving just the unfinished markup.
  std::ofstream(garbage) << "<opencv_storage><unclosed>";
  apiException* e = nullptr;
  EXPECT_EQ(service->createCapturer(garbage.c_str(), 0, nullptr, nullptr, &e), nullptr);
  expectError(e, 0x6b1ae8c5,
              namedCheckText("file_storage.isOpened()",
                             "error creating Capturer: ini file '" + garbage +
                                 "' not opened. System error description: not a configuration "
                                 "file",
                             0x6b1ae8c5) +
                  ending(0x7c7b4c95));

  const auto log = std::make_shared<standins::CallLog>();
  const auto kinds = standins::installRecording(log);
  // After four failures the service must still make an object. `e` holds a destroyed address at
  // this point and is passed merely to be overwritten.
  apiObject* capturer =
      service->createCapturer(confFile("recording_capturer.xml").c_str(), 0, nullptr, nullptr, &e);
  ASSERT_NE(capturer, nullptr);
  apiObject_destructor(capturer);
}

TEST(EngineService, OneServiceServesManyThreadsWhileOthersAreMade) {
  // The constructor threads below change the process-wide folder, so it has to be put back.
  const OnnxFolderRestore restore;
  const auto service = makeService();
  const auto log = std::make_shared<standins::CallLog>();
  const auto kinds = standins::installRecording(log);
  const std::string file = confFile("recording_capturer.xml");
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  // A starting gate: the threads wait on the future until set_value, so they overlap instead of
  // running one after another as they are spawned.
  std::promise<void> start;
  const std::shared_future<void> go = start.get_future().share();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // Captures locals by reference, which holds because the threads are joined before any of those
    // locals goes out of scope.
    threads.emplace_back([&] {
      go.wait();
      for (int i = 0; i < kRounds; ++i) {
        apiException* e = nullptr;
        apiObject* capturer = service->createCapturer(file.c_str(), 0, nullptr, nullptr, &e);
        if (!capturer) ++failures;
        // In each round one of the two pointers is null, so these calls rely on the destructor
        // function accepting null.
        apiObject_destructor(e);
        apiObject_destructor(capturer);
      }
    });
  }
  const char* libraries[] = {"/opt/one/lib/libengine.so", "/opt/two/lib/libengine.so"};
  for (const char* library : libraries) {
    // `library` is copied because the loop variable is gone by the time the thread runs; the other
    // locals outlive the join.
    threads.emplace_back([&, library] {
      go.wait();
      for (int i = 0; i < kRounds; ++i) {
        void* out = nullptr;
        // The service is destroyed as soon as it is made. What matters here is the folder it sets
        // while the capturer threads are working.
        apiObject_destructor(static_cast<apiObject*>(
            Implementer::RorurudAreravo_constructor2("conf", nullptr, library, &out)));
        if (out) ++failures;
        apiObject_destructor(static_cast<apiObject*>(out));
      }
    });
  }
  start.set_value();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // 8 threads times 50 rounds give 400 capturers. The constructor threads make services, which
  // this count leaves out.
  EXPECT_EQ(log->created, kThreads * kRounds);
  EXPECT_EQ(log->destroyed, kThreads * kRounds);
  const std::string folder = vud::cnn::AdapterONNX::onnxDllPath();
  // The thread that wrote last decides, so either folder is right, but a mixture of the two would
  // mean a torn write.
  EXPECT_TRUE(folder == "/opt/one/lib/" || folder == "/opt/two/lib/") << folder;
}

TEST(EngineService, RecognizerFlagsLinksAndOverrides) {
  const auto service = makeService();
  const auto log = std::make_shared<standins::CallLog>();
  const auto kinds = standins::installRecording(log);
  const std::string recording = confFile("recording_recognizer.xml");
  const std::string sdk = testRoot() + "/conf/facerec/../../";
  apiException* e = nullptr;

  // Non-zero is true; the third flag false and depth 0 are the service's.
  apiObject* recognizer =
      service->createRecognizer(recording.c_str(), 3, kNames, kValues, 5, 0, -1, &e);
  ASSERT_NE(recognizer, nullptr);
  apiObject_destructor(recognizer);
  // The flags 5, 0 and -1 arrive as true, false and, after the service's own false, true. The
  // final 0 is the link depth. The overrides stay in the caller's order with the repeated name
  // kept.
  EXPECT_EQ(log->last("create Recognizer"),
            "create Recognizer(\"" + recording + "\", \"" + sdk +
                "\", \"[a=1, b=2, a=3]\", true, false, false, true, 0)");

  recognizer = service->createRecognizer(confFile("recording_method_link.xml").c_str(), 0, nullptr,
                                         nullptr, 1, 1, 0, &e);
  ASSERT_NE(recognizer, nullptr) << e->message;
  apiObject_destructor(recognizer);
  // The link is followed to the recording file: the implementation sees that file's path, not the
  // link's, with depth 1 in place of 0.
  EXPECT_EQ(log->last("create Recognizer"), "create Recognizer(\"" + testRoot() +
                                                "/conf/facerec/recording_recognizer.xml\", \"" +
                                                sdk + "\", \"[]\", true, true, false, false, 1)");

  EXPECT_EQ(service->createRecognizer(confFile("recording_method_link_twice.xml").c_str(), 0,
                                      nullptr, nullptr, 1, 1, 0, &e),
            nullptr);
  // One link is allowed, as the call above shows; this file goes beyond the limit and is refused,
  // which also stops links that would lead round in a circle.
  expectError(e, 0xccb6c76e,
              "Assertion 'max_depth_config_recursion >= recursion_num' failed (Maximum configs "
              "recursion depth reached ), error code: 0xccb6c76e." +
                  ending(0x0d33c4f6));
  // The link name is handled by the front itself, so a test kind may not take it.
  EXPECT_THROW(Recognizer::installKind("method_link", Recognizer::Maker()), std::invalid_argument);
}

TEST(EngineService, OverriddenValuesReachTheKindLastOneWinning) {
  const auto service = makeService();
  // Declared before the probe that writes to it through a captured reference, so it outlives the
  // installed kind.
  std::vector<double> seen;
  const auto probe =
      Liveness2DEstimator::installKind("standin_probe", [&](const kinds::ConfigArgs& args) {
        // Two values come from the overrides and the third from the file, which shows that
        // overriding adds to the file's entries without hiding the rest.
        seen = {args.config.getDouble("a"), args.config.getDouble("b"),
                args.config.getDouble("standin_number")};
        return std::unique_ptr<Liveness2DEstimatorImpl>();
      });
  ConfFolder folder;
  const std::string path = folder.write("probe.xml", "liveness_2d_impl_name", "standin_probe");
  apiException* e = nullptr;
  EXPECT_EQ(service->createLiveness2DEstimator(path.c_str(), 3, kNames, kValues, &e), nullptr);
  // A kind that makes nothing is a failure, not a silent null.
  expectError(e, 0x4dc56626, "Liveness2DEstimator test kind made no object" + ending(0x4dc56626));
  // "a" was given as 1 and later as 3, so 3 is seen; "b" is 2, and the file's own number is 5.
  EXPECT_EQ(seen, (std::vector<double>{3, 2, 5}));
  // "the_one" is refused as a test kind's name, so the engine's own kind can't be replaced by
  // accident.
  EXPECT_THROW(
      Liveness2DEstimator::installKind(
          "the_one", Liveness2DEstimator::Maker([](const kinds::ConfigArgs&) { return nullptr; })),
      std::invalid_argument);
}

TEST(EngineService, VideoWorkerArgumentsAndItsTwoFiles) {
  const auto service = makeService();
  const auto log = std::make_shared<standins::CallLog>();
  const auto kinds = standins::installRecording(log);
  const std::string worker = confFile("recording_video_worker.xml");
  const std::string recognizer = confFile("recording_recognizer.xml");
  // Five different addresses, so two callbacks swapped on their way to the implementation would
  // show up in the recorded call.
  const auto tracking = reinterpret_cast<VideoWorker::TrackingCallback>(0x1000);
  const auto created = reinterpret_cast<VideoWorker::TemplateCreatedCallback>(0x2000);
  const auto match = reinterpret_cast<VideoWorker::MatchFoundCallback>(0x3000);
  const auto lost = reinterpret_cast<VideoWorker::TrackingLostCallback>(0x4000);
  const auto outdated = reinterpret_cast<VideoWorker::StiPersonOutdatedCallback>(0x5000);
  const char* names[] = {"r"};
  const double values[] = {0.5};
  apiException* e = nullptr;
  // The numbers differ from one another for the same reason, and 0.5, 0.25 and 7.5 are exact in
  // binary, which keeps their printed form stable.
  apiObject* vw = service->createVideoWorker(
      tracking, created, match, lost, outdated, worker.c_str(), 0, nullptr, nullptr,
      recognizer.c_str(), 1, names, values, 4, 2, 3, true, 0.25f, 7.5f, 1, 6, &e);
  ASSERT_NE(vw, nullptr);
  apiObject_destructor(vw);
  // The expected text is made by the recorder's own formatter from the same values, so pointers
  // and floats are printed alike on both sides. Worker overrides are "[]", recognizer overrides
  // "[r=0.5]".
  EXPECT_EQ(log->last("create VideoWorker"),
            standins::callText("create VideoWorker", worker.c_str(),
                               (testRoot() + "/conf/facerec/../../").c_str(), "[]", tracking,
                               created, match, lost, outdated, recognizer.c_str(), "[r=0.5]", 4, 2,
                               3, true, 0.25f, 7.5f, 1, 6));

  ConfFolder folder;
  // This file exists, so the refusal below comes from its place: its root is the temporary folder,
  // while the worker's file lies under the test root.
  const std::string elsewhere = folder.write("recognizer.xml", "", "");
  EXPECT_EQ(service->createVideoWorker(nullptr, nullptr, nullptr, nullptr, nullptr, worker.c_str(),
                                       0, nullptr, nullptr, elsewhere.c_str(), 0, nullptr, nullptr,
                                       1, 1, 1, false, 0, 0, 0, 0, &e),
            nullptr);
  expectError(e, 0x9684a171,
              namedCheckText("sdk_path == sdk_path2",
                             "error creating VideoWorker: config files are from different sdk "
                             "directories",
                             0x9684a171) +
                  ending(0xd5802f51));
  // A null recognizer path has a code and text of its own, apart from those for a null worker
  // path.
  EXPECT_EQ(service->createVideoWorker(nullptr, nullptr, nullptr, nullptr, nullptr, worker.c_str(),
                                       0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 1, 1, 1,
                                       false, 0, 0, 0, 0, &e),
            nullptr);
  expectError(e, 0x6c894785,
              namedCheckText("recognizer_ini_file != __null",
                             "error creating VideoWorker: got NULL instead of recognizer file path",
                             0x6c894785) +
                  ending(0xd5802f51));
}

TEST(EngineService, FileKindsAnswerFromTheirFiles) {
  const auto service = makeService();
  const auto log = std::make_shared<standins::CallLog>();
  const auto kinds = standins::installFileKinds(log);
  const RawSample sample;
  apiException* e = nullptr;

  std::unique_ptr<Liveness2DEstimatorImpl> liveness(service->createLiveness2DEstimator(
      confFile("standin_liveness_2d.xml").c_str(), 0, nullptr, nullptr, &e));
  ASSERT_NE(liveness, nullptr);
  int verdict = -1;
  float score = 0;
  liveness->estimateLiveness(sample, verdict, score, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(verdict, 1);
  // 0.875 is exact in binary, so plain equality holds; the same goes for 0.75 and 0.625 below.
  EXPECT_EQ(score, 0.875f);
  liveness.reset(service->createLiveness2DEstimator(
      confFile("standin_liveness_2d_fail.xml").c_str(), 0, nullptr, nullptr, &e));
  ASSERT_NE(liveness, nullptr);
  liveness->estimateLiveness(sample, verdict, score, &e);
  // The verdict was 1 from the call before, so a failing estimate must have written 0 itself.
  EXPECT_EQ(verdict, 0);
  // The text has no wrap tail: the error comes from a method of the finished object, not from a
  // factory front.
  expectError(e, 305419896, "standin liveness failure");

  std::unique_ptr<QualityEstimator> quality(
      service->createQualityEstimator(confFile("standin_quality.xml").c_str(), &e));
  ASSERT_NE(quality, nullptr);
  int q[6] = {};
  // The six outputs come back as 1 to 6, so two of them exchanged would be seen.
  quality->estimateQuality(sample, q[0], q[1], q[2], q[3], q[4], q[5], &e);
  EXPECT_EQ(std::vector<int>(q, q + 6), (std::vector<int>{1, 2, 3, 4, 5, 6}));

  std::unique_ptr<EmotionsEstimator> emotions(
      service->createEmotionsEstimator(confFile("standin_emotions.xml").c_str(), &e));
  ASSERT_NE(emotions, nullptr);
  std::ostringstream bytes;
  deze::stl_wraps::WrapOStreamImpl out(bytes);
  EXPECT_EQ(emotions->estimateEmotions(sample, out, &e), 2);
  // Two entries of eight bytes each: a 4-byte integer followed by a 4-byte float. The return value
  // above counts entries, not bytes.
  ASSERT_EQ(bytes.str().size(), 16u);
  int32_t first = 0;
  float confidence = 0;
  // Copied out with memcpy, since the string's bytes may not be read through an int or float
  // pointer.
  std::memcpy(&first, bytes.str().data(), 4);
  std::memcpy(&confidence, bytes.str().data() + 4, 4);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(confidence, 0.75f);

  std::unique_ptr<FaceAttributesEstimator> attributes(service->createFaceAttributesEstimator(
      confFile("standin_face_attributes.xml").c_str(), 0, nullptr, nullptr, &e));
  ASSERT_NE(attributes, nullptr);
  attributes->estimateMaskedFace(sample, verdict, score, &e);
  EXPECT_EQ(verdict, 1);
  EXPECT_EQ(score, 0.625f);

  // Released by hand, because the pointers would otherwise keep their objects until after the
  // counts are checked.
  liveness.reset();
  quality.reset();
  emotions.reset();
  attributes.reset();
  // Five creations: two liveness estimators, and one each for quality, emotions and face
  // attributes.
  EXPECT_EQ(log->created, 5);
  EXPECT_EQ(log->destroyed, 5);
}

// ---- loaders

cv::Mat loaderPicture() {
  // 48 rows by 64 columns, with a different gradient in each channel so that swapped axes or
  // channels change the picture. The largest values are 63 * 4 = 252, 47 * 5 = 235 and (63 + 47) *
  // 2 = 220, so none wraps round in a byte.
  cv::Mat m(48, 64, CV_8UC3);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 4, y * 5, (x + y) * 2);
  return m;
}

// Fills a sample's members directly through the test access, so the loader tests need no detector
// or model.
RawSample savedFace() {
  using Access = RawSampleTestAccess;
  RawSample s;
  Access::id(s) = 7;
  Access::image(s) = imaget::ImageT::makeFromMat(loaderPicture(), false, true);
  std::vector<cv::Point2f> points;
  // 21 points along a line from (10, 12) to (30, 22), inside the 64 by 48 picture. Their number
  // must match the 21 confidences passed below.
  for (int i = 0; i < 21; ++i) points.emplace_back(10.f + i, 12.f + 0.5f * i);
  Access::keypoints(s) = vud::fitter::constructFdaKeyPoints(points, std::vector<float>(21, 1.f));
  Access::rrect(s) = cv::RotatedRect({20, 30}, {40, 60}, 10);
  return s;
}

// Saves a sample to a string. Callers pass -1 as the format when the picture is left out. A
// failure is reported here, and whatever was written so far is still returned.
std::string record(const RawSample& s, int format, bool without_image) {
  std::ostringstream os;
  deze::stl_wraps::WrapOStreamImpl out(os);
  apiException* e = nullptr;
  s.save(out, format, without_image, 0, 0, 1, &e);
  EXPECT_EQ(e, nullptr);
  return os.str();
}

TEST(EngineService, LoadersReadRecordsBackWithTheirOwnWrapCodes) {
  const auto service = makeService();
  const RawSample face = savedFace();
  // Two records of one face, with and without its picture. Each is good input for one kind of
  // loader and must be refused by the other.
  const std::string with_image = record(face, 1, false);
  const std::string without_image = record(face, -1, true);
  const cv::Mat picture = loaderPicture();
  std::vector<uint8_t> png;
  cv::imencode(".png", picture, png);

  using Load = std::function<RawSampleImpl*(deze::stl_wraps::WrapIStream&, apiException**)>;
  const struct {
    const char* what;
    Load load;
    // References to the strings above, which have to outlive the table.
    const std::string& good;
    const std::string& bad;
    uint32_t bad_code;
    uint32_t wrap;
  } cases[] = {
      {"with image", [&](auto& in, auto** e) { return service->loadRawSample(in, e); }, with_image,
       without_image, 0x2d9f12a5, 0xbaaeef1b},
      {"raw image",
       [&](auto& in, auto** e) {
         // Columns go before rows: the loader takes width and then height, the reverse of the Mat
         // constructor's order.
         return service->loadRawSampleWithoutImage(in, picture.data, picture.cols, picture.rows, 2,
                                                   false, -1, -1, -1, -1, 0, 0, 1, e);
       },
       without_image, with_image, 0x38a1f41f, 0x5c6fb21d},
      {"encoded image",
       [&](auto& in, auto** e) {
         // Here the picture is an encoded PNG with its byte count, and the loader has to find the
         // sides itself.
         return service->loadRawSampleWithoutImage(in, png.data(), static_cast<int>(png.size()), 0,
                                                   0, 1, e);
       },
       without_image, with_image, 0x38a1f41f, 0xfd154c6d},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    apiException* e = nullptr;
    std::istringstream good(c.good);
    deze::stl_wraps::WrapIStreamImpl good_in(good);
    std::unique_ptr<RawSampleImpl> back(c.load(good_in, &e));
    ASSERT_NE(back, nullptr) << e->message;
    const RawSample& sample = RawSample::cast(*back);
    EXPECT_EQ(sample.getID(), 7);
    int rect[4] = {}, face_rect[4] = {};
    sample.getRectangle(rect[0], rect[1], rect[2], rect[3], &e);
    face.getRectangle(face_rect[0], face_rect[1], face_rect[2], face_rect[3], &e);
    EXPECT_EQ(e, nullptr);
    // Compared with the face that was saved, so the expected rectangle follows from the sample and
    // is not written down twice.
    EXPECT_EQ(std::vector<int>(rect, rect + 4), std::vector<int>(face_rect, face_rect + 4));
    // Points of the loaded sample on the original picture must equal the points the face was built
    // with, so saving and loading moved nothing.
    EXPECT_EQ(sample.getKeypointsOnOriginal().getAllCvPoints3D(),
              face.getKeypoints().getAllCvPoints3D());

    std::istringstream bad(c.bad);
    deze::stl_wraps::WrapIStreamImpl bad_in(bad);
    EXPECT_EQ(c.load(bad_in, &e), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.bad_code);
    const std::string tail = ending(c.wrap);
    // The raw and the encoded loader refuse with the same code, 0x38a1f41f, so the tail is what
    // shows that each one used its own wrap code.
    EXPECT_EQ(e->message.substr(e->message.size() - tail.size()), tail);
    apiObject_destructor(e);
  }
}

// A record whose picture is `picture`: the start label, the image type, the
// byte count and the bytes, then the geometry of `record`.
std::string withPicture(const std::string& record, const std::vector<unsigned char>& picture,
                        uint32_t type) {
  uint32_t count = 0;
  // The byte count of the old picture sits at offset 8, behind the 4-byte label and the 4-byte
  // type. The record must therefore have been saved with its picture.
  std::memcpy(&count, record.data() + 8, 4);
  std::string out = record.substr(0, 4);
  for (const uint32_t value : {type, static_cast<uint32_t>(picture.size())}) {
    // Writes the lowest byte first: type 16 becomes the bytes 16, 0, 0, 0.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
  }
  out.append(picture.begin(), picture.end());
  // The three header fields take 12 bytes, so the geometry starts right behind the old picture:
  // with a count of 500 it begins at offset 512.
  return out + record.substr(12 + count);
}

// Both loaders read the picture's sides before decoding it.
TEST(EngineService, LoadersRefuseOversizedPicturesUnderTheirWrapCodes) {
  const auto service = makeService();
  const RawSample face = savedFace();
  const std::string with_image = record(face, 0, false);
  const std::string without_image = record(face, -1, true);
  const std::vector<unsigned char> jpeg = vud::testing::oversizedJpeg();
  const std::vector<unsigned char> png = vud::testing::oversizedPng();
  const std::string jpeg_record = withPicture(with_image, jpeg, 0);
  const std::string png_record = withPicture(with_image, png, 16);
  // The record stays small although its header claims a huge picture, so the refusal can't come
  // from the number of bytes.
  EXPECT_LT(jpeg_record.size(), 1200u);

  using Load = std::function<RawSampleImpl*(deze::stl_wraps::WrapIStream&, apiException**)>;
  const auto fromRecord = [&](auto& in, auto** e) { return service->loadRawSample(in, e); };
  const auto onto = [&](const std::vector<unsigned char>& picture) -> Load {
    // `picture` is itself a reference, so the capture refers to the caller's vector and stays
    // valid after `onto` returns, as long as that vector lives.
    return [&service, &picture](auto& in, auto** e) {
      return service->loadRawSampleWithoutImage(in, picture.data(),
                                                static_cast<int>(picture.size()), 0, 0, 1, e);
    };
  };
  const struct {
    const char* what;
    Load load;
    const std::string& bytes;
    // The reader named at the start of the message; it differs between a picture inside the record
    // and one handed in beside it.
    const char* caller;
    const char* sides;
    uint32_t wrap;
  } cases[] = {
      {"a JPEG in the record", fromRecord, jpeg_record, "RawSample::load", "JPEG", 0xbaaeef1b},
      {"a PNG in the record", fromRecord, png_record, "RawSample::load", "PNG", 0xbaaeef1b},
      {"a JPEG given", onto(jpeg), without_image, "RorurudAreravo::loadRawSampleWithoutImage",
       "JPEG", 0xfd154c6d},
      {"a PNG given", onto(png), without_image, "RorurudAreravo::loadRawSampleWithoutImage", "PNG",
       0xfd154c6d},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream bytes(c.bytes);
    deze::stl_wraps::WrapIStreamImpl in(bytes);
    apiException* e = nullptr;
    EXPECT_EQ(c.load(in, &e), nullptr);
    // 32768 x 32768 is 1073741824 pixels, 16 times the bound of 67108864. All four cases share the
    // code, and the caller, the format name and the wrap code tell them apart.
    expectError(e, 0x6d1c3e57,
                namedCheckText("width * height <= 67108864",
                               std::string(c.caller) + ": the header gives a " + c.sides +
                                   " picture of 32768 x 32768 pixels, above the bound of 67108864 "
                                   "pixels",
                               0x6d1c3e57) +
                    ending(c.wrap));
  }
}

}  // namespace deze::facerec::service_test
