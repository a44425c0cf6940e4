// The faces preview: its face records, the marker and text drawing, and the
// node, over samples of the fake engine with scripted landmarks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "crop_helpers.h"
#include "database/database_vud.h"
#include "deze/raw_sample.h"
#include "direct_node.h"
#include "fake_engine.h"
#include "preview/drawing_function.h"
#include "preview/faces_preview_drawing.h"
#include "preview/faces_preview_proxy_handler.h"
#include "preview/faces_preview_record.h"
#include "queue/queue_base_types.h"

namespace faces_preview_test {

using Context = vud::data::context::v2::Context;
using SampleHandle = deze::light_shared_ptr<deze::RawSample>;
using faces_preview::TextLine;

// The four landmarks of the marker fixture: centre (120, 120), radius 1.5 x
// the distance sqrt(800) of each.
const std::vector<float> kSquare{100, 100, 0, 140, 100, 0, 100, 140, 0, 140, 140, 0};
const float kRadius = static_cast<float>(1.5 * std::sqrt(800.0));
// A larger square, for strokes long enough to tell their pieces apart:
// centre (300, 300), radius 1.5 x sqrt(20000).
const std::vector<float> kLargeSquare{200, 200, 0, 400, 200, 0, 200, 400, 0, 400, 400, 0};
const float kLargeRadius = static_cast<float>(1.5 * std::sqrt(20000.0));

const cv::Vec3b kBlackPixel(0, 0, 0);
const cv::Vec3b kGreenPixel(0, 255, 0);
const cv::Vec3b kRedPixel(0, 0, 255);
const cv::Vec3b kCyanPixel(255, 255, 0);

// Samples of one fake engine table; the destructions outlive every handle.
struct Engine {
  deze_testing::Destructions destructions;
  deze::light_shared_ptr<deze::import::DllHandle> table = deze_testing::fakeEngineTable();

  SampleHandle sample(std::vector<float> landmarks, deze_testing::FakeSample** fake = nullptr) {
    auto* made = new deze_testing::FakeSample(&destructions);
    made->landmarks = std::move(landmarks);
    if (fake != nullptr) *fake = made;
    return SampleHandle::make(table, made);
  }
};

DatabaseVUD::MatchedResult match(uint64_t id, const std::string& uuid) {
  DatabaseVUD::MatchedResult result;
  result.personId = id;
  result.personUuid = uuid;
  return result;
}

// A tracked face with every required member.
Context faceObject(int64_t id, const SampleHandle& sample,
                   DatabaseVUD::MatchedResult matched = DatabaseVUD::MatchedResult()) {
  Context object;
  object["id"] = id;
  object["sdk_sample"] = sample;
  object["is_weak"] = false;
  object["dborn_match_result"] = std::move(matched);
  object["quality"] = 0.6f;
  object["angles"]["yaw"] = -12.34f;
  object["angles"]["pitch"] = 4.0f;
  object["angles"]["roll"] = 0.5f;
  object["has_attention"] = false;
  return object;
}

Context taskOf(std::vector<Context> objects) {
  Context task;
  task["stream_uuid"] = "cam1";
  task["timestamp_millisec"] = uint64_t{40};
  task["camera_frame_data"]["crop_rect"] = cv::Rect(0, 0, 640, 480);
  task["objects"] = Context({});
  for (Context& object : objects) task["objects"].push_back(std::move(object));
  return task;
}

std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// --- Face records -----------------------------------------------------------------

TEST(FacesPreviewRecordTest, TableOfTasks) {
  Engine engine;
  const SampleHandle sample = engine.sample({});
  struct Case {
    const char* name;
    std::function<void(Context&)> change;
    std::function<void(const FacesData&)> check;  // null: the task fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no objects", [](Context& task) { task.erase("objects"); },
       [](const FacesData& faces) { EXPECT_TRUE(faces.empty()); }, ""},
      {"empty objects", [](Context&) {}, [](const FacesData& faces) { EXPECT_TRUE(faces.empty()); },
       ""},
      {"optional members absent",
       [&](Context& task) { task["objects"].push_back(faceObject(3, sample, match(4, "p-4"))); },
       [](const FacesData& faces) {
         const FaceData& face = faces.at(3);
         EXPECT_EQ(face.angularConformity, -1);
         EXPECT_EQ(face.gender, "");
         EXPECT_EQ(face.ageGroup, "");
         EXPECT_EQ(face.ageYears, -1);
         EXPECT_EQ(face.emotion, "");
         EXPECT_EQ(face.emotionConfidence, 0);
         EXPECT_EQ(face.databaseId, 4u);
         EXPECT_EQ(face.personUuid, "p-4");
         EXPECT_EQ(face.quality, 0.6f);
         EXPECT_EQ(face.yaw, -12.34f);
         EXPECT_FALSE(face.weak);
         EXPECT_FALSE(face.inRegion);
       },
       ""},
      {"matched nobody", [&](Context& task) { task["objects"].push_back(faceObject(3, sample)); },
       [](const FacesData& faces) {
         EXPECT_EQ(faces.at(3).databaseId, FaceData::kNobody);
         EXPECT_FALSE(faces.at(3).matched());
         EXPECT_EQ(faces.at(3).personUuid, "");
       },
       ""},
      {"presence marks",
       [&](Context& task) {
         Context none = faceObject(1, sample);
         none["presence"] = Context({});
         Context one = faceObject(2, sample);
         one["presence"].push_back(Context{{"object", Context{{"id", "r1"}}}});
         Context untracked = faceObject(std::numeric_limits<int64_t>::max(), sample);
         untracked["presence"].push_back(Context{{"object", Context{{"id", "r1"}}}});
         for (Context* object : {&none, &one, &untracked}) task["objects"].push_back(*object);
       },
       [](const FacesData& faces) {
         EXPECT_FALSE(faces.at(1).inRegion);
         EXPECT_TRUE(faces.at(2).inRegion);
         EXPECT_FALSE(faces.at(std::numeric_limits<int64_t>::max()).inRegion);
       },
       ""},
      {"quality as a double",
       [&](Context& task) {
         Context object = faceObject(3, sample);
         object["quality"] = 0.6;
         task["objects"].push_back(object);
       },
       nullptr, "Context type mismatch: f was requested"},
      {"a body object",
       [&](Context& task) {
         task["objects"].push_back(faceObject(3, sample));
         task["objects"].push_back(Context{{"id", int64_t{4}}, {"class", "body"}});
       },
       nullptr, "map::at: no member \"sdk_sample\""},
      {"an empty sample handle",
       [&](Context& task) { task["objects"].push_back(faceObject(3, SampleHandle())); }, nullptr,
       "Error: Ptr::operator-> called with NULL pointer stored, error code: 0xef621abe."},
      {"two objects with one id",
       [&](Context& task) {
         Context first = faceObject(7, sample, match(2, "p-2"));
         first["age_gender"] =
             Context{{"age_years", 30.0f}, {"age_group", "adult"}, {"gender", "female"}};
         first["angular_conformity"] = 0.25f;
         first["presence"].push_back(Context{{"object", Context{{"id", "r1"}}}});
         Context second = faceObject(7, sample, match(5, "p-5"));
         second["is_weak"] = true;
         second["quality"] = 0.9f;
         second["angles"]["yaw"] = 20.0f;
         task["objects"].push_back(first);
         task["objects"].push_back(second);
       },
       [](const FacesData& faces) {
         ASSERT_EQ(faces.size(), 1u);
         const FaceData& face = faces.at(7);
         EXPECT_TRUE(face.weak);
         EXPECT_EQ(face.quality, 0.9f);
         EXPECT_EQ(face.yaw, 20.0f);
         EXPECT_EQ(face.databaseId, 5u);
         EXPECT_EQ(face.personUuid, "p-5");
         EXPECT_EQ(face.gender, "female") << "an optional map the second lacks stays";
         EXPECT_EQ(face.ageYears, 30.0f);
         EXPECT_EQ(face.angularConformity, -1) << "a missing conformity is -1 again";
         EXPECT_TRUE(face.inRegion) << "the region mark is never cleared";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context task = taskOf({});
    c.change(task);
    if (c.check) {
      FacesData faces(task);
      c.check(faces);
      EXPECT_TRUE(task.findMember("objects") != nullptr);
    } else {
      EXPECT_EQ(errorOf([&] { FacesData faces(task); }), c.error);
    }
  }
}

TEST(FacesPreviewRecordTest, RecordsShareTheSampleUntilTheLastDrawingGoes) {
  Engine engine;
  node_testing::DirectNode node(getFacesPreviewProxyHandlerConstructor());
  node.settle(R"({"id": "faces"})");
  {
    Context task = taskOf({faceObject(1, engine.sample(kSquare), match(1, "a")),
                           faceObject(2, engine.sample(kSquare))});
    FacesData faces(task);
    {
      const FaceData copy = faces.at(1);
      task.clear();
      EXPECT_EQ(copy.sample.get(), faces.at(1).sample.get());
    }
    node.push("tracks_in", taskOf({faceObject(1, faces.at(1).sample, match(1, "a")),
                                   faceObject(2, faces.at(2).sample)}));
  }
  ASSERT_EQ(node.sent.size(), 1u);
  PreviewDrawingFunction drawing = node.sent[0].at("drawing_function").as<PreviewDrawingFunction>();
  node.sent.clear();
  EXPECT_EQ(engine.destructions.objects, 0) << "the drawing function holds both samples";
  cv::Mat image(240, 240, CV_8UC3, cv::Scalar::all(0));
  drawing(image, nullptr);
  drawing = nullptr;
  EXPECT_EQ(engine.destructions.objects, 2);
}

// --- Markers ----------------------------------------------------------------------

struct Drawn {
  cv::Mat image;
  bool drawn;
};

Drawn drawOne(Engine& engine, const std::vector<float>& landmarks,
              const std::function<void(FaceData&)>& change, int size = 240,
              const CroppNormalizer& normalizer = CroppNormalizer(cv::Rect(), cv::Rect(), false)) {
  FaceData face;
  face.sample = engine.sample(landmarks);
  face.databaseId = 3;
  face.weak = false;
  face.quality = -1e10f;
  face.angularConformity = -1;
  change(face);
  Drawn out{cv::Mat(size, size, CV_8UC3, cv::Scalar::all(0)), false};
  // Quietness 2: the markers alone.
  out.drawn = faces_preview::drawFace(out.image, nullptr, face, normalizer, 2, 0, nullptr);
  return out;
}

TEST(FacesPreviewMarkerTest, BracketsByMatchWeaknessAndAttention) {
  Engine engine;
  EXPECT_NEAR(
      faces_preview::facePlace({{100, 100, 0}, {140, 100, 0}, {100, 140, 0}, {140, 140, 0}}).radius,
      1.5f * 28.2843f, 1e-3);
  // The left side of the marker stands at x = 120 - 42.4 = 77.6.
  const cv::Mat matched = drawOne(engine, kSquare, [](FaceData&) {}).image;
  EXPECT_EQ(matched.at<cv::Vec3b>(88, 78), kGreenPixel) << "the outer half of a half-side";
  EXPECT_EQ(matched.at<cv::Vec3b>(78, 88), kGreenPixel);
  EXPECT_EQ(matched.at<cv::Vec3b>(152, 162), kGreenPixel) << "bottom right corner";
  EXPECT_EQ(matched.at<cv::Vec3b>(120, 78), kBlackPixel) << "the middle of a side stays open";
  EXPECT_EQ(matched.at<cv::Vec3b>(78, 120), kBlackPixel);
  EXPECT_EQ(matched.at<cv::Vec3b>(70, 78), kBlackPixel) << "nothing beyond the corner";
  EXPECT_EQ(cv::countNonZero(matched.reshape(1) == 255), cv::countNonZero(matched.reshape(1)))
      << "one colour, no text";

  const cv::Mat nobody =
      drawOne(engine, kSquare, [](FaceData& f) { f.databaseId = FaceData::kNobody; }).image;
  EXPECT_EQ(nobody.at<cv::Vec3b>(88, 78), kRedPixel);

  // 0.75 to 1.25 of the half-size: the strokes cross at the corner.
  const cv::Mat weak = drawOne(engine, kSquare, [](FaceData& f) { f.weak = true; }).image;
  EXPECT_EQ(weak.at<cv::Vec3b>(70, 78), kGreenPixel) << "beyond the corner";
  EXPECT_EQ(weak.at<cv::Vec3b>(78, 70), kGreenPixel);
  EXPECT_EQ(weak.at<cv::Vec3b>(95, 78), kBlackPixel) << "less far inside";

  // A second marker at 1.07 x 42.4 = 45.4: its left side at x = 74.6.
  const cv::Mat attended = drawOne(engine, kSquare, [](FaceData& f) { f.attention = true; }).image;
  EXPECT_EQ(attended.at<cv::Vec3b>(88, 78), kGreenPixel);
  EXPECT_EQ(attended.at<cv::Vec3b>(88, 74), kGreenPixel);
  EXPECT_EQ(matched.at<cv::Vec3b>(88, 74), kBlackPixel);
  EXPECT_EQ(attended.at<cv::Vec3b>(120, 74), kBlackPixel);
}

TEST(FacesPreviewMarkerTest, AFaceInARegionAlternatesWithCyanFromTheOuterEnd) {
  Engine engine;
  const cv::Mat image = drawOne(
                            engine, kLargeSquare, [](FaceData& f) { f.inRegion = true; }, 600)
                            .image;
  // The left stroke of the top left corner: x = 300 - r, from y = 300 - r
  // (outer end) to y = 300 - r / 2, in ten pieces.
  const float x = 300 - kLargeRadius;
  const float outer = 300 - kLargeRadius;
  const float piece = kLargeRadius / 2 / 10;
  for (int k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    const int y = static_cast<int>(std::lround(outer + (k + 0.5f) * piece));
    EXPECT_EQ(image.at<cv::Vec3b>(y, static_cast<int>(std::lround(x))),
              k % 2 == 0 ? kGreenPixel : kCyanPixel);
  }
  // The same along the top stroke of the bottom right corner.
  const float right = 300 + kLargeRadius;
  for (int k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    const int at = static_cast<int>(std::lround(right - (k + 0.5f) * piece));
    EXPECT_EQ(image.at<cv::Vec3b>(static_cast<int>(std::lround(right)), at),
              k % 2 == 0 ? kGreenPixel : kCyanPixel);
  }
}

TEST(FacesPreviewMarkerTest, WithoutLandmarksTheMarkerSitsAtTheModuleCropCorner) {
  Engine engine;
  const CroppNormalizer crop(cv::Rect(0, 0, 640, 480), cv::Rect(100, 50, 200, 100), true);
  const Drawn drawn = drawOne(
      engine, {}, [](FaceData&) {}, 240, crop);
  EXPECT_TRUE(drawn.drawn);
  EXPECT_EQ(drawn.image.at<cv::Vec3b>(50, 100), kGreenPixel);
  EXPECT_EQ(cv::countNonZero(drawn.image.reshape(1)),
            cv::countNonZero(drawn.image.reshape(1) == 255));
  EXPECT_LE(cv::countNonZero(drawn.image.reshape(1)), 12) << "degenerate strokes: a dot";

  // Its text starts there too.
  const std::vector<TextLine> lines =
      faces_preview::faceInfoLines(cv::Point2f(100, 50), 0, FaceData(), 0, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].origin, cv::Point2f(100, 50));
}

TEST(FacesPreviewMarkerTest, AFailingLandmarkQuerySkipsThatFaceAndIsReportedOnce) {
  Engine engine;
  deze_testing::FakeSample* failing = nullptr;
  FaceData bad;
  bad.sample = engine.sample(kSquare, &failing);
  failing->landmarksFailure = {0xabc18deb, "only frontal samples have landmarks"};
  bad.databaseId = 1;
  bad.weak = false;
  FaceData good;
  good.sample = engine.sample(kLargeSquare);
  good.weak = false;
  good.databaseId = FaceData::kNobody;

  std::vector<std::string> reports;
  faces_preview::FailureReport report([&](const std::string& text) { reports.push_back(text); });
  const CroppNormalizer none(cv::Rect(), cv::Rect(), false);
  cv::Mat image(600, 600, CV_8UC3, cv::Scalar::all(0));
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_FALSE(faces_preview::drawFace(image, nullptr, bad, none, 0, 0, &report));
    EXPECT_TRUE(faces_preview::drawFace(image, nullptr, good, none, 0, 0, &report));
  }
  EXPECT_EQ(image.at<cv::Vec3b>(88, 78), kBlackPixel) << "no marker of the failing face";
  EXPECT_EQ(image.at<cv::Vec3b>(150, 88), kRedPixel) << "the next face is drawn";
  ASSERT_EQ(reports.size(), 1u) << "at most once a minute";
  EXPECT_NE(reports[0].find("only frontal samples have landmarks"), std::string::npos);
  EXPECT_EQ(engine.destructions.errors, 3) << "every engine error object is released";

  faces_preview::FailureReport often([&](const std::string& text) { reports.push_back(text); },
                                     std::chrono::seconds(0));
  faces_preview::drawFace(image, nullptr, bad, none, 0, 0, &often);
  faces_preview::drawFace(image, nullptr, bad, none, 0, 0, &often);
  EXPECT_EQ(reports.size(), 3u);
}

// --- Text lines -------------------------------------------------------------------

std::vector<std::string> textsOf(const std::vector<TextLine>& lines) {
  std::vector<std::string> out;
  for (const TextLine& line : lines) out.push_back(line.text);
  return out;
}

FaceData textFace() {
  FaceData face;
  face.personUuid = "person-1\n\nline 3\n";
  face.databaseId = 1;
  face.gender = "male";
  face.ageGroup = "young";
  face.ageYears = 25.43f;
  face.emotion = "happy";
  face.emotionConfidence = 0.875f;
  face.quality = 0.6f;
  face.angularConformity = -1;
  face.yaw = -12.34f;
  face.pitch = 4.0f;
  face.roll = 0.5f;
  return face;
}

TEST(FacesPreviewTextTest, LinesByQuietness) {
  const std::vector<std::string> all{"person-1",
                                     "",
                                     "line 3",
                                     "male",
                                     "Age: young Years: 25.4",
                                     "happy",
                                     "87.5%",
                                     "Quality: 0.600000",
                                     "Angles (yaw:-12.3, pitch: 4.0, roll: 0.5)"};
  const cv::Point2f centre(200, 100);
  EXPECT_EQ(textsOf(faces_preview::faceInfoLines(centre, 0, textFace(), 40, 0.5f)), all);
  EXPECT_EQ(textsOf(faces_preview::faceInfoLines(centre, 1, textFace(), 40, 0.5f)),
            (std::vector<std::string>{"person-1", "", "line 3"}));
  EXPECT_TRUE(faces_preview::faceInfoLines(centre, 2, textFace(), 40, 0.5f).empty());

  // Where the lines stand: from (cx + 1.1 r, cy - r), 22 pixels a line at
  // scale 1, 18 at 0.75; the emotion's score 100 pixels right of its name.
  const std::vector<TextLine> lines = faces_preview::faceInfoLines(centre, 0, textFace(), 40, 0.5f);
  const float x = 244;
  const std::vector<cv::Point2f> origins{{x, 60},  {x, 82},        {x, 104}, {x, 126}, {x, 148},
                                         {x, 170}, {x + 100, 170}, {x, 192}, {x, 210}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].text);
    EXPECT_NEAR(lines[i].origin.x, origins[i].x, 1e-3);
    EXPECT_NEAR(lines[i].origin.y, origins[i].y, 1e-3);
    EXPECT_EQ(lines[i].scale, i < 7 ? 1.0f : 0.75f);
    EXPECT_EQ(lines[i].colour, faces_preview::kWhite);
  }
}

TEST(FacesPreviewTextTest, AgesColoursAndConformity) {
  struct AgeCase {
    float years;
    const char* line;
  };
  for (const AgeCase& c :
       {AgeCase{25.43f, "Age: young Years: 25.4"}, AgeCase{31.0f, "Age: young Years: 31"},
        AgeCase{7.256f, "Age: young Years: 7.26"}}) {
    FaceData face = textFace();
    face.ageYears = c.years;
    EXPECT_EQ(faces_preview::faceInfoLines({0, 0}, 0, face, 0, 0)[4].text, c.line);
  }
  FaceData noGroup = textFace();
  noGroup.ageGroup.clear();
  const std::vector<std::string> texts =
      textsOf(faces_preview::faceInfoLines({0, 0}, 0, noGroup, 0, 0));
  EXPECT_EQ(texts[3], "happy") << "neither age line, though the gender is set";

  struct ColourCase {
    float quality;
    float conformity;
    std::vector<std::string> texts;
    std::vector<cv::Scalar> colours;
  };
  const cv::Scalar white = faces_preview::kWhite;
  const cv::Scalar grey = faces_preview::kGrey;
  const std::string angles = "Angles (yaw:-12.3, pitch: 4.0, roll: 0.5)";
  const std::vector<ColourCase> cases = {
      {0.6f, -1, {"Quality: 0.600000", angles}, {white, white}},
      {0.4f, -1, {"Quality: 0.400000", angles}, {grey, white}},
      {-1e10f, -1, {angles}, {white}},
      {0.6f,
       0.5f,
       {"Quality: 0.600000", "Angular conformity: 0.500000", angles},
       {white, white, white}},
      {0.6f,
       1.0f,
       {"Quality: 0.600000", "Angular conformity: 1.000000", angles},
       {white, grey, grey}},
  };
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(c.texts.front());
    FaceData face;
    face.quality = c.quality;
    face.angularConformity = c.conformity;
    face.yaw = -12.34f;
    face.pitch = 4.0f;
    face.roll = 0.5f;
    const std::vector<TextLine> lines = faces_preview::faceInfoLines({0, 0}, 0, face, 0, 0.5f);
    EXPECT_EQ(textsOf(lines), c.texts);
    for (std::size_t i = 0; i < lines.size() && i < c.colours.size(); ++i)
      EXPECT_EQ(lines[i].colour, c.colours[i]) << lines[i].text;
  }
}

TEST(FacesPreviewTextTest, TheTextStandsRightOfTheMarker) {
  Engine engine;
  FaceData face = textFace();
  face.sample = engine.sample(kSquare);
  cv::Mat image(240, 480, CV_8UC3, cv::Scalar::all(0));
  ASSERT_TRUE(faces_preview::drawFace(
      image, nullptr, face, CroppNormalizer(cv::Rect(), cv::Rect(), false), 0, 0.5f, nullptr));
  // The block: from x = 120 + 1.1 r, y = 120 - r, nine lines down.
  const int left = static_cast<int>(120 + 1.1 * kRadius);
  const int top = static_cast<int>(120 - kRadius);
  cv::Mat white;
  cv::inRange(image, cv::Scalar(255, 255, 255), cv::Scalar(255, 255, 255), white);
  EXPECT_GT(cv::countNonZero(white(cv::Rect(left, top, 200, 22))), 20) << "the first line";
  EXPECT_EQ(cv::countNonZero(white(cv::Rect(0, 0, left - 2, 240))), 0) << "nothing left of it";
  EXPECT_EQ(cv::countNonZero(white(cv::Rect(0, 0, 480, top - 3))), 0) << "nothing above it";
}

// --- The node ---------------------------------------------------------------------

cv::Mat drawTask(node_testing::DirectNode& node, Context task, int size = 600) {
  node.sent.clear();
  node.push("tracks_in", std::move(task));
  EXPECT_EQ(node.sent.size(), 1u);
  cv::Mat image(size, size, CV_8UC3, cv::Scalar::all(0));
  if (node.sent.empty()) return image;
  node.sent[0].at("drawing_function").as<PreviewDrawingFunction>()(image, nullptr);
  return image;
}

TEST(FacesPreviewNodeTest, SendsTheTaskOnWithItsDrawing) {
  node_testing::DirectNode node(getFacesPreviewProxyHandlerConstructor());
  node.settle(R"({"id": "faces"})");
  EXPECT_EQ(node.data.at("quietness").get<int32_t>(), 0);
  EXPECT_EQ(node.data.at("quality_threshold").get<float>(), 0.0f);

  Context task = taskOf({});
  task.erase("objects");
  task["other"] = "kept";
  const cv::Mat nothing = drawTask(node, task);
  EXPECT_EQ(cv::countNonZero(nothing.reshape(1)), 0);
  const Queue::Task& sent = node.sent.at(0);
  EXPECT_EQ(sent.type, QueueBaseTypes::SystemTypes::PREVIEW_DRAW_TASK);
  EXPECT_EQ(sent.at("proxy_id").get<std::string>(), "faces");
  EXPECT_FALSE(sent.contains("other")) << "only what the preview handler reads";
  EXPECT_FALSE(sent.contains("camera_frame_data")) << "a waiting drawing holds no frame";
  EXPECT_EQ(sent.at("stream_uuid").get<std::string>(), "cam1");
  EXPECT_EQ(sent.at("timestamp_millisec").get<uint64_t>(), 40u);

  // A sample whose landmarks fail: its face is skipped, the drawing goes on.
  Engine engine;
  deze_testing::FakeSample* failing = nullptr;
  const SampleHandle bad = engine.sample(kSquare, &failing);
  failing->landmarksFailure = {0x8e66a97a, "keypoints must not be empty"};
  node.push("tracks_in", taskOf({faceObject(1, bad, match(1, "a")),
                                 faceObject(2, engine.sample(kLargeSquare))}));
  ASSERT_EQ(node.sent.size(), 2u);
  cv::Mat skipped(600, 600, CV_8UC3, cv::Scalar::all(0));
  EXPECT_NO_THROW(
      node.sent[1].at("drawing_function").as<PreviewDrawingFunction>()(skipped, nullptr));
  EXPECT_EQ(skipped.at<cv::Vec3b>(88, 78), kBlackPixel);
  EXPECT_EQ(skipped.at<cv::Vec3b>(150, 88), kRedPixel);

  // Refused tasks send nothing.
  Context noCrop = taskOf({faceObject(1, engine.sample(kSquare))});
  noCrop["camera_frame_data"].erase("crop_rect");
  Context badModule = taskOf({});
  badModule["module_cropped_rect"] = Context{1, 2, 3, 4};
  Context badFace = taskOf({Context{{"id", int64_t{1}}}});
  for (Context* refused : {&noCrop, &badModule, &badFace}) {
    node.sent.clear();
    EXPECT_THROW(node.push("tracks_in", *refused), std::exception);
    EXPECT_TRUE(node.sent.empty());
  }
  EXPECT_EQ(errorOf([&] { node.push("tracks_in", noCrop); }), "map::at: no member \"crop_rect\"");

  node_testing::DirectNode numbered(getFacesPreviewProxyHandlerConstructor());
  EXPECT_THROW(numbered.settle(R"({"id": 5})"), std::runtime_error);
}

TEST(FacesPreviewNodeTest, MatchedFacesByDescendingIdThenTheUnmatchedOnTop) {
  Engine engine;
  node_testing::DirectNode node(getFacesPreviewProxyHandlerConstructor());
  node.settle(R"({"id": "faces", "quietness": 2})");
  // Three faces on one spot. Id 9 alternates with cyan, id 5 is plain green
  // and covers it from 0.5 to 1.0 of the half-size; the weak unmatched face
  // covers 0.75 to 1.25 in red.
  Context nine = faceObject(1, engine.sample(kLargeSquare), match(9, "p-9"));
  nine["presence"].push_back(Context{{"object", Context{{"id", "r1"}}}});
  Context five = faceObject(2, engine.sample(kLargeSquare), match(5, "p-5"));
  Context nobody = faceObject(3, engine.sample(kLargeSquare));
  nobody["is_weak"] = true;
  const cv::Mat image = drawTask(node, taskOf({nobody, five, nine}));
  // The left stroke of the top left corner, x = 300 - r, y from the centre.
  const int x = static_cast<int>(std::lround(300 - kLargeRadius));
  auto at = [&](float fraction) {
    return image.at<cv::Vec3b>(static_cast<int>(std::lround(300 - fraction * kLargeRadius)), x);
  };
  for (float fraction : {0.52f, 0.56f, 0.6f, 0.64f, 0.68f, 0.72f}) {
    EXPECT_EQ(at(fraction), kGreenPixel) << fraction;
  }
  for (float fraction : {0.8f, 0.9f, 1.1f, 1.2f}) EXPECT_EQ(at(fraction), kRedPixel) << fraction;
}

TEST(FacesPreviewNodeTest, TheModuleCropMovesEveryCentre) {
  Engine engine;
  node_testing::DirectNode node(getFacesPreviewProxyHandlerConstructor());
  node.settle(R"({"id": "faces", "quietness": 2})");
  Context plain = taskOf({faceObject(1, engine.sample(kSquare), match(1, "a")),
                          faceObject(2, engine.sample(kLargeSquare))});
  Context cropped = plain;
  cropped["module_cropped_rect"] = cv::Rect(100, 50, 640, 480);
  const cv::Mat unshifted = drawTask(node, plain, 800);
  const cv::Mat shifted = drawTask(node, cropped, 800);
  EXPECT_EQ(unshifted.at<cv::Vec3b>(88, 78), kGreenPixel);
  EXPECT_EQ(shifted.at<cv::Vec3b>(88 + 50, 78 + 100), kGreenPixel);
  EXPECT_EQ(shifted.at<cv::Vec3b>(88, 78), kBlackPixel);
  const int x = static_cast<int>(std::lround(300 - kLargeRadius));
  EXPECT_EQ(unshifted.at<cv::Vec3b>(150, x), kRedPixel);
  EXPECT_EQ(shifted.at<cv::Vec3b>(200, x + 100), kRedPixel);
}

TEST(FacesPreviewNodeTest, QuietnessAndThresholdFromTheSettings) {
  Engine engine;
  auto textPixels = [&](const char* settings, cv::Scalar low, cv::Scalar high) {
    node_testing::DirectNode node(getFacesPreviewProxyHandlerConstructor());
    node.settle(settings);
    Context face = faceObject(1, engine.sample(kSquare), match(1, "person-1"));
    face["quality"] = 0.3f;
    face["angular_conformity"] = 1.0f;  // the conformity and angles lines grey
    const cv::Mat image = drawTask(node, taskOf({face}), 480);
    cv::Mat mask;
    cv::inRange(image, low, high, mask);
    const int left = static_cast<int>(120 + 1.1 * kRadius);
    const int top = static_cast<int>(120 - kRadius);
    // The first line, and the lines below it (a descender of the first
    // reaches a few pixels into the second).
    return std::pair<int, int>(cv::countNonZero(mask(cv::Rect(left, top, 300, 22))),
                               cv::countNonZero(mask(cv::Rect(left, top + 26, 300, 100))));
  };
  const cv::Scalar white(255, 255, 255);
  const cv::Scalar grey(192, 192, 192);
  // Defaults: every line; a quality of 0.3 is above the threshold 0.
  const auto [uuid, rest] = textPixels(R"({"id": "faces"})", white, white);
  EXPECT_GT(uuid, 0);
  EXPECT_GT(rest, 0) << "the quality line in white";
  EXPECT_EQ(textPixels(R"({"id": "faces", "quality_threshold": 0.5})", white, white).second, 0)
      << "below the threshold the quality is grey";
  EXPECT_GT(textPixels(R"({"id": "faces", "quality_threshold": 0.5})", grey, grey).second, 0);
  // Quietness 1: the UUID line alone.
  const auto quiet = textPixels(R"({"id": "faces", "quietness": 1})", white, white);
  EXPECT_GT(quiet.first, 0);
  EXPECT_EQ(quiet.second, 0);
  EXPECT_EQ(textPixels(R"({"id": "faces", "quietness": 1})", grey, grey).second, 0);
  EXPECT_EQ(textPixels(R"({"id": "faces", "quietness": 2.0})", white, white).first, 0)
      << "numeric conversion";
}

}  // namespace faces_preview_test
