// The sample conversion node's functors run directly on the test's thread,
// on raw tasks laid out as the video-worker handler sends them, over engine
// samples made from chosen pictures.
#include "face/videoworker_samplify_handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "client_face_samples.h"
#include "deze/error.h"
#include "deze/video_worker.h"
#include "direct_node.h"
#include "vud/data/blob_data.h"

namespace videoworker_samplify_handler_test {

using deze::IRawImage;
using engine_testing::clientSample;
using engine_testing::ClientSampleRecipe;
using node_testing::Context;
using node_testing::DirectNode;
using SampleHandle = deze::light_shared_ptr<deze::RawSample>;
using TrackingData = deze::VideoWorker::TrackingCallbackData;
using LostData = deze::VideoWorker::TrackingLostCallbackData;
using Verdict = deze::SampleCheckStatus::Verdict;

constexpr uint64_t kT0 = 1700000000000ULL;

cv::Mat noise(int rows, int cols, int type, int seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG(static_cast<uint64_t>(seed)).fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

ClientSampleRecipe recipe(cv::Rect rect, int seed = 1) {
  ClientSampleRecipe s;
  s.pixels = noise(480, 640, CV_8UC3, seed);
  s.rect = rect;
  return s;
}

// The frame keys both raw tasks carry, over a 640 x 480 full frame.
Context frameKeys(const cv::Rect& module_crop = cv::Rect()) {
  Context task;
  task["timestamp_millisec"] = kT0;
  task["stream_uuid"] = "stream-1";
  task["camera_frame_data"]["crop_rect"] = cv::Rect(0, 0, 640, 480);
  task["camera_frame_data"]["frame_index"] = uint64_t{7};
  task["module_cropped_rect"] = module_crop;
  task["full_frame_mat"] = noise(480, 640, CV_8UC3, 99);
  task["is_benchmark_frame"] = false;
  return task;
}

// A tracking report: sample i has face id 100 + i, quality 0.5 + i / 10,
// weak when i is odd, verdicts (i, i + 1, i + 2) mod 3 in the order
// confirmed, face size, light and blur.
Context trackingTask(const std::vector<SampleHandle>& samples,
                     const cv::Rect& module_crop = cv::Rect()) {
  TrackingData data;
  Context additional({});
  for (size_t i = 0; i < samples.size(); ++i) {
    data.samples.push_back(samples[i]);
    data.samples_quality.push_back(0.5f + static_cast<float>(i) / 10);
    data.samples_weak.push_back(i % 2 == 1);
    data.samples_detector_confirmed.push_back(static_cast<Verdict>(i % 3));
    data.samples_good_face_size.push_back(static_cast<Verdict>((i + 1) % 3));
    data.samples_good_light_and_blur.push_back(static_cast<Verdict>((i + 2) % 3));
    data.samples_good_angles.push_back(static_cast<Verdict>(0));
    data.samples_track_emotions_set.push_back(false);
    data.samples_track_emotions.emplace_back();
    data.samples_track_age_gender_set.push_back(false);
    data.samples_track_age_gender.emplace_back();
    additional.push_back(Context{{"hashed_face_id", static_cast<int64_t>(100 + i)}});
  }
  Context task = frameKeys(module_crop);
  task["tracking_sender_data"]["data"] = std::move(data);
  task["tracking_sender_data"]["additional"] = std::move(additional);
  return task;
}

Context lostTask(const SampleHandle& best, double quality, int64_t id) {
  LostData data;
  data.best_quality = quality;
  data.best_quality_sample = best;
  Context task = frameKeys();
  task["hashed_face_id"] = id;
  task["lost_sender_data"]["data"] = std::move(data);
  return task;
}

cv::Mat imageOf(const Context& task) {
  const auto& blob = task.at("image").as<vud::data::ImageBlobData>();
  EXPECT_EQ(blob.getColorSpace(), "BGR");
  return blob;
}

std::vector<double> boxOf(const Context& record, const char* key) {
  std::vector<double> box;
  for (const Context& v : record.at(key)) box.push_back(v.get<double>());
  return box;
}

class SamplifyNode : public ::testing::Test {
 protected:
  SamplifyNode() { node.settle(R"({"with_landmarks": 0})"); }

  const Context& track(Context task) {
    node.push("tracking_event_inout", std::move(task));
    return node.sent.back();
  }

  DirectNode node{getVideoworkerSamplifyHandlerConstructor()};
};

TEST_F(SamplifyNode, ReportWithoutSamples) {
  const Context& out = track(trackingTask({}));
  EXPECT_TRUE(out.at("objects").isArray());
  EXPECT_EQ(out.at("objects").size(), 0u);
  EXPECT_TRUE(imageOf(out).empty());
  EXPECT_FALSE(out.contains("tracking_sender_data"));
  EXPECT_FALSE(out.contains("full_frame_image"));
  EXPECT_EQ(out.at("stream_uuid").get<std::string>(), "stream-1");
  EXPECT_EQ(node.sent.back().type, "tracking_event_inout");
}

TEST_F(SamplifyNode, OneRecordPerSampleInCallbackOrder) {
  std::vector<SampleHandle> samples;
  for (int i = 0; i < 3; ++i) {
    ClientSampleRecipe s = recipe({100 + 50 * i, 80, 60, 70}, i);
    s.yaw = 1.5f * static_cast<float>(i);
    s.pitch = -2.f;
    s.roll = 3.f;
    s.score = 0.8f + 0.05f * static_cast<float>(i);
    s.visibility = 0.5f;
    samples.push_back(clientSample(s));
  }
  Context task = trackingTask(samples);
  auto& data = task["tracking_sender_data"]["data"].as<TrackingData>();
  data.samples_track_emotions_set[0] = true;
  data.samples_track_emotions[0] = {{deze::EmotionsEstimator::HAPPY, 0.7f},
                                    {deze::EmotionsEstimator::SAD, 0.2f}};
  data.samples_track_age_gender_set[1] = true;
  data.samples_track_age_gender[1] = {deze::AgeGenderEstimator::ADULT,
                                      deze::AgeGenderEstimator::MALE, 41.5f};

  const Context& objects = track(std::move(task)).at("objects");
  ASSERT_EQ(objects.size(), 3u);
  for (long i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Context& r = objects[i];
    EXPECT_EQ(r.at("id").get<int64_t>(), 100 + i);
    EXPECT_EQ(r.at("sdk_sample").get<SampleHandle>().get(), samples[static_cast<size_t>(i)].get());
    EXPECT_EQ(r.at("__index").get<uint64_t>(), static_cast<uint64_t>(i));
    EXPECT_EQ(r.at("class").get<std::string>(), "face");
    EXPECT_FALSE(r.at("is_about_to_end").get<bool>());
    EXPECT_EQ(r.at("quality").get<float>(), 0.5f + static_cast<float>(i) / 10);
    EXPECT_EQ(r.at("is_weak").get<bool>(), i % 2 == 1);
    EXPECT_FLOAT_EQ(r.at("confidence").get<float>(), 0.8f + 0.05f * static_cast<float>(i));
    EXPECT_EQ(r.at("visibility_score").get<float>(), 0.5f);
    EXPECT_EQ(r.at("angles").at("yaw").get<float>(), 1.5f * static_cast<float>(i));
    EXPECT_EQ(r.at("angles").at("pitch").get<float>(), -2.f);
    EXPECT_EQ(r.at("angles").at("roll").get<float>(), 3.f);
    // Engine verdicts 0, 1, 2 read 1, 0, -1.
    const int32_t mapped[3] = {1, 0, -1};
    const Context& meta = r.at("detection_meta");
    EXPECT_EQ(meta.at("confirmed").get<int32_t>(), mapped[i % 3]);
    EXPECT_EQ(meta.at("good_face_size").get<int32_t>(), mapped[(i + 1) % 3]);
    EXPECT_EQ(meta.at("good_light_and_blur").get<int32_t>(), mapped[(i + 2) % 3]);
    EXPECT_FALSE(meta.contains("landmarks"));
  }
  // Estimates only where the report marks them.
  const Context& emotions = objects[0].at("emotions");
  ASSERT_EQ(emotions.size(), 2u);
  EXPECT_EQ(emotions[0].at("emotion").get<std::string>(), "happy");
  EXPECT_EQ(emotions[0].at("raw_emotion").get<deze::EmotionsEstimator::Emotion>(),
            deze::EmotionsEstimator::HAPPY);
  EXPECT_EQ(emotions[0].at("confidence").get<float>(), 0.7f);
  EXPECT_EQ(emotions[1].at("emotion").get<std::string>(), "sad");
  EXPECT_FALSE(objects[0].contains("age_gender"));
  const Context& ag = objects[1].at("age_gender");
  EXPECT_EQ(ag.at("age_group").get<std::string>(), "adult");
  EXPECT_EQ(ag.at("raw_age").get<deze::AgeGenderEstimator::Age>(), deze::AgeGenderEstimator::ADULT);
  EXPECT_EQ(ag.at("age_years").get<float>(), 41.5f);
  EXPECT_EQ(ag.at("gender").get<std::string>(), "MALE");
  EXPECT_EQ(ag.at("raw_gender").get<deze::AgeGenderEstimator::Gender>(),
            deze::AgeGenderEstimator::MALE);
  EXPECT_FALSE(objects[1].contains("emotions"));
  EXPECT_FALSE(objects[2].contains("emotions"));
  EXPECT_FALSE(objects[2].contains("age_gender"));
}

TEST_F(SamplifyNode, LandmarksOnlyWhenSwitchedOn) {
  const SampleHandle sample = clientSample(recipe({100, 80, 60, 70}));
  const std::vector<deze::RawSample::Point> expected = (*sample).getLandmarks();
  ASSERT_FALSE(expected.empty());
  struct Case {
    const char* settings;
    bool on;
  };
  const Case kCases[] = {{R"({"with_landmarks": 1})", true},
                         {R"({"with_landmarks": 0})", false},
                         {R"({"with_landmarks": "1"})", false},
                         {"{}", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.settings);
    node.settle(c.settings);
    const Context& meta = track(trackingTask({sample})).at("objects")[0].at("detection_meta");
    ASSERT_EQ(meta.contains("landmarks"), c.on);
    EXPECT_TRUE(meta.contains("confirmed"));
    if (!c.on) continue;
    const Context& points = meta.at("landmarks");
    ASSERT_EQ(points.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
      const Context& p = points[static_cast<long>(k)];
      EXPECT_EQ(p.at("x").get<float>(), expected[k].x);
      EXPECT_EQ(p.at("y").get<float>(), expected[k].y);
      EXPECT_EQ(p.at("z").get<float>(), expected[k].z);
    }
  }
}

TEST_F(SamplifyNode, BoxesInTheFullFrame) {
  const double w = 1.0 / 640, h = 1.0 / 480;
  struct Case {
    cv::Rect engine;
    cv::Rect module_crop;
    cv::Rect clipped;
    std::vector<double> bbox;
    const char* why;
  };
  const Case kCases[] = {
      {{100, 80, 60, 70}, {}, {100, 80, 60, 70}, {100 * w, 80 * h, 160 * w, 150 * h}, "inside"},
      {{600, 100, 80, 50},
       {},
       {600, 100, 40, 50},
       {600 * w, 100 * h, 640 * w, 150 * h},
       "partly outside on the right"},
      {{700, 500, 30, 30}, {}, {}, {0, 0, 0, 0}, "wholly outside"},
      {{-10, -20, 60, 70}, {}, {0, 0, 50, 50}, {0, 0, 50 * w, 50 * h}, "above and left"},
      {{700, 500, 30, 30},
       {100, 50, 320, 240},
       {},
       {100 * w, 50 * h, 100 * w, 50 * h},
       "wholly outside, with a module crop"},
      {{600, 100, 80, 50},
       {100, 50, 320, 240},
       {600, 100, 40, 50},
       {700 * w, 150 * h, 740 * w, 200 * h},
       "clipped before the offset"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const cv::Rect& e = c.engine;
    const Context& out = track(trackingTask({clientSample(recipe(e))}, c.module_crop));
    const Context& r = out.at("objects")[0];
    EXPECT_EQ(r.at("__cv_bbox").get<cv::Rect>(), c.clipped);
    EXPECT_EQ(boxOf(r, "bbox"), c.bbox);
    EXPECT_EQ(boxOf(r, "__full_frame_bbox"), c.bbox);
    EXPECT_EQ(boxOf(r, "__unconstrained_bbox"),
              (std::vector<double>{e.x * w, e.y * h, (e.x + e.width) * w, (e.y + e.height) * h}));
    EXPECT_EQ(out.contains("full_frame_image"), c.module_crop != cv::Rect());
  }
  // The last case: a module crop, the right edge past 1, and the full frame
  // image sharing the frame's pixels.
  const Context& cropped = node.sent.back();
  EXPECT_GT(boxOf(cropped.at("objects")[0], "bbox")[2], 1.0);
  const cv::Mat full = cropped.at("full_frame_image").as<vud::data::ImageBlobData>();
  EXPECT_EQ(full.data, cropped.at("full_frame_mat").as<cv::Mat>().data);
  EXPECT_EQ(cropped.at("full_frame_image").as<vud::data::ImageBlobData>().getColorSpace(), "BGR");
}

TEST_F(SamplifyNode, LostRecordOfTheBestSample) {
  ClientSampleRecipe best_recipe = recipe({100, 80, 60, 70}, 5);
  best_recipe.yaw = 7.f;
  const SampleHandle best = clientSample(best_recipe);
  Context task = lostTask(best, 0.875, -42);
  task["objects"].push_back(Context{{"id", int64_t{1}}});
  node.push("lost_event_inout", std::move(task));
  const Context& out = node.sent.back();
  EXPECT_EQ(node.sent.back().type, "lost_event_inout");
  EXPECT_FALSE(out.contains("lost_sender_data"));
  EXPECT_EQ(out.at("hashed_face_id").get<int64_t>(), -42);
  const Context& objects = out.at("objects");
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0], (Context{{"id", int64_t{1}}}));
  const Context& r = objects[1];
  EXPECT_EQ(r.at("id").get<int64_t>(), -42);
  EXPECT_EQ(r.at("sdk_sample").get<SampleHandle>().get(), best.get());
  EXPECT_EQ(r.at("quality").get<double>(), 0.875);
  EXPECT_TRUE(r.at("is_about_to_end").get<bool>());
  EXPECT_EQ(r.at("class").get<std::string>(), "face");
  EXPECT_EQ(r.at("angles").at("yaw").get<float>(), 7.f);
  EXPECT_EQ(r.at("__cv_bbox").get<cv::Rect>(), cv::Rect(100, 80, 60, 70));
  for (const char* key : {"__index", "detection_meta", "emotions", "age_gender", "is_weak"})
    EXPECT_FALSE(r.contains(key)) << key;
  // The best sample's frame, not the task's current one.
  const cv::Mat image = imageOf(out);
  EXPECT_EQ(cv::norm(image, best_recipe.pixels, cv::NORM_INF), 0);
  EXPECT_GT(cv::norm(image, out.at("full_frame_mat").as<cv::Mat>(), cv::NORM_INF), 0);

  // Without "objects" the record is the only element.
  node.push("lost_event_inout", lostTask(best, 0.5, 3));
  EXPECT_EQ(node.sent.back().at("objects").size(), 1u);
}

TEST_F(SamplifyNode, ImageFormats) {
  const cv::Mat bgr = noise(480, 640, CV_8UC3, 11);
  const cv::Mat grey = noise(480, 640, CV_8UC1, 12);
  const cv::Mat yuv = noise(720, 640, CV_8UC1, 13);
  cv::Mat swapped, from_nv21, from_nv12;
  cv::cvtColor(bgr, swapped, cv::COLOR_RGB2BGR);
  cv::cvtColor(yuv, from_nv21, 93);
  cv::cvtColor(yuv, from_nv12, 91);
  struct Case {
    cv::Mat pixels;
    IRawImage::Format format;
    bool with_original;
    cv::Mat expected;
    const char* why;
  };
  const Case kCases[] = {
      {grey, IRawImage::FORMAT_GRAY, true, grey, "grey stays one channel"},
      {bgr, IRawImage::FORMAT_RGB, true, swapped, "RGB swapped"},
      {bgr, IRawImage::FORMAT_BGR, true, bgr, "BGR unchanged"},
      {yuv, IRawImage::FORMAT_YUV_NV21, true, from_nv21, "NV21"},
      {yuv, IRawImage::FORMAT_YUV_NV12, true, from_nv12, "NV12"},
      {bgr, IRawImage::FORMAT_BGR, false, cv::Mat(), "no original image"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    ClientSampleRecipe s;
    s.pixels = c.pixels;
    s.format = c.format;
    s.with_original = c.with_original;
    const cv::Mat image = imageOf(track(trackingTask({clientSample(s)})));
    ASSERT_EQ(image.type(), c.expected.type());
    ASSERT_EQ(image.size(), c.expected.size());
    if (!c.expected.empty()) {
      EXPECT_EQ(cv::norm(image, c.expected, cv::NORM_INF), 0);
    }
  }
  EXPECT_TRUE(getOriginalImageFromSample(SampleHandle()).empty());
}

TEST_F(SamplifyNode, ImageIsMadeOnceForAllCopies) {
  const Context out = track(trackingTask({clientSample(recipe({100, 80, 60, 70}))}));
  const Context first(out);
  const Context second(out);
  const unsigned char* seen[2] = {};
  std::thread a([&] { seen[0] = imageOf(first).data; });
  std::thread b([&] { seen[1] = imageOf(second).data; });
  a.join();
  b.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]) << "one extraction, shared by both copies";
  EXPECT_EQ(imageOf(out).data, seen[0]);
}

TEST_F(SamplifyNode, RefusesBrokenReports) {
  // A null sample handle.
  try {
    track(trackingTask({SampleHandle()}));
    ADD_FAILURE() << "no error";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0xb3fe4d07u);
    EXPECT_STREQ(e.what(),
                 "Error: Ptr::operator* called with NULL pointer stored, error code: 0xb3fe4d07.");
  }
  EXPECT_THROW(node.push("lost_event_inout", lostTask(SampleHandle(), 1, 1)), deze::Error);
  // Fewer face ids than samples.
  Context short_ids = trackingTask({clientSample(recipe({100, 80, 60, 70}))});
  short_ids["tracking_sender_data"]["additional"] = Context({});
  EXPECT_THROW(node.push("tracking_event_inout", std::move(short_ids)), std::out_of_range);
  // The full frame is required even without a module crop.
  Context no_frame = trackingTask({});
  no_frame.erase("full_frame_mat");
  EXPECT_THROW(node.push("tracking_event_inout", std::move(no_frame)), std::out_of_range);
  EXPECT_TRUE(node.sent.empty()) << "nothing forwarded";
}

}  // namespace videoworker_samplify_handler_test
