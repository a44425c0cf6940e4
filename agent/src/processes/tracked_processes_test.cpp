#include "processes/tracked_processes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process_frames.h"
#include "vud/testing/expect_throw.h"

namespace tracked_processes_test {

using process_testing::arrayOf;
using process_testing::Context;
using process_testing::positionPicture;
using process_testing::presenceRecord;
using process_testing::processFrame;
using vud::data::processes::__ActionRecognitionProcess;
using vud::data::processes::__TriggerCrossingProcess;
using vud::data::processes::BodyProcess;
using vud::data::processes::CropBase;
using vud::data::processes::DataAdapter;
using vud::data::processes::JointProcess;
using vud::data::processes::ObjectProcess;
using vud::data::processes::PresenceProcess;
using vud::data::processes::ProcessBase;

constexpr uint64_t kT0 = 1700000000000ULL;

Context bodyObject(double confidence, const cv::Mat& area) {
  Context o;
  o["confidence"] = confidence;
  o["id"] = 3L;
  o["__cv_bbox"] = cv::Rect(4, 4, 8, 8);
  if (!area.empty()) o["__cropped_area"] = area;
  return o;
}

Context skeletonObject(std::vector<double> box, double confidence) {
  Context o;
  Context fractions;
  for (double v : box) fractions.push_back(v);
  o["bbox"] = fractions;
  o["_parent_bbox"] = Context{0.0, 0.0, 1.0, 1.0};
  o["confidence"] = confidence;
  o["id"] = 21L;
  return o;
}

// The pixel of the position picture at (x, y).
cv::Vec3b positionAt(int x, int y) {
  return cv::Vec3b(static_cast<uchar>(x % 256), static_cast<uchar>(y % 256), 7);
}

TEST(BodyProcessTest, PictureImprovesOnlyWithAPicture) {
  const cv::Mat picture = positionPicture(64, 48);
  const cv::Mat first(4, 4, CV_8UC3, cv::Scalar(1, 1, 1));
  const cv::Mat third(4, 4, CV_8UC3, cv::Scalar(3, 3, 3));
  auto body = std::make_shared<BodyProcess>(std::weak_ptr<unsigned int>(), kT0);
  body->update(processFrame(kT0 + 40, 1, picture, arrayOf({bodyObject(0.4, first)})), {});
  body->update(processFrame(kT0 + 80, 2, picture, arrayOf({bodyObject(0.6, cv::Mat())})), {});
  EXPECT_EQ(body->crop.data, first.data) << "0.6 without a picture changes nothing";
  EXPECT_FLOAT_EQ(body->bestQuality, 0.4f);
  body->update(processFrame(kT0 + 120, 3, picture, arrayOf({bodyObject(0.5, third)})), {});
  EXPECT_EQ(body->crop.data, third.data) << "shared, not copied";
  EXPECT_FLOAT_EQ(body->bestQuality, 0.5f);
  EXPECT_EQ(body->timeEnd.access(), kT0 + 120);
  EXPECT_EQ(body->frameBegin, 1u);
  EXPECT_EQ(body->frameEnd, 3u);
  EXPECT_EQ(body->numericalId, 3);
  EXPECT_EQ(body->rectHistory.size(), 3u);
  EXPECT_DOUBLE_EQ(body->lastSample.at("confidence").get<double>(), 0.5);
}

TEST(BodyProcessTest, MissingBoxIsAllZeroAtTheCropOffset) {
  const cv::Mat picture = positionPicture(64, 48);
  Context object = bodyObject(0.5, cv::Mat());
  object.erase("__cv_bbox");
  object["id"] = 9.0;
  Context frame = processFrame(kT0, 1, picture, arrayOf({object}));
  frame["camera_frame_data"]["crop_rect"] = cv::Rect(100, 50, 200, 100);
  auto body = std::make_shared<BodyProcess>(std::weak_ptr<unsigned int>(), kT0);
  body->update(frame, {});
  EXPECT_EQ(body->rectHistory.at(kT0), cv::Rect());
  EXPECT_EQ(body->bbox, (Context{0.5, 0.5, 0.5, 0.5}));
  EXPECT_EQ(body->numericalId, 9) << "any number converts";
}

TEST(BodyProcessTest, FailedReadKeepsWhatCameBefore) {
  const cv::Mat picture = positionPicture(64, 48);
  Context object = bodyObject(0.5, cv::Mat());
  object["confidence"] = std::string("high");
  auto body = std::make_shared<BodyProcess>(std::weak_ptr<unsigned int>(), kT0);
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { body->update(processFrame(kT0 + 40, 1, picture, arrayOf({object})), {}); },
      "(retype_as): Bad conversion error!");
  EXPECT_EQ(body->timeEnd.access(), kT0 + 40);
  EXPECT_EQ(body->lastSample.at("confidence").get<std::string>(), "high");
  EXPECT_TRUE(body->rectHistory.empty());
}

TEST(JointProcessTest, BoxFromFractionsOfTheFramePicture) {
  const cv::Mat picture = positionPicture(640, 480);
  auto joint = std::make_shared<JointProcess>(std::weak_ptr<unsigned int>(), kT0, "skeleton17");
  joint->update(
      processFrame(kT0 + 40, 5, picture, arrayOf({skeletonObject({0.25, 0.5, 0.75, 1.0}, 0.7)})),
      {});
  EXPECT_EQ(joint->rectHistory.at(kT0 + 40), cv::Rect(160, 240, 320, 240));
  EXPECT_EQ(joint->parentRectHistory.at(kT0 + 40), cv::Rect(0, 0, 640, 480));
  EXPECT_EQ(joint->numericalId, 21);
  ASSERT_EQ(joint->crop.size(), cv::Size(320, 240));
  EXPECT_EQ(joint->crop.at<cv::Vec3b>(0, 0), positionAt(160, 240));
  EXPECT_EQ(joint->crop.at<cv::Vec3b>(239, 319), positionAt(479, 479));
  EXPECT_NE(joint->crop.data, picture.data) << "a copy of the pixels";
  EXPECT_EQ(joint->typeProvider(), "joint_track");
  EXPECT_EQ(joint->className, "skeleton17");
}

TEST(JointProcessTest, FinalisedSkeletonLeavesItsStayOpen) {
  const cv::Mat picture = positionPicture(64, 48);
  auto joint = std::make_shared<JointProcess>(std::weak_ptr<unsigned int>(), kT0, "skeleton17");
  Context object = skeletonObject({0.0, 0.0, 0.5, 0.5}, 0.5);
  object["presence"].push_back(presenceRecord("p-1", kT0, kT0 + 40, 1, 1, false, "r1"));
  joint->update(processFrame(kT0 + 40, 1, picture, arrayOf({object})), {});
  joint->tryFinalize(processFrame(kT0 + 500, 2, picture, Context()));
  const Context documents = joint->contextualize();
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_TRUE(documents[0].at("finalized").get<bool>());
  EXPECT_FALSE(documents[1].at("finalized").get<bool>()) << "the stay is its own records' to end";
  EXPECT_EQ(joint->timeEnd.access(), kT0 + 40) << "finalising does not move the end";
}

TEST(ObjectProcessTest, IdentifierStoredAsDoubleAndPictureCopied) {
  const cv::Mat picture = positionPicture(64, 48);
  Context object;
  object["__cv_bbox"] = cv::Rect(10, 20, 8, 6);
  object["confidence"] = 0.8f;
  object["id"] = 12.0;
  auto tracked = std::make_shared<ObjectProcess>(std::weak_ptr<unsigned int>(), kT0, "s", "n", "dog");
  tracked->update(processFrame(kT0 + 40, 1, picture, arrayOf({object})), {});
  EXPECT_EQ(tracked->numericalId, 12);
  ASSERT_EQ(tracked->crop.size(), cv::Size(8, 6));
  EXPECT_EQ(tracked->crop.at<cv::Vec3b>(0, 0), positionAt(10, 20));
  EXPECT_FLOAT_EQ(tracked->bestQuality, 0.8f);
}

// Tracked boxes may leave the frame; copying their pixels used to throw
// after the end time was set, losing the identifier and the presences.
TEST(ObjectProcessTest, BoxesAtTheFrameBorderUpdateWithoutError) {
  struct Case {
    bool hasBox;
    cv::Rect box;
    cv::Rect copied;  // empty: the earlier picture stays
    const char* why;
  };
  const Case kCases[] = {
      {true, {-6, -6, 16, 16}, {0, 0, 10, 10}, "padded past the top-left corner"},
      {true, {56, 40, 16, 16}, {56, 40, 8, 8}, "padded past the bottom-right corner"},
      {true, {100, 100, 16, 16}, {}, "wholly outside"},
      {false, {}, {}, "no box"},
  };
  const cv::Mat picture = positionPicture(64, 48);
  const cv::Mat earlier(2, 2, CV_8UC3, cv::Scalar(9, 9, 9));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    auto tracked =
        std::make_shared<ObjectProcess>(std::weak_ptr<unsigned int>(), kT0, "s", "n", "dog");
    tracked->crop = earlier;
    tracked->bestQuality = 0.1f;
    Context object;
    if (c.hasBox) object["__cv_bbox"] = c.box;
    object["confidence"] = 0.9;
    object["id"] = 44L;
    object["presence"].push_back(presenceRecord("p-1", kT0, kT0 + 40, 1, 1, false, "r1"));
    EXPECT_NO_THROW(tracked->update(processFrame(kT0 + 40, 1, picture, arrayOf({object})), {}));
    EXPECT_EQ(tracked->numericalId, 44);
    EXPECT_EQ(tracked->presences.size(), 1u);
    if (c.copied.empty()) {
      EXPECT_EQ(tracked->crop.data, earlier.data);
      EXPECT_FLOAT_EQ(tracked->bestQuality, 0.1f);
    } else {
      ASSERT_EQ(tracked->crop.size(), c.copied.size());
      EXPECT_EQ(tracked->crop.at<cv::Vec3b>(0, 0), positionAt(c.copied.x, c.copied.y));
      EXPECT_FLOAT_EQ(tracked->bestQuality, 0.9f);
    }
  }

  auto joint = std::make_shared<JointProcess>(std::weak_ptr<unsigned int>(), kT0, "skeleton17");
  Context object = skeletonObject({0.9, 0.9, 1.2, 1.3}, 0.6);
  object["presence"].push_back(presenceRecord("p-1", kT0, kT0 + 40, 1, 1, false, "r1"));
  EXPECT_NO_THROW(joint->update(processFrame(kT0 + 40, 1, picture, arrayOf({object})), {}));
  EXPECT_EQ(joint->crop.size(), cv::Size(7, 5)) << "the part inside a 64 x 48 frame";
  EXPECT_EQ(joint->presences.size(), 1u);
}

TEST(ObjectProcessTest, FinalisingEndsStaysAndCrossingsButNotTheEndTime) {
  const cv::Mat picture = positionPicture(64, 48);
  Context object;
  object["confidence"] = 0.5;
  object["id"] = 1L;
  object["presence"] =
      arrayOf({presenceRecord("p-1", kT0, kT0 + 40, 1, 1, false, "r1"),
               presenceRecord("c-1", kT0, kT0 + 40, 1, 1, true, "t1", "out")});
  auto tracked = std::make_shared<ObjectProcess>(std::weak_ptr<unsigned int>(), kT0, "s", "n", "dog");
  tracked->update(processFrame(kT0 + 40, 1, picture, arrayOf({object})), {});
  EXPECT_TRUE(tracked->tryFinalize(Context()));
  EXPECT_TRUE(tracked->finalized);
  EXPECT_TRUE(tracked->presences.at("p-1")->finalized);
  EXPECT_TRUE(tracked->crossings.at("c-1")->finalized);
  EXPECT_EQ(tracked->timeEnd.access(), kT0 + 40);
  EXPECT_EQ(tracked->contextualize().size(), 3u);
}

// Sub-records that log when they are ended.
template <typename Base>
struct Logged : Base {
  template <typename... A>
  explicit Logged(std::vector<std::string>* log, A&&... a) : Base(std::forward<A>(a)...), log(log) {}
  bool tryFinalize(const Context& frame) override {
    log->push_back(this->process_uuid);
    return Base::tryFinalize(frame);
  }
  std::vector<std::string>* log;
};

TEST(BodyProcessTest, EndsAndDocumentsItsSubRecordsInOrder) {
  std::vector<std::string> log;
  auto counter = std::make_shared<unsigned int>(0);
  auto body = std::make_shared<BodyProcess>(counter, kT0);
  const std::vector<cv::Point_<float>> outline;
  auto joint = std::make_shared<Logged<JointProcess>>(&log, counter, kT0, "skeleton17");
  joint->process_uuid = "joint-1";
  joint->parent = body;
  body->joints["skeleton17"] = joint;
  body->actions["k2"] =
      std::make_shared<Logged<__ActionRecognitionProcess>>(&log, body, "action-2", "sit", kT0);
  body->actions["k1"] =
      std::make_shared<Logged<__ActionRecognitionProcess>>(&log, body, "action-1", "wave", kT0);
  body->crossings["cross-1"] =
      std::make_shared<Logged<__TriggerCrossingProcess>>(&log, body, "cross-1", outline, kT0);
  body->presences["stay-2"] =
      std::make_shared<Logged<PresenceProcess>>(&log, body, "stay-2", outline, kT0);
  body->presences["stay-1"] =
      std::make_shared<Logged<PresenceProcess>>(&log, body, "stay-1", outline, kT0);

  Context lost;
  lost["final_embedding"] = Context{0.25, 0.5};
  EXPECT_TRUE(body->tryFinalize(lost));
  EXPECT_EQ(log, (std::vector<std::string>{"action-1", "action-2", "stay-1", "stay-2", "cross-1",
                                          "joint-1"}));
  EXPECT_EQ(body->lastSample.at("final_embedding"), (Context{0.25, 0.5}));

  std::vector<std::string> order;
  for (const Context& d : body->contextualize()) order.push_back(d.at("id").get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{body->process_uuid, "stay-1", "stay-2", "cross-1",
                                            "action-1", "action-2", "joint-1"}));
  for (const Context& d : body->contextualize()) EXPECT_TRUE(d.at("finalized").get<bool>());
}

TEST(BodyProcessTest, LossWithoutEmbeddingLeavesTheLastSample) {
  const cv::Mat picture = positionPicture(64, 48);
  auto body = std::make_shared<BodyProcess>(std::weak_ptr<unsigned int>(), kT0);
  body->update(processFrame(kT0 + 40, 1, picture, arrayOf({bodyObject(0.5, cv::Mat())})), {});
  const Context before = body->lastSample;
  body->tryFinalize(processFrame(kT0 + 80, 2, picture, Context()));
  EXPECT_EQ(body->lastSample, before);
  body->tryFinalize(Context());
  EXPECT_EQ(body->lastSample, before) << "an empty loss report holds nothing to keep";
}

}  // namespace tracked_processes_test
