/*
 * Checks the recogniser class from outside, on matching-only objects built from XML in memory, so
 * no network is needed. Most tests assemble a record from labels and feature bytes, load it
 * through a method, then compare distances, curve values, reference counts, slot numbers or the
 * bytes saved again. Failures are matched by code and often by the whole message, which makes the
 * wording part of what is tested. The thread tests run cloning and comparing on several threads
 * and beside loading.
 */
#include "recognizer/cnn_recognizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core/persistence.hpp>

#include "api/api_object.h"
#include "api/functional_streams.h"
#include "deze/stl_wraps.h"
#include "raw_source.h"
#include "util/overridden_config.h"
#include "vud/utils/int4_codes.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::cnnrimpl::cnn_recognizer_test {

using vud::utils::rassert::codeText;
using TemplatePtr = std::unique_ptr<TemplateImpl>;
using Mask30 = MethodRecognizer<MethodId::METHOD9v30MASK>;
using Ten30 = MethodRecognizer<MethodId::METHOD10v30>;
using Float1024 = MethodRecognizer<MethodId::METHOD6v5>;

// The catalogue's size is pinned at compile time, so adding or removing a method stops the build
// here until this number is changed too.
static_assert(kMethodCount == 31);

const std::string kCastError =
    "Assertion 'result->end_label_storage == END_LABEL' failed (cast error: got wrong template ), "
    "error code: 0x2b086de7.";
const std::string kBeginLabelError =
    "Assertion 'hash == BEGIN_LABEL || hash == BEGIN_LABEL + (int)use_compatibility' failed "
    "(Error while loading template: template labels do not match. Make sure that the current "
    "`Recognizer` method is the same as the one used when saving the template.), error code: "
    "0x6b4b4115.";
// The refusal at the begin label; `of` names the method whose label the
// record carries, null for a label of no other method.
std::string beginLabelError(const char* of = nullptr) {
  std::string text = kBeginLabelError;
  // The name goes in just before the advice: "... labels do not match, the template is of
  // Method_6.2. Make sure that ...".
  if (of != nullptr)
    text.insert(text.find(". Make sure"), std::string(", the template is of ") + of);
  return text;
}

// `points` evenly spaced thresholds from 0 to `last`: FAR rising from 0 to
// 1, TAR from 0.5 to 1, usc_v falling from 1 to 0.
std::string rocTable(int points, double last) {
  std::ostringstream text;
  text.precision(9);
  for (int i = 0; i < points; ++i) {
    // `points` must be at least 2, or this divides by zero. For 11 points up to 1000, i = 2 gives
    // x = 0.2 and the row "200 0.2 0.6 0.8".
    const double x = static_cast<double>(i) / (points - 1);
    text << last * x << ' ' << x << ' ' << 0.5 + 0.5 * x << ' ' << 1 - x << ' ';
  }
  return text.str();
}
const std::string kTable = "<roc>" + rocTable(11, 1000) + "</roc>";

// A method made from a configuration in memory, for matching only.
template <typename Method>
std::unique_ptr<Method> matcher(const std::string& extra = "") {
  // The file and the configuration live only for this call, so the constructor has to take what it
  // needs from them before it returns.
  const cv::FileStorage file(
      "<?xml version=\"1.0\"?>\n<opencv_storage>\n" + kTable + extra + "\n</opencv_storage>\n",
      cv::FileStorage::READ | cv::FileStorage::MEMORY);
  const OverriddenConfig config(file, 0, nullptr, nullptr);
  // Processing is off, so the constructor returns before it looks for "part0". With it on, this
  // configuration would fail with 0x66ab405c, as it names no part.
  return std::make_unique<Method>(config, "", Recognizer::Flags{false, true, false, false});
}

std::string word(uint32_t value) {
  std::string bytes(4, '\0');
  // Copied in the host's byte order; the golden test below compares such labels with bytes written
  // out low byte first.
  std::memcpy(&bytes[0], &value, 4);
  return bytes;
}

// A saved record of the method's template class from its feature bytes.
template <typename Method>
std::string record(const std::string& large, const std::string& small,
                   uint32_t begin = Method::Template::BEGIN_LABEL,
                   uint32_t end = Method::Template::END_LABEL) {
  // The pieces are simply joined, so a caller may pass both features in `large` and leave `small`
  // empty. No length is checked here, which also allows odd records.
  return word(begin) + large + small + word(end);
}

// The four-bit codes the extraction would store for these outputs.
template <typename Method>
std::string quantised(const std::vector<float>& values, int scale) {
  // Two codes share a byte, the first value of a pair in the low nibble: 512 values become 256
  // bytes. The number of values has to be even.
  std::string codes(values.size() / 2, '\0');
  int4_template_type::convert_from_floats(
      values.data(), reinterpret_cast<unsigned char*>(&codes[0]), values.size(), scale);
  return codes;
}

// An int4 record whose large feature is `large` (in network units: ±1 is
// the code ±7 at every scale in use) and whose small feature is `small`.
template <typename Method>
std::string int4Record(const std::vector<float>& large, float small = 0) {
  using T = typename Method::Template;
  // The two features have scales of their own, so each is quantised separately before they are
  // joined.
  return record<Method>(
      quantised<Method>(large, T::FEATURE_SCALE),
      quantised<Method>(std::vector<float>(T::SMALL_FEATURE_SIZE, small), T::SMALL_FEATURE_SCALE));
}

TemplatePtr load(const Recognizer& method, const std::string& bytes) {
  std::istringstream in(bytes);
  stl_wraps::WrapIStreamImpl stream(in);
  // The caller owns the returned template. Both streams end with this function, so a template in
  // use later cannot depend on them.
  return TemplatePtr(method.loadTemplate(stream));
}

TemplatePtr clone(const Recognizer& method, const TemplateImpl& source) {
  return TemplatePtr(method.cloneTemplate(source));
}

// Both the code and the complete text must match. An exception of another type is not caught here
// and fails the test through the framework.
void expectCheck(const std::function<void()>& action, uint32_t code, const std::string& text) {
  try {
    action();
    ADD_FAILURE() << "nothing thrown, expected " << text;
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, code) << e.what();
    EXPECT_EQ(std::string(e.what()), text);
  }
}

template <typename Method>
int32_t chunkCount(const TemplateImpl& t) {
  // The cast checks the end label, so `Method` must be the template's own method. Tests compare
  // this count with an earlier reading and not with a fixed number.
  return Method::Template::cast(t).chunk().get()->use_count();
}

// 512 is the large feature size of the four-bit methods that use this helper.
std::vector<float> filled(float value) { return std::vector<float>(512, value); }

// Counts live chunks of every allocator.
class ChunkCounter : public buf_templ_impl::ChunkObserver {
 public:
  // The observer is registered for this object's lifetime, so the counter has to exist before the
  // first chunk it should count. A chunk made earlier but freed later would take `live` one too
  // low.
  ChunkCounter() { buf_templ_impl::setChunkObserver(this); }
  ~ChunkCounter() override { buf_templ_impl::setChunkObserver(nullptr); }
  void onMake(std::size_t) override { ++live; }
  void onFree() override { --live; }
  std::atomic<int> live{0};
};

TEST(MethodFamily, AForeignTemplateIsRefusedWhereverItIsCast) {
  const auto mask = matcher<Mask30>();
  const auto mask_template = load(*mask, int4Record<Mask30>(filled(1)));
  // The switch widens loading only. A template already built by the mask method must still be
  // refused by each cast, with the switch or without it.
  for (const char* extra : {"", "<allow_loading_9vmask>1</allow_loading_9vmask>"}) {
    SCOPED_TRACE(*extra ? "with allow_loading_9vmask" : "without the key");
    const auto ten = matcher<Ten30>(extra);
    const auto own = load(*ten, int4Record<Ten30>(filled(1)));
    const int32_t before = chunkCount<Mask30>(*mask_template);
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"verifyMatch, first", [&] { ten->verifyMatch(*mask_template, *own); }},
        {"verifyMatch, second", [&] { ten->verifyMatch(*own, *mask_template); }},
        {"verifyMatch, both", [&] { ten->verifyMatch(*mask_template, *mask_template); }},
        {"cloneTemplate", [&] { clone(*ten, *mask_template); }},
        {"the free function, first", [&] { ten->getVerifyMatchFree()(*mask_template, *own); }},
        {"the free function, second", [&] { Ten30::VerifyMatchFreeImpl(*own, *mask_template); }},
    };
    for (const auto& [why, action] : cases) {
      SCOPED_TRACE(why);
      expectCheck(action, 0x2b086de7, kCastError);
    }
    // `cloneTemplate` casts before it allocates, so a refusal comes before a new reference to the
    // chunk is taken.
    EXPECT_EQ(chunkCount<Mask30>(*mask_template), before) << "nothing was cloned";
  }
}

TEST(MethodFamily, ClonesShareTheSlotAndOutliveSourceAndMethod) {
  // Declared outside the inner block so that it is still registered when the last templates there
  // are destroyed and their chunks freed.
  ChunkCounter counter;
  {
    auto method = matcher<Ten30>();
    auto source = load(*method, int4Record<Ten30>(filled(0.5f)));
    const auto other = load(*method, int4Record<Ten30>(filled(-0.5f)));
    const auto& typed = Ten30::Template::cast(*source);
    const int32_t before = typed.chunk().get()->use_count();

    auto first = clone(*method, *source);
    const auto& copy = Ten30::Template::cast(*first);
    // One clone adds exactly one reference. The same chunk and the same index together mean the
    // same slot, so no feature was copied.
    EXPECT_EQ(copy.chunk().get()->use_count(), before + 1);
    EXPECT_EQ(copy.chunk(), typed.chunk());
    EXPECT_EQ(copy.index(), typed.index());
    EXPECT_EQ(copy.end_label_storage, Ten30::Template::END_LABEL);
    EXPECT_EQ(method->verifyMatch(*first, *source).distance, 0.0);
    const double apart = Ten30::VerifyMatchFreeImpl(*source, *other);
    EXPECT_GT(apart, 0.0);

    // This clone is made from a clone, so that neither remaining copy depends on the source object
    // dropped next.
    auto second = clone(*method, *first);
    source.reset();
    // The allocator goes with the method, yet the chunks must stay: the references held by
    // `first`, `second` and `other` keep them alive.
    method.reset();
    const auto distance = Ten30::VerifyMatchFreeImpl;
    EXPECT_EQ(distance(*first, *second), 0.0);
    // Getting the earlier distance again shows that the features are still readable and unchanged
    // after the method is gone.
    EXPECT_EQ(distance(*second, *other), apart);
    EXPECT_EQ(counter.live.load(), 2) << "the large chunk and its small chunk";
  }
  EXPECT_EQ(counter.live.load(), 0) << "each chunk freed once, with its last template";
}

TEST(MethodFamily, ObjectsOfOneMethodShareTheirDistance) {
  const auto a = matcher<Ten30>();
  const auto b = matcher<Ten30>();
  // The distance is a static member, so objects of one method return the same address, and the
  // pointer stays valid without an object.
  EXPECT_EQ(a->getVerifyMatchFree(), b->getVerifyMatchFree());
  EXPECT_EQ(a->getVerifyMatchFree(), &Ten30::VerifyMatchFreeImpl);
  const auto made = load(*a, int4Record<Ten30>(filled(1)));
  // `b` clones a template that `a` loaded: the clone refers to the chunk from the allocator of
  // `a`, and `b` needs no storage for it.
  const auto copy = clone(*b, *made);
  EXPECT_EQ(b->verifyMatch(*copy, *made).distance, 0.0);
}

TEST(MethodFamily, AnObjectBuiltWithoutProcessingHasNoNetworks) {
  const auto method = matcher<Ten30>();
  EXPECT_TRUE(method->mainCnnRunner().empty());
  EXPECT_TRUE(method->lastNn().empty());
  EXPECT_TRUE(method->lastNnSmall().empty());
  EXPECT_FALSE(method->allowsLoading9vmask());
  EXPECT_EQ(method->getMethodName(), "Method_10.30");
  EXPECT_EQ(method->getVerifyMatchFree(), &Ten30::VerifyMatchFreeImpl);
  const auto made = load(*method, int4Record<Ten30>(filled(1)));
  EXPECT_EQ(method->getVerifyMatchFree()(*clone(*method, *made), *made), 0.0);
}

// No configuration name reaches these three; they work as any other.
template <typename Method>
void expectUnnamedMethodWorks(const char* name) {
  SCOPED_TRACE(name);
  using T = typename Method::Template;
  const auto method = matcher<Method>();
  EXPECT_EQ(method->getMethodName(), name);
  // The byte 0x11 suits both formats: as four-bit codes it is 1 and 1, and as a float 0x11111111
  // is a tiny finite number. The distance to the clone is therefore 0 and not NaN.
  const auto made = load(*method, record<Method>(std::string(T::LARGE_BYTES, '\x11'),
                                                 std::string(T::SMALL_BYTES, '\0')));
  EXPECT_EQ(method->getVerifyMatchFree()(*clone(*method, *made), *made), 0.0);
}

// The macro in `methodMakers` skips a null configuration name, so these classes can be reached by
// type but not through the factory map.
TEST(MethodFamily, TheMembersWithoutAConfigurationNameExist) {
  expectUnnamedMethodWorks<MethodRecognizer<MethodId::METHOD11v30>>("Method_11.30");
  expectUnnamedMethodWorks<MethodRecognizer<MethodId::METHOD11v100>>("Method_11.100");
  expectUnnamedMethodWorks<MethodRecognizer<MethodId::METHOD12v300>>("Method_12.300");
}

TEST(MethodFamily, Int4DistancesAreExactSquaredCodeDifferences) {
  // 256 bytes of large features and 16 of small ones per slot.
  EXPECT_EQ(Ten30::Template::LARGE_BYTES + Ten30::Template::SMALL_BYTES, 272u);
  const auto method = matcher<Ten30>();
  const auto& M = *method;
  std::vector<float> one_apart = filled(1);
  // The code at element 37 becomes -7 against 7 elsewhere, so the distance to `filled(1)` is (-7 -
  // 7)^2 = 196.
  one_apart[37] = -1;
  std::string minus_eight = quantised<Ten30>(filled(1), 89);
  // The quantiser yields -7 for -1, so the code -8 is written by hand. Against 7 it gives (-8 -
  // 7)^2 = 225, while the high nibble stays 7 and adds nothing.
  minus_eight[100] = static_cast<char>(0x78);  // codes -8 (low) and 7 (high)
  const std::string sevens = quantised<Ten30>(filled(1), 89);
  const std::string small = std::string(16, '\0');

  struct Case {
    const char* why;
    std::string first;
    std::string second;
    double distance;
  };
  // The second case is the largest distance between quantised templates here: 512 * 196 = 100352.
  // It is below 2^24, so a float holds it exactly. The last case gives 0 because the distance
  // reads the large feature alone.
  const Case cases[] = {
      {"one element -7 against 7", int4Record<Ten30>(one_apart), int4Record<Ten30>(filled(1)),
       196.0},
      {"every element -7 against 7", int4Record<Ten30>(filled(-1)), int4Record<Ten30>(filled(1)),
       100352.0},
      {"the code -8, written raw", record<Ten30>(minus_eight, small), record<Ten30>(sevens, small),
       225.0},
      {"only the small features differ", int4Record<Ten30>(filled(1), 1),
       int4Record<Ten30>(filled(1), -1), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto a = load(M, c.first);
    const auto b = load(M, c.second);
    EXPECT_EQ(Ten30::VerifyMatchFreeImpl(*a, *b), c.distance);
    // Swapping the arguments must not change the result.
    EXPECT_EQ(Ten30::VerifyMatchFreeImpl(*b, *a), c.distance);
    EXPECT_EQ(M.verifyMatch(*a, *a).distance, 0.0);
    EXPECT_EQ(M.verifyMatch(*a, *clone(M, *a)).distance, 0.0);
  }
}

// Comparing bits is stricter than ==, which takes 0.0 and -0.0 for equal.
uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

TEST(MethodFamily, FloatDistancesAreTheFusedAscendingSum) {
  const auto method = matcher<Float1024>();
  std::vector<float> a(1024), b(1024);
  float fused = 0;
  float unfused = 0;
  // The sums start equal, so at least one seed is tried, and the loop stops at the first pair
  // whose two sums differ. Without such a pair, a kernel that rounds twice per element would pass
  // unnoticed.
  for (unsigned seed = 1; seed < 100 && fused == unfused; ++seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> value(0.0f, 0.05f);
    for (float& v : a) v = value(rng);
    for (float& v : b) v = value(rng);
    fused = unfused = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const float d = a[i] - b[i];
      // The order of the elements matters too: float sums depend on it, so the kernel has to add
      // from index 0 upwards to match bit for bit.
      fused = std::fma(d, d, fused);
      // Written as two steps, the square is rounded before it is added, and the sum is rounded
      // again. `std::fma` rounds once per element.
      const float square = d * d;
      unfused = unfused + square;
    }
  }
  ASSERT_NE(fused, unfused) << "no seeded pair tells the two sums apart";
  const auto bytes = [](const std::vector<float>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
  };
  const std::string small(32 * sizeof(float), '\0');
  const auto first = load(*method, record<Float1024>(bytes(a), small));
  const auto second = load(*method, record<Float1024>(bytes(b), small));
  // `fused` is a float widened to double, which is exact, so the comparison still covers each bit
  // of the kernel's result.
  EXPECT_EQ(bitsOf(Float1024::VerifyMatchFreeImpl(*first, *second)), bitsOf(fused));
  EXPECT_EQ(bitsOf(Float1024::VerifyMatchFreeImpl(*second, *first)), bitsOf(fused));
  // `verifyMatch` narrows the distance to float. Nothing is lost, because the value came from a
  // float sum.
  EXPECT_EQ(bitsOf(method->verifyMatch(*first, *second).distance), bitsOf(fused));
  EXPECT_EQ(Float1024::VerifyMatchFreeImpl(*first, *clone(*method, *first)), 0.0);
}

TEST(MethodFamily, VerificationReadsTheCurveAtTheDistance) {
  const auto method = matcher<Ten30>();
  std::vector<float> one_apart = filled(1);
  one_apart[3] = -1;
  const auto a = load(*method, int4Record<Ten30>(one_apart));
  const auto b = load(*method, int4Record<Ten30>(filled(1)));
  const auto c = load(*method, int4Record<Ten30>(filled(-1)));

  const ROCCurvePoint at = method->verifyMatch(*a, *b);
  EXPECT_EQ(at.distance, 196.0);
  const ROCCurvePoint expected = method->getROCCurvePointByDistanceThreshold(196.0);
  EXPECT_EQ(at.far, expected.far);
  EXPECT_EQ(at.frr, expected.frr);
  EXPECT_EQ(at.score, expected.score);
  // The table is linear between its points: at 196 of 1000, x = 0.196. FAR is x, and FRR is 1 -
  // TAR = 1 - (0.5 + 0.098) = 0.402.
  EXPECT_NEAR(at.far, 0.196, 1e-6);
  EXPECT_NEAR(at.frr, 0.402, 1e-6);
  EXPECT_NEAR(at.score, 0.196, 1e-6);

  // Beyond the last threshold: the last point's values.
  const ROCCurvePoint far_off = method->verifyMatch(*b, *c);
  EXPECT_EQ(far_off.distance, 100352.0);
  EXPECT_EQ(far_off.far, 1.0);
  EXPECT_EQ(far_off.frr, 0.0);
  EXPECT_EQ(far_off.score, 1.0);
  // The values must stay within 0 and 1 both inside the table and beyond its end, where extending
  // the line would leave that range.
  for (const ROCCurvePoint& p : {at, far_off}) {
    for (double v : {p.far, p.frr, p.score}) {
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 1.0);
    }
  }

  // Through the public operation a foreign template leaves the outputs.
  const auto mask = matcher<Mask30>();
  const auto foreign = load(*mask, int4Record<Mask30>(filled(1)));
  // Four different starting values, none of them a possible result, so an output that is written
  // or swapped shows up below.
  double distance = -1, far = -2, frr = -3, score = -4;
  apiException* e = nullptr;
  // The method's own `verifyMatch` hides the base's overloads, so the public operation is called
  // through a base reference.
  const Recognizer& front = *method;
  front.verifyMatch(static_cast<const apiObject*>(b.get()),
                    static_cast<const apiObject*>(foreign.get()), distance, far, frr, score, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x2b086de7u);
  // The public operation turns the exception into an object, keeps its code and appends a wrap
  // code and the version to the text.
  EXPECT_EQ(e->message, kCastError + " wrap code: 0xec9182cb. sdk version: 3.22.2.");
  // The caller owns the exception object and has to release it.
  apiObject_destructor(e);
  EXPECT_EQ(distance, -1);
  EXPECT_EQ(far, -2);
  EXPECT_EQ(frr, -3);
  EXPECT_EQ(score, -4);
}

TEST(MethodFamily, OnlyTheSwitchLetsMethod10LoadItsMaskCounterpart) {
  const auto mask = matcher<Mask30>();
  const auto saved = load(*mask, int4Record<Mask30>(filled(1)));
  std::ostringstream out;
  stl_wraps::WrapOStreamImpl stream(out);
  apiException* e = nullptr;
  Mask30::Template::cast(*saved).save(stream, &e);
  ASSERT_EQ(e, nullptr);
  const std::string bytes = out.str();
  // 4 + 256 + 16 + 4: the two labels around the large and the small codes.
  ASSERT_EQ(bytes.size(), 280u);

  const auto allowing = matcher<Ten30>("<allow_loading_9vmask>1</allow_loading_9vmask>");
  const auto loaded = load(*allowing, bytes);
  // The loaded template carries this method's end label and not the one in the record, which is
  // what lets later casts accept it.
  EXPECT_EQ(Ten30::Template::cast(*loaded).end_label_storage, Ten30::Template::END_LABEL);
  // Bytes 4 to 275 are the features without their labels. Put between this method's labels, they
  // make a native record with the same codes.
  const auto own = load(*allowing, record<Ten30>(bytes.substr(4, 272), ""));
  EXPECT_EQ(allowing->verifyMatch(*loaded, *own).distance, 0.0);

  // A missing key and the value 0 must both leave the switch off.
  for (const char* extra : {"", "<allow_loading_9vmask>0</allow_loading_9vmask>"}) {
    SCOPED_TRACE(*extra ? "the key 0" : "no key");
    const auto strict = matcher<Ten30>(extra);
    expectCheck([&] { load(*strict, bytes); }, 0x6b4b4115, beginLabelError("Method_9.30mask"));
  }
}

TEST(MethodFamily, LoadingTestsEachLabelOnItsOwn) {
  using T = Ten30::Template;
  const std::string codes = quantised<Ten30>(filled(1), 89) + std::string(16, '\0');
  const std::string kEndError =
      "Assertion 'hash == END_LABEL || hash == END_LABEL + (int)use_compatibility' failed (load "
      "template error: wrong end label ), error code: 0x3e16469b.";
  struct Case {
    const char* why;
    bool compatible;
    uint32_t begin;
    uint32_t end;
    uint32_t code;   // 0: loads
    const char* of;  // the method a begin label refusal names
  };
  const uint32_t six = methodRow(MethodId::METHOD6v2).begin_label;
  // With the switch on, each label may be the method's own or one above it, tested separately, so
  // a record may mix the two. Two above or one below is refused even then.
  const Case kCases[] = {
      {"own labels", false, T::BEGIN_LABEL, T::END_LABEL, 0, nullptr},
      {"end label one above, strict", false, T::BEGIN_LABEL, T::END_LABEL + 1, 0x3e16469b, nullptr},
      {"end label one above, compatible", true, T::BEGIN_LABEL, T::END_LABEL + 1, 0, nullptr},
      {"begin label one above, compatible", true, T::BEGIN_LABEL + 1, T::END_LABEL, 0, nullptr},
      {"end label two above, compatible", true, T::BEGIN_LABEL, T::END_LABEL + 2, 0x3e16469b,
       nullptr},
      {"begin label one below, compatible: no method's", true, T::BEGIN_LABEL - 1, T::END_LABEL,
       0x6b4b4115, nullptr},
      {"begin label one above, strict: the mask counterpart's", false, T::BEGIN_LABEL + 1,
       T::END_LABEL, 0x6b4b4115, "Method_9.30mask"},
      {"another method's begin label", true, six, T::END_LABEL, 0x6b4b4115, "Method_6.2"},
      {"one above another method's, as its compatible loader takes", false, six + 1, T::END_LABEL,
       0x6b4b4115, "Method_6.2"},
      {"bytes of no method", false, 0x08c3175a, T::END_LABEL, 0x6b4b4115, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Each case gets a new method, so slot numbers start at 0 and the index shows how many slots
    // the case has used.
    const auto method =
        matcher<Ten30>(c.compatible ? "<allow_loading_9vmask>1</allow_loading_9vmask>" : "");
    const std::string bytes = record<Ten30>(codes, "", c.begin, c.end);
    if (c.code == 0) {
      EXPECT_EQ(T::cast(*load(*method, bytes)).index(), 0u);
      continue;
    }
    expectCheck([&] { load(*method, bytes); }, c.code,
                c.code == 0x3e16469b ? kEndError : beginLabelError(c.of));
    // A record refused at its end label has used up its slot.
    const auto next = load(*method, record<Ten30>(codes, ""));
    // The begin label is tested before a slot is taken, so its refusal leaves slot 0 free. The end
    // label comes after the features, which are already read into slot 0, so the next template
    // gets slot 1.
    EXPECT_EQ(T::cast(*next).index(), c.code == 0x3e16469b ? 1u : 0u);
  }
}

TEST(MethodThreads, ClonesOnManyThreadsBalanceTheCount) {
  const auto method = matcher<Ten30>();
  const auto source = load(*method, int4Record<Ten30>(filled(1)));
  const int32_t before = chunkCount<Ten30>(*source);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        const TemplatePtr copy = clone(*method, *source);
        // Each clone is compared and dropped within its turn, so the eight threads raise and lower
        // the same count 80000 times in all.
        if (Ten30::VerifyMatchFreeImpl(*copy, *source) != 0.0) ADD_FAILURE() << "a clone moved";
      }
    });
  }
  // The count is read after the join, when the clones are gone. An increment or decrement lost
  // between threads would leave it different from `before`.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(chunkCount<Ten30>(*source), before);
}

// ---- the saved record

template <typename Method>
std::string saved(const TemplateImpl& made) {
  std::ostringstream out;
  stl_wraps::WrapOStreamImpl stream(out);
  apiException* e = nullptr;
  Method::Template::cast(made).save(stream, &e);
  EXPECT_EQ(e, nullptr);
  return out.str();
}

std::string randomBytes(std::size_t count, unsigned seed) {
  // `std::mt19937` gives the same sequence for a seed on each platform, so a failure can be
  // repeated. The bytes are arbitrary and may form float patterns such as NaN, which a save still
  // has to return unchanged.
  std::mt19937 rng(seed);
  std::string bytes(count, '\0');
  for (char& b : bytes) b = static_cast<char>(rng() & 0xff);
  return bytes;
}

template <MethodId id>
void expectRoundTrip(std::size_t record_bytes) {
  using Method = MethodRecognizer<id>;
  using T = typename Method::Template;
  SCOPED_TRACE(T::NAME);
  const auto method = matcher<Method>();
  const std::string bytes =
      record<Method>(randomBytes(T::LARGE_BYTES, 1), randomBytes(T::SMALL_BYTES, 2));
  EXPECT_EQ(bytes.size(), record_bytes);
  const auto first = load(*method, bytes);
  EXPECT_EQ(saved<Method>(*first), bytes);
  // `first` is still alive here and holds its slot, so the second load has to take another one.
  const auto second = load(*method, saved<Method>(*first));
  EXPECT_NE(T::cast(*second).index(), T::cast(*first).index()) << "a new slot";
  EXPECT_EQ(saved<Method>(*second), bytes);
}

TEST(TemplateRecord, EveryGeometryRoundTripsByteForByteInANewSlot) {
  // The sizes are the features plus 8 bytes of labels: 128 * 4 + 8 = 520 for the first, and (512 +
  // 32) / 2 + 8 = 280 for a four-bit method.
  expectRoundTrip<MethodId::METHOD6v1>(520);      // float 128
  expectRoundTrip<MethodId::METHOD6v5>(4232);     // float 1024 + 32
  expectRoundTrip<MethodId::METHOD11v30>(2312);   // float 512 + 64
  expectRoundTrip<MethodId::METHOD6v6>(536);      // four-bit 1024 + 32
  expectRoundTrip<MethodId::METHOD9v1000>(280);   // four-bit 512 + 32
  expectRoundTrip<MethodId::METHOD12v50>(288);    // four-bit 512 + 48
  expectRoundTrip<MethodId::METHOD11v1000>(296);  // four-bit 512 + 64
}

// Counts the writes of a save and keeps their bytes.
class CountingStream : public stl_wraps::WrapOStream {
 public:
  void write(const char* data, size_t size) override {
    // Counting calls as well as bytes shows how a save is split up, which the joined bytes alone
    // cannot tell.
    ++writes;
    bytes.append(data, size);
  }
  int writes = 0;
  std::string bytes;
};

template <typename Method>
CountingStream savedByPiece(const TemplateImpl& made) {
  CountingStream stream;
  apiException* e = nullptr;
  Method::Template::cast(made).save(stream, &e);
  EXPECT_EQ(e, nullptr);
  return stream;
}

TEST(TemplateRecord, GoldenBytesOneWritePerPiece) {
  using Nine = MethodRecognizer<MethodId::METHOD9v1000>;
  using Six = MethodRecognizer<MethodId::METHOD6v1>;
  // The codes 3 (low nibble) and -1 in every byte of the large feature,
  // zeros in the small one.
  std::vector<float> pairs;
  // At scale 100 the values become 3.1 and -1.6, stored as 3 and -1: the fraction is cut off,
  // since rounding to nearest would give -2. The pair packs to the byte 0xf3.
  for (int i = 0; i < 256; ++i) pairs.insert(pairs.end(), {0.031f, -0.016f});
  const auto nine = matcher<Nine>();
  const CountingStream nine_saved = savedByPiece<Nine>(
      *load(*nine, record<Nine>(quantised<Nine>(pairs, 100), std::string(16, '\0'))));
  // One write each for the begin label, the large codes, the small codes and the end label.
  EXPECT_EQ(nine_saved.writes, 4);
  EXPECT_EQ(nine_saved.bytes, std::string("\x13\x0a\xaf\xb1", 4)          // BEGIN_LABEL
                                  + std::string(256, '\xf3')              // large codes
                                  + std::string(16, '\0')                 // small codes
                                  + std::string("\x9f\x46\x3a\xd8", 4));  // END_LABEL

  const float value = 0.25f;  // 00 00 80 3e
  std::string floats;
  // The length 4 is needed: the bytes begin with zeros, at which a plain C string would end.
  for (int i = 0; i < 128; ++i) floats.append(std::string("\x00\x00\x80\x3e", 4));
  // Confirms that the host stores floats low byte first before the saved bytes are compared with
  // this layout.
  ASSERT_EQ(std::memcmp(floats.data(), &value, 4), 0);
  const auto six = matcher<Six>();
  const CountingStream six_saved = savedByPiece<Six>(*load(*six, record<Six>(floats, "")));
  // A method without a small feature must skip that write instead of making an empty one.
  EXPECT_EQ(six_saved.writes, 3) << "no small feature";
  EXPECT_EQ(six_saved.bytes, std::string("\x81\x8e\x57\x01", 4)          // BEGIN_LABEL
                                 + floats                                // 128 floats
                                 + std::string("\x08\x49\x65\x7a", 4));  // END_LABEL
}

// The bytes a load has taken from `in`.
template <typename Method>
std::pair<std::size_t, uint32_t> loadFailure(const Method& method, const std::string& bytes) {
  std::istringstream in(bytes);
  stl_wraps::WrapIStreamImpl stream(in);
  // The code stays 0 when the load succeeds, so a wrongly accepted record also fails the
  // comparison with an expected code.
  uint32_t code = 0;
  try {
    const TemplatePtr made(method.loadTemplate(stream));
  } catch (const vud::utils::rassert::Error& e) {
    code = e.code;
  }
  // After a failed read `tellg` returns -1, so the error state is cleared before the position is
  // asked for.
  in.clear();
  return {static_cast<std::size_t>(in.tellg()), code};
}

TEST(TemplateRecord, LabelsKeepOtherMethodsTemplatesOut) {
  using Nine = MethodRecognizer<MethodId::METHOD9v1000>;
  using Six = MethodRecognizer<MethodId::METHOD6v1>;
  using Ten = MethodRecognizer<MethodId::METHOD10v1000>;
  using Mask = MethodRecognizer<MethodId::METHOD9v1000MASK>;
  const std::string codes = randomBytes(256 + 16, 3);
  const std::string nine_record = record<Nine>(codes.substr(0, 256), codes.substr(256));

  const auto six = matcher<Six>();
  // Four bytes taken means that the load stopped right after the begin label, without touching the
  // features.
  EXPECT_EQ(loadFailure(*six, nine_record), std::make_pair(std::size_t{4}, 0x6b4b4115u));
  EXPECT_EQ(Six::Template::cast(*load(*six, record<Six>(randomBytes(512, 4), ""))).index(), 0u)
      << "the refused record took no slot";

  const auto nine = matcher<Nine>();
  const std::string wrong_end =
      record<Nine>(codes.substr(0, 256), codes.substr(256), Nine::Template::BEGIN_LABEL, 7);
  // The whole record of 280 bytes has been read by the time the end label is refused.
  EXPECT_EQ(loadFailure(*nine, wrong_end), std::make_pair(std::size_t{280}, 0x3e16469bu));
  EXPECT_EQ(Nine::Template::cast(*load(*nine, nine_record)).index(), 1u) << "slot 0 is lost";

  // METHOD10v1000's labels are one below the mask method's.
  const std::string mask_record = record<Mask>(codes.substr(0, 256), codes.substr(256));
  const auto ten = matcher<Ten>("<allow_loading_9vmask>1</allow_loading_9vmask>");
  EXPECT_EQ(saved<Ten>(*load(*ten, mask_record)),
            record<Ten>(codes.substr(0, 256), codes.substr(256)))
      << "its own labels, the same codes";
  EXPECT_EQ(loadFailure(*matcher<Ten>(), mask_record).second, 0x6b4b4115u);
  // The tolerance goes one way. It accepts a label one above the method's own, and this record's
  // labels are one below those of the mask method, so the switch does not help.
  const std::string ten_record = record<Ten>(codes.substr(0, 256), codes.substr(256));
  for (const char* extra : {"", "<allow_loading_9vmask>1</allow_loading_9vmask>"}) {
    SCOPED_TRACE(*extra ? "mask method with the switch" : "mask method without it");
    EXPECT_EQ(loadFailure(*matcher<Mask>(extra), ten_record).second, 0x6b4b4115u);
  }

  // Loaded values are not tested: a nibble 8 is the code -8.
  std::string minus_eight = codes.substr(0, 256);
  // The low nibble is 8, which as a signed four-bit code is -8, a value the quantiser does not
  // produce for network outputs.
  minus_eight[0] = '\x08';
  const auto loaded = load(*nine, record<Nine>(minus_eight, codes.substr(256)));
  EXPECT_EQ(vud::utils::int4_codes::lowNibble(Nine::Template::cast(*loaded).largeFeature()[0]), -8);
}

using engine_testing::RawSource;

TEST(TemplateRecord, ACutRecordNeverMakesATemplate) {
  // No label of any method could pass with its last byte missing.
  for (const MethodRow& row : kMethods) {
    SCOPED_TRACE(row.name);
    // A label cut before its last byte lacks its top byte. As the top byte of each accepted label
    // is not zero, a partial label filled up with zero cannot match. The labels one above count
    // too, because the switch accepts them.
    for (uint32_t label : {row.begin_label, row.begin_label + 1, row.end_label, row.end_label + 1})
      EXPECT_NE(label >> 24, 0u);
  }

  using Nine = MethodRecognizer<MethodId::METHOD9v1000>;
  const std::string whole = int4Record<Nine>(filled(0.05f), 0.1f);
  ASSERT_EQ(whole.size(), 280u);
  const auto method = matcher<Nine>();
  // The method's own `loadTemplate` hides the base's public overload, which reports errors through
  // `e` instead of throwing.
  const Recognizer& front = *method;
  // Through the std::istream adapter and through a caller's C function.
  const auto through = [&](bool raw, const std::string& bytes, apiException** e) {
    std::istringstream in(bytes);
    stl_wraps::WrapIStreamImpl adapter(in);
    RawSource source{bytes};
    FunctionalWrapIStream callback(&source, &RawSource::read);
    stl_wraps::WrapIStream& stream = raw ? static_cast<stl_wraps::WrapIStream&>(callback) : adapter;
    // The result goes through `apiObject` down to `TemplateImpl`. Null stays null through both
    // casts, so a failed load arrives as an empty pointer.
    return TemplatePtr(
        static_cast<TemplateImpl*>(static_cast<apiObject*>(front.loadTemplate(stream, e))));
  };
  for (bool raw : {false, true}) {
    // The cuts fall at the borders: 0 and 3 within the begin label, 4 right after it, 100 and 259
    // within the large codes, 276 before the end label and 279 one byte short of the end.
    for (std::size_t cut : {0, 3, 4, 100, 259, 276, 279}) {
      SCOPED_TRACE(std::string(raw ? "C function" : "std::istream") + ", cut after " +
                   std::to_string(cut));
      apiException* e = nullptr;
      // A whole record is loaded before and after the cut one, so the failure is shown to come
      // from the cut and to leave the method usable.
      ASSERT_NE(through(raw, whole, &e), nullptr);
      ASSERT_EQ(e, nullptr);
      EXPECT_EQ(through(raw, whole.substr(0, cut), &e), nullptr);
      ASSERT_NE(e, nullptr);
      // Missing feature bytes are reported at the end label, so a cut at 4 or later gives the same
      // code as a wrong end label.
      EXPECT_EQ(e->code, cut < 4 ? 0x6b4b4115u : 0x3e16469bu);
      apiObject_destructor(e);
      e = nullptr;
      const TemplatePtr again = through(raw, whole, &e);
      ASSERT_NE(again, nullptr);
      // Equal bytes also show that nothing of the cut record has leaked into the new template.
      EXPECT_EQ(saved<Nine>(*again), whole);
    }
  }
}

// Templates loaded through the public front on one thread, cloned and
// dropped on another.
TEST(MethodThreads, LoadingBesideCloningAndDestroying) {
  using Nine = MethodRecognizer<MethodId::METHOD9v1000>;
  const auto method = matcher<Nine>();
  const std::string bytes = int4Record<Nine>(filled(0.05f), 0.1f);
  constexpr int kCount = 10000;
  std::mutex mutex;
  std::condition_variable ready;
  // Guarded by `mutex`; it passes ownership of each template from the loading thread to this one.
  std::deque<TemplatePtr> handed;
  std::thread loader([&] {
    const Recognizer& front = *method;
    for (int i = 0; i < kCount; ++i) {
      std::istringstream in(bytes);
      stl_wraps::WrapIStreamImpl stream(in);
      apiException* e = nullptr;
      TemplatePtr made(
          static_cast<TemplateImpl*>(static_cast<apiObject*>(front.loadTemplate(stream, &e))));
      if (e != nullptr) {
        ADD_FAILURE() << e->message;
        apiObject_destructor(e);
      }
      std::lock_guard<std::mutex> lock(mutex);
      // A failed load is queued as well, as an empty pointer. The other side waits for exactly
      // `kCount` entries and would hang if one were left out.
      handed.push_back(std::move(made));
      ready.notify_one();
    }
  });
  int cloned = 0;
  for (int i = 0; i < kCount; ++i) {
    TemplatePtr source;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The condition covers both a wake-up without cause and an entry queued before the wait
      // began.
      ready.wait(lock, [&] { return !handed.empty(); });
      // The template is moved out under the lock, but cloned and destroyed after it is released,
      // so that this work can overlap with loading.
      source = std::move(handed.front());
      handed.pop_front();
    }
    if (!source) continue;
    const TemplatePtr copy = clone(*method, *source);
    cloned += Nine::VerifyMatchFreeImpl(*copy, *source) == 0.0;
  }
  loader.join();
  // A failed load or a clone whose distance is not 0 leaves the total short of `kCount`.
  EXPECT_EQ(cloned, kCount);
}

}  // namespace deze::facerec::cnnrimpl::cnn_recognizer_test
