// The region presence detector alone: its region test against OpenCV's
// polygon test, the representative point, and the records that sequences of
// sightings produce.
#include "nodes/region_presence_detector.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "vud/data/json_serializer.h"

namespace region_presence_detector_test {

using vud::data::JSONSerializer;
using vud::data::context::v2::Context;
using Points = std::vector<cv::Point_<float>>;

// Keys in extraJson win over the default "id" and "name", while "points" is always taken from
// corners.
Context regionOf(const Points& corners, const char* extraJson = "{}") {
  Context region = JSONSerializer::deserialize(extraJson);
  if (!region.contains("id")) region["id"] = "r1";
  if (!region.contains("name")) region["name"] = "Region one";
  Context points({});
  // Widening float to double is exact, so the detector gets back the very floats of the test, and
  // borderline cases stay borderline.
  for (const auto& c : corners)
    points.push_back(Context{{"x", static_cast<double>(c.x)}, {"y", static_cast<double>(c.y)}});
  region["points"] = std::move(points);
  return region;
}

// --- The region test -------------------------------------------------------------

// A star-shaped polygon: corners at sorted random angles and random radii
// around a centre, so it is simple and mostly concave.
Points randomPolygon(std::mt19937& random) {
  std::uniform_int_distribution<int> count(3, 20);
  std::uniform_real_distribution<float> angle(0.0f, 6.2831853f);
  std::uniform_real_distribution<float> radius(0.05f, 0.45f);
  std::uniform_real_distribution<float> centre(0.3f, 0.7f);
  std::vector<float> angles(static_cast<std::size_t>(count(random)));
  for (float& a : angles) a = angle(random);
  // Joining the corners in the order of their angles makes the outline go round the centre once.
  std::sort(angles.begin(), angles.end());
  const cv::Point_<float> c(centre(random), centre(random));
  Points corners;
  for (float a : angles) {
    // A fresh radius per corner pulls some corners in between their neighbours, which gives the
    // concave shapes.
    const float r = radius(random);
    corners.emplace_back(c.x + r * std::cos(a), c.y + r * std::sin(a));
  }
  return corners;
}

TEST(RegionPresenceRegionTest, AgreesWithOpenCvOnRandomConcavePolygons) {
  // The fixed seed repeats the same shapes and points on each run with the same standard library,
  // so a reported polygon number can be found again.
  std::mt19937 random(20261213);
  // The range goes beyond 0 to 1 so that points outside the frame are tested too.
  std::uniform_real_distribution<float> coordinate(-0.1f, 1.1f);
  int inside = 0, outside = 0, onEdge = 0;
  for (int shape = 0; shape < 300; ++shape) {
    const Points corners = randomPolygon(random);
    const ObjectRoiPresenceDetector detector(regionOf(corners));
    for (int i = 0; i < 400; ++i) {
      const cv::Point_<float> p(coordinate(random), coordinate(random));
      // Without distance measuring the result is only a sign: positive inside, negative outside,
      // zero on an edge.
      const double reference = cv::pointPolygonTest(corners, p, false);
      if (reference == 0) {
        ++onEdge;  // on an edge the half-open rule decides
        continue;
      }
      const bool ours = detector.pointInConcavePolygon(p);
      ASSERT_EQ(ours, reference > 0) << "polygon " << shape << " point " << p;
      ++(ours ? inside : outside);
    }
  }
  // Of 120000 points many must fall on either side; otherwise agreement would prove little, for
  // example if the detector called everything outside. The last limit keeps the skipped edge
  // points rare.
  EXPECT_GT(inside, 10000);
  EXPECT_GT(outside, 10000);
  EXPECT_LT(onEdge, 10);
}

TEST(RegionPresenceRegionTest, PointsOnTheBoundaryAndEmptyRegions) {
  // A concave L: the notch is the upper right quarter.
  const Points ell = {{0.2f, 0.2f}, {0.4f, 0.2f}, {0.4f, 0.4f},
                      {0.6f, 0.4f}, {0.6f, 0.6f}, {0.2f, 0.6f}};
  // The largest float below 0.6f, the closest a point can come to the right edge from the inside.
  const float justLeftOfRight = std::nextafter(0.6f, 0.0f);
  struct Case {
    Points corners;
    cv::Point_<float> p;
    bool inside;
    const char* why;
  };
  // The even-odd rule traced on the L: (0.5, 0.3) has the edges at 0.2 and 0.4 on its left, two
  // toggles, so it is outside. (0.4, 0.3) has only the edge at 0.2 strictly on its left, so it is
  // inside. (0.2, 0.3) has none and is outside. The horizontal line has a box of zero height,
  // which the half-open test never matches.
  const Case kCases[] = {
      {ell, {0.3f, 0.3f}, true, "the upright arm"},
      {ell, {0.5f, 0.5f}, true, "the foot"},
      {ell, {0.5f, 0.3f}, false, "the notch, inside the bounding box"},
      {ell, {0.6f, 0.5f}, false, "right edge of the bounding box"},
      {ell, {0.3f, 0.6f}, false, "bottom edge of the bounding box"},
      {ell, {justLeftOfRight, 0.5f}, true, "just left of the right edge"},
      {ell, {0.2f, 0.3f}, false, "left edge: the even-odd rule's strict test"},
      {ell, {0.4f, 0.3f}, true, "the notch's vertical edge, counted with the arm"},
      {{}, {0.5f, 0.5f}, false, "no corners: nothing is inside"},
      {{{0.2f, 0.5f}, {0.8f, 0.5f}}, {0.5f, 0.5f}, false, "a line has no inside"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ObjectRoiPresenceDetector(regionOf(c.corners)).pointInConcavePolygon(c.p), c.inside);
  }
}

TEST(RegionPresenceRegionTest, RepresentativePoint) {
  const cv::Rect frame(0, 0, 1280, 720);
  // The cut covers x from 320 to 960 of 1280 pixels and the full height. A box x of 0.5 in the cut
  // is (320 + 0.5 * 640) / 1280 = 0.5 of the frame, and 0.75 is 0.625, so the expected centre is
  // 0.5625. The y values do not change.
  const cv::Rect cut(320, 0, 640, 720);
  struct Case {
    const char* kind;
    std::vector<double> box;
    bool cropped;
    cv::Point_<float> expected;
    const char* why;
  };
  // clang-format off
  const Case kCases[] = {
      {"BBOX_CENTER", {0.25, 0.5, 0.75, 1.0}, false, {0.5f, 0.75f}, "centre"},
      {"BBOX_BOTTOM_CENTER", {0.25, 0.5, 0.75, 1.0}, false, {0.5f, 1.0f}, "bottom middle"},
      {"", {0.25, 0.5, 0.75, 1.0}, false, {0.5f, 1.0f}, "no kind: bottom middle"},
      {"BBOX_CENTER", {0.75, 1.0, 0.25, 0.5}, false, {0.5f, 0.75f}, "corners swapped"},
      {"BBOX_CENTER", {0.5, 0.25, 0.75, 0.75}, true, {0.5625f, 0.5f}, "cut frame, centre"},
      {"BBOX_BOTTOM_CENTER", {0.5, 0.25, 0.75, 0.75}, true, {0.5625f, 0.75f},
       "cut frame, bottom middle"},
      {"BBOX_CENTER", {0.0, 0.0, 1.0, 1.0}, true, {0.5f, 0.5f}, "the whole cut"},
  };
  // clang-format on
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // The corners play no part here; the point depends on the reduction kind, the box and the
    // normalizer.
    Context region = regionOf({{0.f, 0.f}, {1.f, 0.f}, {1.f, 1.f}});
    region["reduction_kind"] = c.kind;
    ObjectRoiPresenceDetector detector(region);
    Context object;
    // The values must be stored as double, since the detector reads them by that exact type.
    for (double v : c.box) object["bbox"].push_back(v);
    const cv::Point_<float> p = detector.extractRepresentativePointFromObject(
        object, CroppNormalizer(frame, c.cropped ? cut : cv::Rect(), c.cropped));
    // Compares within a few units in the last place, as the mapping through pixels may round.
    EXPECT_FLOAT_EQ(p.x, c.expected.x);
    EXPECT_FLOAT_EQ(p.y, c.expected.y);
  }
}

// --- Sightings and records -----------------------------------------------------------

constexpr const char* kBand = "band";  // x in [0.4, 0.6), y in [0.2, 0.8)
// Has no inside, so an object can give crossing records on it and never a presence.
constexpr const char* kLine = "line";  // y = 0.5 from x 0.2 to 0.8
// The order of the corners matters to checkRecord, which compares the polygon of a record with
// this list.
const Points kBandCorners = {{0.4f, 0.2f}, {0.6f, 0.2f}, {0.6f, 0.8f}, {0.4f, 0.8f}};
const Points kLineCorners = {{0.2f, 0.5f}, {0.8f, 0.5f}};

// An expected record. `uuid` is a label: records with one label share their
// UUID, different labels have different UUIDs. `dir` is null for no key.
struct Rec {
  // Frames only: checkRecord derives the expected "begin" and "end" times from them through
  // timeOf.
  uint64_t beginFrame;
  uint64_t endFrame;
  const char* uuid;
  bool finalised;
  const char* dir;
};

struct Seen {
  int64_t id;
  const char* cls;
  float x;  // the representative point (a box of no size)
  float y;
  // In the order the detector appends them. An empty list means that the object must have no
  // "presence" key at all.
  std::vector<Rec> records;
};

// One task: a tracking task, or a lost-tracks task when `lost`; frame n has
// "timestamp_millisec" 1000 + 40 n. `cut` is its "module_cropped_rect".
struct Step {
  uint64_t frame;
  std::vector<Seen> objects;
  bool lost = false;
  // A negative width means that the task has no "module_cropped_rect". This differs from (0, 0, 0,
  // 0), which is written to the task as an empty cut.
  cv::Rect cut = cv::Rect(-1, -1, -1, -1);
};

// Frame 2 gives 1080. Times and frame numbers never coincide in these sequences, so a record that
// mixes them up fails.
uint64_t timeOf(uint64_t frame) { return 1000 + 40 * frame; }

Context taskOf(const Step& step) {
  Context task;
  // The casts matter: the detector reads both numbers as exactly unsigned long and throws for
  // another type.
  task["timestamp_millisec"] = static_cast<unsigned long>(timeOf(step.frame));
  task["camera_frame_data"]["frame_index"] = static_cast<unsigned long>(step.frame);
  task["camera_frame_data"]["crop_rect"] = cv::Rect_<int>(0, 0, 1280, 720);
  if (step.cut.width >= 0) task["module_cropped_rect"] = cv::Rect_<int>(step.cut);
  Context objects({});
  for (const Seen& s : step.objects) {
    Context object{{"class", s.cls}, {"id", s.id}};
    // With both corners equal the box has no size, so the centre and the middle of the bottom edge
    // are the same point, (x, y).
    for (double v : {double(s.x), double(s.y), double(s.x), double(s.y)})
      object["bbox"].push_back(v);
    objects.push_back(std::move(object));
  }
  task["objects"] = std::move(objects);
  return task;
}

// settingsJson is merged into the region description by regionOf; each sequence runs on a detector
// of its own.
struct Sequence {
  const char* why;
  const char* shape;
  const char* settingsJson;
  std::vector<Step> steps;
};

// labels maps each label to the UUID it was first seen with, and uuids holds the UUIDs already
// taken. The caller keeps both for one whole sequence, so identity is checked across frames and
// not just within one record.
void checkRecord(const Context& got, const Rec& want, const Points& corners,
                 std::map<std::string, std::string>& labels, std::set<std::string>& uuids) {
  const uint64_t begin = timeOf(want.beginFrame);
  EXPECT_EQ(got.at("begin").get<unsigned long>(), begin);
  EXPECT_EQ(got.at("end").get<unsigned long>(), timeOf(want.endFrame));
  // Fatal, because the two lines below index into the array. It leaves only this function, and the
  // caller goes on with the next record.
  ASSERT_EQ(got.at("frame_interval").size(), 2u);
  EXPECT_EQ(got.at("frame_interval")[0].get<unsigned long>(), want.beginFrame);
  EXPECT_EQ(got.at("frame_interval")[1].get<unsigned long>(), want.endFrame);
  const Context& region = got.at("object");
  EXPECT_EQ(region.at("id").as<std::string>(), "r1");
  EXPECT_EQ(region.at("name").as<std::string>(), "Region one");
  EXPECT_EQ(region.at("polygon").as<Points>(), corners);
  // The size rules out members beyond the three checked above.
  EXPECT_EQ(region.size(), 3u);
  EXPECT_EQ(got.at("finalised").get<bool>(), want.finalised);
  if (want.dir != nullptr) {
    EXPECT_EQ(got.at("direction").as<std::string>(), want.dir);
  } else {
    EXPECT_FALSE(got.contains("direction"));
  }
  // Six members are always there: begin, end, frame_interval, object, process_uuid and finalised.
  // The seventh is direction.
  EXPECT_EQ(got.size(), want.dir != nullptr ? 7u : 6u);
  const std::string uuid = got.at("process_uuid").as<std::string>();
  // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(uuid.size(), 36u);
  auto known = labels.find(want.uuid);
  if (known == labels.end()) {
    // The insertion fails when another label already holds this UUID, as when a crossing "X"
    // shares that of its presence "P".
    EXPECT_TRUE(uuids.insert(uuid).second) << "label " << want.uuid << " reuses a UUID";
    labels[want.uuid] = uuid;
  } else {
    EXPECT_EQ(uuid, known->second) << "label " << want.uuid;
  }
}

void runSequence(const Sequence& sequence) {
  SCOPED_TRACE(sequence.why);
  // Compared as text, since two equal literals need not have the same address.
  const bool line = std::string(sequence.shape) == kLine;
  const Points& corners = line ? kLineCorners : kBandCorners;
  Context region = regionOf(corners, sequence.settingsJson);
  // Set after the merge, so it replaces a reduction kind given in the settings.
  region["reduction_kind"] = "BBOX_CENTER";
  // One detector sees all the steps, so each expectation depends on the state left by the frames
  // before it.
  ObjectRoiPresenceDetector detector(region);
  std::map<std::string, std::string> labels;
  std::set<std::string> uuids;
  for (const Step& step : sequence.steps) {
    SCOPED_TRACE("frame " + std::to_string(step.frame));
    // A new task per step: records from an earlier frame cannot show up in this one.
    Context task = taskOf(step);
    if (step.lost)
      detector.onLost(task);
    else
      detector.onTracking(task);
    for (std::size_t i = 0; i < step.objects.size(); ++i) {
      const Seen& want = step.objects[i];
      // The index is valid because taskOf adds one object for each entry of the step, in the same
      // order.
      const Context& object = task.at("objects")[static_cast<long>(i)];
      if (want.records.empty()) {
        EXPECT_FALSE(object.contains("presence")) << "object " << i;
        continue;
      }
      ASSERT_TRUE(object.contains("presence")) << "object " << i;
      const Context& presence = object.at("presence");
      // Fatal, so that the loop below never reads past the records that were written.
      ASSERT_EQ(presence.size(), want.records.size()) << "object " << i;
      for (std::size_t r = 0; r < want.records.size(); ++r)
        checkRecord(presence[static_cast<long>(r)], want.records[r], corners, labels, uuids);
    }
  }
}

// Identifier 7 throughout, so successive steps follow the same track.
Seen body(float x, float y, std::vector<Rec> records = {}) {
  return Seen{7, "body", x, y, std::move(records)};
}

constexpr const char* kRight =
    R"({"trigger_settings": {"is_roi": true, "direction": {"x": 1, "y": 0}}})";
constexpr const char* kRightNoRoi =
    R"({"trigger_settings": {"is_roi": false, "direction": {"x": 1, "y": 0}}})";
// Without "is_roi" the detector takes it as true.
constexpr const char* kDown = R"({"trigger_settings": {"direction": {"x": 0, "y": 1}}})";
// A zero vector makes each dot product 0, so no movement is forward or backward and crossing
// records are ruled out.
constexpr const char* kNoWay = R"({"trigger_settings": {"direction": {"x": 0, "y": 0}}})";

// Some rows traced. Passing through along the direction ends with the crossing record before the
// final presence, the order in which the detector adds them. Stopping on the line gives cwe = cem
// = 0.12, still a crossing; going on from there starts with cwe = 0, which is not. At x = 0.9 cwm
// is 0.28 against cem = 0.24, so the movement passes beside the line.
TEST(RegionPresenceSightingsTest, RecordsOfEachSequence) {
  // Exactly the right edge of the band, which counts as outside.
  const float edge = 0.6f;
  // One float step left of that edge, so the presence has to begin here.
  const float justInside = std::nextafter(0.6f, 0.0f);
  // clang-format off
  const Sequence kSequences[] = {
      {"first sighting inside: begin and end are this frame", kBand, "{}",
       {{1, {body(0.5f, 0.5f, {{1, 1, "P", false, nullptr}})}}}},
      {"outside, then entering: the presence starts at the entering frame", kBand, "{}",
       {{1, {body(0.3f, 0.5f)}}, {2, {body(0.5f, 0.5f, {{2, 2, "P", false, nullptr}})}}}},
      {"right and bottom edges of the bounding box are outside", kBand, "{}",
       {{1, {body(edge, 0.5f)}},
        {2, {body(0.5f, 0.8f)}},
        {3, {body(justInside, 0.5f, {{3, 3, "P", false, nullptr}})}}}},
      {"identifier 2^63 - 1 and other classes are never judged", kBand, "{}",
       {{1,
         {Seen{std::numeric_limits<int64_t>::max(), "body", 0.5f, 0.5f, {}},
          Seen{8, "car", 0.5f, 0.5f, {}}, body(0.5f, 0.5f, {{1, 1, "P", false, nullptr}})}}}},
      {"three frames inside, leaving, re-entering with a new UUID", kBand, "{}",
       {{1, {body(0.5f, 0.5f, {{1, 1, "P", false, nullptr}})}},
        {2, {body(0.45f, 0.5f, {{1, 2, "P", false, nullptr}})}},
        {3, {body(0.55f, 0.5f, {{1, 3, "P", false, nullptr}})}},
        {4, {body(0.7f, 0.5f, {{1, 4, "P", true, nullptr}})}},
        {5, {body(0.5f, 0.5f, {{5, 5, "Q", false, nullptr}})}}}},
      {"trigger (1, 0), is_roi: through along the direction", kBand, kRight,
       {{1, {body(0.3f, 0.5f)}},
        {2, {body(0.5f, 0.5f, {{2, 2, "P", false, nullptr}})}},
        {3, {body(0.55f, 0.5f, {{2, 3, "P", false, nullptr}})}},
        {4, {body(0.7f, 0.5f, {{2, 4, "X", true, "in"}, {2, 4, "P", true, nullptr}})}}}},
      {"trigger (1, 0), is_roi: leaving against the entry gives no crossing", kBand, kRight,
       {{1, {body(0.3f, 0.5f)}},
        {2, {body(0.5f, 0.5f, {{2, 2, "P", false, nullptr}})}},
        {3, {body(0.3f, 0.5f, {{2, 3, "P", true, nullptr}})}}}},
      {"trigger (1, 0), is_roi: through against the direction", kBand, kRight,
       {{1, {body(0.7f, 0.5f)}},
        {2, {body(0.5f, 0.5f, {{2, 2, "P", false, nullptr}})}},
        {3, {body(0.3f, 0.5f, {{2, 3, "X", true, "out"}, {2, 3, "P", true, nullptr}})}}}},
      {"trigger (1, 0), not is_roi: inside says out, leaving only crosses", kBand, kRightNoRoi,
       {{1, {body(0.3f, 0.5f)}},
        {2, {body(0.5f, 0.5f, {{2, 2, "P", false, "out"}})}},
        {3, {body(0.55f, 0.5f, {{2, 3, "P", false, "out"}})}},
        {4, {body(0.7f, 0.5f, {{2, 4, "X", true, "in"}})}}}},
      {"trigger (1, 0), not is_roi: leaving backwards writes nothing", kBand, kRightNoRoi,
       {{1, {body(0.3f, 0.5f)}},
        {2, {body(0.5f, 0.5f, {{2, 2, "P", false, "out"}})}},
        {3, {body(0.3f, 0.5f)}}}},
      {"trigger (1, 0): jumping over the band in one step", kBand, kRight,
       {{1, {body(0.3f, 0.5f)}}, {2, {body(0.7f, 0.5f, {{1, 2, "X", true, "in"}})}}}},
      {"line (0, 1): jumped downwards is in, back upwards is out", kLine, kDown,
       {{1, {body(0.5f, 0.3f)}},
        {2, {body(0.5f, 0.7f, {{1, 2, "X", true, "in"}})}},
        {3, {body(0.5f, 0.3f, {{2, 3, "Y", true, "out"}})}}}},
      {"line (0, 1): beside the line's end no crossing", kLine, kDown,
       {{1, {body(0.9f, 0.3f)}}, {2, {body(0.9f, 0.7f)}}}},
      {"line (0, 1): stopping exactly on the line crosses once", kLine, kDown,
       {{1, {body(0.5f, 0.3f)}},
        {2, {body(0.5f, 0.5f, {{1, 2, "X", true, "in"}})}},
        {3, {body(0.5f, 0.7f)}},
        {4, {body(0.5f, 0.5f, {{3, 4, "Y", true, "out"}})}},
        {5, {body(0.5f, 0.3f)}}}},
      {"direction (0, 0): a line is never crossed", kLine, kNoWay,
       {{1, {body(0.5f, 0.3f)}}, {2, {body(0.5f, 0.7f)}}, {3, {body(0.5f, 0.3f)}}}},
      {"direction (0, 0): a trigger region gives presences only", kBand, kNoWay,
       {{1, {body(0.3f, 0.5f)}},
        {2, {body(0.5f, 0.5f, {{2, 2, "P", false, nullptr}})}},
        {3, {body(0.7f, 0.5f, {{2, 3, "P", true, nullptr}})}}}},
      {"lost with an open presence: final record, then a fresh start", kBand, "{}",
       {{1, {body(0.5f, 0.5f, {{1, 1, "P", false, nullptr}})}},
        {2, {body(0.5f, 0.5f, {{1, 2, "P", true, nullptr}})}, true},
        {3, {body(0.5f, 0.5f)}, true},
        {4, {body(0.5f, 0.5f, {{4, 4, "Q", false, nullptr}})}}}},
      {"lost in a trigger region: no record, the state is gone", kBand, kRight,
       {{1, {body(0.3f, 0.5f)}},
        {2, {body(0.5f, 0.5f, {{2, 2, "P", false, nullptr}})}},
        {3, {body(0.5f, 0.5f)}, true},
        {4, {body(0.7f, 0.5f)}}}},
      {"lost objects of other classes or unseen keep nothing", kBand, "{}",
       {{1, {body(0.5f, 0.5f, {{1, 1, "P", false, nullptr}})}},
        {2, {Seen{7, "car", 0.f, 0.f, {}}, Seen{9, "body", 0.f, 0.f, {}}}, true},
        {3, {body(0.5f, 0.5f, {{1, 3, "P", false, nullptr}})}}}},
      {"boxes of a cut frame map back into full-frame fractions", kBand, "{}",
       {{1, {body(0.35f, 0.5f, {{1, 1, "P", false, nullptr}})}, false, cv::Rect(320, 0, 640, 720)},
        {2, {body(0.35f, 0.5f, {{1, 2, "P", true, nullptr}})}, false, cv::Rect(0, 0, 0, 0)}}},
  };
  // clang-format on
  for (const Sequence& sequence : kSequences) runSequence(sequence);
}

// --- Failures --------------------------------------------------------------------------

TEST(RegionPresenceFailureTest, BadRegionDescriptions) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Each description breaks one lookup only, so the message shows which member was missed. The
  // coordinate "x": 1 is an integer and still passes, since only "y" is reported.
  const Case kCases[] = {
      {R"({"id": "a", "name": "a", "points": [], "reduction_kind": "BBOX_TOP"})",
       "Unknown reduction kind"},
      {R"({"name": "a", "points": []})", "map::at: no member \"id\""},
      {R"({"id": "a", "points": []})", "map::at: no member \"name\""},
      {R"({"id": "a", "name": "a"})", "map::at: no member \"points\""},
      {R"({"id": "a", "name": "a", "points": [{"x": 1}]})", "map::at: no member \"y\""},
      {R"({"id": "a", "name": "a", "points": [], "trigger_settings": {"direction": {"y": 1}}})",
       "map::at: no member \"x\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    try {
      ObjectRoiPresenceDetector detector(JSONSerializer::deserialize(c.json));
      // Reached only when the constructor accepts the description.
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // An id or name of another type: the id reads empty, the name falls back.
  Context region = JSONSerializer::deserialize(R"({"id": 5, "name": 6, "points": []})");
  // Neither wrong type throws, unlike a missing member, and a region without corners can be
  // constructed.
  ObjectRoiPresenceDetector detector(region);
  EXPECT_EQ(detector.getRegionId(), "");
  // The default class when the description names none.
  EXPECT_EQ(detector.getTargetClass(), "body");
}

TEST(RegionPresenceFailureTest, BadTasksThrowAndEarlierRecordsStay) {
  // The rest of the message comes from typeid, whose text depends on the compiler, so it is put
  // together at run time.
  const std::string mismatch = "Context type mismatch: ";
  struct Case {
    const char* why;
    const char* shape;
    // Runs on the finished task, after the first object has been made valid.
    std::function<void(Context&)> spoil;  // spoils the task's second object
    std::string message;
  };
  const Case kCases[] = {
      {"bbox of integers", kBand,
       [](Context& o) {
         // Integers in place of doubles: the box is read by exact type and not converted, unlike
         // the identifier.
         o["bbox"] = Context{1, 1, 1, 1};
       },
       mismatch + typeid(double).name() + " was requested"},
      {"class not a string", kBand, [](Context& o) { o["class"] = 3; },
       mismatch + typeid(std::string).name() + " was requested"},
      {"identifier not a number", kBand, [](Context& o) { o["id"] = "seven"; },
       "(retype_as): Bad conversion error!"},
      {"presence not an array", kBand, [](Context& o) { o["presence"] = "x"; },
       "push_back() is not applicable for the called Context"},
      {"a trigger region of one corner", "point", [](Context&) {},
       "Zero dimensional regions are not permitted"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const bool point = std::string(c.shape) == "point";
    // The one-corner region needs trigger settings, because only then does the detector call
    // jumpsOver, which throws for fewer than two corners.
    Context region = regionOf(point ? Points{{0.5f, 0.5f}} : kBandCorners, point ? kRight : "{}");
    region["reduction_kind"] = "BBOX_CENTER";
    ObjectRoiPresenceDetector detector(region);
    // Both objects stand at (0.5, 0.5), inside the band, so the first gets its record before the
    // second one fails.
    Step step{1, {body(0.5f, 0.5f), Seen{8, "body", 0.5f, 0.5f, {}}}};
    if (point) step.objects[0] = body(0.5f, 0.5f);
    Context task = taskOf(step);
    c.spoil(task.at("objects")[1]);
    try {
      detector.onTracking(task);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      // Compared in full, so an exception from another step of the detector does not pass for the
      // expected one.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // A region of one corner has no inside: the first object too failed.
    EXPECT_EQ(task.at("objects")[0].contains("presence"), !point);
  }
  // The task's own members are read by their exact types.
  ObjectRoiPresenceDetector detector(regionOf(kBandCorners));
  // Without objects, a failure below can come only from the members of the task itself.
  Context task = taskOf(Step{1, {}});
  // Stores an int, which a read as unsigned long refuses even though the value would fit.
  task["timestamp_millisec"] = 1000;
  EXPECT_THROW(detector.onTracking(task), std::runtime_error);
  EXPECT_THROW(detector.onLost(task), std::runtime_error);
  // A fresh task, so that the wrong timestamp above does not hide the missing rectangle.
  task = taskOf(Step{1, {}});
  task.at("camera_frame_data").erase("crop_rect");
  EXPECT_THROW(detector.onTracking(task), std::exception);
  // onLost computes no points and does not read "crop_rect", so a lost-tracks task may come
  // without it.
  EXPECT_NO_THROW(detector.onLost(task));
}

}  // namespace region_presence_detector_test
