#include "processes/region_processes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process_frames.h"
#include "processes/activity_processes.h"
#include "processes/tracked_processes.h"
#include "vud/testing/expect_throw.h"

namespace region_processes_test {

using process_testing::arrayOf;
using process_testing::Context;
using process_testing::documentWithId;
using process_testing::presenceRecord;
using vud::data::processes::__ActionRecognitionProcess;
using vud::data::processes::__TriggerCrossingProcess;
using vud::data::processes::BodyProcess;
using vud::data::processes::DataAdapter;
using vud::data::processes::ExternalProcess;
using vud::data::processes::kNoFrame;
using vud::data::processes::PresenceProcess;
using vud::data::processes::ProcessBase;
using vud::data::processes::Settings;

constexpr uint64_t kT0 = 1700000000000ULL;

std::string iso(uint64_t ms) {
  vud::utils::timestamp::TimestampISOContainer t(ms);
  return t.toISO();
}

// A body that owns the region sub-records under test.
struct RegionOwner {
  std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);
  std::shared_ptr<BodyProcess> body = std::make_shared<BodyProcess>(counter, kT0);

  void apply(const Context& records) {
    body->processPresences(body, records, Context(), kT0, cv::Rect());
  }
};

TEST(RegionProcessesTest, RecordsOfOneUuidFollowOneStay) {
  RegionOwner owner;
  owner.apply(arrayOf({presenceRecord("p-1", kT0 + 10, kT0 + 10, 1, 1, false, "r1")}));
  ASSERT_EQ(owner.body->presences.size(), 1u);
  const auto stay = owner.body->presences.at("p-1");
  EXPECT_FALSE(stay->inReported);
  EXPECT_FALSE(stay->outReported);
  owner.apply(arrayOf({presenceRecord("p-1", kT0 + 99, kT0 + 20, 1, 2, false, "r9")}));
  owner.apply(arrayOf({presenceRecord("p-1", kT0 + 99, kT0 + 30, 1, 3, true, "r9")}));

  ASSERT_EQ(owner.body->presences.size(), 1u);
  EXPECT_EQ(owner.body->presences.at("p-1"), stay) << "the same sub-record all along";
  EXPECT_TRUE(stay->finalized);
  EXPECT_EQ(stay->frameBegin, 1u);
  EXPECT_EQ(stay->frameEnd, 3u);
  EXPECT_EQ(stay->polygon.size(), 3u);
  EXPECT_TRUE(stay->valid()) << "it shares its owner's counter";

  const Context d = stay->contextualize();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].at("type").get<std::string>(), "action");
  EXPECT_EQ(d[0].at("id").get<std::string>(), "p-1");
  EXPECT_EQ(d[0].at("action").get<std::string>(), "roi_presence");
  EXPECT_EQ(d[0].at("time_interval")[0].get<std::string>(), iso(kT0 + 10)) << "first begin";
  EXPECT_EQ(d[0].at("time_interval")[1].get<std::string>(), iso(kT0 + 30)) << "last end";
  EXPECT_TRUE(d[0].at("finalized").get<bool>());
  EXPECT_EQ(d[0].at("parent").get<std::string>(), owner.body->process_uuid);
  EXPECT_EQ(d[0].at("object").at("class").get<std::string>(), "roi");
  EXPECT_EQ(d[0].at("object").at("id").get<std::string>(), "r1") << "the first record names it";
  EXPECT_EQ(d[0].at("object").at("name").get<std::string>(), "name r1");
  EXPECT_FALSE(d[0].contains("frame_interval")) << "sub-records have no settings";
}

TEST(RegionProcessesTest, CrossingsAreMadeOnlyWhenComplete) {
  RegionOwner owner;
  owner.apply(arrayOf({presenceRecord("c-out", kT0, kT0 + 5, 1, 1, false, "t1", "out"),
                       presenceRecord("c-in", kT0, kT0 + 8, 1, 2, true, "t1", "in")}));
  EXPECT_TRUE(owner.body->presences.empty()) << "a record with a direction is no stay";
  ASSERT_EQ(owner.body->crossings.size(), 1u) << "an open crossing makes nothing";
  const auto crossing = owner.body->crossings.at("c-in");
  EXPECT_TRUE(crossing->finalized);
  EXPECT_FALSE(crossing->reported);

  const Context d = crossing->contextualize()[0];
  EXPECT_EQ(d.at("direction").get<std::string>(), "in");
  EXPECT_EQ(d.at("action").get<std::string>(), "trigger_crossing");
  EXPECT_EQ(d.at("object").at("class").get<std::string>(), "trigger");
  EXPECT_EQ(d.at("object").at("id").get<std::string>(), "t1");
  EXPECT_EQ(d.at("object").at("name").get<std::string>(), "name t1");
  EXPECT_TRUE(d.at("finalized").get<bool>());
}

TEST(RegionProcessesTest, TwoRegionsAreDocumentedInUuidOrder) {
  RegionOwner owner;
  owner.apply(arrayOf({presenceRecord("b-uuid", kT0, kT0, 4, 4, false, "r2"),
                       presenceRecord("a-uuid", kT0, kT0, 4, 4, false, "r1"),
                       presenceRecord("c-uuid", kT0, kT0, 4, 4, true, "t", "in")}));
  const Context documents = owner.body->contextualize();
  ASSERT_EQ(documents.size(), 4u);
  EXPECT_EQ(documents[0].at("id").get<std::string>(), owner.body->process_uuid);
  EXPECT_EQ(documents[1].at("id").get<std::string>(), "a-uuid");
  EXPECT_EQ(documents[2].at("id").get<std::string>(), "b-uuid");
  EXPECT_EQ(documents[3].at("id").get<std::string>(), "c-uuid") << "crossings after stays";
}

TEST(RegionProcessesTest, RegionIdentifierIsRandomUntilTheFirstUpdate) {
  RegionOwner owner;
  const auto stay = std::make_shared<PresenceProcess>(owner.body, "p-1",
                                                      std::vector<cv::Point_<float>>{}, kT0);
  EXPECT_EQ(stay->id.size(), 36u);
  EXPECT_EQ(stay->className, "roi");
  EXPECT_EQ(stay->parent.lock(), owner.body);
  stay->update(presenceRecord("p-1", kT0, kT0 + 1, 1, 1, false, "region-7"), DataAdapter());
  EXPECT_EQ(stay->id, "region-7");
  EXPECT_EQ(stay->name, "name region-7");
}

TEST(RegionProcessesTest, SubRecordsOfAGoneOwner) {
  std::shared_ptr<PresenceProcess> stay;
  {
    RegionOwner owner;
    owner.apply(arrayOf({presenceRecord("p-1", kT0, kT0, 1, 1, false, "r1")}));
    stay = owner.body->presences.at("p-1");
  }
  const Context d = stay->contextualize()[0];
  EXPECT_FALSE(d.contains("parent")) << "no parent left to name";
  EXPECT_FALSE(stay->valid());
}

TEST(RegionProcessesTest, MalformedRecordsFailAfterTheEarlierOnes) {
  RegionOwner owner;
  Context bad = presenceRecord("p-2", kT0, kT0, 1, 1, false, "r1");
  bad["finalised"] = std::string("yes");
  const Context records =
      arrayOf({presenceRecord("p-1", kT0, kT0, 1, 1, false, "r1"), bad});
  EXPECT_THROW(owner.apply(records), std::runtime_error);
  EXPECT_EQ(owner.body->presences.size(), 1u) << "the first record stays applied";
}

TEST(ExternalProcessTest, ReportsReplaceTheWholeState) {
  auto counter = std::make_shared<unsigned int>(0);
  auto external = std::make_shared<ExternalProcess>(counter, "ext-1", "stream-1");
  EXPECT_EQ(external->contextualize()[0].at("object").at("class").get<std::string>(), "media");

  auto report = [](bool finalized, uint64_t begin) {
    Context c;
    Context& e = c["external_process_data"];
    e["internal_begin"] = uint64_t{11};
    e["internal_end"] = uint64_t{22};
    e["duration"] = uint64_t{33};
    e["begin"] = begin;
    e["end"] = kT0 + 500;
    e["finalized"] = finalized;
    e["repeats"] = true;
    e["process_class"] = std::string("door");
    e["process_name"] = std::string("opened");
    return c;
  };
  external->update(report(true, kT0), DataAdapter());
  EXPECT_TRUE(external->contextualize()[0].at("finalized").get<bool>());
  external->update(report(false, kT0 + 100), DataAdapter());

  const Context d = external->contextualize()[0];
  EXPECT_FALSE(d.at("finalized").get<bool>()) << "a later report reopens the activity";
  EXPECT_EQ(d.at("type").get<std::string>(), "external");
  EXPECT_EQ(d.at("id").get<std::string>(), "ext-1");
  EXPECT_EQ(d.at("time_interval")[0].get<std::string>(), iso(kT0 + 100));
  EXPECT_EQ(d.at("time_interval")[1].get<std::string>(), iso(kT0 + 500));
  EXPECT_TRUE(d.at("repeats").get<bool>());
  EXPECT_EQ(d.at("duration").get<uint64_t>(), 33u);
  EXPECT_EQ(d.at("internal_time_interval")[0].get<uint64_t>(), 11u);
  EXPECT_EQ(d.at("internal_time_interval")[1].get<uint64_t>(), 22u);
  const Context& object = d.at("object");
  EXPECT_EQ(object.at("source").get<std::string>(), "stream-1");
  EXPECT_EQ(object.at("class").get<std::string>(), "door");
  EXPECT_EQ(object.at("name").get<std::string>(), "opened");
  EXPECT_EQ(object.at("id").get<std::string>().size(), 36u);
  EXPECT_FALSE(d.contains("source")) << "the source belongs to the object";

  Context missing = report(true, kT0);
  missing["external_process_data"].erase("repeats");
  EXPECT_THROW(external->update(missing, DataAdapter()), std::out_of_range);
}

TEST(ActionRecognitionProcessTest, StaysEndedAndTakesFramesOnlyWhenGiven) {
  RegionOwner owner;
  auto settings = std::make_shared<Settings>();
  settings->extra_verbose_processes_output = true;
  auto action = std::make_shared<__ActionRecognitionProcess>(owner.body, "act-1", "wave", kT0);
  action->contextualizeSettings = settings;
  EXPECT_TRUE(action->valid());

  auto record = [](uint64_t end, bool finalized) {
    Context r;
    r["time_interval"] = Context{kT0, end};
    r["finalized"] = finalized;
    return r;
  };
  action->update(record(kT0 + 40, true), DataAdapter());
  action->update(record(kT0 + 80, false), DataAdapter());
  Context d = action->contextualize()[0];
  EXPECT_TRUE(d.at("finalized").get<bool>()) << "an ended action stays ended";
  EXPECT_EQ(d.at("time_interval")[0].get<std::string>(), iso(kT0));
  EXPECT_EQ(d.at("time_interval")[1].get<std::string>(), iso(kT0 + 80));
  EXPECT_FALSE(d.contains("frame_interval")) << "no frame_time_interval, no frames";
  EXPECT_EQ(d.at("action").get<std::string>(), "wave");
  EXPECT_EQ(d.at("parent").get<std::string>(), owner.body->process_uuid);
  EXPECT_EQ(d.at("object").at("class").get<std::string>(), "body");

  Context framed = record(kT0 + 120, false);
  framed["frame_time_interval"] = Context{uint64_t{7}, uint64_t{9}};
  action->update(framed, DataAdapter());
  d = action->contextualize()[0];
  EXPECT_EQ(d.at("frame_interval")[0].get<uint64_t>(), 7u);
  EXPECT_EQ(d.at("frame_interval")[1].get<uint64_t>(), 9u);

  Context shortInterval = record(0, true);
  shortInterval["time_interval"] = Context{kT0};
  EXPECT_THROW(action->update(shortInterval, DataAdapter()), std::out_of_range);
  EXPECT_EQ(action->timeEnd.access(), kT0 + 120) << "nothing changes";
}

}  // namespace region_processes_test
