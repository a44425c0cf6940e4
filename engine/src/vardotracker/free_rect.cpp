/*
 * Keeps an image region as a matrix from the unit square to the image and derives everything else
 * from it. Queries about image points go through the inverse into unit coordinates, where the
 * region is a plain square or circle; corners and drawing go the other way. Moves multiply the
 * matrix from the left, and makeTransform builds such a factor without applying it. The
 * conversions to OpenCV rectangles start from the four corners and depend on their fixed order, as
 * does cutting a region out upright. Copies are deep, so changing one region never changes
 * another.
 */
#include "vardotracker/free_rect.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "vardotracker/motion_estimation.h"
#include "vardotracker/utility.h"
#include "vud/utils/rassert.h"

namespace vardotracker {

namespace {

// Corners 0 and 3 span the edge along u, corners 0 and 1 the edge along v. The rotated rectangle,
// the outline and the extraction targets all count on this order.
const std::vector<cv::Point2f> kUnitCorners = {{0.f, 0.f}, {0.f, 1.f}, {1.f, 1.f}, {1.f, 0.f}};

// Samples per side of the grid that containsFactor counts.
constexpr int kFactorGrid = 20;

cv::Mat_<float> identity() { return cv::Mat_<float>::eye(3, 3); }

// The expression is evaluated into a new matrix before it is returned, so a caller may assign the
// result over one of the operands.
cv::Mat_<float> product(const cv::Mat_<float>& a, const cv::Mat_<float>& b) {
  cv::Mat_<float> r = a * b;
  return r;
}

bool inUnitSquare(const cv::Point2f& p) {
  return p.x >= 0.f && p.x <= 1.f && p.y >= 0.f && p.y <= 1.f;
}

// In unit coordinates the ellipse is a circle of radius 0.5 about (0.5, 0.5), and 0.25 is that
// radius squared. (0, 0.5) is just inside; the corner (0, 0) gives 0.5 and is outside.
bool inUnitEllipse(const cv::Point2f& p) {
  const float du = p.x - 0.5f;
  const float dv = p.y - 0.5f;
  return du * du + dv * dv <= 0.25f;
}

}  // namespace

FreeRect::FreeRect() : homography(identity()) {}

// Width and height form the diagonal and the position the last column: for x 10, y 20, width 30
// and height 40, the unit point (1, 1) lands on (40, 60).
FreeRect::FreeRect(const cv::Rect_<int>& r) : homography(identity()) {
  homography(0, 0) = static_cast<float>(r.width);
  homography(1, 1) = static_cast<float>(r.height);
  homography(0, 2) = static_cast<float>(r.x);
  homography(1, 2) = static_cast<float>(r.y);
}

FreeRect::FreeRect(cv::Mat_<float> m) : homography(m.clone()) {}

// Copying a cv::Mat_ shares its storage, so without the clone an in-place shift of one region
// would also move the other.
FreeRect::FreeRect(const FreeRect& other) : homography(other.homography.clone()) {}

FreeRect& FreeRect::operator=(const FreeRect& other) {
  if (this != &other) homography = other.homography.clone();
  return *this;
}

// The product gets new storage, so a matrix obtained earlier from getHomography keeps the old
// values. The overload with dx and dy writes in place and does show through such a matrix.
void FreeRect::move(const cv::Mat_<float>& m) { homography = product(m, homography); }

// Adding to the last column equals a shift only while the bottom row is (0, 0, 1); otherwise the
// shift would have to be weighted by that row.
void FreeRect::move(float dx, float dy) {
  homography(0, 2) += dx;
  homography(1, 2) += dy;
}

cv::Mat_<float> FreeRect::makeTransform(float angle, float dx, float dy, float scaleX,
                                        float scaleY) const {
  // Needs a region with an invertible matrix, since the scaling is done in unit coordinates.
  const cv::Mat_<float> hinv = homography.inv(cv::DECOMP_LU);
  cv::Mat_<float> tminus = identity();
  tminus(0, 2) = tminus(1, 2) = -0.5f;
  cv::Mat_<float> tplus = identity();
  tplus(0, 2) = tplus(1, 2) = 0.5f;
  cv::Mat_<float> scale = identity();
  scale(0, 0) = scaleX;
  scale(1, 1) = scaleY;

  // Unlike the point mappings, this divides by the third coordinate, so the centre takes account
  // of the bottom row.
  const cv::Mat_<float> c = product(homography, (cv::Mat_<float>(3, 1) << 0.5f, 0.5f, 1.f));
  const cv::Point2f centre(c(0) / c(2), c(1) / c(2));

  // OpenCV turns by positive degrees from x away from y; the negation turns
  // image x towards image y by `angle`.
  const double degrees = -static_cast<double>(angle * 180.f) / CV_PI;
  cv::Mat_<float> rotation2x3;
  cv::getRotationMatrix2D(centre, degrees, 1.0).convertTo(rotation2x3, CV_32F);
  const cv::Mat_<float> rotation = affineToHomography(rotation2x3);

  cv::Mat_<float> shift = identity();
  shift(0, 2) = dx;
  shift(1, 2) = dy;

  // Applied from right to left: image to unit square, centre to the origin, scale, centre back,
  // unit square to image, then turn and shift. Scaling before the turn keeps it along the region's
  // own axes, and shifting last keeps dx and dy in image directions.
  cv::Mat_<float> t = product(shift, rotation);
  for (const cv::Mat_<float>& factor : {homography, tplus, scale, tminus, hinv})
    t = product(t, factor);
  return t;
}

std::vector<cv::Point2f> FreeRect::getCorners() const { return getOutside(kUnitCorners); }

std::vector<cv::Point2f> FreeRect::getOutside(const std::vector<cv::Point2f>& unitPoints) const {
  std::vector<cv::Point2f> result;
  applyAffineTransform(unitPoints, &result, homography);
  return result;
}

std::vector<cv::Point2f> FreeRect::getInside(const std::vector<cv::Point2f>& imagePoints) const {
  std::vector<cv::Point2f> result;
  if (imagePoints.empty()) return result;
  // The conversion to cv::Mat evaluates the inverse and selects the overload that also checks the
  // element type.
  applyAffineTransform(imagePoints, &result, cv::Mat(homography.inv(cv::DECOMP_LU)));
  return result;
}

void FreeRect::containsRectInside(const std::vector<cv::Point2f>& unitPoints,
                                  std::vector<bool>* result) const {
  result->resize(unitPoints.size());
  for (size_t i = 0; i < unitPoints.size(); ++i) (*result)[i] = inUnitSquare(unitPoints[i]);
}

std::vector<bool> FreeRect::containsRectInside(const std::vector<cv::Point2f>& unitPoints) const {
  std::vector<bool> result;
  containsRectInside(unitPoints, &result);
  return result;
}

// The points are brought into unit coordinates once, where a turned region needs no more than four
// comparisons per point.
std::vector<bool> FreeRect::containsRect(const std::vector<cv::Point2f>& imagePoints) const {
  return containsRectInside(getInside(imagePoints));
}

void FreeRect::containsEllipseInside(const std::vector<cv::Point2f>& unitPoints,
                                     std::vector<bool>* result) const {
  result->resize(unitPoints.size());
  for (size_t i = 0; i < unitPoints.size(); ++i) (*result)[i] = inUnitEllipse(unitPoints[i]);
}

// The same test as the bool version, stored as 1 for inside and 0 for outside.
void FreeRect::containsEllipseInside(const std::vector<cv::Point2f>& unitPoints,
                                     std::vector<int>* result) const {
  result->resize(unitPoints.size());
  for (size_t i = 0; i < unitPoints.size(); ++i) (*result)[i] = inUnitEllipse(unitPoints[i]);
}

std::vector<bool> FreeRect::containsEllipseInside(
    const std::vector<cv::Point2f>& unitPoints) const {
  std::vector<bool> result;
  containsEllipseInside(unitPoints, &result);
  return result;
}

std::vector<bool> FreeRect::containsEllipse(const std::vector<cv::Point2f>& imagePoints) const {
  return containsEllipseInside(getInside(imagePoints));
}

float FreeRect::containsFactor(const FreeRect& other) const {
  // A degenerate region has no inside; its zero "inverse" would map every
  // sample onto the corner (0, 0) and count all of them.
  cv::Mat_<float> inverse;
  if (cv::invert(homography, inverse, cv::DECOMP_LU) == 0.0) return 0.f;
  // Leads from the other region's unit square straight into this one's, so each sample is mapped
  // only once.
  const cv::Matx<float, 3, 3> m(product(inverse, other.homography));

  // Samples sit at cell centres, from 1/40 to 39/40, so none lies on the other region's edge. The
  // grid is built on the first call and shared by later ones.
  static const std::vector<cv::Point2f> kGrid = [] {
    std::vector<cv::Point2f> grid;
    for (int i = 1; i < 2 * kFactorGrid; i += 2)
      for (int j = 1; j < 2 * kFactorGrid; j += 2)
        grid.emplace_back(static_cast<float>(i) / (2 * kFactorGrid),
                          static_cast<float>(j) / (2 * kFactorGrid));
    return grid;
  }();
  std::vector<cv::Point2f> mapped;
  applyAffineTransform(kGrid, &mapped, m);
  // The share refers to the other region, so the order matters: a small box within a large one
  // gives 1, the reverse much less. For two 10 × 10 boxes offset by 5 in x, 10 of 20 columns fall
  // inside: 200 / 400 = 0.5.
  const auto count = std::count_if(mapped.begin(), mapped.end(), inUnitSquare);
  return static_cast<float>(count) / static_cast<float>(kGrid.size());
}

FreeRect::operator cv::Rect_<int>() const {
  float minX = 1e9f, minY = 1e9f, maxX = -1e9f, maxY = -1e9f;
  for (const auto& c : getCorners()) {
    minX = std::min(minX, c.x);
    minY = std::min(minY, c.y);
    maxX = std::max(maxX, c.x);
    maxY = std::max(maxY, c.y);
  }
  // The casts cut towards zero, and the extra pixel is added after that: corners from x = 10 to x
  // = 40 give x 10 and width 31. A box converted to a region and back therefore grows by one.
  return {static_cast<int>(minX), static_cast<int>(minY), static_cast<int>(maxX - minX) + 1,
          static_cast<int>(maxY - minY) + 1};
}

FreeRect::operator cv::RotatedRect() const {
  const std::vector<cv::Point2f> c = getCorners();
  // Width is measured along u and height along v, whichever is longer, which matches the angle
  // taken from the u axis below.
  const float width = static_cast<float>(cv::norm(c[0] - c[3]));
  const float height = static_cast<float>(cv::norm(c[0] - c[1]));
  const cv::Point2f centre((c[0].x + c[1].x + c[2].x + c[3].x) * 0.25f,
                           (c[0].y + c[1].y + c[2].y + c[3].y) * 0.25f);
  // The angle of the u axis: towards the middle of the edge u = 1.
  const cv::Point2f m((c[2].x + c[3].x) * 0.5f, (c[2].y + c[3].y) * 0.5f);
  const float angle = std::atan2(m.y - centre.y, m.x - centre.x);
  return {centre, {width, height}, static_cast<float>((angle * 180.f) / CV_PI)};
}

void FreeRect::draw(cv::Mat* image, const cv::Scalar& colour, int thickness) const {
  if (image == nullptr) return;
  const std::vector<cv::Point2f> c = getCorners();
  for (size_t i = 0; i < c.size(); ++i) {
    const cv::Point2f& a = c[i];
    // The modulo joins the last corner to the first and closes the outline.
    const cv::Point2f& b = c[(i + 1) % c.size()];
    cv::line(*image, {cvRound(a.x), cvRound(a.y)}, {cvRound(b.x), cvRound(b.y)}, colour, thickness,
             cv::LINE_8, 0);
  }
}

void FreeRect::drawEllipse(cv::Mat* image, const cv::Scalar& colour, int thickness) const {
  if (image == nullptr) return;
  // Goes through the rotated rectangle, whose sides are perpendicular. For a sheared region the
  // drawn ellipse can thus differ from the one containsEllipse tests.
  cv::ellipse(*image, static_cast<cv::RotatedRect>(*this), colour, thickness, cv::LINE_8);
}

cv::Matx<float, 3, 3> FreeRect::getExtractHomography(float border, cv::Size_<float> size) const {
  // Listed in the order of getCorners, because source and target points are paired by index.
  const std::vector<cv::Point2f> target = {{border, border},
                                           {border, border + size.height},
                                           {border + size.width, border + size.height},
                                           {border + size.width, border}};
  return calculateRigidTransformation_M_estimator(getCorners(), target, 10, nullptr, nullptr);
}

cv::Mat FreeRect::extractRect(cv::Mat image, float border, cv::Size_<float> size, int flags,
                              int borderMode, const cv::Scalar& borderValue, cv::Size dsize) const {
  // If either side is missing, both are replaced. A width of 64 with a border of 2.5 gives 69
  // columns.
  if (dsize.width <= 0 || dsize.height <= 0) {
    dsize.width = static_cast<int>(std::floor((size.width + 2 * border) + 0.5));
    dsize.height = static_cast<int>(std::floor((size.height + 2 * border) + 0.5));
  }
  const cv::Matx<float, 3, 3> m = getExtractHomography(border, size);
  cv::Mat result;
  // The matrix leads from image to output, and warpPerspective inverts it itself. Passing
  // WARP_INVERSE_MAP in the flags would make it be read the other way round.
  cv::warpPerspective(image, result, cv::Mat(m), dsize, flags, borderMode, borderValue);
  return result;
}

FreeRect combineFreeRects(const FreeRect& a, const FreeRect& b, float wa, float wb) {
  // Weights are normalised first, so 1 and 3 become 0.25 and 0.75, and a bottom-right entry of 1
  // in both matrices stays 1. The entries are blended, not the angles: equal weights for a region
  // and itself turned by half a turn cancel its axes to nothing.
  const float ra = wa / (wa + wb);
  const float rb = wb / (wa + wb);
  return FreeRect(cv::Mat_<float>(a.getHomography() * ra + b.getHomography() * rb));
}

FreeRect moveWithRect(const FreeRect& from, const FreeRect& to, const FreeRect& target) {
  const cv::Mat_<float> fromInverse = from.getHomography().inv(cv::DECOMP_LU);
  // The inverse leads from the old region to unit coordinates and the new region leads back out.
  // From a 10 × 10 box at 0 to a 20 × 20 box at x = 5, x becomes 2x + 5, so a target starting at
  // 10 starts at 25.
  return FreeRect(product(product(to.getHomography(), fromInverse), target.getHomography()));
}

float relativeDistance(const FreeRect& a, const FreeRect& b) {
  const auto ra = static_cast<cv::RotatedRect>(a);
  const auto rb = static_cast<cv::RotatedRect>(b);
  std::array<cv::Point2f, 4> pa, pb;
  ra.points(pa.data());
  rb.points(pb.data());
  float d = -1.f;
  for (size_t i = 0; i < pa.size(); ++i)
    d = std::max(d, static_cast<float>(cv::norm(pa[i] - pb[i])));
  // The mean side is the sum of the four lengths divided by 4, hence the factor. Two 10 × 10 boxes
  // 5 pixels apart give 4 · 5 / 40 = 0.5.
  return 4.f * d / (ra.size.width + ra.size.height + rb.size.width + rb.size.height);
}

void applyAffineTransform(const std::vector<cv::Point2f>& src, std::vector<cv::Point2f>* dst,
                          cv::Matx<float, 3, 3> m) {
  dst->resize(src.size());
  // Each output depends only on the input at the same index, which is why working in place is
  // possible.
  for (size_t i = 0; i < src.size(); ++i) {
    const cv::Point2f p = src[i];
    (*dst)[i] = {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)};
  }
}

void applyAffineTransform(const std::vector<cv::Point2f>& src, std::vector<cv::Point2f>* dst,
                          const cv::Mat_<float>& mat) {
  // The constructor of a region accepts any size, so a matrix of the wrong shape is first noticed
  // here, when its points are mapped.
  RASSERT(mat.rows == 3 && mat.cols == 3, 0);
  applyAffineTransform(src, dst, cv::Matx<float, 3, 3>(mat));
}

// A plain cv::Mat knows its element type only at run time, so it is tested here; for
// cv::Mat_<float> the declaration already settles it.
void applyAffineTransform(const std::vector<cv::Point2f>& src, std::vector<cv::Point2f>* dst,
                          const cv::Mat& mat) {
  // The check's text spells the type the way the OpenCV macro expands.
  if (mat.type() != CV_32FC1)
    vud::utils::rassert::failPlain("mat.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))", 0);
  RASSERT(mat.rows == 3 && mat.cols == 3, 0);
  applyAffineTransform(src, dst, cv::Matx<float, 3, 3>(mat));
}

}  // namespace vardotracker
