/*
 * Runs the human tracking block on drawn pictures and checks what it hands the tracker and what it
 * reports back. humanSettings chooses whether a colour-based re-identification model is loaded,
 * and humanFrame turns pixel boxes into a frame's data. ObservedHumanTracking shows the tracker's
 * input, which the tests of heads and embeddings look at; the later tests follow people over many
 * frames through "output_tracks". A module keeps its tracks between calls, so frames have to be
 * passed in order.
 */
#include "vud/modules/tracking/human_tracking_module.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/testing/context_text.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace {

using vud::data::context::v2::Context;

// Keeps what the tracker was given in the last frame.
class ObservedHumanTracking : public HumanTrackingModule {
 public:
  using HumanTrackingModule::HumanTrackingModule;
  Context seen;

 protected:
  void postProcess(Context& data) override {
    // Taken after the tracker has run, so it also holds what the tracker wrote, and before the
    // base step turns the pairs into output.
    seen = data.at("objects@input");
    HumanTrackingModule::postProcess(data);
  }
};

// Re-identification by colour: the embedding is the normalised mean of each
// plane of the crop.
Context humanSettings(bool reid) {
  // Without re-identification the settings stay empty, and no model or runtime library is needed.
  Context settings;
  if (reid) {
    settings["use_reid"] = true;
    Context& r = settings["reid_settings"];
    r["model_path"] = vud::testing::modelPath("reid_means.onnx");
    r["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
    r["key_len"] = std::int64_t{0};
  }
  return settings;
}

// The box may reach beyond the picture; some tests need that.
struct Person {
  long id;
  double score;
  cv::Rect box;  // pixels
};

Context humanFrame(const cv::Mat& picture, const std::vector<Person>& people, long index) {
  Context data = vud::testing::pictureData(picture);
  data["frame_index"] = index;
  // Makes the entry exist even when there are no people in the frame.
  data["objects"] = Context({});
  // Doubles on purpose: the integer pixel values divided by them keep their fractions.
  const double w = picture.cols, h = picture.rows;
  for (const Person& p : people) {
    data["objects"].push_back(Context{
        {"id", p.id},
        {"score", p.score},
        {"bbox", Context{p.box.x / w, p.box.y / h, (p.box.x + p.box.width) / w,
                         (p.box.y + p.box.height) / h}}});
  }
  return data;
}

// Tells for each body, in the order of the input, whether it was given an embedding.
std::vector<bool> embedded(const Context& seen) {
  std::vector<bool> out;
  const Context& objects = seen.at("objects");
  for (std::size_t i = 0; i < objects.size(); ++i) {
    out.push_back(objects[static_cast<long>(i)].contains("embeding"));
  }
  return out;
}

TEST(HumanTrackingModule, HeadsGiveApproximateBodiesAndPairWithTracks) {
  ObservedHumanTracking module(humanSettings(false));
  const cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
  // The body where the head's approximate box lies.
  const Person body{7, 0.9, {306, 46, 55, 101}};
  for (long frame = 1; frame <= 3; ++frame) {
    Context data = humanFrame(picture, {body}, frame);
    data["heads"].push_back(Context{{"bbox", Context{0.50, 0.10, 0.52, 0.13}}});
    module(data);
    const Context& head = module.seen.at("approximate_heads")[0];
    // With a head 0.02 wide and 0.03 tall: 0.50 - 1.1 * 0.02, 0.10 - 0.15 * 0.03, 0.50 + 3.2 *
    // 0.02 and 0.10 + 6.9 * 0.03. The tolerance leaves room for the single-precision proportions.
    const std::vector<double> expected = {0.478, 0.0955, 0.564, 0.307};
    for (long k = 0; k < 4; ++k) EXPECT_NEAR(head.at("bbox")[k].get<double>(), expected[k], 1e-6);
    EXPECT_EQ(head.at("score").get<double>(), 0.7);
    EXPECT_EQ(head.at("class").get<std::int64_t>(), 0);
    EXPECT_EQ(head.at("id").get<std::int64_t>(), 0);
    EXPECT_FALSE(module.seen.at("use_reid").get<bool>());
    EXPECT_EQ(embedded(module.seen), std::vector<bool>{false});
    if (frame < 3) continue;
    const Context& track = data.at("output_tracks")[0];
    // A pair names the track by its confirmed identifier once it has one, and by its track
    // identifier until then.
    const long id = track.at("confirmed_track_id").get<long>() > 0
                        ? track.at("confirmed_track_id").get<long>()
                        : track.at("track_id").get<long>();
    ASSERT_EQ(data.at("head_to_body").size(), 1u);
    EXPECT_EQ(data.at("head_to_body")[0].at("index_head").get<std::int64_t>(), 0);
    EXPECT_EQ(data.at("head_to_body")[0].at("track_id").get<std::int64_t>(), id);
  }
  // Without heads: nothing approximate, no pairs.
  for (bool emptyHeads : {false, true}) {
    // The bool counts as 0 or 1, so these are frames 4 and 5 of the same module and the body keeps
    // being tracked.
    Context data = humanFrame(picture, {body}, 4 + emptyHeads);
    if (emptyHeads) data["heads"] = Context({});
    module(data);
    EXPECT_FALSE(module.seen.contains("approximate_heads"));
    EXPECT_FALSE(data.contains("head_to_body"));
    EXPECT_EQ(data.at("output_tracks").size(), 1u);
  }
}

TEST(HumanTrackingModule, EmbeddingsForConfidentUncoveredBodiesOnly) {
  ObservedHumanTracking module(humanSettings(true));
  const cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
  // Body 2 lies wholly inside 3, and 0.85 + 0.1 is not below 0.9, so it is hidden. Body 4 lies
  // inside 5 just the same, but 0.75 + 0.1 is below 0.9. Body 6 has 70 * 100 of its 10000 pixels
  // under 7, exactly 0.7, which is still accepted. Body 8 passes the cover test but has no pixels
  // to cut out.
  Context data = humanFrame(picture,
                            {{1, 0.43, {10, 10, 50, 100}},
                             {2, 0.9, {120, 20, 20, 40}},   // inside 3
                             {3, 0.85, {100, 10, 100, 200}},
                             {4, 0.9, {320, 20, 20, 40}},   // inside 5, clearly weaker
                             {5, 0.75, {300, 10, 100, 200}},
                             {6, 0.8, {450, 300, 100, 100}},  // 70 % under 7
                             {7, 0.8, {480, 250, 100, 200}},
                             {8, 0.9, {700, 300, 50, 100}}},  // beyond the right edge
                            1);
  module(data);
  EXPECT_EQ(embedded(module.seen),
            (std::vector<bool>{false, false, true, true, true, true, true, false}));
  EXPECT_TRUE(module.seen.at("use_reid").get<bool>());
  // The frame is tracked, the body beyond the edge included.
  EXPECT_EQ(data.at("output_tracks").size(), 7u);
}

TEST(HumanTrackingModule, CropsAtTheEdgesTakeOnlyTheBodysPixels) {
  ObservedHumanTracking module(humanSettings(true));
  // Red in columns 0 to 99, green from 100; blue from 600 to the edge (640).
  cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(0, 255, 0));
  picture.colRange(0, 100).setTo(cv::Scalar(0, 0, 255));
  picture.colRange(600, 640).setTo(cv::Scalar(255, 0, 0));
  // The first box, -10 to 90, keeps its width and moves to columns 0 to 99, which are all red. The
  // second, 600 to 700, is cut to the 40 blue columns that exist.
  Context data = humanFrame(picture, {{1, 0.9, {-10, 100, 100, 200}}, {2, 0.9, {600, 100, 100, 200}}}, 1);
  module(data);
  const Context& objects = module.seen.at("objects");
  const auto& red = objects[0].at("embeding").get<std::vector<float>>();
  const auto& blue = objects[1].at("embeding").get<std::vector<float>>();
  // Plane means of pure red and pure blue (planes in stored order, BGR).
  const std::vector<float> redPlanes = {-2.1179f, -2.0357f, 2.6400f};
  const std::vector<float> bluePlanes = {2.2489f, -2.0357f, -1.8044f};
  ASSERT_EQ(red.size(), 3u);
  ASSERT_EQ(blue.size(), 3u);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(red[c], redPlanes[c], 1e-3) << c;
    EXPECT_NEAR(blue[c], bluePlanes[c], 1e-3) << c;
  }
}

TEST(HumanTrackingModule, ReidentifiesAPersonWhoLeavesAndComesBack) {
  HumanTrackingModule module(humanSettings(true));
  const cv::Scalar colours[] = {cv::Scalar(0, 0, 255), cv::Scalar(0, 255, 0), cv::Scalar(255, 0, 0)};
  // Filled with the first identifier a person is seen with and not changed afterwards, so later
  // frames are compared with that one.
  std::map<long, long> trackOf;  // person -> track identifier
  int seenBack = 0;  // frames after the return with the person tracked
  for (long frame = 1; frame <= 90; ++frame) {
    cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
    std::vector<Person> people;
    for (long person = 0; person < 3; ++person) {
      // People stand 350 pixels apart and move 2 pixels a frame, so their boxes do not overlap
      // each other.
      cv::Rect box(100 + 350 * static_cast<int>(person) + 2 * static_cast<int>(frame), 200, 80, 200);
      if (person == 0) {
        if (frame > 20 && frame <= 60) continue;  // away for 40 frames
        // Row 450 lies below the others, who end at row 400, and far from where this person left,
        // so the old box cannot bring the track back.
        if (frame > 60) box = cv::Rect(900 + static_cast<int>(frame), 450, 80, 200);  // elsewhere
      }
      cv::rectangle(picture, box, colours[person], cv::FILLED);
      people.push_back({person, 0.9, box});
    }
    Context data = humanFrame(picture, people, frame);
    module(data);
    std::set<long> tracks;
    const Context& output = data.at("output_tracks");
    for (std::size_t i = 0; i < output.size(); ++i) {
      const Context& t = output[static_cast<long>(i)];
      // The tracker numbers a frame one higher than the number it is given, hence frame + 1.
      if (t.at("frame_id").get<long>() != frame + 1 && t.at("frame_id").get<long>() != frame) {
        continue;  // not seen in this frame
      }
      // The detection identifier is the person's number in every frame, so real_id names the
      // person even though it stays that of the track's first frame.
      const long person = t.at("real_id").get<long>();
      const long id = t.at("track_id").get<long>();
      EXPECT_TRUE(tracks.insert(id).second) << "frame " << frame << ": track " << id << " twice";
      if (person == 0 && frame > 60) ++seenBack;
      if (frame >= 5) {
        // emplace inserts only when the person is new; otherwise known points at the earlier
        // entry, and the comparison below fails if the identifier changed.
        auto [known, fresh] = trackOf.emplace(person, id);
        EXPECT_EQ(known->second, id) << "frame " << frame << ", person " << person;
      }
    }
  }
  EXPECT_EQ(trackOf.size(), 3u);
  // The person is back for 30 frames (61 to 90), so up to 5 of them may pass without the track.
  EXPECT_GE(seenBack, 25);
}

TEST(HumanTrackingModule, ReidentifiedTracksTakeTheKeyPointsOfTheirOwnDetection) {
  // Two people; detection identifiers are list positions, so they change
  // hands: red is 0 and green 1 at first, green is 0 while red is away,
  // and red comes back elsewhere as 1. Every track is matched by
  // appearance, so its real_id stays the one of its first frame.
  Context settings = humanSettings(true);
  // Names the one key point that is to be smoothed over time, the one whose x tells the two people
  // apart.
  settings["track_keypoints"] = Context{"left_hand"};
  HumanTrackingModule module(settings);
  const cv::Scalar red(0, 0, 255);
  const cv::Scalar green(0, 255, 0);
  std::map<long, long> personOf;  // track identifier -> person
  int checked = 0;
  int redBack = 0;
  for (long frame = 1; frame <= 60; ++frame) {
    cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
    const int f = static_cast<int>(frame);
    std::vector<std::pair<long, cv::Rect>> people;  // (person, box)
    // The order of these lines decides the identifiers: red is added first up to frame 20, but
    // after green from frame 41 on.
    if (frame <= 20) people.emplace_back(0, cv::Rect(100 + 2 * f, 200, 80, 200));
    people.emplace_back(1, cv::Rect(600 + 2 * f, 200, 80, 200));
    if (frame > 40) people.emplace_back(0, cv::Rect(900 + f, 450, 80, 200));
    std::vector<Person> detected;
    for (const auto& [person, box] : people) {
      cv::rectangle(picture, box, person == 0 ? red : green, cv::FILLED);
      detected.push_back({static_cast<long>(detected.size()), 0.9, box});
    }
    Context data = humanFrame(picture, detected, frame);
    // Each person's key points mark the person: a nose at the top centre of
    // the box and a hand whose x names the person.
    for (std::size_t k = 0; k < people.size(); ++k) {
      const cv::Rect& b = people[k].second;
      Context& points = data["objects"][static_cast<long>(k)]["keypoints"];
      points["nose"] = Context{{"proj", Context{(b.x + b.width / 2) / 1280.0, b.y / 720.0}},
                               {"confidence", 0.9}};
      // Red's hand is at 0.1 and green's at 0.6 in every frame, so smoothing a person's own values
      // changes nothing, while mixing in the other's would move x.
      const double handX = 0.1 + 0.5 * static_cast<double>(people[k].first);
      points["left_hand"] = Context{{"proj", Context{handX, 0.5}}, {"confidence", 0.9}};
    }
    module(data);
    const Context& output = data.at("output_tracks");
    for (std::size_t i = 0; i < output.size(); ++i) {
      const Context& t = output[static_cast<long>(i)];
      // The track's box is its detection's: it names the person.
      const double x = t.at("bbox")[0].get<double>() * 1280;
      const double y = t.at("bbox")[1].get<double>() * 720;
      // The person is found by position, not by real_id, which here may name someone else's
      // detection. own keeps the place in the list, needed to fetch that detection's key points.
      long person = -1;
      std::size_t own = 0;
      for (std::size_t k = 0; k < people.size(); ++k) {
        if (std::abs(people[k].second.x - x) < 1 && std::abs(people[k].second.y - y) < 1) {
          person = people[k].first;
          own = k;
        }
      }
      ASSERT_NE(person, -1) << "frame " << frame << ": a track on no one";
      const long id = t.at("track_id").get<long>();
      const auto [known, fresh] = personOf.emplace(id, person);
      // A track has to stay with the person it was first seen on.
      EXPECT_EQ(known->second, person) << "frame " << frame << ": track " << id;
      if (!t.contains("keypoints")) {
        ADD_FAILURE() << "frame " << frame << ": no key points for person " << person;
        // Goes on with the next track, so one missing set of key points does not hide later
        // failures.
        continue;
      }
      const Context& ownPoints = data.at("objects")[static_cast<long>(own)].at("keypoints");
      EXPECT_EQ(t.at("keypoints"), ownPoints)
          << "frame " << frame << ", person " << person << ": "
          << vud::testing::show(t.at("keypoints")) << " instead of "
          << vud::testing::show(ownPoints);
      EXPECT_DOUBLE_EQ(t.at("keypoints").at("left_hand").at("proj")[0].get<double>(),
                       0.1 + 0.5 * static_cast<double>(person))
          << "frame " << frame << ": smoothed with another person's hand";
      ++checked;
      if (person == 0 && frame > 40) ++redBack;
    }
  }
  EXPECT_EQ(personOf.size(), 2u) << "red came back with its own track";
  // Red is expected in all of the frames 41 to 60, the first one after the return included.
  EXPECT_EQ(redBack, 20);
  // Two people for 20 frames, green alone for 20, then two again for 20: 100 checks, so no track
  // was skipped.
  EXPECT_EQ(checked, 20 * 2 + 20 + 20 * 2);
}

}  // namespace
}  // namespace vud::modules
