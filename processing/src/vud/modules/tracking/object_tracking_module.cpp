/*
 * Feeds one frame's detections to the tracker and turns its result into output entries, smoothing
 * key points on the way. For each output track, operator() finds the matched detection, lets
 * smooth average its key points with the track's history, and builds an entry with a scaled box.
 * pruneHistories then drops stale histories, which are the state kept here between calls besides
 * the tracker itself. The hooks run around this, preProcess before the tracker and postProcess
 * once the outputs are in place.
 */
#include "vud/modules/tracking/object_tracking_module.h"

#include <utility>

#include "vud/modules/tracking/byte_tracker.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

constexpr double kDefaultKeypointThreshold = 0.25;
// Observations below this confidence do not take part in the smoothing.
constexpr double kSmoothingMinConfidence = 0.2;
constexpr double kSmoothingDecay = 0.9;
// A history keeps the observations of frame numbers F - 9 to F...
constexpr std::int64_t kSmoothingWindow = 9;
// ...and is emptied once its newest is more than this many numbers old.
constexpr std::int64_t kHistoryLifetime = 15;
// Tracker boxes are in 1/10000 of the frame.
constexpr double kBoxUnit = 0.0001;

Context emptyArray() {
  Context a;
  a.reserve(0);
  return a;
}

// Ended tracks are reported by their identifiers and frame_id, without the score, box and key
// points of a live entry.
Context postprocess_removed(std::vector<STrack>& tracks) {
  Context lost = emptyArray();
  for (const STrack& t : tracks) {
    lost.push_back(Context{{"class", "track"},
                           {"track_id", static_cast<long>(t.track_id)},
                           {"real_id", static_cast<long>(t.real_id)},
                           {"confirmed_track_id", static_cast<long>(t.confirmed_track_id)},
                           {"frame_id", static_cast<long>(t.frame_id)}});
  }
  return lost;
}

// The first detection with the identifier `id`.
Context* findDetection(Context& objects, std::int64_t id) {
  // The result points into objects, so it must not be used after that array is changed.
  for (Context& detection : objects) {
    if (detection.at("id").get<long>() == id) return &detection;
  }
  return nullptr;
}

}  // namespace

ObjectTrackingModule::ObjectTrackingModule(const Context& settings)
    : tracker(std::make_unique<BYTETracker>(settings)) {
  // Without names the list stays empty, and operator() passes key points on unsmoothed.
  if (!settings.contains("track_keypoints")) return;
  for (const Context& name : settings.at("track_keypoints")) {
    track_keypoints.push_back(name.get_as<std::string>());
  }
  const Context* thresholds = settings.findMember("keypoint_confidence_thresholds");
  // Thresholds pair with names by position, and missing ones get the default: three names with
  // [0.4] give 0.4, 0.25, 0.25.
  for (std::size_t i = 0; i < track_keypoints.size(); ++i) {
    if (thresholds != nullptr && i < thresholds->size()) {
      keypoint_confidence_thresholds.push_back(
          thresholds->at(static_cast<long>(i)).get<double>());
    } else {
      keypoint_confidence_thresholds.push_back(kDefaultKeypointThreshold);
    }
  }
}

// Defined here, where BYTETracker is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
ObjectTrackingModule::~ObjectTrackingModule() = default;

void ObjectTrackingModule::preProcess(Context& /*data*/) {}

void ObjectTrackingModule::postProcess(Context& /*data*/) {}

std::size_t ObjectTrackingModule::historyObservationCount() const {
  std::size_t n = 0;
  for (const auto& [id, histories] : kps_trackers) {
    for (const auto& [name, history] : *histories) n += history.size();
  }
  return n;
}

void ObjectTrackingModule::operator()(Context& data) {
  // Only the member's presence counts, not its value. This path reads no detections or frame
  // number and runs neither hook.
  if (data.contains("force_stop_tracks")) {
    auto [output, removed] = tracker->stop();
    data["output_tracks"] = emptyArray();
    data["lost_tracks"] = postprocess_removed(removed);
    return;
  }

  Context& input = data["objects@input"];
  input["objects"] = data["objects"];
  const Context& frameIndex = data["frame_index"];
  // The number may be stored as unsigned or signed; both end up as long.
  input["frame_id"] = frameIndex.is<unsigned long>()
                          ? static_cast<long>(frameIndex.get<unsigned long>())
                          : frameIndex.get<long>();
  preProcess(data);
  // Looked up again because preProcess has had the whole tree and may have changed it.
  auto [output, removed] = tracker->update(data["objects@input"]);

  Context& objects = data["objects"];
  Context tracks = emptyArray();
  // Stays -1 when no track comes out. The ages in pruneHistories are then negative for frame
  // numbers from 0 up, so nothing expires in that call.
  std::int64_t frame = -1;
  for (const STrack& t : output) {
    Context entry{{"class", "track"},
                  {"score", static_cast<double>(t.score)},
                  {"track_id", static_cast<long>(t.track_id)},
                  {"real_id", static_cast<long>(t.real_id)},
                  {"confirmed_track_id", static_cast<long>(t.confirmed_track_id)},
                  {"frame_id", static_cast<long>(t.frame_id)}};
    // A new track gets an empty map here. If no observation is added, pruneHistories removes it
    // again at the end of the call.
    std::shared_ptr<Histories>& histories = kps_trackers[t.track_id];
    if (!histories) histories = std::make_shared<Histories>();
    frame = t.frame_id;

    // The key points of the track's own detection in this frame: after a
    // re-identification its real_id names a detection of an earlier frame.
    Context* detection = t.matched_id ? findDetection(objects, *t.matched_id) : nullptr;
    if (detection != nullptr) {
      Context& keypoints = (*detection)["keypoints"];
      if (!keypoints.empty() && !track_keypoints.empty()) {
        // Edits the detection itself, before its key points go into the entry, so "objects" and
        // "output_tracks" both carry the smoothed positions.
        for (const std::string& name : track_keypoints) smooth(name, *histories, frame, keypoints);
      }
      entry["keypoints"] = keypoints;
    }
    Context bbox = emptyArray();
    for (int i = 0; i < 4; ++i) {
      // A tlwh value of 5000 becomes 0.5.
      bbox.push_back(static_cast<double>(t.tlwh[static_cast<std::size_t>(i)]) * kBoxUnit);
    }
    entry["bbox"] = std::move(bbox);
    tracks.push_back(std::move(entry));
  }
  pruneHistories(frame);

  data["output_tracks"] = std::move(tracks);
  data["lost_tracks"] = postprocess_removed(removed);
  postProcess(data);
  data.erase("objects@input");
}

void ObjectTrackingModule::smooth(const std::string& name, Histories& histories,
                                  std::int64_t frame, Context& keypoints) {
  std::deque<kps_tracker>& history = histories[name];
  // Trimming comes before the presence check, so old observations leave even when this key point
  // is absent. At frame 20, number 11 stays and 10 goes.
  while (!history.empty() && frame - history.front().frame_id > kSmoothingWindow) {
    history.pop_front();
  }
  if (!keypoints.contains(name)) return;
  Context& point = keypoints.at(name);
  Context& proj = point.at("proj");
  // Stored before proj is overwritten, so the averages are built from raw positions and never from
  // earlier averages.
  history.push_back(kps_tracker{proj.at(0L).get<double>(), proj.at(1L).get<double>(),
                                point.at("confidence").get<double>(), frame, name});

  // Newest first; the k-th observation used weighs confidence * 0.9^k.
  double s = 0;
  double sx = 0;
  double sy = 0;
  double decay = 1.0;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    // A skipped observation does not advance the decay, which counts used observations, not
    // frames.
    if (it->confidence < kSmoothingMinConfidence) continue;
    const double w = it->confidence * decay;
    decay *= kSmoothingDecay;
    s += w;
    sx += it->x * w;
    sy += it->y * w;
  }
  // Observations x = 0.5 at confidence 0.8 and, before it, x = 0.4 at 0.5 weigh 0.8 and 0.45,
  // giving 0.58 / 1.25 = 0.464. If none reaches the minimum, s is 0 and the detector's position
  // stands.
  if (s > 0) {
    proj.at(0L) = sx / s;
    proj.at(1L) = sy / s;
  }
}

void ObjectTrackingModule::pruneHistories(std::int64_t frame) {
  for (auto it = kps_trackers.begin(); it != kps_trackers.end();) {
    bool anyLeft = false;
    for (auto& [name, history] : *it->second) {
      // The back is the newest observation, so once it is too old the loop empties the whole
      // history. At frame 30, a newest number of 14 is dropped and 15 is kept.
      while (!history.empty() && frame - history.back().frame_id > kHistoryLifetime) {
        history.pop_back();
      }
      anyLeft = anyLeft || !history.empty();
    }
    // erase returns the next valid iterator; advancing the erased one would be undefined. A track
    // goes only when all its histories are empty.
    it = anyLeft ? std::next(it) : kps_trackers.erase(it);
  }
}

}  // namespace vud::modules
