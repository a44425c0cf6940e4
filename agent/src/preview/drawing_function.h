// The drawing contract between the nodes that want something drawn on a
// stream's preview and the preview handler that draws it.
//
// A drawing function draws from values it captured by copy when it was made;
// the stream's drawing thread calls it later, possibly more than once and on
// later frames, with a private copy of the frame image (pixels of the frame
// image, before scaling) and the stream's FreeType font. The font pointer may
// be empty when no font file could be loaded: text then goes through
// drawPreviewText, which falls back to OpenCV's Hershey font. A function
// should not throw; the drawing thread survives one that does.
//
// Only a forward declaration of the FreeType class here: the FreeType header
// stays with the few files that draw text.
#pragma once

#include <functional>
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace cv {
namespace freetype {
class FreeType2;
}  // namespace freetype
}  // namespace cv

using PreviewFont = cv::Ptr<cv::freetype::FreeType2>;
using PreviewDrawingFunction = std::function<void(cv::Mat&, PreviewFont)>;

namespace preview_drawing {

// Dashes of a crop outline: 20 pixels long, one every 50 pixels.
constexpr float kDashLength = 20.0f;
constexpr float kDashPeriod = 50.0f;

// A dashed line from `from` to `to`, the last dash cut at `to`; nothing for
// a line of length 0.
void drawDashedLine(cv::Mat& image, cv::Point from, cv::Point to, const cv::Scalar& color,
                    int thickness);

// The label of a crop outline: the whole id when it fits into the rectangle
// with 20 pixels to spare each way, else its first 5 characters.
std::string cropLabel(const cv::Rect& rect, const std::string& id);

// The red dashed outline of a frame cut with its label, as the frame cropper
// asks for it.
PreviewDrawingFunction makeCropOutline(const cv::Rect& rect, const std::string& id);

// `text` with its baseline's left end at `origin`, `height` pixels high: with
// the FreeType font when there is one, else with the Hershey simplex font at
// the same height.
void drawPreviewText(cv::Mat& image, const PreviewFont& font, const std::string& text,
                     cv::Point origin, int height, const cv::Scalar& color, int thickness);

}  // namespace preview_drawing
