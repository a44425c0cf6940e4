#include "processes/face_process.h"

#include <cstdint>
#include <utility>

#include "processes/face_embeddings.h"

namespace vud::data::processes {

using context::v2::Context;

static_assert(Settings::kFaceCutFullFrontal == deze::RawSample::FACE_CUT_FULL_FRONTAL &&
                  Settings::kFaceCutTokenFrontal == deze::RawSample::FACE_CUT_TOKEN_FRONTAL,
              "the settings name the engine's cut types");

using SampleHandle = deze::light_shared_ptr<deze::RawSample>;
using TemplateHandle = deze::light_shared_ptr<deze::Template>;

static const Context& faceObjectOf(const Context& frame, const DataAdapter& adapter) {
  return frame.at("objects").at(static_cast<long>(adapter.objectIndex));
}

static bool faceHoldsPicture(const cv::Mat& m) {
  return m.data != nullptr && m.dims != 0 && m.total() != 0;
}

// The frame index of a template or match context, whose
// "camera_frame_data" is required.
static uint64_t faceTaskFrameIndex(const Context& ctx) {
  return ctx.at("camera_frame_data").get<uint64_t>("frame_index", kNoFrame);
}

// --- FaceProcess -------------------------------------------------------------

FaceProcess::FaceProcess(std::weak_ptr<unsigned int> counter, unsigned long timestamp)
    : ProcessBase(std::move(counter), timestamp), ObjectBase("face", "") {}

std::string FaceProcess::typeProvider() const { return "track"; }

deze::RawSample::FaceCutType FaceProcess::cutType() const {
  if (!contextualizeSettings) return deze::RawSample::FACE_CUT_FULL_FRONTAL;
  return static_cast<deze::RawSample::FaceCutType>(contextualizeSettings->face_cut_type.load());
}

void FaceProcess::takeIdentifier(const std::string& uuid, const Context& owner) {
  if (uuid == id) return;
  const std::string type = owner.at("face_uuid_type").get<std::string>();
  const int rank = type == "match" ? 2 : type == "local" ? 1 : 0;
  if (idPriority < rank) {
    idPriority = rank;
    id = uuid;
  }
}

void FaceProcess::invalidateFaceMetaInformation() {
  age = -1.0f;
  gender.clear();
}

void FaceProcess::update(const Context& frame, const DataAdapter& adapter) {
  const Context& object = faceObjectOf(frame, adapter);
  const uint64_t timestamp = frame.at("timestamp_millisec").get<uint64_t>();
  timeEnd.access() = timestamp;
  updateFrameIndexes(frameIndexOf(frame));

  if (const Context* ageGender = object.findMember("age_gender")) {
    age = ageGender->at("age_years").get_as<float>();
    gender = ageGender->at("gender").get<std::string>();
  }

  // The picture: a better sample replaces it, a weak one only fills it.
  const SampleHandle sample = object.at("sdk_sample").get<SampleHandle>();
  const float quality = object.at("quality").get_as<float>();
  const bool weak = object.at("is_weak").get<bool>();
  if (quality > bestQuality && !(weak && faceHoldsPicture(crop))) {
    crop = __getFaceCropFromDezeRawSample(sample, cutType());
    bestSample = sample;
    bestQuality = quality;
  }

  const cv::Rect_<int> box = object.at("__cv_bbox").get<cv::Rect_<int>>();
  rectHistory[timestamp] = box;
  Context normalised = normalizeBoundingBoxes(box, frame);
  if (!normalised.empty()) bbox = std::move(normalised);

  takeIdentifier(object.at("face_uuid").get<std::string>(), object);
  numericalId = object.at("id").get_as<int64_t>();

  // Emotions: the open span follows the frame; a closed (or no) span and an
  // ongoing emotion open the next, in this same frame.
  const auto self = std::static_pointer_cast<FaceProcess>(shared_from_this());
  bool lastEnded = true;
  if (!emotions.empty()) {
    emotions.back()->update(frame, adapter);
    lastEnded = emotions.back()->finalized;
  }
  if (lastEnded && object.findMember("ongoing_emotion") != nullptr) {
    emotions.push_back(std::make_shared<EmotionProcess>(self, timestamp));
    emotions.back()->update(frame, adapter);
  }

  // Attention: a span opens without taking this frame.
  const bool attention = object.at("has_attention").get<bool>();
  if (attentions.empty() || attentions.back()->finalized) {
    if (attention) attentions.push_back(std::make_shared<AttentionProcess>(self, timestamp));
  } else {
    attentions.back()->update(frame, adapter);
  }

  if (const Context* presence = object.findMember("presence")) {
    processPresences(weak_from_this(), *presence, frame, timestamp, box);
  }
}

void FaceProcess::faceTemplateUpdate(const Context& ctx) {
  updateFrameIndexes(faceTaskFrameIndex(ctx));
  const Context& object = ctx.at("object");
  const float quality = object.at("quality").get_as<float>();
  const TemplateHandle templ = object.at("template").get<TemplateHandle>();
  const SampleHandle sample = object.at("sdk_sample").get<SampleHandle>();
  if (bestTemplateQuality < quality) {
    bestTemplateQuality = quality;
    bestTemplate = templ;
  }
  if (bestQuality < quality) {
    // The cut first: a failed cut leaves the sample and picture as they were.
    crop = __getFaceCropFromDezeRawSample(sample, cutType());
    bestSample = sample;
    bestQuality = quality;
  }
  faceUuidUpdate(ctx);
}

void FaceProcess::faceMatchUpdate(const Context& ctx) {
  updateFrameIndexes(faceTaskFrameIndex(ctx));
  faceUuidUpdate(ctx);
}

void FaceProcess::faceUuidUpdate(const Context& ctx) {
  takeIdentifier(ctx.at("face_uuid").get<std::string>(), ctx);
  if (const auto human = std::dynamic_pointer_cast<HumanProcess>(parent.lock())) {
    human->update(ctx, DataAdapter());
  }
}

bool FaceProcess::tryFinalize(const Context& frame) {
  finalized = true;
  const uint64_t end = frame.at("timestamp_millisec").get<uint64_t>();
  updateFrameIndexes(frameIndexOf(frame));
  if (timeBegin.access() <= end) {
    timeEnd.access() = end;
  } else {
    // Lost before it began: what was estimated cannot be trusted.
    invalidateFaceMetaInformation();
  }
  for (const auto& emotion : emotions) emotion->tryFinalize(frame);
  for (const auto& attention : attentions) attention->tryFinalize(frame);
  finalizePresences(frame);
  return true;
}

Context FaceProcess::contextualize() {
  Context documents = ProcessBase::contextualize();
  Context& object = documents[0]["object"];
  if (contextualizeSettings && contextualizeSettings->send_templates.load()) {
    details::putFaceEmbeddings(object, bestTemplate, bestSample);
  }
  if (age >= 0.0f) object["age"] = age;
  if (!gender.empty()) object["gender"] = gender;
  if (bestQuality > -1e9f) object["quality"] = bestQuality;
  for (const auto& emotion : emotions) appendDocuments(documents, emotion->contextualize());
  for (const auto& attention : attentions) appendDocuments(documents, attention->contextualize());
  appendPresenceDocuments(documents);
  return documents;
}

// --- EmotionProcess ----------------------------------------------------------

EmotionProcess::EmotionProcess(const std::shared_ptr<FaceProcess>& face, unsigned long timestamp)
    : ProcessBase(face->counter, timestamp) {
  parent = face;
}

std::string EmotionProcess::typeProvider() const { return "emotion"; }

void EmotionProcess::update(const Context& frame, const DataAdapter& adapter) {
  const Context& object = faceObjectOf(frame, adapter);
  updateFrameIndexes(frameIndexOf(frame));
  const Context* ongoing = object.findMember("ongoing_emotion");
  if (ongoing == nullptr) {
    finalized = true;
    return;
  }
  std::string seen = ongoing->at("emotion").get<std::string>();
  if (seen == "unknown") seen = emotion;
  timeEnd.access() = frame.at("timestamp_millisec").get<uint64_t>();
  if (!emotion.empty()) {
    if (seen != emotion) finalized = true;
  } else if (!seen.empty()) {
    emotion = seen;
  }
}

Context EmotionProcess::contextualize() {
  Context documents = ProcessBase::contextualize();
  documents[0]["emotion"] = emotion;
  return documents;
}

// --- AttentionProcess --------------------------------------------------------

AttentionProcess::AttentionProcess(const std::shared_ptr<FaceProcess>& face,
                                   unsigned long timestamp)
    : ProcessBase(face->counter, timestamp) {
  parent = face;
}

std::string AttentionProcess::typeProvider() const { return "attention"; }

void AttentionProcess::update(const Context& frame, const DataAdapter& adapter) {
  const Context& object = faceObjectOf(frame, adapter);
  updateFrameIndexes(frameIndexOf(frame));
  if (!object.at("has_attention").get<bool>()) finalized = true;
  timeEnd.access() = frame.at("timestamp_millisec").get<uint64_t>();
}

}  // namespace vud::data::processes
