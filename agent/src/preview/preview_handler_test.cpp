/*
 * Drives the preview handler from three sides: whole tasks sent through a real queue, the choice
 * of frame and functions made directly on one stream's stored data, and the drawing helpers run on
 * bare images. On the queue, a test publishes a task through Rig, waits for the worker's done
 * counter to grow, and then reads the previews that a recorder collected from the stream's drawing
 * thread. That counter says nothing about drawing, so a test that needs an image also waits for
 * the n-th preview. Drawings are sent before the frame they belong to, because with a draw delay
 * of 0 the frame may be drawn as soon as it is stored.
 */
#include "preview/preview_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Camera/camera_provider.h"
#include "crop_helpers.h"
#include "node_test_workers.h"
#include "pipeline_rig.h"
#include "queue/queue_base_types.h"
#include "queue_test_workers.h"
#include "vud/testing/temp_dir.h"

namespace preview_handler_test {

using node_testing::arrayOf;
using Context = vud::data::context::v2::Context;
namespace types = QueueBaseTypes::SystemTypes;
using Clock = std::chrono::steady_clock;

// The task type under which test frames travel. It reaches the handler's gate through the relation
// that settingsWith builds, not through a name the handler knows.
constexpr const char* kFrames = "test_frames";
constexpr std::uint64_t kNone = PreviewHandlerImpl::kNoTimestamp;

// {"static_configuration": {"preview": preview + its frame gate}, "system"}.
Context settingsWith(Context preview) {
  // The id "preview_frames" must be the same here and in the gate below: the relation ties it to
  // the task type kFrames, and the gate ties it to the handler's internal link.
  Context settings = node_testing::compiledSettings(
      {}, Context{{"preview_frames", arrayOf({Context(kFrames)})}});
  // Replaces whatever "gates" the caller passed, so every test's handler gets its frames the same
  // way.
  preview["gates"] = arrayOf({Context{{"kind", "in"},
                                      {"id", "preview_frames"},
                                      {"internal_link", "camera_frame_update_event"}}});
  settings["static_configuration"]["preview"] = std::move(preview);
  return settings;
}

// Polls every 2 ms and gives up after kPatience. The condition is tested before the deadline, so
// one that is already true returns at once, and one that comes true during the last sleep still
// counts.
bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + queue_testing::kPatience;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Builds a frame task as the gate expects it. The time stamp is written twice, inside
// "camera_frame_data" and on the task itself, and the crop rectangle covers the whole image, so
// the frame counts as uncropped.
Queue::Task frameTask(const std::string& stream, std::uint64_t timestamp, const cv::Mat& image,
                      std::uint64_t index = 0) {
  Queue::Task task;
  task.type = kFrames;
  task["stream_uuid"] = stream;
  ColorProvider::CameraData camera;
  camera.setImage(image);
  Context frameData;
  frameData["timestamp_millisec"] = timestamp;
  frameData["frame_index"] = index;
  frameData["crop_rect"] = cv::Rect(0, 0, image.cols, image.rows);
  frameData["camera_data"] = std::move(camera);
  task["camera_frame_data"] = std::move(frameData);
  task["timestamp_millisec"] = timestamp;
  return task;
}

// Fills a 4 x 4 block at (x, 0) with `color`.
PreviewDrawingFunction paint(int x, cv::Scalar color) {
  // Captures by value, since the function runs later on a drawing thread, when paint has long
  // returned.
  return [x, color](cv::Mat& image, const PreviewFont&) {
    cv::rectangle(image, cv::Rect(x, 0, 4, 4), color, cv::FILLED);
  };
}

// Row 1 lies inside the blocks that paint fills (rows 0 to 3), so x 1 tests a block painted at 0
// and x 9 one painted at 8. cv::Mat::at takes the row first, hence (y, x).
cv::Vec3b pixel(const cv::Mat& image, int x, int y = 1) { return image.at<cv::Vec3b>(y, x); }

// Channels are in OpenCV's blue, green, red order, so a pixel painted kRed reads back as (0, 0,
// 255).
const cv::Scalar kBlue(255, 0, 0);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kRed(0, 0, 255);

// cv::Mat takes rows before columns, the reverse of this function's arguments.
cv::Mat black(int width = 64, int height = 32) {
  return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(0));
}

// The preview handler on a real queue, its previews recorded. Every publish
// waits until the worker has handled the task.
class Rig {
 public:
  // Adds the recorder before the handler exists, so no preview can go by unrecorded. The members
  // depend on their order of declaration: previews is built from rig.queue, so rig must stand
  // before it. beforeStart runs before addWorker, while no worker thread reads the implementation
  // yet.
  explicit Rig(Context preview,
               const std::function<void(PreviewHandlerImpl&)>& beforeStart = nullptr)
      : rig(settingsWith(std::move(preview))),
        previews(node_testing::addRecorder(rig.queue, {types::PREVIEW_UPDATE_EVENT})) {
    handler = std::make_shared<PreviewHandler>(rig.queue, rig.logger, rig.paths, data);
    if (beforeStart) beforeStart(impl());
    rig.queue->addWorker(handler);
    // The settings first; then a frame task without a time stamp, which the
    // queue holds until the frame gate's subscription is in place.
    EXPECT_TRUE(waitUntil([&] { return impl().tasksDone() >= 1; }));
    // Once this second task is counted, the settings are applied and frames do reach the handler,
    // so the first frame a test sends is not lost.
    rig.queue->addUnskippableTask(frameTask("probe", kNone, black()));
    EXPECT_TRUE(waitUntil([&] { return impl().tasksDone() >= 2; }));
  }

  PreviewHandlerImpl& impl() { return handler->implementation(); }

  // Reads the counter before adding the task; read afterwards, it could already include a quick
  // worker's increment, and the wait would run out. The counter grows only for tasks handled
  // without an exception, so a task expected to throw must not go through here.
  void publish(Queue::Task task) {
    const std::uint64_t before = impl().tasksDone();
    rig.queue->addTask(std::move(task), Queue::SYNCHRONOUS);
    EXPECT_TRUE(waitUntil([&] { return impl().tasksDone() > before; }));
  }
  void frame(const std::string& stream, std::uint64_t timestamp, const cv::Mat& image = black(),
             std::uint64_t index = 0) {
    publish(frameTask(stream, timestamp, image, index));
  }
  // A null function or proxy leaves its key out of the task altogether, which is how the tests
  // send incomplete drawings.
  void draw(const std::string& stream, std::uint64_t timestamp, const char* proxy,
            PreviewDrawingFunction function) {
    Queue::Task task;
    task.type = types::PREVIEW_DRAW_TASK;
    task["stream_uuid"] = stream;
    task["timestamp_millisec"] = timestamp;
    if (function) task["drawing_function"] = std::move(function);
    if (proxy != nullptr) task["proxy_id"] = std::string(proxy);
    publish(std::move(task));
  }
  // Outlines carry their source under "id" and their time stamp inside "camera_frame_data", unlike
  // draw tasks, which use "proxy_id" and a time stamp on the task.
  void crop(const std::string& stream, std::uint64_t timestamp, cv::Rect rect) {
    Queue::Task task;
    task.type = types::PREVIEW_DRAW_CROP;
    task["stream_uuid"] = stream;
    task["id"] = std::string("cropper");
    task["module_cropped_rect"] = rect;
    task["camera_frame_data"] = Context{{"timestamp_millisec", timestamp}};
    publish(std::move(task));
  }
  void enable(const std::string& stream, bool on) {
    Queue::Task task;
    task.type = types::PREVIEW_ENABLE_EVENT;
    task["stream_uuid"] = stream;
    task["enabled"] = on;
    publish(std::move(task));
  }
  void drop(const std::string& stream) {
    Queue::Task task;
    task.type = types::CAMERA_DROP_EVENT;
    task["stream_uuid"] = stream;
    publish(std::move(task));
  }
  // Goes through the settings feed instead of addTask, but waits on the same counter, so the new
  // settings are in force on return.
  void settings(Context preview) {
    const std::uint64_t before = impl().tasksDone();
    rig.feed.publish(settingsWith(std::move(preview)));
    EXPECT_TRUE(waitUntil([&] { return impl().tasksDone() > before; }));
  }
  // The n-th preview (from 1), waiting for it.
  Queue::Task preview(std::size_t n) {
    // Counts previews of all streams together, in the order they were recorded. If the wait fails,
    // at() throws rather than handing back some other preview.
    EXPECT_TRUE(previews->waitForCount(n));
    return previews->received().at(n - 1);
  }

  node_testing::PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> previews;
  std::shared_ptr<PreviewData> data = std::make_shared<PreviewData>();
  std::shared_ptr<PreviewHandler> handler;
};

// A delay of 0 makes the newest frame the one to draw, and 20 passes a second keep the waits
// short. Entries in `more` are written last and so win: {"draw_fps", 7} replaces the 20.
Context drawing(const char* flag, Context more = Context()) {
  Context preview{{"draw_flag", flag}, {"draw_fps", 20}, {"draw_delay", 0}};
  if (!more.empty()) {
    for (auto& [key, value] : more.items()) preview[key] = value;
  }
  return preview;
}

// --- The handler's tasks --------------------------------------------------------------

TEST(PreviewHandlerTest, FramesBeforeTheFirstSettingsMakeNoState) {
  // The settings ask for drawing on all streams, yet the handler is never added to the queue and
  // so keeps its initial settings, where drawing is off.
  node_testing::PipelineRig rig(settingsWith(drawing("opencv")));
  auto data = std::make_shared<PreviewData>();
  // Not started: the test's thread is the worker, and no settings came.
  PreviewHandler handler(rig.queue, rig.logger, rig.paths, data);
  Queue::Task task = frameTask("cam", 1000, black());
  handler.implementation().onCameraFrameUpdateEvent(task, rig.queue);
  EXPECT_EQ(handler.implementation().streamCount(), 0u);
}

// The edge cases of the handler's tasks, each on a handler of its own.
struct Case {
  const char* why;
  Context preview;
  // Gets a rig that has already handled its settings, so a case may check them straight away.
  std::function<void(Rig&)> run;
};

TEST(PreviewHandlerTest, TaskEdgeCases) {
  const Case cases[] = {
      {"draw_flag yes without a switch: state and thread, nothing stored or published",
       drawing("yes"),
       [](Rig& r) {
         // The frame comes first because it is what creates the stream's state; the drawing after
         // it finds a stream that is not switched on and leaves no entry.
         r.frame("cam", 1000);
         r.draw("cam", 1000, "boxes", paint(0, kRed));
         const auto report = r.impl().streamReport("cam");
         EXPECT_TRUE(report.present);
         EXPECT_FALSE(report.enabled);
         EXPECT_EQ(report.entries, 0u);
         r.frame("cam", 1100);
         // At 20 passes a second a period is 50 ms, so 200 ms spans about four chances to publish
         // a preview by mistake.
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         EXPECT_EQ(r.previews->receivedCount(), 0u);
       }},
      {"opencv: every stream enabled, a switch-off ignored", drawing("opencv"),
       [](Rig& r) {
         r.frame("cam", 1000);
         EXPECT_TRUE(r.impl().streamReport("cam").enabled);
         EXPECT_TRUE(r.impl().streamReport("cam").inEnabledSet);
         r.enable("cam", false);
         EXPECT_TRUE(r.impl().streamReport("cam").enabled);
         EXPECT_TRUE(r.impl().streamReport("cam").inEnabledSet);
         // Waits for the drawing thread to finish an image; the check below relies on that image
         // being stored before the event is published.
         r.preview(1);
         std::lock_guard<std::mutex> lock(r.data->mutex);
         EXPECT_EQ(r.data->images.count("cam"), 1u);
       }},
      {"negative delay and timeout are stored as 0",
       Context{{"draw_flag", "yes"}, {"draw_delay", -5}, {"tracks_draw_timeout", -1}},
       [](Rig& r) {
         EXPECT_EQ(r.impl().drawingSettings().delayMs, 0);
         EXPECT_EQ(r.impl().drawingSettings().tracksTimeoutMs, 0);
       }},
      {"draw tasks without a time stamp or a function change nothing; without a proxy id the "
       "function goes under the empty id, replacing the one before",
       Context{{"draw_flag", "yes"}, {"draw_fps", 20}, {"draw_delay", 0}},
       [](Rig& r) {
         // Sent before the stream is switched on, this frame makes the state but is not stored, so
         // the entry count below starts from 0.
         r.frame("cam", 50);
         r.enable("cam", true);
         r.draw("cam", kNone, "boxes", paint(0, kRed));
         r.draw("cam", 1000, "boxes", nullptr);
         EXPECT_EQ(r.impl().streamReport("cam").entries, 0u);
         // Both functions land in the entry for 1000 under the same id, so the second takes the
         // first one's place: one entry, green at x 8 and nothing at x 0.
         r.draw("cam", 1000, nullptr, paint(0, kRed));
         r.draw("cam", 1000, nullptr, paint(8, kGreen));
         EXPECT_EQ(r.impl().streamReport("cam").entries, 1u);
         r.frame("cam", 1000);
         const cv::Mat image = r.preview(1).at("preview").as<cv::Mat>();
         EXPECT_EQ(pixel(image, 1), cv::Vec3b(0, 0, 0));
         EXPECT_EQ(pixel(image, 9), cv::Vec3b(0, 255, 0));
       }},
      {"a drop of a stream without state removes only its image", drawing("yes"),
       [](Rig& r) {
         {
           // The inner block gives the mutex back before the drop. The worker needs it to remove
           // the image, and holding it here would leave drop waiting until its patience ran out.
           std::lock_guard<std::mutex> lock(r.data->mutex);
           r.data->images["ghost"] = black();
           r.data->images["other"] = black();
         }
         r.drop("ghost");
         std::lock_guard<std::mutex> lock(r.data->mutex);
         EXPECT_EQ(r.data->images.count("ghost"), 0u);
         EXPECT_EQ(r.data->images.count("other"), 1u);
       }},
      {"opencv, then yes (images removed, threads kept), then no (threads stopped)",
       drawing("opencv"),
       [](Rig& r) {
         r.frame("cam", 1000);
         // Makes sure there is an image to remove before the settings change.
         r.preview(1);
         r.settings(drawing("yes"));
         {
           // Locked in a block of its own, so the worker can take the mutex again for the next
           // settings.
           std::lock_guard<std::mutex> lock(r.data->mutex);
           EXPECT_TRUE(r.data->images.empty());
           EXPECT_FALSE(r.data->localWindow);
         }
         EXPECT_TRUE(r.impl().streamReport("cam").present);
         r.settings(drawing("no"));
         EXPECT_EQ(r.impl().streamCount(), 0u);
         EXPECT_FALSE(r.impl().drawingSettings().drawing);
         // Drawing off: frames make no state.
         r.frame("cam", 2000);
         EXPECT_EQ(r.impl().streamCount(), 0u);
       }},
      {"a settings event with an old last_update changes nothing", drawing("yes"),
       [](Rig& r) {
         Context older = settingsWith(drawing("yes", Context{{"draw_fps", 7}}));
         auto global = std::make_shared<const Context>(older);
         const std::uint64_t before = r.impl().tasksDone();
         // The time stamp lies far before that of the settings already applied. The event is still
         // handled and counted, which ends the wait, but its 7 frames per second must not replace
         // the 20.
         node_testing::broadcastSettings(*r.rig.queue, global, Clock::time_point::min() +
                                                                  std::chrono::hours(1), global);
         EXPECT_TRUE(waitUntil([&] { return r.impl().tasksDone() > before; }));
         EXPECT_EQ(r.impl().drawingSettings().fps, 20.0f);
       }},
      {"settings without draw_flag: the error is reported, the drawing settings stay",
       drawing("yes"),
       [](Rig& r) {
         // Published without Rig::settings, because a task that throws does not raise the done
         // counter; the reported error is what to wait for. Both 9 and 70 differ from the values
         // in force, so settings applied halfway before the error would show.
         r.rig.feed.publish(settingsWith(Context{{"draw_fps", 9}, {"draw_delay", 70}}));
         ASSERT_TRUE(r.rig.waitForErrors(1));
         EXPECT_NE(r.rig.errorTexts().at(0).find("draw_flag"), std::string::npos)
             << r.rig.errorTexts().at(0);
         EXPECT_EQ(r.impl().drawingSettings().fps, 20.0f);
         EXPECT_EQ(r.impl().drawingSettings().delayMs, 0);
         EXPECT_TRUE(r.impl().drawingSettings().drawing);
       }},
      {"crop outlines of a disabled stream are dropped", drawing("yes"),
       [](Rig& r) {
         r.frame("cam", 1000);
         // Entries are keyed by time stamp, so ten different stamps would leave ten entries if
         // outlines were stored for a stream that is switched off.
         for (std::uint64_t t = 1000; t < 1010; ++t) r.crop("cam", t, cv::Rect(2, 2, 20, 20));
         EXPECT_EQ(r.impl().streamReport("cam").entries, 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Rig rig(c.preview);
    c.run(rig);
  }
}

// --- Choosing what to draw ---------------------------------------------------------------

std::shared_ptr<PreviewHandlerImpl::FrameData> frameAt(std::uint64_t timestamp) {
  auto frame = std::make_shared<PreviewHandlerImpl::FrameData>();
  frame->frame = black();
  frame->timestamp = timestamp;
  return frame;
}

// The proxy ids of what a pass draws; empty when it draws nothing.
std::vector<std::string> pass(PreviewHandlerImpl::SingleStreamData& stream, int delay,
                              int timeout, std::uint64_t* drawnAt = nullptr) {
  // Does one pass of the drawing thread on the test's own thread. The order matters:
  // takeEntryToDraw keeps the functions of the entries it erases, and completeFunctions then draws
  // on them. When nothing is chosen, drawnAt keeps its old value.
  PreviewHandlerImpl::DrawingData chosen;
  if (!stream.takeEntryToDraw(delay, chosen)) return {};
  stream.completeFunctions(chosen, timeout);
  if (drawnAt != nullptr) *drawnAt = chosen.frame->timestamp;
  std::vector<std::string> ids;
  for (const auto& [id, function] : chosen.functions) ids.push_back(id);
  // The functions sit in an unordered map, so the ids are sorted to compare with a fixed list.
  std::sort(ids.begin(), ids.end());
  // Tells a frame drawn without functions from a pass that drew nothing, which gives an empty
  // list.
  if (ids.empty()) ids.push_back("(plain)");
  return ids;
}

using Ids = std::vector<std::string>;

TEST(PreviewDrawingChoiceTest, DelayAndReuseOfRecentFunctions) {
  PreviewHandlerImpl::SingleStreamData stream("cam", PreviewFont());
  // Every time stamp below the delay: nothing.
  stream.addFrame(frameAt(100));
  stream.addFrame(frameAt(200));
  // The newest stamp, 200, is smaller than the delay of 500, so 200 - 500 has no valid unsigned
  // result and no frame is due.
  EXPECT_EQ(pass(stream, 500, 1000), Ids());

  // The first frame at or after newest - delay is drawn with both proxies
  // of its time stamp.
  stream.addDrawingFunction(1000, "boxes", paint(0, kRed));
  stream.addDrawingFunction(1000, "faces", paint(0, kRed));
  stream.addFrame(frameAt(1000));
  stream.addFrame(frameAt(1500));
  std::uint64_t drawn = 0;
  EXPECT_EQ(pass(stream, 500, 1000, &drawn), (Ids{"boxes", "faces"}));
  EXPECT_EQ(drawn, 1000u);
  // The target is 1500 - 500 = 1000. Entries 100, 200 and 1000 are gone after the pass, and 1500
  // waits for a later one.
  EXPECT_EQ(stream.storedEntries(), 1u);

  // A third proxy's function, made 300 ms before the drawn frame, is reused
  // with timeout 1000 and not with timeout 300.
  struct Row {
    int timeout;
    Ids expected;
  };
  for (const Row& row : {Row{1000, Ids{"boxes", "old"}}, Row{300, Ids{"boxes"}}}) {
    SCOPED_TRACE(row.timeout);
    PreviewHandlerImpl::SingleStreamData third("cam", PreviewFont());
    third.addDrawingFunction(700, "old", paint(0, kRed));
    third.addFrame(frameAt(700));
    third.addDrawingFunction(1000, "boxes", paint(0, kRed));
    third.addFrame(frameAt(1000));
    // Delay 0 chooses 1000 and erases 700, whose function is kept as the newest of "old". Its age
    // is 1000 - 700 = 300, and reuse needs an age below the timeout: 300 < 1000 holds, 300 < 300
    // does not.
    EXPECT_EQ(pass(third, 0, row.timeout, &drawn), row.expected);
    EXPECT_EQ(drawn, 1000u);
  }
}

TEST(PreviewDrawingChoiceTest, LaterFunctionsAndFramesThatNeverCame) {
  PreviewHandlerImpl::SingleStreamData stream("cam", PreviewFont());
  // 900's frame never came (superseded in the inbox): its function is drawn
  // on 1000, the next frame.
  stream.addDrawingFunction(900, "boxes", paint(0, kRed));
  stream.addFrame(frameAt(1000));
  // The entry for 900 has no frame, so it cannot be chosen itself; it is erased on the way to
  // 1000, and its function, 100 ms old, is carried over.
  EXPECT_EQ(pass(stream, 0, 1000), Ids{"boxes"});
  // Nothing new: no pass.
  EXPECT_EQ(pass(stream, 0, 1000), Ids());

  // The camera starts again at 500: the function kept from 900 is later
  // than that frame and is not added.
  stream.addFrame(frameAt(500));
  // The answer "(plain)" also shows that a frame older than the last one drawn is still drawn.
  EXPECT_EQ(pass(stream, 0, 1000), Ids{"(plain)"});
}

// A frame drawn with its own function makes that function its proxy's
// newest: a later frame without one of its own reuses it, not an older one.
// Tracks: a face's frames, then a frame after it whose tracks are empty,
// then frames the tracker skipped, which must stay bare.
TEST(PreviewDrawingChoiceTest, AFramesOwnFunctionIsTheOneReusedAfterIt) {
  PreviewHandlerImpl::SingleStreamData stream("cam", PreviewFont());
  // Draws nothing but still counts as its proxy's function, as a tracker's result with no tracks
  // does. It must push out the earlier face, not be taken for a missing function.
  const PreviewDrawingFunction nothing = [](cv::Mat&, const PreviewFont&) {};
  // What the chosen frame shows once its functions ran.
  const auto drawnAt = [&stream](std::uint64_t& at) {
    PreviewHandlerImpl::DrawingData chosen;
    EXPECT_TRUE(stream.takeEntryToDraw(0, chosen));
    stream.completeFunctions(chosen, 1000);
    // Draws on a clone, since FrameData shares the camera's pixels and must stay unpainted.
    cv::Mat image = chosen.frame->frame.clone();
    for (const auto& [id, function] : chosen.functions) function(image, PreviewFont());
    at = chosen.frame->timestamp;
    return pixel(image, 1);
  };
  std::uint64_t at = 0;
  stream.addDrawingFunction(1000, "faces", paint(0, kRed));
  stream.addFrame(frameAt(1000));
  EXPECT_EQ(drawnAt(at), cv::Vec3b(0, 0, 255));
  // 1050 is passed over, as the drawing thread takes the newest frame.
  stream.addFrame(frameAt(1050));
  stream.addDrawingFunction(1100, "faces", nothing);
  stream.addFrame(frameAt(1100));
  EXPECT_EQ(drawnAt(at), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(at, 1100u);
  // Measured from the red face at 1000, these frames are 200 and 900 ms later, both inside the
  // timeout of 1000. The face would therefore come back if 1100's empty function had not replaced
  // it.
  for (const std::uint64_t skipped : {1200u, 1900u}) {
    SCOPED_TRACE(skipped);
    stream.addFrame(frameAt(skipped));
    EXPECT_EQ(drawnAt(at), cv::Vec3b(0, 0, 0)) << "the face of 1000 again";
    EXPECT_EQ(at, skipped);
  }
}

TEST(PreviewDrawingChoiceTest, ScalingTable) {
  struct Row {
    // The image is given as rows then columns, but cv::Size is width then height. With width 640
    // alone, 1280 x 720 becomes 640 x (720 * 640 / 1280) = 640 x 360; a setting of 0 or -1 counts
    // as not given.
    int rows, cols, width, height;
    cv::Size expected;
    const char* why;
  };
  const Row rows[] = {
      {720, 1280, 640, -1, cv::Size(640, 360), "width alone keeps the aspect"},
      {720, 1280, 1280, -1, cv::Size(1280, 720), "the frame's own width: unscaled"},
      {360, 640, 640, 480, cv::Size(640, 480), "both given: stretched"},
      {720, 1280, -1, 360, cv::Size(640, 360), "height alone keeps the aspect"},
      {720, 1280, 0, 0, cv::Size(1280, 720), "neither: frame size"},
      {0, 0, 640, -1, cv::Size(0, 0), "no pixels: not scaled, no division by zero"},
      {0, 1280, -1, 360, cv::Size(1280, 0), "no rows: not scaled"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(PreviewHandlerImpl::previewSize(r.rows, r.cols, r.width, r.height), r.expected);
  }
}

// --- The drawing thread on a real queue ----------------------------------------------------

TEST(PreviewDrawingThreadTest, TwoProxiesScaledWithTimeAndIndex) {
  // Width 32 with no height halves the 64 x 32 test image to 32 x 16.
  Rig r(drawing("yes", Context{{"width", 32}}));
  r.frame("cam", 100);
  r.enable("cam", true);
  r.draw("cam", 1700000000123, "boxes", paint(0, kRed));
  r.draw("cam", 1700000000123, "faces", paint(8, kGreen));
  // Sent after both drawings, so that they are already stored when the drawing thread picks this
  // frame. The stamp is in milliseconds since the Unix epoch; its last three digits, 123, appear
  // as .123000 in the published time.
  r.frame("cam", 1700000000123, black(), 42);
  const Queue::Task preview = r.preview(1);
  EXPECT_EQ(preview.at("stream_uuid").as<std::string>(), "cam");
  EXPECT_EQ(preview.at("timestamp").as<std::string>(), "2023-11-14T22:13:20.123000+00:00");
  EXPECT_EQ(preview.at("frame_index").get<std::uint64_t>(), 42u);
  const cv::Mat image = preview.at("preview").as<cv::Mat>();
  ASSERT_EQ(image.size(), cv::Size(32, 16));
  // Halved: the blocks now cover 2 x 2 pixels.
  EXPECT_EQ(pixel(image, 0, 0), cv::Vec3b(0, 0, 255));
  // The green block spans x 8 to 11 in the frame and so x 4 to 5 in the halved image.
  EXPECT_EQ(pixel(image, 4, 0), cv::Vec3b(0, 255, 0));
  // The window is off: PreviewData is not written.
  std::lock_guard<std::mutex> lock(r.data->mutex);
  EXPECT_TRUE(r.data->images.empty());
}

TEST(PreviewDrawingThreadTest, DrawStatsPublishesThePlainFrame) {
  Rig r(drawing("opencv", Context{{"draw_stats", true}}));
  r.frame("cam", 1);
  // Takes the first frame's preview out of the way, so that preview 2 is the frame at 1000.
  r.preview(1);
  r.draw("cam", 1000, "boxes", paint(0, kRed));
  r.crop("cam", 1000, cv::Rect(0, 0, 30, 30));
  // An even grey of 9 shows up any drawing: the red block would turn the pixel tested below into
  // (0, 0, 255).
  r.frame("cam", 1000, cv::Mat(32, 64, CV_8UC3, cv::Scalar(9, 9, 9)));
  const cv::Mat image = r.preview(2).at("preview").as<cv::Mat>();
  EXPECT_EQ(pixel(image, 1), cv::Vec3b(9, 9, 9));
  std::lock_guard<std::mutex> lock(r.data->mutex);
  ASSERT_EQ(r.data->images.count("cam"), 1u);
  EXPECT_EQ(r.data->images.at("cam").size(), image.size());
}

// --- Mends ------------------------------------------------------------------------

TEST(PreviewHandlerMendTest, AThrowingFunctionIsReportedOnceAndTheOthersDraw) {
  // Declared before the rig, so it captures from the handler's start and is still there while the
  // rig shuts down.
  queue_testing::LogCapture capture;
  Rig r(drawing("opencv"));
  r.frame("cam", 100);
  r.preview(1);
  // Hides the namespace's kFrames within this test; frameTask still uses the outer one as its task
  // type.
  constexpr int kFrames = 5;
  for (int i = 1; i <= kFrames; ++i) {
    const std::uint64_t t = 1000 + static_cast<std::uint64_t>(i);
    r.draw("cam", t, "thrower", [](cv::Mat&, const PreviewFont&) {
      throw std::runtime_error("malformed object");
    });
    r.draw("cam", t, "boxes", paint(0, kRed));
    r.frame("cam", t);
    // Each frame is drawn before the next is sent.
    const cv::Mat image = r.preview(static_cast<std::size_t>(i) + 1).at("preview").as<cv::Mat>();
    EXPECT_EQ(pixel(image, 1), cv::Vec3b(0, 0, 255)) << "frame " << i;
  }
  const auto errors = capture.matching("drawing function of 'thrower'");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.at(0).severity, static_cast<int>(boost::log::trivial::error));
  EXPECT_NE(errors.at(0).message.find("malformed object"), std::string::npos);
}

TEST(PreviewHandlerMendTest, FontFallsBackToHersheyWithOneWarning) {
  struct Row {
    bool reachable;
    const char* why;
  };
  for (const Row row : {Row{true, "Debian's font"}, Row{false, "no font anywhere"}}) {
    SCOPED_TRACE(row.why);
    queue_testing::LogCapture capture;
    vud::testing::TempDir empty;
    Rig r(drawing("opencv"), [&](PreviewHandlerImpl& impl) {
      if (!row.reachable) {
        // Paths in an empty directory, so no font can load. They are set before the handler starts
        // because the list is read for every new stream.
        impl.fontFiles = {empty.file("FreeMono.ttf"),
                          empty.file("fonts/FreeMono.ttf")};
      }
    });
    // Shared, because the functions that hold it are kept by the handler and r outlives this local
    // variable. The start value -1 means that no function has run.
    auto hadFont = std::make_shared<std::atomic<int>>(-1);
    const std::uint64_t timestamps[] = {1000, 2000};
    std::size_t n = 0;
    // Each stream loads a font of its own, so it takes two of them to show that the warning comes
    // once per handler and not once per stream.
    for (const char* stream : {"cam", "cam2"}) {
      r.frame(stream, 1);
      r.preview(++n);
      for (std::uint64_t t : timestamps) {
        r.draw(stream, t, "text", [hadFont](cv::Mat& image, const PreviewFont& font) {
          hadFont->store(font ? 1 : 0);
          preview_drawing::drawPreviewText(image, font, "Hi", cv::Point(2, 28), 24,
                                           cv::Scalar::all(255), -1);
        });
        r.frame(stream, t);
        r.preview(++n);
      }
    }
    const cv::Mat image = r.preview(n).at("preview").as<cv::Mat>();
    // countNonZero needs a single channel, hence reshape(1). White text on black leaves more than
    // 20 non-zero values, whether the loaded font or the Hershey fallback drew it.
    EXPECT_GT(cv::countNonZero(image.reshape(1)), 20);
    EXPECT_EQ(hadFont->load(), row.reachable ? 1 : 0);
    EXPECT_EQ(capture.matching("no preview font could be loaded").size(), row.reachable ? 0u : 1u);
  }
}

TEST(PreviewHandlerMendTest, NonPositiveFpsKeepsFivePerSecond) {
  queue_testing::LogCapture capture;
  Rig r(Context{{"draw_flag", "opencv"}, {"draw_fps", 0}, {"draw_delay", 0}});
  EXPECT_EQ(r.impl().drawingSettings().fps, 5.0f);
  EXPECT_EQ(capture.matching("is not a positive number").size(), 1u);
  // Frames far faster than the drawing: 5 previews a second.
  std::atomic<bool> feeding{true};
  // Adds about 100 frames a second straight to the queue. Rig::frame would wait for the worker
  // after each one and tie the feeding to its pace.
  std::thread feeder([&] {
    for (std::uint64_t t = 1000; feeding.load(); t += 10) {
      r.rig.queue->addTask(frameTask("cam", t, black()), Queue::SYNCHRONOUS);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ASSERT_TRUE(r.previews->waitForCount(1));
  // Counting starts after the first preview, so the start-up time does not lower the measured
  // rate.
  const std::size_t first = r.previews->receivedCount();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::size_t drawn = r.previews->receivedCount() - first;
  feeding.store(false);
  feeder.join();
  // Two seconds at 5 a second make 10 previews; two either way allow for timing.
  EXPECT_GE(drawn, 8u);
  EXPECT_LE(drawn, 12u);
}

// --- The drawing contract, pixel by pixel ---------------------------------------------------

bool red(const cv::Mat& image, int x, int y) {
  // Index 2 is the red channel. Limits are used instead of an exact colour, so a somewhat darker
  // red still passes.
  const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
  return p[2] > 128 && p[0] < 64 && p[1] < 64;
}

TEST(PreviewDrawingContractTest, BoxesPlacedWithAndWithoutTheModuleCrop) {
  struct Row {
    bool cropped;
    cv::Rect expected;
    const char* why;
  };
  const Row rows[] = {
      {false, cv::Rect(320, 360, 640, 180), "relative to the frame"},
      {true, cv::Rect(200, 150, 200, 50), "relative to the module crop (100, 50, 400, 200)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const CroppNormalizer normalizer(cv::Rect(0, 0, 1280, 720),
                                     row.cropped ? cv::Rect(100, 50, 400, 200) : cv::Rect(),
                                     row.cropped);
    const PreviewDrawingFunction box = [normalizer](cv::Mat& image, const PreviewFont&) {
      // Without the crop: x 0.25 * 1280 = 320, y 0.5 * 720 = 360, size 640 x 180. With it, the
      // fractions apply to the crop and its corner is added: x 100 + 0.25 * 400 = 200, y 50 + 0.5
      // * 200 = 150, size 200 x 50.
      cv::rectangle(image, normalizer.normalizeRect(cv::Rect_<float>(0.25f, 0.5f, 0.5f, 0.25f)),
                    cv::Scalar(0, 0, 255), 1);
    };
    cv::Mat image = black(1280, 720);
    box(image, PreviewFont());
    const cv::Rect r = row.expected;
    EXPECT_TRUE(red(image, r.x, r.y));
    // The last row and column of a cv::Rect lie at x + width - 1 and y + height - 1; the two
    // checks after this one look just outside the box.
    EXPECT_TRUE(red(image, r.x + r.width - 1, r.y + r.height - 1));
    EXPECT_FALSE(red(image, r.x - 1, r.y));
    EXPECT_FALSE(red(image, r.x + r.width, r.y + r.height));
  }
}

TEST(PreviewDrawingContractTest, DashesLabelsAndAZeroRectangle) {
  struct Row {
    int length;
    std::vector<std::pair<int, int>> dashes;  // [from, to]
  };
  // A dash covers 0 to 20 and the next starts at 50. A line of 45 ends inside the gap and shows
  // one dash; a line of 60 has its second dash cut off at 60.
  for (const Row& row : {Row{45, {{0, 20}}}, Row{60, {{0, 20}, {50, 60}}}}) {
    SCOPED_TRACE(row.length);
    cv::Mat image = black(80, 10);
    preview_drawing::drawDashedLine(image, cv::Point(0, 5), cv::Point(row.length, 5),
                                    cv::Scalar(0, 0, 255), 1);
    for (int x = 0; x < 80; ++x) {
      bool inDash = false;
      for (const auto& [from, to] : row.dashes) inDash = inDash || (x >= from && x <= to);
      EXPECT_EQ(red(image, x, 5), inDash) << "x " << x;
    }
  }

  // The label is cut to suit the rectangle: 18 letters shrink to five in the 100 x 40 one, while
  // the 400 x 100 one keeps "cropper" whole.
  EXPECT_EQ(preview_drawing::cropLabel(cv::Rect(0, 0, 100, 40), "abcdefghijklmnopqr"), "abcde");
  EXPECT_EQ(preview_drawing::cropLabel(cv::Rect(0, 0, 400, 100), "cropper"), "cropper");

  // A zero-size rectangle: no outline, only the short label at (x + 10, y + 30).
  cv::Mat image = black(200, 120);
  preview_drawing::makeCropOutline(cv::Rect(20, 10, 0, 0), "abcdefghijklmnopqr")(image,
                                                                                  PreviewFont());
  cv::Mat mask;
  // Takes in dark and blended reds as well as the full colour, so the smoothed edges of the
  // letters count towards the bounding box.
  cv::inRange(image, cv::Scalar(0, 0, 60), cv::Scalar(80, 80, 255), mask);
  const cv::Rect drawn = cv::boundingRect(mask);
  // The text starts at x 20 + 10 = 30 with its baseline at y 10 + 30 = 40; the limits leave a few
  // pixels for stroke width. An outline at the rectangle's corner (20, 10) would break both this
  // check and the one on drawn.y.
  EXPECT_GE(drawn.x, 28);
  EXPECT_LE(drawn.y + drawn.height, 40 + 4);
  EXPECT_GT(drawn.y, 10 + 5);
  cv::Mat longLabel = black(200, 120);
  cv::putText(longLabel, "abcdef", cv::Point(30, 40), cv::FONT_HERSHEY_SIMPLEX, 0.8,
              cv::Scalar(0, 0, 255), 2, cv::LINE_AA);
  cv::Mat longMask;
  cv::inRange(longLabel, cv::Scalar(0, 0, 60), cv::Scalar(80, 80, 255), longMask);
  // Six letters at the same place, measured with the same colour limits, serve as the yardstick: a
  // narrower label must have been cut from its 18 letters.
  EXPECT_LT(drawn.width, cv::boundingRect(longMask).width);
}

}  // namespace preview_handler_test
