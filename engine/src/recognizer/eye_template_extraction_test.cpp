// Template extraction of the eleven eye-aligned methods, built from their
// committed test configurations over the reference part set of the test
// engine root. No public eye-aligned network exists, so every network here
// is a generated one: these tests check where the features come from and
// where they land, never recognition quality. The face is a synthetic
// picture, a bright disc per eye on a grey field.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgproc.hpp>

#include "extraction_test.h"
#include "image/image_t.h"
#include "recognizer/cnn_recognizer.h"
#include "recognizer_parts_test.h"
#include "recognizer_zoo_hashes.h"
#include "sample/raw_sample.h"
#include "util/overridden_config.h"

namespace deze::facerec::cnnrimpl::eye_template_extraction_test {
namespace {

using engine_testing::nextSlot;
using engine_testing::rassertOf;
using engine_testing::valuesOf;
using vud::fitter::VudKeyPoints;
using TemplatePtr = std::unique_ptr<TemplateImpl>;
using LoaderPtr = cv::Ptr<util::CNNLoader>;

constexpr Recognizer::Flags kProcessing{true, true, false, false};
const std::string kRoc = "<roc>0 0 0.5 1 1000 1 1 0</roc>\n";

cv::FileStorage memoryConfig(const std::string& keys) {
  return cv::FileStorage(
      "<?xml version=\"1.0\"?>\n<opencv_storage>\n" + keys + "</opencv_storage>\n",
      cv::FileStorage::READ | cv::FileStorage::MEMORY);
}

// The eyes of the synthetic face, and the face around them.
const cv::Point2f kLeftEye(160, 180), kRightEye(240, 182);

cv::Mat syntheticFace() {
  cv::Mat picture(400, 400, CV_8UC3, cv::Scalar::all(110));
  for (const cv::Point2f& eye : {kLeftEye, kRightEye}) {
    cv::circle(picture, cv::Point(eye), 9, cv::Scalar(250, 240, 230), cv::FILLED);
  }
  return picture;
}

RawSample faceSample(const cv::Mat& picture, const VudKeyPoints& keypoints) {
  bool rejected = true;
  RawSample sample = RawSample::makeRawSample(imaget::ImageT::makeFromMat(picture, false, true),
                                              keypoints, cv::RotatedRect({200, 200}, {200, 220}, 0),
                                              1, RawSampleImpl::SAMPLE_TYPE_FRONTAL, {}, rejected,
                                              0.99f, VudKeyPoints(), -1);
  EXPECT_FALSE(rejected);
  return sample;
}

// The four-bit code of one value, written from the format's description:
// x * scale + 0.5 as one fused multiply-add in single precision, truncated
// toward zero, clamped to -7 ... 7; NaN gives 0.
int referenceCode(float x, int scale) {
  const float v = std::fma(x, static_cast<float>(scale), 0.5f);
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::trunc(std::clamp(v, -7.f, 7.f)));
}

// Element 2k in the low nibble of byte k, 2k + 1 in the high one.
std::string referenceCodes(const std::vector<float>& values, int scale) {
  std::string bytes(values.size() / 2, '\0');
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    const int low = referenceCode(values[2 * k], scale) & 0xf;
    const int high = referenceCode(values[2 * k + 1], scale) & 0xf;
    bytes[k] = static_cast<char>(low | (high << 4));
  }
  return bytes;
}

std::string bytesOf(const void* p, std::size_t n) {
  return std::string(static_cast<const char*>(p), n);
}
std::string bytesOf(const std::vector<float>& v) {
  return bytesOf(v.data(), v.size() * sizeof(float));
}

// What one of a template's public writers puts out.
std::string written(const TemplateImpl& made,
                    void (Template::*write)(stl_wraps::WrapOStream&, apiException**) const) {
  std::ostringstream out;
  stl_wraps::WrapOStreamImpl stream(out);
  apiException* e = nullptr;
  (static_cast<const Template&>(made).*write)(stream, &e);
  EXPECT_EQ(e, nullptr);
  return out.str();
}
std::string savedBytes(const TemplateImpl& made) { return written(made, &Template::save); }
std::string nameOf(const TemplateImpl& made) { return written(made, &Template::getMethodName); }

std::vector<float> forward(const LoaderPtr& network, const vud::cnn::Data& input) {
  vud::cnn::Data output;
  network->get().forward(input, output, nullptr);
  return valuesOf(output);
}

// The record length of a method's template geometry.
constexpr std::size_t recordBytes(const MethodRow& row) {
  const std::size_t bits = row.element == ElementKind::int4 ? 4 : 32;
  return 4 + (row.feature_size + row.small_feature_size) * bits / 8 + 4;
}

// A method of the catalogue with other last networks.
template <MethodId id, typename LastNn, typename LastNnSmall>
using Twin = CNNRecognizer<
    typename MethodRecognizer<id>::Template,
    BufferedTemplatesIndex<typename MethodRecognizer<id>::Template,
                           methodRow(id).candidates_divisor, methodRow(id).candidates_per_k>,
    typename MethodParts<id>::Front, LastNn, LastNnSmall>;
template <int part_index, int32_t hash>
using ZooNet = NnPart<part_index, hash, EmptyEncryptionKey, GPUParamsL<false, -1>>;
// Zero weights, chosen biases: 0.05, NaN, +inf, -inf, then values from
// 0.08 up to 1e30; the small one rises from -0.5 to 0.5.
template <MethodId id>
using ConstantTwin = Twin<id, ZooNet<1, recognizer_zoo::kZooConst256To1024>,
                          ZooNet<2, recognizer_zoo::kZooConst256To32>>;

class EyeTemplateExtraction : public engine_testing::RecognizerPartsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RecognizerPartsTest::SetUp());
    picture_ = syntheticFace();
    eyes_ = vud::fitter::constructEyesKeyPoints(kLeftEye, kRightEye);
    sample_ = faceSample(picture_, eyes_);
  }

  template <typename Method>
  std::unique_ptr<Method> build(const cv::FileStorage& storage) const {
    return std::make_unique<Method>(OverriddenConfig(storage, 0, nullptr, nullptr), sdk_,
                                    kProcessing);
  }
  // From the test engine root's configuration "recognizer_<name>.xml".
  template <typename Method>
  std::unique_ptr<Method> configured(const std::string& name) const {
    return build<Method>(cv::FileStorage(root_ + "/conf/facerec/recognizer_" + name + ".xml",
                                         cv::FileStorage::READ));
  }
  // From these part paths.
  template <typename Method>
  std::unique_ptr<Method> withParts(const std::vector<std::string>& parts) const {
    std::string keys = kRoc;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      keys += "<part" + std::to_string(i) + ">" + parts[i] + "</part" + std::to_string(i) + ">\n";
    }
    return build<Method>(memoryConfig(keys));
  }

  template <MethodId id>
  std::unique_ptr<MethodRecognizer<id>> method() const {
    return configured<MethodRecognizer<id>>(methodRow(id).configuration_name);
  }

  // A one-part method whose last networks are the zoo's constant ones.
  template <MethodId id>
  std::unique_ptr<ConstantTwin<id>> constantTwin() const {
    const std::string own = std::string("share/facerec/") + methodRow(id).configuration_name;
    return withParts<ConstantTwin<id>>(
        {own + "/part0.enc", "zoo/kZooConst256To1024.model", "zoo/kZooConst256To32.model"});
  }

  template <MethodId id>
  void expectFeaturesOfItsNetworks() const;

  cv::Mat picture_;
  VudKeyPoints eyes_;
  RawSample sample_;
};

// The features of one method against its networks run here, by hand.
template <MethodId id>
void EyeTemplateExtraction::expectFeaturesOfItsNetworks() const {
  using T = typename MethodRecognizer<id>::Template;
  constexpr const MethodRow& row = methodRow(id);
  SCOPED_TRACE(row.name);
  const auto m = method<id>();
  const TemplatePtr made(m->processing(sample_));
  ASSERT_NE(made, nullptr);
  const T& t = T::cast(*made);

  vud::cnn::Data runner_output;
  m->mainCnnRunner().run(sample_.getImage(), sample_.getKeypoints(), runner_output, nullptr);
  EXPECT_EQ(m->mainCnnRunner().cnns.size(), row.front.kind == FrontKind::eye_six_parts ? 6u : 1u);
  std::vector<float> large = valuesOf(runner_output), small;
  if (row.last_nn != kNoPart) large = forward(m->lastNn(), runner_output);
  if (row.last_nn_small != kNoPart) small = forward(m->lastNnSmall(), runner_output);
  ASSERT_EQ(large.size(), row.feature_size);
  ASSERT_EQ(small.size(), row.small_feature_size);

  const auto& chunk = *t.chunk();
  if constexpr (T::SMALL_FEATURE_SIZE == 0) {
    EXPECT_FALSE(chunk.small_feature_chunk) << "no small chunk";
  } else {
    ASSERT_TRUE(chunk.small_feature_chunk);
  }
  const unsigned char* small_place =
      T::SMALL_FEATURE_SIZE == 0
          ? nullptr
          : chunk.small_feature_chunk.get()->data +
                T::SMALL_BYTES * (std::size_t{chunk.small_feature_offset} + t.index());
  if (row.element == ElementKind::float32) {
    EXPECT_EQ(bytesOf(t.largeFeature(), T::LARGE_BYTES), bytesOf(large));
    if (small_place) {
      EXPECT_EQ(bytesOf(small_place, T::SMALL_BYTES), bytesOf(small));
    }
  } else {
    EXPECT_EQ(bytesOf(t.largeFeature(), T::LARGE_BYTES),
              referenceCodes(large, static_cast<int>(row.feature_scale)));
    ASSERT_NE(small_place, nullptr);
    EXPECT_EQ(bytesOf(small_place, T::SMALL_BYTES),
              referenceCodes(small, static_cast<int>(row.small_feature_scale)));
  }

  EXPECT_EQ(nameOf(*made), row.name);
  EXPECT_EQ(t.end_label_storage, row.end_label);
  const std::string record = savedBytes(*made);
  ASSERT_EQ(record.size(), recordBytes(row));
  uint32_t begin = 0, end = 0;
  std::memcpy(&begin, record.data(), 4);
  std::memcpy(&end, record.data() + record.size() - 4, 4);
  EXPECT_EQ(begin, row.begin_label);
  EXPECT_EQ(end, row.end_label);
}

TEST_F(EyeTemplateExtraction, EveryMethodStoresWhatItsNetworksGive) {
  // The geometries the table runs through: 128 floats, 1024 + 32 floats,
  // 1024 + 32 four-bit codes.
  static_assert(recordBytes(methodRow(MethodId::METHOD6v1)) == 520);
  static_assert(recordBytes(methodRow(MethodId::METHOD6v5)) == 4232);
  static_assert(recordBytes(methodRow(MethodId::METHOD6v6)) == 536);
  expectFeaturesOfItsNetworks<MethodId::METHOD6v1>();
  expectFeaturesOfItsNetworks<MethodId::METHOD6v2>();
  expectFeaturesOfItsNetworks<MethodId::METHOD6v3>();
  expectFeaturesOfItsNetworks<MethodId::METHOD6v4>();
  expectFeaturesOfItsNetworks<MethodId::METHOD6v5>();
  expectFeaturesOfItsNetworks<MethodId::METHOD6v6>();
  expectFeaturesOfItsNetworks<MethodId::METHOD7v1>();
  expectFeaturesOfItsNetworks<MethodId::METHOD7v2>();
  expectFeaturesOfItsNetworks<MethodId::METHOD7v3>();
  expectFeaturesOfItsNetworks<MethodId::METHOD7v6>();
  expectFeaturesOfItsNetworks<MethodId::METHOD8v6>();
}

// The constant last networks make the codes known whatever the crop.
TEST_F(EyeTemplateExtraction, CodesFollowTheMethodsScales) {
  const auto six = constantTwin<MethodId::METHOD6v6>();
  const auto eight = constantTwin<MethodId::METHOD8v6>();
  const TemplatePtr six_made(six->processing(sample_));
  const TemplatePtr eight_made(eight->processing(sample_));
  const auto codes = [](const auto& t, std::size_t n) {
    std::vector<int> out;
    for (std::size_t i = 0; i < n; ++i) {
      const int nibble = (t.largeFeature()[i / 2] >> (i % 2 == 0 ? 0 : 4)) & 0xf;
      out.push_back(nibble >= 8 ? nibble - 16 : nibble);
    }
    return out;
  };
  using SixT = ConstantTwin<MethodId::METHOD6v6>::Template;
  using EightT = ConstantTwin<MethodId::METHOD8v6>::Template;
  const std::vector<int> six_codes = codes(SixT::cast(*six_made), 1024);
  const std::vector<int> eight_codes = codes(EightT::cast(*eight_made), 1024);
  EXPECT_EQ(six_codes[0], 4) << "0.05 at scale 88";
  EXPECT_EQ(eight_codes[0], 5) << "0.05 at scale 94";
  EXPECT_EQ(six_codes[1], 0) << "NaN";
  EXPECT_EQ(six_codes[2], 7) << "+inf";
  EXPECT_EQ(six_codes[3], -7) << "-inf";
  for (std::size_t i = 4; i < 1024; ++i) {
    ASSERT_EQ(six_codes[i], 7) << "output " << i << " is 0.08 or more";
  }
  // -0.5 ... 0.5 at the small scale 20.
  std::vector<float> small(32);
  for (int i = 0; i < 32; ++i) small[i] = static_cast<float>(-0.5 + i / 31.0);
  EXPECT_EQ(bytesOf(SixT::cast(*six_made).smallFeature(), 16), referenceCodes(small, 20));
}

// A float method keeps every value as the network gave it, NaN and
// infinities included; the distance of two such templates is then NaN.
TEST_F(EyeTemplateExtraction, FloatFeaturesAreNeverChanged) {
  using Five = ConstantTwin<MethodId::METHOD6v5>;
  const auto five = constantTwin<MethodId::METHOD6v5>();
  const TemplatePtr made(five->processing(sample_));
  const auto& t = Five::Template::cast(*made);
  std::vector<float> large(1024);
  std::memcpy(large.data(), t.largeFeature(), 4096);
  EXPECT_EQ(large[0], 0.05f);
  EXPECT_TRUE(std::isnan(large[1]));
  EXPECT_EQ(large[2], std::numeric_limits<float>::infinity());
  EXPECT_EQ(large[3], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(large[1023], 1e30f);

  vud::cnn::Data runner_output;
  five->mainCnnRunner().run(sample_.getImage(), eyes_, runner_output, nullptr);
  EXPECT_EQ(bytesOf(t.largeFeature(), 4096), bytesOf(forward(five->lastNn(), runner_output)));
  EXPECT_TRUE(std::isnan(Five::VerifyMatchFreeImpl(*made, *made)));
}

TEST_F(EyeTemplateExtraction, FailuresTakeNoSlot) {
  const auto m = method<MethodId::METHOD6v6>();
  using T = MethodRecognizer<MethodId::METHOD6v6>::Template;
  const RawSample no_eyes = engine_testing::sampleOf(picture_, VudKeyPoints());
  const auto refused = [&] {
    TemplateImpl* made = nullptr;
    const auto error = rassertOf([&] { made = m->processing(no_eyes); });
    EXPECT_EQ(made, nullptr);
    return error.first;
  };
  EXPECT_EQ(refused(), 0x229242c5u);
  EXPECT_EQ(m->floatsAllocator().pool().size(), 0u) << "no network ran";

  const TemplatePtr first(m->processing(sample_));
  EXPECT_EQ(refused(), 0x229242c5u);
  const TemplatePtr second(m->processing(sample_));
  EXPECT_EQ(T::cast(*first).index(), 0u);
  EXPECT_EQ(T::cast(*second).index(), 1u);
  EXPECT_EQ(T::cast(*second).chunk(), T::cast(*first).chunk());
  EXPECT_EQ(savedBytes(*second), savedBytes(*first));

  // A large network of 2 rows is refused before any slot is taken; its
  // twin is assembled by hand, since construction would refuse it too.
  using Rows2 = Twin<MethodId::METHOD6v6, ZooNet<1, recognizer_zoo::kZoo256To1024Rows2>,
                     ZooNet<2, recognizer_zoo::kZooConst256To32>>;
  const std::vector<std::string> parts = {sdk_ + "share/facerec/method6v6/part0.enc"};
  const auto zoo = [&](const std::string& name) {
    return cv::makePtr<util::CNNLoader>(sdk_ + "zoo/" + name + ".model", vud::cnn::LoadCNNParams(),
                                        0, nullptr);
  };
  const Rows2 rows2(OverriddenConfig(memoryConfig(kRoc), 0, nullptr, nullptr),
                    Rows2::Networks{MethodParts<MethodId::METHOD6v6>::Front::load(
                                        vud::cnn::LoadCNNParams(), parts),
                                    zoo("kZoo256To1024Rows2"), zoo("kZooConst256To32")},
                    kProcessing);
  TemplateImpl* made = nullptr;
  const auto error = rassertOf([&] { made = rows2.processing(sample_); });
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(error.first, 0xbb2c48f9u);
  EXPECT_EQ(nextSlot(rows2), 0u) << "no slot was taken";
}

// One extracting and one loading thread on one recogniser through its public
// operations, and a third that tries to extract beside the first. In the
// methods' threads filter, for the runs under the tsan preset.
class MethodThreadsEyeExtraction : public EyeTemplateExtraction {};

TEST_F(MethodThreadsEyeExtraction, ExtractionBesideLoadingTakesItsOwnSlots) {
  using Eight = MethodRecognizer<MethodId::METHOD8v6>;
  const auto m = method<MethodId::METHOD8v6>();
  const Recognizer& front = *m;
  const std::string reference = [&] {
    const TemplatePtr single(configured<Eight>("method8v6")->processing(sample_));
    return savedBytes(*single);
  }();
  ASSERT_EQ(reference.size(), 536u);

  constexpr int kEach = 2000;
  const auto extract = [&](std::string* refusal) {
    apiException* e = nullptr;
    TemplatePtr made(static_cast<TemplateImpl*>(
        static_cast<apiObject*>(front.processing(static_cast<const RawSampleImpl&>(sample_), &e))));
    if (e != nullptr) {
      if (refusal) *refusal = e->message;
      apiObject_destructor(e);
    }
    return made;
  };
  std::vector<TemplatePtr> made(kEach), loaded(kEach), beside;
  std::atomic<int> done{0};
  // Refused while the third holds the recogniser, it tries again.
  std::thread extracting([&] {
    for (TemplatePtr& t : made) {
      std::string why;
      while (!(t = extract(&why)) && why.find("0xdcb77898") != std::string::npos) why.clear();
      done.fetch_add(1);
    }
  });
  // Tries while the first thread works; a try between two of its calls
  // makes a template of its own.
  std::string refusal;
  std::thread intruding([&] {
    while (done.load() == 0) std::this_thread::yield();
    while (refusal.empty() && done.load() < kEach) {
      if (TemplatePtr t = extract(&refusal)) beside.push_back(std::move(t));
    }
  });
  for (TemplatePtr& t : loaded) {
    std::istringstream in(reference);
    stl_wraps::WrapIStreamImpl stream(in);
    apiException* e = nullptr;
    t.reset(static_cast<TemplateImpl*>(static_cast<apiObject*>(front.loadTemplate(stream, &e))));
    if (e != nullptr) {
      ADD_FAILURE() << e->message;
      apiObject_destructor(e);
    }
  }
  extracting.join();
  intruding.join();

  const std::string busy =
      "Error 'Procesing can't be runned in two threads by the same recognizer object in the "
      "same time (Method_8.6).', error code: 0xdcb77898.";
  EXPECT_EQ(refusal.substr(0, busy.size()), busy);
  std::set<std::pair<const void*, uint32_t>> slots;
  for (const auto* list : {&made, &loaded, &beside}) {
    for (const TemplatePtr& t : *list) {
      ASSERT_NE(t, nullptr);
      slots.emplace(Eight::Template::cast(*t).chunk().get(), Eight::Template::cast(*t).index());
      ASSERT_EQ(savedBytes(*t), reference);
    }
  }
  EXPECT_EQ(slots.size(), 2u * kEach + beside.size()) << "every template has its own slot";
}

}  // namespace
}  // namespace deze::facerec::cnnrimpl::eye_template_extraction_test
