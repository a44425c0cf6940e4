#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "api/api_object.h"
#include "api/struct_storage.h"
#include "api_object_doubles.h"
#include "cnn/cache_keep_mechanics.h"
#include "deze/dll_handle.h"
#include "deze/stl_wraps.h"
#include "image/image_t.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"
#include "service/rorurud_areravo.h"
#include "standins/standins.h"
#include "vud/data/context.h"
#include "vud/data/json_serializer.h"
#include "vud/modules/processing_block.h"
#include "vud/modules/processing_block_capi.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::c_entries_test {

using deze::import::DllHandle;
using vud::data::context::v2::Context;
using Access = RawSampleTestAccess;

#define TAG_TEXT_(x) #x
#define TAG_TEXT(x) TAG_TEXT_(x)

light_shared_ptr<DllHandle> filledTable() {
  auto table = light_shared_ptr<DllHandle>::make();
  deze::import::fillEntryTable(*table);
  return table;
}

std::string testRoot() {
  const char* root = std::getenv("VUD_ENGINE_TEST_ROOT");
  return root ? root : "";
}
std::string confFile(const std::string& name) { return testRoot() + "/conf/facerec/" + name; }

void* makeService() {
  void* e = nullptr;
  void* service = filledTable()->RorurudAreravo_constructor2((testRoot() + "/conf/facerec").c_str(),
                                                             "", nullptr, &e);
  EXPECT_EQ(e, nullptr);
  return service;
}

// The engine error in `e`, destroyed: its code and text.
std::pair<uint32_t, std::string> takeError(void* e) {
  if (e == nullptr) return {0, ""};
  auto* error = static_cast<apiException*>(static_cast<apiObject*>(e));
  std::pair<uint32_t, std::string> out{error->code, error->message};
  apiObject_destructor(error);
  return out;
}

cv::Mat picture(int width = 640, int height = 480) {
  cv::Mat m(height, width, CV_8UC3);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x)
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 256, y % 256, (x + y) % 256);
  return m;
}

std::vector<cv::Point2f> fdaPoints() {
  std::vector<cv::Point2f> p;
  for (int i = 0; i < 21; ++i) p.emplace_back(280.f + 4 * i, 200.f + 3 * i);
  return p;
}

RawSample frontal() {
  RawSample s;
  Access::image(s) = imaget::ImageT::makeFromMat(picture(), false, true);
  Access::keypoints(s) = vud::fitter::constructFdaKeyPoints(fdaPoints(), {});
  Access::rrect(s) = cv::RotatedRect({320.5f, 245.25f}, {101, 130}, 12);
  Access::angles(s) = {10.5, -4.25, 2.125};
  Access::score(s) = 0.875f;
  Access::id(s) = 42;
  Access::frameId(s) = 11;
  return s;
}

RawSample profile(RawSampleImpl::SampleType type) {
  RawSample s = frontal();
  Access::type(s) = type;
  Access::keypoints(s) = vud::fitter::VudKeyPoints();
  return s;
}

void collect(void* stream, const void* data, size_t size) {
  static_cast<std::string*>(stream)->append(static_cast<const char*>(data), size);
}
void readNothing(void*, void*, size_t) {}

// ---- the table

TEST(CEntries, TheFilledSlotsAreExactlyTheBuiltEntries) {
  const auto table = filledTable();
  std::vector<std::string> empty;
  int slots = 0;
#define SLOT(name, result, params) \
  ++slots;                         \
  if (table->name == nullptr) empty.push_back(#name);
  DEZE_C_ENTRIES(SLOT, SLOT)
#undef SLOT
  EXPECT_EQ(slots, 191);
  EXPECT_EQ(empty, std::vector<std::string>{});
  // The exported family over Context trees: every row of it is filled.
  int exported = 0;
#define EXPORTED(name, result, params)                                                        \
  {                                                                                           \
    const std::string n = #name;                                                              \
    if (n.rfind("VUDContext_", 0) == 0 || n.rfind("VUDException_", 0) == 0 ||                 \
        n == "VUDProcessingBlock_processContext" || n == "VUDProcessingBlock_destroyBlock" || \
        n == "VUDProcessingBlock_getException")                                               \
      exported += table->name != nullptr;                                                     \
  }
  DEZE_C_ENTRIES(EXPORTED, EXPORTED)
#undef EXPORTED
  EXPECT_EQ(exported, 41);
}

TEST(CEntries, AnEntryIsALocalSymbolWithTheBuildTag) {
  const std::string tag = TAG_TEXT(DEZE_BUILD_TAG);
  ASSERT_EQ(tag.size(), 32u);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("nm '" + self + "'").c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string symbols;
  std::array<char, 65536> chunk{};
  size_t n = 0;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0)
    symbols.append(chunk.data(), n);
  EXPECT_NE(symbols.find(" t __" + tag + "_facerec_v3_RawSample_getID\n"), std::string::npos);
  EXPECT_EQ(symbols.find(" T __" + tag + "_facerec_v3_"), std::string::npos);
}

// Arguments for a call whose only faults are the ones asked for: the object
// first, `out` as the last argument, null at `null_at`, non-null scratch
// for every other pointer, a function that does nothing for every callback,
// zero for numbers.
template <typename R, typename... P>
R doNothing(P...) {
  if constexpr (!std::is_void_v<R>) return R{};
}
template <typename R, typename... P>
auto nothingFor(R (*)(P...)) {
  return &doNothing<R, P...>;
}
alignas(16) unsigned char scratch[1 << 16];

constexpr size_t kNoNull = ~size_t{0};

template <typename T>
T argument(void* object, size_t index, size_t count, size_t null_at, void** out) {
  if constexpr (std::is_same_v<T, void**>) {
    return index + 1 == count ? out : reinterpret_cast<void**>(scratch);
  } else if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
    return nothingFor(T{});
  } else if constexpr (std::is_pointer_v<T>) {
    if (index == null_at) return nullptr;
    if (index == 0 && object) return reinterpret_cast<T>(object);
    return reinterpret_cast<T>(scratch);
  } else {
    return T{};
  }
}

template <typename R, typename... P, size_t... I>
void callWithArguments(R (*entry)(P...), void* object, size_t null_at, void** out,
                       std::index_sequence<I...>) {
  entry(argument<P>(object, I, sizeof...(P), null_at, out)...);
}
template <typename R, typename... P>
void callWithNullOut(R (*entry)(P...), void* object) {
  callWithArguments(entry, object, kNoNull, nullptr, std::index_sequence_for<P...>());
}
// The error the call left in a fresh out-parameter.
template <typename R, typename... P>
std::pair<uint32_t, std::string> callWithNullAt(R (*entry)(P...), void* object, size_t null_at) {
  void* e = nullptr;
  callWithArguments(entry, object, null_at, &e, std::index_sequence_for<P...>());
  return takeError(e);
}
template <typename R, typename... P>
constexpr bool reportsThroughItsLastArgument(R (*)(P...)) {
  return std::is_same_v<std::tuple_element_t<sizeof...(P) - 1, std::tuple<P...>>, void**>;
}

std::string nullText(const std::string& argument, const std::string& entry) {
  return "Error 'null " + argument + " given to " + entry +
         "', error code: 0x9b7c4d15. wrap code: 0x9b7c4d15. sdk version: 3.22.2.";
}

TEST(CEntries, ANullOutParameterIsRaisedAndNothingElseHappens) {
  const auto log = std::make_shared<standins::CallLog>();
  const auto kinds = standins::installRecording(log);
  const auto table = filledTable();
  void* service = makeService();
  ASSERT_NE(service, nullptr);
  RawSample sample = frontal();
  std::memset(scratch, 0, sizeof scratch);
  int called = 0;
#define CALL(name, result, params)                                                          \
  {                                                                                         \
    const std::string n = #name;                                                            \
    void* object = n.rfind("RorurudAreravo_", 0) == 0 ? service                             \
                   : n.rfind("RawSample_", 0) == 0    ? static_cast<apiObject*>(&sample)    \
                                                      : nullptr;                               \
    const bool family = object || n.rfind("InternalImageBuffer_", 0) == 0 ||                \
                        n.rfind("RawImage_", 0) == 0 || n == "get_version";                 \
    if (family && n.rfind("RorurudAreravo_constructor", 0) == 0) object = nullptr;          \
    if (family) {                                                                           \
      SCOPED_TRACE(n);                                                                      \
      ++called;                                                                             \
      const std::string what = n == "RorurudAreravo_ProcessingBlock_createProcessingBlock"  \
                                   ? "out_api_exception"                                    \
                                   : "out_exception";                                       \
      try {                                                                                 \
        callWithNullOut(table->name, object);                                               \
        ADD_FAILURE() << "nothing raised";                                                  \
      } catch (const vud::utils::rassert::Error& e) {                                       \
        EXPECT_EQ(e.code, 0xf5c088dbu);                                                     \
        EXPECT_STREQ(e.what(),                                                              \
                     ("Assertion '" + what + "' failed, error code: 0xf5c088db.").c_str()); \
      }                                                                                     \
    }                                                                                       \
  }
#define SKIP(name, result, params)
  DEZE_C_ENTRIES(CALL, SKIP)
#undef CALL
#undef SKIP
  // The service family without its processing-block maker, the sample
  // family, the buffers and conversions, the cache switch.
  EXPECT_EQ(called, 25 + 21 + 5);
  EXPECT_EQ(log->calls(), std::vector<std::string>{});
  EXPECT_EQ(log->created, 0);
  table->apiObject_destructor(service);
}

// Every entry whose first argument is an object handle (all but the
// constructors, the version, the cache switch, the buffers and conversions,
// the entries without an out-parameter, and the exported family over
// Context trees, whose error handles are of a kind of their own).
TEST(CEntries, EveryForwarderReportsANullHandleUnderItsName) {
  const auto log = std::make_shared<standins::CallLog>();
  const auto kinds = standins::installRecording(log);
  const auto table = filledTable();
  std::memset(scratch, 0, sizeof scratch);
  int reported = 0;
#define CALL(name, result, params)                                                            \
  {                                                                                           \
    const std::string n = #name;                                                              \
    const bool handle_less =                                                                  \
        n.rfind("RorurudAreravo_constructor", 0) == 0 || n == "get_version" ||                \
        n == "RorurudAreravo_toggleAlgorithmsCacheKepp" ||                                    \
        n.rfind("InternalImageBuffer_", 0) == 0 || n.rfind("RawImage_", 0) == 0 ||            \
        n.rfind("VUD", 0) == 0;                                                               \
    if (!handle_less && reportsThroughItsLastArgument(table->name)) {                         \
      SCOPED_TRACE(n);                                                                        \
      ++reported;                                                                             \
      const auto [code, text] = callWithNullAt(table->name, nullptr, 0);                      \
      EXPECT_EQ(code, 0x9b7c4d15u);                                                           \
      EXPECT_EQ(text, nullText(n.rfind("RawSample_", 0) == 0 ? "face sample" : "handle", n)); \
    }                                                                                         \
  }
#define SKIP(name, result, params)
  DEZE_C_ENTRIES(CALL, SKIP)
#undef CALL
#undef SKIP
  EXPECT_EQ(reported, 131);
  EXPECT_EQ(log->calls(), std::vector<std::string>{});
  EXPECT_EQ(log->created, 0);
}

TEST(CEntries, NullSamplesAndArgumentsAreReportedBeforeTheObjectIsCalled) {
  ASSERT_FALSE(testRoot().empty());
  const auto log = std::make_shared<standins::CallLog>();
  const auto kinds = standins::installRecording(log);
  const auto t = filledTable();
  void* service = makeService();
  std::memset(scratch, 0, sizeof scratch);
  std::vector<void*> objects;
  const auto keep = [&](void* object, void* e) {
    EXPECT_NE(object, nullptr) << takeError(e).second;
    objects.push_back(object);
    return object;
  };
  const auto made = [&](auto create, const char* file) {
    void* e = nullptr;
    return keep(create(service, confFile(file).c_str(), &e), e);
  };
  const auto madeE = [&](auto create, const char* file) {
    void* e = nullptr;
    return keep(create(service, confFile(file).c_str(), 0, nullptr, nullptr, &e), e);
  };
  void* e = nullptr;
  void* liveness = keep(t->RorurudAreravo_createLivenessEstimator(service, &e), e);
  void* recognizer = keep(
      t->RorurudAreravo_createRecognizer2(service, confFile("recording_recognizer.xml").c_str(), 0,
                                          nullptr, nullptr, 1, 1, 0, &e),
      e);
  void* quality = made(t->RorurudAreravo_createQualityEstimator, "recording_quality.xml");
  void* face_quality =
      made(t->RorurudAreravo_createFaceQualityEstimator, "recording_face_quality.xml");
  void* age_gender = made(t->RorurudAreravo_createAgeGenderEstimator, "recording_age_gender.xml");
  void* emotions = made(t->RorurudAreravo_createEmotionsEstimator, "recording_emotions.xml");
  void* depth =
      made(t->RorurudAreravo_createDepthLivenessEstimator, "recording_depth_liveness.xml");
  void* ir = madeE(t->RorurudAreravo_createIRLivenessEstimatorE, "recording_ir_liveness.xml");
  void* liveness_2d =
      madeE(t->RorurudAreravo_createLiveness2DEstimatorE, "recording_liveness_2d.xml");
  void* attributes =
      madeE(t->RorurudAreravo_createFaceAttributesEstimator, "recording_face_attributes.xml");
  RawSample sample = frontal();
  const size_t calls = log->calls().size();

  struct Case {
    const char* entry;
    std::function<std::pair<uint32_t, std::string>()> call;
    const char* argument;  // what was null
  };
#define SAMPLE_AT_1(name, object)                                            \
  {                                                                          \
#name, [&] { return callWithNullAt(t->name, object, 1); }, "face sample" \
  }
  const Case cases[] = {
      SAMPLE_AT_1(DepthLivenessEstimator_estimateLiveness, depth),
      SAMPLE_AT_1(IRLivenessEstimator_estimateLiveness, ir),
      SAMPLE_AT_1(Liveness2DEstimator_estimateLiveness, liveness_2d),
      SAMPLE_AT_1(FaceAttributesEstimator_estimateMaskedFace, attributes),
      SAMPLE_AT_1(FaceAttributesEstimator_estimateEyesOpenness, attributes),
      SAMPLE_AT_1(AgeGenderEstimator_estimateAgeGender, age_gender),
      SAMPLE_AT_1(EmotionsEstimator_estimateEmotions, emotions),
      SAMPLE_AT_1(QualityEstimator_estimateQuality, quality),
      SAMPLE_AT_1(FaceQualityEstimator_estimateQuality, face_quality),
      SAMPLE_AT_1(LivenessEstimator_addSample, liveness),
      SAMPLE_AT_1(Recognizer_processing, recognizer),
      {"RawSample_getFaceCutRectangle",
       [&] {
         return callWithNullAt(t->RawSample_getFaceCutRectangle, static_cast<apiObject*>(&sample),
                               2);
       },
       "corners"},
      {"RorurudAreravo_ProcessingBlock_createProcessingBlock",
       [&] {
         return callWithNullAt(t->RorurudAreravo_ProcessingBlock_createProcessingBlock, service, 1);
       },
       "context"},
  };
#undef SAMPLE_AT_1
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto [code, text] = c.call();
    EXPECT_EQ(code, 0x9b7c4d15u);
    EXPECT_EQ(text, nullText(c.argument, c.entry));
  }
  EXPECT_EQ(log->calls().size(), calls);

  // An overridden parameter without a name is refused, not skipped.
  const char* const names[] = {"a", nullptr};
  const double values[] = {1, 2};
  void* capturer = t->RorurudAreravo_createCapturerE(
      service, confFile("recording_capturer.xml").c_str(), 2, names, values, &e);
  EXPECT_EQ(capturer, nullptr);
  EXPECT_EQ(takeError(e),
            std::make_pair(0xa0514d3cu, std::string("Assertion 'overridden_keys[i]' failed, "
                                                    "error code: 0xa0514d3c. wrap code: "
                                                    "0x7c7b4c95. sdk version: 3.22.2.")));
  EXPECT_EQ(log->created, static_cast<int>(objects.size()));

  for (void* object : objects) t->apiObject_destructor(object);
  t->apiObject_destructor(service);
}

// ---- forwarders over the recording stand-ins

TEST(CEntries, ForwardersFillTheShortFormsDefaults) {
  ASSERT_FALSE(testRoot().empty());
  const auto log = std::make_shared<standins::CallLog>();
  const auto kinds = standins::installRecording(log);
  const auto t = filledTable();
  void* service = makeService();
  const std::string root = testRoot() + "/conf/facerec/../../";
  void* e = nullptr;

  const auto tracking = reinterpret_cast<deze::import::TrackingFunc>(0x1000);
  const auto created = reinterpret_cast<deze::import::TrackingFunc>(0x2000);
  const auto match = reinterpret_cast<deze::import::MatchFoundFunc>(0x3000);
  const auto lost = reinterpret_cast<deze::import::TrackingFunc>(0x4000);
  const std::string worker_file = confFile("recording_video_worker.xml");
  const std::string recognizer_file = confFile("recording_recognizer.xml");
  void* vw = t->RorurudAreravo_createVideoWorker(service, tracking, created, match, lost,
                                                 worker_file.c_str(), 0, nullptr, nullptr,
                                                 recognizer_file.c_str(), 1, 2, 3, &e);
  ASSERT_NE(vw, nullptr);
  EXPECT_EQ(log->last("create VideoWorker"),
            standins::callText("create VideoWorker", worker_file.c_str(), root.c_str(), "[]",
                               tracking, created, match, lost, nullptr, recognizer_file.c_str(),
                               "[]", 1, 2, 3, false, 0.0f, 0.0f, 0, 0));

  const unsigned char pixels[4] = {};
  t->VideoWorker_addVideoFrame(vw, pixels, 640, 480, 2, 3, &e);
  EXPECT_EQ(log->last("addVideoFrame"),
            standins::callText("addVideoFrame", pixels, 640, 480, 2, false, -1, -1, -1, -1, 3,
                               uint64_t{0xFFFFFFFFFFFFFFFF}));
  t->VideoWorker_addVideoFrameWithTimestamp_with_crop(vw, pixels, 64, 48, 2, 5, 1, 2, 300, 200, 3,
                                                      77, &e);
  EXPECT_EQ(log->last("addVideoFrame"), standins::callText("addVideoFrame", pixels, 64, 48, 2, true,
                                                           1, 2, 300, 200, 3, uint64_t{77}));
  t->VideoWorker_toggleProcessing(vw, 3, 7, &e);
  EXPECT_EQ(log->last("toggleSomething"), "toggleSomething(3, 1)");
  t->VideoWorker_toggleProcessing(vw, 3, 0, &e);
  EXPECT_EQ(log->last("toggleSomething"), "toggleSomething(3, 2)");
  EXPECT_EQ(e, nullptr);
  t->apiObject_destructor(vw);

  void* recognizer = t->RorurudAreravo_createRecognizer2(service, recognizer_file.c_str(), 0,
                                                         nullptr, nullptr, 1, 1, 0, &e);
  ASSERT_NE(recognizer, nullptr);
  std::istringstream stored("t");
  deze::stl_wraps::WrapIStreamImpl source(stored);
  const auto load = [&] {
    return t->Recognizer_loadTemplate(recognizer,
                                      static_cast<deze::stl_wraps::WrapIStream*>(&source),
                                      &deze::stl_wraps::WrapIStream::read_func, &e);
  };
  void* t1 = load();
  void* t2 = load();
  ASSERT_NE(t1, nullptr);
  ASSERT_NE(t2, nullptr);
  double plain[3] = {}, v2[4] = {};
  t->Recognizer_verifyMatch(recognizer, t1, t2, &plain[0], &plain[1], &plain[2], &e);
  const std::string plain_call = log->last("verifyMatch");
  t->Recognizer_verifyMatch_v2(recognizer, t1, t2, &v2[0], &v2[1], &v2[2], &v2[3], &e);
  EXPECT_EQ(log->last("verifyMatch"), plain_call);
  EXPECT_EQ((std::vector<double>(plain, plain + 3)), (std::vector<double>(v2, v2 + 3)));

  int64_t ids[2] = {};
  float distances[2] = {}, far[2] = {}, frr[2] = {}, scores[2] = {};
  const void* queries[] = {t1};
  void* index = t->Recognizer_createIndex(recognizer, 1, queries, 1, &e);
  ASSERT_NE(index, nullptr);
  t->Recognizer_search(recognizer, 1, 1, queries, index, 2, ids, distances, far, frr, &e);
  EXPECT_EQ(log->last("search"), standins::callText("search", true, uint64_t{1}, index, int64_t{2},
                                                    ids, distances, far, frr, nullptr));
  t->Recognizer_search_v2(recognizer, 1, 1, queries, index, 2, ids, distances, far, frr, scores,
                          &e);
  EXPECT_EQ(log->last("search"), standins::callText("search", true, uint64_t{1}, index, int64_t{2},
                                                    ids, distances, far, frr, scores));
  EXPECT_EQ(e, nullptr);
  for (void* object : {index, t1, t2}) t->apiObject_destructor(object);
  t->apiObject_destructor(recognizer);

  const std::string depth_file = confFile("recording_depth_liveness.xml");
  void* depth = t->RorurudAreravo_createDepthLivenessEstimator(service, depth_file.c_str(), &e);
  ASSERT_NE(depth, nullptr);
  EXPECT_EQ(
      log->last("create DepthLivenessEstimator"),
      standins::callText("create DepthLivenessEstimator", depth_file.c_str(), root.c_str(), "[]"));
  t->apiObject_destructor(depth);

  void* capturer = t->RorurudAreravo_createCapturerE(
      service, confFile("recording_capturer.xml").c_str(), 0, nullptr, nullptr, &e);
  ASSERT_NE(capturer, nullptr);
  const auto samples = +[](void*, void* const*, int) {};
  t->Capturer_capture_raw_image(capturer, pixels, 64, 48, 2, nullptr, samples, &e);
  EXPECT_EQ(log->last("capture"), standins::callText("capture", pixels, 64, 48, 2, false, -1, -1,
                                                     -1, -1, nullptr, samples));
  t->apiObject_destructor(capturer);
  EXPECT_EQ(e, nullptr);

  // A refused stream pair is raised: the out-parameter keeps what it held.
  const size_t calls = log->calls().size();
  void* untouched = &e;
  try {
    t->RorurudAreravo_loadRawSample(service, nullptr, nullptr, &untouched);
    ADD_FAILURE() << "nothing raised";
  } catch (const vud::utils::rassert::Error& error) {
    EXPECT_EQ(error.code, 0x1bd8dccc);
    EXPECT_STREQ(error.what(), "Assertion 'stream' failed, error code: 0x1bd8dccc.");
  }
  EXPECT_EQ(untouched, static_cast<void*>(&e));
  EXPECT_EQ(log->calls().size(), calls);
  t->apiObject_destructor(service);
}

TEST(CEntries, TheCacheSwitchOffPrunesEveryRegisteredCache) {
  const auto pruned = std::make_shared<std::atomic<int>>(0);
  static int first = 0, second = 0;
  vud::utils::CacheKeepMechanics::registerCache(&first, [pruned] { ++*pruned; });
  vud::utils::CacheKeepMechanics::registerCache(&second, [pruned] { ++*pruned; });
  const bool was = vud::utils::CacheKeepMechanics::keepCacheEnabled();
  const auto t = filledTable();
  void* e = &e;
  t->RorurudAreravo_toggleAlgorithmsCacheKepp(1, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_TRUE(vud::utils::CacheKeepMechanics::keepCacheEnabled());
  e = &e;
  t->RorurudAreravo_toggleAlgorithmsCacheKepp(0, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_FALSE(vud::utils::CacheKeepMechanics::keepCacheEnabled());
  EXPECT_EQ(*pruned, 2);
  if (was) vud::utils::CacheKeepMechanics::enableCacheKeep();
}

// ---- the face-sample family end to end

void keepFloats(void* user, const float* values, int count) {
  static_cast<std::vector<float>*>(user)->assign(values, values + count);
}

TEST(CEntries, SampleEntriesAnswerAsTheSampleItself) {
  const auto t = filledTable();
  const cv::Mat frame = picture();
  for (const auto type :
       {RawSampleImpl::SAMPLE_TYPE_FRONTAL, RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE,
        RawSampleImpl::SAMPLE_TYPE_RIGHT_PROFILE}) {
    SCOPED_TRACE(type);
    RawSample s = type == RawSampleImpl::SAMPLE_TYPE_FRONTAL ? frontal() : profile(type);
    void* h = static_cast<apiObject*>(&s);
    apiException* own = nullptr;
    void* e = nullptr;

    // Values and failure codes equal the sample's own.
    const auto code = [](auto* error) {
      const uint32_t c =
          error ? static_cast<apiException*>(static_cast<apiObject*>(error))->code : 0;
      apiObject_destructor(static_cast<apiObject*>(error));
      return c;
    };
    int rect[4] = {}, own_rect[4] = {};
    t->RawSample_getRectangle(h, &rect[0], &rect[1], &rect[2], &rect[3], &e);
    s.getRectangle(own_rect[0], own_rect[1], own_rect[2], own_rect[3], &own);
    EXPECT_EQ(code(e), code(own));
    EXPECT_EQ(std::vector<int>(rect, rect + 4), std::vector<int>(own_rect, own_rect + 4));
    EXPECT_EQ(t->RawSample_getID(h, &e), 42);
    EXPECT_EQ(t->RawSample_getType(h, &e), type);
    EXPECT_EQ(t->RawSample_getFrameID(h, &e), 11);
    EXPECT_EQ(t->RawSample_getScore(h, &e), 0.875f);
    EXPECT_EQ(t->RawSample_hasOriginalImage(h, &e), 0);
    EXPECT_EQ(code(e), 0u);
    float angles[3] = {}, own_angles[3] = {};
    t->RawSample_getAngles(h, &angles[0], &angles[1], &angles[2], &e);
    s.getAngles(own_angles[0], own_angles[1], own_angles[2], &own);
    EXPECT_EQ(code(e), code(own));
    EXPECT_EQ(std::vector<float>(angles, angles + 3),
              std::vector<float>(own_angles, own_angles + 3));
    float corners[8] = {}, own_corners[8] = {};
    t->RawSample_getFaceCutRectangle(h, 0, corners, &e);
    s.getFaceCutRectangle(0, own_corners, &own);
    EXPECT_EQ(code(e), code(own));
    EXPECT_EQ(std::vector<float>(corners, corners + 8),
              std::vector<float>(own_corners, own_corners + 8));

    // Saves and cuts: the same bytes and the same failures.
    const auto same = [&](const char* what, auto through_entry, auto own_call) {
      SCOPED_TRACE(what);
      std::string bytes;
      void* error = nullptr;
      through_entry(&bytes, &error);
      std::ostringstream own_bytes;
      deze::stl_wraps::WrapOStreamImpl out(own_bytes);
      apiException* own_error = nullptr;
      own_call(out, &own_error);
      EXPECT_EQ(bytes, own_bytes.str());
      const uint32_t own_code = own_error ? own_error->code : 0;
      apiObject_destructor(own_error);
      EXPECT_EQ(takeError(error).first, own_code);
    };
    same(
        "save", [&](std::string* b, void** err) { t->RawSample_save(h, b, collect, 1, err); },
        [&](auto& out, apiException** err) { s.save(out, 1, false, 0, 0, 1, err); });
    same(
        "save without image",
        [&](std::string* b, void** err) {
          t->RawSample_save_without_image(h, b, collect, 2, 3, 0.5, err);
        },
        [&](auto& out, apiException** err) { s.save(out, -1, true, 2, 3, 0.5, err); });
    same(
        "cut",
        [&](std::string* b, void** err) {
          int w = 0, hh = 0;
          t->RawSample_cutFaceImage(h, b, collect, &w, &hh, -1, 2, 0, err);
        },
        [&](auto& out, apiException** err) {
          int w = 0, hh = 0;
          s.cutFaceImage(out, w, hh, -1, 2, 0, err);
        });
    same(
        "cut from the caller's frame",
        [&](std::string* b, void** err) {
          t->RawSample_cutFaceImage_original_raw_image(h, frame.data, 640, 480, 2, b, collect, -1,
                                                       0, err);
        },
        [&](auto& out, apiException** err) {
          s.cutFaceImage2(frame.data, 640, 480, 2, false, -1, -1, -1, -1, out, -1, 0, err);
        });
    same(
        "cut from a window of the caller's frame",
        [&](std::string* b, void** err) {
          t->RawSample_cutFaceImage_original_raw_image_with_crop(
              h, frame.data, 640, 480, 2, 3, 0, 0, 640, 480, b, collect, -1, 0, err);
        },
        [&](auto& out, apiException** err) {
          s.cutFaceImage2(frame.data, 640, 480, 2, true, 0, 0, 640, 480, out, -1, 0, err);
        });

    void* smaller = t->RawSample_downscaleToPreferredSize(h, &e);
    ASSERT_NE(smaller, nullptr) << takeError(e).second;
    EXPECT_EQ(t->RawSample_getID(smaller, &e), 42);
    t->apiObject_destructor(smaller);
    EXPECT_EQ(code(e), 0u);

    // The Context form: a profile sample has none, and its Context is freed
    // (LeakSanitizer sees a leak otherwise).
    void* context = t->RawSample_toContext(h, &e);
    if (type == RawSampleImpl::SAMPLE_TYPE_FRONTAL) {
      ASSERT_NE(context, nullptr);
      EXPECT_EQ(e, nullptr);
      std::unique_ptr<Context> owned(static_cast<Context*>(context));
      Context own_context;
      s.toContext(own_context, &own);
      EXPECT_EQ(vud::data::JSONSerializer::serialize(*owned),
                vud::data::JSONSerializer::serialize(own_context));
    } else {
      EXPECT_EQ(context, nullptr);
      const auto error = takeError(e);
      EXPECT_EQ(error.first, 0x229242c5u);
      const std::string tail = " wrap code: 0x00000000. sdk version: 3.22.2.";
      EXPECT_EQ(error.second.substr(error.second.size() - tail.size()), tail);
    }
  }

  RawSample s = frontal();
  std::string record;
  void* e = nullptr;
  t->RawSample_save_without_image(static_cast<apiObject*>(&s), &record, collect, 0, 0, 1, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(record.size(), 816u);
  std::vector<float> landmarks;
  t->RawSample_getLandmarks(static_cast<apiObject*>(&s), &landmarks, keepFloats, &e);
  EXPECT_EQ(landmarks.size(), 21u * 3);
}

// ---- callback records, templates and template indexes

std::string ending(const char* wrap_code) {
  return std::string(" wrap code: ") + wrap_code + ". sdk version: 3.22.2.";
}

void expectRaised(const std::function<void()>& call, const char* what, uint32_t code) {
  try {
    call();
    ADD_FAILURE() << "nothing raised";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.what(), std::string("Assertion '") + what +
                            "' failed, error code: " + vud::utils::rassert::codeText(code) + ".");
  }
}

TEST(CEntries, RecordEntriesReadTheSlotOrReportItsCheck) {
  const auto t = filledTable();
  StructStorage::Slots slots{};
  // 0x3fe4000000000000 = 4603804719079489536, the bits of 0.625.
  slots[46].integer = 0x3fe4000000000000;
  const StructStorage record(slots);
  const void* h = static_cast<const apiObject*>(&record);
  struct Row {
    const char* entry;
    std::function<std::string(int, void**)> read;  // the value as text
    const char* at_46;
    const char* failed;
    const char* check;
    const char* wrap;
  };
  const Row rows[] = {
      {"StructStorage_get_int64",
       [&](int f, void** e) { return std::to_string(t->StructStorage_get_int64(h, f, e)); },
       "4603804719079489536", "0", "0x9fd23aa9", "0xb2143eeb"},
      {"StructStorage_get_double",
       [&](int f, void** e) { return std::to_string(t->StructStorage_get_double(h, f, e)); },
       "0.625000", "0.000000", "0xd56d796e", "0xd356626d"},
      {"StructStorage_get_pointer",
       [&](int f, void** e) {
         return std::to_string(reinterpret_cast<uintptr_t>(t->StructStorage_get_pointer(h, f, e)));
       },
       "4603804719079489536", "0", "0x3a8aee5f", "0x29298058"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry);
    void* e = &e;
    EXPECT_EQ(row.read(46, &e), row.at_46);
    EXPECT_EQ(e, nullptr);

    EXPECT_EQ(row.read(47, &e), row.failed);
    const auto [code, text] = takeError(e);
    EXPECT_EQ(vud::utils::rassert::codeText(code), row.check);
    EXPECT_EQ(text,
              std::string("Assertion 'field_id >= 0 && field_id < "
                          "deze::StructStorageFields::max_fields_count' failed, error code: ") +
                  row.check + "." + ending(row.wrap));

    expectRaised([&] { row.read(46, nullptr); }, "out_exception", 0xf5c088db);
  }
}

TEST(CEntries, TemplateAndIndexEntriesForwardToTheObject) {
  const auto t = filledTable();
  doubles::TestTemplate templ;
  doubles::TestIndex index(3);
  void* th = static_cast<apiObject*>(&templ);
  void* ih = static_cast<apiObject*>(&index);
  const auto written = [](auto entry, void* object) {
    return [entry, object](void** e) {
      std::string bytes;
      entry(object, &bytes, collect, e);
      return bytes;
    };
  };
  struct Row {
    const char* entry;
    doubles::Calls* object;
    std::function<std::string(void**)> call;  // the result as text
    const char* seen;                         // the object's call
    const char* result;
    const char* wrap;
    const char* failed;
  };
  const Row rows[] = {
      {"Template_getMethodName", &templ, written(t->Template_getMethodName, th), "getMethodName()",
       "Method_6", "0xf97e1f1b", ""},
      {"Template_save", &templ, written(t->Template_save, th), "save()", "template bytes",
       "0x31644799", ""},
      {"TemplatesIndex_getMethodName", &index, written(t->TemplatesIndex_getMethodName, ih),
       "getMethodName()", "Method_6", "0xce9a7eea", ""},
      {"TemplatesIndex_size", &index,
       [&](void** e) { return std::to_string(t->TemplatesIndex_size(ih, e)); }, "size()", "3",
       "0x2404444b", "0"},
      {"TemplatesIndex_at", &index,
       [&](void** e) {
         void* made = t->TemplatesIndex_at(ih, 2, e);
         if (made == nullptr) return std::string("null");
         void* inner = nullptr;
         const std::string bytes = written(t->Template_save, made)(&inner);
         t->apiObject_destructor(made);
         return bytes;
       },
       "at(2)", "template 2", "0xa58ccf7a", "null"},
      {"TemplatesIndex_reserveSearchMemory", &index,
       [&](void** e) {
         t->TemplatesIndex_reserveSearchMemory(ih, 7, e);
         return std::string();
       },
       "reserveSearchMemory(7)", "", "0x712949dc", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry);
    row.object->calls.clear();
    void* e = &e;
    EXPECT_EQ(row.call(&e), row.result);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(row.object->calls, std::vector<std::string>{row.seen});

    row.object->fault = [] { throw std::runtime_error("broken"); };
    EXPECT_EQ(row.call(&e), row.failed);
    const auto [code, text] = takeError(e);
    EXPECT_EQ(vud::utils::rassert::codeText(code), row.wrap);
    EXPECT_EQ(text, "broken" + ending(row.wrap));
    row.object->fault = nullptr;

    row.object->calls.clear();
    expectRaised([&] { row.call(nullptr); }, "out_exception", 0xf5c088db);
    EXPECT_TRUE(row.object->calls.empty());
  }

  // The index goes through unchanged: -1 reaches the object as unsigned and
  // fails its range check, whose code the error keeps.
  void* e = nullptr;
  EXPECT_EQ(t->TemplatesIndex_at(ih, -1, &e), nullptr);
  EXPECT_EQ(index.calls.back(), "at(18446744073709551615)");
  EXPECT_EQ(takeError(e), std::make_pair(0xa5a7e1d6u, std::string("Assertion 'index < size()' "
                                                                  "failed, error code: "
                                                                  "0xa5a7e1d6.") +
                                                          ending("0xa58ccf7a")));
  t->TemplatesIndex_reserveSearchMemory(ih, -1, &e);
  EXPECT_EQ(takeError(e).first, 0x43231da3u);
}

TEST(CEntries, TemplateStreamEntriesRefuseTheirPairBeforeTheObject) {
  const auto t = filledTable();
  doubles::TestTemplate templ;
  doubles::TestIndex index(3);
  void* th = static_cast<apiObject*>(&templ);
  void* ih = static_cast<apiObject*>(&index);
  using Entry = void (*)(void*, void*, deze::import::WriteFunc, void**);
  const struct {
    const char* entry;
    Entry call;
    void* object;
  } entries[] = {{"Template_getMethodName", t->Template_getMethodName, th},
                 {"Template_save", t->Template_save, th},
                 {"TemplatesIndex_getMethodName", t->TemplatesIndex_getMethodName, ih}};
  std::string bytes;
  const struct {
    const char* why;
    void* stream;
    deze::import::WriteFunc write_func;
    const char* what;
    uint32_t code;
  } pairs[] = {{"no stream", nullptr, collect, "stream", 0xd3d44e52},
               {"no function", &bytes, nullptr, "write_func", 0x419bd3eb},
               {"neither: the stream is checked first", nullptr, nullptr, "stream", 0xd3d44e52}};
  for (const auto& entry : entries) {
    for (const auto& pair : pairs) {
      SCOPED_TRACE(std::string(entry.entry) + ", " + pair.why);
      void* e = &e;
      expectRaised([&] { entry.call(entry.object, pair.stream, pair.write_func, &e); }, pair.what,
                   pair.code);
      EXPECT_EQ(e, static_cast<void*>(&e));
    }
  }
  EXPECT_TRUE(templ.calls.empty());
  EXPECT_TRUE(index.calls.empty());
  EXPECT_TRUE(bytes.empty());
}

// ---- engine-owned buffers and conversions

struct Buffer {
  void* object = nullptr;
  int size = 0;
  void* data = nullptr;
  void* handle = nullptr;
  std::pair<uint32_t, std::string> error;
};

Buffer makeBuffer(DllHandle& t, int width, int height, int format) {
  Buffer b;
  void* e = nullptr;
  b.object =
      t.InternalImageBuffer_constructor(width, height, format, &b.size, &b.data, &b.handle, &e);
  b.error = takeError(e);
  return b;
}

TEST(CEntries, BuffersAreZeroFilledAndRefuseBadShapes) {
  const auto t = filledTable();
  for (const auto& [format, size] :
       std::vector<std::pair<int, int>>{{3, 460800}, {2, 921600}, {0, 307200}}) {
    Buffer b = makeBuffer(*t, 640, 480, format);
    ASSERT_NE(b.object, nullptr) << b.error.second;
    EXPECT_EQ(b.size, size);
    const auto* bytes = static_cast<const unsigned char*>(b.data);
    EXPECT_EQ(std::count(bytes, bytes + size, 0), size);
    t->apiObject_destructor(b.object);
  }
  for (const auto& [width, height, format] :
       std::vector<std::tuple<int, int, int>>{{641, 480, 3}, {0, 480, 2}, {640, 480, 5}}) {
    SCOPED_TRACE(width * 10 + format);
    Buffer b = makeBuffer(*t, width, height, format);
    EXPECT_EQ(b.object, nullptr);
    EXPECT_NE(b.error.second.find("RorurudAreravo::createInternalImageBuffer"), std::string::npos);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", b.error.first);
    EXPECT_NE(b.error.second.find(std::string("error code: ") + code), std::string::npos)
        << b.error.second;
    EXPECT_NE(b.error.second.find(" wrap code: 0x8d8886aa. sdk version: 3.22.2."),
              std::string::npos);
  }

  int ints[4];
  void* ptrs[2];
  void* e = nullptr;
  EXPECT_EQ(t->InternalImageBuffer_constructor_from_android_image(
                ints, ints, &ints[0], &ints[1], &ints[2], &ints[3], &ptrs[0], &ptrs[1], &e),
            nullptr);
  auto error = takeError(e);
  EXPECT_EQ(error.first, 0xc2146a80u);
  const std::string tail = " wrap code: 0x415a4117. sdk version: 3.22.2.";
  EXPECT_EQ(error.second.substr(error.second.size() - tail.size()), tail);
  EXPECT_EQ(t->InternalImageBuffer_constructor_from_android_image(
                ints, ints, &ints[0], &ints[1], nullptr, &ints[3], &ptrs[0], &ptrs[1], &e),
            nullptr);
  EXPECT_EQ(takeError(e).first, 0xa4deaa6cu);
}

// A 640 x 480 NV21 frame made by ffmpeg from a test pattern.
std::vector<unsigned char> ffmpegNv21() {
  const std::string path = std::filesystem::temp_directory_path() /
                           ("c-entries-" + std::to_string(::getpid()) + ".nv21");
  const std::string command =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=640x480:rate=1 -frames:v 1 "
      "-pix_fmt nv21 -f rawvideo '" +
      path + "'";
  if (std::system(command.c_str()) != 0) return {};
  std::vector<unsigned char> bytes(640 * 480 * 3 / 2);
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(path.c_str(), "rb"), std::fclose);
  const size_t got = in ? std::fread(bytes.data(), 1, bytes.size(), in.get()) : 0;
  std::filesystem::remove(path);
  return got == bytes.size() ? bytes : std::vector<unsigned char>{};
}

TEST(CEntries, ConversionsOfCameraFrames) {
  const auto t = filledTable();
  const std::vector<unsigned char> nv21 = ffmpegNv21();
  ASSERT_FALSE(nv21.empty());
  void* e = nullptr;

  std::vector<unsigned char> argb(640 * 480 * 4, 7);
  t->RawImage_convertYUV2ARGB(nv21.data(), 640, 480, 3, 0, -1, -1, -1, -1, 0, argb.data(), &e);
  ASSERT_EQ(e, nullptr) << takeError(e).second;
  cv::Mat expected;
  cv::cvtColor(cv::Mat(720, 640, CV_8UC1, const_cast<unsigned char*>(nv21.data())), expected,
               cv::COLOR_YUV2BGRA_NV21);
  const cv::Mat got(480, 640, CV_8UC4, argb.data());
  double worst = 0;
  cv::Mat diff;
  cv::absdiff(expected, got, diff);
  cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
  EXPECT_LE(worst, 4);
  for (size_t i = 3; i < argb.size(); i += 4) ASSERT_EQ(argb[i], 255) << i;

  std::vector<unsigned char> half(320 * 240 * 4 + 16, 7);
  t->RawImage_convertYUV2ARGB(nv21.data(), 640, 480, 3, 0, -1, -1, -1, -1, 1, half.data(), &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(half[320 * 240 * 4], 7);  // 307,200 bytes written, no more
  EXPECT_EQ(half[320 * 240 * 4 - 1], 255);

  std::vector<unsigned char> upright(640 * 480 * 3);
  t->RawImage_convertYUV2RGB(nv21.data(), 640, 480, 3, 0, -1, -1, -1, -1, 0, 0, upright.data(), &e);
  const cv::Mat up(480, 640, CV_8UC3, upright.data());
  const struct {
    int rotation;
    int rows;
    int code;  // -1: unturned
  } turns[] = {{1, 640, cv::ROTATE_90_CLOCKWISE},
               {2, 640, cv::ROTATE_90_COUNTERCLOCKWISE},
               {3, 480, cv::ROTATE_180},
               {7, 480, -1}};
  for (const auto& turn : turns) {
    SCOPED_TRACE("rotation " + std::to_string(turn.rotation));
    std::vector<unsigned char> out(640 * 480 * 3);
    t->RawImage_convertYUV2RGB(nv21.data(), 640, 480, 3, 0, -1, -1, -1, -1, 0, turn.rotation,
                               out.data(), &e);
    EXPECT_EQ(e, nullptr);
    cv::Mat want;
    if (turn.code >= 0)
      cv::rotate(up, want, turn.code);
    else
      want = up;
    EXPECT_EQ(want.rows, turn.rows);
    const cv::Mat have(want.rows, want.cols, CV_8UC3, out.data());
    EXPECT_EQ(cv::norm(want, have, cv::NORM_INF), 0);
  }

  const unsigned char bgra[4] = {10, 20, 30, 40};
  unsigned char rgb[3] = {};
  t->RawImage_convertBGRA88882RGB(bgra, 1, 1, 0, rgb, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ((std::vector<int>{rgb[0], rgb[1], rgb[2]}), (std::vector<int>{30, 20, 10}));

  const cv::Mat bgr = picture(64, 48);
  std::vector<unsigned char> sink(64 * 48 * 4);
  t->RawImage_convertYUV2ARGB(bgr.data, 64, 48, 2, 0, -1, -1, -1, -1, 0, sink.data(), &e);
  EXPECT_EQ(takeError(e).first, 0xeb714bb8u);
  t->RawImage_convertYUV2RGB(bgr.data, 64, 48, 2, 0, -1, -1, -1, -1, 0, 0, sink.data(), &e);
  EXPECT_EQ(takeError(e).first, 0xeb714bb8u);

  // A null result buffer is refused before the frame is read: a null frame
  // would fail otherwise.
  const struct {
    const char* name;
    std::function<void(void**)> call;
    uint32_t code;
  } nulls[] = {
      {"RorurudAreravo::convertYUV2ARGB",
       [&](void** err) {
         t->RawImage_convertYUV2ARGB(nullptr, 64, 48, 3, 0, -1, -1, -1, -1, 0, nullptr, err);
       },
       0xc5cbfd82},
      {"RorurudAreravo::convertYUV2RGB",
       [&](void** err) {
         t->RawImage_convertYUV2RGB(nullptr, 64, 48, 3, 0, -1, -1, -1, -1, 0, 0, nullptr, err);
       },
       0xc5cbfd82},
      {"RorurudAreravo::convertBGRA88882RGB",
       [&](void** err) { t->RawImage_convertBGRA88882RGB(nullptr, 64, 48, 0, nullptr, err); },
       0xc5cbfd83},
  };
  for (const auto& n : nulls) {
    n.call(&e);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", n.code);
    const auto error = takeError(e);
    EXPECT_EQ(error.first, n.code);
    EXPECT_EQ(error.second, std::string("Assertion 'result_buffer' failed (") + n.name +
                                " got NULL result_buffer ), error code: " + code +
                                ". wrap code: 0x217d2c6d. sdk version: 3.22.2.");
  }
}

TEST(CEntries, ConversionsRefuseSizesOutOfRangeBeforeAnyArithmetic) {
  const auto t = filledTable();
  const unsigned char frame[64] = {};
  std::vector<unsigned char> sink(64, 7);
  const int kMax = std::numeric_limits<int>::max();
  const struct {
    int width, height;
    int data_width, data_height;  // with a crop when positive
    const char* why;
  } sizes[] = {
      {-2, 480, 0, 0, "negative width"},
      {640, 0, 0, 0, "no rows"},
      {640, std::numeric_limits<int>::min(), 0, 0, "the most negative height"},
      {kMax, 480, 0, 0, "4 x width overflows int"},
      {1 << 30, 2, 0, 0, "a gigapixel row"},
      {(1 << 16) + 2, 2, 0, 0, "just above the largest side"},
      {64, 48, kMax, 48, "a crop from a frame too wide"},
  };
  const struct {
    const char* caller;
    std::function<void(int, int, int, int, void**)> call;
  } conversions[] = {
      {"RorurudAreravo::convertYUV2ARGB",
       [&](int w, int h, int dw, int dh, void** err) {
         t->RawImage_convertYUV2ARGB(frame, w, h, 3, dw > 0, 0, 0, dw, dh, 0, sink.data(), err);
       }},
      {"RorurudAreravo::convertYUV2RGB",
       [&](int w, int h, int dw, int dh, void** err) {
         t->RawImage_convertYUV2RGB(frame, w, h, 3, dw > 0, 0, 0, dw, dh, 0, 0, sink.data(), err);
       }},
      {"RorurudAreravo::convertBGRA88882RGB",
       [&](int w, int h, int, int, void** err) {
         t->RawImage_convertBGRA88882RGB(frame, w, h, 0, sink.data(), err);
       }},
  };
  for (const auto& conversion : conversions) {
    for (const auto& size : sizes) {
      // That conversion takes no crop.
      if (size.data_width > 0 && std::string(conversion.caller).find("BGRA") != std::string::npos)
        continue;
      SCOPED_TRACE(std::string(conversion.caller) + ": " + size.why);
      void* e = nullptr;
      conversion.call(size.width, size.height, size.data_width, size.data_height, &e);
      EXPECT_EQ(takeError(e), std::make_pair(0x203b15dbu,
                                             std::string("Assertion 'width > 0 && height > 0 && "
                                                         "width <= kMaxSide && height <= "
                                                         "kMaxSide' failed (") +
                                                 conversion.caller +
                                                 " got wrong image size ), error code: "
                                                 "0x203b15db. wrap code: 0x217d2c6d. sdk "
                                                 "version: 3.22.2."));
      EXPECT_EQ(sink, std::vector<unsigned char>(64, 7));
    }
  }
}

void readString(void* stream, void* buffer, size_t size) {
  auto* in = static_cast<std::istringstream*>(stream);
  in->read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
}

TEST(CEntries, AFrameInAnEngineBufferEntersWithoutACopy) {
  const auto t = filledTable();
  void* service = makeService();
  Buffer b = makeBuffer(*t, 640, 480, 2);
  ASSERT_NE(b.object, nullptr);
  const cv::Mat frame = picture();
  std::memcpy(b.data, frame.data, static_cast<size_t>(b.size));

  RawSample face = frontal();
  std::string record;
  void* e = nullptr;
  t->RawSample_save_without_image(static_cast<apiObject*>(&face), &record, collect, 0, 0, 1, &e);
  ASSERT_EQ(e, nullptr);
  std::istringstream in(record);
  void* sample = t->RorurudAreravo_loadRawSampleWithoutImage_raw_image(
      service, &in, readString, b.handle, 640, 480, 2 | 0x8000, 0, -1, -1, -1, -1, 0, 0, 1, &e);
  ASSERT_NE(sample, nullptr) << takeError(e).second;
  int rows = 0, cols = 0, format = -1;
  const void* pixels = nullptr;
  t->RawSample_getOriginalImage(sample, &rows, &cols, &format, &pixels, &e);
  EXPECT_EQ(pixels, b.data);
  EXPECT_EQ(rows, 480);
  EXPECT_EQ(cols, 640);

  void* handle = b.handle;
  t->apiObject_destructor(b.object);
  // The image is shared: the sample still reads the frame.
  t->RawSample_getOriginalImage(sample, &rows, &cols, &format, &pixels, &e);
  EXPECT_EQ(std::memcmp(pixels, frame.data, frame.total() * 3), 0);
  t->apiObject_destructor(sample);

  // The destroyed buffer's handle names nothing any more.
  std::istringstream again(record);
  EXPECT_EQ(t->RorurudAreravo_loadRawSampleWithoutImage_raw_image(service, &again, readString,
                                                                  handle, 640, 480, 2 | 0x8000, 0,
                                                                  -1, -1, -1, -1, 0, 0, 1, &e),
            nullptr);
  const auto error = takeError(e);
  EXPECT_NE(error.second.find("registered_image_handle"), std::string::npos) << error.second;
  t->apiObject_destructor(service);
}

// ---- null arrays

// Every entry that takes an array with a count, given a null array and a
// positive count: refused through the out slot with the check that names
// the array, and nothing read. Recording stand-ins where the check lies in
// the object's public frame, which the stand-ins keep; the manual capturer
// and the factories' own fronts otherwise. (The depth and infrared frames
// and the recogniser overrides of a video worker are refused by the real
// objects, which the stand-ins replace.)
TEST(CEntries, ANullArrayWithAPositiveCountIsRefusedThroughTheOutSlot) {
  ASSERT_FALSE(testRoot().empty());
  const auto log = std::make_shared<standins::CallLog>();
  const auto kinds = standins::installRecording(log);
  const auto t = filledTable();
  void* service = makeService();
  void* e = nullptr;
  const std::string recognizer_file = confFile("recording_recognizer.xml");
  void* recognizer = t->RorurudAreravo_createRecognizer2(service, recognizer_file.c_str(), 0,
                                                         nullptr, nullptr, 1, 1, 0, &e);
  ASSERT_NE(recognizer, nullptr) << takeError(e).second;
  std::istringstream stored("t");
  deze::stl_wraps::WrapIStreamImpl source(stored);
  void* templ = t->Recognizer_loadTemplate(recognizer,
                                           static_cast<deze::stl_wraps::WrapIStream*>(&source),
                                           &deze::stl_wraps::WrapIStream::read_func, &e);
  ASSERT_NE(templ, nullptr);
  const void* queries[] = {templ};
  void* index = t->Recognizer_createIndex(recognizer, 1, queries, 1, &e);
  ASSERT_NE(index, nullptr);
  void* capturer = t->RorurudAreravo_createCapturerE(
      service, confFile("manual_capturer_eyes.xml").c_str(), 0, nullptr, nullptr, &e);
  ASSERT_NE(capturer, nullptr) << takeError(e).second;
  // The recording worker calls none of its caller functions.
  const auto tracking = reinterpret_cast<deze::import::TrackingFunc>(0x1000);
  const auto match = reinterpret_cast<deze::import::MatchFoundFunc>(0x3000);
  void* vw = t->RorurudAreravo_createVideoWorker(
      service, tracking, tracking, match, tracking, confFile("recording_video_worker.xml").c_str(),
      0, nullptr, nullptr, recognizer_file.c_str(), 1, 1, 1, &e);
  ASSERT_NE(vw, nullptr) << takeError(e).second;
  const auto samples = +[](void*, void* const*, int) {};
  const size_t calls = log->calls().size();
  const int created = log->created;

  RawSample face = frontal();
  std::string record;
  t->RawSample_save_without_image(static_cast<apiObject*>(&face), &record, collect, 0, 0, 1, &e);
  ASSERT_EQ(e, nullptr);

  unsigned char pixels[64 * 48 * 4] = {};
  int64_t ids[1];
  float floats[4][1];
  double doubles[4];
  const signed char weights[2] = {};
  int result[1];
  const uint64_t numbers[1] = {1};
  const float thresholds[1] = {0.5f};
  const char* const names[] = {"a"};
  const double values[] = {1};
  const std::string capturer_file = confFile("recording_capturer.xml");
  const std::string worker_file = confFile("recording_video_worker.xml");
  struct Case {
    const char* entry;
    std::function<void(void**)> call;
    const char* expression;  // the check that refused
    uint32_t code;
  };
  const auto override_cases = [&](const char* entry, auto create) {
    return std::vector<Case>{
        {entry, [=](void** err) { create(nullptr, values, err); },
         "overridden_keys || overridden_count == 0", 0x0ab6f60e},
        {entry, [=](void** err) { create(names, nullptr, err); },
         "overridden_values || overridden_count == 0", 0xae3dfb2f},
    };
  };
  std::vector<Case> cases = {
      {"Recognizer_verifyMatch",
       [&](void** err) {
         t->Recognizer_verifyMatch(recognizer, nullptr, templ, &doubles[0], &doubles[1],
                                   &doubles[2], err);
       },
       "template1", 0xab2bbfee},
      {"Recognizer_verifyMatch",
       [&](void** err) {
         t->Recognizer_verifyMatch(recognizer, templ, nullptr, &doubles[0], &doubles[1],
                                   &doubles[2], err);
       },
       "template2", 0x90ac72ef},
      {"Recognizer_verifyMatch_v2",
       [&](void** err) {
         t->Recognizer_verifyMatch_v2(recognizer, nullptr, templ, &doubles[0], &doubles[1],
                                      &doubles[2], &doubles[3], err);
       },
       "template1", 0xab2bbfee},
      {"Recognizer_verifyMatch_v2",
       [&](void** err) {
         t->Recognizer_verifyMatch_v2(recognizer, templ, nullptr, &doubles[0], &doubles[1],
                                      &doubles[2], &doubles[3], err);
       },
       "template2", 0x90ac72ef},
      {"Recognizer_search",
       [&](void** err) {
         t->Recognizer_search(recognizer, 0, 1, queries, nullptr, 1, ids, floats[0], floats[1],
                              floats[2], err);
       },
       "index", 0xccb8fb10},
      {"Recognizer_search_v2",
       [&](void** err) {
         t->Recognizer_search_v2(recognizer, 0, 1, queries, nullptr, 1, ids, floats[0], floats[1],
                                 floats[2], floats[3], err);
       },
       "index", 0xccb8fb10},
      {"Recognizer_search",
       [&](void** err) {
         t->Recognizer_search(recognizer, 0, 1, nullptr, index, 1, ids, floats[0], floats[1],
                              floats[2], err);
       },
       "queries", 0x1f6be093},
      {"Recognizer_search_v2",
       [&](void** err) {
         t->Recognizer_search_v2(recognizer, 0, 1, queries, index, 1, ids, nullptr, floats[1],
                                 floats[2], floats[3], err);
       },
       "results.element_ids && results.distances && results.fars && results.frrs", 0xc2a9f416},
      {"Recognizer_createIndex",
       [&](void** err) { t->Recognizer_createIndex(recognizer, 3, nullptr, 1, err); },
       "templates", 0x2a80221b},
      {"Recognizer_chooseRepresentativeTemplatesSet",
       [&](void** err) {
         t->Recognizer_chooseRepresentativeTemplatesSet(recognizer, nullptr, weights, 2, result, 1,
                                                        err);
       },
       "templates", 0xc88918e3},
      {"Recognizer_chooseRepresentativeTemplatesSet",
       [&](void** err) {
         t->Recognizer_chooseRepresentativeTemplatesSet(recognizer, queries, nullptr, 1, result, 1,
                                                        err);
       },
       "templates_inviolable_flags", 0x940c452f},
      {"Recognizer_chooseRepresentativeTemplatesSet",
       [&](void** err) {
         t->Recognizer_chooseRepresentativeTemplatesSet(recognizer, queries, weights, 1, nullptr,
                                                        1, err);
       },
       "choosen_set_indexes_out", 0x768a8b55},
      {"Capturer_manualCapture_raw_image_points_vector",
       [&](void** err) {
         t->apiObject_destructor(t->Capturer_manualCapture_raw_image_points_vector(
             capturer, pixels, 64, 48, 2, nullptr, 21, err));
       },
       "points", 0xb6c66d2a},
      {"Capturer_manualCapture_raw_image_points_vector_with_crop",
       [&](void** err) {
         t->apiObject_destructor(t->Capturer_manualCapture_raw_image_points_vector_with_crop(
             capturer, pixels, 32, 24, 2, 1, 0, 0, 64, 48, nullptr, 21, err));
       },
       "points", 0xb6c66d2a},
      {"Capturer_manualCapture_encoded_image_points_vector",
       [&](void** err) {
         t->apiObject_destructor(t->Capturer_manualCapture_encoded_image_points_vector(
             capturer, pixels, 16, nullptr, 21, err));
       },
       "points", 0xe2c15684},
      {"Capturer_manualCapture_encoded_image_eyes_points",
       [&](void** err) {
         t->apiObject_destructor(t->Capturer_manualCapture_encoded_image_eyes_points(
             capturer, nullptr, 16, 1, 2, 3, 4, err));
       },
       "data != __null", 0xe4f58948},
      {"Capturer_capture_encoded_image",
       [&](void** err) {
         t->Capturer_capture_encoded_image(capturer, nullptr, 16, nullptr, samples, err);
       },
       "data != __null", 0xe4f58948},
      {"Capturer_capture_raw_image",
       [&](void** err) {
         t->Capturer_capture_raw_image(capturer, nullptr, 64, 48, 2, nullptr, samples, err);
       },
       "image_data", 0xdacf2a5b},
      {"RorurudAreravo_loadRawSampleWithoutImage_encoded_image",
       [&](void** err) {
         std::istringstream in(record);
         t->apiObject_destructor(t->RorurudAreravo_loadRawSampleWithoutImage_encoded_image(
             service, &in, readString, nullptr, 16, 0, 0, 1, err));
       },
       "data != __null", 0xe4f58948},
      {"RawImage_convertBGRA88882RGB",
       [&](void** err) {
         t->RawImage_convertBGRA88882RGB(nullptr, 64, 48, 0, pixels, err);
       },
       "data", 0x8b61b65c},
  };
  const char* const database_arrays[] = {"element ids", "person ids", "templates", "thresholds"};
  for (int missing = 0; missing < 4; ++missing) {
    cases.push_back({database_arrays[missing], [&, missing](void** err) {
                       t->VideoWorker_setDatabase(vw, 0, 1, missing == 0 ? nullptr : numbers,
                                                  missing == 1 ? nullptr : numbers,
                                                  missing == 2 ? nullptr : queries,
                                                  missing == 3 ? nullptr : thresholds, err);
                     },
                     "element_ids && person_ids && templates && distance_thresholds",
                     0x6b2d9e42});
  }
  const auto add = [&](std::vector<Case> more) {
    cases.insert(cases.end(), more.begin(), more.end());
  };
  add(override_cases("RorurudAreravo_createCapturerE", [&](auto n, auto v, void** err) {
    t->apiObject_destructor(
        t->RorurudAreravo_createCapturerE(service, capturer_file.c_str(), 1, n, v, err));
  }));
  add(override_cases("RorurudAreravo_createRecognizer2", [&](auto n, auto v, void** err) {
    t->apiObject_destructor(t->RorurudAreravo_createRecognizer2(
        service, recognizer_file.c_str(), 1, n, v, 1, 1, 0, err));
  }));
  add(override_cases("RorurudAreravo_createDepthLivenessEstimatorE", [&](auto n, auto v,
                                                                         void** err) {
    t->apiObject_destructor(t->RorurudAreravo_createDepthLivenessEstimatorE(
        service, confFile("recording_depth_liveness.xml").c_str(), 1, n, v, err));
  }));
  add(override_cases("RorurudAreravo_createIRLivenessEstimatorE", [&](auto n, auto v,
                                                                      void** err) {
    t->apiObject_destructor(t->RorurudAreravo_createIRLivenessEstimatorE(
        service, confFile("recording_ir_liveness.xml").c_str(), 1, n, v, err));
  }));
  add(override_cases("RorurudAreravo_createLiveness2DEstimatorE", [&](auto n, auto v,
                                                                      void** err) {
    t->apiObject_destructor(t->RorurudAreravo_createLiveness2DEstimatorE(
        service, confFile("recording_liveness_2d.xml").c_str(), 1, n, v, err));
  }));
  add(override_cases("RorurudAreravo_createFaceAttributesEstimator", [&](auto n, auto v,
                                                                         void** err) {
    t->apiObject_destructor(t->RorurudAreravo_createFaceAttributesEstimator(
        service, confFile("recording_face_attributes.xml").c_str(), 1, n, v, err));
  }));
  add(override_cases("RorurudAreravo_createVideoWorker", [&](auto n, auto v, void** err) {
    t->apiObject_destructor(t->RorurudAreravo_createVideoWorker(
        service, nullptr, nullptr, nullptr, nullptr, worker_file.c_str(), 1, n, v,
        recognizer_file.c_str(), 1, 1, 1, err));
  }));

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + ": " + c.expression);
    void* err = &err;
    c.call(&err);
    const auto [code, text] = takeError(err);
    EXPECT_EQ(code, c.code) << text;
    const std::string begins = std::string("Assertion '") + c.expression + "' failed";
    EXPECT_EQ(text.rfind(begins, 0), 0u) << text;
    EXPECT_NE(text.find("error code: " + vud::utils::rassert::codeText(c.code) + "."),
              std::string::npos)
        << text;
  }
  // Only the recording worker's own note of setDatabase, made before its
  // public frame runs.
  const std::vector<std::string> after = log->calls();
  for (size_t i = calls; i < after.size(); ++i) EXPECT_EQ(after[i].rfind("setDatabase", 0), 0u);
  EXPECT_EQ(log->created, created);

  for (void* object : {vw, capturer, index, templ, recognizer}) t->apiObject_destructor(object);
  t->apiObject_destructor(service);
}

// ---- the processing library's exported block functions

class CountingBlock : public vud::modules::ProcessingBlock {
 public:
  explicit CountingBlock(std::atomic<int>* deleted) : deleted_(deleted) {}
  ~CountingBlock() override { ++*deleted_; }
  void operator()(Context& data) override {
    const auto had = static_cast<int64_t>(data.size());
    data["ran"] = true;
    data["had"] = had;
  }

 private:
  std::atomic<int>* deleted_;
};

TEST(CEntries, BlockFunctionsRunJsonAndFreeOnce) {
  const auto t = filledTable();
  std::atomic<int> deleted{0};
  void* block = _vud_ProcessingBlock_wrap(new CountingBlock(&deleted));

  char* text = t->VUDProcessingBlock_processSparse(block, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, R"({"had":0,"ran":true})");
  t->vudFreeStr(text);
  text = VUDProcessingBlock_processSparse(block, R"({"a":1})");
  EXPECT_STREQ(text, R"({"a":1,"had":1,"ran":true})");
  vudFreeStr(text);
  EXPECT_THROW(t->VUDProcessingBlock_processSparse(block, "{\"a\":"), std::runtime_error);

  t->vudFreeStr(nullptr);
  t->VUDProcessingBlock_destroy(nullptr);
  EXPECT_EQ(deleted, 0);
  t->VUDProcessingBlock_destroy(block);
  EXPECT_EQ(deleted, 1);
}

// ---- threads

TEST(CEntries, SampleEntriesAndConversionsOnManyThreads) {
  const auto t = filledTable();
  RawSample s = frontal();
  void* h = static_cast<apiObject*>(&s);
  std::string reference;
  void* e = nullptr;
  t->RawSample_save_without_image(h, &reference, collect, 0, 0, 1, &e);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        void* err = nullptr;
        std::string bytes;
        t->RawSample_save_without_image(h, &bytes, collect, 0, 0, 1, &err);
        int x = 0, y = 0, w = 0, hh = 0;
        t->RawSample_getRectangle(h, &x, &y, &w, &hh, &err);
        int cut_w = 0, cut_h = 0;
        std::string cut;
        t->RawSample_cutFaceImage(h, &cut, collect, &cut_w, &cut_h, -1, 2, 0, &err);
        if (bytes != reference || err != nullptr || cut.empty()) ++wrong;
        takeError(err);
      }
    });
    threads.emplace_back([&] {
      Buffer b = makeBuffer(*t, 64, 48, 3);
      std::memset(b.data, 128, static_cast<size_t>(b.size));
      std::vector<unsigned char> out(64 * 48 * 4);
      for (int k = 0; k < 20; ++k) {
        void* err = nullptr;
        t->RawImage_convertYUV2ARGB(b.data, 64, 48, 3, 0, -1, -1, -1, -1, 0, out.data(), &err);
        if (err != nullptr || out[3] != 255) ++wrong;
        takeError(err);
      }
      t->apiObject_destructor(b.object);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace deze::facerec::c_entries_test
