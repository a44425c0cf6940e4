#include "face/coalesce_face_recognition_attributes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "direct_node.h"
#include "vud/testing/expect_throw.h"

namespace coalesce_face_recognition_attributes_test {

using Context = vud::data::context::v2::Context;
using vud::data::ContextPath;
using vud::spoilable_future::future_status;
using Track = cash::CoalescePromisedTrackData<long>;

ContextPath at(std::int64_t index, const std::string& kind) {
  return ContextPath() / ContextPath::StringEntry("objects") / ContextPath::IntegerEntry(index) /
         ContextPath::StringEntry(kind);
}

Context object(long id, bool ending = false) {
  Context o;
  o["id"] = id;
  o["is_about_to_end"] = ending;
  return o;
}

// A frame as the sample conversion leaves it: one object per id.
Context frame(const std::vector<long>& ids, std::uint64_t time = 100, bool lost = false) {
  Context f;
  f["timestamp_millisec"] = time;
  f["stream_uuid"] = std::string("track-stream");
  f["objects"].reserve(0);
  for (long id : ids) f["objects"].push_back(object(id, lost));
  if (lost) f["hashed_face_id"] = ids.front();
  return f;
}

// The requests' side of planted slots: the promise copies the recogniser
// and matcher would hold.
struct Requests {
  // Plants a slot of `kind` at objects/index and keeps its request copy.
  void plant(Context& content, std::int64_t index, const std::string& kind) {
    cash::ContextPromise promise;
    Context& slot = at(index, kind)[content];
    slot["future"] = promise.get_future();
    slot["promise"] = cash::ContextPromise(promise);
    content[kind == "template" ? "face_template_paths" : "face_match_result_paths"].push_back(
        at(index, kind));
    held.emplace_back(std::move(promise));
  }
  void fulfil(std::size_t slot, const std::string& value) { held.at(slot)->set_value(value); }
  // The request is given up: its state spoils once no copy is left.
  void abandon(std::size_t slot) { held.at(slot).reset(); }

  struct Held {
    explicit Held(cash::ContextPromise&& p) : promise(std::make_unique<cash::ContextPromise>(std::move(p))) {}
    cash::ContextPromise* operator->() { return promise.get(); }
    void reset() { promise.reset(); }
    std::unique_ptr<cash::ContextPromise> promise;
  };
  std::vector<Held> held;
};

Track templateData() {
  return Track({"face_template_paths", ContextPath() / ContextPath::__PreviousTag()},
               ContextPath() / ContextPath::StringEntry("template"));
}

const Track::CheckFunction kCheck = &Track::__videoworkerSamplifyTrackedCheckFunctor;

// --- The bookkeeping ----------------------------------------------------------------------

TEST(CoalescePromisedTrackData, ContentsWithoutSlotsAreLeftAlone) {
  Track data = templateData();
  for (Context content : {Context(), frame({1, 2})}) {
    const Context before = content;
    data.updateTracksData(content, kCheck);
    EXPECT_EQ(content, before);
  }
  EXPECT_TRUE(data.tracks.empty());

  Context bare;
  bare["timestamp_millisec"] = std::uint64_t{5};
  data.setCurrentTracksState(bare, kCheck);
  EXPECT_TRUE(bare.at("objects").empty());
  EXPECT_TRUE(data.tracks.empty());
}

TEST(CoalescePromisedTrackData, SlotsComeOutInListOrderAPendingOneHoldingNothingBack) {
  Track data = templateData();
  Requests requests;
  Context content = frame({10, 11, 10});
  requests.plant(content, 0, "template");
  requests.plant(content, 2, "template");
  requests.plant(content, 1, "template");
  data.updateTracksData(content, kCheck);

  EXPECT_FALSE(content.contains("face_template_paths"));
  for (const Context& o : content.at("objects")) {
    ASSERT_TRUE(o.contains("template"));
    EXPECT_TRUE(o.at("template").empty());
  }
  ASSERT_EQ(data.tracks.at(10).samples.size(), 2u);
  const Context& sample = data.tracks.at(10).samples.front().sample;
  EXPECT_FALSE(sample.contains("objects"));
  EXPECT_EQ(sample.at("timestamp_millisec").get<std::uint64_t>(), 100u);
  EXPECT_EQ(sample.at("object").at("id").get<long>(), 10);

  // Nothing ready: an empty Context, not an empty array.
  const Context none = data.checkFutures();
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.isArray());

  // Track 10's later sample is ready first and leaves alone.
  requests.fulfil(1, "second");
  Context out = data.checkFutures();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("object").at("template").get<std::string>(), "second");

  requests.fulfil(2, "eleven");
  requests.fulfil(0, "first");
  out = data.checkFutures();
  std::map<long, std::string> byTrack;
  for (const Context& s : out)
    byTrack[s.at("object").at("id").get<long>()] += s.at("object").at("template").get<std::string>();
  EXPECT_EQ(byTrack, (std::map<long, std::string>{{10, "first"}, {11, "eleven"}}));
  EXPECT_TRUE(data.checkFutures().empty());

  // Two slots of one track, both ready: list order.
  Track again = templateData();
  Requests more;
  Context pair = frame({7, 7});
  more.plant(pair, 1, "template");
  more.plant(pair, 0, "template");
  again.updateTracksData(pair, kCheck);
  more.fulfil(0, "listed-first");
  more.fulfil(1, "listed-second");
  out = again.checkFutures();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].at("object").at("template").get<std::string>(), "listed-first");
  EXPECT_EQ(out[1].at("object").at("template").get<std::string>(), "listed-second");
}

TEST(CoalescePromisedTrackData, SpoiledAndEarlyResultsGiveNothing) {
  Track data = templateData();
  Requests requests;
  Context content = frame({4, 5});
  requests.plant(content, 0, "template");
  requests.plant(content, 1, "template");
  // A result set before the slot arrived is not this sample's.
  requests.fulfil(1, "too early");
  content.at("objects")[0]["is_about_to_end"] = true;
  data.updateTracksData(content, kCheck);
  EXPECT_EQ(data.tracks.at(5).samples.front().future.status(), future_status::pending);

  requests.abandon(0);
  EXPECT_TRUE(data.checkFutures().empty());
  EXPECT_TRUE(data.tracks.at(4).samples.empty());
  EXPECT_TRUE(data.tracks.at(4).aboutToEnd);
  ASSERT_EQ(data.tracks.at(5).samples.size(), 1u);

  requests.fulfil(1, "in time");
  EXPECT_EQ(data.checkFutures()[0].at("object").at("template").get<std::string>(), "in time");
}

TEST(CoalescePromisedTrackData, MalformedContentsNameTheRequestedType) {
  struct Case {
    const char* what;
    void (*spoil)(Context&);
    const char* type;
  };
  const Case kCases[] = {
      {"list element", [](Context& c) { c["face_template_paths"][0] = "objects/0/template"; },
       "N3vud4data11ContextPathE"},
      {"promise", [](Context& c) { at(0, "template")[c]["promise"] = 1; },
       "N3vud16spoilable_future7promiseINS_4data7context2v27ContextELb1ELb1ELb1EEE"},
      {"future", [](Context& c) { at(0, "template")[c]["future"] = 1; },
       "N3vud16spoilable_future6futureINS_4data7context2v27ContextELb1ELb1ELb1EEE"},
      {"id", [](Context& c) { c["objects"][0]["id"] = 3; }, "l"},
      {"flag", [](Context& c) { c["objects"][0]["is_about_to_end"] = 1; }, "b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Track data = templateData();
    Requests requests;
    Context content = frame({1});
    requests.plant(content, 0, "template");
    c.spoil(content);
    vud::testing::expectThrowText<std::runtime_error>(
        [&] { data.updateTracksData(content, kCheck); },
        std::string("Context type mismatch: ") + c.type + " was requested");
  }
}

// --- The node -----------------------------------------------------------------------------

class CoalesceNode : public ::testing::Test {
 protected:
  CoalesceNode() { node.settle(R"({"stream_uuid": "node-stream"})"); }

  // Sent since the last call, as "link" or "link:<ids>" for lost notices
  // and result lists.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (; seen < node.sent.size(); ++seen) {
      const Queue::Task& task = node.sent[seen];
      std::string line = task.type;
      if (task.type == "delayed_lost") line += ":" + std::to_string(task.at("hashed_face_id").get<long>());
      for (const char* list : {"templates", "matches"}) {
        if (!task.contains(list)) continue;
        line += ":";
        for (const Context& s : task.at(list))
          line += std::to_string(s.at("object").at("id").get<long>());
      }
      out.push_back(line);
    }
    return out;
  }

  // A track frame of `ids` with a template and a match slot per object.
  Context planted(const std::vector<long>& ids, std::uint64_t time = 100) {
    Context f = frame(ids, time);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      requests.plant(f, static_cast<std::int64_t>(i), "template");
      requests.plant(f, static_cast<std::int64_t>(i), "match_result");
    }
    return f;
  }

  node_testing::DirectNode node{getCoalesceFaceRecognitionAttributesConstructor()};
  Requests requests;
  std::size_t seen = 0;
};

TEST_F(CoalesceNode, DisabledPassesEverythingAsItCame) {
  node.settle(R"({"enable_templates_generation": false})");
  const Context track = planted({1});
  node.push("tracks_inout", track);
  node.push("lost_in", frame({1}, 200, true));
  ASSERT_EQ(drain(), (std::vector<std::string>{"tracks_inout", "delayed_lost:1"}));
  const Context& passed = node.sent[0];
  EXPECT_TRUE(passed.contains("face_template_paths"));
  EXPECT_TRUE(passed.contains("face_match_result_paths"));
  EXPECT_TRUE(passed.at("objects")[0].at("template").contains("promise"));
  requests.fulfil(0, "t");
  node.push("tracks_inout", frame({1}));
  EXPECT_EQ(drain(), (std::vector<std::string>{"tracks_inout"}));
}

TEST_F(CoalesceNode, ALossWaitsForBothResultsOfItsTrack) {
  node.push("tracks_inout", planted({1}));
  EXPECT_EQ(drain(), (std::vector<std::string>{"tracks_inout"}));
  const Context& stripped = node.sent[0];
  EXPECT_FALSE(stripped.contains("face_template_paths"));
  EXPECT_TRUE(stripped.at("objects")[0].at("match_result").empty());

  node.push("lost_in", frame({1}, 150, true));
  EXPECT_TRUE(drain().empty());
  // Ready, but nothing leaves before the next task.
  requests.fulfil(0, "template-1");
  EXPECT_TRUE(drain().empty());
  node.push("tracks_inout", frame({2}));
  EXPECT_EQ(drain(), (std::vector<std::string>{"template_out:1", "tracks_inout"}));
  const Queue::Task& templates = node.sent[1];
  EXPECT_EQ(templates.at("stream_uuid").get<std::string>(), "node-stream");
  EXPECT_EQ(templates.at("templates")[0].at("stream_uuid").get<std::string>(), "track-stream");
  EXPECT_EQ(templates.at("templates")[0].at("object").at("template").get<std::string>(),
            "template-1");

  // The match is given up: the notice goes, after the task's results.
  requests.abandon(1);
  node.push("tracks_inout", planted({2}));
  requests.fulfil(2, "template-2");
  requests.fulfil(3, "match-2");
  node.push("tracks_inout", frame({2}));
  EXPECT_EQ(drain(), (std::vector<std::string>{"delayed_lost:1", "tracks_inout",
                                               "template_out:2", "match_result_out:2",
                                               "tracks_inout"}));
  EXPECT_EQ(node.sent[6].at("stream_uuid").get<std::string>(), "node-stream");
}

TEST_F(CoalesceNode, LossesLeaveAfterTheResultsAscendingAndReplaced) {
  // Never seen: released at once, behind the results of the same task.
  node.push("tracks_inout", planted({8}));
  requests.fulfil(0, "t8");
  requests.fulfil(1, "m8");
  drain();
  node.push("lost_in", frame({9}, 120, true));
  EXPECT_EQ(drain(), (std::vector<std::string>{"template_out:8", "match_result_out:8",
                                               "delayed_lost:9"}));

  node.push("tracks_inout", planted({5, 3}));
  drain();
  Context first = frame({5}, 130, true);
  first["mark"] = std::string("replaced");
  node.push("lost_in", first);
  Context second = frame({5}, 131, true);
  second["mark"] = std::string("kept");
  node.push("lost_in", second);
  node.push("lost_in", frame({3}, 132, true));
  EXPECT_TRUE(drain().empty());
  for (std::size_t slot = 2; slot < 6; ++slot) requests.fulfil(slot, "r");
  node.push("tracks_inout", frame({4}));
  const std::vector<std::string> sent = drain();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[2], "delayed_lost:3");
  EXPECT_EQ(sent[3], "delayed_lost:5");
  EXPECT_EQ(sent[4], "tracks_inout");
  EXPECT_EQ(node.sent[node.sent.size() - 2].at("mark").get<std::string>(), "kept");
}

TEST_F(CoalesceNode, ASettingsChangeSendsTheReadyResultsAndEveryHeldLoss) {
  node.push("tracks_inout", planted({6, 2}));
  node.push("lost_in", frame({6}, 150, true));
  node.push("lost_in", frame({2}, 150, true));
  drain();
  requests.fulfil(0, "t6");
  node.settle(R"({"stream_uuid": "node-stream"})");
  EXPECT_EQ(drain(), (std::vector<std::string>{"template_out:6", "delayed_lost:2",
                                               "delayed_lost:6"}));
  // The new state knows nothing of the old slots.
  requests.fulfil(1, "m6");
  node.push("tracks_inout", frame({6}));
  EXPECT_EQ(drain(), (std::vector<std::string>{"tracks_inout"}));
}

TEST_F(CoalesceNode, ALossHeldTooLongGoesWithTheNextTask) {
  node.push("tracks_inout", planted({1}, 1000));
  node.push("lost_in", frame({1}, 1000, true));
  node.push("tracks_inout", frame({2}, 6000));
  EXPECT_EQ(drain(), (std::vector<std::string>{"tracks_inout", "tracks_inout"}));
  EXPECT_EQ(node.logsAt(boost::log::trivial::debug), 0u);

  node.push("tracks_inout", frame({2}, 6001));
  EXPECT_EQ(drain(), (std::vector<std::string>{"delayed_lost:1", "tracks_inout"}));
  ASSERT_EQ(node.logsAt(boost::log::trivial::debug), 1u);
  EXPECT_NE(node.logs.back().second.find("track 1 "), std::string::npos) << node.logs.back().second;
  // Its late results are given up.
  requests.fulfil(0, "late");
  node.push("tracks_inout", frame({2}, 6100));
  EXPECT_EQ(drain(), (std::vector<std::string>{"tracks_inout"}));
}

// A camera gone dark sends nothing after the loss: the node's idle turns
// send it once its results came, and nothing before.
TEST_F(CoalesceNode, WithoutTasksAHeldLossGoesOnceItsResultsCame) {
  node.push("tracks_inout", planted({1}));
  node.push("lost_in", frame({1}, 150, true));
  drain();
  node.tick();
  EXPECT_TRUE(drain().empty());
  requests.fulfil(0, "t1");
  requests.fulfil(1, "m1");
  node.tick();
  EXPECT_EQ(drain(), (std::vector<std::string>{"template_out:1", "match_result_out:1",
                                               "delayed_lost:1"}));
  node.tick();
  EXPECT_TRUE(drain().empty());
}

TEST_F(CoalesceNode, ResultsSetOnOtherThreadsLeaveOnceAndBeforeTheirLoss) {
  // Results are set by two threads while the node takes its tasks: every
  // result leaves once, and each loss after all results of its track.
  constexpr long kTracks = 40;
  std::vector<Context> frames;
  for (long id = 0; id < kTracks; ++id) frames.push_back(planted({id}, 100 + id));
  std::atomic<bool> go{false};
  auto setter = [&](std::size_t first) {
    while (!go.load()) std::this_thread::yield();
    for (std::size_t slot = first; slot < requests.held.size(); slot += 2) {
      if (slot % 7 == 3) {
        requests.abandon(slot);
      } else {
        requests.fulfil(slot, "r");
      }
    }
  };
  for (long id = 0; id < kTracks; ++id)
    node.push("tracks_inout", std::move(frames[static_cast<std::size_t>(id)]));
  std::thread templatesThread(setter, 0);
  std::thread matchesThread(setter, 1);
  go.store(true);
  for (long id = 0; id < kTracks; ++id) {
    node.push("lost_in", frame({id}, 150, true));
    node.push("tracks_inout", frame({kTracks + id}, 150));
  }
  templatesThread.join();
  matchesThread.join();
  node.push("tracks_inout", frame({kTracks}, 200));

  std::map<long, int> results;
  std::map<long, bool> lost;
  for (const Queue::Task& task : node.sent) {
    for (const char* list : {"templates", "matches"}) {
      if (!task.contains(list)) continue;
      for (const Context& s : task.at(list)) {
        const long id = s.at("object").at("id").get<long>();
        EXPECT_FALSE(lost[id]) << "result of track " << id << " after its loss";
        ++results[id];
      }
    }
    if (task.type == "delayed_lost") lost[task.at("hashed_face_id").get<long>()] = true;
  }
  int total = 0;
  for (long id = 0; id < kTracks; ++id) {
    EXPECT_TRUE(lost[id]) << id;
    total += results[id];
  }
  int expected = 0;
  for (std::size_t slot = 0; slot < requests.held.size(); ++slot) expected += slot % 7 == 3 ? 0 : 1;
  EXPECT_EQ(total, expected);
}

}  // namespace coalesce_face_recognition_attributes_test
