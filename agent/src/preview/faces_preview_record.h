// The face records of the faces preview: what the marker and the text block
// of one tracked face show, copied out of a tracking task on the node's
// worker thread so that the drawing function can run later on the preview's
// drawing thread. Only the engine sample is shared, through its counted
// handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "deze/raw_sample.h"
#include "vud/data/context.h"

struct FaceData {
  // The database id of a face that matched nobody.
  static constexpr std::uint64_t kNobody = ~std::uint64_t{0};

  deze::light_shared_ptr<deze::RawSample> sample;
  std::string gender;
  std::string emotion;
  std::string ageGroup;
  bool weak = true;
  float quality = -1e10f;
  float yaw = std::numeric_limits<float>::quiet_NaN();
  float pitch = std::numeric_limits<float>::quiet_NaN();
  float roll = std::numeric_limits<float>::quiet_NaN();
  // -1 when the tracker gave none.
  float angularConformity = std::numeric_limits<float>::quiet_NaN();
  float emotionConfidence = 0;  // 0 to 1
  float ageYears = -1;
  bool attention = false;
  bool inRegion = false;
  std::string personUuid;
  std::uint64_t databaseId = kNobody;

  bool matched() const { return databaseId != kNobody; }
};

// One record per distinct object id of a task's "objects" (a task without
// "objects" gains an empty list). Every object must be a tracked face:
//   "id" int64, "sdk_sample" sample handle (not empty), "is_weak" bool,
//   "dborn_match_result" DatabaseVUD::MatchedResult, "quality" float,
//   "angles" {"roll", "pitch", "yaw": float}, "has_attention" bool;
//   optional "angular_conformity" float, "age_gender" {"age_years" float,
//   "age_group", "gender": string}, "ongoing_emotion" {"confidence" float,
//   "emotion" string}, "presence" (a non-empty list marks the region mark).
// Reads are strict: a missing or mistyped member throws the Context's error
// (an empty sample handle deze::Error 0xef621abe) and nothing is built. A
// later object with an id seen before updates that record: what it carries
// wins, optional maps it lacks keep the earlier values, a missing conformity
// is -1 again, and the region mark is never cleared.
class FacesData {
 public:
  using Context = vud::data::context::v2::Context;
  // The id of an untracked object, which never gets the region mark.
  static constexpr std::int64_t kUntracked = std::numeric_limits<std::int64_t>::max();

  explicit FacesData(Context& task);

  std::size_t size() const { return records.size(); }
  bool empty() const { return records.empty(); }
  // Throws std::out_of_range for an id the task did not hold.
  const FaceData& at(std::uint64_t id) const { return records.at(id); }
  // The records in the order their ids first came in the task.
  std::vector<FaceData> inTaskOrder() const;

 private:
  std::unordered_map<std::uint64_t, FaceData> records;
  std::vector<std::uint64_t> taskOrder;
};
