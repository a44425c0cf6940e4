/*
 * Turns the settings array into regions keyed by id and derives the drawing data later, on demand.
 * Parsing fills the normalised members alone, so refreshPixelPoints has to run before pixel points
 * are read. The centre comes from the normalised points, so it stays valid when the image size
 * changes.
 */
#include "preview/regions_data.h"

#include <cmath>

// Named, not anonymous: the area's sources are compiled together.
namespace regions_data_detail {

using vud::data::context::v2::Context;

// A centre this close to the origin counts as not yet computed.
constexpr float kUnsetCentre = 2.220446e-16f;
// A direction shorter than this (one float epsilon) has none.
constexpr float kNoDirection = 1.1920929e-07f;

// The member, or an empty value whose typed read fails with the type
// mismatch of any other wrong value.
const Context& memberOrEmpty(const Context& map, const char* key) {
  // Static because a reference to it is returned; a local value would be gone by the time the
  // caller reads it.
  static const Context kEmpty;
  const Context* member = map.findMember(key);
  return member != nullptr ? *member : kEmpty;
}

}  // namespace regions_data_detail

cv::Point_<float> RegionData::centreOrCompute() {
  // Compares the squared length, so the limit is about 1.5e-8 from the origin. A region whose mean
  // really is the origin is summed again on each call, with the same result.
  if (centre.x * centre.x + centre.y * centre.y > regions_data_detail::kUnsetCentre) return centre;
  cv::Point_<float> sum(0.0f, 0.0f);
  for (const cv::Point_<float>& p : normalisedPoints) sum += p;
  // Without points there is nothing to divide by, and the centre stays (0, 0).
  if (!normalisedPoints.empty()) {
    const auto count = static_cast<float>(normalisedPoints.size());
    centre = cv::Point_<float>(sum.x / count, sum.y / count);
  }
  return centre;
}

RegionsData::RegionsData(const vud::data::context::v2::Context& settings) {
  using vud::data::context::v2::Context;
  namespace d = regions_data_detail;
  for (const Context& region : settings) {
    const Context* points = region.findMember("points");
    const std::string id = d::memberOrEmpty(region, "id").as<std::string>();
    const Context* name = region.findMember("name");
    // Finds the entry of an earlier region with this id or makes a new one, which is how repeated
    // ids merge.
    RegionData& data = regions[id];
    data.name = name != nullptr ? name->as<std::string>() : id;
    data.id = id;
    if (points != nullptr) {
      for (const Context& point : *points) {
        data.normalisedPoints.emplace_back(static_cast<float>(point.at("x").get_as<double>()),
                                           static_cast<float>(point.at("y").get_as<double>()));
      }
    }
    const Context* trigger = region.findMember("trigger_settings");
    // A repeated id without trigger settings keeps the mark and direction an earlier entry gave
    // it.
    if (trigger == nullptr) continue;
    data.directed = true;
    if (const Context* direction = trigger->findMember("direction")) {
      data.direction = cv::Point_<float>(static_cast<float>(direction->get_as("x", 1.0)),
                                         static_cast<float>(direction->get_as("y", 1.0)));
      if (std::fabs(data.direction.x) + std::fabs(data.direction.y) <= d::kNoDirection)
        data.directed = false;
    }
  }
}

bool RegionsData::refreshPixelPoints(int columns, int rows) {
  if (columns == lastColumns && rows == lastRows) return false;
  lastColumns = columns;
  lastRows = rows;
  const auto c = static_cast<float>(columns);
  const auto r = static_cast<float>(rows);
  for (auto& entry : regions) {
    RegionData& region = entry.second;
    region.pixelPoints.clear();
    // The casts cut off the fraction: 0.999 of 640 columns is 639.36 and gives 639.
    for (const cv::Point_<float>& p : region.normalisedPoints)
      region.pixelPoints.emplace_back(static_cast<int>(c * p.x), static_cast<int>(r * p.y));
  }
  return true;
}
