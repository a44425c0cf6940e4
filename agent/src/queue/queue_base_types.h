// Task types and content types.
//
// A task's type decides who receives it: the queue delivers a task to the
// workers subscribed to its type text. The fixed types below serve the
// standing handlers; pipeline data between nodes travels under gate
// identifiers instead. A content type is a label (a set of base-type names)
// that output gates stamp on the tasks they send; no delivery decision reads
// it.
//
// The constants are inline variables, so they are complete before the
// dynamic initialisation of any file that includes this header.
#pragma once

#include <cstddef>
#include <set>
#include <string>

namespace QueueBaseTypes {

// A set of base-type names with two flags. A plain value: one thread at a
// time.
class ContentType {
 public:
  struct BaseTypeWrapper {
    std::string name;
    bool starred = false;

    // Set membership is by name alone (byte-wise, shorter first on a common
    // prefix): two entries of one name are the same member whatever their
    // flags.
    bool operator<(const BaseTypeWrapper& other) const { return name < other.name; }
  };
  using BaseTypeSet = std::set<BaseTypeWrapper>;

  // Empty: no entry.
  ContentType() = default;
  // One entry {name, not starred}; `overrides` clear. The empty text gives
  // one entry with an empty name, which is not empty().
  explicit ContentType(std::string name);

  bool empty() const { return datas.empty(); }
  // The smallest name, or the empty text when there is none.
  std::string toString() const;
  // Whether every name of this content type is a name of `other` (true when
  // this one is empty). Flags play no part.
  bool has(const ContentType& other) const;

  // Union by name; an entry present on both sides keeps `starred` only when
  // both have it. `overrides` stays as it was.
  void mergeDatas(const BaseTypeSet& entries);
  // Merges `other` in, or, when `other.overrides` is set, takes its entries
  // over instead (and clears this one's `overrides`).
  void apply(ContentType&& other);
  void apply(const ContentType& other);

  // Union of both; the flags of `overrides` come from this operand.
  ContentType operator|(ContentType other) const&;
  ContentType operator|(ContentType other) &&;
  // A copy with `overrides` set.
  ContentType operator!() const;
  // A copy with every entry starred.
  ContentType operator*() const;

  const BaseTypeSet& entries() const { return datas; }

  bool overrides = false;

 private:
  BaseTypeSet datas;
};

}  // namespace QueueBaseTypes

// "FRAME"_qct: the content type of one name.
QueueBaseTypes::ContentType operator"" _qct(const char* text, std::size_t length);

namespace QueueBaseTypes {

// Task-type texts. Most begin with the byte 0x01 (written "\001", an octal
// escape, which never takes more than three digits) so that they never
// collide with a gate identifier.
namespace SystemTypes {

// The type of every new task.
inline const std::string NULL_EVENT;
// A package of a worker's inbox; its payload carries its own unpacking
// function. Never leaves the inbox.
inline const std::string PACKED_TASK = "\001PT";
inline const std::string CAMERA_DROP_EVENT = "\001CAMERA_DROP";
// A node's count of a camera's frames that its inbox dropped
// (FrameDropTally).
inline const std::string FRAMES_DROPPED_EVENT = "\001FRAMES_DROPPED_EVENT";
inline const std::string PREVIEW_DRAW_TASK = "PREVIEW_DRAW_TASK";
inline const std::string PREVIEW_DRAW_CROP = "PREVIEW_DRAW_CROP";
inline const std::string GLOBAL_INTERRUPTION_EVENT = "\001GLOBAL_INTERRUPTION_EVENT";
inline const std::string PREVIEW_UPDATE_EVENT = "\001PREVIEW_UPDATE_EVENT";
inline const std::string PREVIEW_ENABLE_EVENT = "\001PREVIEW_ENABLE_EVENT";
inline const std::string DATABASE_DROP_SIGNAL = "\001DATABASE_DROP_SIGNAL";
inline const std::string ERROR_EVENT = "\001ERROR_EVENT";
inline const std::string SETTINGS_REQUEST_EVENT = "\001SETTINGS_REQUEST_EVENT";
inline const std::string DEFAULT_SETTINGS_REQUEST_EVENT = "\001DEFAULT_SETTINGS_REQUEST_EVENT";
inline const std::string SETTINGS_FETCH_EVENT = "\001SETTINGS_FETCH_EVENT";
inline const std::string SETTINGS_UPDATE_EVENT = "\001SETTINGS_UPDATE_EVENT";
inline const std::string SET_DATABASE_EVENT = "\001SET_DATABASE_EVENT";
inline const std::string GET_DATABASE_EVENT = "\001GET_DATABASE_EVENT";
inline const std::string CAMERA_LOCK_EVENT = "\001CAMERA_LOCK_EVENT";
inline const std::string CAMERA_UNLOCK_EVENT = "\001CAMERA_UNLOCK_EVENT";
inline const std::string DUMP_PROCESSING_TRACE_EVENT = "\001DUMP_PROCESSING_TRACE_EVENT";
inline const std::string HTTP_REDIRECTION_EVENT = "\001HTTP_REDIRECTION_EVENT";
inline const std::string FRAMES_REQUEST_EVENT = "\001FRAMES_REQUEST_EVENT";
inline const std::string RAW_FRAME_REQUEST = "\001RAW_FRAME_REQUEST";
inline const std::string FRONTEND_STATUS_UPDATE_EVENT = "\001FRONTEND_STATUS_UPDATE_EVENT";
inline const std::string EXTERNAL_PROCESS_CHANGE_EVENT = "\001EXTERNAL_PROCESS_CHANGE_EVENT";
inline const std::string EXTERNAL_PROCESS_RESET_EVENT = "\001EXTERNAL_PROCESS_RESET_EVENT";
inline const std::string EXTERNAL_PROCESS_SEND_EVENT = "\001EXTERNAL_PROCESS_SEND_EVENT";
inline const std::string POST_JSON_EVENT = "\001POST_JSON_EVENT";
inline const std::string POST_BSON_EVENT = "\001POST_BSON_EVENT";
inline const std::string POST_MQTT_JSON_EVENT = "\001POST_MQTT_JSON_EVENT";
inline const std::string CAMERA_FRAME_UPDATE_EVENT = "\001CAMERA_FRAME_UPDATE_EVENT";
inline const std::string CAMERA_STATUS_UPDATE_EVENT = "\001CAMERA_STATUS_UPDATE_EVENT";
inline const std::string RUZODE_SERVICE_REQUEST_EVENT = "\001RUZODE_SERVICE_REQUEST_EVENT";
inline const std::string DROP_RUZODE_SERVICE_EVENT = "\001DROP_RUZODE_SERVICE_EVENT";
inline const std::string PRESET_ACTIVATION_EVENT = "\001PRESET_ACTIVATION_EVENT";
inline const std::string SET_PRESET_ACTIVATION_STATE_EVENT =
    "\001SET_PRESET_ACTIVATION_STATE_EVENT";
inline const std::string PRESET_ACTIVATION_STATE_REQUEST_EVENT =
    "\001PRESET_ACTIVATION_STATE_REQUEST_EVENT";
// Requests carrying a promise: a shared value would hand them to unrelated
// workers.
inline const std::string RAW_BODY_DETECTIONS_REQUEST_EVENT =
    "\001RAW_BODY_DETECTIONS_REQUEST_EVENT";
inline const std::string MULTISTREAM_BODY_DETECTIONS_REQUEST_EVENT =
    "\001MULTISTREAM_BODY_DETECTIONS_REQUEST_EVENT";

// Types whose data now travels under gate identifiers. They share one value,
// so a task published under any of them reaches the subscribers of all.
inline const std::string RAW_TRACKING_EVENT = "YET_UNDEFINED";
inline const std::string RAW_LOST_EVENT = "YET_UNDEFINED";
inline const std::string RAW_BODY_TRACKING_EVENT = "YET_UNDEFINED";
inline const std::string RAW_BODY_LOST_EVENT = "YET_UNDEFINED";
inline const std::string SAMPLIFY_TRACKING_EVENT = "YET_UNDEFINED";
inline const std::string SAMPLIFY_LOST_EVENT = "YET_UNDEFINED";
inline const std::string FACE_LOST_WITH_CONCURRENT_TEMPLATES_AND_MATCHES = "YET_UNDEFINED";
inline const std::string FACE_TRACKING_WITH_CONCURRENT_TEMPLATES_AND_MATCHES = "YET_UNDEFINED";
inline const std::string FACE_TEMPLATE_GENERATION_AND_MATCH_REQUEST = "YET_UNDEFINED";
inline const std::string FACE_MATCHING_REQUEST = "YET_UNDEFINED";
inline const std::string FACE_COALESCED_TEMPLATE_GENERATED = "YET_UNDEFINED";
inline const std::string FACE_COALESCED_DATABASE_MATCH = "YET_UNDEFINED";
inline const std::string FACE_COALESCED_TRACKING = "YET_UNDEFINED";
inline const std::string FACE_COALESCED_LOST = "YET_UNDEFINED";
inline const std::string FACE_BESTSHOT_DATA = "YET_UNDEFINED";
inline const std::string TRACKING_ENRICHED_EVENT = "YET_UNDEFINED";
inline const std::string TRACKING_ATTENTIONS_EVENT = "YET_UNDEFINED";
inline const std::string LOST_ENRICHED_EVENT = "YET_UNDEFINED";
inline const std::string LOST_ATTENTIONS_EVENT = "YET_UNDEFINED";
inline const std::string NON_MATCH_ENRICHED_EVENT = "YET_UNDEFINED";
inline const std::string MATCH_ENRICHED_EVENT = "YET_UNDEFINED";
inline const std::string TEMPLATE_ENRICHED_EVENT = "YET_UNDEFINED";
inline const std::string MATCH_ATTENTIONS_WRAPPED_EVENT = "YET_UNDEFINED";
inline const std::string NON_MATCH_ATTENTIONS_WRAPPED_EVENT = "YET_UNDEFINED";
inline const std::string TEMPLATE_ATTENTIONS_WRAPPED_EVENT = "YET_UNDEFINED";
inline const std::string BODY_TRACKING_REGIONS_EVENT = "YET_UNDEFINED";
inline const std::string BODY_LOST_REGIONS_EVENT = "YET_UNDEFINED";
inline const std::string RAW_BODY_DETECTION_EVENT = "YET_UNDEFINED";
inline const std::string RAW_EMBEDDINGS_EVENT = "YET_UNDEFINED";
inline const std::string VIEW_TRANSFORMED_BODY_DETECTION_EVENT = "YET_UNDEFINED";
inline const std::string MULTISTREAM_BODY_DETECTION_EVENT = "YET_UNDEFINED";
inline const std::string HUMANS_EVENT_POST_EVENT = "YET_UNDEFINED";
inline const std::string HUMANS_UPDATE_PROCESSES_EVENT = "YET_UNDEFINED";
inline const std::string HUMANS_LOST_PROCESSES_EVENT = "YET_UNDEFINED";
inline const std::string VIRTUAL_STREAM_UPDATE_EVENT = "YET_UNDEFINED";
inline const std::string VIRTUAL_STREAM_DROP_EVENT = "YET_UNDEFINED";
inline const std::string POSE_ESTIMATION_EVENT = "YET_UNDEFINED";
inline const std::string ACTION_RECOGNITION_EVENT = "YET_UNDEFINED";
inline const std::string SKELETONS_EVENT = "YET_UNDEFINED";
inline const std::string ACTIONS_ESTIMATION_EVENT = "YET_UNDEFINED";
inline const std::string BYTE_TRACK_EVENT = "YET_UNDEFINED";
inline const std::string SKELETON_JOINTS_TRACK_EVENT = "YET_UNDEFINED";
inline const std::string SKELETON_JOINTS_LOST_EVENT = "YET_UNDEFINED";
inline const std::string SKELETON_JOINTS_TRACKING_REGIONS_EVENT = "YET_UNDEFINED";
inline const std::string SKELETON_JOINTS_LOST_REGIONS_EVENT = "YET_UNDEFINED";
inline const std::string FACE_TRACKING_REGIONS_EVENT = "YET_UNDEFINED";
inline const std::string FACE_LOST_REGIONS_EVENT = "YET_UNDEFINED";

}  // namespace SystemTypes

// Content types of one name each; node descriptions combine them with |.
namespace PredefinedBaseTaskContentTypes {

inline const ContentType FRAME{"FRAME"};
inline const ContentType FRAME_META{"FRAME_META"};
inline const ContentType DETECTION{"DETECTION"};
inline const ContentType TRACKING{"TRACKING"};
inline const ContentType SKELETONS{"SKELETONS"};
inline const ContentType SKELETON_TENSORS{"SKELETON_TENSORS"};
inline const ContentType ACTIONSCORE{"ACTIONSCORE"};
inline const ContentType HAR_PROCESSES{"HAR_PROCESSES"};
inline const ContentType LOST{"LOST"};
inline const ContentType PRESENCE{"PRESENCE"};
inline const ContentType EVENT{"EVENT"};
inline const ContentType PROCESS{"PROCESS"};
inline const ContentType PREVIEW{"PREVIEW"};
inline const ContentType RAW_TRACKING{"RAW_TRACKING"};
inline const ContentType RAW_LOST{"RAW_LOST"};
inline const ContentType SAMP_TRACKING{"SAMP_TRACKING"};
inline const ContentType SAMP_LOST{"SAMP_LOST"};
inline const ContentType FACE_TEMPLATE{"FACE_TEMPLATE"};
inline const ContentType FACE_MATCH_RESULT{"FACE_MATCH_RESULT"};
inline const ContentType LOST_ENRICHED{"LOST_ENRICHED"};
inline const ContentType TRACKING_ENRICHED{"TRACKING_ENRICHED"};
inline const ContentType NON_MATCH_ENRICHED{"NON_MATCH_ENRICHED"};
inline const ContentType MATCH_ENRICHED{"MATCH_ENRICHED"};
inline const ContentType TEMPLATE_ENRICHED{"TEMPLATE_ENRICHED"};
inline const ContentType FACE_TRACKING_WITH_FUTURES{"FACE_TRACKING_WITH_FUTURES"};
inline const ContentType FACE_TRACKING_WITH_TEMPLATES{"FACE_TRACKING_WITH_TEMPLATES"};
inline const ContentType FACE_LOST_WITH_CONCURRENT_TEMPLATES_AND_MATCHES{
    "FACE_LOST_WITH_CONCURRENT_TEMPLATES_AND_MATCHES"};
inline const ContentType FACE_ATTENTION{"FACE_ATTENTION"};
inline const ContentType DATABASE{"DATABASE"};
inline const ContentType ERROR_MSG{"ERROR_MSG"};
inline const ContentType FEATURES{"FEATURES"};
inline const ContentType RPN_DETECTION{"RPN_DETECTION"};

}  // namespace PredefinedBaseTaskContentTypes
}  // namespace QueueBaseTypes
