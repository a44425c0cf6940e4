/*
 * Finds corners in one pass over the image and writes them out one row late, because suppression
 * needs the scores of the row below. A 511-entry table classifies each circle pixel against the
 * centre, pairs of opposite pixels reject most of the work cheaply, and a run test on the
 * surviving pixels decides. Scores and corner columns go into three buffers that rotate with the
 * row number. The offset table must be built for the same row step as the image that is scanned,
 * since both the run test and the score read pixels through it.
 */
#include "vardotracker/fast.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "vud/utils/rassert.h"

namespace fast {

namespace {

// 16 circle positions plus 9 repeated ones: an arc that starts at position 15 and the last window
// of the score both end at index 24 without a modulo.
constexpr int kOffsetCount = 25;
constexpr int kCircle = 16;
constexpr int kArc = 9;
constexpr int kSaturation = 127;
constexpr unsigned char kDarker = 1;
constexpr unsigned char kBrighter = 2;

// Pairs are (x, y) in circular order, so neighbouring entries touch on the circle and entries k
// and k + 8 lie opposite each other. The quick rejection and the run test depend on this order.
const int kOffsets16[16][2] = {{0, 3},  {1, 3},  {2, 2},  {3, 1},   {3, 0},   {3, -1},
                               {2, -2}, {1, -3}, {0, -3}, {-1, -3}, {-2, -2}, {-3, -1},
                               {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};
const int kOffsets12[12][2] = {{0, 2},  {1, 2},   {2, 1},   {2, 0},  {2, -1}, {1, -2},
                               {0, -2}, {-1, -2}, {-2, -1}, {-2, 0}, {-2, 1}, {-1, 2}};
const int kOffsets8[8][2] = {{0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}};

// True when a run of more than 8 circle pixels (0 … 24, so runs may wrap)
// passes `test`.
template <typename Test>
bool hasArc(const unsigned char* ptr, const int* pixel, Test test) {
  int count = 0;
  for (int k = 0; k < kOffsetCount; ++k) {
    if (test(ptr[pixel[k]])) {
      if (++count > kArc - 1) return true;
    } else {
      count = 0;
    }
  }
  return false;
}

}  // namespace

void makeOffsets(int* pixel, int rowStride, int patternSize) {
  const int(*offsets)[2] = patternSize == 16   ? kOffsets16
                           : patternSize == 12 ? kOffsets12
                           : patternSize == 8  ? kOffsets8
                                               : nullptr;
  RASSERT(pixel && offsets, 0);
  int k = 0;
  for (; k < patternSize; ++k) pixel[k] = offsets[k][0] + offsets[k][1] * rowStride;
  // Reads entries written earlier in this loop, so short patterns repeat several times: with 8
  // entries, index 24 copies 16, which copied 8, which copied 0.
  for (; k < kOffsetCount; ++k) pixel[k] = pixel[k - patternSize];
}

int cornerScore_9_16(const unsigned char* ptr, const int* pixel, int /*threshold*/) {
  const int v = ptr[0];
  int d[kOffsetCount];
  // Centre minus circle, so positive values mean a darker circle pixel.
  for (int k = 0; k < kOffsetCount; ++k)
    d[k] = std::clamp(v - ptr[pixel[k]], -kSaturation, kSaturation);

  int q0 = -kSaturation;
  int q1 = kSaturation;
  for (int k = 0; k < kCircle; ++k) {
    int a = d[k + 1];
    int b = d[k + 1];
    for (int m = 2; m <= kArc - 1; ++m) {
      a = std::min(a, d[k + m]);
      b = std::max(b, d[k + m]);
    }
    // Entries k + 1 to k + 8 are shared by two arcs of nine, one starting at k and one ending at k
    // + 9. q0 becomes the best minimum over the arcs (darker side) and q1 the lowest maximum
    // (brighter side).
    q0 = std::max(q0, std::max(std::min(a, d[k]), std::min(a, d[k + kArc])));
    q1 = std::min(q1, std::min(std::max(b, d[k]), std::max(b, d[k + kArc])));
  }
  // The segment test is strict, hence the 1: if all differences are 100, q0 is 100 and the score
  // is 99, as 100 > 99 still passes.
  return std::max(q0, -q1) - 1;
}

void FAST_9_16(cv::Mat_<unsigned char> image, std::vector<cv::KeyPoint>& keypoints, int threshold,
               bool nonmaxSuppression) {
  int pixel[kOffsetCount];
  makeOffsets(pixel, static_cast<int>(image.step1()), kCircle);
  keypoints.clear();
  threshold = std::clamp(threshold, 0, 255);

  // Indexed by neighbour − centre + 255.
  std::array<unsigned char, 511> table;
  for (int i = -255; i <= 255; ++i)
    table[static_cast<size_t>(i + 255)] =
        i < -threshold ? kDarker : (i > threshold ? kBrighter : 0);

  const int rows = image.rows;
  const int cols = image.cols;
  if (rows < 6 || cols <= 0) return;
  // Three score rows and three corner lists (count in front), used in turn.
  std::vector<unsigned char> scores(3 * static_cast<size_t>(cols), 0);
  std::vector<int> lists(3 * (static_cast<size_t>(cols) + 1), 0);
  auto scoreRow = [&](int slot) { return scores.data() + slot * cols; };
  auto cornerList = [&](int slot) { return lists.data() + slot * (cols + 1); };

  // Runs one row past the last one that can hold corners, so that this row is emitted too. With 7
  // rows, i = 3 is scored and i = 4 only emits it.
  for (int i = 3; i < rows - 2; ++i) {
    const int slot = (i - 3) % 3;
    unsigned char* current = scoreRow(slot);
    int* corners = cornerList(slot) + 1;
    // The slot still holds the row from three steps ago, and suppression reads every pixel that is
    // not a corner as 0.
    std::fill(current, current + cols, 0);
    int count = 0;

    if (i < rows - 3 && cols > 6) {
      const unsigned char* row = image.ptr(i);
      for (int j = 3; j < cols - 3; ++j) {
        const unsigned char* ptr = row + j;
        const int v = ptr[0];
        // Shifted so that tab[p] is the class of p − v; the index stays within 0 … 510.
        const unsigned char* tab = table.data() + 255 - v;
        // Quick rejection on opposite circle pixels.
        int d = tab[ptr[pixel[0]]] | tab[ptr[pixel[8]]];
        if (d == 0) continue;
        // Nine contiguous pixels out of 16 include at least one of every opposite pair, so a class
        // missing from both ends of one pair cannot form an arc.
        d &= (tab[ptr[pixel[2]]] | tab[ptr[pixel[10]]]) &
             (tab[ptr[pixel[4]]] | tab[ptr[pixel[12]]]) &
             (tab[ptr[pixel[6]]] | tab[ptr[pixel[14]]]);
        if (d == 0) continue;
        d &=
            (tab[ptr[pixel[1]]] | tab[ptr[pixel[9]]]) & (tab[ptr[pixel[3]]] | tab[ptr[pixel[11]]]) &
            (tab[ptr[pixel[5]]] | tab[ptr[pixel[13]]]) & (tab[ptr[pixel[7]]] | tab[ptr[pixel[15]]]);
        const bool darker =
            (d & kDarker) && hasArc(ptr, pixel, [&](int p) { return p < v - threshold; });
        const bool brighter = !darker && (d & kBrighter) &&
                              hasArc(ptr, pixel, [&](int p) { return p > v + threshold; });
        if (!darker && !brighter) continue;
        corners[count++] = j;
        if (nonmaxSuppression)
          current[j] = static_cast<unsigned char>(cornerScore_9_16(ptr, pixel, threshold));
      }
    }
    corners[-1] = count;
    if (i == 3) continue;

    // Emit the row above, now that the rows around it are scored.
    const unsigned char* below = current;
    // The added 3 and 6 keep the remainder non-negative. At i = 4 the current slot is 1, own is 0
    // and above is 2, which is still all zeros.
    const unsigned char* own = scoreRow((i - 4 + 3) % 3);
    const unsigned char* above = scoreRow((i - 5 + 6) % 3);
    const int* previous = cornerList((i - 4 + 3) % 3);
    for (int k = 0; k < previous[0]; ++k) {
      const int j = previous[k + 1];
      const unsigned char score = own[j];
      if (!nonmaxSuppression ||
          (score >= own[j - 1] && score > own[j + 1] && score >= above[j - 1] &&
           score >= above[j] && score >= above[j + 1] && score > below[j - 1] && score > below[j] &&
           score > below[j + 1]))
        keypoints.emplace_back(static_cast<float>(j), static_cast<float>(i - 1), 7.f, -1.f,
                               static_cast<float>(score), 0, -1);
    }
  }
}

}  // namespace fast
