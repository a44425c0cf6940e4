// Event records: the report of one moment (a person identified or not, a
// line or region crossed, an action recognised, a face hidden while
// crossing), pointing back to the processes it belongs to.
//
// Every kind derives from BaseEvent and, by plain multiple inheritance, from
// a fixed set of small parts (ParentsBase, ObjectBase, TriggerSourceBase,
// CropBase, EventSourceBase), each carrying one member of the document. The
// common document and the filters find the parts with dynamic_cast.
//
// Threads: a handler builds an event and assigns its settings before it
// publishes it; afterwards every reader (filters, delivery) holds the
// event's lock from getLocker. The records lock nothing themselves.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "processes/contextualize_settings.h"
#include "vud/data/context.h"
#include "vud/utils/timestamp.h"

namespace vud::data::events {

using context::v2::Context;

class BaseEvent : public std::enable_shared_from_this<BaseEvent> {
 public:
  // A new random id; `timestamp` in ms since the epoch.
  BaseEvent(std::string type, unsigned long timestamp);
  BaseEvent(const BaseEvent&) = delete;
  BaseEvent& operator=(const BaseEvent&) = delete;

  // The event's document (a map). Call under the lock: it reads every
  // member and caches the date text.
  virtual Context contextualize();
  virtual ~BaseEvent();

  // The event's lock, held on return.
  std::unique_lock<std::recursive_mutex> getLocker();

  std::string id;
  std::string type;
  utils::timestamp::TimestampISOContainer date;
  // Assigned by the creator; empty means no "original_image".
  std::shared_ptr<details::UniversalContextualizeSettings> contextualizeSettings;
  std::recursive_mutex mutex;
};

// A parent process of an event: its UUID and the kind of link ("human",
// "face", "body" or an object class).
struct ExplicitProcessLink {
  std::string id;
  std::string type;
};

class ParentsBase {
 public:
  // An empty vector leaves `parents` the empty value.
  explicit ParentsBase(std::vector<ExplicitProcessLink>&& links);
  ParentsBase(const std::string& id, const std::string& type);
  virtual ~ParentsBase() = default;
  Context parents;  // [{"id", "type"}, ...]
};

class ObjectBase {
 public:
  ObjectBase(const std::string& id, const std::string& className);
  virtual ~ObjectBase() = default;
  Context object;  // {"class", "id"}
};

class TriggerSourceBase {
 public:
  TriggerSourceBase(const std::string& id, const std::string& name);
  virtual ~TriggerSourceBase() = default;
  Context triggerSource;  // {"id", "name"}
};

class CropBase {
 public:
  // Shares the pixels of both matrices.
  CropBase(const cv::Mat& image, const cv::Mat& fullFrame, Context imageBbox);
  virtual ~CropBase() = default;
  cv::Mat image;
  Context imageBbox;
  cv::Mat originalImage;
};

class EventSourceBase {
 public:
  virtual ~EventSourceBase() = default;
  std::string source;
};

// The document every event shares: "id", "type", "date" and, by the event's
// parts, "object", "parents", "trigger_source", "image", "image_bbox",
// "original_image" (only with settings whose enable_original_frame is on)
// and "source". Takes no lock: the caller holds the event's.
Context universalContextualize(
    BaseEvent* event, const std::shared_ptr<details::UniversalContextualizeSettings>& settings);

// The whole frame of a frame context: its "full_frame_image" when present,
// else its "image" (an image blob), as a header on the blob's pixels.
cv::Mat __getOriginalImage(Context& frame);

class IdentificationEvent : public BaseEvent,
                            public ParentsBase,
                            public ObjectBase,
                            public CropBase,
                            public TriggerSourceBase,
                            public EventSourceBase {
 public:
  // Moves matchData["db_other_match_results"] out (an empty array without
  // it); `triggerSource` is both id and name of the trigger source.
  IdentificationEvent(Context& matchData, const cv::Mat& image, const cv::Mat& fullFrame,
                      const Context& imageBbox, unsigned long timestamp, const std::string& source,
                      const std::string& humanUuid, const std::string& faceUuid,
                      const std::string& objectId, const std::string& triggerSource);
  Context contextualize() override;
  Context identificationData;
};

class NonIdentificationEvent : public BaseEvent,
                               public ParentsBase,
                               public ObjectBase,
                               public CropBase,
                               public TriggerSourceBase,
                               public EventSourceBase {
 public:
  // The last argument is what the handlers pass in place of match data; it
  // is not read.
  NonIdentificationEvent(const cv::Mat& image, const cv::Mat& fullFrame, const Context& imageBbox,
                         unsigned long timestamp, const std::string& source,
                         const std::string& humanUuid, const std::string& faceUuid,
                         const std::string& objectId, const std::string& triggerSource,
                         const Context& unused = Context());
  Context contextualize() override;
  Context nonIdentificationData;  // {"object": the event's object}
};

class FaceHideControlEvent : public BaseEvent,
                             public ParentsBase,
                             public TriggerSourceBase,
                             public CropBase,
                             public EventSourceBase {
 public:
  // Moves "no_suitable_face", "match_event_id", "profile_id", "group_ids"
  // and "status" out of `data` where present; `objectClass` is not kept.
  FaceHideControlEvent(Context& data, const cv::Mat& image, const cv::Mat& fullFrame,
                       const Context& imageBbox, unsigned long timestamp, const std::string& source,
                       const std::string& humanUuid, const std::string& bodyUuid,
                       const std::string& objectClass, const std::string& triggerId,
                       const std::string& triggerName);
  Context contextualize() override;
  Context faceHideControlData;
};

class HAREvent : public BaseEvent,
                 public ParentsBase,
                 public ObjectBase,
                 public TriggerSourceBase,
                 public CropBase,
                 public EventSourceBase {
 public:
  // Cuts its own copy of the box `imageBbox` ([x1, y1, x2, y2] fractions,
  // doubles, corners in any order) out of the frame's whole picture,
  // clipped to the picture; a box wholly outside gives an empty image.
  // `actionData` is not read.
  HAREvent(Context& frame, Context& actionData, const Context& imageBbox, unsigned long timestamp,
           const std::string& action, const std::string& source, const std::string& humanUuid,
           const std::string& bodyUuid, const std::string& objectClass,
           const std::string& objectId);
  Context contextualize() override;
  std::string action;
};

// The two crossing kinds: "direction", "polygon" (a vector of
// cv::Point_<float>, written as {"x", "y"} maps), "uuid", "name" and
// "object" are moved out of `data`. `objectBbox` ([x, y, width, height]
// fractions) serves the size filter and stays out of the document.
class LineCrossingEvent : public BaseEvent,
                          public ParentsBase,
                          public TriggerSourceBase,
                          public CropBase,
                          public EventSourceBase {
 public:
  LineCrossingEvent(Context&& data, const cv::Mat& image, const cv::Mat& fullFrame,
                    const Context& imageBbox, const Context& objectBbox, unsigned long timestamp,
                    const std::string& source, std::vector<ExplicitProcessLink>&& parents,
                    const std::string& triggerId, const std::string& triggerName);
  Context contextualize() override;
  Context crossingData;
  Context objectBbox;
};

class RoiCrossingEvent : public BaseEvent,
                         public ParentsBase,
                         public TriggerSourceBase,
                         public CropBase,
                         public EventSourceBase {
 public:
  RoiCrossingEvent(Context&& data, const cv::Mat& image, const cv::Mat& fullFrame,
                   const Context& imageBbox, const Context& objectBbox, unsigned long timestamp,
                   const std::string& source, std::vector<ExplicitProcessLink>&& parents,
                   const std::string& triggerId, const std::string& triggerName);
  Context contextualize() override;
  Context roiData;
  Context objectBbox;
};

}  // namespace vud::data::events
