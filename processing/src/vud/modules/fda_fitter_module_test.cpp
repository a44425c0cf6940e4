#include "vud/modules/fda_fitter_module.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/modules/fitter_module.h"
#include "vud/testing/context_text.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"
#include "vud/utils/head_directions.h"
#include "vud/utils/profiler.h"
#include "vud/utils/thread_pool.h"

namespace vud::modules {
namespace fda_fitter_module_test {

using vud::data::context::v2::Context;
using vud::testing::pictureData;
using vud::testing::runtimeErrorOf;
using FuturePtr = std::shared_ptr<std::future<Context>>;

constexpr int kSide = 96;  // the test networks' crop
constexpr double kDegree = 0.017453292519943295;

Context settings(const std::string& model, bool extra = false) {
  Context config = vud::testing::plainModelSettings(model);
  if (extra) config["extra_output"] = true;
  return config;
}

Context box(double x1, double y1, double x2, double y2) {
  Context corners({});
  for (double v : {x1, y1, x2, y2}) corners.push_back(v);
  return corners;
}

// A dark frame with one bright dot; the test networks put point 0 at the
// crop's bright centroid.
cv::Mat frameWithDot(int cols, int rows, cv::Point dot) {
  cv::Mat frame(rows, cols, CV_8UC3, cv::Scalar::all(0));
  cv::circle(frame, dot, 2, cv::Scalar::all(255), cv::FILLED);
  return frame;
}

cv::Point2d pointOf(const Context& object, long k, const cv::Size& frame) {
  const Context& proj = object.at("keypoints").at("points").at(k).at("proj");
  return {proj.at(0L).get<double>() * frame.width, proj.at(1L).get<double>() * frame.height};
}

// The bright centroid of the crop's grey plane.
cv::Point2d cropSpot(const Context& out) {
  const cv::Mat& blob = out.at("img_blob").as<cv::Mat>();
  EXPECT_EQ(blob.size[1], 1);
  const cv::Mat plane(kSide, kSide, CV_32F, const_cast<float*>(blob.ptr<float>(0, 0)));
  const cv::Moments m = cv::moments(plane);
  return {m.m10 / m.m00, m.m01 / m.m00};
}

TEST(FdaFitter, CropFollowsRotatedRectangleThenBoxThenWholeFrame) {
  FdaFitterModule fitter(settings("fda_front.onnx"));
  const cv::Size size(200, 100);
  const cv::Point dot(130, 60);  // right of (100, 60)
  auto shared = std::make_shared<Context>();
  (*shared)["image"] = frameWithDot(size.width, size.height, dot);
  const float c = (kSide - 1) / 2.0f;
  struct Case {
    const char* name;
    Context object;
    float cx, cy, side, angle;  // the rectangle the crop is cut around
  };
  const Case cases[] = {
      {"rrect wins", Context{{"rrect", cv::RotatedRect({100, 60}, {70, 35}, 0)},
                             {"bbox", box(0, 0, 1, 1)}},
       100, 60, 70, 0},
      {"quarter turn", Context{{"rrect", cv::RotatedRect({100, 60}, {70, 35}, 90)}}, 100, 60, 70,
       90},
      // (-0.2, -0.5) - (0.8, 0.9) clamps to (0, 0) - (160, 90).
      {"clamped box", Context{{"bbox", box(-0.2, -0.5, 0.8, 0.9)}}, 80, 45, 160, 0},
      {"whole frame", Context{{"class", "face"}}, 99.5f, 49.5f, 200, 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Context in = t.object;
    in["shared_data"] = shared;
    Context out;
    fitter.preprocessSingle(in, out);
    const auto m = out.at("dst2src").get<cv::Matx<float, 2, 3>>();
    const float k = t.side / 70.0f;
    const float ca = static_cast<float>(std::cos(t.angle * kDegree));
    const float sa = static_cast<float>(std::sin(t.angle * kDegree));
    const cv::Matx<float, 2, 3> expected(k * ca, -k * sa, t.cx - c * (k * ca - k * sa), k * sa,
                                         k * ca, t.cy - c * (k * sa + k * ca));
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(m.val[i], expected.val[i], 1e-4) << i;
    EXPECT_NEAR(out.at("initial_rr_cos_a").get<float>(), ca, 1e-6);
    EXPECT_NEAR(out.at("initial_rr_sin_a").get<float>(), sa, 1e-6);
    // The dot seen in the crop maps back onto itself.
    const cv::Point2d spot = cropSpot(out);
    EXPECT_NEAR(m(0, 0) * spot.x + m(0, 1) * spot.y + m(0, 2), dot.x, 0.5);
    EXPECT_NEAR(m(1, 0) * spot.x + m(1, 1) * spot.y + m(1, 2), dot.y, 0.5);
    if (t.angle == 90) {
      // 30 pixels right of the centre lie 30 / k crop pixels above it.
      EXPECT_NEAR(spot.x, c, 0.5);
      EXPECT_NEAR(spot.y, c - 30 / k, 0.5);
    } else if (std::string(t.name) == "rrect wins") {
      EXPECT_NEAR(spot.x, c + 30 / k, 0.5);
      EXPECT_NEAR(spot.y, c, 0.5);
    }
  }
}

TEST(FdaFitter, FramesWithoutFacesAreOneFaceOverTheWholeFrame) {
  const cv::Size size(160, 120);
  const cv::Point dot(60, 50);
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    FdaFitterModule fitter(settings("fda_front.onnx"));
    Context data = pictureData(frameWithDot(size.width, size.height, dot));
    if (variant == 1) data["objects"] = Context();
    if (variant == 2) data["objects"] = Context({});
    fitter(data);
    ASSERT_EQ(data["objects"].size(), 1u);
    const Context& face = data["objects"][0];
    EXPECT_EQ(face.at("id").get<std::int64_t>(), 0);
    EXPECT_EQ(face.at("class").get<std::string>(), "face");
    EXPECT_EQ(face.findMember("shared_data"), nullptr);
    const cv::Point2d p = pointOf(face, 0, size);
    EXPECT_NEAR(p.x, dot.x, 0.5);
    EXPECT_NEAR(p.y, dot.y, 0.5);
    // Point 8 sits at the network's offset (1, 2) crop pixels from it.
    const double k = 160.0 / 70;
    EXPECT_NEAR(pointOf(face, 8, size).x, dot.x + k, 0.5);
    EXPECT_NEAR(pointOf(face, 8, size).y, dot.y + 2 * k, 0.5);
  }
}

TEST(FdaFitter, WritesPoseVisibilityAndOnRequestTheDirections) {
  const cv::Size size(160, 120);
  for (bool extra : {false, true}) {
    SCOPED_TRACE(extra);
    FdaFitterModule fitter(settings("fda_front.onnx", extra));
    Context data = pictureData(frameWithDot(size.width, size.height, {80, 60}));
    data["objects"].push_back(Context{{"class", "face"}, {"bbox", box(0.25, 0.25, 0.75, 0.75)}});
    fitter(data);
    const Context& face = data["objects"][0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : face.items()) keys.push_back(key);
    std::vector<std::string> expected = {"bbox", "class", "keypoints", "pose", "visibility_score"};
    if (extra) {
      expected = {"bbox", "class", "front_direction_to_shape", "keypoints", "points_visibility",
                  "pose", "top_direction_to_shape", "visibility_score"};
    }
    EXPECT_EQ(keys, expected);
    const Context& keypoints = face.at("keypoints");
    EXPECT_EQ(keypoints.at("fitter_type").get<std::string>(), "fda");
    EXPECT_EQ(keypoints.at("points").size(), 21u);
    EXPECT_TRUE(keypoints.contains("left_eye"));
    EXPECT_TRUE(keypoints.contains("chin"));
    for (const char* angle : {"yaw", "pitch", "roll"}) {
      EXPECT_EQ(face.at("pose").at(angle).get<double>(), 0.0) << angle;
    }
    EXPECT_NEAR(face.at("visibility_score").get<double>(), 1.0, 1e-9);
    if (!extra) continue;
    const Context& visible = face.at("points_visibility");
    ASSERT_EQ(visible.size(), 21u);
    EXPECT_EQ(visible.at(0L).get<float>(), 0.5f);   // score 0
    EXPECT_LT(visible.at(1L).get<float>(), 1e-9f);  // score 30
    EXPECT_EQ(face.at("top_direction_to_shape").get<cv::Point3f>(), cv::Point3f(0, -1, 0));
    EXPECT_EQ(face.at("front_direction_to_shape").get<cv::Point3f>(), cv::Point3f(0, 0, -1));
  }
}

TEST(FdaFitter, PoseFromTheNetworkDirections) {
  FdaFitterModule fitter(settings("fda_posed.onnx"));
  Context data = pictureData(frameWithDot(100, 100, {50, 50}));
  fitter(data);
  const Context& face = data["objects"][0];
  EXPECT_NEAR(face.at("pose").at("yaw").get<double>(), 20, 0.1);
  EXPECT_NEAR(face.at("pose").at("pitch").get<double>(), -10, 0.1);
  EXPECT_NEAR(face.at("pose").at("roll").get<double>(), 15, 0.1);
  EXPECT_EQ(face.at("visibility_score").get<double>(), 0.5);  // score 0
}

// The directions whose best angles are (p0, p1, p2), as the network would
// give them for a crop turned by `crop` degrees.
std::array<std::array<float, 3>, 2> directions(double p0, double p1, double p2, double crop) {
  p0 *= kDegree, p1 *= kDegree, p2 *= kDegree;
  const double a[3] = {std::cos(p1) * std::sin(p2), std::sin(p1), std::cos(p1) * std::cos(p2)};
  const double b[3] = {std::sin(p0) * std::cos(p2) + std::cos(p0) * std::sin(p1) * std::sin(p2),
                       -std::cos(p0) * std::cos(p1),
                       std::cos(p0) * std::sin(p1) * std::cos(p2) - std::sin(p0) * std::sin(p2)};
  const double c = std::cos(crop * kDegree), s = std::sin(crop * kDegree);
  const auto turn = [&](const double* d) {
    return std::array<float, 3>{static_cast<float>(c * d[0] - s * d[2]), static_cast<float>(d[1]),
                                static_cast<float>(s * d[0] + c * d[2])};
  };
  return {turn(a), turn(b)};
}

TEST(HeadDirections, SearchFindsTheAnglesWithinItsBudget) {
  // Already at the optimum: no step improves, so the twelfth evaluation ends it.
  vud::utils::HeadAngles still = vud::utils::directionsToAngles({0, 0, 1}, {0, -1, 0}, 1, 0);
  EXPECT_EQ(still.yaw, 0.0f);
  EXPECT_EQ(still.pitch, 0.0f);
  EXPECT_EQ(still.roll, 0.0f);
  EXPECT_EQ(still.evaluations, 12);

  struct Case {
    double yaw, pitch, roll, crop;
  };
  const Case cases[] = {{20, -10, 15, 0}, {-35, 25, -40, 0}, {20, -10, 15, 90}, {5, 30, 60, 90},
                        {0, 0, 0, 90}};
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.yaw << " " << t.pitch << " " << t.roll << " " << t.crop);
    const auto [top, front] = directions(t.yaw, t.pitch, t.roll, t.crop);
    const vud::utils::HeadAngles found = vud::utils::directionsToAngles(
        top, front, static_cast<float>(std::cos(t.crop * kDegree)),
        static_cast<float>(std::sin(t.crop * kDegree)));
    EXPECT_NEAR(found.yaw, t.yaw, 0.1);
    EXPECT_NEAR(found.pitch, t.pitch, 0.1);
    EXPECT_NEAR(found.roll, t.roll, 0.1);
    EXPECT_LE(found.evaluations, 100);
  }
  // Far from any optimum and with no improvement ever undone, the budget
  // still ends the search.
  for (const auto& d : {std::array<float, 3>{1, 1, -1}, std::array<float, 3>{0, 1, 0}}) {
    const vud::utils::HeadAngles far = vud::utils::directionsToAngles(d, {1, 0, 0}, 0, 1);
    EXPECT_LE(far.evaluations, 100);
    EXPECT_GE(far.evaluations, 12);
  }
  const vud::utils::HeadAngles nan =
      vud::utils::directionsToAngles({0, 0, 0}, {0, -1, 0}, 1, 0);  // 0 / 0
  EXPECT_EQ(nan.evaluations, 12);
}

TEST(FdaFitter, FramesOfAnArrayComeBackFrameByFrame) {
  FdaFitterModule fitter(settings("fda_front.onnx"));
  const cv::Size size(120, 120);
  Context frames({});
  const cv::Point dots[] = {{40, 50}, {70, 80}};
  for (const cv::Point& dot : dots) {
    Context frame = pictureData(frameWithDot(size.width, size.height, dot));
    frame["objects"].push_back(Context{{"class", "face"}, {"bbox", box(0, 0, 1, 1)}, {"tag", dot.x}});
    frame["objects"].push_back(Context{{"class", "face"}, {"bbox", box(0, 0, 1, 1)}, {"tag", -dot.x}});
    frames.push_back(std::move(frame));
  }
  fitter(frames);
  ASSERT_TRUE(frames.isArray());
  ASSERT_EQ(frames.size(), 2u);
  for (long f = 0; f < 2; ++f) {
    const Context& objects = frames[f]["objects"];
    ASSERT_EQ(objects.size(), 2u);
    for (long j = 0; j < 2; ++j) {
      EXPECT_EQ(objects[j].at("tag").get<int>(), (j == 0 ? 1 : -1) * dots[f].x);
      EXPECT_NEAR(pointOf(objects[j], 0, size).x, dots[f].x, 0.5);
      EXPECT_NEAR(pointOf(objects[j], 0, size).y, dots[f].y, 0.5);
    }
  }
}

FuturePtr readyFuture(Context value) {
  std::promise<Context> p;
  p.set_value(std::move(value));
  return std::make_shared<std::future<Context>>(p.get_future());
}

TEST(FdaFitter, CollectionRefusesWhatItCannotPutBack) {
  FdaFitterModule fitter(settings("fda_front.onnx"));
  const auto work = [](Context futures, long objects) {
    Context w;
    w["input"].push_back(Context());
    for (long j = 0; j < objects; ++j) w["input"][0]["objects"].push_back(Context());
    w["__result_futures"].push_back(std::move(futures));
    return w;
  };
  const auto list = [](FuturePtr f) {
    Context l({});
    l.push_back(std::move(f));
    return l;
  };
  std::promise<Context> failing;
  failing.set_exception(std::make_exception_ptr(std::runtime_error("face failed")));
  struct Case {
    const char* name;
    Context work;
    std::string error;
  };
  Context extraFrame = work(list(readyFuture(Context())), 1);
  extraFrame["__result_futures"].push_back(Context({}));
  const Case cases[] = {
      {"frames", extraFrame, "invalid futures size!"},
      {"objects", work(list(readyFuture(Context())), 2), "invalid futures size!"},
      {"empty pointer", work(list(FuturePtr()), 1), "invalid future pointer"},
      {"no state", work(list(std::make_shared<std::future<Context>>()), 1), "invalid future"},
      {"stored exception",
       work(list(std::make_shared<std::future<Context>>(failing.get_future())), 1),
       "face failed"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Context w = t.work;
    EXPECT_EQ(runtimeErrorOf([&] { fitter.waitFinish(w); }), t.error);
  }
  Context good = work(list(readyFuture(Context{{"class", "face"}, {"shared_data", 1}})), 1);
  fitter.waitFinish(good);
  EXPECT_EQ(good["input"][0]["objects"][0], (Context{{"class", "face"}}));
  EXPECT_FALSE(good.contains("__result_futures"));
}

Context fourFaces(const cv::Size& size) {
  cv::Mat frame(size.height, size.width, CV_8UC3, cv::Scalar::all(0));
  Context data;
  for (int q = 0; q < 4; ++q) {
    const cv::Point dot(20 + 100 * (q % 2) + 7 * q, 30 + 100 * (q / 2) + 3 * q);
    cv::circle(frame, dot, 2, cv::Scalar::all(255), cv::FILLED);
    const double x = (q % 2) * 0.5, y = (q / 2) * 0.5;
    data["objects"].push_back(Context{{"class", "face"}, {"bbox", box(x, y, x + 0.5, y + 0.5)}});
  }
  data["image"] = pictureData(frame)["image"];
  return data;
}

TEST(FdaFitter, APipedServerRunsTheFacesOfAFrameInOneBatch) {
  Context config = settings("fda_front.onnx", true);
  config["batch_size"] = std::int64_t{4};
  config["batch_timeout"] = std::int64_t{50};
  auto profiler = std::make_shared<vud::utils::Profiler>();
  auto pipe = std::make_shared<vud::utils::ExecutionPipe>(2, 1, 2, 16);
  auto server = vud::inference::ProcessingServer::make_shared<FdaFitterModule>(config, pipe, profiler);
  const cv::Size size(200, 200);
  Context batched;
  {
    FdaFitterModule fitter(config, server);
    // A packet also closes when its first face has waited 50 ms, which a
    // busy machine may stretch: a few calls get their chance.
    std::vector<double> packets;
    for (int call = 0; call < 3 && packets != std::vector<double>{4}; ++call) {
      const auto before = static_cast<long>(profiler->series()["packet_size"].size());
      batched = fourFaces(size);
      fitter(batched);
      const std::vector<double> all = profiler->series().at("packet_size");
      packets.assign(all.begin() + before, all.end());
    }
    EXPECT_EQ(packets, std::vector<double>{4});  // one packet, four faces
  }

  Context alone = fourFaces(size);
  FdaFitterModule fitter(settings("fda_front.onnx", true));
  fitter(alone);
  EXPECT_TRUE(batched["objects"] == alone["objects"]);
  EXPECT_EQ(batched["objects"][3]["keypoints"]["points"].size(), 21u);
}

TEST(FdaFitter, AFrameRefusedAfterOthersWereSubmittedLetsTheirFacesEndFirst) {
  Context config = settings("fda_front.onnx");
  config["batch_size"] = std::int64_t{4};
  config["batch_timeout"] = std::int64_t{50};
  auto pipe = std::make_shared<vud::utils::ExecutionPipe>(2, 1, 2, 16);
  auto server = vud::inference::ProcessingServer::make_shared<FdaFitterModule>(config, pipe, nullptr);
  Context frames({});
  frames.push_back(fourFaces({200, 200}));
  frames.push_back(pictureData(cv::Mat(20, 20, CV_16UC1, cv::Scalar(1))));
  {
    // The module goes at once; its faces in the server must not outlive it.
    FdaFitterModule fitter(config, server);
    EXPECT_EQ(vud::testing::rassertOf([&] { fitter(frames); }).first, 0x7a11d233u);
  }
}

TEST(FdaFitter, ZeroSizeFaceStaysAsItCameAndASecondFitReplacesThePoints) {
  FdaFitterModule fitter(settings("fda_front.onnx", true));
  const cv::Size size(120, 100);
  Context data = pictureData(frameWithDot(size.width, size.height, {60, 50}));
  const Context empty{{"bbox", box(0.5, 0.5, 0.5, 0.5)}, {"tag", 1}};
  data["objects"].push_back(Context{{"class", "face"}, {"bbox", box(0.1, 0.1, 0.9, 0.9)}});
  data["objects"].push_back(empty);
  data["objects"].push_back(Context{{"class", "face"}, {"rrect", cv::RotatedRect({60, 50}, {0, 0}, 30)}});
  data["objects"].push_back(Context{{"bbox", box(0.2, 0.2, 0.8, 0.8)}});
  for (int fit = 0; fit < 2; ++fit) {
    SCOPED_TRACE(fit);
    fitter(data);
    const Context& objects = data["objects"];
    ASSERT_EQ(objects.size(), 4u);
    EXPECT_EQ(objects[1], empty);
    EXPECT_FALSE(objects[2].contains("keypoints"));
    for (long j : {0L, 3L}) {
      EXPECT_EQ(objects[j].at("keypoints").at("points").size(), 21u);
      EXPECT_EQ(objects[j].at("points_visibility").size(), 21u);
      EXPECT_NEAR(pointOf(objects[j], 0, size).x, 60, 0.5);
    }
    EXPECT_EQ(objects[3].at("id").get<std::int64_t>(), 0);
  }
}

TEST(FdaFitter, RefusesNetworksItCannotFeedOrRead) {
  EXPECT_NE(runtimeErrorOf([] { FdaFitterModule m(settings("quality_112.onnx")); }).find("[b, 1, S, S]"),
            std::string::npos);
  // Too few values per face: refused before the face is written.
  FdaFitterModule fitter(settings("fda_short.onnx"));
  Context data = pictureData(frameWithDot(64, 64, {30, 30}));
  EXPECT_EQ(runtimeErrorOf([&] { fitter(data); }),
            "the face point network gives 10 values per face, fewer than 70");
}

TEST(FdaFitter, FitterModuleVersionThreeFitsWholeFrames) {
  Context config = settings("fda_front.onnx");
  config["model_version"] = std::int64_t{3};
  FitterModule fitter(config);
  const cv::Size size(160, 120);
  Context data = pictureData(frameWithDot(size.width, size.height, {60, 50}));
  data["objects"].push_back(Context{{"class", "face"}, {"bbox", box(0.1, 0.1, 0.9, 0.9)}});
  data["objects"].push_back(Context{{"class", "face"}, {"bbox", box(0.2, 0.2, 0.8, 0.8)}});
  fitter(data);
  EXPECT_FALSE(data.contains("objects@current_id"));
  for (long j = 0; j < 2; ++j) {
    EXPECT_EQ(data["objects"][j]["keypoints"]["fitter_type"].get<std::string>(), "fda");
    EXPECT_NEAR(pointOf(data["objects"][j], 0, size).x, 60, 0.5);
  }
  EXPECT_EQ(runtimeErrorOf([] {
              Context c = settings("fda_front.onnx");
              c["extra_output"] = 1;
              FdaFitterModule m(c);
            }).find("Context type mismatch"),
            0u);
}

}  // namespace fda_fitter_module_test
}  // namespace vud::modules
