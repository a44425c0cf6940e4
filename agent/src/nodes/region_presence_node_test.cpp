// The region presence node on a real queue: tasks go into the node's inbox
// after a settings broadcast, so they are handled with those settings; what
// the node forwards and the error tasks are recorded from the queue.
#include "nodes/region_presence_node.h"

#include <gtest/gtest.h>

#include <opencv2/core/types.hpp>

#include <memory>
#include <string>
#include <vector>

#include "pipeline_rig.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"

namespace region_presence_node_test {

using node_testing::arrayOf;
using vud::data::JSONSerializer;
using vud::data::context::v2::Context;

// "internal_link" ties the gate to one of the node's links, so it must match the link name given
// to addInputOutputHandler.
Context gate(const char* kind, const char* id, const char* link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

// The whole settings with `ownJson` as the node's entry.
Context settingsWith(const char* ownJson) {
  // `ownJson` supplies only what a test cares about, usually "regions"; id and gates are added
  // here so that every broadcast is a complete description of the node.
  Context own = JSONSerializer::deserialize(ownJson);
  own["id"] = "roi";
  // One input and one output gate per link. The output gate ids are also the types the forwarded
  // tasks carry, which the fixture's recorder listens for and pass() checks.
  own["gates"] = arrayOf(
      {gate("in", "g.track", "tracking_inout"), gate("out", "out.tracking", "tracking_inout"),
       gate("in", "g.lost", "lost_inout"), gate("out", "out.lost", "lost_inout")});
  Context relations;
  // Connects the input gates to the task types pass() builds from "in." and the link name; a
  // changed name here must be changed there too.
  relations["g.track"] = arrayOf({Context("in.tracking")});
  relations["g.lost"] = arrayOf({Context("in.lost")});
  Context settings = node_testing::compiledSettings({own}, relations);
  settings["log_params"]["traces"]["enabled"] = false;
  return settings;
}

// An empty `box` leaves the object without a "bbox" key, because the key is first created by the
// push in the loop.
Context object(int64_t id, const char* cls, std::vector<double> box) {
  Context o{{"id", id}, {"class", cls}};
  for (double v : box) o["bbox"].push_back(v);
  return o;
}

// A box whose centre is (x, y) and whose bottom edge is at y + 0.1.
Context at(int64_t id, const char* cls, double x, double y) {
  return object(id, cls, {x - 0.05, y - 0.1, x + 0.05, y + 0.1});
}

// Frames are 40 ms apart, so frame 3 is stamped 1000 + 40 * 3 = 1120. The frame index is what a
// presence record later shows as the start of its "frame_interval".
Context taskOf(unsigned long frame, std::vector<Context> objects) {
  Context task;
  task["timestamp_millisec"] = 1000 + 40 * frame;
  task["camera_frame_data"]["frame_index"] = frame;
  task["camera_frame_data"]["crop_rect"] = cv::Rect_<int>(0, 0, 1280, 720);
  task["stream_uuid"] = "stream-1";
  task["objects"] = arrayOf(std::move(objects));
  return task;
}

// The band x in [0.4, 0.6), y in [0.2, 0.8) as a region with `more` inside.
std::string band(const std::string& id, const std::string& more = "") {
  // The id doubles as the region's name. `more` is a bare run of JSON members without braces, and
  // the comma before it is added only when there is something to add.
  return R"({"id": ")" + id + R"(", "name": ")" + id +
         R"(", "points": [{"x": 0.4, "y": 0.2}, {"x": 0.6, "y": 0.2}, {"x": 0.6, "y": 0.8},
                          {"x": 0.4, "y": 0.8}])" +
         (more.empty() ? "" : ", " + more) + "}";
}

// A JSON fragment meant for the `more` argument of band(), not a document that parses by itself.
const char* const kBody = R"("classes": [{"class": "body", "reduction_kind": "BBOX_CENTER"}])";

// Runs the node as a worker on a live queue: a test calls settle() to broadcast settings, then
// pass() for one task at a time, and inspects the forwarded task. Error tasks are read through the
// rig and log lines through the capture.
class RegionPresenceNodeTest : public ::testing::Test {
 protected:
  // The node starts from settings without regions; each test then broadcasts its own.
  RegionPresenceNodeTest() : rig(settingsWith("{}")) {
    // The recorder joins the queue before the node does, so it is in place for the first forwarded
    // task.
    outputs = node_testing::addRecorder(rig.queue, {"out.tracking", "out.lost"});
    GenericHandlerConstructor description = getUniversalRoiHandlerNodeConstructor();
    // Must equal the "id" set in settingsWith(), which is how the node's entry is told apart in
    // the settings.
    description.nodeDescription["node_identifier"] = "roi";
    node = description.makeHandler(rig.queue, rig.logger, rig.paths);
    rig.queue->addWorker(node);
  }

  void settle(const std::string& ownJson) { rig.feed.publish(settingsWith(ownJson.c_str())); }

  // Hands the task to the node's link ("tracking" or "lost") and returns what
  // the node forwarded.
  Queue::Task pass(const std::string& link, Context payload) {
    Queue::Task task(std::move(payload));
    task.type = "in." + link;
    node->pushTask(std::move(task));
    // The recorder collects both links in one list, so the count runs over both as well: the third
    // call waits for 3 tasks and reads index 2. This holds only while tasks are handed over one by
    // one through this method.
    const std::size_t count = ++handed;
    // Throwing ends the test with a clear message; going on would index past the recorded tasks.
    if (!outputs->waitForCount(count)) throw std::runtime_error("the node forwarded nothing");
    Queue::Task out = outputs->received().at(count - 1);
    EXPECT_EQ(out.type, "out." + link);
    return out;
  }

  // The region ids of the object's records, in order ("-" when it has none).
  static std::vector<std::string> regionsOf(const Context& task, long index) {
    const Context& o = task.at("objects")[index];
    // "-" means that the "presence" key is absent, which differs from an empty array: that would
    // give an empty list. A "!" after an id marks a finalised record.
    if (!o.contains("presence")) return {"-"};
    std::vector<std::string> ids;
    for (const Context& record : o.at("presence"))
      ids.push_back(record.at("object").at("id").as<std::string>() +
                    (record.at("finalised").as<bool>() ? "!" : ""));
    return ids;
  }

  static std::string uuidOf(const Context& task, long index, long record) {
    return task.at("objects")[index].at("presence")[record].at("process_uuid").as<std::string>();
  }

  // Declared before the rig because members are built in this order and destroyed in reverse, so
  // the capture outlives the rig and sees what it logs from the start.
  queue_testing::LogCapture capture;
  node_testing::PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> outputs;
  std::shared_ptr<QueueWorkerBase> node;
  std::size_t handed = 0;
};

using Ids = std::vector<std::string>;

TEST_F(RegionPresenceNodeTest, WithoutRegionsTasksPassUnchanged) {
  settle("{}");
  const Context tracking = taskOf(1, {at(1, "body", 0.5, 0.5)});
  Queue::Task out = pass("tracking", tracking);
  // Compared as serialized text, so any key added to or changed in the objects would show.
  EXPECT_EQ(JSONSerializer::serialize(out.at("objects")),
            JSONSerializer::serialize(tracking.at("objects")));
  out = pass("lost", taskOf(2, {at(1, "body", 0.5, 0.5)}));
  EXPECT_EQ(regionsOf(out, 0), Ids{"-"});
}

TEST_F(RegionPresenceNodeTest, ClassEntriesRegionsAndTheUndefinedClass) {
  // The band spans y from 0.2 to 0.8. Object 1 has its centre at 0.15, above the band, but its
  // bottom edge at 0.25, inside; object 6 has its centre at 0.75, inside, but its bottom edge at
  // 0.85, outside. Each therefore tells the two reduction kinds apart.
  settle(R"({"regions": [)" +
         band("ab", R"("classes": [{"class": "a", "reduction_kind": "BBOX_BOTTOM_CENTER"},
                                    {"class": "b", "reduction_kind": "BBOX_CENTER"}])") +
         ", " + band("second", kBody) + ", " +
         band("plain", R"("target_class": "body", "reduction_kind": "BBOX_BOTTOM_CENTER")") + "]}");
  const Queue::Task out = pass(
      "tracking", taskOf(1, {
                                at(1, "a", 0.5, 0.15),  // only its bottom middle is inside
                                at(2, "b", 0.5, 0.15),  // its centre is outside
                                at(3, "b", 0.5, 0.5), at(4, "c", 0.5, 0.5), at(5, "body", 0.5, 0.5),
                                at(6, "@UNDEFINED@", 0.5, 0.75),  // centre in, bottom out
                            }));
  EXPECT_EQ(regionsOf(out, 0), Ids{"ab"});
  EXPECT_EQ(regionsOf(out, 1), Ids{"-"});
  EXPECT_EQ(regionsOf(out, 2), Ids{"ab"});
  EXPECT_EQ(regionsOf(out, 3), Ids{"-"});
  EXPECT_EQ(regionsOf(out, 4), Ids{"second"}) << "a region without classes ignores body";
  EXPECT_EQ(regionsOf(out, 5), Ids{"plain"}) << "judged by its centre";

  // The same detectors close the presences of the lost-tracks task.
  const Queue::Task lost = pass(
      "lost", taskOf(2, {Context{{"id", 1}, {"class", "a"}}, Context{{"id", 4}, {"class", "c"}},
                         Context{{"id", 6}, {"class", "@UNDEFINED@"}},
                         Context{{"id", 2}, {"class", "b"}}}));
  // The lost objects carry no box, only id and class, so the final records come from what the
  // detectors remember of the tracking task.
  EXPECT_EQ(regionsOf(lost, 0), Ids{"ab!"});
  EXPECT_EQ(regionsOf(lost, 1), Ids{"-"});
  EXPECT_EQ(regionsOf(lost, 2), Ids{"plain!"});
  EXPECT_EQ(regionsOf(lost, 3), Ids{"-"}) << "never inside";
}

TEST_F(RegionPresenceNodeTest, TwoRegionsOneObjectAndANewBroadcast) {
  const std::string two =
      R"({"regions": [)" + band("first", kBody) + ", " + band("second", kBody) + "]}";
  settle(two);
  Queue::Task out = pass("tracking", taskOf(1, {at(7, "body", 0.5, 0.5)}));
  EXPECT_EQ(regionsOf(out, 0), (Ids{"first", "second"}));
  const std::string before = uuidOf(out, 0, 0);
  out = pass("tracking", taskOf(2, {at(7, "body", 0.5, 0.5)}));
  // An unchanged uuid shows that the second frame continues the same presence and does not open
  // another.
  EXPECT_EQ(uuidOf(out, 0, 0), before);

  // The same settings again: the presences start anew, without final records.
  settle(two);
  out = pass("tracking", taskOf(3, {at(7, "body", 0.5, 0.5)}));
  EXPECT_EQ(regionsOf(out, 0), (Ids{"first", "second"}));
  EXPECT_NE(uuidOf(out, 0, 0), before);
  // The interval starts at frame 3, the first one seen by the rebuilt detectors, although the
  // object had been inside since frame 1.
  EXPECT_EQ(out.at("objects")[0].at("presence")[0].at("frame_interval")[0].get<unsigned long>(),
            3u);

  // The lost-tracks link closes both presences in the lost task itself.
  out = pass("lost", taskOf(4, {Context{{"id", 7}, {"class", "body"}}}));
  EXPECT_EQ(regionsOf(out, 0), (Ids{"first!", "second!"}));
  EXPECT_EQ(rig.errorTexts(), std::vector<std::string>{});
}

TEST_F(RegionPresenceNodeTest, TriggerRegionOfOneCornerIsRefusedAlone) {
  settle(R"({"regions": [)" + band("before", kBody) + R"(,
      {"id": "dot", "name": "dot", "points": [{"x": 0.5, "y": 0.5}], )" +
         kBody + R"(, "trigger_settings": {"direction": {"x": 1, "y": 0}}},)" +
         band("after", kBody) + "]}");
  // The error task arrives through the queue on its own time, so the texts are read only after
  // waiting for it.
  ASSERT_TRUE(rig.waitForErrors(1));
  EXPECT_EQ(rig.errorTexts(),
            std::vector<std::string>{
                "Region 'dot' is refused: a trigger region needs at least 2 corners, it has 1"});
  const auto lines = capture.matching("Region 'dot' is refused");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, boost::log::trivial::error);
  // rfind with position 0 is a "starts with" test: the logged line has a prefix that the error
  // task's text does not.
  EXPECT_EQ(lines[0].message.rfind("*", 0), 0u) << lines[0].message;

  // Outside at two sightings: the refused region would have thrown here.
  pass("tracking", taskOf(1, {at(7, "body", 0.1, 0.5)}));
  const Queue::Task out = pass("tracking", taskOf(2, {at(7, "body", 0.5, 0.5)}));
  // The neighbours on both sides of the refused region were built and kept their order in the
  // settings.
  EXPECT_EQ(regionsOf(out, 0), (Ids{"before", "after"}));
  EXPECT_EQ(rig.errorTexts().size(), 1u);
}

TEST_F(RegionPresenceNodeTest, FailingRegionIsReportedAndTheTaskGoesOn) {
  settle(R"({"regions": [)" + band("people", kBody) + ", " +
         band("cars", R"("classes": [{"class": "car", "reduction_kind": "BBOX_CENTER"}])") + ", " +
         band("late", kBody) + "]}");
  Context broken = object(3, "car", {});
  // Integers stored where the detector reads doubles; the Context does not convert them, so
  // reading the box throws.
  broken["bbox"] = Context{1, 1, 1, 1};  // not doubles
  Queue::Task out = pass("tracking", taskOf(1, {at(1, "body", 0.5, 0.5), at(2, "car", 0.5, 0.5),
                                                broken, at(4, "body", 0.5, 0.5)}));
  // Only "cars" stops at the broken object. The two "body" detectors, one before and one after it
  // in the list, still reach objects 1 and 4.
  EXPECT_EQ(regionsOf(out, 0), (Ids{"people", "late"}));
  EXPECT_EQ(regionsOf(out, 1), Ids{"cars"}) << "written before the failure, kept";
  EXPECT_EQ(regionsOf(out, 2), Ids{"-"});
  EXPECT_EQ(regionsOf(out, 3), (Ids{"people", "late"}));
  ASSERT_TRUE(rig.waitForErrors(1));
  // Only the start of the text is compared, since the end of the type mismatch message is left
  // open.
  EXPECT_EQ(rig.errorTexts()[0].rfind("Region 'cars' (class 'car') failed on a tracking task of "
                                      "stream 'stream-1': Context type mismatch: ",
                                      0),
            0u)
      << rig.errorTexts()[0];

  // A lost task that one region cannot read still closes the others' tracks.
  out = pass("lost", taskOf(2, {Context{{"id", "x"}, {"class", "car"}},
                                Context{{"id", 1}, {"class", "body"}}}));
  // The id "x" cannot be turned into a number, which makes "cars" throw at the first object, yet
  // object 1 is still closed by both other regions.
  EXPECT_EQ(regionsOf(out, 1), (Ids{"people!", "late!"}));
  ASSERT_TRUE(rig.waitForErrors(2));
  EXPECT_EQ(rig.errorTexts()[1],
            "Region 'cars' (class 'car') failed on a lost-tracks task of stream 'stream-1': "
            "(retype_as): Bad conversion error!");
  // One line per failing task, two in all, not one per object.
  EXPECT_EQ(capture.matching("Region 'cars' (class 'car') failed").size(), 2u);
}

}  // namespace region_presence_node_test
