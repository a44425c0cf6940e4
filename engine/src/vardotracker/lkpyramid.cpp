/*
 * Tracks points from one image to the next by the pyramidal Lucas–Kanade method.
 * calcOpticalFlowPyrLK validates its inputs, obtains both pyramids and goes from the coarsest
 * level to level 0; at each level calcSharrDeriv fills the gradients, fillFaceWeights the optional
 * pixel weights, and LKTrackerInvoker moves the points. The next positions are the state passed
 * between levels, each finer level doubling what the coarser one left. Images, gradients and
 * weights are views into larger matrices, so that windows can hang over the edge. Image windows
 * and gradients both carry a factor of 32.
 */
#include "vardotracker/lkpyramid.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "vardotracker/utility.h"
#include "vud/utils/rassert.h"

namespace lkpyramid {

namespace {

using vardotracker::timeStamp;

constexpr int kWeightBits = 14;
constexpr int kWeightOne = 1 << kWeightBits;
// The image window keeps 5 fractional bits.
constexpr int kImageShift = kWeightBits - 5;
constexpr float kSumScale = 1.f / (1 << 20);
constexpr int kGuessFlag = 4;
constexpr int kEigenvalueFlag = 8;
// Face-weight ramp: 1 within 0.375 face units (0.375² = 0.140625), then down
// by kRampSlope per squared face unit.
constexpr float kFlatRadius2 = 0.140625f;
constexpr float kRampSlope = 2.f;
// Error pixels: full weight above, ignored below.
constexpr double kFullWeight = 0.99;
constexpr double kNoWeight = 0.01;
constexpr float kReversal = 0.01f;

// Adds half a unit before shifting, so it rounds to nearest rather than down: descale(24, 4) is 2.
// bits must be at least 1.
int descale(int value, int bits) { return (value + (1 << (bits - 1))) >> bits; }

// Fixed-point bilinear weights of the fractional parts.
struct Bilinear {
  // The last weight is the remainder, so the four sum to exactly 1 << 14 and a uniform area keeps
  // its value: 100 gives 1638400, which a descale by 9 bits turns into 3200, 32 times the pixel.
  Bilinear(float a, float b)
      : w00(cvRound((1.f - a) * (1.f - b) * kWeightOne)),
        w01(cvRound(a * (1.f - b) * kWeightOne)),
        w10(cvRound((1.f - a) * b * kWeightOne)),
        w11(kWeightOne - w00 - w01 - w10) {}
  template <typename T>
  int at(const T* row, const T* next, int x, int cn) const {
    return row[x] * w00 + row[x + cn] * w01 + next[x] * w10 + next[x + cn] * w11;
  }
  int w00, w01, w10, w11;
};

// Element pointers that may lie in a view's border (negative indices).
template <typename T>
const T* at(const cv::Mat& m, int y, int x) {
  return reinterpret_cast<const T*>(
      m.data + static_cast<ptrdiff_t>(y) * static_cast<ptrdiff_t>(m.step[0]) +
      static_cast<ptrdiff_t>(x) * static_cast<ptrdiff_t>(m.elemSize()));
}

// Lets a window hang over an edge as long as it starts within its own size of the image. The
// furthest read, one past the window for the bilinear neighbour, is column cols − 1 + width, so
// the view needs a border of at least width and height.
bool outside(int x, int y, int width, int height, const cv::Mat& image) {
  return x < -width || x >= image.cols || y < -height || y >= image.rows;
}

// The float bilinear value of channel `c` at (x, y), both neighbours clamped
// to the view's parent.
template <typename T>
float sampleClamped(const cv::Mat& m, float x, float y, int c) {
  // A turned window can reach beyond the border, so the four neighbours are clamped one by one;
  // beyond the parent's edge the edge pixel repeats.
  cv::Size whole;
  cv::Point offset;
  m.locateROI(whole, offset);
  const int x0 = cvFloor(x), y0 = cvFloor(y);
  const float a = x - static_cast<float>(x0), b = y - static_cast<float>(y0);
  auto clampX = [&](int v) { return std::clamp(v, -offset.x, whole.width - offset.x - 1); };
  auto clampY = [&](int v) { return std::clamp(v, -offset.y, whole.height - offset.y - 1); };
  auto value = [&](int yy, int xx) {
    return static_cast<float>(at<T>(m, clampY(yy), clampX(xx))[c]);
  };
  return (1.f - a) * (1.f - b) * value(y0, x0) + a * (1.f - b) * value(y0, x0 + 1) +
         (1.f - a) * b * value(y0 + 1, x0) + a * b * value(y0 + 1, x0 + 1);
}

// All six entries are compared, the offsets too. A transform this close to identity takes the
// integer path, and the result matches that of no transform exactly.
bool isIdentity(const float* m) {
  const float kTolerance = 0.001f;
  return std::fabs(m[0] - 1.f) < kTolerance && std::fabs(m[1]) < kTolerance &&
         std::fabs(m[2]) < kTolerance && std::fabs(m[3]) < kTolerance &&
         std::fabs(m[4] - 1.f) < kTolerance && std::fabs(m[5]) < kTolerance;
}

}  // namespace

// Sharr gradients in two passes per row: s holds the column smoothed by 3, 10, 3 and d its
// vertical difference; then s is differenced and d smoothed horizontally. The gain is 32 per grey
// level of slope: a ramp of 5 per column gives 16 · 10 = 160. The extremes are ±16 · 255 = ±4080,
// which fit a short.
void calcSharrDeriv(const cv::Mat& src, cv::Mat& derivX, cv::Mat& derivY) {
  const int depth = src.depth();
  RASSERT(depth == 0, 0);
  const int rows = src.rows, cols = src.cols, cn = src.channels();
  const int width = cols * cn;
  derivX.create(rows, cols, CV_16SC(cn));
  derivY.create(rows, cols, CV_16SC(cn));
  // The vertical pass with one pixel of reflection on either side.
  std::vector<int> s((static_cast<size_t>(cols) + 2) * cn), d(s.size());
  for (int y = 0; y < rows; ++y) {
    // Row −1 mirrors to row 1 and row `rows` to rows − 2, without repeating the edge row. A single
    // row stands in for both, so its vertical difference is 0.
    const int above = rows == 1 ? 0 : (y == 0 ? 1 : y - 1);
    const int below = rows == 1 ? 0 : (y == rows - 1 ? rows - 2 : y + 1);
    const unsigned char* a = src.ptr(above);
    const unsigned char* b = src.ptr(y);
    const unsigned char* c = src.ptr(below);
    for (int x = 0; x < width; ++x) {
      s[x + cn] = 3 * (a[x] + c[x]) + 10 * b[x];
      d[x + cn] = c[x] - a[x];
    }
    const int left = cols == 1 ? 0 : 1;
    const int right = cols == 1 ? 0 : cols - 2;
    // Fills the pad pixel on either side from column 1 and column cols − 2. The x gradient in the
    // first and last column is therefore 0.
    for (int k = 0; k < cn; ++k) {
      s[k] = s[(left + 1) * cn + k];
      d[k] = d[(left + 1) * cn + k];
      s[(cols + 1) * cn + k] = s[(right + 1) * cn + k];
      d[(cols + 1) * cn + k] = d[(right + 1) * cn + k];
    }
    short* ix = derivX.ptr<short>(y);
    short* iy = derivY.ptr<short>(y);
    for (int x = 0; x < width; ++x) {
      ix[x] = static_cast<short>(s[x + 2 * cn] - s[x]);
      iy[x] = static_cast<short>(3 * (d[x + 2 * cn] + d[x]) + 10 * d[x + cn]);
    }
  }
}

// weights covers the level with its border, so face centres are moved by winSize. A pixel's offset
// from the face centre is expressed in face units and weighted by its squared distance there;
// pixels outside the boxes around the faces stay 0.
void fillFaceWeights(const std::vector<vardotracker::FreeRect>& faces, cv::Mat_<float>& weights,
                     int level, cv::Size winSize) {
  timeStamp(1000 + level, true, "fFWts", 97);
  weights.setTo(0.f);
  const float factor = 1.f / static_cast<float>(1 << level);
  for (const auto& face : faces) {
    const cv::Mat_<float> t = face.getHomography() * factor;
    const float t00 = t(0, 0), t01 = t(0, 1), t02 = t(0, 2);
    const float t10 = t(1, 0), t11 = t(1, 1), t12 = t(1, 2);
    const float cx = (0.5f * t00 + 0.5f * t01) + t02 + static_cast<float>(winSize.width);
    const float cy = (0.5f * t10 + 0.5f * t11) + t12 + static_cast<float>(winSize.height);
    // The face square enlarged 1.5 times.
    float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
    for (float p : {-0.75f, 0.75f})
      for (float q : {-0.75f, 0.75f}) {
        const float x = cx + t00 * p + t01 * q;
        const float y = cy + t10 * p + t11 * q;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
      }
    const float lastColumn = static_cast<float>(weights.cols - 1);
    const float lastRow = static_cast<float>(weights.rows - 1);
    const float x0 = std::clamp(minX - static_cast<float>(winSize.width), 0.f, lastColumn);
    const float x1 = std::clamp(maxX + static_cast<float>(winSize.width), 0.f, lastColumn);
    const float y0 = std::clamp(minY - static_cast<float>(winSize.height), 0.f, lastRow);
    const float y1 = std::clamp(maxY + static_cast<float>(winSize.height), 0.f, lastRow);
    const float uNorm = t00 * t00 + t10 * t10;
    const float vNorm = t01 * t01 + t11 * t11;
    for (int y = static_cast<int>(y0); static_cast<float>(y) <= y1; ++y) {
      float* row = weights[y];
      const float dy = static_cast<float>(y) - cy;
      for (int x = static_cast<int>(x0); static_cast<float>(x) <= x1; ++x) {
        const float dx = static_cast<float>(x) - cx;
        // Projects the offset onto the face's two axes, which avoids a matrix inversion. The
        // result is the exact face coordinate as long as the axes are perpendicular.
        const float u = (t00 * dx + t10 * dy) / uNorm;
        const float v = (t01 * dx + t11 * dy) / vNorm;
        // On an axis at half a face from the centre, u² + v² is 0.25 and the weight 1 − 2 ·
        // 0.109375 = 0.78125; it reaches 0 at 0.640625, about 0.8 face units out.
        const float value = std::clamp(1.f - kRampSlope * (u * u + v * v - kFlatRadius2), 0.f, 1.f);
        // Where faces overlap the larger weight wins, so the order of the faces does not matter.
        row[x] = std::max(row[x], value);
      }
    }
  }
  timeStamp(1000 + level, false, "fFWts", 97);
}

// The arrays come in as plain pointers and must outlive the calls. transformIndex, transforms,
// status and err may be null; transformIndex[i] picks a block of six floats in transforms.
LKTrackerInvoker::LKTrackerInvoker(const cv::Mat& prevImg, const cv::Mat& prevDerivX,
                                   const cv::Mat& prevDerivY, const cv::Mat_<float>& weights,
                                   const cv::Mat& nextImg, const cv::Point2f* prevPts,
                                   cv::Point2f* nextPts, const int* transformIndex,
                                   const float* transforms, unsigned char* status, float* err,
                                   cv::Size winSize, cv::TermCriteria criteria, int level,
                                   int maxLevel, int flags, float minEigThreshold)
    : prevImg(prevImg),
      nextImg(nextImg),
      prevDerivX(prevDerivX),
      prevDerivY(prevDerivY),
      weights(weights),
      prevPts(prevPts),
      nextPts(nextPts),
      transformIndex(transformIndex),
      transforms(transforms),
      status(status),
      err(err),
      winSize(winSize),
      criteria(criteria),
      level(level),
      maxLevel(maxLevel),
      flags(flags),
      minEigThreshold(minEigThreshold) {}

// Runs one pyramid level for the points in the range: builds the window around the previous point,
// solves for steps in the next image, and at level 0 may compute an error. Scratch buffers are
// local and writes go to element i of the output arrays, so separate ranges do not touch each
// other's results.
void LKTrackerInvoker::operator()(const BlockedRange& range) const {
  const cv::Mat& I = prevImg;
  const cv::Mat& J = nextImg;
  const float scale = 1.f / static_cast<float>(1 << level);
  const float hw = static_cast<float>(winSize.width - 1) * 0.5f;
  const float hh = static_cast<float>(winSize.height - 1) * 0.5f;
  const cv::Point2f halfWin(hw, hh);
  // Window sides are rounded down to multiples of 4, while halfWin keeps the full size: a side of
  // 13 uses 12 samples, at offsets −6 to 5 from the point.
  const int W = winSize.width & ~3;
  const int H = winSize.height & ~3;
  const int cn = I.channels();
  const int rowElements = W * cn;
  const size_t windowElements = static_cast<size_t>(H) * static_cast<size_t>(rowElements);

  std::vector<short> windows(3 * windowElements);
  short* const iWin = windows.data();
  short* const ixWin = iWin + windowElements;
  short* const iyWin = ixWin + windowElements;
  std::vector<float> wWin(windowElements);
  if (weights.empty()) {
    // The cone: row distance from hw and column distance from hh, as the
    // square windows every caller passes make them equal.
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        // The cone is the same for each point, so it is filled once. For a side of 13 the weight
        // is 1 at row and column 6 and 1 − 1.5 · 6 / 12 = 0.25 at row 0, column 6.
        const double dr = hw - r, dc = hh - c;
        const float w = static_cast<float>(1.0 - 1.5 * std::sqrt(dr * dr + dc * dc) / W);
        for (int k = 0; k < cn; ++k) wWin[static_cast<size_t>(r * rowElements + c * cn + k)] = w;
      }
  }

  for (int i = range.begin; i < range.end; ++i) {
    const cv::Point2f prevPt = prevPts[i] * scale;
    cv::Point2f nextPt;
    // The coarsest level starts from the caller's guess or from the previous position; the others
    // double the coarser result. Levels must therefore run from maxLevel down to 0 on the same
    // nextPts.
    if (level == maxLevel)
      nextPt = (flags & kGuessFlag) ? nextPts[i] * scale : prevPt;
    else
      nextPt = nextPts[i] * 2.f;
    // Stored before the checks below, because a point skipped at this level must still hand a
    // position in this level's scale to the next.
    nextPts[i] = nextPt;

    const cv::Point2f origin = prevPt - halfWin;
    const int ix = cvFloor(origin.x), iy = cvFloor(origin.y);
    if (outside(ix, iy, W, H, I)) {
      // Losing a point on a coarse level is not final, as a finer level may still track it; the
      // status is cleared at level 0.
      if (level == 0) {
        if (status) status[i] = 0;
        if (err) err[i] = 0;
      }
      continue;
    }
    const float a = origin.x - static_cast<float>(ix);
    const float b = origin.y - static_cast<float>(iy);
    const Bilinear iw(a, b);

    // Window set-up: axis-aligned, or through the point's own transform.
    const float* m = nullptr;
    if (transformIndex && transforms) {
      m = transforms + 6 * transformIndex[i];
      if (isIdentity(m)) m = nullptr;
    }
    if (m == nullptr) {
      if (!weights.empty())
        for (int r = 0; r < H; ++r) {
          const float* m0 = at<float>(weights, iy + r, ix);
          const float* m1 = at<float>(weights, iy + r + 1, ix);
          for (int c = 0; c < W; ++c) {
            const float w = (1.f - a) * (1.f - b) * m0[c] + a * (1.f - b) * m0[c + 1] +
                            (1.f - a) * b * m1[c] + a * b * m1[c + 1];
            for (int k = 0; k < cn; ++k)
              wWin[static_cast<size_t>(r * rowElements + c * cn + k)] = w;
          }
        }
      for (int r = 0; r < H; ++r) {
        const unsigned char* src = at<unsigned char>(I, iy + r, ix);
        const unsigned char* src1 = at<unsigned char>(I, iy + r + 1, ix);
        const short* dx = at<short>(prevDerivX, iy + r, ix);
        const short* dx1 = at<short>(prevDerivX, iy + r + 1, ix);
        const short* dy = at<short>(prevDerivY, iy + r, ix);
        const short* dy1 = at<short>(prevDerivY, iy + r + 1, ix);
        for (int x = 0; x < rowElements; ++x) {
          const size_t e = static_cast<size_t>(r * rowElements + x);
          // Image samples keep 5 fractional bits, at most 255 · 32 = 8160; gradients are brought
          // back to their own scale, which has the same factor of 32, so the steps come out in
          // pixels.
          iWin[e] = static_cast<short>(descale(iw.at(src, src1, x, cn), kImageShift));
          ixWin[e] = static_cast<short>(descale(iw.at(dx, dx1, x, cn), kWeightBits));
          iyWin[e] = static_cast<short>(descale(iw.at(dy, dy1, x, cn), kWeightBits));
        }
      }
    } else {
      // Offsets that hold the window centre in place: at row hh and column hw, sy − origin.y is hh
      // and sx − origin.x is hw. They stand in for m[2] and m[5].
      const float m2 = hh * (1.f - m[0]) - hw * m[1];
      const float m5 = hw * (1.f - m[4]) - hh * m[3];
      for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
          const float fr = static_cast<float>(r), fc = static_cast<float>(c);
          const float sy = m[0] * fr + m[1] * fc + m2 + origin.y;
          const float sx = m[3] * fr + m[4] * fc + m5 + origin.x;
          const float w = weights.empty() ? 0.f : sampleClamped<float>(weights, sx, sy, 0);
          for (int k = 0; k < cn; ++k) {
            const size_t e = static_cast<size_t>(r * rowElements + c * cn + k);
            if (!weights.empty()) wWin[e] = w;
            iWin[e] = static_cast<short>(32.f * sampleClamped<unsigned char>(I, sx, sy, k));
            const float dX = sampleClamped<short>(prevDerivX, sx, sy, k);
            const float dY = sampleClamped<short>(prevDerivY, sx, sy, k);
            // Turns the gradients into the window's axes, to which the axis-aligned samples of J
            // belong. The signs suit a rotation, where m[1] = −m[3].
            ixWin[e] = static_cast<short>(m[4] * dX - m[3] * dY);
            iyWin[e] = static_cast<short>(m[0] * dY - m[1] * dX);
          }
        }
    }

    // The weighted gradient matrix.
    float a11 = 0.f, a12 = 0.f, a22 = 0.f;
    for (size_t e = 0; e < windowElements; ++e) {
      const float w = wWin[e];
      const float gx = ixWin[e], gy = iyWin[e];
      a11 += w * gx * gx;
      a12 += w * gx * gy;
      a22 += w * gy * gy;
    }
    a11 *= kSumScale;
    a12 *= kSumScale;
    a22 *= kSumScale;
    const float det = a11 * a22 - a12 * a12;
    const float area = static_cast<float>(W * H);
    const float minEig =
        area > 0.f
            ? (a22 + a11 - std::sqrt((a11 - a22) * (a11 - a22) + 4.f * a12 * a12)) / (2.f * area)
            : 0.f;
    if ((flags & kEigenvalueFlag) && err) err[i] = minEig;
    // A flat area or a single straight edge does not fix a movement in both directions. The point
    // then keeps its starting position for this level; the det test also protects the division
    // below.
    if (minEig < minEigThreshold || det < FLT_EPSILON) {
      if (level == 0 && status) status[i] = 0;
      continue;
    }
    const float detInverse = 1.f / det;

    // Iterations on axis-aligned windows of J.
    nextPt -= halfWin;
    cv::Point2f prevDelta(0.f, 0.f);
    for (int j = 0; j < criteria.maxCount; ++j) {
      const int jx = cvFloor(nextPt.x), jy = cvFloor(nextPt.y);
      if (outside(jx, jy, W, H, J)) {
        if (level == 0 && status) status[i] = 0;
        break;
      }
      const Bilinear jw(nextPt.x - static_cast<float>(jx), nextPt.y - static_cast<float>(jy));
      float b1 = 0.f, b2 = 0.f;
      for (int r = 0; r < H; ++r) {
        const unsigned char* src = at<unsigned char>(J, jy + r, jx);
        const unsigned char* src1 = at<unsigned char>(J, jy + r + 1, jx);
        for (int x = 0; x < rowElements; ++x) {
          const size_t e = static_cast<size_t>(r * rowElements + x);
          const float diff =
              static_cast<float>(descale(jw.at(src, src1, x, cn), kImageShift) - iWin[e]);
          b1 += wWin[e] * diff * ixWin[e];
          b2 += wWin[e] * diff * iyWin[e];
        }
      }
      b1 *= kSumScale;
      b2 *= kSumScale;
      // Solves A · delta = −b by Cramer's rule. The common scale of A and b cancels.
      const cv::Point2f delta((a12 * b2 - a22 * b1) * detInverse,
                              (a12 * b1 - a11 * b2) * detInverse);
      nextPt += delta;
      nextPts[i] = nextPt + halfWin;
      if (delta.ddot(delta) <= criteria.epsilon) break;
      // Two steps that nearly cancel mean the point swings between two places; half of the last
      // step is taken back to land midway. Steps of 0.2 and −0.195 sum to 0.005 and stop here.
      if (j > 0 && std::fabs(delta.x + prevDelta.x) < kReversal &&
          std::fabs(delta.y + prevDelta.y) < kReversal) {
        nextPts[i] -= delta * 0.5f;
        break;
      }
      prevDelta = delta;
    }

    // The error: a weighted sum of each pixel's largest channel difference.
    if (status && status[i] && err && level == 0 && !(flags & kEigenvalueFlag)) {
      const cv::Point2f p = nextPts[i] - halfWin;
      const int jx = cvFloor(p.x), jy = cvFloor(p.y);
      if (outside(jx, jy, W, H, J)) {
        status[i] = 0;
        continue;
      }
      const Bilinear jw(p.x - static_cast<float>(jx), p.y - static_cast<float>(jy));
      float sum = 0.f;
      std::vector<float> partial;
      for (int r = 0; r < H; ++r) {
        const unsigned char* src = at<unsigned char>(J, jy + r, jx);
        const unsigned char* src1 = at<unsigned char>(J, jy + r + 1, jx);
        for (int c = 0; c < W; ++c) {
          int largest = 0;
          for (int k = 0; k < cn; ++k) {
            const int x = c * cn + k;
            const int diff = descale(jw.at(src, src1, x, cn), kImageShift) -
                             iWin[static_cast<size_t>(r * rowElements + x)];
            largest = std::max(largest, std::abs(diff));
          }
          const float w = wWin[static_cast<size_t>(r * rowElements + c * cn)];
          // Full and partial weights are summed in separate runs. Float addition depends on order,
          // so merging the two can change the last digits. Weights up to 0.01 add nothing.
          if (static_cast<double>(w) > kFullWeight)
            sum += w * static_cast<float>(largest);
          else if (static_cast<double>(w) > kNoWeight)
            partial.push_back(w * static_cast<float>(largest));
        }
      }
      for (float v : partial) sum += v;
      // Removes the factor 32. The sum is not divided by the window size, so errors are comparable
      // only between equal windows.
      err[i] = sum * 0.03125f;
    }
  }
}

void calcOpticalFlowPyrLK(cv::InputArray prevImg, cv::InputArray nextImg,
                          std::vector<vardotracker::FreeRect> faces, cv::InputArray prevPts,
                          cv::InputOutputArray nextPts, const std::vector<cv::Point2f>& /*centres*/,
                          const std::vector<cv::Point2f>& /*centres2*/,
                          const std::vector<cv::Point2f>& /*predictedCentres*/,
                          const std::vector<int>& /*pointHeads*/, cv::OutputArray status,
                          cv::OutputArray err, cv::Size winSize, int maxLevel,
                          cv::TermCriteria criteria, int flags, double minEigThreshold) {
  RASSERT(maxLevel >= 0 && winSize.width > 2 && winSize.height > 2, 0);
  int npoints = 0;
  const cv::Mat prevPtsMat = prevPts.getMat();
  // An empty list has no data, which the vector check would refuse; it is
  // the case of no points.
  if (!prevPtsMat.empty()) RASSERT((npoints = prevPtsMat.checkVector(2, 5, true)) >= 0, 0);
  if (npoints == 0) {
    nextPts.release();
    status.release();
    err.release();
    return;
  }
  // With the guess flag nextPts is an input too and must already hold npoints float pairs, which
  // the check below enforces.
  if (!(flags & kGuessFlag)) nextPts.create(prevPtsMat.size(), prevPtsMat.type(), -1, true);
  cv::Mat nextPtsMat = nextPts.getMat();
  RASSERT(nextPtsMat.checkVector(2, 5, true) == npoints, 0);
  const auto* prevPoints = prevPtsMat.ptr<cv::Point2f>();
  auto* nextPoints = nextPtsMat.ptr<cv::Point2f>();

  status.create(npoints, 1, CV_8U, -1, true);
  cv::Mat statusMat = status.getMat();
  RASSERT(statusMat.isContinuous(), 0);
  unsigned char* st = statusMat.ptr();
  std::fill(st, st + npoints, 1);
  float* errors = nullptr;
  cv::Mat errMat;
  if (err.needed()) {
    err.create(npoints, 1, CV_32F, -1, true);
    errMat = err.getMat();
    RASSERT(errMat.isContinuous(), 0);
    errors = errMat.ptr<float>();
  }

  // A handed-in list is the pyramid as it is; an image gets one built. Both
  // lower maxLevel to what they hold.
  auto pyramidOf = [&](cv::InputArray image, std::vector<cv::Mat>& pyramid, int timing) {
    timeStamp(timing, true, "buildOpticalFlowPyramid", 97);
    if (image.kind() == cv::_InputArray::STD_VECTOR_MAT) {
      image.getMatVector(pyramid);
      // A list of 3 images allows maxLevel 2. An empty list gives −1, which the assertion after
      // both calls refuses.
      maxLevel = std::min(maxLevel, static_cast<int>(pyramid.size()) - 1);
    } else {
      maxLevel =
          buildOpticalFlowPyramid(image, pyramid, winSize, maxLevel, cv::BORDER_REFLECT_101, true);
    }
    timeStamp(timing, false, "buildOpticalFlowPyramid", 97);
  };
  std::vector<cv::Mat> prevPyr, nextPyr;
  pyramidOf(prevImg, prevPyr, 67);
  pyramidOf(nextImg, nextPyr, 68);
  RASSERT(maxLevel >= 0, 0);

  if (criteria.type & cv::TermCriteria::COUNT)
    criteria.maxCount = std::min(std::max(criteria.maxCount, 0), 100);
  else
    criteria.maxCount = 30;
  if (criteria.type & cv::TermCriteria::EPS)
    criteria.epsilon = std::min(std::max(criteria.epsilon, 0.), 10.);
  else
    criteria.epsilon = 0.01;
  // Squared after clamping because the invoker compares squared step lengths: the default 0.01
  // becomes 0.0001.
  criteria.epsilon *= criteria.epsilon;

  // One set of derivative and weight buffers for level 0, reused by the
  // coarser levels under smaller headers.
  timeStamp(69, true, "derivBuf.create", 97);
  const cv::Size border = winSize;
  const cv::Size bordered0(prevPyr[0].cols + 2 * border.width, prevPyr[0].rows + 2 * border.height);
  const int derivType = CV_16SC(prevPyr[0].channels());
  cv::Mat derivXBuf(bordered0, derivType), derivYBuf(bordered0, derivType);
  cv::Mat weightsBuf;
  if (!faces.empty()) weightsBuf.create(bordered0, CV_32F);
  timeStamp(69, false, "derivBuf.create", 97);

  for (int level = maxLevel; level >= 0; --level) {
    const cv::Mat& prevLevel = prevPyr[static_cast<size_t>(level)];
    const cv::Size bordered(prevLevel.cols + 2 * border.width, prevLevel.rows + 2 * border.height);
    const cv::Rect inner(border.width, border.height, prevLevel.cols, prevLevel.rows);
    // Headers over the level 0 buffers, so no level may be larger than level 0. Each level
    // overwrites the gradients of the one before.
    cv::Mat derivXBordered(bordered, derivType, derivXBuf.data);
    cv::Mat derivYBordered(bordered, derivType, derivYBuf.data);
    cv::Mat derivX = derivXBordered(inner), derivY = derivYBordered(inner);

    timeStamp(90 + level, true, "calcSharrDeriv ---", 97);
    calcSharrDeriv(prevLevel, derivX, derivY);
    timeStamp(90 + level, false, "calcSharrDeriv ---", 97);
    // Zeroes the margin, which may still hold values of the level before, so nothing outside the
    // image adds gradient. BORDER_ISOLATED keeps copyMakeBorder from taking the surrounding buffer
    // as source pixels.
    cv::copyMakeBorder(derivX, derivXBordered, border.height, border.height, border.width,
                       border.width, cv::BORDER_CONSTANT | cv::BORDER_ISOLATED);
    cv::copyMakeBorder(derivY, derivYBordered, border.height, border.height, border.width,
                       border.width, cv::BORDER_CONSTANT | cv::BORDER_ISOLATED);
    RASSERT(prevPyr[level].type() == nextPyr[level].type(), 0);

    // Stays empty without faces, which makes the invoker use its cone.
    cv::Mat_<float> levelWeights;
    if (!faces.empty()) {
      cv::Mat_<float> weightsBordered(bordered.height, bordered.width,
                                      reinterpret_cast<float*>(weightsBuf.data));
      fillFaceWeights(faces, weightsBordered, level, winSize);
      // The view keeps the border reachable, as windows read weights at negative indices.
      levelWeights = weightsBordered(inner);
    }

    timeStamp(80 + level, true, "invoker::operator()", 97);
    const LKTrackerInvoker invoker(prevLevel, derivX, derivY, levelWeights,
                                   nextPyr[static_cast<size_t>(level)], prevPoints, nextPoints,
                                   nullptr, nullptr, st, errors, winSize, criteria, level, maxLevel,
                                   flags, static_cast<float>(minEigThreshold));
    invoker(BlockedRange(0, npoints, 1));
    timeStamp(80 + level, false, "invoker::operator()", 97);
  }
}

}  // namespace lkpyramid
