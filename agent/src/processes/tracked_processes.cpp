#include "processes/tracked_processes.h"

#include <utility>

#include "vud/data/blob_data.h"

namespace vud::data::processes {

using context::v2::Context;

// The item of d["objects"] at the adapter's index.
static const Context& trackedObjectOf(const Context& frame, const DataAdapter& adapter) {
  return frame.at("objects").at(static_cast<long>(adapter.objectIndex));
}

// Sets the end time to the frame's and widens the frame interval; returns
// the frame time stamp.
static uint64_t trackedFollowFrame(ProcessBase& process, const Context& frame) {
  const uint64_t timestamp = frame.at("timestamp_millisec").get<uint64_t>();
  process.timeEnd.access() = timestamp;
  process.updateFrameIndexes(frameIndexOf(frame));
  return timestamp;
}

// Keeps the box under the time stamp and, when the frame allows it, its
// normalised form; a frame whose box cannot be normalised keeps the last.
static void trackedKeepBox(CropBase& part, uint64_t timestamp, const cv::Rect_<int>& box,
                           const Context& frame) {
  part.rectHistory[timestamp] = box;
  Context normalised = normalizeBoundingBoxes(box, frame);
  if (!normalised.empty()) part.bbox = std::move(normalised);
}

// A header on the pixels of the frame picture d["image"].
static cv::Mat trackedFramePicture(const Context& frame) {
  return frame.at("image").as<ImageBlobData>();
}

// The rectangle spanned by the corners [x1, y1, x2, y2] (fractions) on a
// picture of `size`, truncated toward zero.
static cv::Rect_<int> trackedRectOfFractions(const Context& fractions, const cv::Size& size) {
  const cv::Point first(static_cast<int>(size.width * fractions[0].get<double>()),
                        static_cast<int>(size.height * fractions[1].get<double>()));
  const cv::Point second(static_cast<int>(size.width * fractions[2].get<double>()),
                         static_cast<int>(size.height * fractions[3].get<double>()));
  return cv::Rect_<int>(first, second);
}

// Takes a copy of the picture inside `box` when `confidence` beats the best
// so far. Tracked boxes may leave the frame (small ones are padded around
// their centre), so only the part inside is copied; a box wholly outside
// leaves picture and quality as they were.
static void trackedOfferPicture(CropBase& part, const cv::Mat& picture, const cv::Rect_<int>& box,
                                double confidence) {
  if (!(part.bestQuality < static_cast<float>(confidence))) return;
  const cv::Rect_<int> inside = box & cv::Rect_<int>(0, 0, picture.cols, picture.rows);
  if (inside.empty()) return;
  part.crop = picture(inside).clone();
  part.bestQuality = static_cast<float>(confidence);
}

// --- BodyProcess -------------------------------------------------------------

BodyProcess::BodyProcess(std::weak_ptr<unsigned int> counter, unsigned long timestamp)
    : ProcessBase(std::move(counter), timestamp), ObjectBase("body", "") {}

std::string BodyProcess::typeProvider() const { return "track"; }

void BodyProcess::update(const Context& frame, const DataAdapter& adapter) {
  const Context& object = trackedObjectOf(frame, adapter);
  lastSample = object;
  const uint64_t timestamp = trackedFollowFrame(*this, frame);

  const double confidence = object.at("confidence").get_as<double>();
  if (bestQuality < static_cast<float>(confidence)) {
    // The cropping node made the picture; it is shared, not copied.
    if (const Context* area = object.findMember("__cropped_area")) {
      crop = area->get<cv::Mat>();
      bestQuality = static_cast<float>(confidence);
    }
  }

  const cv::Rect_<int> box = object.get<cv::Rect_<int>>("__cv_bbox", cv::Rect_<int>());
  trackedKeepBox(*this, timestamp, box, frame);
  numericalId = static_cast<int64_t>(object.at("id").get_as<uint64_t>());
  if (const Context* presence = object.findMember("presence")) {
    processPresences(weak_from_this(), *presence, frame, timestamp, box);
  }
}

bool BodyProcess::tryFinalize(const Context& frame) {
  finalized = true;
  // Delivery completes the body's documents from the last sample.
  if (const Context* embedding = frame.findMember("final_embedding")) {
    lastSample["final_embedding"] = *embedding;
  }
  for (auto& entry : actions) {
    if (entry.second) entry.second->tryFinalize(frame);
  }
  finalizePresences(frame);
  for (auto& entry : joints) {
    if (entry.second) entry.second->tryFinalize(frame);
  }
  return true;
}

Context BodyProcess::contextualize() {
  Context documents = ProcessBase::contextualize();
  appendPresenceDocuments(documents);
  for (auto& entry : actions) {
    if (entry.second) appendDocuments(documents, entry.second->contextualize());
  }
  for (auto& entry : joints) {
    if (entry.second) appendDocuments(documents, entry.second->contextualize());
  }
  return documents;
}

// --- JointProcess ------------------------------------------------------------

JointProcess::JointProcess(std::weak_ptr<unsigned int> counter, unsigned long timestamp,
                           std::string className)
    : ProcessBase(std::move(counter), timestamp), ObjectBase(std::move(className), "") {}

std::string JointProcess::typeProvider() const { return "joint_track"; }

void JointProcess::update(const Context& frame, const DataAdapter& adapter) {
  const Context& object = trackedObjectOf(frame, adapter);
  lastSample = object;
  const uint64_t timestamp = trackedFollowFrame(*this, frame);
  const cv::Mat picture = trackedFramePicture(frame);

  const cv::Rect_<int> box = trackedRectOfFractions(object.at("bbox"), picture.size());
  trackedKeepBox(*this, timestamp, box, frame);
  numericalId = object.at("id").get<int64_t>();
  parentRectHistory[timestamp] = trackedRectOfFractions(object.at("_parent_bbox"), picture.size());
  trackedOfferPicture(*this, picture, box, object.at("confidence").get_as<double>());
  if (const Context* presence = object.findMember("presence")) {
    processPresences(weak_from_this(), *presence, frame, timestamp, box);
  }
}

Context JointProcess::contextualize() {
  Context documents = ProcessBase::contextualize();
  appendPresenceDocuments(documents);
  return documents;
}

// --- ObjectProcess -----------------------------------------------------------

ObjectProcess::ObjectProcess(std::weak_ptr<unsigned int> counter, unsigned long timestamp,
                             std::string source, std::string sourceName, std::string className)
    : ProcessBase(std::move(counter), timestamp),
      ProcessSourceBase(std::move(source), std::move(sourceName)),
      ObjectBase(std::move(className), "") {}

std::string ObjectProcess::typeProvider() const { return "track"; }

void ObjectProcess::update(const Context& frame, const DataAdapter& adapter) {
  const Context& object = trackedObjectOf(frame, adapter);
  const uint64_t timestamp = trackedFollowFrame(*this, frame);
  const cv::Mat picture = trackedFramePicture(frame);

  const cv::Rect_<int> box = object.get<cv::Rect_<int>>("__cv_bbox", cv::Rect_<int>());
  trackedKeepBox(*this, timestamp, box, frame);
  trackedOfferPicture(*this, picture, box, object.at("confidence").get_as<double>());
  numericalId = static_cast<int64_t>(object.at("id").get_as<uint64_t>());
  if (const Context* presence = object.findMember("presence")) {
    processPresences(weak_from_this(), *presence, frame, timestamp, box);
  }
}

bool ObjectProcess::tryFinalize(const Context& frame) {
  finalized = true;
  finalizePresences(frame);
  return true;
}

Context ObjectProcess::contextualize() {
  Context documents = ProcessBase::contextualize();
  appendPresenceDocuments(documents);
  return documents;
}

}  // namespace vud::data::processes
