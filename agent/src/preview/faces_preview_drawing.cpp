/*
 * One face becomes a marker and a text block on the image. drawFace takes the landmarks from the
 * sample, facePlace reduces them to a centre and a radius, and the normaliser moves the centre.
 * The brackets are drawn first, plain or dashed, and the text after them; faceInfoLines only lays
 * the lines out, and puttext paints them. Failures end in drawFace, which hands them to a
 * FailureReport if it was given one.
 */
#include "preview/faces_preview_drawing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <utility>

#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

#include "crop_helpers.h"

namespace faces_preview {

namespace {

constexpr int kStrokeThickness = 2;
constexpr int kTextThickness = 5;
constexpr int kOutlineThickness = 1;
constexpr float kEmotionScoreOffset = 100;

// Nearest integer, ties to even.
cv::Point rounded(cv::Point2f p) {
  return cv::Point(static_cast<int>(std::lrint(p.x)), static_cast<int>(std::lrint(p.y)));
}

cv::Point2f along(cv::Point2f p1, cv::Point2f p2, float fraction) {
  return p1 + (p2 - p1) * fraction;
}

void stroke(cv::Mat& image, cv::Point2f p1, cv::Point2f p2,
            const std::vector<cv::Scalar>& colours) {
  if (colours.size() == 1) {
    cv::line(image, rounded(p1), rounded(p2), colours.front(), kStrokeThickness, cv::LINE_4);
  } else {
    drawDashedLine(image, p1, p2, colours);
  }
}

// printf's conversions of one number, as the text block writes them.
std::string printed(const char* format, double value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof(buffer), format, value);
  // snprintf returns the length it wanted, which can exceed the buffer, so the length is cut to
  // what was written. The largest float takes 46 characters with %f, 47 with a sign, and fits.
  return n < 0 ? std::string() : std::string(buffer, std::min<std::size_t>(n, sizeof(buffer) - 1));
}
std::string plain(float value) { return printed("%f", static_cast<double>(value)); }
std::string oneDecimal(float value) { return printed("%.1f", static_cast<double>(value)); }
// Gives 34.6 for 34.56 and 1.23e+03 for 1234.
std::string threeDigits(float value) { return printed("%.3g", static_cast<double>(value)); }
std::string percent(float fraction) {
  return printed("%3.1f%%", static_cast<double>(fraction * 100));
}

void putOnce(cv::Mat& image, const PreviewFont& font, const std::string& text, cv::Point origin,
             int height, const cv::Scalar& colour, int thickness) {
  if (font) {
    font->putText(image, text, origin, height, colour, thickness, cv::LINE_4, false);
    return;
  }
  // The Hershey font's origin is its baseline: one line lower stands where
  // the FreeType text would.
  preview_drawing::drawPreviewText(image, font, text, origin + cv::Point(0, height), height, colour,
                                   thickness);
}

}  // namespace

FacePlace facePlace(const std::vector<deze::RawSample::Point>& landmarks) {
  FacePlace place;
  if (landmarks.empty()) return place;
  // The early return keeps n above 0. Example: (0, 0), (2, 0), (0, 2) and (2, 2) give the centre
  // (1, 1) and distances of 1.414 each; their sum 5.657 times 1.5 / 4 is a radius of 2.12.
  const double n = static_cast<double>(landmarks.size());
  double sumX = 0;
  double sumY = 0;
  for (const auto& p : landmarks) {
    sumX += p.x;
    sumY += p.y;
  }
  place.centre = cv::Point2f(static_cast<float>(sumX / n), static_cast<float>(sumY / n));
  float distances = 0;
  for (const auto& p : landmarks) {
    const double dx = static_cast<double>(p.x) - place.centre.x;
    const double dy = static_cast<double>(p.y) - place.centre.y;
    distances += static_cast<float>(std::sqrt(dx * dx + dy * dy));
  }
  place.radius = static_cast<float>(distances * (1.5 / n));
  return place;
}

// With centre (100, 100), half-sizes of 40, `from` 0.5 and `to` 1, the lower right corner gets a
// vertical stroke at x = 140 from y = 140 to y = 120. Strokes start at their outer end, so a
// dashed one has its first colour there.
void drawBbox(cv::Mat& image, cv::Point2f centre, float halfWidth, float halfHeight, float from,
              float to, const std::vector<cv::Scalar>& colours) {
  if (colours.empty()) return;
  for (const float i : {-1.0f, 1.0f}) {
    for (const float j : {-1.0f, 1.0f}) {
      const float x = centre.x + i * halfWidth;
      const float y = centre.y + j * halfHeight;
      stroke(image, cv::Point2f(x, centre.y + j * halfHeight * to),
             cv::Point2f(x, centre.y + j * halfHeight * from), colours);
      stroke(image, cv::Point2f(centre.x + i * halfWidth * to, y),
             cv::Point2f(centre.x + i * halfWidth * from, y), colours);
    }
  }
}

void drawDashedLine(cv::Mat& image, cv::Point2f p1, cv::Point2f p2,
                    const std::vector<cv::Scalar>& colours) {
  if (colours.empty()) return;
  const float d = static_cast<float>(cv::norm(p1 - p2));
  if (d == 0.0f) return;
  const float step = 0.1f * d;
  std::size_t k = 0;
  for (float a = 0; a < d; a += step) {
    // The summed steps carry rounding errors, so a computed end could pass p2; the piece then ends
    // at p2 itself.
    const cv::Point2f end = a + step > d ? p2 : along(p1, p2, (a + step) / d);
    cv::line(image, rounded(along(p1, p2, a / d)), rounded(end), colours[k], kStrokeThickness,
             cv::LINE_8);
    k = (k + 1) % colours.size();
  }
}

// Scale 1 gives 22 and scale 0.75 gives 18, against text heights of 15 and 11 pixels in puttext,
// which leaves 7 pixels between lines.
float lineHeight(float scale) { return 16.0f * scale + 6.0f; }

float puttext(cv::Mat& image, const PreviewFont& font, const std::string& text, cv::Point2f origin,
              const cv::Scalar& colour, float scale) {
  const int height = static_cast<int>(15.4 * scale);
  const cv::Point at = rounded(origin);
  // The thick coloured pass must come first; drawn second, it would cover the thin black one.
  putOnce(image, font, text, at, height, colour, kTextThickness);
  putOnce(image, font, text, at, height, kOutline, kOutlineThickness);
  return lineHeight(scale);
}

std::vector<TextLine> faceInfoLines(cv::Point2f centre, int32_t quietness, const FaceData& face,
                                    float radius, float qualityThreshold) {
  std::vector<TextLine> lines;
  const auto x = static_cast<float>(centre.x + 1.1 * radius);
  float y = centre.y - radius;
  // Each call writes at the current y and then moves it down, so the order of the calls is the
  // order on the image. For centre (200, 150) and radius 50 the block starts at (255, 100), and a
  // line of scale 1 puts the next at y = 122.
  auto add = [&](std::string text, const cv::Scalar& colour, float scale) {
    lines.push_back(TextLine{std::move(text), cv::Point2f(x, y), colour, scale});
    y += lineHeight(scale);
  };

  // Quietness 0 or less gives the whole block, 1 only the UUID lines, 2 or more nothing.
  if (!face.personUuid.empty() && quietness <= 1) {
    std::istringstream uuid(face.personUuid);
    for (std::string line; std::getline(uuid, line);) add(line, kWhite, 1);
  }
  if (quietness >= 1) return lines;
  if (!face.ageGroup.empty()) {
    add(face.gender, kWhite, 1);
    add("Age: " + face.ageGroup + " Years: " + threeDigits(face.ageYears), kWhite, 1);
  }
  if (!face.emotion.empty()) {
    // The emotion and its score share one row, so both are pushed directly and y moves once; add
    // would put the score a line lower.
    lines.push_back(TextLine{face.emotion, cv::Point2f(x, y), kWhite, 1});
    lines.push_back(TextLine{percent(face.emotionConfidence),
                             cv::Point2f(x + kEmotionScoreOffset, y), kWhite, 1});
    y += lineHeight(1);
  }
  // A quality of -1e9 or less counts as absent and writes no line. One equal to the threshold is
  // grey, as only a larger one is white.
  if (face.quality > -1e9f) {
    add("Quality: " + plain(face.quality), qualityThreshold < face.quality ? kWhite : kGrey, 0.75f);
  }
  // A negative conformity writes no line of its own, yet it still makes the angles line white,
  // since it is below 1.
  const cv::Scalar& conformityColour = face.angularConformity < 1 ? kWhite : kGrey;
  if (face.angularConformity >= 0) {
    add("Angular conformity: " + plain(face.angularConformity), conformityColour, 0.75f);
  }
  add("Angles (yaw:" + oneDecimal(face.yaw) + ", pitch: " + oneDecimal(face.pitch) +
          ", roll: " + oneDecimal(face.roll) + ")",
      conformityColour, 0.75f);
  return lines;
}

void drawFaceInfo(cv::Mat& image, cv::Point2f centre, int32_t quietness, const FaceData& face,
                  const PreviewFont& font, float radius, float qualityThreshold) {
  for (const TextLine& line : faceInfoLines(centre, quietness, face, radius, qualityThreshold)) {
    puttext(image, font, line.text, line.origin, line.colour, line.scale);
  }
}

FailureReport::FailureReport(Sink sink, std::chrono::steady_clock::duration interval)
    : sink(std::move(sink)), interval(interval) {}

void FailureReport::report(const std::string& text) {
  // The lock is held while the sink runs, so other reporting threads wait for it, and the sink
  // must not call report on the same object.
  std::lock_guard<std::mutex> lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (reported && now - last < interval) return;
  // The time is noted before the sink is called, so a sink that throws uses up the interval too.
  // With an interval of one minute, of failures at 0, 30 and 61 seconds the first and the third
  // are passed on.
  reported = true;
  last = now;
  if (!sink) return;
  try {
    sink(text);
  } catch (...) {
    // A report must not take the drawing down.
  }
}

bool drawFace(cv::Mat& image, const PreviewFont& font, const FaceData& face,
              const CroppNormalizer& normalizer, int32_t quietness, float qualityThreshold,
              FailureReport* report) {
  auto failed = [report](const std::string& text) {
    if (report != nullptr) report->report(text);
    return false;
  };
  try {
    std::vector<deze::RawSample::Point> landmarks;
    try {
      landmarks = face.sample->getLandmarks();
    } catch (const deze::Error& e) {
      return failed(std::string("the landmarks of a face failed: ") + e.what());
    }
    FacePlace place = facePlace(landmarks);
    normalizer.normalizeFaceCenter(place.centre);

    std::vector<cv::Scalar> colours{face.matched() ? kMatched : kNobody};
    if (face.inRegion) colours.push_back(kInRegion);
    const double weak = face.weak ? 1 : 0;
    // Strokes run from 0.5 to 1 times the radius, or from 0.75 to 1.25 for a weak face: the same
    // length, moved outwards.
    const auto from = static_cast<float>(0.5 + 0.25 * weak);
    const auto to = static_cast<float>(1.0 + 0.25 * weak);
    drawBbox(image, place.centre, place.radius, place.radius, from, to, colours);
    if (face.attention) {
      const auto outer = static_cast<float>(kAttentionScale * place.radius);
      drawBbox(image, place.centre, outer, outer, from, to, colours);
    }
    drawFaceInfo(image, place.centre, quietness, face, font, place.radius, qualityThreshold);
    return true;
  } catch (const std::exception& e) {
    // Whatever was drawn before the exception stays on the image, although the result is false.
    return failed(std::string("drawing a face failed: ") + e.what());
  } catch (...) {
    return failed("drawing a face failed");
  }
}

}  // namespace faces_preview
