// Drawing one face of the faces preview: where it stands and how large it is
// (from the engine sample's landmarks), its marker of four corner brackets
// and its text block. Used by the faces preview node's drawing functions on
// the preview's drawing thread; a drawing draws only from its own copies.
//
// Marker: green for a face that matched a person, red for one that matched
// nobody; a face in a region alternates that colour with cyan along every
// stroke; a weak face's strokes overrun the corners; a face with attention
// gets a second marker 1.07 times as large. Text block, left edge 1.1 radii
// right of the centre, top one radius above it: the person's UUID lines
// (quietness 0 and 1), then (quietness 0 only) gender and age, emotion,
// quality, angular conformity and head angles.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "deze/raw_sample.h"
#include "preview/drawing_function.h"
#include "preview/faces_preview_record.h"

class CroppNormalizer;

namespace faces_preview {

const cv::Scalar kMatched(0, 255, 0, 0);
const cv::Scalar kNobody(0, 0, 255, 0);
const cv::Scalar kInRegion(255, 255, 0, 0);
const cv::Scalar kWhite(255, 255, 255, 255);
const cv::Scalar kGrey(192, 192, 192, 192);
const cv::Scalar kOutline(0, 0, 0, 0);

constexpr double kAttentionScale = 1.07;

// Centre and radius of a face in pixels of the image the engine processed.
struct FacePlace {
  cv::Point2f centre{0, 0};
  float radius = 0;
};

// The mean of the landmarks, and 1.5 times their mean distance from it in
// the image plane; (0, 0) and 0 without landmarks.
FacePlace facePlace(const std::vector<deze::RawSample::Point>& landmarks);

// The four corner brackets around `centre`: at each corner a vertical and a
// horizontal stroke from `to` to `from` times the half-size away from the
// centre. One colour: plain strokes; more: each stroke alternates them.
void drawBbox(cv::Mat& image, cv::Point2f centre, float halfWidth, float halfHeight, float from,
              float to, const std::vector<cv::Scalar>& colours);

// `p1` to `p2` in ten pieces of a tenth of its length each, the colours in
// turn starting with the first at `p1`; nothing for a zero length.
void drawDashedLine(cv::Mat& image, cv::Point2f p1, cv::Point2f p2,
                    const std::vector<cv::Scalar>& colours);

// The height one line of text at `scale` takes: 16 * scale + 6.
float lineHeight(float scale);

// `text` at `origin` (its top left with the FreeType font), in `colour` with
// a thin black second pass, 15.4 * scale pixels high; returns lineHeight.
// Without a font the Hershey font stands in at the same place and height.
float puttext(cv::Mat& image, const PreviewFont& font, const std::string& text, cv::Point2f origin,
              const cv::Scalar& colour, float scale);

struct TextLine {
  std::string text;
  cv::Point2f origin;
  cv::Scalar colour;
  float scale = 1;
};

// The text block of `face` as it will be drawn, line by line.
std::vector<TextLine> faceInfoLines(cv::Point2f centre, int32_t quietness, const FaceData& face,
                                    float radius, float qualityThreshold);

// Puts faceInfoLines on the image.
void drawFaceInfo(cv::Mat& image, cv::Point2f centre, int32_t quietness, const FaceData& face,
                  const PreviewFont& font, float radius, float qualityThreshold);

// Reports drawing failures through `sink`, at most once per `interval`;
// callable from any thread.
class FailureReport {
 public:
  using Sink = std::function<void(const std::string&)>;
  explicit FailureReport(Sink sink,
                         std::chrono::steady_clock::duration interval = std::chrono::minutes(1));
  void report(const std::string& text);

 private:
  std::mutex mutex;
  const Sink sink;
  const std::chrono::steady_clock::duration interval;
  bool reported = false;
  std::chrono::steady_clock::time_point last;
};

// One face: its place from the sample's landmarks (the centre moved by the
// normaliser's module crop), its marker and its text block. A face whose
// landmarks cannot be had, or whose drawing fails, is skipped and reported
// to `report` (may be null); returns whether the face was drawn. Never
// throws.
bool drawFace(cv::Mat& image, const PreviewFont& font, const FaceData& face,
              const CroppNormalizer& normalizer, int32_t quietness, float qualityThreshold,
              FailureReport* report);

}  // namespace faces_preview
