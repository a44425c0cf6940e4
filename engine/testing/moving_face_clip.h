// A generated clip for the face trackers: astronaut.png on a 640 × 480 grey
// canvas, the face moving right by 3 pixels a frame for 15 frames, then
// growing by 2 % and turning by 1 degree a frame about its centre; optionally
// a uniform grey box covers the face in some frames. Every frame carries its
// exact transform from frame 0 and its box, so a test knows where any point
// of frame 0 went and what was hidden.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace engine_testing {

struct ClipFrame {
  cv::Mat image;
  // Frame-0 point → this frame's point.
  cv::Matx23d from_first;
  double scale = 1;  // relative to frame 0
  cv::Rect occluder;  // empty when nothing covers the face
};

// The astronaut's face centre in her picture, and where frame 0 puts it.
inline const cv::Point2d kClipPictureFace(224, 118);
inline const cv::Point2d kClipFirstFace(250, 220);
// A detector-like box around the face in frame 0.
inline const cv::Rect kClipFirstBox(205, 165, 90, 110);

inline std::vector<ClipFrame> movingFaceClip(const cv::Mat& astronaut, int frames = 30,
                                             double step = 3, int moving = 15, double growth = 1.02,
                                             double turn_degrees = 1) {
  std::vector<ClipFrame> clip;
  for (int t = 0; t < frames; ++t) {
    const int turned = std::max(0, t - moving);
    const cv::Point2d centre = kClipFirstFace + cv::Point2d(step * std::min(t, moving), 0);
    const double s = std::pow(growth, turned);
    const double a = turned * turn_degrees * CV_PI / 180;
    const double c = s * std::cos(a);
    const double n = s * std::sin(a);
    // Picture point p → R·S·(p − face) + centre, turning with the image axes
    // (x right, y down).
    const cv::Matx23d from_picture(c, -n,
                                   centre.x - c * kClipPictureFace.x + n * kClipPictureFace.y, n, c,
                                   centre.y - n * kClipPictureFace.x - c * kClipPictureFace.y);
    ClipFrame frame;
    cv::warpAffine(astronaut, frame.image, from_picture, cv::Size(640, 480), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar::all(128));
    const cv::Point2d shift = kClipFirstFace - kClipPictureFace;
    frame.from_first = cv::Matx23d(c, -n, from_picture(0, 2) - c * shift.x + n * shift.y,  //
                                   n, c, from_picture(1, 2) - n * shift.x - c * shift.y);
    frame.scale = s;
    clip.push_back(frame);
  }
  return clip;
}

inline cv::Point2d applyClip(const cv::Matx23d& m, cv::Point2d p) {
  return {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)};
}

// Covers the face of frames first … last (inclusive) with a uniform grey box:
// the bounding box of the frame's kClipFirstBox grown by `margin` pixels.
inline void occludeFace(std::vector<ClipFrame>& clip, int first, int last, int margin = 15,
                        cv::Scalar grey = cv::Scalar::all(128)) {
  for (int t = first; t <= last && t < static_cast<int>(clip.size()); ++t) {
    ClipFrame& frame = clip[t];
    const cv::Rect b = kClipFirstBox;
    std::vector<cv::Point2f> corners;
    for (const cv::Point2d c :
         {cv::Point2d(b.x, b.y), cv::Point2d(b.x + b.width, b.y), cv::Point2d(b.x, b.y + b.height),
          cv::Point2d(b.x + b.width, b.y + b.height)})
      corners.emplace_back(applyClip(frame.from_first, c));
    cv::Rect box = cv::boundingRect(corners);
    box =
        cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin) &
        cv::Rect(0, 0, frame.image.cols, frame.image.rows);
    frame.image(box).setTo(grey);
    frame.occluder = box;
  }
}

}  // namespace engine_testing
