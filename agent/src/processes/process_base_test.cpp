#include "processes/process_base.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process_frames.h"
#include "processes/activity_processes.h"
#include "processes/tracked_processes.h"
#include "vud/testing/expect_throw.h"

namespace process_base_test {

using process_testing::arrayOf;
using process_testing::Context;
using process_testing::positionPicture;
using process_testing::presenceRecord;
using process_testing::processFrame;
using vud::data::processes::__ActionRecognitionProcess;
using vud::data::processes::BodyProcess;
using vud::data::processes::DataAdapter;
using vud::data::processes::ExternalProcess;
using vud::data::processes::JointProcess;
using vud::data::processes::kNoFrame;
using vud::data::processes::normalizeBoundingBoxes;
using vud::data::processes::ObjectProcess;
using vud::data::processes::ProcessBase;
using vud::data::processes::Settings;

constexpr uint64_t kT0 = 1700000000123ULL;
constexpr const char* kT0Text = "2023-11-14T22:13:20.123000+00:00";
constexpr const char* kZeroText = "1970-01-01T00:00:00.000000+00:00";

// Switches as a handler would set them.
std::shared_ptr<Settings> settingsOf(bool anonymous, bool verbose, bool extraVerbose,
                                     bool numeric) {
  auto settings = std::make_shared<Settings>();
  settings->anonymous_mode = anonymous;
  settings->verbose_frame = verbose;
  settings->extra_verbose_processes_output = extraVerbose;
  settings->numeric_ids_allowed_in_processes = numeric;
  return settings;
}

Context objectAt(cv::Rect box, double confidence, long id) {
  Context object;
  object["__cv_bbox"] = box;
  object["confidence"] = confidence;
  object["id"] = id;
  return object;
}

Context firstDocument(ProcessBase& process) {
  const auto lock = process.getLocker();
  return process.contextualize()[0];
}

std::vector<std::string> interval(const Context& document) {
  return {document.at("time_interval")[0].get<std::string>(),
          document.at("time_interval")[1].get<std::string>()};
}

TEST(ProcessBaseTest, RecordsNeverUpdatedShowTheirConstructionState) {
  auto counter = std::make_shared<unsigned int>(0);
  const auto verbose = settingsOf(false, true, true, true);

  auto object = std::make_shared<ObjectProcess>(counter, kT0, "stream", "Gate", "car");
  object->contextualizeSettings = verbose;
  const Context tracked = firstDocument(*object);
  EXPECT_EQ(interval(tracked), (std::vector<std::string>{kT0Text, kT0Text}));
  EXPECT_FALSE(tracked.at("finalized").get<bool>());
  EXPECT_FALSE(tracked.contains("bbox")) << "no box before the first update";
  EXPECT_FALSE(tracked.contains("frame_interval")) << "no frame seen, even extra-verbose";
  EXPECT_FALSE(tracked.contains("best_shot"));
  EXPECT_EQ(tracked.at("type").get<std::string>(), "track");
  EXPECT_EQ(tracked.at("id").get<std::string>().size(), 36u) << "a fresh UUID";

  auto external = std::make_shared<ExternalProcess>(counter, "ext-1", "stream");
  external->contextualizeSettings = verbose;
  const Context outside = firstDocument(*external);
  EXPECT_EQ(outside.at("id").get<std::string>(), "ext-1");
  EXPECT_EQ(interval(outside), (std::vector<std::string>{kZeroText, kZeroText}));
  EXPECT_FALSE(outside.contains("frame_interval"));

  auto base = std::make_shared<ProcessBase>(counter, kT0);
  const Context plain = firstDocument(*base);
  EXPECT_EQ(plain.at("type").get<std::string>(), "");
  EXPECT_EQ(plain.size(), 4u) << "type, id, time_interval, finalized";
  vud::testing::expectThrowText<std::logic_error>([&] { base->deepCopyBase(); },
                                                  "Unimplemented ProcessBase::deepCopyBase");
}

TEST(ProcessBaseTest, FrameIndexesWidenTheInterval) {
  struct Case {
    std::vector<uint64_t> frames;
    uint64_t begin, end;
    const char* why;
  };
  const Case kCases[] = {
      {{}, kNoFrame, kNoFrame, "unset at first"},
      {{kNoFrame}, kNoFrame, kNoFrame, "an unset index changes nothing"},
      {{9}, 9, 9, "the first index sets both ends"},
      {{7, 5}, 5, 7, "an earlier index moves the begin"},
      {{7, kNoFrame, 8, 6, 7}, 6, 8, "each end moves outward only"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    ProcessBase process(std::weak_ptr<unsigned int>(), kT0);
    for (uint64_t f : c.frames) EXPECT_EQ(&process.updateFrameIndexes(f), &process);
    EXPECT_EQ(process.frameBegin, c.begin);
    EXPECT_EQ(process.frameEnd, c.end);
  }
}

TEST(ProcessBaseTest, SwitchesChooseTheOptionalMembers) {
  struct Case {
    std::shared_ptr<Settings> settings;
    std::string sourceName;
    std::string shownName;  // as the document carries it
    std::string source;
    bool bestShot, numericalId, sourceName_, frameInterval;
    const char* why;
  };
  const Case kCases[] = {
      {std::make_shared<Settings>(), "Gate", "Gate", "s", false, false, false, false,
       "handler defaults: anonymous"},
      {settingsOf(false, false, false, false), "Gate", "Gate", "s", true, false, false, false,
       "anonymous off shows the picture"},
      {settingsOf(true, false, false, true), "Gate", "Gate", "s", false, true, false, false,
       "numeric identifiers"},
      {settingsOf(true, true, false, false), "Gate", "Gate", "s", false, true, true, false,
       "verbose: numeric identifier and stream name"},
      {settingsOf(true, true, false, false), "Gate", "Gate", "", false, true, false, false,
       "verbose, but no source: no stream name"},
      {settingsOf(true, true, false, false), "rtsp://admin:p#w@127.0.0.1:554/live",
       "rtsp://admin:***@127.0.0.1:554/live", "s", false, true, true, false,
       "a camera's URL as the stream name: its password masked, as the document goes to peers"},
      {settingsOf(true, false, true, false), "Gate", "Gate", "s", false, false, false, true,
       "extra-verbose: frame interval"},
      {nullptr, "Gate", "Gate", "s", true, false, false, false,
       "no settings: every switch false, so the picture shows"},
  };
  const cv::Mat picture = positionPicture(64, 48);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    auto object = std::make_shared<ObjectProcess>(std::weak_ptr<unsigned int>(), kT0, c.source,
                                                  c.sourceName, "car");
    object->contextualizeSettings = c.settings;
    object->update(processFrame(kT0 + 40, 3, picture, arrayOf({objectAt({8, 8, 16, 16}, 0.9, 5)})),
                   DataAdapter());
    const Context d = firstDocument(*object);
    EXPECT_EQ(d.contains("best_shot"), c.bestShot);
    EXPECT_TRUE(d.contains("bbox")) << "the box shows whatever the switches";
    EXPECT_EQ(d.contains("numerical_id"), c.numericalId);
    EXPECT_EQ(d.contains("source_name"), c.sourceName_);
    EXPECT_EQ(d.contains("frame_interval"), c.frameInterval);
    EXPECT_EQ(d.at("source").get<std::string>(), c.source) << "the source always shows";
    if (c.numericalId) {
      EXPECT_EQ(d.at("numerical_id").get<int64_t>(), 5);
    }
    if (c.sourceName_) {
      EXPECT_EQ(d.at("source_name").get<std::string>(), c.shownName);
    }
    if (c.frameInterval) {
      EXPECT_EQ(d.at("frame_interval")[0].get<uint64_t>(), 3u);
      EXPECT_EQ(d.at("frame_interval")[1].get<uint64_t>(), 3u);
    }
  }
}

TEST(ProcessBaseTest, NumericalIdentifierOfBodiesAndSkeletonsFollowsTheSwitch) {
  const cv::Mat picture = positionPicture(64, 48);
  Context object = objectAt({0, 0, 8, 8}, 0.5, 4);
  object["bbox"] = Context{0.0, 0.0, 0.5, 0.5};
  object["_parent_bbox"] = Context{0.0, 0.0, 1.0, 1.0};
  const Context frame = processFrame(kT0, 1, picture, arrayOf({object}));
  for (bool numeric : {false, true}) {
    SCOPED_TRACE(numeric ? "numeric on" : "numeric off");
    auto body = std::make_shared<BodyProcess>(std::weak_ptr<unsigned int>(), kT0);
    auto joint = std::make_shared<JointProcess>(std::weak_ptr<unsigned int>(), kT0, "skeleton");
    for (ProcessBase* p : std::vector<ProcessBase*>{body.get(), joint.get()}) {
      p->contextualizeSettings = settingsOf(true, false, false, numeric);
      p->update(frame, DataAdapter());
      EXPECT_EQ(firstDocument(*p).contains("numerical_id"), numeric) << p->typeProvider();
    }
  }
}

TEST(ProcessBaseTest, EmptyObjectIdentifierLeavesOnlyTheClass) {
  auto object = std::make_shared<ObjectProcess>(std::weak_ptr<unsigned int>(), kT0, "s", "", "car");
  EXPECT_FALSE(object->id.empty()) << "made with a random identifier";
  object->id.clear();
  const Context d = firstDocument(*object);
  EXPECT_EQ(d.at("object").at("class").get<std::string>(), "car");
  EXPECT_FALSE(d.at("object").contains("id"));
}

TEST(ProcessBaseTest, ReleasedCounterInvalidatesRecordsWithoutChangingThem) {
  auto counter = std::make_shared<unsigned int>(0);
  const cv::Mat picture = positionPicture(64, 48);
  auto body = std::make_shared<BodyProcess>(counter, kT0);
  Context object = objectAt({0, 0, 8, 8}, 0.5, 4);
  object["presence"].push_back(presenceRecord("p-1", kT0, kT0 + 40, 1, 1, false, "r1"));
  body->update(processFrame(kT0 + 40, 1, picture, arrayOf({object})), DataAdapter());
  body->actions["a"] = std::make_shared<__ActionRecognitionProcess>(body, "a-1", "wave", kT0);
  auto external = std::make_shared<ExternalProcess>(counter, "ext-1", "s");

  const std::vector<ProcessBase*> records = {body.get(), body->presences.at("p-1").get(),
                                             body->actions.at("a").get(), external.get()};
  const Context before = body->contextualize();
  for (ProcessBase* p : records) EXPECT_TRUE(p->valid()) << p->process_uuid;
  counter.reset();
  for (ProcessBase* p : records) EXPECT_FALSE(p->valid()) << p->process_uuid;
  EXPECT_EQ(body->contextualize(), before);
}

TEST(ProcessBaseTest, LockIsRecursiveAndExcludesOtherThreads) {
  auto process = std::make_shared<ProcessBase>(std::weak_ptr<unsigned int>(), kT0);
  auto lock = process->getLocker();
  ASSERT_TRUE(lock.owns_lock());
  auto again = process->getLocker();
  EXPECT_TRUE(again.owns_lock());
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = process->mutex.try_lock(); }).join();
  EXPECT_FALSE(otherGotIt);
}

TEST(NormalizeBoundingBoxesTest, FractionsOfTheCropWithTheRightOffset) {
  struct Case {
    cv::Rect crop;
    bool hasModuleRect;
    cv::Rect moduleRect;
    cv::Rect box;
    std::vector<double> expected;
    const char* why;
  };
  const Case kCases[] = {
      {{0, 0, 640, 480}, false, {}, {64, 48, 320, 240}, {0.1, 0.1, 0.6, 0.6}, "whole frame"},
      {{100, 50, 200, 100}, false, {}, {0, 0, 100, 50}, {0.5, 0.5, 1.0, 1.0},
       "the crop's own position is the offset"},
      {{100, 50, 200, 100}, true, {20, 10, 50, 50}, {0, 0, 100, 50}, {0.1, 0.1, 0.6, 0.6},
       "a cut frame's position is the offset"},
      {{100, 50, 200, 100}, true, {0, 0, 0, 0}, {0, 0, 100, 50}, {0.5, 0.5, 1.0, 1.0},
       "an all-zero cut counts as none"},
      {{0, 0, 0, 480}, false, {}, {64, 48, 320, 240}, {}, "a crop without width: no box"},
      {{0, 0, 640, 0}, false, {}, {64, 48, 320, 240}, {}, "a crop without height: no box"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Context frame;
    frame["camera_frame_data"]["crop_rect"] = c.crop;
    if (c.hasModuleRect) frame["module_cropped_rect"] = c.moduleRect;
    const Context box = normalizeBoundingBoxes(c.box, frame);
    ASSERT_EQ(box.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_DOUBLE_EQ(box[static_cast<long>(i)].get<double>(), c.expected[i]) << i;
    }
  }
  vud::testing::expectThrowText<std::runtime_error>(
      [] { normalizeBoundingBoxes({}, Context()); }, "Context has no item camera_frame_data");
}

// A crop rectangle without area used to divide by zero: documents then
// carried non-finite boxes.
TEST(NormalizeBoundingBoxesTest, RecordsKeepTheirLastBoxWhenACropHasNoArea) {
  const cv::Mat picture = positionPicture(64, 48);
  auto body = std::make_shared<BodyProcess>(std::weak_ptr<unsigned int>(), kT0);
  Context broken = processFrame(kT0 + 40, 1, picture, arrayOf({objectAt({8, 8, 16, 16}, 0.5, 4)}));
  broken["camera_frame_data"]["crop_rect"] = cv::Rect(0, 0, 0, 0);

  body->update(broken, DataAdapter());
  EXPECT_EQ(body->rectHistory.size(), 1u) << "the box itself is still kept";
  EXPECT_FALSE(firstDocument(*body).contains("bbox")) << "nothing to normalise by yet";

  body->update(processFrame(kT0 + 80, 2, picture, arrayOf({objectAt({8, 8, 16, 16}, 0.5, 4)})),
               DataAdapter());
  const Context good = firstDocument(*body).at("bbox");
  broken["timestamp_millisec"] = kT0 + 120;
  body->update(broken, DataAdapter());
  const Context kept = firstDocument(*body).at("bbox");
  EXPECT_EQ(kept, good) << "the previous box stays";
  for (const Context& v : kept) EXPECT_TRUE(std::isfinite(v.get<double>()));
  EXPECT_EQ(body->rectHistory.size(), 3u);
}

}  // namespace process_base_test
