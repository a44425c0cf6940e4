// The event filters as sequences of events: what passes, what is dropped,
// and what each answer leaves behind for the next event.
#include "processes/event_filters.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "process_frames.h"
#include "vud/data/blob_data.h"
#include "vud/data/json_serializer.h"

namespace event_filters_test {

using process_testing::positionPicture;
using vud::data::ImageBlobData;
using vud::data::JSONSerializer;
using vud::data::RawBlobData;
using vud::data::events::BaseEvent;
using vud::data::events::Context;
using vud::data::events::FaceHideControlEvent;
using vud::data::events::HAREvent;
using vud::data::events::IdentificationEvent;
using vud::data::events::LineCrossingEvent;
using vud::data::events::NonIdentificationEvent;
using vud::data::events::RoiCrossingEvent;
using vud::data::processes::HumanProcess;
using Event = std::shared_ptr<BaseEvent>;

// Settings are written as JSON text in each test, so a case shows exactly which members are
// present and which are missing.
Context settingsOf(const char* json) { return JSONSerializer::deserialize(json); }

// Builds an action event at the given time. Unlike the other helpers it needs a real picture,
// because the HAREvent constructor cuts a crop from the frame: the box of 0 to 0.5 takes 8 by 8
// pixels out of the 16 by 16.
Event actionAt(const std::string& action, uint64_t time) {
  static const cv::Mat picture = positionPicture(16, 16);
  Context frame;
  frame["image"] = ImageBlobData(RawBlobData(picture, false), "BGR");
  Context record;
  return std::make_shared<HAREvent>(frame, record, Context{0.0, 0.0, 0.5, 0.5}, time, action, "s",
                                    "h", "b", "body", "x");
}

// A crossing of kind roi (true) or line, its direction ("" none), region
// name and relative object size.
Event crossing(bool roi, const std::string& direction, const std::string& region = "Door",
               uint64_t time = 0, double w = 0.5, double h = 0.5) {
  // The direction is left out altogether when empty, so that the filter meets a missing member and
  // not an empty text.
  Context data;
  if (!direction.empty()) data["direction"] = direction;
  // An empty matrix is enough, as the crossing constructors store the pictures without cutting
  // them.
  const cv::Mat m;
  const Context objectBox{0.0, 0.0, w, h};
  if (roi)
    return std::make_shared<RoiCrossingEvent>(
        std::move(data), m, m, Context(), objectBox, time, "s",
        std::vector<vud::data::events::ExplicitProcessLink>{}, "id-" + region, region);
  return std::make_shared<LineCrossingEvent>(std::move(data), m, m, Context(), objectBox, time, "s",
                                             std::vector<vud::data::events::ExplicitProcessLink>{},
                                             "id-" + region, region);
}

// The object id given here is what the same-person filter compares with a process id. Both kinds
// carry it, so `identified` only chooses which class is built.
Event identification(const std::string& objectId, uint64_t time, bool identified = true) {
  const cv::Mat m;
  if (!identified)
    return std::make_shared<NonIdentificationEvent>(m, m, Context(), time, "s", "h", "f", objectId,
                                                    "");
  Context match;
  return std::make_shared<IdentificationEvent>(match, m, m, Context(), time, "s", "h", "f",
                                               objectId, "");
}

Event hideControl() {
  Context data;
  const cv::Mat m;
  return std::make_shared<FaceHideControlEvent>(data, m, m, Context(), 0, "s", "h", "b", "human",
                                                "r", "n");
}

// Asks in the order given, which matters for filters that remember earlier events. The vector is
// taken by value because checkEvent wants a non-const pointer.
std::vector<bool> answers(EventFilter& filter, std::vector<Event> events) {
  std::vector<bool> out;
  for (Event& e : events) out.push_back(filter.checkEvent(e));
  return out;
}

// The least that EnableFilter::setup accepts, since it requires both groups but none of their
// members.
constexpr const char* kBase = R"({"face_events": {}, "region_events": {}})";

// Shows the differing defaults: an action needs an explicit true, while the other kinds stay on
// until an explicit false.
TEST(EventFiltersTest, EnableFilterSwitchesKindsAndActions) {
  struct Case {
    const char* settings;
    std::vector<bool> expected;  // fall, run, identification, non-id, hide, roi, line
  };
  // In the second case "run" has a cooldown but no "enable" and is therefore refused. The third
  // has an empty "identification" group, which leaves that kind on.
  const Case kCases[] = {
      {kBase, {false, false, true, true, true, true, true}},
      {R"({"face_events": {}, "region_events": {},
           "har_events": {"fall": {"enable": true}, "run": {"cooldown": 5}}})",
       {true, false, true, true, true, true, true}},
      {R"({"face_events": {"identification": {}}, "region_events": {}})",
       {false, false, true, true, true, true, true}},
      {R"({"face_events": {"identification": {"enable": false},
                           "non_identification": {"enable": false},
                           "face_hide_control": {"enable": false}},
           "region_events": {"roi_crossing": {"enable": false}, "line_crossing": {"enable": false}}})",
       {false, false, false, false, false, false, false}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.settings);
    // A new filter for each case, because flags set by one setup survive the next when their
    // member is missing.
    EnableFilter filter;
    filter.setup(settingsOf(c.settings));
    EXPECT_EQ(answers(filter, {actionAt("fall", 0), actionAt("run", 0), identification("p", 0),
                               identification("p", 0, false), hideControl(), crossing(true, "in"),
                               crossing(false, "in")}),
              c.expected);
  }
  EnableFilter filter;
  Event empty;
  EXPECT_TRUE(filter.checkEvent(empty));
  // The "face_events" group is there, so the exception comes from the missing "region_events".
  EXPECT_THROW(filter.setup(settingsOf(R"({"face_events": {}})")), std::out_of_range);
}

// Runs the same times through the action and the region filter, which share passCooldown and must
// give the same answers.
TEST(EventFiltersTest, CooldownSequences) {
  struct Case {
    const char* why;
    std::vector<uint64_t> times;
    std::vector<bool> expected;
  };
  // In the last case 4500 is 500 from 5000 and refused, 3000 is 2000 away and passes without
  // moving the stored time back, 5900 is 900 after 5000 and refused but stored, and 6900 passes at
  // exactly 1000 after it.
  const Case kCases[] = {
      {"each refused event moves the stored time",
       {0, 500, 900, 1500},
       {true, false, false, false}},
      {"exactly one cooldown apart", {0, 1000}, {true, true}},
      {"an older event is judged by its distance",
       {5000, 4500, 3000, 5900, 6900},
       {true, false, true, false, true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Both filters are made anew for each case, or the times stored by the previous sequence would
    // decide the first answer of the next.
    HARFilter har;
    har.setup(settingsOf(R"({"har_events": {"fall": {"cooldown": 1000}}})"));
    RegionFilter region;
    region.setup(settingsOf(R"({"region_events": {"roi_crossing": {"cooldown": 1000}}})"));
    std::vector<Event> actions;
    std::vector<Event> crossings;
    for (uint64_t t : c.times) {
      actions.push_back(actionAt("fall", t));
      crossings.push_back(crossing(true, "in", "Door", t));
    }
    EXPECT_EQ(answers(har, actions), c.expected);
    EXPECT_EQ(answers(region, crossings), c.expected);
  }
  HARFilter har;
  har.setup(settingsOf(R"({"har_events": {"fall": {"cooldown": 1000}}})"));
  // "run" falls back to a cooldown of 0, so events only 1 apart both pass. The expected vector
  // stands in parentheses because the macro would otherwise split it at its commas.
  EXPECT_EQ(answers(har, {actionAt("run", 0), actionAt("run", 1), identification("p", 0)}),
            (std::vector<bool>{true, true, true}))
      << "no cooldown for run; other kinds pass";
  EXPECT_THROW(har.setup(settingsOf("{}")), std::out_of_range);
}

TEST(EventFiltersTest, RegionCooldownPerNameAndKind) {
  RegionFilter filter;
  filter.setup(settingsOf(
      R"({"region_events": {"roi_crossing": {"cooldown": 1000}, "line_crossing": {"cooldown": 1000}}})"));
  // "Gate" has another name and the line crossing another table, so both pass close to the first
  // event. The second roi crossing at "Door" comes 30 after the first and is refused. The hide
  // control event has a trigger source too but is not a crossing, so it passes.
  EXPECT_EQ(answers(filter, {crossing(true, "in", "Door", 0), crossing(true, "in", "Gate", 10),
                             crossing(false, "in", "Door", 20), crossing(true, "in", "Door", 30),
                             hideControl()}),
            (std::vector<bool>{true, true, true, false, true}));
  // Unlike the action filter, this one accepts settings without its group and then works with a
  // cooldown of 0.
  RegionFilter open;
  open.setup(settingsOf("{}"));
  EXPECT_EQ(answers(open, {crossing(true, "in", "Door", 0), crossing(true, "in", "Door", 1)}),
            (std::vector<bool>{true, true}));
}

TEST(EventFiltersTest, DirectionAndSizePerCrossingKind) {
  RoiDirectionFilter direction;
  // Only one switch is given: "enable_out" falls back to true, and the line crossings keep their
  // defaults because their group is missing.
  direction.setup(settingsOf(R"({"region_events": {"roi_crossing": {"enable_in": false}}})"));
  // Only the roi crossing going "in" is refused; a missing or unknown direction is not judged.
  EXPECT_EQ(answers(direction, {crossing(true, "in"), crossing(true, "out"), crossing(false, "in"),
                                crossing(true, ""), crossing(true, "sideways"), hideControl()}),
            (std::vector<bool>{false, true, true, true, true, true}));

  RoiSizeFilter size;
  // Limits are given for line crossings alone, so roi crossings are held to the default range of 0
  // to 1.
  size.setup(settingsOf(R"({"region_events": {"line_crossing": {
      "min_relative_object_width": 0.25, "max_relative_object_width": 0.5,
      "min_relative_object_height": 0.25, "max_relative_object_height": 0.5}}})"));
  struct Case {
    bool roi;
    double w, h;
    bool pass;
  };
  // The first two cases sit exactly on the limits and pass; 0.25 and 0.5 have exact binary values,
  // so rounding cannot tip the comparison. The next four each break one limit, and the last two
  // test the defaults.
  const Case kCases[] = {
      {false, 0.25, 0.25, true}, {false, 0.5, 0.5, true},  {false, 0.51, 0.3, false},
      {false, 0.2, 0.3, false},  {false, 0.3, 0.6, false}, {false, 0.3, 0.2, false},
      {true, 1.0, 0.0, true},    {true, 1.01, 0.5, false},
  };
  for (const Case& c : kCases) {
    Event e = crossing(c.roi, "in", "Door", 0, c.w, c.h);
    EXPECT_EQ(size.checkEvent(e), c.pass) << c.roi << " " << c.w << " x " << c.h;
  }
  Event hide = hideControl();
  EXPECT_TRUE(size.checkEvent(hide));
}

// Holds a process that can be handed to the filter, with its end time and finalised state chosen
// by the test.
struct LostPerson {
  std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);
  std::shared_ptr<HumanProcess> human;
  LostPerson(uint64_t end, bool finalised) {
    human = std::make_shared<HumanProcess>(counter, end, "s", "n");
    // Set by hand, because the filter ignores a process that is not finalised.
    human->finalized = finalised;
  }
};

// The "non_identification" group is empty and so counts as off, yet the filter is on because
// "identification" is enabled.
constexpr const char* kSamePerson = R"({"face_events": {"identification": {"enable": true,
    "same_human_identification_cooldown_interval": 10000}, "non_identification": {}}})";

TEST(EventFiltersTest, SamePersonCooldown) {
  IdentificationFilter filter;
  filter.setup(settingsOf(kSamePerson));
  LostPerson p(50000, true);
  // Copied beforehand, since the pointer is empty once the process has been handed over.
  const std::string id = p.human->id;
  auto handed = p.human;
  filter.addHumanProcess(std::move(handed));
  EXPECT_FALSE(handed);
  // At 55000 the person ended 5000 ago, within the cooldown of 10000, so both identification kinds
  // are refused for this id. Another id and an event of another kind pass.
  EXPECT_EQ(answers(filter, {identification(id, 55000), identification("other", 55000),
                             identification(id, 55000, false), crossing(true, "in")}),
            (std::vector<bool>{false, true, false, true}));
  // The first event is 11000 after the end and removes the person, so the second passes although
  // 55000 was refused before. Swapping the two would change the answers.
  EXPECT_EQ(answers(filter, {identification(id, 61000), identification(id, 55000)}),
            (std::vector<bool>{true, true}))
      << "pruned at 61000, so gone for good";

  // The end time lies 1000 before the event, well within the cooldown, so only the missing
  // finalised state can explain the pass.
  LostPerson running(50000, false);
  const std::string runningId = running.human->id;
  filter.addHumanProcess(std::move(running.human));
  Event soon = identification(runningId, 51000);
  EXPECT_TRUE(filter.checkEvent(soon)) << "not finalised, not kept";

  IdentificationFilter off;
  // Both groups are present but empty, which leaves the interval at 0 and the filter off.
  off.setup(settingsOf(R"({"face_events": {"identification": {}, "non_identification": {}}})"));
  LostPerson q(50000, true);
  const std::string qId = q.human->id;
  off.addHumanProcess(std::move(q.human));
  Event again = identification(qId, 50001);
  EXPECT_TRUE(off.checkEvent(again)) << "cooldown 0 keeps nothing";
}

// Either group may stand alone. With "identification" the person is kept and the repeat refused;
// with "non_identification" alone there is no interval, so nothing is kept.
TEST(EventFiltersTest, SamePersonWithOneGroupOnly) {
  struct Case {
    const char* settings;
    bool keeps;
  };
  const Case kCases[] = {
      {R"({"face_events": {"identification": {"enable": true,
           "same_human_identification_cooldown_interval": 10000}}})",
       true},
      {R"({"face_events": {"non_identification": {"enable": true}}})", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.settings);
    IdentificationFilter filter;
    // An assertion that ends the test, because the checks after it mean nothing if setup threw.
    ASSERT_NO_THROW(filter.setup(settingsOf(c.settings)));
    LostPerson p(50000, true);
    const std::string id = p.human->id;
    filter.addHumanProcess(std::move(p.human));
    Event e = identification(id, 51000);
    // A kept person turns the event 1000 after the end into a repeat, so the answer is the
    // opposite of `keeps`.
    EXPECT_EQ(filter.checkEvent(e), !c.keeps);
  }
  IdentificationFilter filter;
  // The "face_events" group itself remains required.
  EXPECT_THROW(filter.setup(settingsOf("{}")), std::out_of_range);
}

}  // namespace event_filters_test
