#include "recognizer/cnn_recognizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core/persistence.hpp>

#include "api/api_object.h"
#include "deze/stl_wraps.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::cnnrimpl::cnn_recognizer_test {

using vud::utils::rassert::codeText;
using TemplatePtr = std::unique_ptr<TemplateImpl>;
using Mask30 = MethodRecognizer<MethodId::METHOD9v30MASK>;
using Ten30 = MethodRecognizer<MethodId::METHOD10v30>;
using Float1024 = MethodRecognizer<MethodId::METHOD6v5>;

static_assert(kMethodCount == 31);

const std::string kCastError =
    "Assertion 'result->end_label_storage == END_LABEL' failed (cast error: got wrong template ), "
    "error code: 0x2b086de7.";
const std::string kBeginLabelError =
    "Assertion 'hash == BEGIN_LABEL || hash == BEGIN_LABEL + (int)use_compatibility' failed "
    "(Error while loading template: template labels do not match. Make sure that the current "
    "`Recognizer` method is the same as the one used when saving the template.), error code: "
    "0x6b4b4115.";

// `points` evenly spaced thresholds from 0 to `last`: FAR rising from 0 to
// 1, TAR from 0.5 to 1, usc_v falling from 1 to 0.
std::string rocTable(int points, double last) {
  std::ostringstream text;
  text.precision(9);
  for (int i = 0; i < points; ++i) {
    const double x = static_cast<double>(i) / (points - 1);
    text << last * x << ' ' << x << ' ' << 0.5 + 0.5 * x << ' ' << 1 - x << ' ';
  }
  return text.str();
}
const std::string kTable = "<roc>" + rocTable(11, 1000) + "</roc>";

// A method made from a configuration in memory, for matching only.
template <typename Method>
std::unique_ptr<Method> matcher(const std::string& extra = "") {
  const cv::FileStorage file(
      "<?xml version=\"1.0\"?>\n<opencv_storage>\n" + kTable + extra + "\n</opencv_storage>\n",
      cv::FileStorage::READ | cv::FileStorage::MEMORY);
  const OverriddenConfig config(file, 0, nullptr, nullptr);
  return std::make_unique<Method>(config, "", Recognizer::Flags{false, true, false, false});
}

std::string word(uint32_t value) {
  std::string bytes(4, '\0');
  std::memcpy(&bytes[0], &value, 4);
  return bytes;
}

// A saved record of the method's template class from its feature bytes.
template <typename Method>
std::string record(const std::string& large, const std::string& small,
                   uint32_t begin = Method::Template::BEGIN_LABEL,
                   uint32_t end = Method::Template::END_LABEL) {
  return word(begin) + large + small + word(end);
}

// The four-bit codes the extraction would store for these outputs.
template <typename Method>
std::string quantised(const std::vector<float>& values, int scale) {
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
  return record<Method>(
      quantised<Method>(large, T::FEATURE_SCALE),
      quantised<Method>(std::vector<float>(T::SMALL_FEATURE_SIZE, small), T::SMALL_FEATURE_SCALE));
}

TemplatePtr load(const Recognizer& method, const std::string& bytes) {
  std::istringstream in(bytes);
  stl_wraps::WrapIStreamImpl stream(in);
  return TemplatePtr(method.loadTemplate(stream));
}

TemplatePtr clone(const Recognizer& method, const TemplateImpl& source) {
  return TemplatePtr(method.cloneTemplate(source));
}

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
  return Method::Template::cast(t).chunk().get()->use_count();
}

std::vector<float> filled(float value) { return std::vector<float>(512, value); }

// Counts live chunks of every allocator.
class ChunkCounter : public buf_templ_impl::ChunkObserver {
 public:
  ChunkCounter() { buf_templ_impl::setChunkObserver(this); }
  ~ChunkCounter() override { buf_templ_impl::setChunkObserver(nullptr); }
  void onMake(std::size_t) override { ++live; }
  void onFree() override { --live; }
  std::atomic<int> live{0};
};

TEST(MethodFamily, AForeignTemplateIsRefusedWhereverItIsCast) {
  const auto mask = matcher<Mask30>();
  const auto mask_template = load(*mask, int4Record<Mask30>(filled(1)));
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
    EXPECT_EQ(chunkCount<Mask30>(*mask_template), before) << "nothing was cloned";
  }
}

TEST(MethodFamily, ClonesShareTheSlotAndOutliveSourceAndMethod) {
  ChunkCounter counter;
  {
    auto method = matcher<Ten30>();
    auto source = load(*method, int4Record<Ten30>(filled(0.5f)));
    const auto other = load(*method, int4Record<Ten30>(filled(-0.5f)));
    const auto& typed = Ten30::Template::cast(*source);
    const int32_t before = typed.chunk().get()->use_count();

    auto first = clone(*method, *source);
    const auto& copy = Ten30::Template::cast(*first);
    EXPECT_EQ(copy.chunk().get()->use_count(), before + 1);
    EXPECT_EQ(copy.chunk(), typed.chunk());
    EXPECT_EQ(copy.index(), typed.index());
    EXPECT_EQ(copy.end_label_storage, Ten30::Template::END_LABEL);
    EXPECT_EQ(method->verifyMatch(*first, *source).distance, 0.0);
    const double apart = Ten30::VerifyMatchFreeImpl(*source, *other);
    EXPECT_GT(apart, 0.0);

    auto second = clone(*method, *first);
    source.reset();
    method.reset();
    const auto distance = Ten30::VerifyMatchFreeImpl;
    EXPECT_EQ(distance(*first, *second), 0.0);
    EXPECT_EQ(distance(*second, *other), apart);
    EXPECT_EQ(counter.live.load(), 2) << "the large chunk and its small chunk";
  }
  EXPECT_EQ(counter.live.load(), 0) << "each chunk freed once, with its last template";
}

TEST(MethodFamily, ObjectsOfOneMethodShareTheirDistance) {
  const auto a = matcher<Ten30>();
  const auto b = matcher<Ten30>();
  EXPECT_EQ(a->getVerifyMatchFree(), b->getVerifyMatchFree());
  EXPECT_EQ(a->getVerifyMatchFree(), &Ten30::VerifyMatchFreeImpl);
  const auto made = load(*a, int4Record<Ten30>(filled(1)));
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
  const auto made = load(*method, record<Method>(std::string(T::LARGE_BYTES, '\x11'),
                                                 std::string(T::SMALL_BYTES, '\0')));
  EXPECT_EQ(method->getVerifyMatchFree()(*clone(*method, *made), *made), 0.0);
}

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
  one_apart[37] = -1;
  std::string minus_eight = quantised<Ten30>(filled(1), 89);
  minus_eight[100] = static_cast<char>(0x78);  // codes -8 (low) and 7 (high)
  const std::string sevens = quantised<Ten30>(filled(1), 89);
  const std::string small = std::string(16, '\0');

  struct Case {
    const char* why;
    std::string first;
    std::string second;
    double distance;
  };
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
    EXPECT_EQ(Ten30::VerifyMatchFreeImpl(*b, *a), c.distance);
    EXPECT_EQ(M.verifyMatch(*a, *a).distance, 0.0);
    EXPECT_EQ(M.verifyMatch(*a, *clone(M, *a)).distance, 0.0);
  }
}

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
  for (unsigned seed = 1; seed < 100 && fused == unfused; ++seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> value(0.0f, 0.05f);
    for (float& v : a) v = value(rng);
    for (float& v : b) v = value(rng);
    fused = unfused = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const float d = a[i] - b[i];
      fused = std::fma(d, d, fused);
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
  EXPECT_EQ(bitsOf(Float1024::VerifyMatchFreeImpl(*first, *second)), bitsOf(fused));
  EXPECT_EQ(bitsOf(Float1024::VerifyMatchFreeImpl(*second, *first)), bitsOf(fused));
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
  EXPECT_NEAR(at.far, 0.196, 1e-6);
  EXPECT_NEAR(at.frr, 0.402, 1e-6);
  EXPECT_NEAR(at.score, 0.196, 1e-6);

  // Beyond the last threshold: the last point's values.
  const ROCCurvePoint far_off = method->verifyMatch(*b, *c);
  EXPECT_EQ(far_off.distance, 100352.0);
  EXPECT_EQ(far_off.far, 1.0);
  EXPECT_EQ(far_off.frr, 0.0);
  EXPECT_EQ(far_off.score, 1.0);
  for (const ROCCurvePoint& p : {at, far_off}) {
    for (double v : {p.far, p.frr, p.score}) {
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 1.0);
    }
  }

  // Through the public operation a foreign template leaves the outputs.
  const auto mask = matcher<Mask30>();
  const auto foreign = load(*mask, int4Record<Mask30>(filled(1)));
  double distance = -1, far = -2, frr = -3, score = -4;
  apiException* e = nullptr;
  const Recognizer& front = *method;
  front.verifyMatch(static_cast<const apiObject*>(b.get()),
                    static_cast<const apiObject*>(foreign.get()), distance, far, frr, score, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x2b086de7u);
  EXPECT_EQ(e->message, kCastError + " wrap code: 0xec9182cb. sdk version: 3.22.2.");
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
  ASSERT_EQ(bytes.size(), 280u);

  const auto allowing = matcher<Ten30>("<allow_loading_9vmask>1</allow_loading_9vmask>");
  const auto loaded = load(*allowing, bytes);
  EXPECT_EQ(Ten30::Template::cast(*loaded).end_label_storage, Ten30::Template::END_LABEL);
  const auto own = load(*allowing, record<Ten30>(bytes.substr(4, 272), ""));
  EXPECT_EQ(allowing->verifyMatch(*loaded, *own).distance, 0.0);

  for (const char* extra : {"", "<allow_loading_9vmask>0</allow_loading_9vmask>"}) {
    SCOPED_TRACE(*extra ? "the key 0" : "no key");
    const auto strict = matcher<Ten30>(extra);
    expectCheck([&] { load(*strict, bytes); }, 0x6b4b4115, kBeginLabelError);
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
    uint32_t code;  // 0: loads
  };
  const Case kCases[] = {
      {"own labels", false, T::BEGIN_LABEL, T::END_LABEL, 0},
      {"end label one above, strict", false, T::BEGIN_LABEL, T::END_LABEL + 1, 0x3e16469b},
      {"end label one above, compatible", true, T::BEGIN_LABEL, T::END_LABEL + 1, 0},
      {"begin label one above, compatible", true, T::BEGIN_LABEL + 1, T::END_LABEL, 0},
      {"end label two above, compatible", true, T::BEGIN_LABEL, T::END_LABEL + 2, 0x3e16469b},
      {"begin label one below, compatible", true, T::BEGIN_LABEL - 1, T::END_LABEL, 0x6b4b4115},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto method =
        matcher<Ten30>(c.compatible ? "<allow_loading_9vmask>1</allow_loading_9vmask>" : "");
    const std::string bytes = record<Ten30>(codes, "", c.begin, c.end);
    if (c.code == 0) {
      EXPECT_EQ(T::cast(*load(*method, bytes)).index(), 0u);
      continue;
    }
    expectCheck([&] { load(*method, bytes); }, c.code,
                c.code == 0x3e16469b ? kEndError : kBeginLabelError);
    // A record refused at its end label has used up its slot.
    const auto next = load(*method, record<Ten30>(codes, ""));
    EXPECT_EQ(T::cast(*next).index(), c.code == 0x3e16469b ? 1u : 0u);
  }
}

// A stand-in for extraction's slot taking: the method operation bypasses
// the loading flag that the public load takes.
TEST(MethodThreads, LoadsAndAnotherSlotTakerNeverShareASlot) {
  const auto method = matcher<Ten30>();
  const std::string bytes = int4Record<Ten30>(filled(1));
  constexpr int kEach = 1000;
  std::vector<TemplatePtr> loaded(kEach), taken(kEach);
  std::thread other([&] {
    for (TemplatePtr& t : taken) t = load(*method, bytes);
  });
  const Recognizer& front = *method;
  for (TemplatePtr& t : loaded) {
    std::istringstream in(bytes);
    stl_wraps::WrapIStreamImpl stream(in);
    apiException* e = nullptr;
    t.reset(static_cast<TemplateImpl*>(static_cast<apiObject*>(front.loadTemplate(stream, &e))));
    ASSERT_EQ(e, nullptr) << e->message;
  }
  other.join();
  std::set<std::pair<const void*, uint32_t>> slots;
  for (const auto* list : {&loaded, &taken}) {
    for (const TemplatePtr& t : *list) {
      const auto& typed = Ten30::Template::cast(*t);
      slots.emplace(typed.chunk().get(), typed.index());
    }
  }
  EXPECT_EQ(slots.size(), 2u * kEach);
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
        if (Ten30::VerifyMatchFreeImpl(*copy, *source) != 0.0) ADD_FAILURE() << "a clone moved";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(chunkCount<Ten30>(*source), before);
}

}  // namespace deze::facerec::cnnrimpl::cnn_recognizer_test
