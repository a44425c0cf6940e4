// The best-shot splitter on sample records that the sample conversion node
// makes from scripted video-worker reports (qualities, angles, boxes and
// verdicts chosen per row); the splitter runs directly on the test's thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "deze/raw_sample.h"
#include "direct_node.h"
#include "face/concurrent_attribute_split_helpers.h"
#include "face/face_recognition_attribute_splitter.h"
#include "face/videoworker_samplify_handler.h"
#include "processes/face_process.h"
#include "queue/queue_base_types.h"
#include "standins/standins.h"
#include "videoworker_node_rig.h"
#include "vud/data/context_path.h"
#include "vud/data/json_serializer.h"

namespace face_recognition_attribute_splitter_test {

using node_testing::Context;
using vud::data::ContextPath;
using Face = deze::facerec::standins::VideoWorkerScript::Face;
using Status = vud::spoilable_future::future_status;

constexpr const char kRequest[] = "template_and_match_request";

// A frontal, confirmed, sharp face of `side` pixels.
Face goodFace(int track, float quality, int side = 100) {
  Face face;
  face.track_id = track;
  face.quality = quality;
  face.x = 200;
  face.y = 100;
  face.width = side;
  face.height = side;
  return face;
}

// The default document with `fras` merged over its "fras".
Context settingsWith(const char* fras, const char* top = "{}") {
  Context settings = vud::data::JSONSerializer::deserialize(R"({
    "best_shot_targets": [], "enable_templates_generation": true,
    "fras": {"seek_timeout_milliseconds": 18446744073709551615, "continue_seeking_bestshots": true,
             "quality_threshold": -900.0, "crop_size_threshold": 10.0, "yaw_threshold": 30.0,
             "pitch_threshold": 40.0, "roll_threshold": 45.0, "quality_variance": 0.166,
             "apply_crop_size_in_selection": false, "quality_slack": 0.0,
             "crop_size_delta": 5.0}})");
  const Context extra = vud::data::JSONSerializer::deserialize(fras);
  for (auto it = extra.kvcbegin(); it != extra.kvcend(); ++it)
    settings["fras"][it->first] = it->second;
  const Context over = vud::data::JSONSerializer::deserialize(top);
  for (auto it = over.kvcbegin(); it != over.kvcend(); ++it) settings[it->first] = it->second;
  return settings;
}

Status slotStatus(const Context& object, const char* kind) {
  return object.at(kind).at("future").as<cash::ContextFuture>().status();
}

class Splitter : public ::testing::Test {
 protected:
  void SetUp() override { samplify.settle(R"({"with_landmarks": 0})"); }

  // The sample record of a scripted report of `faces` at `t` ms.
  Queue::Task record(uint64_t t, const std::vector<Face>& faces) {
    const int64_t frame = frames++;
    source.feed(frame, t);
    EXPECT_TRUE(source.script->track(0, static_cast<int>(frame), faces));
    return converted("tracking_event_inout");
  }
  // The lost record of `track`.
  Queue::Task lostRecord(int track) {
    EXPECT_TRUE(source.script->lose(0, static_cast<int>(frames - 1), track, 0.5f));
    return converted("lost_event_inout");
  }

  // Through the splitter; the record it passes on.
  const Queue::Task& see(uint64_t t, const std::vector<Face>& faces) {
    splitter.push("tracks_in", record(t, faces));
    return splitter.sent.back();
  }
  const Queue::Task& lose(int track) {
    splitter.push("lost_in", lostRecord(track));
    return splitter.sent.back();
  }

  std::vector<Queue::Task> sentOf(const std::string& type) const {
    std::vector<Queue::Task> out;
    for (const Queue::Task& task : splitter.sent)
      if (task.type == type) out.push_back(task);
    return out;
  }
  std::vector<Queue::Task> requests() const { return sentOf(kRequest); }

  const FRASState& state() const { return splitter.data.at("fras_state").as<FRASState>(); }

  videoworker_node_rig::ScriptedRawTasks source{cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 90, 90))};
  node_testing::DirectNode samplify{getVideoworkerSamplifyHandlerConstructor()};
  node_testing::DirectNode splitter{getFaceRecognitionAttributeSplitterConstructor()};

 private:
  Queue::Task converted(const char* link) {
    std::vector<Queue::Task> raw = source.take(++rawCount);
    EXPECT_EQ(raw.size(), 1u);
    samplify.push(link, std::move(raw.back()));
    return std::move(samplify.sent.back());
  }

  int64_t frames = 0;
  std::size_t rawCount = 0;
};

// The request's one object and its two lists.
void expectRequestOf(const Queue::Task& request, long index, float quality) {
  SCOPED_TRACE("request");
  const Context& objects = request.at("objects");
  const ContextPath object = ContextPath() / ContextPath::StringEntry("objects") /
                             ContextPath::IntegerEntry(index);
  EXPECT_EQ(object[request].at("quality").get<float>(), quality);
  for (const char* kind : {"template", "match_result"}) {
    const Context& list = request.at(std::string("face_") + kind + "_paths");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0L].as<ContextPath>().stringify(),
              (ContextPath(object) / ContextPath::StringEntry(kind)).stringify());
    EXPECT_EQ(slotStatus(object[request], kind), Status::pending);
  }
  EXPECT_GT(objects.size(), static_cast<std::size_t>(index));
}

TEST(QualityScale, ForwardThenInverseAcrossTheBranches) {
  // One quality per branch of the forward map, each landing in the inverse's
  // branch of the same formula.
  for (const float q : {-1500.0f, -990.0f, -900.0f, -850.0f, -800.0f, -760.0f, -740.0f, -600.0f}) {
    SCOPED_TRACE(q);
    const float p = qualityDistribution(q);
    EXPECT_GT(p, 0.0f);
    EXPECT_LT(p, 1.0f);
    EXPECT_NEAR(inverseQualityDistribution(p), q, std::fabs(q) * 1e-3);
  }
  EXPECT_LT(qualityDistribution(-900.0f), qualityDistribution(-800.0f)) << "rises with quality";
  EXPECT_EQ(inverseQualityDistribution(-0.01f), std::numeric_limits<float>::lowest());
  // The top of the scale: the inverse's last branch meets zero, an infinity
  // or NaN, and gives 1.
  for (const float p : {1.0f, std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN()})
    EXPECT_EQ(inverseQualityDistribution(p), 1.0f) << p;
}

TEST_F(Splitter, BothSwitchesOffPassRecordsThrough) {
  // Before any fetch with "fras", and after one that turns both off.
  for (const bool fetched : {false, true}) {
    SCOPED_TRACE(fetched);
    if (fetched)
      splitter.settle(settingsWith("{}", R"({"enable_templates_generation": false})"));
    const Queue::Task& out = see(1000, {goodFace(1, -700.0f)});
    EXPECT_FALSE(out.at("objects")[0L].contains("template"));
    EXPECT_FALSE(out.contains("face_template_paths"));
    lose(1);
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(splitter.data.at("fras_state").is<FRASState>());
    EXPECT_TRUE(state().faces.empty());
  }
}

TEST_F(Splitter, InfiniteWindowAsksOnceAtTheLossForTheLastImprovement) {
  splitter.settle(settingsWith("{}"));
  const Queue::Task& first = see(1000, {goodFace(1, -850.0f)});
  EXPECT_EQ(slotStatus(first.at("objects")[0L], "template"), Status::pending);
  EXPECT_EQ(first.at("face_template_paths").size(), 1u);
  EXPECT_EQ(first.at("face_match_result_paths").size(), 1u);
  const cash::ContextFuture earlier =
      first.at("objects")[0L].at("template").at("future").as<cash::ContextFuture>();
  // Worse, then better by less than the variance: nothing planted.
  EXPECT_FALSE(see(1040, {goodFace(1, -900.0f + 1)}).at("objects")[0L].contains("template"));
  EXPECT_FALSE(see(1080, {goodFace(1, -849.0f)}).at("objects")[0L].contains("template"));
  const Queue::Task& best = see(1120, {goodFace(1, -700.0f)});
  EXPECT_TRUE(best.at("objects")[0L].contains("match_result"));
  const cash::ContextFuture last =
      best.at("objects")[0L].at("template").at("future").as<cash::ContextFuture>();
  EXPECT_TRUE(requests().empty()) << "no window ever ends";

  lose(1);
  const std::vector<Queue::Task> asked = requests();
  ASSERT_EQ(asked.size(), 1u);
  expectRequestOf(asked[0], 0, -700.0f);
  EXPECT_EQ(asked[0].at("objects").size(), 1u);
  const auto lastTwo = splitter.dispatches.end() - 2;
  EXPECT_EQ(*lastTwo, std::make_pair(std::string(kRequest), Queue::SINGLE_DISPATCH));
  EXPECT_EQ(lastTwo[1].first, "lost_in") << "the lost record passes on after the request";
  EXPECT_TRUE(state().faces.empty());

  // Once the passed-on records go (as the coalescing node drops them), the
  // replaced shot's slot spoils; the asked one waits for its value.
  splitter.sent.clear();
  EXPECT_EQ(earlier.status(), Status::spoiled);
  EXPECT_EQ(last.status(), Status::pending);
}

TEST_F(Splitter, WindowZeroAsksAtEveryObservationWithSomethingPending) {
  splitter.settle(settingsWith(R"({"seek_timeout_milliseconds": 0})"));
  const Queue::Task& first = see(1000, {goodFace(1, -850.0f), goodFace(2, -850.0f, 8)});
  // Track 1 improved: its window ends at once; the small face 2 is no shot.
  ASSERT_EQ(requests().size(), 1u);
  expectRequestOf(requests()[0], 0, -850.0f);
  EXPECT_EQ(requests()[0].at("objects").size(), 1u);
  EXPECT_FALSE(first.at("objects")[1L].contains("template"));
  // Not better: nothing pending, nothing sent.
  see(1040, {goodFace(1, -860.0f)});
  EXPECT_EQ(requests().size(), 1u);
  see(1080, {goodFace(1, -700.0f)});
  ASSERT_EQ(requests().size(), 2u);
  expectRequestOf(requests()[1], 0, -700.0f);
  lose(1);
  EXPECT_EQ(requests().size(), 2u) << "nothing held";
}

TEST_F(Splitter, OnlyGoodShotsRaiseTheBarAndEqualQualityIsNotNew) {
  splitter.settle(settingsWith("{}"));
  struct Row {
    const char* what;
    Face face;
  };
  std::vector<Row> rows;
  const auto bad = [&rows](const char* what, auto change) {
    Face face = goodFace(1, 500.0f);
    change(face);
    rows.push_back({what, face});
  };
  bad("weak", [](Face& f) { f.weak = true; });
  bad("not confirmed", [](Face& f) { f.detector_confirmed = 1; });
  bad("confirmation not computed", [](Face& f) { f.detector_confirmed = 2; });
  bad("blurred", [](Face& f) { f.good_light_and_blur = 1; });
  bad("turned away", [](Face& f) { f.yaw = 30.0f; });
  bad("tilted and turned", [](Face& f) {
    f.yaw = 20.0f;
    f.pitch = 25.0f;
    f.roll = 20.0f;
  });
  bad("small", [](Face& f) { f.width = f.height = 10; });
  bad("below the quality floor", [](Face& f) { f.quality = -900.0f; });
  uint64_t t = 1000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(see(t += 40, {row.face}).at("objects")[0L].contains("template"));
  }
  EXPECT_TRUE(see(t += 40, {goodFace(1, -800.0f)}).at("objects")[0L].contains("template"))
      << "a good shot after them is still the first best one";
  const float bar = state().faces.begin()->second.qualityBar;
  EXPECT_GT(bar, -800.0f);
  EXPECT_FALSE(see(t += 40, {goodFace(1, bar)}).at("objects")[0L].contains("template"));
  const float above = std::nextafter(bar, std::numeric_limits<float>::infinity());
  EXPECT_TRUE(see(t += 40, {goodFace(1, above)}).at("objects")[0L].contains("template"));
}

TEST_F(Splitter, AnEarlierTimeStampNeverEndsTheWindow) {
  splitter.settle(settingsWith(R"({"seek_timeout_milliseconds": 1000})"));
  see(5000, {goodFace(1, -850.0f)});
  see(4000, {goodFace(1, -860.0f)});
  see(4960, {goodFace(1, -860.0f)});
  EXPECT_TRUE(requests().empty()) << "late records are inside the window";
  EXPECT_EQ(state().faces.begin()->second.seekStart, 5000u);
  see(6000, {goodFace(1, -860.0f)});
  ASSERT_EQ(requests().size(), 1u) << "the window's own end";
  expectRequestOf(requests()[0], 0, -850.0f);
  EXPECT_EQ(state().faces.begin()->second.seekStart, 6000u);
}

TEST_F(Splitter, CropSelectionLetsALargerFaceOfEqualQualityWin) {
  for (const bool crop : {false, true}) {
    SCOPED_TRACE(crop);
    // A slack below the scale's rounding: a shot of equal quality passes
    // the floor, a worse one does not.
    splitter.settle(settingsWith(crop ? R"({"apply_crop_size_in_selection": true, "quality_slack": 0.0001})"
                                      : R"({"quality_slack": 0.0001})"));
    const int track = crop ? 2 : 1;
    see(1000, {goodFace(track, -800.0f, 60)});
    // Larger by the delta exactly: not enough.
    EXPECT_FALSE(see(1040, {goodFace(track, -800.0f, 65)}).at("objects")[0L].contains("template"));
    EXPECT_EQ(see(1080, {goodFace(track, -800.0f, 66)}).at("objects")[0L].contains("template"),
              crop);
    // Larger, but worse than the floor (no slack): never.
    EXPECT_FALSE(see(1120, {goodFace(track, -801.0f, 200)}).at("objects")[0L].contains("template"));
    lose(track);
  }
}

TEST_F(Splitter, NegativeLevelsPutTheCropFloorAtTheBottom) {
  splitter.settle(settingsWith(R"({"apply_crop_size_in_selection": true, "quality_slack": 5.0})"));
  see(1000, {goodFace(1, -800.0f, 60)});
  EXPECT_EQ(state().faces.begin()->second.cropQualityFloor, std::numeric_limits<float>::lowest());
  // Any good quality wins by size alone now.
  EXPECT_TRUE(see(1040, {goodFace(1, -899.0f, 70)}).at("objects")[0L].contains("template"));
}

TEST_F(Splitter, WithoutContinuingTheFirstWindowEndIsTheLast) {
  splitter.settle(settingsWith(
      R"({"seek_timeout_milliseconds": 1000, "continue_seeking_bestshots": false})"));
  see(1000, {goodFace(1, -800.0f)});
  see(1500, {goodFace(1, -880.0f)});
  Face weak = goodFace(1, -870.0f);
  weak.weak = true;
  see(2000, {weak});
  // The window's best shot is asked for, not the weak face that ended it.
  ASSERT_EQ(requests().size(), 1u);
  expectRequestOf(requests()[0], 0, -800.0f);
  EXPECT_EQ(state().faces.begin()->second.qualityBar, std::numeric_limits<float>::max());
  for (uint64_t t = 2500; t <= 5000; t += 500)
    EXPECT_FALSE(see(t, {goodFace(1, 900.0f)}).at("objects")[0L].contains("template"));
  lose(1);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Splitter, FirstSightAsALossSendsNothing) {
  splitter.settle(settingsWith("{}", R"({"best_shot_targets": ["x"]})"));
  // The conversion node saw the track; the splitter only its loss.
  record(1000, {goodFace(1, -700.0f)});
  const Queue::Task& out = lose(1);
  EXPECT_FALSE(out.at("objects")[0L].contains("this_face_process_promise"));
  EXPECT_EQ(splitter.sent.size(), 1u) << "only the lost record passes on";
  EXPECT_TRUE(state().faces.empty());
}

TEST_F(Splitter, ADatabaseTaskRestartsEveryTrack) {
  EXPECT_THROW(splitter.push("set_database", Context()), std::exception) << "no state yet";
  splitter.settle(settingsWith("{}"));
  see(1000, {goodFace(1, -800.0f)});
  EXPECT_FALSE(see(1040, {goodFace(1, -800.0f)}).at("objects")[0L].contains("template"));
  splitter.push("set_database", Context{{"anything", 1}});
  EXPECT_TRUE(state().faces.empty());
  EXPECT_TRUE(see(1080, {goodFace(1, -800.0f)}).at("objects")[0L].contains("template"));
}

TEST_F(Splitter, SettingsWithoutFrasChangeNothingWithoutTargetsFail) {
  splitter.settle(settingsWith(R"({"yaw_threshold": 10.0})"));
  splitter.settle(
      Context{{"best_shot_targets", Context({})}, {"enable_templates_generation", false}});
  EXPECT_TRUE(state().enable_templates_generation);
  EXPECT_EQ(state().yaw_threshold, 10.0f);
  EXPECT_EQ(state().quality_variance, 0.166f);
  Context noTargets = settingsWith("{}");
  noTargets.erase("best_shot_targets");
  EXPECT_THROW(splitter.settle(noTargets), std::out_of_range);
  splitter.data["fras_state"] = 5;
  EXPECT_THROW(splitter.settle(settingsWith("{}")), std::runtime_error);
}

TEST_F(Splitter, BestShotTargetsGetTheHeldShotAtEveryWindowEndAndTheLoss) {
  splitter.settle(settingsWith(R"({"seek_timeout_milliseconds": 1000})",
                               R"({"best_shot_targets": ["faces"]})"));
  see(1000, {goodFace(1, -800.0f)});
  see(1500, {goodFace(1, -850.0f)});
  const Queue::Task ended = see(2000, {goodFace(1, -850.0f)});
  see(2500, {goodFace(1, -700.0f)});
  const Queue::Task lost = lose(1);

  const std::vector<Queue::Task> shots = sentOf(QueueBaseTypes::SystemTypes::FACE_BESTSHOT_DATA);
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0].at("objects").size(), 1u);
  EXPECT_EQ(shots[0].at("objects")[0L].at("quality").get<float>(), -800.0f);
  EXPECT_EQ(shots[1].at("objects")[0L].at("quality").get<float>(), -700.0f);
  EXPECT_TRUE(ended.at("objects")[0L].contains("this_face_process_promise"));
  // The loss's promise is the one the last shot carries: a value set through
  // the record reaches a future taken from the task's copy.
  using vud::data::processes::FaceProcessPromise;
  FaceProcessPromise held(shots[1].at("objects")[0L].at("this_face_process_promise")
                              .as<FaceProcessPromise>());
  auto future = held.get_future();
  FaceProcessPromise(lost.at("objects")[0L].at("this_face_process_promise").as<FaceProcessPromise>())
      .set_value(nullptr);
  EXPECT_EQ(future.status(), Status::ready);
  for (const auto& dispatch : splitter.dispatches) {
    if (dispatch.first != "tracks_in" && dispatch.first != "lost_in") {
      EXPECT_EQ(dispatch.second, Queue::SINGLE_DISPATCH) << dispatch.first;
    }
  }
}

TEST_F(Splitter, BrokenRecordsFailWithTheTreeErrors) {
  splitter.settle(settingsWith("{}"));
  Queue::Task noBox = record(1000, {goodFace(1, -800.0f)});
  noBox["objects"][0L]["__cv_bbox"] = Context{{"x", 1}};
  EXPECT_THROW(splitter.push("tracks_in", std::move(noBox)), std::runtime_error);
  Queue::Task noTime = record(1040, {goodFace(1, -800.0f)});
  noTime.erase("timestamp_millisec");
  EXPECT_THROW(splitter.push("tracks_in", std::move(noTime)), std::out_of_range);
  EXPECT_TRUE(requests().empty());
}

}  // namespace face_recognition_attribute_splitter_test
