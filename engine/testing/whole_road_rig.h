// The video worker's whole road on the real face clip: tracker and check
// stages, frame finishing, template processing with the real recogniser,
// short-time identification and database matching, every callback
// collected by the harness. Also the clip's own faces, captured by the
// engine's FDA tracker capturer, made into templates, so that a test (or a
// bench) chooses its thresholds from distances it measured. No real video
// of a human face can be had here: the clip moves the real astronaut
// photograph over a real photograph of a cat (make_video_worker_clips.sh).
// Shared by the tests and the benches; `Root` is their scratch engine root
// (write(name, members) and sdkDir()). Included as "whole_road_rig.h".
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "api/api_object.h"
#include "capturer/capturer.h"
#include "fda_capturer_inputs.h"
#include "image/image_t.h"
#include "keypoints/vud_key_points.h"
#include "recognizer/recognizer.h"
#include "sample/raw_sample.h"
#include "util/kinds.h"
#include "util/overridden_config.h"
#include "vardo_settings_harness.h"
#include "video_worker/vardo_video_worker.h"
#include "video_worker/worker_tracking.h"
#include "video_worker_harness.h"

namespace engine_testing::road {

namespace vvw = deze::facerec::vardovideoworker;
using deze::facerec::Recognizer;
using deze::facerec::TemplateImpl;
using TemplatePtr = std::shared_ptr<const TemplateImpl>;

// The clip's frames, `count` at most.
inline std::vector<cv::Mat> clipFrames(const std::string& path, int count = 1 << 20) {
  cv::VideoCapture capture(path);
  std::vector<cv::Mat> frames;
  for (cv::Mat frame; static_cast<int>(frames.size()) < count && capture.read(frame);)
    frames.push_back(frame.clone());
  if (frames.empty()) throw std::runtime_error("no clip " + path);
  return frames;
}

// The recogniser file of the test engine root's real face networks.
inline constexpr const char kRecognizerFile[] = "recognizer_method9v300";

// A copy of it in `root`, whose share/ holds the networks; its path.
template <typename Root>
std::string writeRecognizerFile(const Root& root, const std::string& config_dir) {
  std::ifstream source(config_dir + "/" + kRecognizerFile + ".xml");
  const std::string text((std::istreambuf_iterator<char>(source)),
                         std::istreambuf_iterator<char>());
  const std::string open = "<opencv_storage>";
  const auto from = text.find(open);
  const auto to = text.rfind("</opencv_storage>");
  if (from == std::string::npos || to == std::string::npos)
    throw std::runtime_error("no recogniser file");
  return root.write(kRecognizerFile, text.substr(from + open.size(), to - from - open.size()));
}

inline std::shared_ptr<Recognizer> recognizer(const std::string& path) {
  return Recognizer::createRecognizer(path.c_str(), 0, nullptr, nullptr, {true, true, true, false},
                                      0);
}

// The clip's faces as the engine's single-thread FDA tracker capturer
// finds them (real ULD detector, face mesh), frame after frame; the
// samples of the frames in `keep`, in order (a frame without a face gives
// none). Every frame waits for the detection the frame before started:
// otherwise the first, slowest detection may still run when the last frame
// is in, and which frames have faces would hang on the machine's speed.
template <typename Root>
std::vector<deze::facerec::RawSample> capturedFaces(const Root& root, const std::string& lib_dir,
                                                    const std::vector<cv::Mat>& frames,
                                                    const std::vector<int>& keep) {
  const std::string path = root.write(
      "road_capturer", "<capturer_impl_name>fda_tracker_capturer</capturer_impl_name>" +
                           kMeshMembers + uldMembers(lib_dir) +
                           "<max_detection_period>1</max_detection_period>");
  const auto capturer = deze::facerec::Capturer::createCapturer(path.c_str(), 0, nullptr, nullptr);
  std::vector<deze::facerec::RawSample> out;
  const int last = *std::max_element(keep.begin(), keep.end());
  for (int t = 0; t <= last; ++t) {
    struct Taken {
      std::vector<deze::facerec::RawSample> samples;
    } taken;
    const auto take = [](void* context, void* const* samples, int count) {
      for (int i = 0; i < count; ++i) {
        auto* object = static_cast<deze::facerec::apiObject*>(samples[i]);
        static_cast<Taken*>(context)->samples.push_back(
            dynamic_cast<deze::facerec::RawSample&>(*object));
        deze::facerec::apiObject_destructor(object);
      }
    };
    const cv::Mat& frame = frames.at(static_cast<size_t>(t));
    deze::facerec::apiException* e = nullptr;
    capturer->capture(frame.data, frame.cols, frame.rows, 2, false, -1, -1, -1, -1, &taken, take,
                      &e);
    if (e) {
      const std::string message = e->message;
      deze::facerec::apiObject_destructor(e);
      throw std::runtime_error(message);
    }
    if (std::find(keep.begin(), keep.end(), t) != keep.end())
      out.insert(out.end(), taken.samples.begin(), taken.samples.end());
  }
  return out;
}

// Faces that are not the astronaut's, cut from the landed photographs:
// the cat, and parts of the astronaut's picture away from her face (her
// suit, the flag behind her), each as a sample on the astronaut's eye
// points moved there.
inline std::vector<deze::facerec::RawSample> distractorSamples(const std::string& pictures_dir,
                                                              const vud::fitter::VudKeyPoints& face,
                                                              const cv::RotatedRect& face_box) {
  const cv::Mat astronaut = cv::imread(pictures_dir + "/astronaut.png", cv::IMREAD_COLOR);
  cv::Mat chelsea = cv::imread(pictures_dir + "/chelsea.png", cv::IMREAD_COLOR);
  if (astronaut.empty() || chelsea.empty()) throw std::runtime_error("no pictures");
  cv::resize(chelsea, chelsea, astronaut.size());
  struct Cut {
    const cv::Mat* picture;
    cv::Point2f shift;
  };
  const std::vector<Cut> cuts = {{&chelsea, {0, 0}},      {&chelsea, {60, 120}},
                                 {&astronaut, {40, 300}}, {&astronaut, {-150, 260}},
                                 {&astronaut, {200, 220}}};
  std::vector<deze::facerec::RawSample> out;
  for (const Cut& cut : cuts) {
    std::vector<cv::Point2f> points;
    for (const cv::Point2d& p : face.getAllCvPoints())
      points.emplace_back(static_cast<float>(p.x) + cut.shift.x,
                          static_cast<float>(p.y) + cut.shift.y);
    cv::RotatedRect box = face_box;
    box.center += cut.shift;
    bool rejected = true;
    out.push_back(deze::facerec::RawSample::makeRawSample(
        imaget::ImageT::makeFromMat(*cut.picture, false, true),
        vud::fitter::constructFdaKeyPoints(points, {}), box, 9000 + static_cast<int>(out.size()),
        deze::facerec::RawSampleImpl::SAMPLE_TYPE_FRONTAL, {0, 0, 0}, rejected, 0.99f,
        vud::fitter::VudKeyPoints(), -1));
  }
  return out;
}

inline std::vector<TemplatePtr> templatesOf(const Recognizer& recognizer,
                                            const std::vector<deze::facerec::RawSample>& samples) {
  std::vector<TemplatePtr> out;
  for (const auto& sample : samples) out.emplace_back(recognizer.processing(sample));
  return out;
}

inline float distance(const Recognizer& recognizer, const TemplateImpl& a, const TemplateImpl& b) {
  return static_cast<float>(recognizer.verifyMatch(a, b).distance);
}

// The largest distance within `same` (every pair) and the smallest from
// `same` to `others`.
struct Spread {
  float largest_same = 0;
  float smallest_other = 1e30f;
  bool separated() const { return largest_same < smallest_other; }
  float middle() const { return (largest_same + smallest_other) / 2; }
};

inline Spread spread(const Recognizer& recognizer, const std::vector<TemplatePtr>& same,
                     const std::vector<TemplatePtr>& others) {
  Spread s;
  for (size_t i = 0; i < same.size(); ++i) {
    for (size_t j = i + 1; j < same.size(); ++j)
      s.largest_same = std::max(s.largest_same, distance(recognizer, *same[i], *same[j]));
    for (const TemplatePtr& other : others)
      s.smallest_other = std::min(s.smallest_other, distance(recognizer, *same[i], *other));
  }
  return s;
}

// A database for setDatabase: its elements, in order.
struct Database {
  std::vector<uint64_t> element_ids, person_ids;
  std::vector<TemplatePtr> templates;
  std::vector<float> thresholds;

  void add(uint64_t element, uint64_t person, TemplatePtr templ, float threshold) {
    element_ids.push_back(element);
    person_ids.push_back(person);
    templates.push_back(std::move(templ));
    thresholds.push_back(threshold);
  }
  std::vector<const TemplateImpl*> pointers() const {
    std::vector<const TemplateImpl*> out;
    for (const TemplatePtr& t : templates) out.push_back(t.get());
    return out;
  }
  int size() const { return static_cast<int>(templates.size()); }
};

// The worker's configuration keys for "fdatracker" on the real ULD
// detector and face-mesh network, with thresholds their scores of a real
// face pass.
inline std::vector<deze::facerec::vw_testing::KeyChange> meshTrackerChanges() {
  return {{"fda_file", std::nullopt},
          {"fitter_type", "mesh"},
          {"mesh_file", "share/fitters/mesh.model"},
          {"fda_good_threshold", "0.5"},
          {"fda_continue_tracking_threshold", "0.3"},
          {"fda_bad_visibility_threshold", "0.1"},
          {"fda_max_bad_count_wait", "5"},
          {"detector_sub_type", "uld"},
          {"min_size", "0.1"}};
}

// Those, with templates from faces of 40 pixels and up, in the frame's own
// pixels (the 480p clip's face is about 40 pixels wide).
inline std::vector<deze::facerec::vw_testing::KeyChange> clipFaceChanges() {
  auto changes = meshTrackerChanges();
  changes.push_back({"downscale_rawsamples_to_preferred_size", "0"});
  changes.push_back({"min_template_generation_face_size", "40"});
  return changes;
}

struct RoadOptions {
  int streams = 1;
  int processing_threads = 1;
  int matching_threads = 1;
  bool sti = true;
  float sti_threshold = 0;
  float sti_outdate_seconds = 3;
  std::vector<deze::facerec::vw_testing::KeyChange> changes;
};

// A worker of the whole road, made by the engine's factory, whose
// callbacks the harness collects. Its
// clocks run on the clip's time, so that every period counts frames, not
// the machine's speed: short-time identification moves 40 ms for each
// frame fed to stream 0.
class RoadWorker {
 public:
  template <typename Root>
  RoadWorker(const Root& root, const std::string& lib_dir, const std::string& recognizer_file,
             const RoadOptions& options)
      : _recognizer_file(recognizer_file) {
    std::vector<deze::facerec::vw_testing::KeyChange> changes = clipFaceChanges();
    // The clip's small face, softened by the video coding, is not sharp by
    // the default threshold on most frames.
    changes.push_back({"good_blur_threshold", "0.5"});
    changes.insert(changes.end(), options.changes.begin(), options.changes.end());
    const std::string path = root.write(
        "road_worker",
        deze::facerec::vw_testing::workerConfigMembers("video_worker_fdatracker.xml", changes) +
            uldNetworkMembers(lib_dir));
    const cv::FileStorage file(path, cv::FileStorage::READ);
    const deze::facerec::OverriddenConfig config(file, 0, nullptr, nullptr);
    deze::facerec::VideoWorker::Params params = harness.params();
    params.recognizer_ini_file = _recognizer_file.c_str();
    params.streams_count = options.streams;
    params.processing_threads_count = options.processing_threads;
    params.matching_threads_count = options.matching_threads;
    params.short_time_identification_enabled = options.sti;
    params.short_time_identification_distance_threshold = options.sti_threshold;
    params.short_time_identification_outdate_time_seconds = options.sti_outdate_seconds;
    const std::string sdk_dir = root.sdkDir();
    const deze::facerec::kinds::ConfigArgs args{path, file, sdk_dir, config, 0, nullptr, nullptr};
    // Frames are stamped on the clip's clock too (25 frames a second on
    // every stream), so the trackers' periods and the detector wait count
    // frames.
    worker = vvw::makeVardoVideoWorkerOnClock(
        args, params, [fed = _fed_all, streams = options.streams] {
          return static_cast<int64_t>(static_cast<double>(fed->load()) * cv::getTickFrequency() /
                                      (25.0 * streams));
        });
    worker->setThisVW(&harness, &error);
    // Callbacks are delivered only to kinds with a subscriber.
    void* counting = deze::facerec::vw_testing::subscriber(&deze::facerec::vw_testing::countingSubscriber);
    worker->addTrackingCallback(counting, &_subscribed, &error);
    worker->addTemplateCreatedCallback(counting, &_subscribed, &error);
    worker->addMatchFoundCallbackExt(counting, &_subscribed, &error);
    worker->addTrackingLostCallback(counting, &_subscribed, &error);
    worker->addStiPersonOutdatedCallback(counting, &_subscribed, &error);
    // Read only by a frame's finishing step: no frame was fed yet.
    worker->trackingBlock().sti_clock = [fed = _fed] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(40) * fed->load());
    };
  }
  ~RoadWorker() { worker.reset(); }
  RoadWorker(const RoadWorker&) = delete;
  RoadWorker& operator=(const RoadWorker&) = delete;

  // A BGR frame; with `wait`, returns once the stream's conveyor took it,
  // so that no frame is thinned out. The frame's id.
  int feed(const cv::Mat& bgr, int stream_id, bool wait = true) {
    // Feeders of several streams run at once: an error place of its own.
    deze::facerec::apiException* refused = nullptr;
    const int id = worker->addVideoFrame(bgr.data, bgr.cols, bgr.rows, 2, false, 0, 0, 0, 0,
                                         stream_id, vvw::kNoTimestamp, &refused);
    if (refused) {
      const std::lock_guard<std::mutex> lock(_feed_mutex);
      if (_feed_error.empty()) _feed_error = refused->message;
      deze::facerec::apiObject_destructor(refused);
    }
    if (stream_id == 0) ++*_fed;
    ++*_fed_all;
    if (!wait) return id;
    vvw::TrackingBlock& block = worker->trackingBlock();
    for (;;) {
      {
        const std::lock_guard<std::mutex> lock(block.frames_queue_mutex[stream_id]);
        if (block.frames_queue[stream_id].empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return id;
  }

  // Frames fed to stream 0 so far.
  int64_t fedToStreamZero() const { return _fed->load(); }

  // Through the public operation, which takes template handles.
  void setDatabase(const Database& database) {
    std::vector<const void*> handles;
    for (const TemplateImpl* t : database.pointers())
      handles.push_back(static_cast<const deze::facerec::apiObject*>(t));
    static_cast<deze::facerec::VideoWorker&>(*worker).setDatabase(
        0, database.size(), database.element_ids.data(), database.person_ids.data(),
        handles.data(), database.thresholds.data(), &error);
  }

  // The first error reported, "" for none; a refused frame first.
  std::string firstError() {
    {
      const std::lock_guard<std::mutex> lock(_feed_mutex);
      if (!_feed_error.empty()) return _feed_error;
    }
    worker->checkExceptions(&error);
    if (!error) return "";
    const std::string message = error->message;
    deze::facerec::apiObject_destructor(error);
    error = nullptr;
    return message;
  }

  deze::facerec::vw_testing::Harness harness;
  std::unique_ptr<vvw::VardoVideoWorker> worker;
  deze::facerec::apiException* error = nullptr;

 private:
  const std::string _recognizer_file;
  std::atomic<int> _subscribed{0};
  std::mutex _feed_mutex;
  std::string _feed_error;
  std::shared_ptr<std::atomic<int64_t>> _fed = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int64_t>> _fed_all = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace engine_testing::road
