/*
 * Checks HarContainer and its helpers with gtest, on frames built in memory. body and frame
 * assemble the nested Context that put reads, with defaults that pass its filters, so a test
 * states only what it varies. Many tests feed frames through put and then look at histories() or
 * the result of get; others call linearInterpolation, KeypointSequence or PersonHistory directly.
 * Several put one value just inside a limit and one just outside.
 */
#include "vud/modules/action/har_container.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vud::modules {
namespace har_container_test {

using vud::data::context::v2::Context;

// 17 points, each {x, y, confidence}; -1 confidence leaves the point out.
using Points = std::map<std::string, SkeletonPoint>;

Points allPoints(double x = 0.5, double y = 0.5, double c = 0.9) {
  Points points;
  for (const auto& entry : LABEL_MAP()) points[entry.first] = {x, y, c};
  return points;
}

// A point with negative confidence is not written at all, so put meets an absent name rather than
// a low value. The default box is 0.2 wide and 0.6 high, well above the size limit.
Context body(Context id, const Points& points, std::vector<double> box = {0.2, 0.2, 0.4, 0.8}) {
  Context o;
  o["id"] = std::move(id);
  for (double v : box) o["bbox"].push_back(v);
  Context& keypoints = o["keypoints"];
  for (const auto& [name, p] : points) {
    if (p[2] < 0) continue;
    keypoints[name]["proj"] = Context{Context(p[0]), Context(p[1])};
    keypoints[name]["confidence"] = p[2];
  }
  return o;
}

Context frame(std::uint64_t ts, std::vector<Context> objects, std::uint64_t index = 0) {
  Context f;
  f["timestamp_millisec"] = ts;
  // An index of 0 stands for ts / 40, so a stamp of 1000 gives 25; a test that checks frame
  // indexes passes its own.
  f["camera_frame_data"]["frame_index"] = index == 0 ? ts / 40 : index;
  // Height comes first, so get reports this as 640 by 480.
  f["image"]["shape"] = Context{Context(480L), Context(640L), Context(3L)};
  Context& list = f["objects"];
  list = Context({});
  for (Context& o : objects) list.push_back(std::move(o));
  return f;
}

// Floats widened to double differ slightly from their decimal text, so the durations become 2299
// and 699 ms. The minimum confidence of 0 accepts even a point of confidence 0.
HarContainer defaultContainer(unsigned window = 24) {
  return HarContainer(window, static_cast<double>(2.3F), static_cast<double>(0.7F),
                      static_cast<double>(0.3F), 0.0, "linear");
}

// Each case goes into a fresh container as a single frame, and the number of histories tells
// whether put kept the object.
TEST(HarContainer, KeepsOrIgnoresObjects) {
  Points border6 = allPoints();
  Points border7 = allPoints();
  const char* names[] = {"nose", "left_shoulder", "right_shoulder", "left_elbow",
                         "right_elbow", "left_hip", "right_hip"};
  for (int i = 0; i < 7; ++i) {
    // Each side of the frame once, and then some.
    const SkeletonPoint edge[] = {{0.95, 0.5, 0.1}, {0.05, 0.5, 0.9}, {0.5, 0.1, 0.9},
                                  {0.5, 0.87, 0.9}, {0.99, 0.5, 0.9}, {0.0, 0.0, 0.9},
                                  {0.5, 1.0, 0.9}};
    // The first edge point has confidence 0.1 and still counts, as the border test ignores
    // confidence. The first four rows lie exactly on a limit.
    border7[names[i]] = edge[i];
    if (i < 6) border6[names[i]] = edge[i];
  }
  // Eyes, ears and wrists are not counted.
  for (const char* n : {"left_eye", "right_eye", "left_ear", "right_ear", "left_wrist"})
    border6[n] = {0.0, 0.0, 0.9};
  struct Case {
    Context object;
    std::size_t kept;
    const char* why;
  };
  // A side of 0.529 - 0.5 = 0.029 is too short twice over, while 0.53 - 0.5 on one side is enough,
  // since the longer side decides.
  const Case cases[] = {
      {body(Context(1L), allPoints(), {0.5, 0.5, 0.529, 0.529}), 0, "box under 0.03 both ways"},
      {body(Context(1L), allPoints(), {0.5, 0.5, 0.51, 0.53}), 1, "box of 0.03 one way"},
      {body(Context(std::string("-1")), allPoints()), 0, "id text -1"},
      {body(Context(-1L), allPoints()), 0, "integer id -1"},
      {body(Context(1L), border7), 0, "7 border key points"},
      {body(Context(1L), border6), 1, "6 border key points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HarContainer container = defaultContainer();
    container.put(frame(1000, {c.object}));
    EXPECT_EQ(container.histories().size(), c.kept);
  }
}

// The same persons come with integer ids in one frame and text ids in the other, so three
// histories show that both forms meet in one key.
TEST(HarContainer, IdsAreTextAndOneFramePerTimeStamp) {
  HarContainer container = defaultContainer();
  container.put(frame(1000, {body(Context(12L), allPoints()), body(Context("9"), allPoints()),
                             body(Context("10"), allPoints())}));
  // Both of the first two objects are person 12 at 1040. The first one wins, so x ends at 0.4 and
  // not at 0.1.
  container.put(frame(1040, {body(Context("12"), allPoints(0.4)),
                             body(Context(12L), allPoints(0.1)),  // same frame: ignored
                             body(Context(9L), allPoints()), body(Context(10L), allPoints())}));
  ASSERT_EQ(container.histories().size(), 3u);
  // This reference stays valid over the next put: std::map does not move its nodes, and person 12
  // is not erased.
  const auto& twelve = container.histories().at("12");
  EXPECT_EQ(twelve.count, 2);
  EXPECT_DOUBLE_EQ(twelve.sequences[0].xs.back(), 0.4);

  // Frames out of order: an older or equal stamp is ignored for the person.
  container.put(frame(1020, {body(Context(12L), allPoints(0.7))}));
  EXPECT_EQ(twelve.count, 2);
  EXPECT_EQ(twelve.timestamps.back(), 1040u);

  // Two frames with 17 seen points each make the three persons due at once.
  const Context out = container.get();
  ASSERT_TRUE(out.contains("persons"));
  std::vector<std::string> ids;
  for (const Context& p : out.at("persons")) ids.push_back(p.at("id").get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"10", "12", "9"})) << "ordered as text";
  EXPECT_EQ(out.at("persons")[0L].at("class").get<std::string>(), "body");
}

// With a minimum of 0.3, an absent point and one at 0.2 are stored as -1, while 0.3 itself is
// kept. Sequences 0, 1 and 2 are nose, left_eye and right_eye.
TEST(HarContainer, AbsentAndLowConfidencePointsAreUnseen) {
  Points points = allPoints();
  points["nose"] = {0.5, 0.5, -1};       // absent
  points["left_eye"] = {0.5, 0.5, 0.2};  // below 0.3
  points["right_eye"] = {0.5, 0.5, 0.3};
  HarContainer container(24, 2.3, 0.7, 0.3, 0.3, "linear");
  container.put(frame(1000, {body(Context(1L), points)}));
  const auto& history = container.histories().at("1");
  EXPECT_EQ(history.sequences[0].confidences.back(), -1);
  EXPECT_EQ(history.sequences[0].xs.back(), -1);
  EXPECT_EQ(history.sequences[1].ys.back(), -1);
  EXPECT_EQ(history.sequences[2].confidences.back(), 0.3);

  HarContainer anything = defaultContainer();
  anything.put(frame(1000, {body(Context(1L), allPoints(0.5, 0.5, 0.0))}));
  EXPECT_EQ(anything.histories().at("1").sequences[0].validCount(), 1u) << "0 of min 0 counts";
}

// Without a due person the result holds image_size alone, and that stays at -1 and -1 until a
// frame has been put.
TEST(HarContainer, GetWithoutWindows) {
  HarContainer container = defaultContainer();
  const Context before = container.get();
  EXPECT_EQ(before, (Context{{"image_size", Context{Context(-1L), Context(-1L)}}}));
  container.put(frame(1000, {body(Context(1L), allPoints())}));
  const Context one = container.get();
  EXPECT_EQ(one, (Context{{"image_size", Context{Context(640L), Context(480L)}}}))
      << "one frame is not a window";
  // This frame has a different shape, to show that the size from the first frame stays.
  Context other = frame(1040, {});
  other["image"]["shape"] = Context{Context(100L), Context(100L)};
  container.put(other);
  EXPECT_EQ(container.get().at("image_size"), (Context{Context(640L), Context(480L)}));
}

TEST(HarContainer, DurationsTruncateToMilliseconds) {
  // 2.2999999523 * 1000 lies just below 2300; rounding would give 2300, cutting gives 2299.
  EXPECT_EQ(HarContainer(24, 2.2999999523, 0.7, 0.3, 0, "linear").parameters().time_interval_ms,
            2299u);
  EXPECT_EQ(defaultContainer().parameters().forgetting_time_ms, 699u);
  EXPECT_EQ(defaultContainer().parameters().step, static_cast<double>(0.3F));
}

TEST(HarContainer, RefusesSettingsWithoutMeaning) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    unsigned window;
    double interval, forgetting, step;
    const char* key;
  };
  // Each case breaks one setting and expects its key, in quotes, in the message. 1e17 seconds are
  // 1e20 ms, above the 2^64 limit of about 1.8e19, and -0.001 seconds are -1 ms.
  const Case cases[] = {{0, 2.3, 0.7, 0.3, "har_window_size"}, {1, 2.3, 0.7, 0.3, "har_window_size"},
                        {24, -1, 0.7, 0.3, "har_time_interval"}, {24, nan, 0.7, 0.3, "har_time_interval"},
                        {24, 2.3, -0.001, 0.3, "har_forgetting_time"},
                        {24, 2.3, 1e17, 0.3, "har_forgetting_time"},
                        {24, 2.3, 0.7, nan, "har_step"}, {24, 2.3, 0.7, -inf, "har_step"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    try {
      HarContainer(c.window, c.interval, c.forgetting, c.step, 0, "linear");
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.key + "\""), std::string::npos)
          << e.what();
    }
  }
  // The lowest values that are accepted: two grid points and durations of zero.
  EXPECT_NO_THROW(HarContainer(2, 0, 0, 0, 0, "linear"));
}

// One person in one frame fixes the newest stamp, and the grid runs back from there. In the last
// row 1000 is less than the interval, so the start is 0 and the step 1000 / 23 = 43. With nobody
// in the container the newest stamp is 0, and so is each grid point.
TEST(HarContainer, WindowGrids) {
  struct Case {
    double interval;
    unsigned n;
    std::uint64_t newest;
    std::vector<std::uint64_t> head;  // the first elements
    const char* why;
  };
  const Case cases[] = {
      {2.5, 26, 10000, {7500, 7600, 7700}, "step 100"},
      {2.299, 24, 10000, {7701, 7800, 7899}, "step 99"},
      {2.3, 24, 1000, {0, 43, 86}, "newest below the interval: from 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HarContainer container(c.n, c.interval, 100, 0.3, 0, "linear");
    EXPECT_EQ(container.getWindowTimestamps(), std::vector<std::uint64_t>(c.n, 0)) << "nobody";
    container.put(frame(c.newest, {body(Context(1L), allPoints())}));
    const std::vector<std::uint64_t> grid = container.getWindowTimestamps();
    ASSERT_EQ(grid.size(), c.n);
    EXPECT_EQ(std::vector<std::uint64_t>(grid.begin(), grid.begin() + 3), c.head);
    EXPECT_EQ(grid.back(), c.newest);
  }
  HarContainer container(24, 2.299, 100, 0.3, 0, "linear");
  container.put(frame(10000, {body(Context(1L), allPoints())}));
  // Point 22 is 7701 + 22 * 99 = 9879. The last gap, to 10000, is therefore 121 instead of 99.
  EXPECT_EQ(container.getWindowTimestamps()[22], 9879u);
}

// Person 1 is last seen at 1000. At 2000 the gap equals the limit of 1000 ms; at 2001 it is 1001
// and the history goes. Frames with only another person in them are enough to trigger this.
TEST(HarContainer, ForgettingBoundary) {
  HarContainer container(24, 2.3, 1.0, 0.3, 0, "linear");
  container.put(frame(1000, {body(Context(1L), allPoints())}));
  container.put(frame(2000, {body(Context(2L), allPoints())}));
  EXPECT_EQ(container.histories().count("1"), 1u) << "exactly the forgetting time: kept";
  container.put(frame(2001, {body(Context(2L), allPoints())}));
  EXPECT_EQ(container.histories().count("1"), 0u);
}

TEST(HarContainer, LinearResampling) {
  const std::vector<SkeletonPoint> pts = {{0.2, 0.6, 0.8}, {0.4, 0.2, 0.4}};
  const auto out = linearInterpolation({200, 400}, pts, {150, 200, 300, 400, 450});
  // 300 is halfway between 200 and 400, so each value is the mean of the two samples. The stamps
  // 200 and 400 give the samples themselves, and 150 and 450 lie outside and stay zero.
  const std::vector<SkeletonPoint> expected = {
      {0, 0, 0}, {0.2, 0.6, 0.8}, {0.3, 0.4, 0.6}, {0.4, 0.2, 0.4}, {0, 0, 0}};
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(out[i][a], expected[i][a], 1e-12) << i << " " << a;

  // Several segments, walked forward.
  const auto three = linearInterpolation({0, 100, 300}, {{0, 0, 1}, {1, 1, 1}, {3, 3, 1}},
                                         {50, 100, 200, 300});
  // The stamp 100 is still reached as the end of the first segment, with r 1. 200 moves on to the
  // second, halfway from 1 to 3.
  EXPECT_DOUBLE_EQ(three[0][0], 0.5);
  EXPECT_DOUBLE_EQ(three[1][0], 1.0);
  EXPECT_DOUBLE_EQ(three[2][0], 2.0);
  EXPECT_DOUBLE_EQ(three[3][0], 3.0);

  HarContainer::KeypointSequence single;
  single.pushBack(0.5, 0.5, 0.9);
  single.pushBack(-1, -1, -1);
  const auto zeros = single.interpolate({100, 200}, {100, 200}, "linear");
  EXPECT_EQ(zeros, (std::vector<SkeletonPoint>{{0, 0, 0}, {0, 0, 0}})) << "one valid entry";
  // The second valid entry takes the call past the early zero result to the check of the method
  // name.
  single.pushBack(0.6, 0.6, 0.9);
  EXPECT_THROW(single.interpolate({100}, {100, 200, 300}, "cubic"), std::runtime_error);
}

// Two frames supply the two entries a point needs. The first 9 or 10 names in map order are seen,
// and the others are absent from the object.
TEST(HarContainer, TenTrackedPointsMakeAWindow) {
  for (int tracked : {9, 10}) {
    SCOPED_TRACE(tracked);
    Points points = allPoints();
    int n = 0;
    for (auto& entry : points) entry.second[2] = n++ < tracked ? 0.9 : -1;
    HarContainer container = defaultContainer();
    container.put(frame(1000, {body(Context(1L), points)}));
    container.put(frame(1040, {body(Context(1L), points)}));
    EXPECT_EQ(container.get().contains("persons"), tracked == 10);
  }
}

// Drives PersonHistory directly with hand-made windows. 200 stays because the segment from 200 to
// 300 covers the start at 250. Sequence 16 shows that the key points are trimmed along with the
// stamps.
TEST(HarContainer, TrimmingKeepsOneFrameBeforeTheWindow) {
  auto params = std::make_shared<HarContainer::ContainerParams>();
  params->window_size = 3;
  params->min_confidence = 0;
  HarContainer::PersonHistory history(params);
  for (std::uint64_t t : {100, 200, 300, 400}) history.updateByPersonCtx(body(Context(1L), allPoints()), t, t);
  history.updateByWindowTimestamps({250, 325, 400});
  EXPECT_EQ(history.timestamps, (std::deque<std::uint64_t>{200, 300, 400}));
  EXPECT_EQ(history.sequences[16].xs.size(), 3u);
  history.updateByWindowTimestamps({50, 225, 400});
  EXPECT_EQ(history.count, 3) << "nothing before the window";
}

TEST(HarContainer, WindowsAndTheirStamps) {
  // An interval of 400 ms and 5 points give a step of 100, so the grid falls on the stamps of
  // person 1. The forgetting time of 10 seconds keeps person 2, last seen at 900, in the container
  // up to 1400.
  HarContainer container(5, 0.4, 10, 0.3, 0, "linear");
  // Person 1 moves right: x 0.2 at 1000 to 0.6 at 1400; person 2 is seen once
  // earlier and stays in the history without a window.
  container.put(frame(900, {body(Context(2L), allPoints())}, 7));
  for (std::uint64_t t = 1000; t <= 1400; t += 100)
    container.put(frame(t, {body(Context(1L), allPoints(0.2 + (t - 1000) / 1000.0))}, t / 100));
  const Context out = container.get();
  ASSERT_EQ(out.at("persons").size(), 1u);
  EXPECT_EQ(out.at("timestamps"),
            (Context{Context(uint64_t{1000}), Context(uint64_t{1100}), Context(uint64_t{1200}),
                     Context(uint64_t{1300}), Context(uint64_t{1400})}));
  EXPECT_EQ(out.at("real_timestamps"), (Context{Context(uint64_t{900}), Context(uint64_t{1400})}))
      << "person 2 counts too";
  // Index 7 comes from the only frame of person 2, and 14 is 1400 / 100 from the last frame of
  // person 1.
  EXPECT_EQ(out.at("frame_indexes"), (Context{Context(uint64_t{7}), Context(uint64_t{14})}));
  const Context& person = out.at("persons")[0L];
  EXPECT_EQ(person.at("bbox"), body(Context(1L), allPoints()).at("bbox"));
  const SkeletonWindow& window = *person.at("_apx_skeletons").as<SharedSkeletonWindow>();
  ASSERT_EQ(window.size(), 5u);
  for (std::size_t j = 0; j < 5; ++j) {
    ASSERT_EQ(window[j].size(), 17u);
    // Point 3 stands for the others, as they share one position per frame. x runs from 0.2 in
    // window frame 0 to 0.6 in frame 4.
    EXPECT_NEAR(window[j][3][0], 0.2 + 0.1 * static_cast<double>(j), 1e-12);
    EXPECT_NEAR(window[j][3][2], 0.9, 1e-12);
  }
  // The first get recorded 1400 as the window end of person 1, and no newer frame has come since.
  EXPECT_FALSE(container.get().contains("persons")) << "not due again before a step";
}

TEST(HarContainer, ABadPointLeavesTheHistoryAsItWas) {
  HarContainer container = defaultContainer();
  container.put(frame(1000, {body(Context(1L), allPoints())}));
  Context bad = body(Context(1L), allPoints());
  // left_hip is one of the border-test points, so put already fails while counting those, before
  // it reaches the history.
  bad["keypoints"]["left_hip"]["proj"] = std::string("x");  // the 12th point
  EXPECT_ANY_THROW(container.put(frame(1040, {bad})));
  const auto& history = container.histories().at("1");
  EXPECT_EQ(history.count, 1);
  for (const auto& s : history.sequences) {
    EXPECT_EQ(s.xs.size(), 1u);
    EXPECT_EQ(s.ys.size(), 1u);
    EXPECT_EQ(s.confidences.size(), 1u);
  }
  // put works through the objects in list order and undoes nothing when a later one throws.
  EXPECT_ANY_THROW(container.put(frame(1080, {body(Context(5L), allPoints()), bad})));
  EXPECT_EQ(container.histories().count("5"), 1u) << "objects before the failing one stay";
}

}  // namespace har_container_test
}  // namespace vud::modules
