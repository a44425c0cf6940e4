// FaceTrackingHandler: the end of the face road. Keeps one record per
// tracked face of a stream and passes every face task on with the face's
// identity, its database match and its smoothed emotion.
//
// Identity: "face_uuid" is the person UUID of the face's last database
// match, else the UUID the local matcher gave it (a face seen recently),
// else the UUID made when the face was first tracked; "face_uuid_type" says
// which: "match", "local" or "base".
//
// Gates (input -> output):
//   "tracking_inout"  every object gets "face_uuid", "face_uuid_type",
//                     "dborn_match_result" and, with "emotions",
//                     "ongoing_emotion" {"emotion", "confidence"}; faces are
//                     made here only
//   "template_inout"  one task per template entry of a known face, with the
//                     identity; the local matcher may give the face a
//                     "local" UUID
//   "match_result_in" -> "match_out": one task per database match
//                     ("db_other_match_results", type "match");
//                     -> "non_match_out": the first miss after a match (or
//                     since the face was made), with "face_cut_type"
//   "lost_inout"      the lost task of a known face with its identity and
//                     "db_match_result"; the face is forgotten
// Entries for faces the handler does not know are logged and skipped.
//
// What a user reads: each face gets a track number of its stream (1, 2, ...
// in the order first tracked), used by the INFO lines "faces: stream 'S'
// track N identified as 'NAME' (PROFILE), distance D" (a match naming
// another profile than the track's last one) and "faces: stream 'S' track N
// is not in the face database" (the first miss of a track never
// identified); S is the node's "stream_uuid", quoted as quotedName does.
// The stream's figures go to the frontend as the FRONTEND_STATUS_UPDATE_EVENT
// member
// "face_recognition_status" {"<stream uuid>": {"faces_in_view",
// "tracks_seen", "identified": [{"profile_id", "name", "at"}] (the newest
// kIdentifiedKept), "not_identified"}}: at every new identification of a
// track and when a face in view is lost (a road whose worker is gone sends
// no more reports), otherwise at most once per kStatusPeriod and only when
// changed.
// NAME is the person's meta data "name", else the profile id; no template
// or image goes there.
//
// Settings: {"stream_uuid", "face_cut_type", "enable_performance_logging",
// "non_match_threshold_in_sec", "single_match_mode",
// "templates_history_config": {"timeout"}, "anonymous_mode",
// "events": {"enable_original_frame"}}; the last five are only kept. With
// performance logging on, the detection rate and, at the end, the per-track
// counters are printed on the standard output.
//
// Threads: queued tasks run on the handler's worker; an input gate linked
// directly runs on the linking node's thread. One mutex lets one event or
// settings change run at a time.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/database_vud.h"
#include "deze/raw_sample.h"
#include "pipeline/hand_written_handler_loop.h"
#include "queue/queue.h"
#include "vud/data/context.h"
#include "vud/utils/floating_state.h"

class ConfigurationPath;
class Logger;

class FaceTrackingHandlerImpl;

class FaceTrackingHandler : public HandWrittenHandlerFront<FaceTrackingHandlerImpl> {
 public:
  FaceTrackingHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                      std::shared_ptr<ConfigurationPath>& paths, const std::string& nodeName);
};

// Per track, while performance logging is on.
struct RuzodeCallsCounter {
  int32_t templatesCount = 0;
  int32_t tmatchCount = 0;
  // The low 32 bits of the last matched person id.
  int32_t databaseID = 0;
};

class FaceTrackingHandlerImpl : public HandWrittenHandlerCore {
 public:
  using Context = vud::data::context::v2::Context;

  // One per tracked face; nested, since the preview has a FaceData of its
  // own.
  struct FaceData {
    // A new face: the seven emotions at rest and a fresh base UUID.
    FaceData();

    const std::string& uuid() const;
    // "match", "local" or "base", as uuid() chose.
    const char* uuidType() const;

    vud::VectorSingleState<std::string> emotions;
    std::optional<DatabaseVUD::MatchedResult> matchResult;
    std::string baseUuid;
    std::string localUuid;
    std::string matchUuid;
    // Set by a miss, cleared by a match.
    bool nonMatchSent = false;
    // The stream's track number; 0 until the handler numbers it.
    int64_t number = 0;
    // The profile last reported for it; a miss was reported once.
    std::string reportedProfile;
    bool missReported = false;
  };

  static constexpr std::chrono::milliseconds kStatusPeriod{1000};
  static constexpr std::size_t kIdentifiedKept = 10;

  // "neutral", "happy", "angry", "surprised", "sad", "scared", "disgusted",
  // each a flag that turns on after a second of frame time as the dominant
  // one.
  static const vud::VectorSingleState<std::string>& presetEmotionsVector();

  FaceTrackingHandlerImpl(std::shared_ptr<Logger> logger,
                          std::shared_ptr<ConfigurationPath> configurationPath,
                          std::weak_ptr<Queue> queue, const std::string& nodeName,
                          const Context& defaults);
  // Prints the counters when performance logging is on.
  ~FaceTrackingHandlerImpl() override;

  void handleSettingsFetch(std::shared_ptr<Queue>& queue, Queue::Task& task);
  // The events throw the tree's key and type errors for malformed tasks;
  // what was sent before stays sent.
  void trackingEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void templateCreatedEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void matchEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void lostEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);

  void logPerformance();
  void printFacesData();

  const std::string nodeName;
  bool performanceLogging = false;
  std::string streamUuid;
  std::chrono::steady_clock::time_point lastPerformanceTime{};
  std::unordered_map<int64_t, RuzodeCallsCounter> callCounters;
  std::unordered_map<int64_t, std::shared_ptr<FaceData>> faces;
  deze::RawSample::FaceCutType faceCutType = deze::RawSample::FACE_CUT_BASE;
  // Kept only.
  int64_t nonMatchThresholdInSec = 3;
  bool singleMatchMode = false;
  int64_t templatesHistoryTimeout = 10;
  bool anonymousMode = true;
  bool enableOriginalFrame = true;
  // Where the performance printouts go.
  std::FILE* printouts = stdout;

  // The stream's figures for the frontend.
  int64_t tracksSeen = 0;
  int64_t notIdentified = 0;
  // The faces of the newest tracking report not lost since.
  std::set<int64_t> inView;
  // The newest last.
  std::vector<Context> identified;
  std::chrono::steady_clock::time_point lastStatusTime{};
  Context lastStatus;

 private:
  // The face of `id`, or null after the "unexisting face <event> event"
  // line.
  FaceData* knownFace(int64_t id, const char* event,
                      boost::log::trivial::severity_level severity);
  void send(const char* gate, Queue::Task&& task, std::shared_ptr<Queue>& queue);
  // "faces: stream 'S' track N", the start of a face's INFO lines.
  std::string faceLine(const FaceData& face) const;
  // The stream's figures to the frontend: at once with `now`, otherwise
  // once the period has passed and only when they changed.
  void publishStatus(std::shared_ptr<Queue>& queue, bool now);
  // Takes the stream's figures off the frontend (an empty document).
  void withdrawStatus(std::shared_ptr<Queue>& queue);
  std::mutex eventMutex;
};
