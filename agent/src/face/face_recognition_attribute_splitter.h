// The node kind "FaceRecognitionAttrSplitter": picks the best shots of every
// face track and asks for their templates and database matches without
// holding the track stream back.
//
// Links:
//   "tracks_in"   FRAME|TRACKING -> ...|FACE_TRACKING_WITH_FUTURES (in-and-out)
//   "lost_in"     FRAME|LOST -> ...|FACE_LOST_WITH_CONCURRENT_TEMPLATES_AND_MATCHES
//   "set_database" DATABASE: forgets every track, so the next good
//                 observation of each counts as a new best shot
//   "template_and_match_request" FACE_TRACKING_WITH_FUTURES (out, single
//                 dispatch): a record with one chosen object, its slots
//                 listed under "face_template_paths" and
//                 "face_match_result_paths"
//
// A shot is good when the face is not weak, confirmed by the detector, well
// lit and sharp, inside the yaw/pitch/roll ellipse and larger and better
// than the thresholds. A good shot is a new best one when its quality beats
// the track's bar, which then rises by "quality_variance" on the level scale
// of qualityDistribution (with "apply_crop_size_in_selection", a shot of
// about the same quality whose shorter side beats the last winner's by more
// than "crop_size_delta" wins too). Every best shot found inside a seek
// window of "seek_timeout_milliseconds" gets promise slots "template" and
// "match_result" planted in the passing record (a record stamped before the
// window's start is inside it); at a window end and at the track's loss the
// held shot goes out as the request. With named
// "best_shot_targets" a FACE_BESTSHOT_DATA task carries the held shot and a
// face-process promise at the same moments.
//
// Settings (the switches stay off until a fetch carrying "fras"):
//   {"best_shot_targets": [], "enable_templates_generation": true,
//    "fras": {"seek_timeout_milliseconds": ..., "continue_seeking_bestshots": true,
//             "quality_threshold": -900.0, "crop_size_threshold": 10.0,
//             "yaw_threshold": 30.0, "pitch_threshold": 40.0, "roll_threshold": 45.0,
//             "quality_variance": 0.166, "apply_crop_size_in_selection": false,
//             "quality_slack": 0.0, "crop_size_delta": 5.0}}
//
// All functors run on the node's worker thread; the state needs no lock.
// Only the slots' shared states travel to other threads.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>

#include "pipeline/generic_handler_constructor.h"
#include "queue/queue.h"
#include "vud/data/context.h"
#include "vud/data/context_path.h"
#include "vud/utils/spoilable_future.h"

// The node's whole state, held by value in the node data under "fras_state".
struct FRASState {
  using Context = vud::data::context::v2::Context;
  using SlotState = vud::spoilable_future::details::future_state<Context>;
  using SendFunction = std::function<void(Queue::Task&&)>;

  static constexpr float kLowest = std::numeric_limits<float>::lowest();

  // One per track, made on first sight.
  struct SingleFaceData {
    // Keeps the last planted match-result state alive until the next
    // planting or the loss.
    std::shared_ptr<SlotState> matchResultState;
    // Held shots: a copy of a record whose "objects" holds only the chosen
    // object; empty when nothing is held.
    Context bestShotSample;
    Context templateSample;
    // Start of the current seek window (ms); 0: not started.
    uint64_t seekStart = 0;
    float qualityBar = kLowest;
    float cropBar = kLowest;
    float cropQualityFloor = kLowest;
  };

  std::unordered_map<int64_t, SingleFaceData> faces;
  bool enable_templates_generation = false;
  bool has_best_shot_targets = false;
  float crop_size_threshold = 10.0f;
  float quality_threshold = -900.0f;
  float quality_variance = 0.166f;
  float roll_threshold = 45.0f;
  float pitch_threshold = 40.0f;
  float yaw_threshold = 30.0f;
  uint64_t seek_timeout_milliseconds = std::numeric_limits<uint64_t>::max();
  bool continue_seeking_bestshots = true;
  bool apply_crop_size_in_selection = false;
  float quality_slack = 0.0f;
  float crop_size_delta = 5.0f;

  // Plants a fresh slot {"future", "promise"} at `object` / `kind` of
  // `record` and appends that path to the record's "face_<kind>_paths".
  // Returns the slot's shared state.
  static std::shared_ptr<SlotState> embedPromise(const vud::data::ContextPath& object,
                                                 Context& record, std::string kind);
  // "template" and "match_result"; returns the match result's state.
  static std::shared_ptr<SlotState> embedPromises(const vud::data::ContextPath& object,
                                                  Context& record);
  // Puts a fresh face-process promise at objects / index /
  // "this_face_process_promise" of `record` and sends a FACE_BESTSHOT_DATA
  // task: the held best shot (taken out of `face`, given a copy of that
  // promise) or, with none held, a copy of the record with that one object.
  static void packAndSendBestShotData(Context& record, uint64_t index, SingleFaceData& face,
                                      const SendFunction& send);
};

// `target` becomes a deep copy of `record` whose "objects" holds only the
// element at `index`; `record` is left as it was.
void saveSampleWithSingleObject(vud::data::context::v2::Context& record,
                                vud::data::context::v2::Context& target, int64_t index);

// The quality scale: a face quality to a level (about 0 to 1, rising with
// quality) and back. The inverse of a negative level is the lowest float; of
// a level past the top of the scale, 1.
float qualityDistribution(float quality);
float inverseQualityDistribution(float level);

GenericHandlerConstructor getFaceRecognitionAttributeSplitterConstructor();
