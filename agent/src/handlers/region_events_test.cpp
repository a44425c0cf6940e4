/*
 * Checks the box fractions on hand-made tasks, then drives whole records through frames and
 * compares the region events of each step. Subject builds a body, a skeleton or an object record
 * and repeats a handler's sequence: lock the record, update or finalize it, infer the events. The
 * stay and crossing helpers make the presence data that goes in, and describe() shortens the
 * events that come out to comparable strings. State builds up inside a Subject from step to step,
 * so the order of frames in a test matters.
 */
#include "handlers/region_events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "process_frames.h"
#include "processes/events.h"
#include "processes/human_process.h"
#include "processes/tracked_processes.h"
#include "vud/data/json_serializer.h"

namespace region_events_test {

using process_handlers::Context;
using process_testing::arrayOf;
using process_testing::presenceRecord;
using process_testing::processFrame;
namespace processes = vud::data::processes;
namespace events = vud::data::events;
using EventPointer = std::shared_ptr<events::BaseEvent>;

// A wrong size ends only this helper, before an element past the end is read; the calling test
// goes on.
void expectBox(const Context& box, const std::vector<double>& expected) {
  ASSERT_EQ(box.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(box[static_cast<long>(i)].get<double>(), expected[i], 1e-12) << "element " << i;
  }
}

// Holds the crop rectangle and nothing else, which is enough for normalizeBoundingBoxes, since it
// reads no picture.
Context frameWith(const cv::Rect_<int>& crop) {
  Context task;
  task["camera_frame_data"]["crop_rect"] = crop;
  return task;
}

TEST(RegionEventBoxes, NormalizeBoundingBoxesInCornerAndSizeForm) {
  const cv::Rect_<int> box(10, 20, 30, 40);
  // `withModule` keeps a missing module rectangle apart from one that is present and all zero.
  // Empty `corner` and `size` lists expect the empty Context.
  struct Case {
    cv::Rect_<int> crop;
    bool withModule;
    cv::Rect_<int> module;
    std::vector<double> corner;
    std::vector<double> size;
    const char* why;
  };
  // clang-format off
  const Case kCases[] = {
      {{0, 0, 100, 200}, false, {}, {0.1, 0.1, 0.4, 0.3}, {0.1, 0.1, 0.3, 0.2},
       "no module rectangle"},
      {{0, 0, 100, 200}, true, {5, 10, 50, 50}, {0.15, 0.15, 0.45, 0.35}, {0.15, 0.15, 0.3, 0.2},
       "offset by the module rectangle's position"},
      {{0, 0, 100, 200}, true, {0, 0, 0, 0}, {0.1, 0.1, 0.4, 0.3}, {0.1, 0.1, 0.3, 0.2},
       "an all-zero module rectangle offsets nothing"},
      {{50, 60, 100, 200}, false, {}, {0.1, 0.1, 0.4, 0.3}, {0.1, 0.1, 0.3, 0.2},
       "the crop's own position is no offset"},
      {{0, 0, 0, 200}, false, {}, {}, {}, "a crop without width gives no box"},
      {{0, 0, 100, 0}, true, {5, 10, 50, 50}, {}, {}, "a crop without height gives no box"},
  };
  // clang-format on
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Context task = frameWith(c.crop);
    if (c.withModule) task["module_cropped_rect"] = c.module;
    expectBox(process_handlers::normalizeBoundingBoxes(box, task, false), c.corner);
    expectBox(process_handlers::normalizeBoundingBoxes(box, task, true), c.size);
  }

  // The frame's errors reach the caller.
  EXPECT_THROW(process_handlers::normalizeBoundingBoxes(box, Context{{"x", 1}}, false),
               std::out_of_range);
  // The crop is valid here, so the error can only come from the module rectangle, which holds a
  // number.
  Context wrong = frameWith({0, 0, 100, 200});
  wrong["module_cropped_rect"] = 5;
  try {
    process_handlers::normalizeBoundingBoxes(box, wrong, false);
    ADD_FAILURE() << "a module rectangle that is not a box was read";
  } catch (const std::runtime_error& e) {
    // The message ends in the mangled name of cv::Rect_<int> under the Itanium C++ ABI, so the
    // expected text is tied to compilers that use that scheme.
    EXPECT_EQ(std::string(e.what()), "Context type mismatch: N2cv5Rect_IiEE was requested");
  }
}

// --- Region events ---------------------------------------------------------------------

// 256 x 128 picture; the record's box and, for a skeleton, its body's box,
// both exact in binary fractions.
constexpr int kWidth = 256;
constexpr int kHeight = 128;
// As corners this is 0.25, 0.25, 0.375, 0.75 of the picture, so turning it into fractions and back
// to pixels loses nothing.
const cv::Rect_<int> kBox(64, 32, 32, 64);
// Differs from kBox in position and size, so a check can tell which of the two boxes an event was
// given.
const cv::Rect_<int> kParentBox(32, 16, 96, 96);

// Body and Skeleton hang under a person, Object stands alone; the tests about the person's last
// event leave Object out.
enum class Kind { Body, Skeleton, Object };

const char* nameOf(Kind kind) {
  switch (kind) {
    case Kind::Body:
      return "body under a person";
    case Kind::Skeleton:
      return "skeleton with its parent box";
    case Kind::Object:
      return "object process";
  }
  // Reached only for a value outside the enumerators; it gives the function a result on every
  // path.
  return "";
}

// Corner form [x1, y1, x2, y2], not position and size. The conversion to double comes before the
// division, which would otherwise cut every fraction to a whole number.
Context fractionsOf(const cv::Rect_<int>& r) {
  return Context{double(r.x) / kWidth, double(r.y) / kHeight, double(r.x + r.width) / kWidth,
                 double(r.y + r.height) / kHeight};
}

// One tracked record of a kind, updated frame by frame as its handler does,
// with the region events of each step.
class Subject {
 public:
  // The defaults suit most tests: with timeout 0 a stay raises "in" as soon as its end passes its
  // begin, and no region is listed for hide control.
  explicit Subject(Kind kind, uint64_t timeout = 0, std::set<std::string> hideControl = {})
      : kind(kind),
        hideControl(std::move(hideControl)),
        picture(process_testing::positionPicture(kWidth, kHeight)) {
    // One settings object for the record and, through it, the events, which lets a test switch a
    // setting after the events exist.
    settings = std::make_shared<events::details::UniversalContextualizeSettings>();
    owner.confidentInTimeout = timeout;
    owner.streamUuid = "cam1";
    switch (kind) {
      case Kind::Body: {
        auto body = std::make_shared<processes::BodyProcess>(counter, 1000);
        person = std::make_shared<processes::HumanProcess>(counter, 1000, "cam1", "Cam 1");
        // The link is made in both directions, from part to person here and from person to part in
        // the next line.
        body->parent = person;
        person->bodies.push_back(body);
        process = body;
        break;
      }
      case Kind::Skeleton: {
        auto body = std::make_shared<processes::BodyProcess>(counter, 1000);
        person = std::make_shared<processes::HumanProcess>(counter, 1000, "cam1", "Cam 1");
        body->parent = person;
        person->bodies.push_back(body);
        // The joint is the tracked record here. The Subject keeps no pointer of its own to the
        // body, which is reached through the person's list.
        auto joint = std::make_shared<processes::JointProcess>(counter, 1000, "skeleton17");
        joint->parent = body;
        body->joints["skeleton17"] = joint;
        process = joint;
        break;
      }
      case Kind::Object:
        process = std::make_shared<processes::ObjectProcess>(counter, 1000, "cam1", "Cam 1", "car");
        break;
    }
    process->contextualizeSettings = settings;
    // An object record has neither person nor list in its owner, so a `hideControl` argument has
    // no effect for that kind.
    if (person) {
      owner.person = person;
      // `this->` picks the member; the parameter of the same name has been moved from. The owner
      // keeps a bare pointer, so the Subject must stay in place while it is in use.
      owner.hideControlRegionIds = &this->hideControl;
    }
  }

  // A skeleton gets its own and its body's box as fractions, the other kinds get one box in
  // pixels. Both forms describe kBox, so the expected values are the same for every kind.
  Context object(Context presence) const {
    Context o{{"id", int64_t{7}}, {"confidence", 0.9}};
    if (kind == Kind::Skeleton) {
      o["bbox"] = fractionsOf(kBox);
      o["_parent_bbox"] = fractionsOf(kParentBox);
    } else {
      o["__cv_bbox"] = kBox;
    }
    // An empty Context leaves the member out altogether, which stands for a frame that says
    // nothing about regions.
    if (!presence.empty()) o["presence"] = std::move(presence);
    return o;
  }

  // The frame's second number is time / 100, the same scale that stay() uses, so time 1100 goes
  // with 11 in both.
  Context frame(uint64_t time, Context presence = Context()) const {
    return processFrame(time, time / 100, picture, arrayOf({object(std::move(presence))}));
  }

  // Updates the record with the frame, then infers.
  std::vector<EventPointer> see(uint64_t time, Context presence = Context()) {
    Context task = frame(time, std::move(presence));
    // Held over update and inference together, as the handlers do. It ends with the return, before
    // the events themselves are locked by describe().
    auto lock = process->getLocker();
    process->update(task, processes::DataAdapter());
    return process_handlers::inferRegionEvents(process, owner, task, time);
  }
  std::vector<EventPointer> lose(uint64_t time) {
    // The record is not updated from this frame. It is there because an "out" raised by the loss
    // still needs a picture and a crop rectangle.
    Context task = frame(time);
    auto lock = process->getLocker();
    // Finalizing makes an open stay's "out" due even when its end equals the record's, for
    // instance when both are 1100.
    process->tryFinalize(object(Context()));
    return process_handlers::inferRegionEvents(process, owner, task, time);
  }

  const Kind kind;
  // The owner points at this set, so it has to live as long as the owner does.
  std::set<std::string> hideControl;
  cv::Mat picture;
  // The default initialiser runs before the constructor's body, which already hands the counter to
  // every process it creates.
  std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);
  std::shared_ptr<events::details::UniversalContextualizeSettings> settings;
  std::shared_ptr<processes::HumanProcess> person;
  std::shared_ptr<processes::ProcessBase> process;
  process_handlers::RegionEventOwner owner;
};

// "roi:in:r1" / "crossing:in:l1" per event.
std::vector<std::string> describe(const std::vector<EventPointer>& made) {
  std::vector<std::string> out;
  for (const EventPointer& event : made) {
    // The event has a lock of its own, separate from the record's, and it is held while the
    // document is built.
    auto lock = event->getLocker();
    const Context d = event->contextualize();
    // The event type decides which member holds the data. For a type other than "roi" without
    // "crossing_data", at() throws and the test fails.
    const Context& data = d.at(event->type == "roi" ? "roi_data" : "crossing_data");
    out.push_back(event->type + ":" + data.at("direction").get<std::string>() + ":" +
                  data.at("uuid").get<std::string>());
  }
  return out;
}

// `key` names the sub-record and decides the order of events, while `region` becomes the event's
// uuid. Frames that repeat the key continue the same stay.
Context stay(uint64_t begin, uint64_t end, bool finalised = false, const std::string& key = "s1",
             const std::string& region = "r1") {
  return presenceRecord(key, begin, end, begin / 100, end / 100, finalised, region);
}
// Begin and end are equal and the record is already finalised; unlike a stay it carries a
// direction, which the event takes over.
Context crossing(const std::string& key, const std::string& line, const std::string& direction) {
  return presenceRecord(key, 1000, 1000, 10, 10, true, line, direction);
}

using Events = std::vector<std::string>;

TEST(RegionEvents, StaysAndCrossingsForEveryKind) {
  // A step: a frame at `time` with presence records, or the record's loss.
  struct Step {
    // Used as the frame's time and also as the date expected on each event of the step.
    uint64_t time;
    Context presence;
    // When set, the record is finalised instead of updated and `presence` is not read.
    bool lost;
    Events expected;
  };
  // The steps of a case run on one Subject, so each step builds on the flags left by those before
  // it.
  struct Case {
    const char* why;
    uint64_t timeout;
    std::vector<Step> steps;
  };
  // Some numbers behind the cases: begin 5000 and end 1000 count as 0, where an unsigned
  // subtraction would wrap to a huge value and pass 30000. A stay from 1000 to 1100 in the frame
  // at 1200 already has an end behind the record's, but it raises "in" first and "out" only at
  // 1300. A stay lost after 500 of the needed 2000 had no "in", so it gets no "out".
  const std::vector<Case> cases = {
      {"timeout 0: a one-frame stay never raises in; in once the end passes the begin",
       0,
       {{1000, arrayOf({stay(1000, 1000)}), false, {}},
        {1100, arrayOf({stay(1000, 1100)}), false, {"roi:in:r1"}},
        {1200, arrayOf({stay(1000, 1200)}), false, {}}}},
      {"timeout 2000: 2000 is not longer than 2000",
       2000,
       {{1000, arrayOf({stay(1000, 1000)}), false, {}},
        {3000, arrayOf({stay(1000, 3000)}), false, {}},
        {3100, arrayOf({stay(1000, 3100)}), false, {"roi:in:r1"}}}},
      {"timeout 30000: an end before the begin is no long stay, not a wrapped-round one",
       30000,
       {{1000, arrayOf({stay(5000, 1000)}), false, {}},
        {1100, arrayOf({stay(5000, 1100)}), false, {}}}},
      {"leaving after in: out with the first update of another time",
       0,
       {{1000, arrayOf({stay(1000, 1000)}), false, {}},
        {1100, arrayOf({stay(1000, 1100)}), false, {"roi:in:r1"}},
        {1200, arrayOf({stay(1000, 1100, true)}), false, {"roi:out:r1"}},
        {1300, Context(), false, {}}}},
      {"lost after in: out during the loss",
       0,
       {{1000, arrayOf({stay(1000, 1000)}), false, {}},
        {1100, arrayOf({stay(1000, 1100)}), false, {"roi:in:r1"}},
        {1100, Context(), true, {"roi:out:r1"}}}},
      {"lost before in was due: nothing",
       2000,
       {{1000, arrayOf({stay(1000, 1000)}), false, {}},
        {1500, arrayOf({stay(1000, 1500)}), false, {}},
        {1500, Context(), true, {}}}},
      {"in and out due in one call: in now, out at the next call",
       0,
       {{1000, arrayOf({stay(1000, 1000)}), false, {}},
        {1200, arrayOf({stay(1000, 1100)}), false, {"roi:in:r1"}},
        {1300, Context(), false, {"roi:out:r1"}}}},
      {"two crossings: in key order, each once",
       0,
       {{1000,
         arrayOf({crossing("c2", "l2", "in"), crossing("c1", "l1", "out")}),
         false,
         {"crossing:out:l1", "crossing:in:l2"}},
        {1100, arrayOf({crossing("c2", "l2", "in"), crossing("c1", "l1", "out")}), false, {}}}},
      {"region events before line events, whatever their keys",
       0,
       {{1000,
         arrayOf({crossing("a-cross", "l1", "in"), stay(900, 1000, false, "z-stay")}),
         false,
         {"roi:in:r1", "crossing:in:l1"}}}},
  };
  for (Kind kind : {Kind::Body, Kind::Skeleton, Kind::Object}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(nameOf(kind)) + ": " + c.why);
      // A fresh record for each case, so that no flags or box history carry over from the case
      // before.
      Subject subject(kind, c.timeout);
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = c.steps[i];
        const auto made =
            step.lost ? subject.lose(step.time) : subject.see(step.time, step.presence);
        // Compares the whole list, so a missing event, an extra one and a wrong order all fail.
        EXPECT_EQ(describe(made), step.expected);
        for (const EventPointer& event : made) {
          EXPECT_EQ(event->date.access(), step.time);
          // Compares pointers: the event must hold the record's own settings object, not an equal
          // copy.
          EXPECT_EQ(event->contextualizeSettings, subject.settings);
        }
      }
    }
  }
}

TEST(RegionEvents, HideControlRegionsRaiseInAtOnceAndBecomeThePersonsLastRegionEvent) {
  for (Kind kind : {Kind::Body, Kind::Skeleton}) {
    SCOPED_TRACE(nameOf(kind));
    // Regions and lines share one set, so a listed line is treated like a listed region. The
    // timeout of 5000 rules out a plain time-out for the stay of length 0 below.
    Subject subject(kind, 5000, {"r1", "l1"});
    const auto in = subject.see(1000, arrayOf({stay(1000, 1000)}));
    ASSERT_EQ(describe(in), Events{"roi:in:r1"});
    // The person must hold the very event that was returned, not another one with the same
    // content.
    EXPECT_EQ(subject.person->crossingEvent, in[0]);

    // Its out, a stay elsewhere and an outgoing crossing of a listed line
    // leave it.
    const auto later =
        subject.see(1100, arrayOf({stay(1000, 1000, true), stay(0, 6000, false, "s2", "r2"),
                                   crossing("c1", "l1", "out")}));
    // The stay in r1 ended at 1000 while the record is at 1100, so its "out" is due. The stay in
    // r2 lasted 6000, more than 5000, and raises "in" without being listed. Stays come in key
    // order, s1 before s2, and the crossing last.
    EXPECT_EQ(describe(later), (Events{"roi:out:r1", "roi:in:r2", "crossing:out:l1"}));
    EXPECT_EQ(subject.person->crossingEvent, in[0]);

    // The other stay's out comes too (it was not seen again).
    const auto entering = subject.see(1200, arrayOf({crossing("c2", "l1", "in")}));
    // The stay in r2 ends at 6000, which differs from the record's 1200, and that alone makes its
    // "out" due. The earlier "out" of r1 and crossing c1 are marked and do not return.
    ASSERT_EQ(describe(entering), (Events{"roi:out:r2", "crossing:in:l1"}));
    // An entering crossing of a listed line replaces the stay's event; index 1 is the crossing, as
    // it follows the stays.
    EXPECT_EQ(subject.person->crossingEvent, entering[1]);
  }
}

TEST(RegionEvents, EventDocumentsMemberByMember) {
  for (Kind kind : {Kind::Body, Kind::Skeleton, Kind::Object}) {
    SCOPED_TRACE(nameOf(kind));
    Subject subject(kind);
    // A stay of length 0 raises nothing yet, so the next frame brings the stay and the crossing in
    // one call.
    subject.see(1000, arrayOf({stay(1000, 1000)}));
    Context task = subject.frame(1100, arrayOf({stay(1000, 1100), crossing("c1", "l1", "in")}));
    // Only the position (8, 4) enters the expected values below; the size of 100 x 100 is not used
    // for the offset.
    task["module_cropped_rect"] = cv::Rect_<int>(8, 4, 100, 100);
    // Declared outside the block so that the events outlast the record's lock, which is released
    // before they are read.
    std::vector<EventPointer> made;
    {
      auto lock = subject.process->getLocker();
      subject.process->update(task, processes::DataAdapter());
      made = process_handlers::inferRegionEvents(subject.process, subject.owner, task, 1100);
    }
    // Must stop the test on a mismatch, because the loop below indexes arrays of two.
    ASSERT_EQ(made.size(), 2u);

    auto* object = dynamic_cast<processes::ObjectBase*>(subject.process.get());
    const char* dataKeys[] = {"roi_data", "crossing_data"};
    const char* types[] = {"roi", "crossing"};
    const char* regions[] = {"r1", "l1"};
    // Index 0 is the stay's event and index 1 the crossing's, which rests on stays being raised
    // first.
    for (std::size_t i = 0; i < made.size(); ++i) {
      SCOPED_TRACE(types[i]);
      auto lock = made[i]->getLocker();
      const Context d = made[i]->contextualize();
      EXPECT_EQ(d.at("type").get<std::string>(), types[i]);
      EXPECT_EQ(d.at("source").get<std::string>(), "cam1");
      const Context& data = d.at(dataKeys[i]);
      EXPECT_EQ(data.at("direction").get<std::string>(), "in");
      EXPECT_EQ(data.at("polygon").size(), 3u);
      EXPECT_NEAR(data.at("polygon")[0L].at("x").get<double>(), 0.1, 1e-6);
      EXPECT_EQ(data.at("uuid").get<std::string>(), regions[i]);
      EXPECT_EQ(data.at("name").get<std::string>(), std::string("name ") + regions[i]);
      EXPECT_EQ(data.at("object").at("class").get<std::string>(), object->className);
      EXPECT_EQ(data.at("object").at("id").get<std::string>(), object->id);
      // The source of the trigger is the region or line, while "object" above names the tracked
      // record.
      EXPECT_EQ(d.at("trigger_source").at("id").get<std::string>(), regions[i]);

      // Parents: the person first where there is one.
      const Context& parents = d.at("parents");
      // Index of the record's own link: 1 behind a person, 0 when there is none.
      std::size_t at = 0;
      if (subject.person) {
        ASSERT_EQ(parents.size(), 2u);
        EXPECT_EQ(parents[0L].at("id").get<std::string>(), subject.person->process_uuid);
        EXPECT_EQ(parents[0L].at("type").get<std::string>(), "human");
        at = 1;
      } else {
        ASSERT_EQ(parents.size(), 1u);
      }
      EXPECT_EQ(parents[static_cast<long>(at)].at("id").get<std::string>(),
                subject.process->process_uuid);
      EXPECT_EQ(parents[static_cast<long>(at)].at("type").get<std::string>(), object->className);

      // The picture: at least 16 x 16 around the box moved by the module
      // rectangle; the position picture tells where a pixel came from.
      const cv::Mat image = d.at("image").as<cv::Mat>();
      ASSERT_GE(image.cols, 16);
      ASSERT_GE(image.rows, 16);
      // The box is 32 x 64, already above the minimum, so its centre is expected at x = 8 + 64 +
      // 16 = 88 and y = 4 + 32 + 32 = 68. The first channel gives x and the second y; one pixel of
      // tolerance covers the rounding of the centre.
      const cv::Vec3b centre = image.at<cv::Vec3b>(image.rows / 2, image.cols / 2);
      EXPECT_NEAR(centre[0], 8 + kBox.x + kBox.width / 2, 1);
      EXPECT_NEAR(centre[1], 4 + kBox.y + kBox.height / 2, 1);

      // Boxes: corners from the record's box, size from its own box or,
      // for a skeleton, its body's.
      expectBox(d.at("image_bbox"), {double(8 + 64) / kWidth, double(4 + 32) / kHeight,
                                     double(8 + 96) / kWidth, double(4 + 96) / kHeight});
      // With the offset, a skeleton's size box is 40/256, 20/128, 96/256, 96/128, and that of the
      // other kinds 72/256, 36/128, 32/256, 64/128.
      const cv::Rect_<int> sized = kind == Kind::Skeleton ? kParentBox : kBox;
      // Each event class is cast to separately to reach its `objectBbox`, again by the fixed order
      // of the two events.
      const Context& objectBbox =
          i == 0 ? static_cast<events::RoiCrossingEvent&>(*made[i]).objectBbox
                 : static_cast<events::LineCrossingEvent&>(*made[i]).objectBbox;
      expectBox(objectBbox, {double(8 + sized.x) / kWidth, double(4 + sized.y) / kHeight,
                             double(sized.width) / kWidth, double(sized.height) / kHeight});

      EXPECT_TRUE(d.contains("original_image"));
      // Switched after the event was made: the setting is read when the document is built, not
      // when the event is created.
      subject.settings->enable_original_frame.store(false);
      EXPECT_FALSE(made[i]->contextualize().contains("original_image"));
      // Put back because both events share the settings; otherwise the second event would fail the
      // check for "original_image".
      subject.settings->enable_original_frame.store(true);
    }
  }
}

TEST(RegionEvents, BoxOutsideTheFrameStillMakesTheEventWithoutAPicture) {
  Subject subject(Kind::Body);
  subject.see(1000, arrayOf({stay(1000, 1000)}));
  Context task = subject.frame(1100, arrayOf({stay(1000, 1100)}));
  // Moves the box to (1064, 1032), far beyond the 256 x 128 picture, so there is nothing to cut.
  task["module_cropped_rect"] = cv::Rect_<int>(1000, 1000, 10, 10);
  auto lock = subject.process->getLocker();
  subject.process->update(task, processes::DataAdapter());
  const auto made = process_handlers::inferRegionEvents(subject.process, subject.owner, task, 1100);
  ASSERT_EQ(describe(made), Events{"roi:in:r1"});
  // Only the cut picture is missing. The event is still raised and described like any other.
  EXPECT_TRUE(static_cast<events::RoiCrossingEvent&>(*made[0]).image.empty());
}

TEST(RegionEvents, EventsStayDueUntilATaskCanGiveThemAndAZeroAreaCropIsFinite) {
  for (Kind kind : {Kind::Body, Kind::Skeleton, Kind::Object}) {
    SCOPED_TRACE(nameOf(kind));
    Subject subject(kind);
    subject.see(1000, arrayOf({stay(1000, 1000)}));
    Context task = subject.frame(1100, arrayOf({stay(1000, 1100), crossing("c1", "l1", "in")}));
    {
      auto lock = subject.process->getLocker();
      // The record is updated once and the inference then runs three times on that state, so the
      // events can only come from flags that were left unset.
      subject.process->update(task, processes::DataAdapter());
    }
    auto* regions = dynamic_cast<processes::SubprocessPresenceBase*>(subject.process.get());

    // Neither a task without the camera crop nor one without a picture can
    // give the events: nothing is marked.
    Context noCrop = task;
    // Replaces the whole member, so "crop_rect" is gone while the picture stays. The call gets as
    // far as the picture and fails at the boxes.
    noCrop["camera_frame_data"] = Context{{"frame_index", uint64_t{11}}};
    Context noImage = task;
    // Fails earlier than the other variant, when the picture is read. The two together cover a
    // throw on either side of the cutting.
    noImage.erase("image");
    for (Context* bad : {&noCrop, &noImage}) {
      // Any exception type will do; what counts here are the flags checked next.
      EXPECT_ANY_THROW(
          process_handlers::inferRegionEvents(subject.process, subject.owner, *bad, 1100));
      EXPECT_FALSE(regions->presences.at("s1")->inReported);
      EXPECT_FALSE(regions->crossings.at("c1")->reported);
    }

    // A crop without area: the events come, with no box rather than
    // non-finite ones.
    Context flat = task;
    // The rectangle is present but has no area, so this is not an error: both box forms come back
    // empty and the events are made.
    flat["camera_frame_data"]["crop_rect"] = cv::Rect_<int>(0, 0, 0, 0);
    const auto made =
        process_handlers::inferRegionEvents(subject.process, subject.owner, flat, 1100);
    // Both events arrive now, although two calls for the same frame failed before.
    ASSERT_EQ(describe(made), (Events{"roi:in:r1", "crossing:in:l1"}));
    EXPECT_TRUE(regions->presences.at("s1")->inReported);
    EXPECT_TRUE(regions->crossings.at("c1")->reported);
    for (const EventPointer& event : made) {
      auto lock = event->getLocker();
      Context d = event->contextualize();
      EXPECT_TRUE(d.at("image_bbox").empty());
      // The pictures are taken out so that the search below runs over the document's numbers and
      // texts and not over image data.
      d.erase("image");
      d.erase("original_image");
      const std::string json = vud::data::JSONSerializer::serialize(d);
      // A plain text search over the whole document: a name or class containing "nan" or "inf"
      // would also fail it, so such labels must not be used in this test.
      EXPECT_EQ(json.find("nan"), std::string::npos) << json;
      EXPECT_EQ(json.find("inf"), std::string::npos) << json;
    }
  }
}

// A person is a process too, so the call compiles, but the casts to the record's parts do not all
// succeed.
TEST(RegionEvents, RecordWithoutRegionPartsIsRefused) {
  auto person = std::make_shared<processes::HumanProcess>(std::make_shared<unsigned int>(0), 1000,
                                                          "cam1", "Cam 1");
  // Can stay empty, like the owner, because the parts are checked before either is read.
  Context task;
  try {
    process_handlers::inferRegionEvents(person, process_handlers::RegionEventOwner(), task, 1);
    // Reached only when the call returns without throwing.
    ADD_FAILURE() << "a person has no region parts";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Error getting important subfields of process");
  }
}

}  // namespace region_events_test
