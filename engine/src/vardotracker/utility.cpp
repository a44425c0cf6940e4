/*
 * Implements grey conversion, local normalisation, rectangle arithmetic, point selection and small
 * numeric helpers, together with a short text log. The image functions accept views into larger
 * buffers, so they reach pixels through row pointers unless the data is known to be continuous.
 * The log has two stages: one call fills a fixed buffer, another splits it into lines for a
 * bounded queue, and readers take a copy. One mutex guards both, held for each call but not across
 * the pair, so another thread's text can replace the buffer in between.
 */
#include "vardotracker/utility.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "vud/utils/rassert.h"

namespace vardotracker {

cv::Mat affineToHomography(const cv::Mat_<float>& a) {
  cv::Mat_<float> h = cv::Mat_<float>::zeros(3, 3);
  a.copyTo(h(cv::Rect(0, 0, a.cols, a.rows)));
  h(2, 2) = 1.f;
  return h;
}

cv::Mat_<unsigned char> makeGray(const cv::Mat& image, bool force, cv::Size_<int> border) {
  if (image.type() == CV_8UC1 && !force) return image;
  cv::Mat_<unsigned char> buffer =
      cv::Mat_<unsigned char>::zeros(image.rows + 2 * border.height, image.cols + 2 * border.width);
  // The view keeps the whole buffer alive, and adjustROI can widen it into the zeroed frame.
  cv::Mat_<unsigned char> view =
      buffer(cv::Rect(border.width, border.height, image.cols, image.rows));
  if (image.type() == CV_8UC1)
    image.copyTo(view);
  else
    copyGray(image, view);
  return view;
}

// `gray` is taken by value, but only its header is copied, so the caller's pixels change. A size
// mismatch throws before anything is written.
void copyGray(const cv::Mat& image, cv::Mat_<unsigned char> gray) {
  if (gray.rows != image.rows || gray.cols != image.cols)
    throw std::runtime_error("gray.size() != image.size() in copyGray in utility");
  for (int y = 0; y < image.rows; ++y) {
    const unsigned char* in = image.ptr<unsigned char>(y);
    unsigned char* out = gray.ptr<unsigned char>(y);
    // The weights add up to 256, so white stays 255; the pointer steps three bytes a pixel.
    for (int x = 0; x < image.cols; ++x, in += 3)
      out[x] = static_cast<unsigned char>((28 * in[0] + 151 * in[1] + 77 * in[2]) >> 8);
  }
}

cv::Mat normalize(const cv::Mat& image, int radius, int offset) {
  cv::Mat result(image.size(), image.type());
  const int rows = image.rows;
  const int cols = image.cols;
  const int channels = image.channels();
  // Sums of all samples above and left of each position.
  cv::Mat_<int32_t> sums = cv::Mat_<int32_t>::zeros(rows + 1, cols + 1);
  for (int y = 0; y < rows; ++y) {
    const unsigned char* in = image.ptr<unsigned char>(y);
    // The extra zero row and column spare the window sums a special case at the edges. `rowSum`
    // restarts on each row and is added to the total above.
    int32_t rowSum = 0;
    for (int x = 0; x < cols; ++x) {
      for (int c = 0; c < channels; ++c) rowSum += *in++;
      sums(y + 1, x + 1) = sums(y, x + 1) + rowSum;
    }
  }
  for (int y = 0; y < rows; ++y) {
    const unsigned char* in = image.ptr<unsigned char>(y);
    unsigned char* out = result.ptr<unsigned char>(y);
    const int top = std::max(y - radius, 0);
    const int bottom = std::min(y + radius + 1, rows);
    for (int x = 0; x < cols; ++x) {
      const int left = std::max(x - radius, 0);
      const int right = std::min(x + radius + 1, cols);
      // Clipped windows count only the samples they hold. Below 32768 samples, area · 65536 still
      // fits 32 bits: 32767 · 65536 = 2147418112.
      const int32_t area = (bottom - top) * (right - left) * channels;
      const int32_t total = sums(bottom, right) - sums(bottom, left) - sums(top, right) +
                            sums(top, left) + area * offset;
      // The reciprocal of the mean in 16-bit fixed point, or 0 for a zero total, which cannot be
      // divided by. Nine samples of 37 give 589824 / 333 = 1771, and 37 · 1771 >> 8 = 255.
      const int32_t factor = total == 0 ? 0 : (area * 65536) / total;
      for (int c = 0; c < channels; ++c, ++in, ++out)
        *out = cv::saturate_cast<unsigned char>((int64_t{*in} * factor) >> 8);
    }
  }
  return result;
}

cv::Rect_<int> cropRect(cv::Rect_<int> a, cv::Rect_<int> b) {
  cv::Rect_<int> r;
  r.x = std::max(a.x, b.x);
  r.y = std::max(a.y, b.y);
  // Boxes that lie apart or touch make this zero or negative, which the last check turns into an
  // empty box: right edges 10 and 25 with r.x = 20 give −10.
  r.width = std::min(a.x + a.width, b.x + b.width) - r.x;
  r.height = std::min(a.y + a.height, b.y + b.height) - r.y;
  if (r.width <= 0 || r.height <= 0) r.width = r.height = 0;
  return r;
}

cv::Rect_<int> boundingRect(cv::Rect_<int> a, cv::Rect_<int> b) {
  cv::Rect_<int> r;
  r.x = std::min(a.x, b.x);
  r.y = std::min(a.y, b.y);
  r.width = std::max(a.x + a.width, b.x + b.width) - r.x;
  r.height = std::max(a.y + a.height, b.y + b.height) - r.y;
  return r;
}

cv::Rect_<int> expandRect(cv::Rect_<int> r, int d) {
  return {r.x - d, r.y - d, r.width + 2 * d, r.height + 2 * d};
}

void experimentalCopyMat(const cv::Mat& src, cv::Mat& dst) {
  if (src.size[0] != dst.size[0] || src.size[1] != dst.size[1] || src.type() != dst.type())
    throw std::runtime_error("copyMat got dst.size != src.size");
  // Rows can be copied as one block only if neither side has gaps between them; the gap bytes of a
  // view belong to its parent image.
  if (src.isContinuous() && dst.isContinuous()) {
    std::memcpy(dst.data, src.data, src.total() * src.elemSize());
    return;
  }
  const size_t rowBytes = static_cast<size_t>(src.cols) * src.elemSize();
  for (int y = 0; y < src.rows; ++y) std::memcpy(dst.ptr(y), src.ptr(y), rowBytes);
}

namespace {

// The low eight bits of the truncated value. Floats from 2³¹ up are whole
// multiples of 256, so their low bits are zero.
unsigned char lowByteOfTruncated(float v) {
  // The negated comparison also catches NaN. What passes fits a uint32_t, so the cast below is
  // defined.
  if (!(v > 0.f) || v >= 2147483648.f) return 0;
  return static_cast<unsigned char>(static_cast<uint32_t>(v) & 0xffu);
}

}  // namespace

void convert_32F_2_8U(const cv::Mat& from, cv::Mat& to) {
  if (from.empty() || from.depth() != CV_32F)
    vud::utils::rassert::failPlain("!from.empty() && from.depth() == 5", 0);
  to.create(from.rows, from.cols, CV_8UC(from.channels()));
  int rows = from.rows;
  int width = from.cols * from.channels();
  if (from.isContinuous() && to.isContinuous()) {
    width *= rows;
    rows = 1;
  }
  for (int y = 0; y < rows; ++y) {
    const float* in = from.ptr<float>(y);
    unsigned char* out = to.ptr<unsigned char>(y);
    for (int x = 0; x < width; ++x) out[x] = lowByteOfTruncated(in[x]);
  }
}

void choosePoints(const std::vector<cv::Point_<float>>& candidates, int maxCount, float minDistance,
                  std::vector<cv::Point_<float>>* chosen) {
  const size_t n = candidates.size();
  // The large start value stands for "no chosen point yet": with an empty `chosen` the first
  // candidate wins.
  std::vector<float> distance(n, 1e9f);
  for (size_t i = 0; i < n; ++i)
    for (const auto& p : *chosen)
      distance[i] = std::min(distance[i], static_cast<float>(cv::norm(candidates[i] - p)));
  if (chosen->size() >= static_cast<size_t>(maxCount)) return;
  std::vector<bool> taken(n, false);
  while (true) {
    size_t best = n;
    for (size_t i = 0; i < n; ++i)
      if (!taken[i] && (best == n || distance[i] > distance[best])) best = i;
    if (best == n || distance[best] < minDistance) return;
    chosen->push_back(candidates[best]);
    taken[best] = true;
    // Only the newest point can shorten a distance, so one pass per pick is enough.
    for (size_t j = 0; j < n; ++j)
      if (!taken[j])
        distance[j] =
            std::min(distance[j], static_cast<float>(cv::norm(candidates[j] - candidates[best])));
    if (chosen->size() >= static_cast<size_t>(maxCount)) return;
  }
}

float getMainValue(const std::vector<float>& values, float share) {
  if (values.empty()) throw std::runtime_error("getMainValue got empty vector");
  const size_t n = values.size();
  float sum = 0.f;
  for (float v : values) sum += v;
  const float mean = sum / static_cast<float>(n);
  std::vector<std::pair<float, float>> deviations;
  deviations.reserve(n);
  for (float v : values) deviations.emplace_back(std::fabs(v - mean), v);
  // At least one, at most n: 0.75 of 4 values keeps 3, while 0.1 of 4 truncates to 0 and keeps 1.
  const size_t k =
      std::min(n, std::max<size_t>(1, static_cast<size_t>(share * static_cast<float>(n))));
  std::partial_sort(deviations.begin(), deviations.begin() + static_cast<std::ptrdiff_t>(k),
                    deviations.end());
  float kept = 0.f;
  for (size_t i = 0; i < k; ++i) kept += deviations[i].second;
  return kept / static_cast<float>(k);
}

void optimaizer(int direction, float minStep, float maxStep, float minValue, float maxValue,
                float* value, float* step) {
  if (direction == 0) return;
  float s = *step;
  if (static_cast<float>(direction) * s > 0.f)
    s *= 2.f;
  else
    s *= -0.3f;
  const float sign = s > 0.f ? 1.f : (s < 0.f ? -1.f : 0.f);
  // The limits act on the magnitude and the sign is put back. With maxStep 4, a step of 4 and
  // direction 1 doubles to 8 and returns to 4; direction −1 gives −1.2.
  s = sign * std::max(std::min(std::fabs(s), maxStep), minStep);
  *step = s;
  *value = std::max(std::min(*value + s, maxValue), minValue);
}

cv::Mat drawHistogram(const std::vector<int>& values, int height) {
  // `values` must not be empty: both iterators are dereferenced.
  const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
  const int low = *lowest;
  // The added 1 keeps the divisor above zero when all values are equal.
  const int range = *highest - low + 1;
  cv::Mat picture = cv::Mat::zeros(height + 20, static_cast<int>(values.size()), CV_8UC3);
  for (size_t i = 0; i < values.size(); ++i) {
    const float relative = static_cast<float>(values[i] - low) / static_cast<float>(range);
    const int y = static_cast<int>((1.f - relative) * static_cast<float>(height - 1));
    const int x = static_cast<int>(i);
    cv::line(picture, {x, height - 1}, {x, y}, cv::Scalar(0, 0, 255), 1, cv::LINE_8);
  }
  return picture;
}

namespace {

constexpr size_t kTmpLogSize = 1000;
constexpr size_t kLogLines = 8;

// The video worker runs trackers of several streams on several threads and
// the log is read from the caller's thread: one mutex over both.
std::mutex logMutex;
char tmpLogBuf[kTmpLogSize] = {};
std::deque<std::string> allLog;

}  // namespace

void setTmpLog(const std::string& text) {
  std::lock_guard<std::mutex> lock(logMutex);
  const size_t length = std::min(text.size(), kTmpLogSize - 1);
  std::memcpy(tmpLogBuf, text.data(), length);
  tmpLogBuf[length] = '\0';
}

void pushTmpToAllLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  std::string line;
  // The terminator ends the last line as a newline would, so text without a final newline loses
  // nothing. The buffer is not cleared: pushing again adds the same lines.
  for (const char* c = tmpLogBuf;; ++c) {
    if (*c == '\n' || *c == '\0') {
      if (!line.empty()) allLog.push_back(line);
      line.clear();
      if (*c == '\0') break;
    } else if (*c == ' ') {
      if (line.empty() || line.back() != ' ') line += ' ';
    } else if (*c == '\t') {
      // Adds at least one blank, then fills up to a multiple of three: "a b" grows from 3 to 6
      // characters.
      do line += ' ';
      while (line.size() % 3 != 0);
    } else {
      line += *c;
    }
  }
  while (allLog.size() > kLogLines) allLog.pop_front();
}

std::vector<std::string> getAllLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  return {allLog.begin(), allLog.end()};
}

void wrapTrackerError(const std::exception& e) { RERROR(0x00000000, std::string("bj") + e.what()); }

}  // namespace vardotracker
