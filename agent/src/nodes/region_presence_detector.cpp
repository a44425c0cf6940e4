/*
 * Turns sightings of tracked objects into presence and crossing records for one polygon region.
 * The constructor reads the region once, and shape and settings stay fixed from then on. For each
 * tracking task an object is reduced to one point, this point and the previous one are tested
 * against the polygon, and the pair tells entry, stay, exit or jump. The state kept per track
 * identifier links the calls, so tasks have to arrive in time order. The state of a track stays in
 * the map until a lost-tracks task names it.
 */
#include "nodes/region_presence_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "vud/utils/uuid.h"

namespace region_presence_detail {

using vud::data::context::v2::Context;

constexpr int kBoxCenter = 1;
constexpr int kBoxBottomCenter = 2;
// Objects under this identifier carry no track and are never judged.
constexpr int64_t kNoTrackId = std::numeric_limits<int64_t>::max();
// 2^-23: below it the movement is taken as parallel to an edge.
constexpr double kParallelEpsilon = 1.1920928955078125e-7;

std::string textOrEmpty(const Context& value) {
  return value.is<std::string>() ? value.as<std::string>() : std::string();
}

// get_as converts, so a coordinate written as an integer such as 1 is accepted as well.
cv::Point_<float> readPoint(const Context& point) {
  return {static_cast<float>(point.at("x").get_as<double>()),
          static_cast<float>(point.at("y").get_as<double>())};
}

int readReductionKind(const Context& region) {
  // A missing kind and an empty one both select the bottom centre.
  const std::string kind = region.get<std::string>("reduction_kind", "");
  if (kind.empty() || kind == "BBOX_BOTTOM_CENTER") return kBoxBottomCenter;
  if (kind == "BBOX_CENTER") return kBoxCenter;
  throw std::runtime_error("Unknown reduction kind");
}

cv::Rect_<float> boundsOf(const std::vector<cv::Point_<float>>& polygon) {
  // No corners give a box of zero size, which the half-open test in pointInConcavePolygon never
  // matches.
  if (polygon.empty()) return {};
  float left = polygon[0].x, right = left, top = polygon[0].y, bottom = top;
  for (const auto& corner : polygon) {
    left = std::min(left, corner.x);
    right = std::max(right, corner.x);
    top = std::min(top, corner.y);
    bottom = std::max(bottom, corner.y);
  }
  return {left, top, right - left, bottom - top};
}

// The object's class and track identifier; false when this detector does not
// judge it.
bool judgedId(const Context& object, const std::string& targetClass, uint64_t& id) {
  if (object.at("class").as<std::string>() != targetClass) return false;
  const auto value = object.at("id").get_as<int64_t>();
  if (value == kNoTrackId) return false;
  // A negative identifier wraps to a large key, -1 to 2^64 - 1, and different identifiers keep
  // different keys.
  id = static_cast<uint64_t>(value);
  return true;
}

void appendRecord(Context& object, Context&& record) {
  object["presence"].push_back(std::move(record));
}

}  // namespace region_presence_detail

ObjectRoiPresenceDetector::ObjectRoiPresenceDetector(const Context& region) {
  namespace d = region_presence_detail;
  targetClass = region.get<std::string>("target_class", "body");
  regionId = d::textOrEmpty(region.at("id"));
  const Context& name = region.at("name");
  // The fallback uses regionId, so the identifier has to be read before the name.
  regionName = name.is<std::string>() ? name.as<std::string>() : regionId;
  reductionKind = d::readReductionKind(region);
  const Context& points = region.at("points");
  polygon.reserve(points.size());
  for (const Context& point : points) polygon.push_back(d::readPoint(point));
  boundingRect = d::boundsOf(polygon);
  if (const Context* trigger = region.findMember("trigger_settings")) {
    // The member alone makes this a trigger region, even when it is empty. Without a direction the
    // vector stays (0, 0), no movement counts as along or against it, and no crossing record is
    // written.
    hasTrigger = true;
    isRoi = trigger->get<bool>("is_roi", true);
    if (const Context* direction = trigger->findMember("direction"))
      triggerDirection = d::readPoint(*direction);
  }
}

bool ObjectRoiPresenceDetector::pointInConcavePolygon(const cv::Point_<float>& p) const {
  const cv::Rect_<float>& box = boundingRect;
  // Half-open: the right and bottom edges of the box are outside.
  if (!(box.x <= p.x && p.x < box.x + box.width && box.y <= p.y && p.y < box.y + box.height))
    return false;
  // n - 1 below would wrap round without corners.
  if (polygon.empty()) return false;
  bool inside = false;
  const std::size_t n = polygon.size();
  // j trails i by one corner; the first round takes the closing edge between the last corner and
  // corner 0.
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const cv::Point_<float>& a = polygon[i];
    const cv::Point_<float>& b = polygon[j];
    // The lower end of an edge is excluded and the upper end included, so a corner at the point's
    // height is not counted twice where the outline runs on through it. A horizontal edge never
    // spans, which keeps the divisor b.y - a.y from being zero.
    const bool spans = (a.y < p.y && p.y <= b.y) || (a.y >= p.y && p.y > b.y);
    // Toggles for an edge that passes strictly left of the point at its height. In a square from
    // 0.4 to 0.6 the point (0.5, 0.5) has the edge at 0.4 on its left and not the one at 0.6: one
    // toggle, so inside.
    if (spans && (a.x <= p.x || b.x <= p.x) &&
        std::fma((p.y - a.y) / (b.y - a.y), b.x - a.x, a.x) < p.x)
      inside = !inside;
  }
  return inside;
}

// The movement q -> p crosses the edge a -> b (edge parameter t = cwm / cem,
// movement parameter s = cwe / cem) only where cem > 0, so an edge counts for
// one sense of crossing. The movement's start does not count and its end
// does, so an object that stops exactly on a line and goes on crosses it
// once, not twice.
bool ObjectRoiPresenceDetector::jumpsOver(const cv::Point_<float>& q,
                                          const cv::Point_<float>& p) const {
  namespace d = region_presence_detail;
  const std::size_t n = polygon.size();
  if (n < 2) throw std::runtime_error("Zero dimensional regions are not permitted");
  const cv::Point_<float> m = p - q;
  // A line of two corners is walked as a -> b and then b -> a, so each sense of crossing finds its
  // edge.
  for (std::size_t i = 0; i < n; ++i) {
    const cv::Point_<float>& a = polygon[i];
    const cv::Point_<float>& b = polygon[(i + 1) % n];
    const cv::Point_<float> w = q - a;
    const cv::Point_<float> e = b - a;
    // For the line (0.2, 0.5) -> (0.8, 0.5) and a movement from (0.5, 0.3) to (0.5, 0.7), cwm =
    // 0.12, cem = 0.24 and cwe = 0.12: both parameters are 0.5 and the line is crossed.
    const double cwm = double(w.x) * double(m.y) - double(m.x) * double(w.y);
    const double cem = double(e.x) * double(m.y) - double(m.x) * double(e.y);
    const double cwe = double(e.y) * double(w.x) - double(e.x) * double(w.y);
    if (0.0 <= cwm && cwm <= cem && d::kParallelEpsilon < cwe && cwe <= cem + d::kParallelEpsilon &&
        std::abs(cem) >= d::kParallelEpsilon)
      return true;
  }
  return false;
}

cv::Point_<float> ObjectRoiPresenceDetector::extractRepresentativePointFromObject(
    Context& object, CroppNormalizer normalizer) {
  const Context& box = object.at("bbox");
  const auto corner = [&box](long i) { return static_cast<float>(box[i].get<double>()); };
  // Both corners are mapped before they are ordered, so a box with swapped corners gives the same
  // point.
  const cv::Point_<float> a = normalizer.normalizePoint({corner(0), corner(1)});
  const cv::Point_<float> b = normalizer.normalizePoint({corner(2), corner(3)});
  const float x = std::min(a.x, b.x);
  const float y = std::min(a.y, b.y);
  const float w = std::max(a.x, b.x) - x;
  const float h = std::max(a.y, b.y) - y;
  const float centerX = std::fma(2.0f, x, w) * 0.5f;
  if (reductionKind == region_presence_detail::kBoxCenter)
    return {centerX, std::fma(2.0f, y, h) * 0.5f};
  return {centerX, std::max(y + h, y)};
}

ObjectRoiPresenceDetector::Context ObjectRoiPresenceDetector::makePresenceData(
    unsigned long begin, unsigned long end, unsigned long beginFrame, unsigned long endFrame,
    const std::string& uuid, bool finalised, const std::string& direction) {
  Context record;
  record["begin"] = begin;
  record["end"] = end;
  Context frames({});
  frames.push_back(beginFrame);
  frames.push_back(endFrame);
  record["frame_interval"] = std::move(frames);
  Context& region = record["object"];
  region["name"] = regionName;
  region["id"] = regionId;
  region["polygon"] = polygon;
  record["process_uuid"] = uuid;
  record["finalised"] = finalised;
  // Readers can tell a plain presence by the missing key.
  if (!direction.empty()) record["direction"] = direction;
  return record;
}

void ObjectRoiPresenceDetector::onTracking(Context& task) {
  namespace d = region_presence_detail;
  const unsigned long ts = task.at("timestamp_millisec").get<unsigned long>();
  const Context& frameData = task.at("camera_frame_data");
  const unsigned long frame = frameData.at("frame_index").get<unsigned long>();
  const cv::Rect_<int>& cropRect = frameData.at("crop_rect").as<cv::Rect_<int>>();
  cv::Rect_<int> moduleRect;
  if (const Context* cut = task.findMember("module_cropped_rect"))
    moduleRect = cut->as<cv::Rect_<int>>();
  // An empty rectangle in the task counts the same as none: the box is then taken as not cut.
  const bool cropped = moduleRect != cv::Rect_<int>();
  const CroppNormalizer normalizer(cropRect, moduleRect, cropped);

  for (Context& object : task.at("objects")) {
    uint64_t id = 0;
    if (!d::judgedId(object, targetClass, id)) continue;
    // Done before the state is looked up, so a box that cannot be read throws without creating a
    // state.
    const cv::Point_<float> p = extractRepresentativePointFromObject(object, normalizer);
    ObjectPresenceState& s = objectStates[id];
    if (s.fresh) {
      // A first sighting is compared with itself.
      s.lastPoint = p;
      s.lastTimestamp = ts;
      s.lastFrameIndex = frame;
    }
    // For a first sighting both results are equal, which is why the entry test below also asks for
    // fresh.
    const bool wasInside = pointInConcavePolygon(s.lastPoint);
    const bool isInside = pointInConcavePolygon(p);
    bool forward = false;
    bool backward = false;
    bool jumped = false;
    if (hasTrigger) {
      const cv::Point_<float> m = p - s.lastPoint;
      // Only the sign of the dot product matters. A movement at right angles to the direction, or
      // no movement, is neither forward nor backward.
      const float along = m.x * triggerDirection.x + m.y * triggerDirection.y;
      forward = along > 0;
      backward = along < 0;
      if (!wasInside && !isInside) jumped = jumpsOver(s.lastPoint, p);
    }
    // An object first seen inside has not moved yet, so neither entry flag is set and its later
    // exit gives no crossing record.
    if (isInside && (!wasInside || s.fresh)) {
      s.startFrameIndex = frame;
      s.startTimestamp = ts;
      s.presenceUuid = vud::utils::generateUUID();
      s.startedWithTrigger = hasTrigger;
      s.enteredForward = forward;
      s.enteredBackward = backward;
      s.closed = false;
    }

    // "out" also stands here when there is no direction, but the crossing records below require
    // one.
    const char* way = forward ? "in" : "out";
    std::vector<Context> records;
    if (hasTrigger && jumped && (forward || backward))
      records.push_back(makePresenceData(s.lastTimestamp, ts, s.lastFrameIndex, frame,
                                         vud::utils::generateUUID(), true, way));
    // A crossing needs the exit to go the same way as the entry; turning back gives none. It spans
    // the whole stay and has its own UUID, apart from that of the presence.
    if (hasTrigger && wasInside && !isInside && !s.closed &&
        ((s.enteredForward && forward) || (s.enteredBackward && backward)))
      records.push_back(makePresenceData(s.startTimestamp, ts, s.startFrameIndex, frame,
                                         vud::utils::generateUUID(), true, way));
    // Repeated at each sighting inside with the same start and UUID, while the end moves on.
    if (isInside)
      records.push_back(makePresenceData(s.startTimestamp, ts, s.startFrameIndex, frame,
                                         s.presenceUuid, false, hasTrigger && !isRoi ? "out" : ""));
    if (wasInside && !isInside) {
      if (!hasTrigger || isRoi)
        records.push_back(makePresenceData(s.startTimestamp, ts, s.startFrameIndex, frame,
                                           s.presenceUuid, true, ""));
      // Set after the crossing test above, which needs the presence still open.
      s.closed = true;
    }
    for (Context& record : records) d::appendRecord(object, std::move(record));

    // The comparisons above need the previous sighting, so it is replaced last.
    s.lastPoint = p;
    s.lastTimestamp = ts;
    s.lastFrameIndex = frame;
    s.fresh = false;
  }
}

void ObjectRoiPresenceDetector::onLost(Context& task) {
  namespace d = region_presence_detail;
  const unsigned long ts = task.at("timestamp_millisec").get<unsigned long>();
  const unsigned long frame = task.at("camera_frame_data").at("frame_index").get<unsigned long>();
  for (Context& object : task.at("objects")) {
    uint64_t id = 0;
    if (!d::judgedId(object, targetClass, id)) continue;
    auto found = objectStates.find(id);
    // An object never judged here, or already lost, has nothing to close.
    if (found == objectStates.end()) continue;
    const ObjectPresenceState& s = found->second;
    if (!s.closed && !s.startedWithTrigger)
      d::appendRecord(object, makePresenceData(s.startTimestamp, ts, s.startFrameIndex, frame,
                                               s.presenceUuid, true, ""));
    // s refers into this entry, so the final record has to be built first.
    objectStates.erase(found);
  }
}
