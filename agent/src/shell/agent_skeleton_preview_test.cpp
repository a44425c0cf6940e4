// Skeletons and action names on the previews of the running agent: the road
// rig's clip, cropper, detector and tracker, the pose node with the
// generated heat-map network, a skeleton preview node fed by the pose node,
// and an action preview node fed by a test worker that stands in for the
// action recognition chain. The previews are watched through the local HTTP
// API's preview stream and decoded from JPEG.
#include <gtest/gtest.h>

#include <QByteArray>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent_road_rig.h"
#include "crop_helpers.h"
#include "http_test_client.h"
#include "in_process_road_agent.h"
#include "node_test_workers.h"
#include "preview/action_preview_proxy_handler.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace agent_skeleton_preview_test {

using agent_road_rig::gate;
using node_testing::arrayOf;
using vud::data::context::v2::Context;
using Clock = std::chrono::steady_clock;

constexpr const char* kPosed = "posed";
constexpr const char* kActions = "test_actions";
// The cut of the rig's cropper in frame pixels.
const cv::Rect kCut(320, 0, 640, 720);

// The rig's road; the pose node behind the tracker; the skeleton preview
// fed by the pose node, the action preview by kActions; the preview drawn
// well behind the newest frame, and only with drawings made for its own
// frame, so that each preview shows the skeleton of the rectangle it shows.
Context declaration(const std::string& clip) {
  Context root = agent_road_rig::roadDeclaration(clip);
  Context pose{{"id", "pose"}, {"internal_name", "HpeResnetV1DModule"}};
  pose["modelzoo_path"] = vud::testing::modelPath("pose_zoo");
  pose["library_path"] = vud::testing::onnxRuntimeLinks();
  pose["gates"] =
      arrayOf({gate("in", "pose_in", "tracking_inout"), gate("out", kPosed, "tracking_inout")});
  Context skeletons{{"id", "skeletons"}, {"internal_name", "SkeletonsPreviewProxy"}};
  skeletons["keypoint_confidence_threshold"] = 0.5;
  skeletons["gates"] = arrayOf({gate("in", "skeletons_in", "tracks_in")});
  Context actions{{"id", "actions"}, {"internal_name", "ActionPreviewProxy"}};
  actions["gates"] = arrayOf({gate("in", "actions_in", "tracks_in")});
  root["pipelines"].push_back(std::move(pose));
  root["pipelines"].push_back(std::move(skeletons));
  root["pipelines"].push_back(std::move(actions));
  root["relations"]["pose_in"] = arrayOf({Context("tracks")});
  root["relations"]["skeletons_in"] = arrayOf({Context(kPosed)});
  root["relations"]["actions_in"] = arrayOf({Context(kActions)});
  root["relations"]["preview_frames"] = arrayOf({Context("frames")});
  return root;
}

// Where the heat-map network puts the joints that get dots: fractions (x, y)
// of the bright rectangle. The left shoulder is left out: the action's text
// may cover it.
const std::map<std::string, std::pair<double, double>> kDots = {
    {"nose", {0.5, 0.06}},          {"left_ear", {0.4, 0.05}},    {"right_ear", {0.6, 0.05}},
    {"right_shoulder", {0.7, 0.2}}, {"left_elbow", {0.2, 0.35}},  {"right_elbow", {0.8, 0.35}},
    {"left_wrist", {0.15, 0.5}},    {"right_wrist", {0.85, 0.5}}, {"left_hip", {0.4, 0.5}},
    {"right_hip", {0.6, 0.5}},      {"left_knee", {0.4, 0.7}},    {"right_knee", {0.6, 0.7}},
    {"left_ankle", {0.4, 0.9}},     {"right_ankle", {0.6, 0.9}}};

cv::Mat decodePreview(const Context& event) {
  const QByteArray jpeg =
      QByteArray::fromBase64(QByteArray::fromStdString(event.at("preview").get<std::string>()));
  return cv::imdecode(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
}

cv::Mat maskOf(const cv::Mat& image, const cv::Scalar& low, const cv::Scalar& high) {
  cv::Mat mask;
  cv::inRange(image, low, high, mask);
  return mask;
}
cv::Mat magentaOf(const cv::Mat& image) {
  return maskOf(image, cv::Scalar(150, 0, 150), cv::Scalar(255, 100, 255));
}
cv::Mat redOf(const cv::Mat& image) {
  return maskOf(image, cv::Scalar(0, 0, 150), cv::Scalar(100, 100, 255));
}
int countIn(const cv::Mat& mask, cv::Rect area) {
  return cv::countNonZero(mask(area & cv::Rect(0, 0, mask.cols, mask.rows)));
}

// The white rectangle: the span of the rows and columns with more than ten
// white pixels (the drawings cover only parts of each).
cv::Rect whiteRectangle(const cv::Mat& image) {
  const cv::Mat white = maskOf(image, cv::Scalar::all(180), cv::Scalar::all(255));
  cv::Mat cols;
  cv::Mat rows;
  cv::reduce(white / 255, cols, 0, cv::REDUCE_SUM, CV_32S);
  cv::reduce(white / 255, rows, 1, cv::REDUCE_SUM, CV_32S);
  auto span = [](const cv::Mat& sums, int n) {
    int first = -1;
    int last = -1;
    for (int i = 0; i < n; ++i) {
      if (sums.at<int>(i) <= 10) continue;
      if (first < 0) first = i;
      last = i;
    }
    return std::make_pair(first, last);
  };
  const auto [x1, x2] = span(cols, image.cols);
  const auto [y1, y2] = span(rows, image.rows);
  if (x1 < 0 || y1 < 0) return {};
  return cv::Rect(x1, y1, x2 - x1 + 1, y2 - y1 + 1);
}

// The centre of the 9 x 9 window with the most magenta within 6 pixels of
// `near`, and that count.
std::pair<cv::Point, int> densest(const cv::Mat& magenta, cv::Point near) {
  std::pair<cv::Point, int> best{near, -1};
  for (int dy = -6; dy <= 6; ++dy) {
    for (int dx = -6; dx <= 6; ++dx) {
      const cv::Point c(near.x + dx, near.y + dy);
      const int n = countIn(magenta, cv::Rect(c.x - 4, c.y - 4, 9, 9));
      if (n > best.second) best = {c, n};
    }
  }
  return best;
}

// The stand-in for the action chain: for each pose output with bodies, a
// task of the same frame whose process "sit" has the first body's box. The
// boxes it published live as long as the last of the test and the worker's
// thread.
class ActionWorker {
 public:
  explicit ActionWorker(const std::shared_ptr<Queue>& queue)
      : worker(std::make_shared<queue_testing::InboxWorker>(queue, "ActionStandIn", nullptr)) {
    std::weak_ptr<Queue> weak = queue;
    worker->handle(kPosed,
                   [boxes = published, weak](Queue::Task& posed) { onPosed(*boxes, weak, posed); });
    queue->addWorker(worker);
  }

  // The box of the process published for a frame, in frame pixels.
  bool boxOf(uint64_t frame, cv::Rect& box) const {
    std::lock_guard<std::mutex> lock(published->mutex);
    const auto found = published->boxes.find(frame);
    if (found == published->boxes.end()) return false;
    box = found->second;
    return true;
  }

 private:
  struct Boxes {
    std::mutex mutex;
    std::map<uint64_t, cv::Rect> boxes;
  };

  static void onPosed(Boxes& published, const std::weak_ptr<Queue>& weak,
                      const Queue::Task& posed) {
    const Context* objects = posed.findMember("objects");
    if (objects == nullptr || objects->empty()) return;
    const Context& bbox = (*objects)[0L].at("bbox");
    Queue::Task task;
    task.type = kActions;
    for (const char* key :
         {"stream_uuid", "timestamp_millisec", "camera_frame_data", "module_cropped_rect"}) {
      task[key] = posed.at(key);
    }
    Context process{{"action", "sit"}};
    process["bbox"] = bbox;
    task["har_data"]["processes"] = arrayOf({process});
    // Where the node must write it: the box's corner in the frame.
    const CroppNormalizer normalizer(posed.at("camera_frame_data").at("crop_rect").get<cv::Rect>(),
                                     posed.at("module_cropped_rect").get<cv::Rect>(), true);
    const double x1 = bbox[0L].get_as<double>();
    const double y1 = bbox[1L].get_as<double>();
    const cv::Rect box = normalizer.normalizeRect(
        cv::Rect_<float>(static_cast<float>(x1), static_cast<float>(y1),
                         static_cast<float>(bbox[2L].get_as<double>() - x1),
                         static_cast<float>(bbox[3L].get_as<double>() - y1)));
    {
      std::lock_guard<std::mutex> lock(published.mutex);
      published.boxes[posed.at("camera_frame_data").at("frame_index").get<uint64_t>()] = box;
    }
    if (std::shared_ptr<Queue> queue = weak.lock()) {
      queue->addTask(std::move(task), Queue::SYNCHRONOUS);
    }
  }

  std::shared_ptr<Boxes> published = std::make_shared<Boxes>();
  std::shared_ptr<queue_testing::InboxWorker> worker;
};

TEST(AgentSkeletonPreviewTest, SkeletonsAndActionNamesOnThePreviewsOfTheRunningAgent) {
  vud::testing::TempDir media;
  const std::string clip = media.file("road.avi");
  agent_road_rig::makeClip(clip);
  vud::testing::TempDir workspace;
  // 8 s behind live, as the road preview test: on a loaded machine a
  // sanitizer build takes seconds from a frame to its pose.
  Context preview{{"draw_flag", "yes"}, {"draw_delay", 8000}, {"tracks_draw_timeout", 0}};
  preview["gates"] = arrayOf({gate("in", "preview_frames", "camera_frame_update_event")});
  const auto port = static_cast<uint16_t>(
      agent_road_rig::writeWorkspace(workspace.path(), declaration(clip), preview));

  agent_road_rig::InProcessAgent agent(workspace.path());
  std::shared_ptr<Queue> queue = agent.queue();
  ASSERT_TRUE(queue);
  ActionWorker actions(queue);
  queue.reset();

  // The route answers 400 until the frontend has the preview settings.
  std::unique_ptr<agent::testing::EventStreamClient> stream = agent::testing::openEventStream(
      port, "/preview_image/sse/cam1?jsonSerializer=true", queue_testing::kPatience);
  ASSERT_NE(stream->header.find(" 200 "), std::string::npos) << stream->header;

  // Previews until one showed the whole skeleton with the action, checking
  // every one that shows a drawing on a rectangle inside the cut: how many
  // come before depends on the frames the road had time for. A hang guard:
  // quietly a few seconds are enough.
  int checked = 0;
  int withAction = 0;
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  while (withAction < 1 && Clock::now() < deadline) {
    const std::string text = stream->next();
    ASSERT_FALSE(text.empty());
    const Context event = vud::data::JSONSerializer::deserialize(text);
    const cv::Mat image = decodePreview(event);
    ASSERT_EQ(image.size(), cv::Size(1280, 720));
    const cv::Rect rect = whiteRectangle(image);
    const cv::Mat magenta = magentaOf(image);
    // Not a whole rectangle in the cut, or drawn before its pose came.
    if (rect.width < 100 || rect.x < kCut.x + 8 || rect.br().x > kCut.br().x - 8 ||
        cv::countNonZero(magenta) == 0) {
      continue;
    }
    const uint64_t frame = event.at("frame_index").get_as<uint64_t>();
    SCOPED_TRACE("frame " + std::to_string(frame) + ", rectangle at " + std::to_string(rect.x) +
                 ", " + std::to_string(rect.y));
    EXPECT_NEAR(rect.width, 120, 3);
    EXPECT_NEAR(rect.height, 240, 3);

    // A magenta dot at every joint of the table, within one heat-map cell
    // (the 180 x 240 crop on 48 x 64 cells: 3.75 pixels) and JPEG rounding.
    auto at = [&](double fx, double fy) {
      return cv::Point(static_cast<int>(std::lround(rect.x + fx * rect.width)),
                       static_cast<int>(std::lround(rect.y + fy * rect.height)));
    };
    for (const auto& [name, fraction] : kDots) {
      const cv::Point expected = at(fraction.first, fraction.second);
      const auto [centre, count] = densest(magenta, expected);
      EXPECT_GE(count, 35) << name;
      EXPECT_LE(cv::norm(centre - expected), 4.5) << name << " found at " << centre;
    }
    // Solid bones from hip to knee and shoulder to elbow; none across the
    // hips.
    EXPECT_GE(countIn(magenta, cv::Rect(at(0.4, 0.6) - cv::Point(3, 3), cv::Size(7, 7))), 8);
    EXPECT_GE(countIn(magenta, cv::Rect(at(0.75, 0.275) - cv::Point(3, 3), cv::Size(7, 7))), 8);
    EXPECT_EQ(countIn(magenta, cv::Rect(at(0.5, 0.5) - cv::Point(3, 3), cv::Size(7, 7))), 0);

    // "sit" in red at the corner of the published box, nothing of it left
    // of that; unless its drawing came too late for this preview.
    cv::Rect box;
    const cv::Mat red = redOf(image);
    if (cv::countNonZero(red) > 0 && actions.boxOf(frame, box)) {
      int baseline = 0;
      const cv::Size size =
          cv::getTextSize("sit", action_preview::kFontFace, action_preview::kFontScale,
                          action_preview::kTextThickness, &baseline);
      const cv::Point origin(box.x + action_preview::kTextLeft,
                             box.y + action_preview::kTextBaseline);
      const cv::Rect textArea(origin.x - 3, origin.y - size.height - 3, size.width + 6,
                              size.height + baseline + 6);
      EXPECT_GE(countIn(red, textArea), 60) << "text at " << origin;
      EXPECT_LE(cv::countNonZero(red) - countIn(red, textArea), 10) << "red outside the text";
      EXPECT_EQ(countIn(red, cv::Rect(origin.x - 25, textArea.y, 21, textArea.height)), 0);
      withAction += countIn(red, textArea) >= 60 ? 1 : 0;
    }
    ++checked;
  }
  stream.reset();
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_GE(withAction, 1) << "previews with the skeleton and the action, of " << checked
                            << " with the skeleton";
}

}  // namespace agent_skeleton_preview_test
