// Small helpers the head tracker's steps share: grey images in bordered
// buffers, integer rectangle operations, spaced point selection, a robust
// central value, an adaptive step search, the timing hook and the text log.
// Stateless and safe on any thread, apart from the log, which guards itself.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace vardotracker {

// A 3 × 3 single-precision copy of a 2 × 3 (or smaller) matrix with the last
// row (0, 0, 1).
cv::Mat affineToHomography(const cv::Mat_<float>& a);

// A grey image of `image`'s size. An unforced grey image is returned itself
// (shared pixels); otherwise the result is a view into a new zeroed buffer
// that is larger by `border` on every side.
cv::Mat_<unsigned char> makeGray(const cv::Mat& image, bool force, cv::Size_<int> border);

// Writes the grey values of an 8-bit BGR image into `gray`'s own pixels
// (fixed-point weights 28, 151, 77 over 256).
void copyGray(const cv::Mat& image, cv::Mat_<unsigned char> gray);

// Each sample times 256 over the mean of its (2·radius + 1)² window (clipped
// at the edges), saturated; the window's sum is raised by `offset` per
// sample. The window must hold fewer than 32768 samples.
cv::Mat normalize(const cv::Mat& image, int radius, int offset);

// The intersection; an empty one keeps its corner and has zero size.
cv::Rect_<int> cropRect(cv::Rect_<int> a, cv::Rect_<int> b);
cv::Rect_<int> boundingRect(cv::Rect_<int> a, cv::Rect_<int> b);
// Grows the box by `d` on every side (shrinks it for negative `d`).
cv::Rect_<int> expandRect(cv::Rect_<int> r, int d);

// Copies the pixel bytes into `dst`'s existing storage; both must have the
// same size and type.
void experimentalCopyMat(const cv::Mat& src, cv::Mat& dst);

// Float to 8 bits the way a plain integer cast stores it: truncated, negative
// values 0, only the low eight bits kept (300.7 becomes 44).
void convert_32F_2_8U(const cv::Mat& from, cv::Mat& to);

// Appends candidates to `chosen`, farthest first from what is chosen, while
// the farthest lies at least `minDistance` away and fewer than `maxCount`
// points are chosen.
void choosePoints(const std::vector<cv::Point_<float>>& candidates, int maxCount, float minDistance,
                  std::vector<cv::Point_<float>>* chosen);

// The mean of the `share` of the values nearest to their mean (at least one
// value, at most all of them).
float getMainValue(const std::vector<float>& values, float share);

// One step of an adaptive search: the step doubles while `direction` agrees
// with it and turns back shrunk otherwise; step and value stay in range.
void optimaizer(int direction, float minStep, float maxStep, float minValue, float maxValue,
                float* value, float* step);

// The values as red bars, one column each, in a picture height + 20 rows high.
cv::Mat drawHistogram(const std::vector<int>& values, int height);

// Rethrows a standard exception as the tracker's own error: code 0 and
// "Error 'bj" + e.what() + "'".
[[noreturn]] void wrapTrackerError(const std::exception& e);

// Brackets the tracker's timed steps; records nothing, so that a measuring
// hook can be put here without touching the callers.
inline void timeStamp(int /*point*/, bool /*start*/, std::string /*label*/, int /*unused*/) {}

// Replaces the staging text that pushTmpToAllLog reads (at most 999
// characters are kept). Nothing in the tracker writes it.
void setTmpLog(const std::string& text);
// Moves the staging text's non-empty lines, with blanks and tabs tidied, to
// the back of the log and keeps its last eight lines.
void pushTmpToAllLog();
// A copy of the log, oldest line first.
std::vector<std::string> getAllLog();

}  // namespace vardotracker
