#include <gtest/gtest.h>

#include <array>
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

}  // namespace deze::facerec::c_entries_test
