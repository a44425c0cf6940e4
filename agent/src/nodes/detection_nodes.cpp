/*
 * Builds three nodes of a camera pipeline: one cuts frames to a region, one runs a body detection
 * model on them, and one turns detections into tracks with stable ids. The constructor functions
 * at the end wire handlers to named inputs and outputs; a settings handler fills the node context
 * or builds the processing block, and the task handlers then work from that state. The cropper
 * keeps its state in the node context alone, while the detector and tracker nodes also own a
 * processing block that may be absent. Frames are changed in place and passed on, so the order in
 * which a task is read, rewritten and sent matters throughout. Both the cropper's rate limit and
 * the tracker's input timeout read the replaceable NodeClock.
 */
#include "nodes/detection_nodes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/log/trivial.hpp>
#include <opencv2/core/mat.hpp>

#include "Camera/camera_provider.h"
#include "crop_helpers.h"
#include "queue/internal_task_package_handler.h"
#include "vud/data/blob_data.h"
#include "vud/data/context_utils.h"
#include "vud/inference/processing_server.h"
#include "vud/modules/detection/detection_modules.h"
#include "vud/modules/tracking/object_tracking_module.h"
#include "vud/utils/uuid.h"

namespace detection_nodes {

namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
using Helper = GenericHandlerConstructor::AccessHelper;
using BlockFactory = GenericHandlerConstructor::ProcessingBlockConstructor;
namespace severity = boost::log::trivial;

namespace {
// Null means that the steady clock is in use.
std::atomic<NodeClock::Source> clockSource{nullptr};
}  // namespace

// The source is loaded once into a local, so the null check and the call see the same pointer even
// if another thread swaps it in between.
NodeClock::TimePoint NodeClock::now() {
  const Source source = clockSource.load(std::memory_order_acquire);
  return source != nullptr ? source() : std::chrono::steady_clock::now();
}

// The release store pairs with the acquire load in now(): whatever the caller prepared before
// installing a source is visible to a thread that then calls it. Passing null goes back to the
// steady clock.
void NodeClock::setSource(Source source) { clockSource.store(source, std::memory_order_release); }

// The floats are compared exactly, so regions that differ only by rounding count as different.
bool CropParams::operator==(const CropParams& other) const {
  return x == other.x && y == other.y && width == other.width && height == other.height &&
         widthAlign == other.widthAlign;
}

// Turns a region given in fractions of the frame into a pixel rectangle inside it, or an empty one
// when nothing is left. Edges round outwards (floor for left and top, ceil for right and bottom).
// With x 0.5, width 0.25 and a frame 1000 wide, left is 500, right 750 and w 250; an alignment of
// 64 then gives a width of 192. The height is never aligned.
cv::Rect computeCut(const CropParams& params, int frameWidth, int frameHeight) {
  const int W = frameWidth;
  const int H = frameHeight;
  if (W <= 0 || H <= 0) return {};
  const auto fw = static_cast<float>(W);
  const auto fh = static_cast<float>(H);
  // Clamping happens while the value is still a float, because converting a float beyond the int
  // range is undefined behaviour.
  const auto clampTo = [](float value, int limit) {
    return static_cast<int>(std::min(std::max(value, 0.0F), static_cast<float>(limit)));
  };
  int left = clampTo(std::floor(params.x * fw), W);
  // The right edge is clamped by itself and the width taken from the difference, so a region that
  // runs past the frame loses only its outside part.
  const int right = clampTo(std::ceil((params.x + params.width) * fw), W);
  int w = right - left;
  if (w <= 0) return {};
  const int top = clampTo(std::floor(params.y * fh), H);
  const int bottom = clampTo(std::ceil((params.y + params.height) * fh), H);
  const int h = bottom - top;
  if (h <= 0) return {};
  const int align = params.widthAlign;
  // Zero or a negative alignment leaves the width alone, which also keeps the division from seeing
  // a zero.
  if (align > 0) {
    int aligned = (w / align) * align;
    // A cut narrower than one alignment step is widened to a full step, unless the frame itself is
    // narrower than that; then the width stays unaligned. With an alignment of 64, a cut of 40
    // becomes 64 in a frame 1000 wide but stays 40 in a frame 50 wide.
    if (aligned == 0) aligned = W < align ? w : align;
    w = std::min(W, aligned);
    // Only a widened cut can run over the right edge, and it is then shifted left: with left 960,
    // width 64 and a frame 1000 wide, left becomes 936.
    if (left + w > W) left = std::max(0, W - w);
  }
  return {left, top, w, h};
}

// ---------------------------------------------------------------------------
// Frame cropper

namespace {

// Leaves the incoming data moved from, so cropFrame must not touch its task after calling the
// output.
Queue::Task movedIntoTask(Context& data, Helper& /*helper*/) { return Queue::Task(std::move(data)); }

// The text sits under error.msg; both the cropper and the detector node send their failures in
// this form.
Queue::Task errorTask(const std::string& text) {
  Queue::Task error;
  error.type = QueueBaseTypes::SystemTypes::ERROR_EVENT;
  error.contentType = content::ERROR_MSG;
  error["error"]["msg"] = text;
  return error;
}

std::string describe(const CropParams& p) {
  std::ostringstream text;
  text << "(x " << p.x << ", y " << p.y << ", width " << p.width << ", height " << p.height
       << ", width_align " << p.widthAlign << ")";
  return text.str();
}

// Prepares everything cropFrame reads from the node context, so it has to run before the first
// frame. If crop_config is present but empty, the region is the whole frame with a width alignment
// of 64: a frame 1920 wide stays whole, as 1920 is 30 times 64, while one 1000 wide is cut to 960.
void cropperSettings(const Context& settings, Helper& helper) {
  Context& d = helper.getNodeContext();
  const Context* id = settings.findMember("id");
  d["id"] = id != nullptr ? id->get_as<std::string>() : std::string();
  d["draw_crop"] = settings.get_as<bool>("draw_crop", false);
  CropParams params;
  if (const Context* config = settings.findMember("crop_config")) {
    params.x = config->get_as<float>("x", 0.0F);
    params.y = config->get_as<float>("y", 0.0F);
    params.width = config->get_as<float>("width", 1.0F);
    params.height = config->get_as<float>("height", 1.0F);
    params.widthAlign = config->get_as<int32_t>("width_align", 64);
  }
  d["crop_params"] = params;
  // Each fault of the frames is reported once per settings.
  d["empty_cut_reported"] = false;
  d["size_mismatch_reported"] = false;

  const Context* fps = settings.findMember("max_fps");
  const double maxFps = fps != nullptr ? fps->get_as<double>() : 0.0;
  auto gate = std::make_shared<FpsGate>();
  // A max_fps that is missing, negative or at most 0.1 turns the limit off, which also keeps the
  // division below away from zero.
  gate->enabled = maxFps > 0.1;
  if (gate->enabled) {
    const double period = 1e9 / maxFps;
    // The period is whole nanoseconds and at least 1: 25 frames per second give 40000000, while a
    // rate above 1e9 would otherwise truncate to 0.
    gate->periodNs = period < 1.0 ? 1 : static_cast<int64_t>(period);
  }
  // The first frame after new settings may pass at once.
  gate->nextAllowed = NodeClock::now();
  // The gate is held through a shared pointer, so cropFrame advances this very object instead of
  // writing a changed copy back.
  d["fps_gate"] = std::move(gate);
}

// Logs and publishes `text` once per settings, `flag` naming the fault.
void reportOnce(Helper& helper, Context& d, const char* flag, const std::string& text,
                severity::severity_level level, bool publish) {
  // The flag lives in the node context, and cropperSettings sets it back to false, which arms the
  // report again.
  if (d.get<bool>(flag, false)) return;
  d[flag] = true;
  helper.log(text, level);
  // A size mismatch is only logged, since its frames still go out; an empty cut stops the output,
  // so it is published as an error task too.
  if (publish) helper.resendTask(errorTask(text));
}

// Either drops the task, passes it on unchanged, or replaces its image by the cut while keeping
// the full frame under separate keys. The camera data is edited through references into the task,
// so the steps after the cut depend on their order.
void cropFrame(Queue::Task& task, Helper& helper) {
  Context& d = helper.getNodeContext();
  FpsGate& gate = *d.at("fps_gate").as<std::shared_ptr<FpsGate>>();
  if (gate.enabled) {
    const NodeClock::TimePoint now = NodeClock::now();
    // A frame that comes too early ends here without any output.
    if (now < gate.nextAllowed) return;
    // The next slot counts from this frame, not from the previous slot, so a pause is not followed
    // by a burst. With a period of 40 ms, a frame passed at 100 ms opens the next slot at 140 ms;
    // if the next frame comes at 145 ms, the following slot opens at 185 ms.
    gate.nextAllowed = now + std::chrono::nanoseconds(gate.periodNs);
  }
  const CropParams params = d.at("crop_params").as<CropParams>();
  Context& frameData = task.at("camera_frame_data");
  auto& camera = frameData.at("camera_data").as<ColorProvider::CameraData>();
  const cv::Rect frameRect = frameData.at("crop_rect").as<cv::Rect_<int>>();
  // This is a reference to the image inside the task, not a separate Mat header, so moving from it
  // below empties the camera's own frame.
  cv::Mat& picture = camera.image.frame;

  // The cut must lie in the picture the frame really holds.
  const int W = std::min(frameRect.width, picture.cols);
  // The smaller of the two sizes is used: a crop_rect larger than the picture would otherwise let
  // picture(cut) reach outside the Mat, which OpenCV rejects with an exception.
  const int H = std::min(frameRect.height, picture.rows);
  if (frameRect.width != picture.cols || frameRect.height != picture.rows) {
    reportOnce(helper, d, "size_mismatch_reported",
               "The camera image is " + std::to_string(picture.cols) + "x" +
                   std::to_string(picture.rows) + " but its crop_rect says " +
                   std::to_string(frameRect.width) + "x" + std::to_string(frameRect.height) +
                   "; the cut is made within " + std::to_string(W) + "x" + std::to_string(H),
               severity::warning, false);
  }
  const cv::Rect cut = computeCut(params, W, H);
  if (cut.width <= 0 || cut.height <= 0) {
    reportOnce(helper, d, "empty_cut_reported",
               "The crop region " + describe(params) + " leaves nothing of the " +
                   std::to_string(frameRect.width) + "x" + std::to_string(frameRect.height) +
                   " frame; its frames are dropped",
               severity::error, true);
    return;
  }
  // The comparison is with the real picture, not with crop_rect. A frame passed on here gets no
  // full_frame_mat, full_frame_image or module_cropped_rect, so a reader of the output has to cope
  // without them.
  if (cut == cv::Rect(0, 0, picture.cols, picture.rows)) {
    helper.callOutputFunctor("frame_out", task);
    return;
  }

  // The cut is copied only when the blob needs its rows dense (any cut
  // narrower than the frame); the frame's image shares the blob's pixels.
  vud::data::ImageBlobData blob(vud::data::RawBlobData(picture(cut), false), "BGR");
  const cv::Mat cutPixels = blob;
  // The full picture must be moved out before setFrame gives the camera image the cut.
  task["full_frame_mat"] = std::move(picture);
  camera.image.setFrame(cutPixels);
  task["module_cropped_rect"] = cv::Rect_<int>(cut);
  // The old image is taken into a local first, so no reference into the task is in use while
  // operator[] adds a key. It also has to leave before "image" is overwritten by the cut.
  Context original = std::move(task.at("image"));
  task["full_frame_image"] = std::move(original);
  task["image"] = std::move(blob);
  // The preview is put together before the frame is sent, because its stream, time and rectangle
  // are read from the task that the output call empties.
  if (d.get<bool>("draw_crop", false)) {
    Queue::Task preview;
    preview.type = QueueBaseTypes::SystemTypes::PREVIEW_DRAW_CROP;
    // Its time alone: an outline that waits must not hold the frame.
    Context& frameTime = preview["camera_frame_data"];
    if (const Context* time = task.at("camera_frame_data").findMember("timestamp_millisec")) {
      frameTime["timestamp_millisec"] = *time;
    }
    preview["stream_uuid"] = task.at("stream_uuid");
    preview["id"] = d.at("id");
    preview["module_cropped_rect"] = task.at("module_cropped_rect");
    helper.resendTask(std::move(preview));
  }
  helper.callOutputFunctor("frame_out", task);
}

}  // namespace

// ---------------------------------------------------------------------------
// Body detector

YoloV5BodyDetectionProcessingBlock::YoloV5BodyDetectionProcessingBlock(const Context& settings)
    : configuration(moduleConfiguration(settings)) {
  // Works from the finished configuration member, which the initializer list fills before this
  // body runs. The processing server is passed as a null pointer.
  detector = std::make_shared<vud::modules::BodyDetectionModule>(
      configuration, std::shared_ptr<vud::inference::ProcessingServer>());
}

// The module gets the caller's frame itself, so its results are written into the task being
// handled.
void YoloV5BodyDetectionProcessingBlock::operator()(Context& frame) {
  if (!detector) throw std::runtime_error("person detector doesn't exist");
  (*detector)(frame);
}

// Translates the node's settings into the keys the detection module expects, filling in a default
// for what is missing.
Context YoloV5BodyDetectionProcessingBlock::moduleConfiguration(const Context& settings) {
  const std::string zoo = settings.get_as("modelzoo_path", "");
  const std::string file = settings.get_as("model_file_name", "/body_detector/det-yolov5s.onnx");
  const double confidence = settings.get_as<double>("detector_min_confidence", 0.1);
  const bool useCuda = settings.get<bool>("use_cuda", false);
  const bool useTensorRt = settings.get<bool>("use_tensorrt", false);
  const bool useLegacy = settings.get<bool>("use_legacy", false);
  const auto device = settings.get<int64_t>("device_id", 0);
  const auto cores = settings.get_as<int64_t>("cpu_cores", 1);

  Context config;
  // The node runs on the accelerator whatever the settings ask for.
  config["backend"] = std::string("Sophgo");
  // The two parts are joined without a separator, so the file name has to bring its own leading
  // slash, as the default does: "/models" and "/a.onnx" give "/models/a.onnx".
  config["model_path"] = zoo + file;
  config["bgr_to_rgb"] = true;
  config["confidence_threshold"] = confidence;
  config["iou_threshold"] = 0.45;
  config["raw_output"] = false;
  config["use_cuda"] = useCuda;
  config["use_tensorrt"] = useTensorRt;
  config["device_id"] = device;
  config["use_legacy"] = useLegacy;
  config["key_len"] = int64_t{0};
  // One setting, cpu_cores, sizes both thread pools.
  config["intra_op_num_threads"] = cores;
  config["inter_op_num_threads"] = cores;
  return config;
}

// ---------------------------------------------------------------------------
// Detector node

namespace {

// The agent's status document shows `text` as its last error; withdrawn,
// it goes unless another part's failure has replaced it.
void setStatusMessage(Helper& helper, const std::string& text, bool withdrawn = false) {
  Queue::Task update;
  update.type = QueueBaseTypes::SystemTypes::FRONTEND_STATUS_UPDATE_EVENT;
  update[withdrawn ? "status_msg_withdrawn" : "status_msg"] = text;
  helper.resendTask(std::move(update));
}

// A detector without its model lets frames pass without detections, which
// looks like an empty scene: each settings fetch that fails sends one error
// task (the agent logs it at ERROR) and sets the status document's message,
// which shows it until a model loads.
void makeDetectorBlock(const Context& settings, Helper& helper, BlockFactory& makeBlock) {
  Context& d = helper.getNodeContext();
  // Exceptions derived from std::exception stop here, so a model that cannot be loaded does not
  // make the settings fetch itself throw.
  try {
    makeBlock(settings);
  } catch (const std::exception& e) {
    const Context* id = settings.findMember("id");
    const Context* zoo = settings.findMember("modelzoo_path");
    const Context* file = settings.findMember("model_file_name");
    // The types are checked before reading, because a setting of the wrong type may be the very
    // reason for the exception being handled.
    const std::string model =
        (zoo != nullptr && zoo->is<std::string>() ? zoo->as<std::string>() : std::string()) +
        (file != nullptr && file->is<std::string>() ? file->as<std::string>()
                                                     : std::string("/body_detector/det-yolov5s.onnx"));
    const std::string text =
        "Detector node '" + (id != nullptr ? id->get_as<std::string>() : std::string()) +
        "' cannot load its model '" + model + "': " + e.what() +
        "; its frames pass on without detections";
    // Not logged here: the agent logs every error task at ERROR once, and
    // a line of our own would be a second one.
    helper.resendTask(errorTask(text));
    setStatusMessage(helper, text);
    // The exact text is remembered, since the later withdrawal names the message it takes back. A
    // further failure overwrites it with the newer text.
    d["model_failure_shown"] = text;
    return;
  }
  // Reached only when the block was built. The message is sent before the erase because shown
  // points into the entry being erased.
  if (const Context* shown = d.findMember("model_failure_shown")) {
    setStatusMessage(helper, shown->get<std::string>(), true);
    d.erase("model_failure_shown");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// ByteTrack block

ByteTrackerProcessingBlock::ByteTrackerProcessingBlock(const Context& settings)
    : blockId(vud::utils::generateUUID()) {
  // Only the first class of the list is tracked; detections of other classes pass through the
  // block unchanged.
  configuration["object_class_name"] = settings.at("objects_class_name")[0];
  configuration["make_crop"] = settings.get<bool>("make_crop", false);
  tracker = std::make_shared<vud::modules::ObjectTrackingModule>(trackerConfiguration(settings));
}

// Maps the node's confidence settings to the tracker's thresholds. The low threshold reads the
// same setting, with the same default of 0.1, as the detector block's confidence threshold, so
// changing it in one node's settings usually calls for the same change in the other's.
Context ByteTrackerProcessingBlock::trackerConfiguration(const Context& settings) {
  Context config;
  config["high_thresh"] = settings.get_as<double>("detector_start_tracking_confidence", 0.9);
  config["track_thresh"] = settings.get_as<double>("detector_confidence", 0.9);
  config["low_thresh"] = settings.get_as<double>("detector_min_confidence", 0.1);
  config["match_thresh"] = 0.87;
  config["low_match_thresh"] = 0.6;
  config["use_kalman"] = true;
  config["max_time_lostconfig"] = settings.get_as<int64_t>("max_time_lostconfig", 30);
  config["max_low_score_matches"] = int64_t{50};
  Context keypoints({});
  keypoints.push_back(Context(std::string("left_hand")));
  keypoints.push_back(Context(std::string("right_hand")));
  config["track_keypoints"] = std::move(keypoints);
  return config;
}

// The id is generated in the constructor, so a rebuilt block reports a new one. The config shown
// is the block's own, not the thresholds handed to the tracker.
Context ByteTrackerProcessingBlock::getBlockInfo() {
  Context info;
  info["modification"] = modificationName;
  info["id"] = blockId;
  info["type"] = typeName;
  info["version"] = version;
  info["config"] = configuration;
  return info;
}

// Runs the tracker on a separate list of the tracked class, then carries the result back into the
// frame. The detection's id links the two: the tracker returns it as real_id next to its own
// track_id. If detections 0, 1 and 2 go in and the tracks say 0 is 7 and 2 is 9, the frame keeps
// two objects with ids 7 and 9, and detection 1 is removed.
void ByteTrackerProcessingBlock::operator()(Context& frame) {
  if (!tracker) throw std::runtime_error("bytetracker doesnt exist");
  const std::string tracked = configuration.at("object_class_name").get<std::string>();
  // Only the presence of the key counts; a stored false would force the stop as well.
  const bool forceStop = frame.contains("force_stop_tracks");

  Context exchange;
  Context& objects = frame["objects"];
  // A missing or empty entry becomes an empty list, so the loops and erase calls below work
  // without a special case.
  if (objects.empty()) objects = Context({});
  Context input({});
  for (const Context& detection : objects) {
    const Context* kind = detection.findMember("class");
    // Thrown before the tracker is called, so a malformed task does not advance its state.
    if (kind == nullptr) throw std::runtime_error("unknown context content type");
    if (kind->get_as<std::string>() == tracked) input.push_back(detection);
  }
  exchange["objects"] = std::move(input);
  if (const Context* frameData = frame.findMember("camera_frame_data"))
    exchange["frame_index"] = frameData->at("frame_index").get_as<uint64_t>();
  if (forceStop) exchange["force_stop_tracks"] = true;

  (*tracker)(exchange);

  // Maps detection ids to track ids; if a real_id comes twice, emplace keeps the first.
  std::map<int64_t, int64_t> identities;
  const Context* outputTracks = exchange.findMember("output_tracks");
  if (outputTracks != nullptr) {
    for (const Context& track : *outputTracks)
      identities.emplace(track.at("real_id").get_as<int64_t>(),
                         track.at("track_id").get_as<int64_t>());
  }

  Context& lost = frame["lost_tracks"];
  // Entries already in the frame are kept, and the tracks that ended now are appended after them.
  if (lost.empty()) lost = Context({});
  if (const Context* ended = exchange.findMember("lost_tracks")) {
    lost.reserve(lost.size() + ended->size());
    for (const Context& track : *ended) {
      Context entry;
      entry["id"] = track.at("track_id");
      entry["class"] = tracked;
      lost.push_back(std::move(entry));
    }
  }

  const bool makeCrop = configuration.get<bool>("make_crop", false);
  cv::Mat image;
  // The image is needed for crops only, and a forced stop does not read it at all.
  if (makeCrop && !forceStop) image = vud::data::bsmToCvMat(frame.at("image"), false);

  // Keypoints must be copied before the next loop, because that loop replaces the detection ids
  // matched here with track ids.
  if (outputTracks != nullptr) {
    for (Context& detection : objects) {
      for (const Context& track : *outputTracks) {
        const Context* keypoints = track.findMember("keypoints");
        if (keypoints == nullptr) continue;
        if (track.at("real_id").get_as<uint64_t>() == detection.at("id").get_as<uint64_t>())
          detection["keypoints"] = *keypoints;
      }
    }
  }

  // The iterator moves on only when an object is kept; after a removal, erase already returns the
  // next one.
  for (auto it = objects.begin(); it != objects.end();) {
    Context& detection = *it;
    if (detection.at("class").get<std::string>() != tracked) {
      ++it;
      continue;
    }
    const auto found = identities.find(detection.at("id").get_as<int64_t>());
    // The tracker gave this detection no track, so it does not leave the node.
    if (found == identities.end()) {
      it = objects.erase(it);
      continue;
    }
    if (!makeCrop) {
      detection["id"] = found->second;
      ++it;
      continue;
    }
    const Context& box = detection.at("bbox");
    const double W = image.cols;
    const double H = image.rows;
    // The box holds two corners as fractions of the image. In a 1920x1080 image, the box 0.25,
    // 0.5, 0.5, 1.0 gives x 480, y 540, width 480 and height 540.
    const double x = W * box[0].get_as<double>();
    const double y = H * box[1].get_as<double>();
    const double width = W * box[2].get_as<double>() - x;
    const double height = H * box[3].get_as<double>() - y;
    const cv::Rect_<float> rect(static_cast<float>(x), static_cast<float>(y),
                                static_cast<float>(width), static_cast<float>(height));
    cv::Mat crop;
    cv::Rect cropRect;
    // Written as a negated test so that NaN sizes are refused too. After a forced stop the image
    // is empty, both sizes are 0, and the detection is removed here.
    if (!(rect.width > 0 && rect.height > 0) ||
        !cropWithMinSizeKeepCenter(image, rect, 16, 16, crop, cropRect, cv::Scalar(0, 0, 0, 0),
                                   true)) {
      it = objects.erase(it);
      continue;
    }
    detection["__cv_bbox"] = cv::Rect_<int>(cropRect);
    detection["__cropped_area"] = std::move(crop);
    // The id is replaced last, once the crop has succeeded, so a kept detection has both its track
    // id and its crop.
    detection["id"] = found->second;
    ++it;
  }
}

// ---------------------------------------------------------------------------
// Tracking node

namespace {

// The values are useful only as differences. checkDetectionTimeout subtracts them unsigned, so the
// clock behind NodeClock must not run backwards.
uint64_t steadyMillis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   NodeClock::now().time_since_epoch())
                                   .count());
}

void eraseIfPresent(Context& data, const char* key) {
  if (data.contains(key)) data.erase(key);
}

// A track's start and end are events a reader of the log follows: one line
// each, per stream and track.
void logTrackChanges(const Context& task, Context& d, Helper& helper) {
  // The set of running tracks stays in the node context between tasks and is created on first use
  // or after trackerSettings has erased it.
  Context& entry = d["live_tracks"];
  if (!entry.is<std::shared_ptr<std::set<int64_t>>>())
    entry = std::make_shared<std::set<int64_t>>();
  std::set<int64_t>& live = *entry.as<std::shared_ptr<std::set<int64_t>>>();
  const Context* tracked = d.findMember("tracked_class");
  const std::string trackedClass = tracked != nullptr ? tracked->get_as<std::string>() : "";
  const Context* stream = task.findMember("stream_uuid");
  const std::string uuid =
      stream != nullptr && stream->is<std::string>() ? stream->as<std::string>() : "";
  if (const Context* objects = task.findMember("objects")) {
    for (const Context& object : *objects) {
      const Context* id = object.findMember("id");
      const Context* kind = object.findMember("class");
      // Objects of other classes still carry the detector's ids, which could be mistaken for track
      // ids.
      if (id == nullptr || kind == nullptr || kind->get_as<std::string>() != trackedClass) continue;
      const auto track = id->get_as<int64_t>();
      // insert reports true only for a new id, so a track seen in a hundred tasks logs one start.
      if (live.insert(track).second) {
        helper.log("Track " + std::to_string(track) + " (" + trackedClass + ") of stream '" +
                       uuid + "' started",
                   severity::info);
      }
    }
  }
  // Handled after the objects, so a track that appears and ends within one task logs its start
  // before its end. An id that was never logged as started is skipped.
  if (const Context* lost = task.findMember("lost_tracks")) {
    for (const Context& ended : *lost) {
      const auto track = ended.at("id").get_as<int64_t>();
      if (live.erase(track) != 0) {
        helper.log("Track " + std::to_string(track) + " of stream '" + uuid + "' ended",
                   severity::info);
      }
    }
  }
}

// Ends every track of the block with the last detection task's data.
void stopAllTracks(std::shared_ptr<Queue>& /*queue*/, Helper& helper) {
  std::shared_ptr<vud::modules::ProcessingBlock>& block = helper.getProcessingBlock();
  Context& d = helper.getNodeContext();
  // Without a block or a stored task there is nothing to end, which makes repeated calls harmless.
  if (!block || !d.contains("last_task_with_detections")) return;
  Context task(d.at("last_task_with_detections"));
  task["force_stop_tracks"] = true;
  (*block)(task);
  logTrackChanges(task, d, helper);
  const Context* lost = task.findMember("lost_tracks");
  // Only the ended tracks are sent; the old detections do not go to tracks_out a second time.
  if (lost != nullptr && !lost->empty()) helper.callOutputFunctor("lost_out", task);
  // With the stored task gone, the timeout check stays idle until new detections arrive.
  eraseIfPresent(d, "last_task_with_detections");
  eraseIfPresent(d, "last_detections_timestamp");
}

// A second stream's tasks would be matched against the first one's tracks.
void noteStream(const Context& task, Context& d, Helper& helper) {
  const Context* stream = task.findMember("stream_uuid");
  if (stream == nullptr || !stream->is<std::string>()) return;
  const std::string& uuid = stream->as<std::string>();
  const Context* first = d.findMember("first_stream_uuid");
  if (first == nullptr) {
    d["first_stream_uuid"] = uuid;
    return;
  }
  // Warns once; trackerSettings erases both keys, so new settings start the comparison afresh.
  if (first->as<std::string>() == uuid || d.get<bool>("second_stream_reported", false)) return;
  d["second_stream_reported"] = true;
  helper.log("Tasks of streams " + first->as<std::string>() + " and " + uuid +
                 " reach this tracking node, whose one tracker matches them against each "
                 "other; give each camera a tracking node of its own",
             severity::warning);
}

void trackDetections(Queue::Task& task, Helper& helper) {
  Context& d = helper.getNodeContext();
  // Stored before the block runs, because the block swaps detection ids for track ids and removes
  // unmatched objects. stopAllTracks later feeds this task to the block again and needs the
  // original ids.
  d["last_task_with_detections"] = static_cast<const Context&>(task);
  d["last_detections_timestamp"] = steadyMillis();
  noteStream(task, d, helper);
  std::shared_ptr<vud::modules::ProcessingBlock>& block = helper.getProcessingBlock();
  // Without a block the detections still go on to tracks_out, with their own ids, and no track
  // changes are logged.
  if (block) {
    (*block)(task);
    logTrackChanges(task, d, helper);
  }
  helper.callOutputFunctor("tracks_out", task);
  const Context* lost = task.findMember("lost_tracks");
  if (lost != nullptr && !lost->empty()) helper.callOutputFunctor("lost_out", task);
}

void trackerSettings(const Context& settings, std::shared_ptr<Queue>& queue, Helper& helper,
                     BlockFactory& makeBlock) {
  // Must come first: the old block, its last task and the old class name are still in place, so
  // its running tracks can be ended and reported before makeBlock builds the new one.
  stopAllTracks(queue, helper);
  Context& d = helper.getNodeContext();
  // Repeated here because stopAllTracks returns early when there is no block and then leaves both
  // keys behind.
  eraseIfPresent(d, "last_task_with_detections");
  eraseIfPresent(d, "last_detections_timestamp");
  eraseIfPresent(d, "detections_input_timeout");
  eraseIfPresent(d, "first_stream_uuid");
  eraseIfPresent(d, "second_stream_reported");
  eraseIfPresent(d, "live_tracks");
  const Context* classes = settings.findMember("objects_class_name");
  if (classes != nullptr && classes->isArray() && !classes->empty())
    d["tracked_class"] = (*classes)[0].get_as<std::string>();
  // If the setting is missing the key stays erased, and checkDetectionTimeout does nothing.
  if (const Context* timeout = settings.findMember("detections_input_timeout"))
    d["detections_input_timeout"] = timeout->get_as<uint64_t>();
  d["after_reconfig"] = true;
  makeBlock(settings);
}

void checkDetectionTimeout(std::shared_ptr<Queue>& queue, Helper& helper) {
  Context& d = helper.getNodeContext();
  if (!d.contains("detections_input_timeout") || !d.contains("last_task_with_detections")) return;
  // The first check after new settings that finds a stored task only clears the flag; the elapsed
  // time counts from the next check on.
  if (d.get<bool>("after_reconfig", false)) {
    d["after_reconfig"] = false;
    return;
  }
  const uint64_t elapsed = steadyMillis() - d.at("last_detections_timestamp").get<uint64_t>();
  // The limit itself is still allowed: with a timeout of 500, an elapsed time of 500 does nothing
  // and 501 ends the tracks.
  if (elapsed > d.at("detections_input_timeout").get<uint64_t>()) stopAllTracks(queue, helper);
}

// Builds a new task from the data instead of moving it, because trackDetections still reads
// lost_tracks and may send the same task to lost_out afterwards.
Queue::Task tracksTask(Context& data, Helper& /*helper*/) {
  Queue::Task task{static_cast<const Context&>(data)};
  eraseIfPresent(task, "lost_tracks");
  return task;
}

// Puts the ended tracks in the place of the objects, so a receiver reads them from the usual key,
// with an id and a class in each entry. Both callers make sure that lost_tracks is not empty
// before sending.
Queue::Task lostTask(Context& data, Helper& /*helper*/) {
  Queue::Task task{static_cast<const Context&>(data)};
  Context lost = std::move(task["lost_tracks"]);
  task["objects"] = std::move(lost);
  task.erase("lost_tracks");
  return task;
}

}  // namespace

}  // namespace detection_nodes

// The cropper builds no processing block; its settings handler ignores that argument and fills the
// node context instead.
GenericHandlerConstructor getFrameCropperConstructor() {
  namespace d = detection_nodes;
  GenericHandlerConstructor node("FrameCropper");
  node.addSettingsFetchHandler([](const d::Context& settings, std::shared_ptr<Queue>&,
                                  GenericHandlerConstructor::AccessHelper& helper,
                                  GenericHandlerConstructor::ProcessingBlockConstructor&) {
        d::cropperSettings(settings, helper);
      })
      .addInputHandler("frame_in", d::content::FRAME, d::cropFrame, {})
      .addOutputHandler("frame_out", d::content::FRAME, d::movedIntoTask, false)
      // A camera faster than the road leaves its newest frame waiting, not
      // a pile of them.
      .addTaskPackageHandler("frame_in", TaskUpdater_ITPH::makeDistinctStreamUpdater());
  return node;
}

GenericHandlerConstructor getYoloV5BodyDetectorNodeConstructor() {
  namespace d = detection_nodes;
  GenericHandlerConstructor node =
      GenericHandlerConstructor::make<d::YoloV5BodyDetectionProcessingBlock>(
          "", QueueBaseTypes::ContentType(), QueueBaseTypes::ContentType(), true);
  // Building goes through makeDetectorBlock rather than a direct makeBlock call, so a failed load
  // is reported and the node carries on.
  node.addSettingsFetchHandler([](const d::Context& settings, std::shared_ptr<Queue>&,
                                  GenericHandlerConstructor::AccessHelper& helper,
                                  GenericHandlerConstructor::ProcessingBlockConstructor& makeBlock) {
        d::makeDetectorBlock(settings, helper, makeBlock);
      })
      .addInputOutputHandler("detector_inout", d::content::FRAME,
                             d::content::FRAME | d::content::DETECTION,
                             [](Queue::Task& task, GenericHandlerConstructor::AccessHelper& helper) {
                               auto& block = helper.getProcessingBlock();
                               // The block is missing after a failed first load; the task is then
                               // left as it came.
                               if (block) (*block)(task);
                             },
                             {}, true)
      .addTaskPackageHandler("detector_inout", TaskUpdater_ITPH::makeDistinctStreamUpdater());
  return node;
}

GenericHandlerConstructor getByteTrackerHandlerNodeConstructor() {
  namespace d = detection_nodes;
  GenericHandlerConstructor node = GenericHandlerConstructor::make<d::ByteTrackerProcessingBlock>(
      "", QueueBaseTypes::ContentType(), QueueBaseTypes::ContentType(), true);
  // stopAllTracks is reached in three ways: from new settings, from the regular timeout check and
  // when the node is destroyed. In each case receivers of lost_out can learn that the running
  // tracks have ended.
  node.addSettingsFetchHandler(d::trackerSettings)
      .addInputHandler("detections_in", d::content::DETECTION, d::trackDetections, {})
      .addOutputHandler("tracks_out", d::content::FRAME | d::content::DETECTION | d::content::TRACKING,
                        d::tracksTask, true)
      .addOutputHandler("lost_out", d::content::FRAME | d::content::DETECTION | d::content::LOST,
                        d::lostTask, true)
      .addRegularHandler(d::checkDetectionTimeout)
      .setRegularHandlersMaxWorkPeriod(100)
      .addTaskPackageHandler("detections_in", TaskUpdater_ITPH::makeDistinctStreamUpdater())
      .addOnDestroyExecutor(d::stopAllTracks);
  return node;
}
