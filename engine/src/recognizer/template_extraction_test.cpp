// Template extraction on generated networks (no real network exists for
// them, see the real-face tests for Method_9.1000 and Method_11.30): the
// checks of the Part's table with nothing left behind, where the features
// land in the template storage, and the float pool's steady state.
#include "recognizer/template_extraction.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "astronaut_fda.h"
#include "extraction_test.h"
#include "fitter_models_test.h"
#include "fitters/cnn_fitter.h"
#include "recognizer/cnn_recognizer.h"

namespace deze::facerec::cnnrimpl::template_extraction_test {
namespace {

using engine_testing::assertionText;
using engine_testing::eyePass;
using engine_testing::nextSlot;
using engine_testing::rassertOf;
using engine_testing::sampleOf;
using engine_testing::testNetwork;
using engine_testing::valuesOf;
using vud::fitter::VudKeyPoints;
using TemplatePtr = std::unique_ptr<TemplateImpl>;
using LoaderPtr = cv::Ptr<util::CNNLoader>;

using Nine = MethodRecognizer<MethodId::METHOD9v1000>;
using Six = MethodRecognizer<MethodId::METHOD6v1>;
using Seven3 = MethodRecognizer<MethodId::METHOD7v3>;
using Twelve50 = MethodRecognizer<MethodId::METHOD12v50>;
using Eleven30 = MethodRecognizer<MethodId::METHOD11v30>;
using Eleven100 = MethodRecognizer<MethodId::METHOD11v100>;

// The configuration is kept as text and parsed from memory, so a method can be assembled without a
// file on disk.
const std::string kConfig =
    "<?xml version=\"1.0\"?>\n<opencv_storage>\n<roc>0 0 0.5 1 100 0.5 0.75 0.5 200 1 1 0</roc>\n"
    "</opencv_storage>\n";

// A method over the given networks, for extraction and matching.
template <typename Method>
std::unique_ptr<Method> assembled(typename Method::Runner runner, LoaderPtr last_nn = {},
                                  LoaderPtr last_nn_small = {}) {
  // With MEMORY set, the first argument is the XML itself and not a file name.
  const cv::FileStorage file(kConfig, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  const OverriddenConfig config(file, 0, nullptr, nullptr);
  return std::make_unique<Method>(
      config,
      typename Method::Networks{std::move(runner), std::move(last_nn), std::move(last_nn_small)},
      Recognizer::Flags{true, true, false, false});
}

LoaderPtr net(const std::string& name) { return testNetwork(name + ".model"); }

// Parts 0 to 4 give 3 to 7 values: 30 in all.
crop_by_eyes::CnnRunner sixConstantPasses() {
  // The third and fourth pass both run eye_const2, which is how five networks fill six passes: 3 +
  // 4 + 5 + 5 + 6 + 7 = 30 values, the input width of the last_30 networks.
  crop_by_eyes::CnnRunner r;
  r.cnns = {
      eyePass<crop_by_eyes::SetA>("eye_const0", 3), eyePass<crop_by_eyes::SetB>("eye_const1", 4),
      eyePass<crop_by_eyes::SetC>("eye_const2", 5), eyePass<crop_by_eyes::SetD>("eye_const2", 5),
      eyePass<crop_by_eyes::SetE>("eye_const3", 6), eyePass<crop_by_eyes::SetF>("eye_const4", 7)};
  return r;
}

crop_by_eyes::CnnRunner onePass(const std::string& network, int32_t output_size) {
  crop_by_eyes::CnnRunner r;
  r.cnns = {eyePass<crop_by_eyes::SetA>(network, output_size)};
  return r;
}

// processing() hands over a raw pointer that the caller owns. Wrapping it at once frees the
// template, and with it its chunk handle, on every way out of a test.
template <typename Method>
TemplatePtr extract(const Method& method, const RawSample& sample) {
  return TemplatePtr(method.processing(sample));
}

// Gives access to what the common base type does not offer here: the chunk, the slot index and the
// stored bytes. The reference is valid only as long as the template that `t` owns.
template <typename Method>
const typename Method::Template& typed(const TemplatePtr& t) {
  return Method::Template::cast(*t);
}

// Stored features are compared as strings of explicit length, so zero bytes count like any others
// and a difference in length is a mismatch too.
std::string bytesOf(const unsigned char* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}
std::string bytesOf(const std::vector<float>& v) {
  return bytesOf(reinterpret_cast<const unsigned char*>(v.data()), v.size() * sizeof(float));
}
// The expected packed codes of `v`, two to a byte, so 32 values give 16 bytes. It uses the same
// converter as the templates, so a comparison with it checks input, scale and place but not the
// rounding itself; FourBitCodesTruncateTowardZero pins that with literal bytes. An odd count
// throws.
std::string quantised(const std::vector<float>& v, int scale) {
  std::string codes(v.size() / 2, '\0');
  int4_template_type::convert_from_floats(v.data(), reinterpret_cast<unsigned char*>(&codes[0]),
                                          v.size(), scale);
  return codes;
}

// Holds one sample, a picture with its key points, and computes by hand what a method should store
// for it. The tests then compare those values with the features that extraction wrote.
class TemplateExtractionTest : public engine_testing::FitterModelsTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function. The wrapper makes this
    // one stop as well, before it builds on a half-prepared fixture.
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    fitter_ = std::make_shared<const vud::fitter::CNNFitter>(vud::fitter::IFitter::FITTER_FDA,
                                                             fda(), false, false);
    picture_ = cv::imread(vud::testing::uldModelPath("astronaut.png"), cv::IMREAD_COLOR);
    ASSERT_FALSE(picture_.empty());
    keypoints_ = engine_testing::astronautFda();
    keypoints_.with_directions = true;
    keypoints_.top_direction = {0, -1, 0};
    keypoints_.front_direction = {0, 0, -1};
    keypoints_.with_points_visibility = true;
    for (auto& p : keypoints_.points) p.visibility_score = 1;
    sample_ = sampleOf(picture_, keypoints_);
  }

  // The landmark-aligned front of the 112 x 112 colour methods over a
  // network of the build tree.
  crop_by_fda::CnnRunner fdaRunner(const std::string& network = "colour112_128") const {
    crop_by_fda::CnnRunner r;
    r.use_color = true;
    r.input_size = {3, 112, 112};
    r.crop_type = vud::crop_by_fda::FACE_CROP_INSIGHTFACE;
    r.fda_fitter = fitter_;
    r.cnn = net(network);
    return r;
  }

  // What a runner and a network give on the sample, run by hand.
  template <typename Runner>
  std::vector<float> runnerOutput(const Runner& runner) const {
    // The null pool keeps this run apart from the method's own float pool, so the expected values
    // neither use nor enlarge the buffers that a test may count.
    vud::cnn::Data out;
    runner.run(sample_.getImage(), keypoints_, out, nullptr);
    return valuesOf(out);
  }
  // The expected feature of a last network: the runner's output goes straight into `network`,
  // without extractTemplate or any template. The runner runs afresh on each call, so the values
  // for a large and a small network come from separate runs on the same sample.
  template <typename Runner>
  std::vector<float> networkOutput(const Runner& runner, const std::string& network) const {
    vud::cnn::Data in, out;
    runner.run(sample_.getImage(), keypoints_, in, nullptr);
    net(network)->get().forward(in, out, nullptr);
    return valuesOf(out);
  }

  std::shared_ptr<const vud::fitter::CNNFitter> fitter_;
  cv::Mat picture_;
  VudKeyPoints keypoints_;
  RawSample sample_;
};

// ---- the checks

TEST_F(TemplateExtractionTest, EveryCheckLeavesNothingBehind) {
  // One way for an extraction to fail. `method` is a factory and not a finished object, so
  // networks are loaded only when the case runs and a loading problem is reported under its `why`.
  struct Case {
    const char* why;
    std::function<std::unique_ptr<Recognizer>()> method;
    bool image;
    bool eyes;
    uint32_t code;
    std::string message;
  };
  // Returns the factory, not the method. The inner lambda copies `this` and the two name pointers,
  // which stay valid because the names are string literals. A null `small` becomes an empty
  // loader, which extraction takes as having no small network.
  const auto nine = [this](const char* large, const char* small) {
    return [=] {
      return std::unique_ptr<Recognizer>(
          assembled<Nine>(fdaRunner(), net(large), small ? net(small) : LoaderPtr()));
    };
  };
  // The cases follow the order in which extraction can fail: image, key points, large feature,
  // small feature, template. The first sample lacks both image and key points, and its expected
  // code shows that the image is asked for first. The large feature cases come with a fitting
  // small network, so only the large one is at fault.
  const Case cases[] = {
      {"a sample without image (nor key points, which are not read)",
       nine("last_128_512", "last_128_32"), false, false, 0xf0a62746,
       "Assertion '_image' failed (broken sample ), error code: 0xf0a62746."},
      {"a sample without eye points; the runner, which would refuse an empty set, is not run",
       nine("last_128_512", "last_128_32"), true, false, 0x229242c5,
       "Assertion '_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_LEFT_EYE) && "
       "_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_RIGHT_EYE) && "
       "!_keypoints.empty()' failed (landmarks requested from raw sample without landmarks ), "
       "error code: 0x229242c5."},
      {"a large feature of 2 rows", nine("last_512_rows2", "last_128_32"), true, true, 0xbb2c48f9,
       assertionText("output.size().rows == 1", 0xbb2c48f9)},
      {"a large feature of 2 cols", nine("last_512_cols2", "last_128_32"), true, true, 0xc81286c9,
       assertionText("output.size().cols == 1", 0xc81286c9)},
      {"a large feature of 511 channels", nine("last_128_511", "last_128_32"), true, true,
       0x27e7d45b, assertionText("output.size().channels == Template::FEATURE_SIZE", 0x27e7d45b)},
      {"a small feature of 2 rows", nine("last_128_512", "last_32_rows2"), true, true, 0x5b951309,
       assertionText("small_output.size().rows == 1", 0x5b951309)},
      {"a small feature of 2 cols", nine("last_128_512", "last_32_cols2"), true, true, 0xe2ef4984,
       assertionText("small_output.size().cols == 1", 0xe2ef4984)},
      {"a small feature of 31 channels", nine("last_128_512", "last_128_31"), true, true,
       0x95f38576,
       assertionText("small_output.size().channels == Template::SMALL_FEATURE_SIZE", 0x95f38576)},
      {"Method_9.1000 without a small last network", nine("last_128_512", nullptr), true, true,
       0xbc2b0850, assertionText("SMALL_FEATURE_SIZE == 0", 0xbc2b0850)},
      // The runner's blob has become the feature, so the small network is
      // handed an empty blob: its input check fails before the method's.
      {"Method_6 with a small last network",
       [] {
         return std::unique_ptr<Recognizer>(
             assembled<Six>(onePass("eye_grey200_128", 128), LoaderPtr(), net("last_128_32")));
       },
       true, true, 0x00000000, assertionText("input.size() == _input_size", 0x00000000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::unique_ptr<Recognizer> method = c.method();
    const RawSample sample =
        sampleOf(c.image ? picture_ : cv::Mat(), c.eyes ? keypoints_ : VudKeyPoints());
    // The assignment below happens only if processing() returns, so a null pointer afterwards
    // means that no template came out.
    TemplateImpl* made = nullptr;
    const auto error = rassertOf([&] { made = method->processing(sample); });
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(error.first, c.code);
    EXPECT_EQ(error.second, c.message);
    const vud::cnn::FloatsAllocator* pool = nullptr;
    // Starts at 1 so that the final comparison with 0 cannot pass unless nextSlot() was really
    // asked.
    uint32_t next = 1;
    // The pool is reached through the concrete method type. A table entry of a third type would
    // leave `pool` null and stop at the assertion below instead of skipping the checks.
    if (auto* m = dynamic_cast<Nine*>(method.get())) {
      pool = &m->floatsAllocator();
      next = nextSlot(*m);
    } else if (auto* m = dynamic_cast<Six*>(method.get())) {
      pool = &m->floatsAllocator();
      next = nextSlot(*m);
    }
    ASSERT_NE(pool, nullptr);
    // The blobs are locals of extractTemplate, so unwinding has to return their buffers. A buffer
    // still held would make the free count smaller than the pool.
    EXPECT_EQ(engine_testing::freeBuffers(*pool), pool->pool().size()) << "every blob is back";
    // If the failed extraction had used up slot 0, the next one would be 1.
    EXPECT_EQ(next, 0u) << "no slot was taken";
  }
}

// Extraction's small check stops it first; the template's own check stands
// behind it.
TEST_F(TemplateExtractionTest, TheTemplateRefusesFeaturesTheMethodDoesNotHave) {
  // Features of plausible sizes are handed straight to the template constructor. Through the
  // method, a small network would already fail on its empty input and the constructor would not be
  // reached.
  const std::vector<float> large(128, 0.5f), small(32, 0.25f);
  // A small size of 0 describes a storage without small chunks.
  Six::Template::Allocator storage(Six::chunkSize(), 128, 0);
  const auto error = rassertOf([&] { Six::Template made(storage, large.data(), small.data()); });
  EXPECT_EQ(error.first, 0x3f4e47e2u);
  EXPECT_EQ(error.second, assertionText("SMALL_FEATURE_SIZE > 0", 0x3f4e47e2));
  // alloc() would have installed a chunk for the first slot, so a count of 0 shows that the
  // refusal came before it.
  EXPECT_EQ(storage.chunksMade(), 0u) << "no slot taken";
}

// ---- where the features land

TEST_F(TemplateExtractionTest, SuccessiveTemplatesTakeSuccessiveSlotsOfOneChunk) {
  const auto method = assembled<Nine>(fdaRunner(), net("last_128_512"), net("last_128_32"));
  const TemplatePtr first = extract(*method, sample_);
  const TemplatePtr second = extract(*method, sample_);
  ASSERT_NE(first, second);
  EXPECT_EQ(typed<Nine>(first).chunk(), typed<Nine>(second).chunk());
  // On a fresh method the first alloc() makes the chunks and gives slot 0, and the second finds
  // room and gives slot 1.
  EXPECT_EQ(typed<Nine>(second).index(), typed<Nine>(first).index() + 1);
  EXPECT_EQ(typed<Nine>(first).end_label_storage, Nine::Template::END_LABEL);
  // Exact equality is intended: both templates hold the codes of the same input, so nothing is
  // left to rounding.
  EXPECT_EQ(method->verifyMatch(*first, *second).distance, 0.0) << "the same sample";
}

// Traces the first six values into bytes, low nibble first: codes 1 and 2 pack to 0x21, 0 and -1
// to 0xf0, 7 and -7 to 0x97, since -1 is f and -7 is 9 in four bits. Half is added before
// truncation, so 0.013 gives 1 but -0.013 gives 0. The values of 0.2 go past the range and are
// clamped.
TEST_F(TemplateExtractionTest, FourBitCodesTruncateTowardZero) {
  const auto method = assembled<Nine>(fdaRunner(), net("const_128_512"), net("last_128_32"));
  const TemplatePtr made = extract(*method, sample_);
  const auto& t = typed<Nine>(made);
  // 0.013, 0.017 -> 1, 2; -0.013, -0.017 -> 0, -1; 0.2, -0.2 -> 7, -7.
  EXPECT_EQ(bytesOf(t.largeFeature(), 4), std::string("\x21\xf0\x97\x00", 4));
  // 512 codes take 256 bytes, so these 253 reach exactly to the end of the large feature.
  EXPECT_EQ(bytesOf(t.largeFeature() + 3, 253), std::string(253, '\0'));
  EXPECT_EQ(bytesOf(t.smallFeature(), 16), quantised(networkOutput(fdaRunner(), "last_128_32"), 20))
      << "the small scale, on the runner's output";
}

TEST_F(TemplateExtractionTest, ASmallFeatureOf48LiesAtItsRecordOfTheSmallChunk) {
  const auto method = assembled<Twelve50>(fdaRunner(), net("last_128_512"), net("last_128_48"));
  // Takes the first place, so that the template under test lies at place 1, 24 bytes into the
  // small chunk. At place 0 an address that ignored the index or the record size would look right
  // as well.
  const TemplatePtr spare = extract(*method, sample_);
  const TemplatePtr made = extract(*method, sample_);
  const auto& t = typed<Twelve50>(made);
  const auto& chunk = *t.chunk();
  ASSERT_TRUE(chunk.small_feature_chunk);
  // 48 codes take 24 bytes. The slot index counts within the large chunk, and the offset adds the
  // place of that chunk's slot 0 in the small chunk, which several large chunks may share.
  EXPECT_EQ(t.smallFeature(), chunk.small_feature_chunk.get()->data +
                                  24 * (std::size_t{t.index()} + chunk.small_feature_offset));
  EXPECT_EQ(bytesOf(t.smallFeature(), 24),
            quantised(networkOutput(fdaRunner(), "last_128_48"), 27));
  // The large scale, 120, differs from the small one, 27, so mixing the two up would show in the
  // codes.
  EXPECT_EQ(bytesOf(t.largeFeature(), 256),
            quantised(networkOutput(fdaRunner(), "last_128_512"), 120));
}

// Compares bytes and not floats, so there is no tolerance and even the sign of a zero counts. The
// two size assertions come first because the byte comparisons read as many bytes as the template
// type declares.
template <typename Method>
void expectFloatsBitForBit(const Method& method, const RawSample& sample,
                           const std::vector<float>& large, const std::vector<float>& small) {
  SCOPED_TRACE(Method::Template::NAME);
  const TemplatePtr made = extract(method, sample);
  const auto& t = typed<Method>(made);
  ASSERT_EQ(large.size(), std::size_t{Method::Template::FEATURE_SIZE});
  ASSERT_EQ(small.size(), std::size_t{Method::Template::SMALL_FEATURE_SIZE});
  EXPECT_EQ(bytesOf(t.largeFeature(), Method::Template::LARGE_BYTES), bytesOf(large));
  // Asking for the small feature of a method without one would throw, so the other branch checks
  // that the chunk has no small chunk at all.
  if constexpr (Method::Template::SMALL_FEATURE_SIZE > 0) {
    EXPECT_EQ(bytesOf(t.smallFeature(), Method::Template::SMALL_BYTES), bytesOf(small));
  } else {
    EXPECT_FALSE(t.chunk().get()->small_feature_chunk);
  }
}

TEST_F(TemplateExtractionTest, FloatMethodsStoreTheirFeaturesBitForBit) {
  // Computed once and used for both methods, which store the same 512 and 64 values and differ
  // here only in their type.
  const std::vector<float> large = networkOutput(fdaRunner(), "last_128_512");
  const std::vector<float> small = networkOutput(fdaRunner(), "last_128_64");
  expectFloatsBitForBit(*assembled<Eleven30>(fdaRunner(), net("last_128_512"), net("last_128_64")),
                        sample_, large, small);
  expectFloatsBitForBit(*assembled<Eleven100>(fdaRunner(), net("last_128_512"), net("last_128_64")),
                        sample_, large, small);
}

TEST_F(TemplateExtractionTest, WithoutLastNetworksTheRunnersOutputIsTheFeature) {
  const crop_by_eyes::CnnRunner runner = onePass("eye_grey200_128", 128);
  // The empty list stands for the small feature and matches a SMALL_FEATURE_SIZE of 0.
  expectFloatsBitForBit(*assembled<Six>(runner), sample_, runnerOutput(runner), {});
}

// Each last network reads the six passes' 30 values; neither reads the
// other's output.
TEST_F(TemplateExtractionTest, TheLastNetworksRunSideBySide) {
  const crop_by_eyes::CnnRunner runner = sixConstantPasses();
  // The output widths, 1024 and 32, differ from the shared input width of 30, so a small network
  // fed with the large one's output would get 1024 values instead of 30.
  expectFloatsBitForBit(*assembled<Seven3>(runner, net("last_30_1024"), net("last_30_32")), sample_,
                        networkOutput(runner, "last_30_1024"), networkOutput(runner, "last_30_32"));
}

// Extraction through the public front beside template loading: one slot
// each, none handed out twice. In the methods' threads filter.
class MethodThreadsExtraction : public TemplateExtractionTest {};

// One thread extracts while this one loads, and both take slots from the same storage, so the lock
// in alloc() is what keeps the slots apart. There is a single extracting thread because a method
// runs one extraction at a time.
TEST_F(MethodThreadsExtraction, ExtractionAndLoadingNeverShareASlot) {
  const auto method = assembled<Nine>(fdaRunner(), net("last_128_512"), net("last_128_32"));
  const Recognizer& front = *method;
  constexpr int kEach = 1000;
  std::vector<TemplatePtr> loaded(kEach), made(kEach);
  // Calls the public interface, which returns an untyped pointer and reports errors through `e`.
  // The pointer is cast to apiObject first and only then to the template type, because a void
  // pointer must go back through the type it was made from. A reported error is owned here and has
  // to be destroyed; ADD_FAILURE does not return, so that still happens.
  const auto publicCall = [](const std::function<void*(apiException**)>& call) {
    apiException* e = nullptr;
    TemplatePtr result(static_cast<TemplateImpl*>(static_cast<apiObject*>(call(&e))));
    if (e != nullptr) {
      ADD_FAILURE() << e->message;
      apiObject_destructor(e);
    }
    return result;
  };
  // This thread writes only `made` and the main thread only `loaded`, so neither list needs a
  // lock.
  std::thread extracting([&] {
    for (TemplatePtr& t : made)
      t = publicCall([&](apiException** e) {
        return front.processing(static_cast<const RawSampleImpl&>(sample_), e);
      });
  });
  // A minimal saved record of 280 bytes: the begin label, 512 large codes in 256 bytes, 32 small
  // codes in 16, and the end label. Zero codes will do, as only the slots matter here.
  std::string record(4 + 256 + 16 + 4, '\0');
  const uint32_t begin = Nine::Template::BEGIN_LABEL, end = Nine::Template::END_LABEL;
  std::memcpy(&record[0], &begin, 4);
  std::memcpy(&record[record.size() - 4], &end, 4);
  for (TemplatePtr& t : loaded) {
    // Loading consumes the stream, so each template gets a new one over the same bytes.
    std::istringstream in(record);
    stl_wraps::WrapIStreamImpl stream(in);
    t = publicCall([&](apiException** e) { return front.loadTemplate(stream, e); });
  }
  // Must come before `made` is read, and before any assertion that can leave the test: destroying
  // a thread that is still joinable ends the process.
  extracting.join();
  // A slot is known by its chunk address and index together, as indices start again in every
  // chunk. All templates are still alive, so no chunk has been freed and its address reused.
  std::set<std::pair<const void*, uint32_t>> slots;
  for (const auto* list : {&loaded, &made}) {
    for (const TemplatePtr& t : *list) {
      ASSERT_NE(t, nullptr);
      slots.emplace(typed<Nine>(t).chunk().get(), typed<Nine>(t).index());
    }
  }
  // A slot handed out twice would collapse into one entry and leave fewer than 2000.
  EXPECT_EQ(slots.size(), 2u * kEach);
}

// ---- the float pool

TEST_F(TemplateExtractionTest, AfterTheFirstExtractionThePoolStopsGrowing) {
  const auto nine = assembled<Nine>(fdaRunner(), net("last_128_512"), net("last_128_32"));
  const auto seven = assembled<Seven3>(sixConstantPasses(), net("last_30_1024"), net("last_30_32"));
  // The first extraction fills the pool, and the hundred after it must manage with the same
  // buffers. Each template is dropped at once, since its features live in the template storage and
  // hold no pool buffer.
  const auto steady = [this](const auto& method) {
    extract(method, sample_);
    const std::size_t buffers = method.floatsAllocator().pool().size();
    // Without this, a pool that was never used would pass the comparisons below as 0 equal to 0.
    EXPECT_GT(buffers, 0u);
    for (int i = 0; i < 100; ++i) extract(method, sample_);
    EXPECT_EQ(method.floatsAllocator().pool().size(), buffers);
    // A constant size alone could hide a buffer still in use, so all of them must be free as well.
    EXPECT_EQ(engine_testing::freeBuffers(method.floatsAllocator()), buffers);
  };
  steady(*nine);
  steady(*seven);
}

}  // namespace
}  // namespace deze::facerec::cnnrimpl::template_extraction_test
