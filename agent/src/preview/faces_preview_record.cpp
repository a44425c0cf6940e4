#include "preview/faces_preview_record.h"

#include "database/database_vud.h"

namespace faces_preview_record {

using Context = vud::data::context::v2::Context;
using SampleHandle = deze::light_shared_ptr<deze::RawSample>;

bool holdsElements(const Context& value) { return !value.isScalar() && value.size() > 0; }

}  // namespace faces_preview_record

using faces_preview_record::holdsElements;
using faces_preview_record::SampleHandle;

FacesData::FacesData(Context& task) {
  for (const Context& object : task["objects"]) {
    // Everything is read before the record changes, in the order of the
    // tracked face's members, so the first bad member names the error.
    const auto id = object.at("id").get<std::int64_t>();
    SampleHandle sample = object.at("sdk_sample").get<SampleHandle>();
    (void)sample.operator->();  // an empty handle fails the task
    const bool weak = object.at("is_weak").get<bool>();
    const auto& match = object.at("dborn_match_result").as<DatabaseVUD::MatchedResult>();
    const Context& angles = object.at("angles");
    const float quality = object.at("quality").get<float>();
    float conformity = -1;
    if (const Context* value = object.findMember("angular_conformity")) {
      conformity = value->get<float>();
    }
    const float roll = angles.at("roll").get<float>();
    const float pitch = angles.at("pitch").get<float>();
    const float yaw = angles.at("yaw").get<float>();
    const Context* ageGender = object.findMember("age_gender");
    float ageYears = 0;
    std::string ageGroup;
    std::string gender;
    if (ageGender != nullptr) {
      ageYears = ageGender->at("age_years").get<float>();
      ageGroup = ageGender->at("age_group").get<std::string>();
      gender = ageGender->at("gender").get<std::string>();
    }
    const Context* emotion = object.findMember("ongoing_emotion");
    float confidence = 0;
    std::string emotionName;
    if (emotion != nullptr) {
      confidence = emotion->at("confidence").get<float>();
      emotionName = emotion->at("emotion").get<std::string>();
    }
    const bool attention = object.at("has_attention").get<bool>();
    const Context* presence = object.findMember("presence");
    const bool inRegion = id != kUntracked && presence != nullptr && holdsElements(*presence);

    const auto key = static_cast<std::uint64_t>(id);
    auto [found, created] = records.try_emplace(key);
    if (created) taskOrder.push_back(key);
    FaceData& face = found->second;
    face.sample = std::move(sample);
    face.weak = weak;
    face.personUuid = match.personUuid;
    face.databaseId = match.personId;
    face.quality = quality;
    face.angularConformity = conformity;
    face.roll = roll;
    face.pitch = pitch;
    face.yaw = yaw;
    if (ageGender != nullptr) {
      face.ageYears = ageYears;
      face.ageGroup = std::move(ageGroup);
      face.gender = std::move(gender);
    }
    if (emotion != nullptr) {
      face.emotionConfidence = confidence;
      face.emotion = std::move(emotionName);
    }
    face.attention = attention;
    face.inRegion = face.inRegion || inRegion;
  }
}

std::vector<FaceData> FacesData::inTaskOrder() const {
  std::vector<FaceData> out;
  out.reserve(taskOrder.size());
  for (std::uint64_t id : taskOrder) out.push_back(records.at(id));
  return out;
}
