#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
  void* service = filledTable()->RorurudAreravo_constructor2(
      (testRoot() + "/conf/facerec").c_str(), "", nullptr, &e);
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
  // The objects other parts of the engine build: their slots stay null.
  std::vector<std::string> expected = {
      "StructStorage_get_int64", "StructStorage_get_double", "StructStorage_get_pointer",
      "TemplatesIndex_getMethodName", "TemplatesIndex_size", "TemplatesIndex_at",
      "TemplatesIndex_reserveSearchMemory", "Template_getMethodName", "Template_save",
      "VUDFaceAttributesEstimator_createByConfig", "VUDProcessingBlock_getException",
      "VUDProcessingBlock_processContext", "VUDProcessingBlock_destroyBlock"};
  std::vector<std::string> rest;
  for (const auto& name : empty)
    if (name.rfind("VUDContext_", 0) != 0 && name.rfind("VUDException_", 0) != 0)
      rest.push_back(name);
  EXPECT_EQ(rest, expected);
  EXPECT_EQ(empty.size(), expected.size() + 35 + 3);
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
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) symbols.append(chunk.data(), n);
  EXPECT_NE(symbols.find(" t __" + tag + "_facerec_v3_RawSample_getID\n"), std::string::npos);
  EXPECT_EQ(symbols.find(" T __" + tag + "_facerec_v3_"), std::string::npos);
}

// Arguments for a call whose only fault is its null out-parameter: the
// object first, non-null scratch for every other pointer, a function that
// does nothing for every callback, zero for numbers.
template <typename R, typename... P>
R doNothing(P...) {
  if constexpr (!std::is_void_v<R>) return R{};
}
template <typename R, typename... P>
auto nothingFor(R (*)(P...)) {
  return &doNothing<R, P...>;
}
alignas(16) unsigned char scratch[1 << 16];

template <typename T>
T argument(void* object, size_t index, size_t count) {
  if constexpr (std::is_same_v<T, void**>) {
    return index + 1 == count ? nullptr : reinterpret_cast<void**>(scratch);
  } else if constexpr (std::is_pointer_v<T> &&
                       std::is_function_v<std::remove_pointer_t<T>>) {
    return nothingFor(T{});
  } else if constexpr (std::is_pointer_v<T>) {
    if (index == 0 && object) return reinterpret_cast<T>(object);
    return reinterpret_cast<T>(scratch);
  } else {
    return T{};
  }
}

template <typename R, typename... P, size_t... I>
void callWithArguments(R (*entry)(P...), void* object, std::index_sequence<I...>) {
  entry(argument<P>(object, I, sizeof...(P))...);
}
template <typename R, typename... P>
void callWithNullOut(R (*entry)(P...), void* object) {
  callWithArguments(entry, object, std::index_sequence_for<P...>());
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
                                                      : nullptr;                            \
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
        EXPECT_STREQ(e.what(), ("Assertion '" + what + "' failed, error code: 0xf5c088db.") \
                                   .c_str());                                               \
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
  t->VideoWorker_addVideoFrameWithTimestamp_with_crop(vw, pixels, 64, 48, 2, 5, 1, 2, 300, 200,
                                                      3, 77, &e);
  EXPECT_EQ(log->last("addVideoFrame"), standins::callText("addVideoFrame", pixels, 64, 48, 2,
                                                           true, 1, 2, 300, 200, 3,
                                                           uint64_t{77}));
  t->VideoWorker_toggleProcessing(vw, 3, 7, &e);
  EXPECT_EQ(log->last("toggleSomething"), "toggleSomething(3, 1)");
  t->VideoWorker_toggleProcessing(vw, 3, 0, &e);
  EXPECT_EQ(log->last("toggleSomething"), "toggleSomething(3, 2)");
  EXPECT_EQ(e, nullptr);
  t->apiObject_destructor(vw);

  void* recognizer = t->RorurudAreravo_createRecognizer2(service, recognizer_file.c_str(), 0,
                                                         nullptr, nullptr, 1, 1, 0, &e);
  ASSERT_NE(recognizer, nullptr);
  const void* t1 = pixels;
  const void* t2 = pixels + 1;
  double plain[3] = {}, v2[4] = {};
  t->Recognizer_verifyMatch(recognizer, t1, t2, &plain[0], &plain[1], &plain[2], &e);
  const std::string plain_call = log->last("verifyMatch");
  t->Recognizer_verifyMatch_v2(recognizer, t1, t2, &v2[0], &v2[1], &v2[2], &v2[3], &e);
  EXPECT_EQ(log->last("verifyMatch"), plain_call);
  EXPECT_EQ((std::vector<double>(plain, plain + 3)), (std::vector<double>(v2, v2 + 3)));

  int64_t ids[2] = {};
  float distances[2] = {}, far[2] = {}, frr[2] = {}, scores[2] = {};
  const void* queries[] = {t1};
  t->Recognizer_search(recognizer, 1, 1, queries, t2, 2, ids, distances, far, frr, &e);
  EXPECT_EQ(log->last("search"), standins::callText("search", true, 1, queries, t2, int64_t{2},
                                                    ids, distances, far, frr, nullptr));
  t->Recognizer_search_v2(recognizer, 1, 1, queries, t2, 2, ids, distances, far, frr, scores,
                          &e);
  EXPECT_EQ(log->last("search"), standins::callText("search", true, 1, queries, t2, int64_t{2},
                                                    ids, distances, far, frr, scores));
  t->apiObject_destructor(recognizer);

  const std::string depth_file = confFile("recording_depth_liveness.xml");
  void* depth = t->RorurudAreravo_createDepthLivenessEstimator(service, depth_file.c_str(), &e);
  ASSERT_NE(depth, nullptr);
  EXPECT_EQ(log->last("create DepthLivenessEstimator"),
            standins::callText("create DepthLivenessEstimator", depth_file.c_str(), root.c_str(),
                               "[]"));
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
}

}  // namespace deze::facerec::c_entries_test
