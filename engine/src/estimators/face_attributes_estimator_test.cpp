/*
 * Drives the face attribute estimator through its factory, its API methods, its call on a Context
 * and the entry table that takes JSON. Each test builds an estimator from a configuration file and
 * compares its results with a value worked out separately, or with exact error codes and texts.
 * Errors come by three roads: thrown by the factory, handed out through the last argument of an
 * API method, or recorded in the block. The helpers turn each of them into the same pair of code
 * and text, so one kind of comparison serves them all.
 */
#include "estimators/face_attributes_estimator.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "api/api_object.h"
#include "astronaut_sample.h"
#include "capi/exported_frame.h"
#include "deze/dll_handle.h"
#include "deze/stl_wraps.h"
#include "estimator_config_test.h"
#include "estimators/background_uniform.h"
#include "estimators/eye_openness.h"
#include "estimators/face_mask.h"
#include "face_attributes_test_files.h"
#include "preprocessing/face_alignment.h"
#include "raw_sample_test_access.h"
#include "vud/modules/processing_block_capi.h"
#include "vud/testing/temp_dir.h"

namespace deze::facerec::face_attributes_estimator_test {
namespace {

using engine_testing::Failure;
using engine_testing::failureOf;
using vud::data::context::v2::Context;
using vud::fitter::VudKeyPoints;

// 40 iris points whose left eye is wide open (score 1) and whose right eye
// is closed (score 0).
VudKeyPoints givenIris() {
  // Points 0 to 19 are the left eye and 20 to 39 the right. In each group point 13 lies 10 to the
  // right of the rest and three lid points lie lower by the height, so the gap is 20 against a
  // width of 10 for the left eye and 1 against 10 for the right.
  std::vector<VudKeyPoints::VudPoint> points(40);
  for (size_t eye = 0; eye < 2; ++eye) {
    const double height = eye == 0 ? 20 : 1;
    // All points start at one place, so the ones moved below are the only source of any distance.
    for (size_t i = 0; i < 20; ++i) points[eye * 20 + i].x = 100, points[eye * 20 + i].y = 100;
    points[eye * 20 + 13].x = 110;
    // Only the second point of a pair moves, which makes the gap equal to the height: for the
    // right eye point 27 stays at y 100 and point 37 goes to 101.
    for (const auto& lid : {std::array<size_t, 2>{7, 17}, {8, 16}, {9, 15}})
      points[eye * 20 + lid[1]].y = 100 + height;
  }
  VudKeyPoints kp;
  kp.points_source = VudKeyPoints::PS_IRIS;
  kp.points = points;
  return kp;
}

RawSample sampleWithIris(const cv::Mat& picture) {
  RawSample sample = engine_testing::pictureSample(picture);
  // The points are put in by hand, so the eye scores follow from known geometry and not from the
  // picture, which may be plain noise.
  RawSampleTestAccess::iris(sample) = givenIris();
  return sample;
}

cv::Mat noisePicture(int type = CV_8UC3) {
  cv::Mat picture(512, 512, type);
  // The fixed seed gives the same picture on every run. The upper bound of the fill is exclusive,
  // so bytes span 0 to 255.
  cv::RNG rng(101);
  rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
  return picture;
}

// The error `e` holds, released; {0, ""} for none.
Failure taken(apiException* e) {
  // A null pointer is how an API method reports success.
  if (e == nullptr) return {0, ""};
  // Code and text are copied out before the error is released on the next line.
  Failure out{e->code, e->message};
  apiObject_destructor(e);
  return out;
}
Failure recorded(const vud::QRIXProcessingBlock& block) {
  // The block keeps ownership of this error, so it is only read here and, unlike in taken(), not
  // released.
  const apiException* e = block.exception();
  return e == nullptr ? Failure{0, ""} : Failure{e->code, e->message};
}

std::string ending(uint32_t wrap) {
  // Starts with a space because it is appended directly to the full stop of the error text.
  return " wrap code: " + vud::utils::rassert::codeText(wrap) + ". sdk version: 3.22.2.";
}

// What a block records when it cannot get a sample from its Context. The code stands both as the
// number and inside the text, and the wrap code is the one of the block's call.
const Failure kCastError{0xb0bcd339,
                         "Error 'Cast error', error code: 0xb0bcd339." + ending(0xc6733cfc)};

// Two sources of configurations meet here: ready files under the test root, opened with
// rootEstimator, and files a test writes itself through configFile.
class FaceAttributesEstimatorFiles : public engine_testing::FaceAttributeFiles {
 protected:
  // A configuration file at <temporary root>/conf/facerec/x.xml beside the
  // test root's share/.
  std::string configFile(const std::string& members) const {
    return engine_testing::configInRoot(dir_.path(), root_ + "/share", members);
  }
  // The defaults mean no overrides: a count of 0 with null arrays. Errors of the factory pass
  // through as exceptions for failureOf to catch.
  std::unique_ptr<FaceAttributesEstimator> create(const std::string& path, int count = 0,
                                                  const char* const* names = nullptr,
                                                  const double* values = nullptr) const {
    return FaceAttributesEstimator::createFaceAttributesEstimator(path.c_str(), count, names,
                                                                  values, false);
  }
  // The estimator of a file of the test root's conf/facerec/.
  std::unique_ptr<FaceAttributesEstimatorBlock> rootEstimator(const std::string& file) const {
    auto made = create(root_ + "/conf/facerec/" + file);
    // Ownership moves from the interface pointer to the block pointer. Tests check the result for
    // null before they use it.
    return std::unique_ptr<FaceAttributesEstimatorBlock>(
        dynamic_cast<FaceAttributesEstimatorBlock*>(made.release()));
  }

  vud::testing::TempDir dir_;
};

TEST_F(FaceAttributesEstimatorFiles, TheChoiceOfTheModel) {
  struct Case {
    std::string members;
    uint32_t code;     // 0: built
    std::string text;  // "": not checked
    const char* why;
  };
  const std::string eyes_data =
      "<face_attribute_data>share/fitters/iris.model</face_attribute_data>";
  // The first case is wrong twice, in num_threads and in the implementation, so the code that
  // arrives tells which is looked at first. The second case drops num_threads and must then get
  // the other code.
  const Case cases[] = {
      {"<face_attribute_name>masked_face</face_attribute_name>"
       "<face_attribute_impl>the_two</face_attribute_impl><num_threads>0</num_threads>",
       0x4e38771c, "", "the load keys are read before the model is chosen"},
      {"<face_attribute_name>masked_face</face_attribute_name>"
       "<face_attribute_impl>the_two</face_attribute_impl>",
       0x9918273e,
       "Error 'error creating FaceAttributesEstimator: wrong face_attribute_impl', error code: "
       "0x9918273e.",
       "an implementation the task does not have"},
      {"<face_attribute_name>eyes_openness_v2</face_attribute_name>"
       "<face_attribute_impl>version_2.0</face_attribute_impl>",
       0x9918273e, "", "the network eyes have one implementation"},
      {"<face_attribute_name>Masked_face</face_attribute_name>", 0x5904b9f2,
       "Error 'You are asking for an unknown face_attribute', error code: 0x5904b9f2.",
       "names are exact"},
      {"", 0x5904b9f2, "", "no name"},
      {"<face_attribute_name>eyes_openness</face_attribute_name>" + eyes_data, 0, "",
       "the geometric eyes need no implementation"},
      {"<face_attribute_name>eyes_openness</face_attribute_name>"
       "<face_attribute_impl>anything</face_attribute_impl>" +
           eyes_data,
       0, "", "and ignore one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = configFile(c.members);
    // The estimator is dropped inside the lambda, since only the failure matters. A build that
    // succeeds comes back as code 0.
    const Failure failure = failureOf([&] { create(path); });
    EXPECT_EQ(failure.first, c.code) << failure.second;
    // An empty expected text skips the text comparison, while the code has been compared above in
    // each case.
    if (!c.text.empty()) {
      EXPECT_EQ(failure.second, c.text);
    }
  }
  const auto background = rootEstimator("background.xml");
  ASSERT_NE(background, nullptr);
  // The cast looks at the model behind the interface, which proves the choice itself and not
  // merely that something was built.
  EXPECT_NE(dynamic_cast<const vud::faceattributes::BackgroundUniform*>(background->model().get()),
            nullptr);
  // A bare file name without a folder fails with its own code, different from the 0x0ac1ae8b that
  // a full path to an absent file gives.
  EXPECT_EQ(failureOf([&] { create("attr.xml"); }).first, 0x9a9b427fu);
}

TEST_F(FaceAttributesEstimatorFiles, OverriddenNumbersAndTheModelPath) {
  // Names and values are parallel arrays. Values can only be numbers, so the second pair tries to
  // put 1 over a text member, and the task must still read as eyes_openness afterwards.
  const char* const names[] = {"score_threshold", "face_attribute_name"};
  const double values[] = {0.7, 1};
  const auto made = create(configFile("<face_attribute_name>eyes_openness</face_attribute_name>"
                                      "<score_threshold>0.2</score_threshold>"),
                           2, names, values);
  const auto* block = dynamic_cast<const FaceAttributesEstimatorBlock*>(made.get());
  ASSERT_NE(block, nullptr);
  // The threshold is stored as a float, so the expected value needs the suffix: 0.7 as a double
  // would not compare equal.
  EXPECT_EQ(block->scoreThreshold(), 0.7f);
  EXPECT_EQ(block->taskName(), "eyes_openness");
  EXPECT_NE(dynamic_cast<const vud::faceattributes::EyeOpenness*>(block->model().get()), nullptr);

  // The engine root and the data, joined as they are.
  const std::string path = configFile(
      "<face_attribute_name>masked_face</face_attribute_name>"
      "<face_attribute_impl>the_one</face_attribute_impl>"
      "<face_attribute_data>models/m.bin</face_attribute_data>");
  // The test writes no such model, so opening it has to fail, and the error text shows the joined
  // path: the configuration's folder, then ../../, then the data member.
  const Failure failure = failureOf([&] { create(path); });
  EXPECT_EQ(failure.first, vud::faceattributes::FaceMask::kOpenCode);
  EXPECT_NE(
      failure.second.find("opening the file: " + dir_.path() + "/conf/facerec/../../models/m.bin."),
      std::string::npos)
      << failure.second;
}

// Counts the writes of a task name.
class Writes : public deze::stl_wraps::WrapOStream {
 public:
  void write(const char* data, size_t size) override { chunks.emplace_back(data, size); }
  // One entry per write, so a task name sent in two pieces would not match the single entry the
  // test expects.
  std::vector<std::string> chunks;
};

TEST_F(FaceAttributesEstimatorFiles, TheApiMethods) {
  const auto cnn = rootEstimator("eyes_v2.xml");
  ASSERT_NE(cnn, nullptr);
  Writes writes;
  apiException* e = nullptr;
  cnn->getTaskName(writes, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(writes.chunks, std::vector<std::string>{"eyes_openness_v2"});

  const auto eyes = rootEstimator("eyes_v1.xml");
  ASSERT_NE(eyes, nullptr);
  const RawSample sample = sampleWithIris(noisePicture());
  // 7 and 8 are values a successful call would not leave behind, which makes an untouched output
  // visible after the failure.
  int verdict = 7;
  float score = 8;
  // An eye estimator asked for a mask runs its own task, and then the lookup of the mask outputs
  // fails with map::at. The error therefore comes through the argument, while the block itself has
  // recorded none.
  eyes->estimateMaskedFace(sample, verdict, score, &e);
  EXPECT_EQ(taken(e), Failure(0x9784237a, "map::at" + ending(0x9784237a)));
  EXPECT_EQ(verdict, 7);
  EXPECT_EQ(score, 8);
  EXPECT_EQ(eyes->exception(), nullptr) << "the eye task itself succeeded";

  int left = 7, right = 7;
  float left_score = 0, right_score = 0;
  // The pointer still holds the error released above. The method must set it to null on success,
  // or taken() would read freed memory.
  eyes->estimateEyesOpenness(sample, left, right, left_score, right_score, &e);
  EXPECT_EQ(taken(e), Failure(0, ""));
  EXPECT_EQ(left, 1);
  EXPECT_EQ(right, 0);
  EXPECT_EQ(left_score, 1);
  EXPECT_EQ(right_score, 0);

  // With no place to put an error the method throws instead, and the text carries no wrap code.
  EXPECT_EQ(failureOf([&] {
              eyes->estimateEyesOpenness(sample, left, right, left_score, right_score, nullptr);
            }),
            Failure(0xf5c088db, "Assertion 'out_exception' failed, error code: 0xf5c088db."));
}

TEST_F(FaceAttributesEstimatorFiles, TheBlockFindsItsSample) {
  const auto mask = rootEstimator("face_mask_v1.xml");
  ASSERT_NE(mask, nullptr);
  // A grey picture reaches the model as BGR.
  const cv::Mat grey = noisePicture(CV_8UC1);
  // FaceMask accepts only 8-bit three-channel pictures, so the estimator has to convert a grey one
  // first. The same conversion is done here to work out the expected score.
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  cv::Mat matrix;
  // The test network's score is expected to be the mean of the aligned crop's second channel
  // divided by 255, so a mean of 127.5 would give 0.5.
  const double expected = cv::mean(vud::preprocessing_utils::face_alignment(
                              bgr, engine_testing::astronautFda(), 112,
                              vud::crop_by_fda::FACE_CROP_INSIGHTFACE, matrix, true, true))[1] /
                          255;
  const RawSample sample = engine_testing::pictureSample(grey);
  Context data;
  // Both members are set, and the address 0 would be a cast error by itself. Success shows that
  // the sample in the Context takes precedence.
  data["raw_sample"] = sample;
  data["raw_sample_ptr"] = 0L;
  (*mask)(data);
  EXPECT_EQ(recorded(*mask), Failure(0, ""));
  EXPECT_EQ(data.at("task_name").get<std::string>(), "masked_face");
  EXPECT_NEAR(data.at("mask_score").get<float>(), expected, 1e-5);
  EXPECT_EQ(data.at("mask_verdict").get<bool>(), data.at("mask_score").get<float>() >= 0.5f);

  Context text_number;
  // Text in the integer member is refused and not parsed, even when it is all digits. Text belongs
  // in raw_sample_ptr_str.
  text_number["raw_sample_ptr"] = std::string("12345");
  (*mask)(text_number);
  EXPECT_EQ(recorded(*mask), kCastError);
  // The sample is looked for before any output is written, so a failed call leaves no task name.
  EXPECT_EQ(text_number.findMember("task_name"), nullptr);
  Context empty;
  (*mask)(empty);
  EXPECT_EQ(recorded(*mask), kCastError);
}

// The background's model through the API method and through the block, on
// the astronaut; a grey picture reaches it as BGR.
TEST_F(FaceAttributesEstimatorFiles, BackgroundUniformity) {
  const auto background = rootEstimator("background.xml");
  ASSERT_NE(background, nullptr);
  const RawSample astronaut = engine_testing::astronautSample();
  bool direct_verdict = false;
  float direct_score = 0;
  // The model run directly is the reference. It gets the block's own threshold, so the verdicts
  // can be compared as well as the scores.
  vud::faceattributes::BackgroundUniform().estimate(
      engine_testing::astronautPicture(), engine_testing::astronautFda(),
      background->scoreThreshold(), direct_verdict, direct_score);

  int verdict = 7;
  float score = 8;
  apiException* e = nullptr;
  background->estimateBackgroundUniformity(astronaut, verdict, score, &e);
  EXPECT_EQ(taken(e), Failure(0, ""));
  EXPECT_EQ(verdict, direct_verdict ? 1 : 0);
  // Exact equality is meant: the same model on the same input must give the same float.
  EXPECT_EQ(score, direct_score);
  EXPECT_LE(score, 1.f);

  Context data;
  data["raw_sample"] = astronaut;
  (*background)(data);
  EXPECT_EQ(recorded(*background), Failure(0, ""));
  EXPECT_EQ(data.at("task_name").get<std::string>(), "background_uniformity");
  EXPECT_EQ(data.at("background_uniform_score").get<float>(), direct_score);
  EXPECT_EQ(data.at("background_uniform_verdict").get<bool>(), direct_verdict);

  cv::Mat grey;
  // Going to grey and back makes the three channels equal. The estimator, given the one-channel
  // picture, must arrive at this same input and so at the same score.
  cv::cvtColor(engine_testing::astronautPicture(), grey, cv::COLOR_BGR2GRAY);
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  vud::faceattributes::BackgroundUniform().estimate(bgr, engine_testing::astronautFda(),
                                                    background->scoreThreshold(), direct_verdict,
                                                    direct_score);
  background->estimateBackgroundUniformity(engine_testing::pictureSample(grey), verdict, score, &e);
  EXPECT_EQ(taken(e), Failure(0, ""));
  EXPECT_EQ(score, direct_score);
}

// Numbers from outside name samples: only a sample alive in this process is
// read, whole.
TEST_F(FaceAttributesEstimatorFiles, SampleAddressesFromOutside) {
  const auto mask = rootEstimator("face_mask_v1.xml");
  ASSERT_NE(mask, nullptr);
  const auto live = std::make_unique<RawSample>(engine_testing::pictureSample(noisePicture()));
  const auto address = [](const RawSample* s) {
    // The number has to be the address of the RawSampleImpl base, which need not equal that of the
    // RawSample, so the cast to the base comes before the cast to a number.
    return reinterpret_cast<long>(static_cast<const RawSampleImpl*>(s));
  };
  long destroyed = 0;
  {
    // The copy dies at the end of this scope and only its number survives, while the original
    // stays alive.
    const RawSample gone = *live;
    destroyed = address(&gone);
  }
  struct Case {
    const char* text;  // null: the number below, as integer and as text
    long number;
    bool found;
    const char* why;
  };
  // An address must match a live sample exactly, so 8 bytes past its start is refused. The long
  // row of nines is about 1e20, above the 64-bit signed limit of about 9.2e18.
  const Case cases[] = {
      {nullptr, 0, false, "zero"},
      {nullptr, destroyed, false, "a destroyed sample"},
      {nullptr, address(live.get()) + 8, false, "inside a live sample"},
      {"123abc", 0, false, "trailing characters"},
      {"", 0, false, "no digits"},
      {"99999999999999999999", 0, false, "beyond 64 bits"},
      {nullptr, address(live.get()), true, "a live sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Context> contexts;
    // A number is tried as an integer and again as text. Cases with their own text have no integer
    // form and run once.
    if (c.text == nullptr) {
      contexts.emplace_back();
      contexts.back()["raw_sample_ptr"] = c.number;
    }
    contexts.emplace_back();
    contexts.back()["raw_sample_ptr_str"] =
        c.text != nullptr ? std::string(c.text) : std::to_string(c.number);
    for (Context& data : contexts) {
      (*mask)(data);
      EXPECT_EQ(recorded(*mask), c.found ? Failure(0, "") : kCastError);
      // The score is present exactly when the sample was found, so a refused address leaves no
      // result behind.
      EXPECT_EQ(data.findMember("mask_score") != nullptr, c.found);
    }
  }
}

TEST_F(FaceAttributesEstimatorFiles, TheBlockKeepsOnlyItsLatestError) {
  const auto mask = rootEstimator("face_mask_v1.xml");
  ASSERT_NE(mask, nullptr);
  Context failing;
  // LeakSanitizer: each replaced error is freed.
  for (int i = 0; i < 10000; ++i) (*mask)(failing);
  EXPECT_EQ(recorded(*mask), kCastError);
  Context data;
  data["raw_sample"] = engine_testing::pictureSample(noisePicture());
  (*mask)(data);
  // A successful call clears the error of the calls before it, so a null here refers to the latest
  // call alone.
  EXPECT_EQ(mask->exception(), nullptr);
}

// The exported maker, through the entry table as a user of the engine
// reaches it.
class FaceAttributesEntry : public engine_testing::FaceAttributeFiles {
 protected:
  void SetUp() override {
    // A fatal failure in the base only returns from the base's own function. The macro stops this
    // one too, before the table is used on a broken setup.
    ASSERT_NO_FATAL_FAILURE(FaceAttributeFiles::SetUp());
    t_ = deze::light_shared_ptr<deze::import::DllHandle>::make();
    deze::import::fillEntryTable(*t_);
  }
  // Runs the handle's block on a new context that holds `data`; returns
  // the context and the block's error.
  std::pair<Context, Failure> run(void* handle, const Context& data) {
    void* e = nullptr;
    void* context = t_->VUDContext_create(&e);
    vud::capi::contextOf(static_cast<HContext>(context)) = data;
    // The call takes the block inside the handle, whereas VUDProcessingBlock_getException takes
    // the handle itself.
    t_->VUDProcessingBlock_processContext(static_cast<VUDProcessingBlockHandle*>(handle)->block,
                                          context, &e);
    // An error of the block does not appear here: this argument stays null, and the block's own
    // error is fetched below.
    EXPECT_EQ(e, nullptr);
    // The result is copied out because the Context is destroyed before the return.
    std::pair<Context, Failure> out{vud::capi::contextOf(static_cast<HContext>(context)),
                                    Failure{0, ""}};
    if (void* error = t_->VUDProcessingBlock_getException(handle)) {
      // The void pointer is first turned back into apiObject and only then cast down. Going
      // straight to apiException could give a wrong address.
      const auto* recorded = static_cast<apiException*>(static_cast<apiObject*>(error));
      out.second = {recorded->code, recorded->message};
    }
    t_->VUDContext_destroy(context, &e);
    return out;
  }

  deze::light_shared_ptr<deze::import::DllHandle> t_;
};

TEST_F(FaceAttributesEntry, HandlesFromJson) {
  const RawSample sample = sampleWithIris(noisePicture());
  Context named;
  // The Context carries only a number, so the sample must stay alive until the last run that uses
  // it.
  named["raw_sample_ptr"] = reinterpret_cast<long>(static_cast<const RawSampleImpl*>(&sample));

  const std::string missing = root_ + "/conf/facerec/no_such_attributes.xml";
  void* failed =
      t_->VUDFaceAttributesEstimator_createByConfig(("{\"config\": \"" + missing + "\"}").c_str());
  ASSERT_NE(failed, nullptr);
  const auto* error = static_cast<apiException*>(
      static_cast<apiObject*>(t_->VUDProcessingBlock_getException(failed)));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 0x0ac1ae8bu);
  EXPECT_EQ(error->message,
            "Assertion 'file_storage.isOpened()' failed (error creating FaceAttributesEstimator: "
            "ini file '" +
                missing +
                "' not opened. System error description: No such file or directory ), error "
                "code: 0x0ac1ae8b." +
                ending(0xc6733cfc));
  // The first call replaces the construction error 0x0ac1ae8b with 0x3721460c. The second must
  // give the same text again, not one wrapped around the other.
  for (int call = 0; call < 2; ++call) {
    const auto [data, failure] = run(failed, named);
    EXPECT_EQ(failure, Failure(0x3721460c,
                               "Assertion failed, error code: 0x3721460c." + ending(0xc6733cfc)));
    EXPECT_EQ(data.findMember("task_name"), nullptr);
  }
  // A handle whose construction failed is still the caller's to release.
  VUDProcessingBlock_destroy(failed);

  void* eyes = t_->VUDFaceAttributesEstimator_createByConfig(
      ("{\"config\": \"" + root_ + "/conf/facerec/eyes_v1.xml\"}").c_str());
  ASSERT_EQ(t_->VUDProcessingBlock_getException(eyes), nullptr);
  const auto [data, failure] = run(eyes, named);
  EXPECT_EQ(failure, Failure(0, ""));
  EXPECT_EQ(data.at("task_name").get<std::string>(), "eyes_openness");
  EXPECT_TRUE(data.at("eye_openness_left_verdict").get<bool>());
  EXPECT_FALSE(data.at("eye_openness_right_verdict").get<bool>());
  EXPECT_EQ(data.at("eye_openness_left_score").get<float>(), 1);
  EXPECT_EQ(data.at("eye_openness_right_score").get<float>(), 0);
  VUDProcessingBlock_destroy(eyes);

  // Text that is not JSON throws before a handle exists, so there is nothing to destroy here.
  EXPECT_NE(engine_testing::thrownText(
                [&] { t_->VUDFaceAttributesEstimator_createByConfig("{\"config\": "); }),
            "");
}

}  // namespace
}  // namespace deze::facerec::face_attributes_estimator_test
