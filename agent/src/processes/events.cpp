/*
 * Builds the event kinds and turns them into Context trees. A constructor gives BaseEvent its type
 * name and time, fills the other bases with links, object, trigger source and pictures, and then
 * stores the data of its own kind, in several cases by moving it out of the Context it was given.
 * The contextualize methods start from universalContextualize, which finds the bases an event has
 * by dynamic_cast, and the derived kinds then add their own member. The type names, object ids,
 * trigger names and crossing data set here are also what the event filters judge by.
 */
#include "processes/events.h"

#include <algorithm>
#include <utility>

#include <opencv2/core.hpp>

#include "vud/data/blob_data.h"
#include "vud/utils/uuid.h"

namespace vud::data::events {

// The id is generated for each construction, so two events built from equal arguments still differ
// in it.
BaseEvent::BaseEvent(std::string type, unsigned long timestamp)
    : id(utils::generateUUID()), type(std::move(type)), date(timestamp) {}

BaseEvent::~BaseEvent() = default;

// Covers only the common members; the kinds below override it to add their own data after the same
// call.
Context BaseEvent::contextualize() { return universalContextualize(this, contextualizeSettings); }

// The lock is returned by value, so the mutex stays held until the caller's object goes away, and
// discarding the result would release it at once. The mutex is recursive, so a thread that already
// holds it may lock again.
std::unique_lock<std::recursive_mutex> BaseEvent::getLocker() {
  return std::unique_lock<std::recursive_mutex>(mutex);
}

static Context eventLink(std::string id, std::string type) {
  Context link;
  link["id"] = std::move(id);
  link["type"] = std::move(type);
  return link;
}

// Uses up the links: their strings are moved out, so the caller must not rely on the elements
// afterwards.
ParentsBase::ParentsBase(std::vector<ExplicitProcessLink>&& links) {
  for (ExplicitProcessLink& link : links)
    parents.push_back(eventLink(std::move(link.id), std::move(link.type)));
}

ParentsBase::ParentsBase(const std::string& id, const std::string& type) {
  parents.push_back(eventLink(id, type));
}

// The same-person filter reads "id" from here as a string, so the key and the type of its value
// have to stay as they are.
ObjectBase::ObjectBase(const std::string& id, const std::string& className) {
  object["class"] = className;
  object["id"] = id;
}

// The region filter keys its cooldown on "name", not "id", so regions that share a name share one
// cooldown per crossing kind.
TriggerSourceBase::TriggerSourceBase(const std::string& id, const std::string& name) {
  triggerSource["id"] = id;
  triggerSource["name"] = name;
}

CropBase::CropBase(const cv::Mat& image, const cv::Mat& fullFrame, Context imageBbox)
    : image(image), imageBbox(std::move(imageBbox)), originalImage(fullFrame) {}

Context universalContextualize(
    BaseEvent* event, const std::shared_ptr<details::UniversalContextualizeSettings>& settings) {
  Context d;
  d["id"] = event->id;
  d["type"] = event->type;
  d["date"] = event->date.toISO();
  // Each cast gives null when the event lacks that base, and the member is then left out instead
  // of written empty. A new kind gets these members just by deriving from the bases.
  if (const auto* object = dynamic_cast<const ObjectBase*>(event)) d["object"] = object->object;
  if (const auto* parents = dynamic_cast<const ParentsBase*>(event))
    d["parents"] = parents->parents;
  if (const auto* trigger = dynamic_cast<const TriggerSourceBase*>(event))
    d["trigger_source"] = trigger->triggerSource;
  if (const auto* crop = dynamic_cast<const CropBase*>(event)) {
    d["image"] = crop->image;
    d["image_bbox"] = crop->imageBbox;
    // The full frame is written only when settings exist and switch it on. The flag is read on
    // each call, so a change applies to the next event written out.
    if (settings && settings->enable_original_frame.load())
      d["original_image"] = crop->originalImage;
  }
  if (const auto* source = dynamic_cast<const EventSourceBase*>(event))
    d["source"] = std::string(source->source);
  return d;
}

cv::Mat __getOriginalImage(Context& frame) {
  // The full frame is preferred and "image" is the fallback. The key is tested first because
  // indexing a non-const Context is also how members are created.
  Context& picture =
      frame.contains("full_frame_image") ? frame["full_frame_image"] : frame["image"];
  return picture.as<ImageBlobData>();
}

// Moves data[key] to out[key] when present, leaving the empty value behind.
static void moveMember(Context& data, Context& out, const std::string& key) {
  Context* member = data.findMember(key);
  // A missing key leaves nothing in `out`, which lets the contextualize methods below drop a group
  // that stayed empty.
  if (member == nullptr) return;
  out[key] = std::move(*member);
  *member = Context();
}

// Takes the match results out of matchData and leaves an empty value there, so a second event
// built from the same matchData would not get them.
IdentificationEvent::IdentificationEvent(Context& matchData, const cv::Mat& image,
                                         const cv::Mat& fullFrame, const Context& imageBbox,
                                         unsigned long timestamp, const std::string& source,
                                         const std::string& humanUuid, const std::string& faceUuid,
                                         const std::string& objectId,
                                         const std::string& triggerSource)
    : BaseEvent("identification", timestamp),
      ParentsBase(std::vector<ExplicitProcessLink>{{humanUuid, "human"}, {faceUuid, "face"}}),
      ObjectBase(objectId, "human"),
      CropBase(image, fullFrame, imageBbox),
      TriggerSourceBase(triggerSource, triggerSource) {
  // The parameter has the same name as the member and hides it, so this-> is required.
  this->source = source;
  identificationData = Context({});
  if (Context* results = matchData.findMember("db_other_match_results")) {
    identificationData = std::move(*results);
    *results = Context();
  }
}

Context IdentificationEvent::contextualize() {
  Context d = universalContextualize(this, contextualizeSettings);
  // Written even when there were no match results, unlike the hide control and crossing data,
  // which are left out when empty.
  d["identification_data"] = identificationData;
  return d;
}

NonIdentificationEvent::NonIdentificationEvent(
    const cv::Mat& image, const cv::Mat& fullFrame, const Context& imageBbox,
    unsigned long timestamp, const std::string& source, const std::string& humanUuid,
    const std::string& faceUuid, const std::string& objectId, const std::string& triggerSource,
    const Context& /*unused*/)
    : BaseEvent("non_identification", timestamp),
      ParentsBase(std::vector<ExplicitProcessLink>{{humanUuid, "human"}, {faceUuid, "face"}}),
      ObjectBase(objectId, "human"),
      CropBase(image, fullFrame, imageBbox),
      TriggerSourceBase(triggerSource, triggerSource) {
  this->source = source;
  // The bases are complete before the body runs, so this copies the object that ObjectBase has
  // just built. It therefore appears twice in the output, at the top level and inside this group.
  nonIdentificationData["object"] = object;
}

Context NonIdentificationEvent::contextualize() {
  Context d = universalContextualize(this, contextualizeSettings);
  d["non_identification_data"] = nonIdentificationData;
  return d;
}

FaceHideControlEvent::FaceHideControlEvent(
    Context& data, const cv::Mat& image, const cv::Mat& fullFrame, const Context& imageBbox,
    unsigned long timestamp, const std::string& source, const std::string& humanUuid,
    const std::string& bodyUuid, const std::string& /*objectClass*/, const std::string& triggerId,
    const std::string& triggerName)
    : BaseEvent("face_hide_control", timestamp),
      ParentsBase(std::vector<ExplicitProcessLink>{{humanUuid, "human"}, {bodyUuid, "body"}}),
      TriggerSourceBase(triggerId, triggerName),
      CropBase(image, fullFrame, imageBbox) {
  this->source = source;
  // Only these keys are taken over; anything else stays in the caller's data and does not reach
  // the output.
  for (const char* key :
       {"no_suitable_face", "match_event_id", "profile_id", "group_ids", "status"})
    moveMember(data, faceHideControlData, key);
}

Context FaceHideControlEvent::contextualize() {
  Context d = universalContextualize(this, contextualizeSettings);
  if (!faceHideControlData.empty()) d["face_hide_control_data"] = faceHideControlData;
  return d;
}

// The box's region of `frame`, clipped to it, as a matrix of its own.
static cv::Mat cutActionCrop(const cv::Mat& frame, const Context& box) {
  // The box holds two corners as fractions of the frame, not a corner and a size. On a frame of 16
  // by 16, the box 0, 0, 0.5, 0.5 runs from pixel 0 to 8 and gives a crop of 8 by 8; the casts cut
  // off any fraction of a pixel.
  const double b0 = box[0].as<double>();
  const double b1 = box[1].as<double>();
  const double b2 = box[2].as<double>();
  const double b3 = box[3].as<double>();
  const int x1 = static_cast<int>(frame.cols * b0);
  const int y1 = static_cast<int>(frame.rows * b1);
  const int x2 = static_cast<int>(frame.cols * b2);
  const int y2 = static_cast<int>(frame.rows * b3);
  // Ordering the corners first means a box given with them swapped yields the same region and not
  // a negative size.
  const cv::Rect rect(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2) - std::min(x1, x2),
                      std::max(y1, y2) - std::min(y1, y2));
  // A box reaching past the frame would make OpenCV throw and lose the event.
  const cv::Rect clipped = rect & cv::Rect(0, 0, frame.cols, frame.rows);
  // Reached when the box lies wholly outside the frame or both corners fall on the same pixel row
  // or column. The event is still built, with an empty crop.
  if (clipped.empty()) return cv::Mat();
  // The region alone would share the frame's pixels; the clone owns its own, so later writes to
  // the frame do not show in it and it does not keep the whole frame in memory.
  return frame(clipped).clone();
}

HAREvent::HAREvent(Context& frame, Context& /*actionData*/, const Context& imageBbox,
                   unsigned long timestamp, const std::string& action, const std::string& source,
                   const std::string& humanUuid, const std::string& bodyUuid,
                   const std::string& objectClass, const std::string& objectId)
    : BaseEvent("har", timestamp),
      ParentsBase(std::vector<ExplicitProcessLink>{{humanUuid, "human"}, {bodyUuid, "body"}}),
      ObjectBase(objectId, objectClass),
      TriggerSourceBase("", ""),
      CropBase(cv::Mat(), cv::Mat(), imageBbox),
      action(action) {
  this->source = source;
  // The crop has to be computed from the frame, so CropBase starts with empty matrices and both
  // pictures are filled in here.
  image = cutActionCrop(__getOriginalImage(frame), imageBbox);
  originalImage = __getOriginalImage(frame);
}

Context HAREvent::contextualize() {
  Context d = universalContextualize(this, contextualizeSettings);
  Context har;
  har["object"] = object;
  // An empty action is left out, while the object is always written into this group.
  if (!action.empty()) har["action"] = std::string(action);
  d["har_data"] = std::move(har);
  return d;
}

// The crossing kinds' own member, taken from the handler's data.
static Context crossingDataFrom(Context& data) {
  Context out;
  moveMember(data, out, "direction");
  if (const Context* polygon = data.findMember("polygon")) {
    // OpenCV points are rewritten as members x and y, so a point at 1.5, 2 becomes x 1.5 and y 2.
    // The polygon is only read here and stays in the handler's data, while the other keys are
    // moved out.
    const auto& points = polygon->as<std::vector<cv::Point_<float>>>();
    Context& written = out["polygon"];
    for (const cv::Point_<float>& p : points) {
      Context point;
      point["x"] = static_cast<double>(p.x);
      point["y"] = static_cast<double>(p.y);
      written.push_back(std::move(point));
    }
  }
  for (const char* key : {"uuid", "name", "object"}) moveMember(data, out, key);
  return out;
}

// The type is "crossing", although the settings call this kind "line_crossing"; EnableFilter
// connects the two names, so a change to either must be made there as well.
LineCrossingEvent::LineCrossingEvent(Context&& data, const cv::Mat& image, const cv::Mat& fullFrame,
                                     const Context& imageBbox, const Context& objectBbox,
                                     unsigned long timestamp, const std::string& source,
                                     std::vector<ExplicitProcessLink>&& parents,
                                     const std::string& triggerId, const std::string& triggerName)
    : BaseEvent("crossing", timestamp),
      ParentsBase(std::move(parents)),
      TriggerSourceBase(triggerId, triggerName),
      CropBase(image, fullFrame, imageBbox),
      crossingData(crossingDataFrom(data)),
      objectBbox(objectBbox) {
  this->source = source;
}

Context LineCrossingEvent::contextualize() {
  Context d = universalContextualize(this, contextualizeSettings);
  // The object's box is not written out; it stays on the event, where the size filter reads it.
  if (!crossingData.empty()) d["crossing_data"] = crossingData;
  return d;
}

// Built like a line crossing but as a class of its own, because the direction, size and region
// filters tell the two kinds apart by dynamic_cast and not by the type name.
RoiCrossingEvent::RoiCrossingEvent(Context&& data, const cv::Mat& image, const cv::Mat& fullFrame,
                                   const Context& imageBbox, const Context& objectBbox,
                                   unsigned long timestamp, const std::string& source,
                                   std::vector<ExplicitProcessLink>&& parents,
                                   const std::string& triggerId, const std::string& triggerName)
    : BaseEvent("roi", timestamp),
      ParentsBase(std::move(parents)),
      TriggerSourceBase(triggerId, triggerName),
      CropBase(image, fullFrame, imageBbox),
      roiData(crossingDataFrom(data)),
      objectBbox(objectBbox) {
  this->source = source;
}

Context RoiCrossingEvent::contextualize() {
  Context d = universalContextualize(this, contextualizeSettings);
  // Left out when the handler's data held none of the keys that crossingDataFrom takes.
  if (!roiData.empty()) d["roi_data"] = roiData;
  return d;
}

}  // namespace vud::data::events
