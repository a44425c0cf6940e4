/*
 * Feeds JSON text through the deserializer into RegionsData and checks the parsed members, the
 * pixel points and the stored centre. The cases cover defaults, merged ids, repeated and changed
 * image sizes, and the error each malformed setting raises.
 */
#include "preview/regions_data.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "vud/data/json_serializer.h"

namespace regions_data_test {

using vud::data::JSONSerializer;

RegionsData parse(const std::string& json) {
  return RegionsData(JSONSerializer::deserialize(json));
}

const char* const kR1Points =
    R"([{"x": 0.1, "y": 0.1}, {"x": 0.5, "y": 0.1}, {"x": 0.5, "y": 0.5}])";

TEST(RegionsDataTest, RegionWithItsPixelPointsAndCentre) {
  RegionsData data = parse(std::string(R"([{"id": "r1", "points": )") + kR1Points + "}]");
  ASSERT_EQ(data.regions.size(), 1u);
  // A reference into the map, so the checks below see what refreshPixelPoints and centreOrCompute
  // write into the record.
  RegionData& r1 = data.regions.at("r1");
  EXPECT_EQ(r1.name, "r1");
  EXPECT_EQ(r1.id, "r1");
  EXPECT_FALSE(r1.directed);
  EXPECT_TRUE(r1.pixelPoints.empty());
  EXPECT_EQ(data.lastColumns, -1);

  EXPECT_TRUE(data.refreshPixelPoints(640, 480));
  // 0.1 and 0.5 of 640 columns are 64 and 320; of 480 rows they are 48 and 240.
  EXPECT_EQ(r1.pixelPoints, (std::vector<cv::Point>{{64, 48}, {320, 48}, {320, 240}}));
  const cv::Point2f centre = r1.centreOrCompute();
  // The mean of the three corners: x is (0.1 + 0.5 + 0.5) / 3 and y is (0.1 + 0.1 + 0.5) / 3.
  EXPECT_NEAR(centre.x, 0.3667f, 1e-4f);
  EXPECT_NEAR(centre.y, 0.2333f, 1e-4f);
  EXPECT_EQ(r1.centre, centre) << "stored for the next drawing";
}

TEST(RegionsDataTest, TriggerSettingsAndDirection) {
  struct Case {
    // Spliced in right after the points array, so a non-empty text starts with its own comma.
    const char* trigger;
    bool directed;
    cv::Point2f direction;
    const char* why;
  };
  const Case kCases[] = {
      {"", false, {0, 0}, "no trigger settings"},
      {R"(, "trigger_settings": {})", true, {0, 0}, "trigger settings alone mark a direction"},
      {R"(, "trigger_settings": {"direction": {"x": 0, "y": 0}})",
       false,
       {0, 0},
       "a direction of no length is none"},
      {R"(, "trigger_settings": {"direction": {"y": 0}})", true, {1, 0}, "x falls back to 1"},
      {R"(, "trigger_settings": {"direction": {"x": -0.5, "y": 0.25}})",
       true,
       {-0.5f, 0.25f},
       "given"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    RegionsData data =
        parse(std::string(R"([{"id": "r1", "points": )") + kR1Points + c.trigger + "}]");
    const RegionData& r1 = data.regions.at("r1");
    EXPECT_EQ(r1.directed, c.directed);
    // Exact comparison works because 0, 1, -0.5 and 0.25 have exact float values.
    EXPECT_EQ(r1.direction, c.direction);
  }
}

TEST(RegionsDataTest, EdgePixelsSharedIdsAndSizeChanges) {
  RegionsData data = parse(R"([
      {"id": "a", "name": "first", "points": [{"x": 0.999, "y": 0.5}]},
      {"id": "b"},
      {"id": "a", "name": "second", "points": [{"x": 0, "y": 1}], "trigger_settings": {}},
      {"id": "a", "points": [{"x": 1, "y": 0}]}])");
  // Four entries but two regions: the three named "a" merge, and "b" stays although it has no
  // points.
  ASSERT_EQ(data.regions.size(), 2u);
  RegionData& a = data.regions.at("a");
  EXPECT_EQ(a.name, "a") << "a later region without a name names it by its id";
  EXPECT_TRUE(a.directed) << "set by the second one, kept by the third";
  EXPECT_EQ(a.normalisedPoints, (std::vector<cv::Point2f>{{0.999f, 0.5f}, {0, 1}, {1, 0}}));
  EXPECT_TRUE(data.regions.at("b").normalisedPoints.empty());

  EXPECT_TRUE(data.refreshPixelPoints(640, 480));
  // 0.999 * 640 = 639.36 is cut to 639, while a fraction of 1 gives the full size, 640 or 480, one
  // past the last pixel index.
  EXPECT_EQ(a.pixelPoints, (std::vector<cv::Point>{{639, 240}, {0, 480}, {640, 0}}));
  // The same size again leaves the points as they are.
  a.pixelPoints.clear();
  EXPECT_FALSE(data.refreshPixelPoints(640, 480));
  // The list was emptied by hand, so finding it still empty proves that the second call skipped
  // the work.
  EXPECT_TRUE(a.pixelPoints.empty());
  EXPECT_TRUE(data.refreshPixelPoints(320, 240));
  // 0.999 * 320 = 319.68 gives 319, which tells cutting off from rounding.
  EXPECT_EQ(a.pixelPoints, (std::vector<cv::Point>{{319, 120}, {0, 240}, {320, 0}}));
  EXPECT_EQ(data.lastColumns, 320);
  EXPECT_EQ(data.lastRows, 240);
}

TEST(RegionsDataTest, MalformedRegionsAreRefused) {
  struct Case {
    const char* regions;
    const char* error;
  };
  // The expected texts tell the failing reads apart: the typed read of "id" or "name" (a missing
  // id included), the lookup of a missing coordinate, and the conversion of text to a number.
  const Case kCases[] = {
      {R"([{"name": "no id"}])", "Context type mismatch: "},
      {R"([{"id": 7}])", "Context type mismatch: "},
      {R"([{"id": "a", "name": 7}])", "Context type mismatch: "},
      {R"([{"id": "a", "points": [{"x": 0.5}]}])", "map::at"},
      {R"([{"id": "a", "points": [{"x": "left", "y": 0}]}])", "(retype_as): Bad conversion error!"},
      {R"([{"id": "a", "trigger_settings": {"direction": {"x": "right"}}}])",
       "(retype_as): Bad conversion error!"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.regions);
    try {
      parse(c.regions);
      // ADD_FAILURE records the failure without throwing, so the catch below sees errors of parse
      // alone.
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

}  // namespace regions_data_test
