/*
 * The store is tested on its own with tables of arrivals and spans, then the whole node on a real
 * queue. FramesRig builds that node, and its constructor returns once a request is answered or the
 * patience runs out. Each frame the rig publishes is followed by a request, so the expectations
 * after it see the frame already handled.
 */
#include "preview/dump_frames_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Camera/camera_provider.h"
#include "node_test_workers.h"
#include "pipeline/module_registry.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"

namespace dump_frames_handler_test {

using Context = vud::data::context::v2::Context;
using node_testing::arrayOf;
using Promise = std::promise<Context>;
constexpr uint64_t kNoEnd = std::numeric_limits<uint64_t>::max();

// The task types the tests publish under. settingsWith links the node's two gate ids to them, so
// both sides must use the same strings.
constexpr const char* kFrames = "frames_test.frames";
constexpr const char* kRequests = "frames_test.requests";

// (time stamp, stream) of each element of an answer.
std::vector<std::pair<uint64_t, std::string>> keysOf(const Context& answer) {
  std::vector<std::pair<uint64_t, std::string>> keys;
  for (const Context& element : answer) {
    keys.emplace_back(element.at("timestamp").get<uint64_t>(),
                      element.at("stream_uuid").get<std::string>());
  }
  return keys;
}

// A stamp appears once for each stream that holds it: (40, A), (50, A) and (50, B) give 40, 50,
// 50.
std::vector<uint64_t> stampsOf(const Context& answer) {
  std::vector<uint64_t> stamps;
  for (const auto& key : keysOf(answer)) stamps.push_back(key.first);
  return stamps;
}

// A 2 x 2 frame whose pixels hold `mark`.
cv::Mat frameMarked(int mark) { return cv::Mat(2, 2, CV_8UC3, cv::Scalar(mark, 0, 0)); }

TEST(FrameStoreTest, TrimsAndReplaces) {
  struct Arrival {
    uint64_t timestamp;
    const char* stream;
  };
  struct Case {
    uint64_t capacity;
    std::vector<Arrival> arrivals;
    std::vector<std::pair<uint64_t, std::string>> kept;
    const char* why;
  };
  // In the second case 10 and 20 fill the store; the repeated 20 first pushes out 10 and then
  // replaces its twin, so one frame is left. In the fourth, 10 and 20 push out 5000 and 6000, and
  // 30 pushes out 10, which leaves 20 and 30.
  const Case kCases[] = {
      {3, {{10, "a"}, {20, "a"}, {30, "a"}, {40, "a"}}, {{20, "a"}, {30, "a"}, {40, "a"}},
       "the oldest goes first"},
      {2, {{10, "a"}, {20, "a"}, {20, "a"}}, {{20, "a"}},
       "a full store trims before the frame of the same stamp replaces its twin"},
      {2, {{20, "a"}, {30, "a"}, {10, "a"}}, {{10, "a"}, {30, "a"}},
       "an older frame into a full store: the oldest stored one goes, the new one is first"},
      {2, {{5000, "a"}, {6000, "a"}, {10, "a"}, {20, "a"}, {30, "a"}}, {{20, "a"}, {30, "a"}},
       "stamps set back (a clock step): the frames that came last stay"},
      {3, {{10, "a"}, {10, "b"}}, {{10, "a"}, {10, "b"}},
       "two cameras with one stamp keep both frames"},
      {3, {{10, "b"}, {10, "a"}, {20, "a"}, {30, "b"}}, {{10, "a"}, {20, "a"}, {30, "b"}},
       "the capacity counts the frames of all streams; of one stamp, the first to come goes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FrameStore store;
    for (const Arrival& a : c.arrivals) store.add(a.timestamp, a.stream, frameMarked(1), c.capacity);
    std::vector<std::pair<uint64_t, std::string>> kept;
    // The entries come in key order, not in order of arrival, so each expected list is sorted by
    // stamp and then by stream.
    for (const auto& entry : store.entries()) kept.push_back(entry.first);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(FrameStoreTest, SpansAndStreams) {
  FrameStore store;
  const cv::Mat shared = frameMarked(7);
  // These four frames are stored from one cv::Mat, which the pixel address check at the end relies
  // on.
  for (uint64_t t : {10, 20, 30, 40}) store.add(t, "a", shared, 100);
  store.add(20, "b", frameMarked(9), 100);
  const std::string a = "a";
  const std::string b = "b";
  const std::string c_ = "c";
  struct Case {
    uint64_t begin;
    uint64_t end;
    const std::string* stream;
    std::vector<std::pair<uint64_t, std::string>> answer;
    const char* why;
  };
  const Case kCases[] = {
      {20, 30, &a, {{20, "a"}, {30, "a"}}, "both bounds included"},
      {0, kNoEnd, nullptr, {{10, "a"}, {20, "a"}, {20, "b"}, {30, "a"}, {40, "a"}},
       "no bounds, every stream in stamp order"},
      {0, kNoEnd, &b, {{20, "b"}}, "one stream only"},
      {31, 39, nullptr, {}, "nothing between two frames"},
      {30, 20, nullptr, {}, "begin above end"},
      {0, kNoEnd, &c_, {}, "an unknown stream"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const Context answer = store.span(c.begin, c.end, c.stream);
    EXPECT_EQ(keysOf(answer), c.answer);
    if (c.answer.empty()) {
      // An array of length zero would be empty too, so isArray is what tells the plain empty
      // Context from it.
      EXPECT_TRUE(answer.empty() && !answer.isArray()) << "the empty Context";
    }
  }
  // Answers share the stored pixels.
  const Context one = store.span(10, 10, nullptr);
  // Equal data pointers show that no pixels were copied on the way in or out; a deep copy would
  // have an address of its own.
  EXPECT_EQ(one[0].at("image").as<cv::Mat>().data, shared.data);
  EXPECT_TRUE(FrameStore().span(0, kNoEnd, nullptr).empty());
}

Context gate(const char* kind, const char* id, const char* link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

// Completes a node entry of which the caller gives only what varies, such as the capacity. The
// gate ids must match the keys of the relations, since these connect a gate to its task type.
Context settingsWith(Context entry) {
  entry["id"] = "frames";
  entry["internal_name"] = "DumpFramesHandler";
  entry["gates"] = arrayOf(
      {gate("in", "frames.in", "frame_update"), gate("in", "frames.ask", "frame_request")});
  Context relations;
  relations["frames.in"] = arrayOf({Context(kFrames)});
  relations["frames.ask"] = arrayOf({Context(kRequests)});
  return node_testing::compiledSettings({std::move(entry)}, std::move(relations));
}

Context capacity(uint64_t frames) { return Context{{"max_frame_dump_capacity", frames}}; }

// A frame store node "frames" on a real queue, fed as the camera feeds it.
class FramesRig {
 public:
  explicit FramesRig(Context entry) : rig(settingsWith(std::move(entry))) {
    // The node's constructor asks the registry for the default settings of its kind, so the kind
    // is registered first.
    ModuleRegistry::getInstance().registerClassicModule<DumpFramesHandler>("");
    node = std::make_shared<DumpFramesHandler>(rig.queue, rig.logger, rig.paths, "frames");
    rig.queue->addWorker(node);
    // The request gate is bound once the settings are applied.
    const auto until = std::chrono::steady_clock::now() + queue_testing::kPatience;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < until) {
      // Each attempt has its own promise, because a request sent before the gate is bound may
      // never be answered. A late answer goes to that attempt's promise, which the task keeps
      // alive, and cannot disturb a later one.
      auto promise = std::make_shared<Promise>();
      std::future<Context> future = promise->get_future();
      publishRequest(promise, Context());
      answered = future.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
    }
    EXPECT_TRUE(answered) << "the node answers requests";
  }

  // A camera frame task of `stream`, handled when this returns.
  void frame(uint64_t timestamp, const std::string& stream, const cv::Mat& picture) {
    ColorProvider::CameraData camera;
    camera.full_frame = picture;
    // For an empty picture only full_frame stays empty; setImage still gets a black 2 x 2 frame.
    // The handler has to decide by full_frame.
    camera.setImage(picture.empty() ? frameMarked(0) : picture);
    Queue::Task task;
    task.type = kFrames;
    task["stream_uuid"] = stream;
    task["camera_frame_data"]["timestamp_millisec"] = timestamp;
    task["camera_frame_data"]["camera_data"] = std::move(camera);
    rig.queue->addTask(std::move(task), Queue::SYNCHRONOUS);
    // A request waits behind the frame: the frame is handled when it is answered.
    ask(0, kNoEnd);
  }

  void publishRequest(const std::shared_ptr<Promise>& promise, Context bounds) {
    // The bounds become the task itself, so an empty Context asks for the whole time range and
    // every stream.
    Queue::Task task(std::move(bounds));
    task.type = kRequests;
    task["frames_promise"] = promise;
    rig.queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  }

  Context ask(uint64_t begin, uint64_t end, const char* stream = nullptr) {
    auto promise = std::make_shared<Promise>();
    std::future<Context> future = promise->get_future();
    Context bounds{{"begin_timestamp", begin}, {"end_timestamp", end}};
    if (stream != nullptr) bounds["stream_uuid"] = stream;
    publishRequest(promise, std::move(bounds));
    // Calling get at once would block for good on a request that is never answered; the limited
    // wait turns that into a test failure and an empty Context.
    if (future.wait_for(queue_testing::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return Context();
    }
    return future.get();
  }

  node_testing::PipelineRig rig;
  std::shared_ptr<DumpFramesHandler> node;
};

TEST(DumpFramesHandlerTest, KeepsTheNewestFramesOfEveryStream) {
  FramesRig r(capacity(3));
  for (uint64_t t : {10, 20, 30, 40}) r.frame(t, "A", frameMarked(static_cast<int>(t)));
  EXPECT_EQ(stampsOf(r.ask(0, kNoEnd)), (std::vector<uint64_t>{20, 30, 40}));

  // Two cameras, one stamp: both kept; a request naming B gets B's only.
  r.frame(50, "B", frameMarked(1));
  // B's frame has pushed out 20, and this one pushes out 30. A is listed before B although it came
  // later, as the answer is sorted by stream within a stamp.
  r.frame(50, "A", frameMarked(2));
  const Context all = r.ask(0, kNoEnd);
  EXPECT_EQ(keysOf(all), (std::vector<std::pair<uint64_t, std::string>>{
                             {40, "A"}, {50, "A"}, {50, "B"}}));
  const Context onlyB = r.ask(0, kNoEnd, "B");
  ASSERT_EQ(onlyB.size(), 1u);
  EXPECT_EQ(onlyB[0].at("image").as<cv::Mat>().at<cv::Vec3b>(0, 0)[0], 1);
  EXPECT_EQ(keysOf(r.ask(40, 45)), (std::vector<std::pair<uint64_t, std::string>>{{40, "A"}}));
  EXPECT_TRUE(r.ask(41, 49).empty());
  // A frame without pixels in its full frame is not stored.
  r.frame(60, "A", cv::Mat());
  EXPECT_EQ(stampsOf(r.ask(0, kNoEnd)), (std::vector<uint64_t>{40, 50, 50}));
  EXPECT_TRUE(r.rig.errorTexts().empty());
}

TEST(DumpFramesHandlerTest, CapacityChangesTakeEffectAtTheNextFrame) {
  FramesRig r(capacity(5));
  for (uint64_t t = 1; t <= 5; ++t) r.frame(t, "A", frameMarked(1));

  // Lowered: all stay until the next frame, which trims to one and adds itself.
  r.rig.feed.publish(settingsWith(capacity(2)));
  EXPECT_EQ(r.ask(0, kNoEnd).size(), 5u);
  r.frame(6, "A", frameMarked(1));
  // Five stored frames against a limit of 2: frames 1 to 4 go, 5 stays and 6 joins it.
  EXPECT_EQ(stampsOf(r.ask(0, kNoEnd)), (std::vector<uint64_t>{5, 6}));

  // Without a capacity intake stops at the inbox; requests are still answered.
  r.rig.feed.publish(settingsWith(Context{{"comment", "no capacity"}}));
  EXPECT_EQ(r.ask(0, kNoEnd).size(), 2u);
  Queue::Task probe;
  probe.type = kFrames;
  probe["stream_uuid"] = "A";
  // The handler also ignores frames at capacity 0, so the answer below could not show by itself
  // that the inbox filter turns them away.
  EXPECT_FALSE(r.node->getFilterResult(probe));
  r.frame(7, "A", frameMarked(1));
  EXPECT_EQ(stampsOf(r.ask(0, kNoEnd)), (std::vector<uint64_t>{5, 6}));
}

TEST(DumpFramesHandlerTest, SatisfiedPromiseIsReportedAndChangesNothing) {
  FramesRig r(capacity(3));
  r.frame(10, "A", frameMarked(1));
  auto promise = std::make_shared<Promise>();
  // The promise has its value before the node sees it, so the handler's own set_value throws. The
  // rig collects the error, and the last request shows that the node still works.
  promise->set_value(Context());
  r.publishRequest(promise, Context());
  ASSERT_TRUE(r.rig.waitForErrors(1));
  EXPECT_NE(r.rig.errorTexts()[0].find("already"), std::string::npos) << r.rig.errorTexts()[0];
  EXPECT_EQ(stampsOf(r.ask(0, kNoEnd)), (std::vector<uint64_t>{10}));
}

}  // namespace dump_frames_handler_test
