/*
 * Turns the raw output of several landmark fitters into one checked set of points. Each
 * constructor converts its input to VudPoint, and `build` then labels points from that fitter's
 * column, lets setPoints derive the reverse index and finishes with assertCorrect. Lookups go from
 * feature to point index to coordinates. A broken rule is reported through RASSERT with a code of
 * its own at nearly every check, and the tests depend on those codes and on the condition text.
 */
#include "keypoints/vud_key_points.h"

#include <cmath>
#include <cstdlib>

#include <opencv2/core.hpp>

#include "vud/utils/rassert.h"

namespace vud::fitter {
namespace {

using KP = VudKeyPoints;
constexpr int FEATURES_COUNT = KP::FEATURES_COUNT;

// Point index of each feature, per builder; -1 where the builder never
// names the feature.
using Column = std::array<int, FEATURES_COUNT>;
// Position in the column is the feature number and the value is the point index, so here feature
// 10 is point 0 and feature 11 is point 1.
constexpr Column kEyes = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                          0,  1,  -1, -1, -1, -1, -1, -1, -1, -1};
constexpr Column kEsr = {8, 10, 22, 23, 34, 25, 11, 9, 18, 19, 16, 17, 20, 21, -1, -1, -1, -1, -1, -1};
constexpr Column kLbf29 = {11, 14, 23, 25, 26, 24, 17, 20, 8, 10,
                           29, 30, 7,  9,  -1, -1, -1, -1, -1, -1};
// Entries 68 and 69 lie past a plain 68-point set; they take effect only when the caller supplies
// 70 points.
constexpr Column kLbf68 = {36, 39, 48, 54, 57, 51, 42, 45, 31, 35,
                           68, 69, 30, 33, -1, -1, -1, -1, -1, -1};
constexpr Column kFda = {6, 8, 17, 19, -1, -1, 9, 11, 13, 15, 7, 10, 14, -1, -1, -1, 12, 16, 20, 18};
// Points 468 and 469 are the last two of the 470 that the mesh constructors require.
constexpr Column kMesh = {33,  133, 78, 308, 16, 0,  362, 263, 218, 294,
                          468, 469, 1,  2,   -1, -1, 93,  361, 152, -1};
constexpr Column kIris = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                          0,  20, -1, -1, -1, -1, -1, -1, -1, -1};

// Takes the points by value because it writes labels into them. A column must not name one point
// twice: a point holds a single feature, so the later label would replace the earlier one.
KP build(int source, std::vector<KP::VudPoint> points, const Column& column) {
  KP kp;
  kp.points_source = source;
  for (int f = 0; f < FEATURES_COUNT; ++f) {
    const int i = column[static_cast<size_t>(f)];
    // Skips features the column leaves out and those whose point was not supplied, so a shorter
    // list yields unavailable features instead of an out-of-range write.
    if (i >= 0 && i < static_cast<int>(points.size())) points[static_cast<size_t>(i)].feature = f;
  }
  // Must follow the labelling, since the reverse index is built from the labels. The visibility
  // flag is still false at this point, so scores are stored without a range check.
  kp.setPoints(points);
  kp.assertCorrect();
  return kp;
}

// Leaves z at 0 and the visibility score at -1, the defaults of VudPoint.
std::vector<KP::VudPoint> fromDouble(const std::vector<cv::Point2d>& points) {
  std::vector<KP::VudPoint> out(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    out[i].x = points[i].x;
    out[i].y = points[i].y;
  }
  return out;
}

// Accepts either one score per point or no scores. It has to run before fromFloat, which indexes
// the scores by point number without a check of its own.
template <typename Points>
void checkVisibility(const Points& points, const std::vector<float>& points_visibility) {
  RASSERT(points_visibility.size() == points.size() || points_visibility.empty(), 0xbff17954);
}

std::vector<KP::VudPoint> fromFloat(const std::vector<cv::Point3f>& points,
                                    const std::vector<float>& points_visibility) {
  std::vector<KP::VudPoint> out(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    out[i].x = points[i].x;
    out[i].y = points[i].y;
    out[i].z = points[i].z;
    if (!points_visibility.empty()) out[i].visibility_score = points_visibility[i];
  }
  return out;
}

// Lifts 2D points to z = 0 so that 2D and 3D input share one conversion.
std::vector<cv::Point3f> flat(const std::vector<cv::Point2f>& points) {
  std::vector<cv::Point3f> out;
  out.reserve(points.size());
  for (const auto& p : points) out.emplace_back(p.x, p.y, 0.f);
  return out;
}

}  // namespace

// Fails when the feature is absent, so callers that are not sure ask isAvailable first.
cv::Point2d VudKeyPoints::operator[](int _feature) const {
  RASSERT(_feature >= 0 && _feature < FEATURES_COUNT, 0x74ab09fa);
  const int index = feature2index[static_cast<size_t>(_feature)];
  RASSERT(index >= 0, 0xf8e44365);
  // The fields are public, so the index can be edited or the list shortened after setPoints; this
  // check catches an index that no longer fits.
  RASSERT(index < (int) points.size(), 0xb240888c);
  const auto& p = points[static_cast<size_t>(index)];
  return {p.x, p.y};
}

// Looks at the index entry alone and still rejects a feature number outside 0 to 19.
bool VudKeyPoints::isAvailable(int feature) const {
  RASSERT(feature >= 0 && feature < FEATURES_COUNT, 0x5e8bfa02);
  return feature2index[static_cast<size_t>(feature)] >= 0;
}

std::vector<cv::Point2d> VudKeyPoints::getAllCvPoints() const {
  std::vector<cv::Point2d> out;
  out.reserve(points.size());
  for (const auto& p : points) out.emplace_back(p.x, p.y);
  return out;
}

std::vector<cv::Point3d> VudKeyPoints::getAllCvPoints3D() const {
  std::vector<cv::Point3d> out;
  out.reserve(points.size());
  for (const auto& p : points) out.emplace_back(p.x, p.y, p.z);
  return out;
}

void VudKeyPoints::setPoints(const std::vector<VudPoint>& new_points) {
  points = new_points;
  // Clears labels of the previous set; the duplicate check below also relies on -1 meaning not yet
  // taken.
  feature2index.fill(-1);
  for (size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    // Applies only if with_points_visibility was set before the call. With the flag off, the
    // default score of -1 passes.
    RASSERT((p.visibility_score >= 0 && p.visibility_score <= 1) || !with_points_visibility,
            0xa43c0b21);
    // -1 marks an unnamed point, and any number of points may carry it. Other negative values,
    // such as -5, fail the next check.
    if (p.feature == -1) continue;
    RASSERT(p.feature >= 0 && p.feature < FEATURES_COUNT, 0x9378433e);
    // A feature may belong to one point only; a second point with the same label fails here and
    // does not replace the first.
    RASSERT(feature2index[p.feature] == -1, 0x947ba12b);
    feature2index[static_cast<size_t>(p.feature)] = static_cast<int32_t>(i);
  }
}

void VudKeyPoints::assertCorrect() const {
  // An empty set passes whatever its other fields hold, which is why a default-constructed set
  // with source -2 is accepted.
  if (points.empty()) return;
  RASSERT(points_source >= -1, 0x85b81a18);
  RASSERT(points_source < PS_COUNT, 0xdc64400e);
  RASSERT((face_visibility_score >= 0 && face_visibility_score <= 1) || !with_face_visibility,
          0x09024451);
  // Directions must have unit length to within 0.001 once with_directions is set: a length of
  // 1.0005 passes and 1.002 fails. The zero vectors of a new set would fail too, so both must be
  // filled in along with the flag.
  RASSERT(std::abs<float>(cv::norm(top_direction) - 1.f) < 0.001f || !with_directions, 0x944a45d1);
  RASSERT(std::abs<float>(cv::norm(front_direction) - 1.f) < 0.001f || !with_directions,
          0x544941f5);
  for (const auto& p : points) {
    RASSERT(p.feature >= -1 && p.feature < FEATURES_COUNT, 0x89e0063d);
    RASSERT((p.visibility_score >= 0 && p.visibility_score <= 1) || !with_points_visibility,
            0x5ddba1f7);
  }
  for (int i = 0; i < FEATURES_COUNT; ++i) {
    // Comes first because the next line uses the entry as a subscript. Negative entries mean an
    // absent feature and pass both checks.
    RASSERT(feature2index[i] < (int) points.size(), 0x5083923e);
    RASSERT(feature2index[i] < 0 || points[feature2index[i]].feature == i, 0x35d84ecb);
  }
}

VudKeyPoints constructEyesKeyPoints(const cv::Point2f& left_eye, const cv::Point2f& right_eye) {
  return build(KP::PS_UNDEFINED, fromDouble({left_eye, right_eye}), kEyes);
}

// No point count is demanded here or in the two LBF constructors; features whose point is missing
// stay unavailable.
VudKeyPoints constructEsrKeyPoints(const std::vector<cv::Point2d>& points) {
  return build(KP::PS_ESR, fromDouble(points), kEsr);
}

VudKeyPoints constructLbf29KeyPoints(const std::vector<cv::Point2d>& points) {
  return build(KP::PS_LBF29, fromDouble(points), kLbf29);
}

VudKeyPoints constructLbf68KeyPoints(const std::vector<cv::Point2d>& points) {
  return build(KP::PS_LBF68, fromDouble(points), kLbf68);
}

VudKeyPoints constructFdaKeyPoints(const std::vector<cv::Point2f>& points,
                                   const std::vector<float>& points_visibility) {
  // The count is checked before anything else, so the column's indices are known to fit.
  RASSERT(points.size() == 21, 0x956233db);
  checkVisibility(points, points_visibility);
  return build(KP::PS_FDA, fromFloat(flat(points), points_visibility), kFda);
}

VudKeyPoints constructMeshKeyPoints(const std::vector<cv::Point3f>& points,
                                    const std::vector<float>& points_visibility) {
  RASSERT(points.size() == 470, 0x956233db);
  checkVisibility(points, points_visibility);
  return build(KP::PS_MESH, fromFloat(points, points_visibility), kMesh);
}

VudKeyPoints constructMeshKeyPoints(const std::vector<cv::Point2f>& points,
                                    const std::vector<float>& points_visibility) {
  // The count and visibility checks are left to the 3D overload, as flattening keeps the number of
  // points.
  return constructMeshKeyPoints(flat(points), points_visibility);
}

VudKeyPoints constructIrisKeyPoints(const std::vector<cv::Point2f>& points,
                                    const std::vector<float>& points_visibility) {
  RASSERT(points.size() == 40, 0xe3f1aa79);
  checkVisibility(points, points_visibility);
  // The column names points 0 and 20, the first of each half of the 40.
  return build(KP::PS_IRIS, fromFloat(flat(points), points_visibility), kIris);
}

}  // namespace vud::fitter
