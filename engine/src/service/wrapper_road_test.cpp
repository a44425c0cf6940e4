// The whole road: client wrapper, entry table, entries, engine service, the
// engine's still-image capturer and the stand-in objects of the test engine
// root.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "api/api_object.h"
#include "api/struct_storage.h"
#include "deze/service.h"
#include "deze/video_worker.h"
#include "engine_root_test.h"
#include "sample/raw_sample.h"
#include "standins/standins.h"
#include "vud/modules/model_keys.h"

namespace deze::facerec::wrapper_road_test {
namespace {

class WrapperRoadTest : public engine_testing::EngineRootTest {
 protected:
  // The capturer's detector and landmark networks are keyed.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineRootTest::SetUp());
    vud::modules::model_keys::loadFile(root_ + "/keys.json");
  }
  void TearDown() override {
    vud::modules::model_keys::clear();
    EngineRootTest::TearDown();
  }

  light_shared_ptr<deze::RorurudAreravo> service() const {
    return deze::RorurudAreravo::createService(root_ + "/lib/vardorec.so", root_ + "/conf/facerec");
  }
};

TEST_F(WrapperRoadTest, ServiceMakesTheStandInsAndReportsEngineErrors) {
  const auto kinds = standins::installFileKinds();
  testing::internal::CaptureStderr();
  const auto s = service();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s->facerec_conf_dir, root_ + "/conf/facerec/");

  const auto liveness = s->createLiveness2DEstimator(deze::Config("standin_liveness_2d.xml"));
  EXPECT_NE(liveness->impl, nullptr);
  try {
    s->createCapturer(deze::Config("no_such_capturer.xml"));
    ADD_FAILURE() << "nothing thrown";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0x6b1ae8c5u);
    const std::string tail = " wrap code: 0x7c7b4c95. sdk version: 3.22.2.";
    const std::string text = e.what();
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  }
}

TEST_F(WrapperRoadTest, CapturedSamplesAnswerAndOutliveTheirService) {
  const auto file_kinds = standins::installFileKinds();
  const cv::Mat photo = cv::imread(pictures_ + "/astronaut.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty());

  auto s = service();
  auto capturer = s->createCapturer(deze::Config("fld_capturer_uld_fda.xml"));
  const auto liveness = s->createLiveness2DEstimator(deze::Config("standin_liveness_2d.xml"));
  auto samples = capturer->capture(
      deze::RawImage(photo.cols, photo.rows, deze::IRawImage::FORMAT_BGR, photo.data));
  ASSERT_EQ(samples.size(), 1u);
  const deze::RawSample& sample = *samples[0];

  const auto r = sample.getRectangle();
  EXPECT_NEAR(r.x, 179, 4);
  EXPECT_NEAR(r.y, 63, 4);
  EXPECT_NEAR(r.x + r.width, 269, 4);
  EXPECT_NEAR(r.y + r.height, 173, 4);
  EXPECT_FALSE(sample.getLandmarks().empty());
  const auto left = sample.getLeftEye();
  const auto right = sample.getRightEye();
  EXPECT_LT(left.x, right.x);
  EXPECT_GT(left.x, r.x);
  EXPECT_LT(right.x, r.x + r.width);
  sample.getAngles();
  EXPECT_GT(sample.getScore(), 0.7f);
  sample.getFaceVisibilityScore();
  sample.getID();
  sample.getFrameID();
  if (sample.hasOriginalImage()) {
    EXPECT_NE(sample.getOriginalImage().data, nullptr);
  }
  EXPECT_EQ(sample.getFaceCutRectangle(deze::RawSample::FACE_CUT_TOKEN_FRONTAL).size(), 4u);
  std::ostringstream record;
  sample.saveWithoutImage(record);
  EXPECT_FALSE(record.str().empty());
  const auto [verdict, score] = liveness->estimateLiveness(sample);
  EXPECT_EQ(verdict, deze::Liveness2DEstimator::REAL);
  EXPECT_EQ(score, 0.875f);

  // The wrapper's cut is the engine sample's own.
  std::ostringstream cut;
  int32_t width = 0, height = 0;
  sample.cutFaceImage(cut, deze::RawSample::IMAGE_FORMAT_RAW, deze::IRawImage::FORMAT_BGR,
                      deze::RawSample::FACE_CUT_TOKEN_FRONTAL, &width, &height);
  std::ostringstream own;
  deze::stl_wraps::WrapOStreamImpl own_stream(own);
  int own_width = 0, own_height = 0;
  apiException* e = nullptr;
  static_cast<const RawSampleImpl*>(static_cast<apiObject*>(sample.impl))
      ->cutFaceImage(own_stream, own_width, own_height, -1, deze::IRawImage::FORMAT_BGR,
                     deze::RawSample::FACE_CUT_TOKEN_FRONTAL, &e);
  ASSERT_EQ(e, nullptr);
  EXPECT_EQ(std::make_pair(width, height), std::make_pair(own_width, own_height));
  EXPECT_EQ(cut.str(), own.str());
  EXPECT_EQ(cut.str().size(), static_cast<size_t>(width) * height * 3);

  // The eyes, mapped onto the cut through its corners, sit where the token
  // cut puts them.
  const auto corners = sample.getFaceCutRectangle(deze::RawSample::FACE_CUT_TOKEN_FRONTAL);
  const cv::Point2f origin(corners[0].x, corners[0].y);
  const cv::Point2f across = (cv::Point2f(corners[3].x, corners[3].y) - origin) / (width - 1);
  const cv::Point2f down = (cv::Point2f(corners[1].x, corners[1].y) - origin) / (height - 1);
  const float det = across.x * down.y - across.y * down.x;
  for (const auto& [eye, share] : {std::make_pair(left, 0.375f), std::make_pair(right, 0.625f)}) {
    const cv::Point2f p = cv::Point2f(eye.x, eye.y) - origin;
    const float u = (p.x * down.y - p.y * down.x) / det;
    const float v = (across.x * p.y - across.y * p.x) / det;
    EXPECT_NEAR(u, share * width, 1.0);
    EXPECT_NEAR(v, 0.6f * width, 1.0);
  }

  // Service first, then the capturer: the samples still answer.
  s = {};
  capturer = {};
  const auto kept = samples[0]->getRectangle();
  EXPECT_EQ(std::make_pair(kept.x, kept.y), std::make_pair(r.x, r.y));
  std::ostringstream again;
  samples[0]->saveWithoutImage(again);
  EXPECT_EQ(again.str(), record.str());
}

void expectError(const std::function<void()>& call, uint32_t code, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "nothing thrown";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.what(), text);
  }
}

std::string saved(const deze::Template& templ) {
  std::ostringstream bytes;
  templ.save(bytes);
  return bytes.str();
}

// The engine's own "the_two" on the constant network pair, for a sample
// the wrapper captured.
TEST_F(WrapperRoadTest, TheTwoJudgesACapturedSample) {
  const cv::Mat photo = cv::imread(pictures_ + "/astronaut.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty());
  const auto s = service();
  const auto samples = s->createCapturer(deze::Config("fld_capturer_uld_fda.xml"))
                           ->capture(deze::RawImage(photo.cols, photo.rows,
                                                    deze::IRawImage::FORMAT_BGR, photo.data));
  ASSERT_EQ(samples.size(), 1u);
  const auto liveness = s->createLiveness2DEstimator(deze::Config("liveness_2d_the_two.xml"));
  EXPECT_EQ(liveness->estimateLiveness(*samples[0]),
            std::make_pair(deze::Liveness2DEstimator::REAL, 0.6f));
}

// The engine's cascade on the samples the wrapper captured, at full size
// and downscaled, from the astronaut dimmed so that she passes the quality
// stage, whole and cut by the picture's left edge. The presence stage holds
// the face against the picture the capturer cut the sample from; a sample
// loaded with its own image cannot say what picture that was, and one
// loaded onto the frame has the frame.
TEST_F(WrapperRoadTest, TheCascadeJudgesHowCapturedFacesAreFramed) {
  using Liveness = deze::Liveness2DEstimator::Liveness;
  const cv::Mat photo = cv::imread(pictures_ + "/astronaut.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty());
  cv::Mat whole;
  photo.convertTo(whole, -1, 0.65);
  const cv::Mat cut = whole.colRange(205, whole.cols).clone();
  const auto s = service();
  const auto cascade = s->createLiveness2DEstimator(deze::Config("liveness_2d_cascade.xml"));
  const auto raw = [](const cv::Mat& bgr) {
    return deze::RawImage(bgr.cols, bgr.rows, deze::IRawImage::FORMAT_BGR, bgr.data);
  };

  enum class Road { kCaptured, kReloadedWithImage, kReloadedOntoTheFrame };
  // The sample again, as the road brings it to the estimator.
  const auto through = [&](const light_shared_ptr<deze::RawSample>& sample, Road road,
                           const cv::Mat& frame) {
    if (road == Road::kCaptured) return sample;
    std::stringstream record;
    if (road == Road::kReloadedOntoTheFrame) {
      sample->saveWithoutImage(record);
      return s->loadRawSampleWithoutImage(record, raw(frame));
    }
    // The wrapper has no call of its own for a record with the image.
    stl_wraps::WrapOStreamImpl out(record);
    void* e = nullptr;
    sample->dll_handle->RawSample_save(sample->impl, static_cast<stl_wraps::WrapOStream*>(&out),
                                       &stl_wraps::WrapOStream::write_func, 1, &e);
    EXPECT_EQ(e, nullptr);
    stl_wraps::WrapIStreamImpl in(record);
    void* loaded = s->dll_handle->RorurudAreravo_loadRawSample(
        s->impl, static_cast<stl_wraps::WrapIStream*>(&in), &stl_wraps::WrapIStream::read_func,
        &e);
    EXPECT_EQ(e, nullptr);
    return light_shared_ptr<deze::RawSample>::make(s->dll_handle, loaded);
  };

  const struct {
    const char* why;
    const char* capturer;
    const cv::Mat& picture;
    Road road;
    Liveness verdict;
  } kCases[] = {
      {"full size, whole", "fld_capturer_uld_fda.xml", whole, Road::kCaptured, Liveness::REAL},
      {"full size, cut", "fld_capturer_uld_fda.xml", cut, Road::kCaptured,
       Liveness::FACE_NOT_FULLY_FRAMED},
      {"downscaled, whole", "common_capturer_uld_fda.xml", whole, Road::kCaptured,
       Liveness::REAL},
      {"downscaled, cut: the frame's edge, not the crop's", "common_capturer_uld_fda.xml", cut,
       Road::kCaptured, Liveness::FACE_NOT_FULLY_FRAMED},
      {"cut, loaded onto the frame", "fld_capturer_uld_fda.xml", cut,
       Road::kReloadedOntoTheFrame, Liveness::FACE_NOT_FULLY_FRAMED},
      {"whole, loaded onto the frame", "fld_capturer_uld_fda.xml", whole,
       Road::kReloadedOntoTheFrame, Liveness::REAL},
      {"cut, loaded with its image", "fld_capturer_uld_fda.xml", cut, Road::kReloadedWithImage,
       Liveness::NOT_COMPUTED},
      {"whole, loaded with its image: no picture to hold it against either",
       "fld_capturer_uld_fda.xml", whole, Road::kReloadedWithImage, Liveness::NOT_COMPUTED},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto samples = s->createCapturer(deze::Config(c.capturer))->capture(raw(c.picture));
    ASSERT_EQ(samples.size(), 1u);
    const bool beyond_the_edge = samples[0]->getRectangle().x < 0;
    ASSERT_EQ(beyond_the_edge, &c.picture == &cut) << "the cut no longer cuts the face";
    const auto [verdict, score] =
        cascade->estimateLiveness(*through(samples[0], c.road, c.picture));
    EXPECT_EQ(verdict, c.verdict);
    // The constant network pair's live class; a stage that stops scores 0.
    EXPECT_FLOAT_EQ(score, c.verdict == Liveness::REAL ? 0.6f : 0.f);
  }
}

TEST_F(WrapperRoadTest, TemplatesAndIndexesOfTheRecordingRecognizer) {
  const auto log = std::make_shared<standins::CallLog>();
  const auto kinds = standins::installRecording(log);
  const cv::Mat photo = cv::imread(pictures_ + "/astronaut.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty());
  {
    const auto s = service();
    const auto capturer = s->createCapturer(deze::Config("fld_capturer_uld_fda.xml"));
    const auto samples = capturer->capture(
        deze::RawImage(photo.cols, photo.rows, deze::IRawImage::FORMAT_BGR, photo.data));
    ASSERT_EQ(samples.size(), 1u);
    const auto recognizer =
        s->createRecognizer(deze::Config("recording_recognizer.xml"), true, true, false);

    const auto made = recognizer->processing(*samples[0]);
    EXPECT_EQ(made->getMethodName(), "standin_recording");
    EXPECT_EQ(saved(*made), log->last("processing("));
    EXPECT_EQ(saved(*made), standins::callText("processing", samples[0]->impl));
    std::istringstream stored("");
    const auto loaded = recognizer->loadTemplate(stored);
    EXPECT_EQ(saved(*loaded), "loadTemplate()");

    const auto index = recognizer->createIndex({made, loaded, made}, 2, 5);
    EXPECT_EQ(log->last("reserveSearchMemory"), "reserveSearchMemory(5)");
    EXPECT_EQ(index->size(), 3);
    EXPECT_EQ(index->getMethodName(), "standin_recording");
    EXPECT_EQ(saved(*index->at(1)), "loadTemplate()");
    expectError([&] { index->at(3); }, 0xa5a7e1d6,
                "Assertion 'index < size()' failed, error code: 0xa5a7e1d6. wrap code: "
                "0xa58ccf7a. sdk version: 3.22.2.");
    expectError([&] { index->reserveSearchMemory(-1); }, 0x43231da3,
                "Assertion 'queries_count >= 0' failed, error code: 0x43231da3. wrap code: "
                "0x712949dc. sdk version: 3.22.2.");
    expectError([&] { recognizer->createIndex({}, 2, 5); }, 0x3667b059,
                "Assertion 'index_size > 0' failed (Can't create an empty TemplateIndex, "
                "override a non-empty array ), error code: 0x3667b059. wrap code: 0x24aa467a. "
                "sdk version: 3.22.2.");
    expectError([&] { recognizer->createIndex({made}, 0, 5); }, 0xb1a6559e,
                "Assertion 'search_threads_count > 0' failed, error code: 0xb1a6559e. wrap "
                "code: 0x24aa467a. sdk version: 3.22.2.");

    // Through the engine's guards: the kind's values, and a refusal.
    const auto matcher =
        s->createRecognizer(deze::Config("recording_recognizer.xml"), false, true, false);
    for (const auto& point :
         {matcher->getROCCurvePointByFAR(0.25), matcher->verifyMatch(*made, *loaded)}) {
      EXPECT_EQ((std::vector<double>{point.distance, point.fa_r, point.fr_r, point.score}),
                (std::vector<double>{1, 2, 3, 4}));
    }
    EXPECT_EQ(log->last("getROCCurvePointByFAR"), "getROCCurvePointByFAR(0.25)");
    expectError([&] { matcher->processing(*samples[0]); }, 0x6e0b5a11,
                "Error 'Processing is not enabled on this recognizer object (standin_recording): "
                "create it with the processing option', error code: 0x6e0b5a11. wrap code: "
                "0x98864ff8. sdk version: 3.22.2.");
  }
  // The two recognisers, three templates and the index; each went with its
  // last handle.
  EXPECT_EQ(log->created, 6);
  EXPECT_EQ(log->destroyed, log->created);
}

// A method's ROC curve, read from its file by the service's factory and
// queried through the wrapper and the engine's guards.
TEST_F(WrapperRoadTest, RocRecognizerAnswersThroughTheWrapper) {
  const auto kind = standins::installRocRecognizer();
  const auto s = service();
  const auto recognizer = s->createRecognizer(deze::Config("standin_roc.xml"), false, true, false);
  const auto point = recognizer->getROCCurvePointByFAR(1e-4);
  EXPECT_EQ((std::vector<double>{point.distance, point.fa_r, point.fr_r, point.score}),
            (std::vector<double>{0.5, 1e-4, 0.100000024f, 0.5}));
  expectError([&] { recognizer->getROCCurvePointByFAR(1.5); }, 0xb1fe42d2,
              "Assertion 'desired_far <= 1.0' failed, error code: 0xb1fe42d2. wrap code: "
              "0x01b8477c. sdk version: 3.22.2.");
  // Every other operation is refused by the kind, not the guards.
  std::istringstream stored("");
  expectError([&] { recognizer->loadTemplate(stored); }, standins::kRocRefusedCode,
              "Error 'standin_roc answers ROC queries only, not loadTemplate', error code: "
              "0x5e0d0002. wrap code: 0xbed5e953. sdk version: 3.22.2.");
  expectError(
      [&] { s->createRecognizer(deze::Config("standin_roc_uneven.xml"), false, true, false); },
      0x5100ffa9,
      "Assertion failed (check if conf/facerec directory is updated), error code: 0x5100ffa9. "
      "wrap code: 0x0d33c4f6. sdk version: 3.22.2.");
}

void keepTemplateCreated(const deze::VideoWorker::TemplateCreatedCallbackData& data, void* user) {
  *static_cast<deze::VideoWorker::TemplateCreatedCallbackData*>(user) = data;
}

// A record as the video worker hands one to its callback, read by the
// wrapper through the engine's entries.
TEST_F(WrapperRoadTest, ACallbackRecordIsReadThroughTheEntries) {
  const auto log = std::make_shared<standins::CallLog>();
  const auto kinds = standins::installRecording(log);
  {
    const auto s = service();
    const auto recognizer =
        s->createRecognizer(deze::Config("recording_recognizer.xml"), true, true, false);
    deze::VideoWorker::Params params;
    params.video_worker_config = deze::Config("recording_video_worker.xml");
    params.recognizer_ini_file = "recording_recognizer.xml";
    params.streams_count = 1;
    const auto vw = s->createVideoWorker(params);

    // The record hands the callback an engine template it owns from then on.
    std::istringstream nothing("");
    deze::stl_wraps::WrapIStreamImpl source(nothing);
    void* e = nullptr;
    void* templ = s->dll_handle->Recognizer_loadTemplate(
        recognizer->impl, static_cast<deze::stl_wraps::WrapIStream*>(&source),
        &deze::stl_wraps::WrapIStream::read_func, &e);
    ASSERT_NE(templ, nullptr);
    StructStorage::Slots slots{};
    slots[0].integer = 3;
    slots[1].integer = int64_t{1} << 40;
    slots[6].real = 0.1;
    slots[7].pointer = templ;
    const StructStorage record(slots);

    deze::VideoWorker::TemplateCreatedCallbackData got;
    void* funcs[] = {reinterpret_cast<void*>(&keepTemplateCreated)};
    void* users[] = {&got};
    std::ostringstream failures;
    deze::stl_wraps::WrapOStreamImpl err(failures);
    deze::VideoWorker::STemplateCreatedCallback(static_cast<deze::stl_wraps::WrapOStream*>(&err),
                                                vw.get(), static_cast<const apiObject*>(&record), 0,
                                                nullptr, nullptr, 1, funcs, users);
    EXPECT_EQ(failures.str(), "");
    EXPECT_EQ(got.stream_id, 3);
    EXPECT_EQ(got.frame_id, int64_t{1} << 40);
    EXPECT_EQ(got.quality, 0.1);
    EXPECT_EQ(got.sample->impl, nullptr);
    ASSERT_NE(got.templ.get(), nullptr);
    EXPECT_EQ(got.templ->impl, templ);
    EXPECT_EQ(got.templ->getMethodName(), "standin_recording");
    EXPECT_EQ(log->created, 3);  // the recogniser, the worker, the template

    const deze::StructStorage reader(*s->dll_handle, static_cast<const apiObject*>(&record));
    expectError(
        [&] { reader.get_int64(47); }, 0x9fd23aa9,
        "Assertion 'field_id >= 0 && field_id < deze::StructStorageFields::max_fields_count' "
        "failed, error code: 0x9fd23aa9. wrap code: 0xb2143eeb. sdk version: 3.22.2.");
  }
  EXPECT_EQ(log->destroyed, log->created);
}

}  // namespace
}  // namespace deze::facerec::wrapper_road_test
