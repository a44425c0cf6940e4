// Frames of the face trackers' benches: `count` copies of the astronaut's
// face in a square grid on a grey frame, moved sideways between frames.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace face_grid {

// Where `count` faces sit on a frame of `size`: the centres of a square
// grid's cells, and the scale that fits the astronaut's face into a cell.
struct Grid {
  Grid(int count, cv::Size size) {
    const int side = static_cast<int>(std::lround(std::sqrt(count)));
    const cv::Size cell(size.width / side, size.height / side);
    scale = std::min(1.0f, static_cast<float>(cell.height) / 150);
    for (int k = 0; k < count; ++k)
      centres.emplace_back((k % side + 0.5f) * cell.width, (k / side + 0.5f) * cell.height);
  }
  std::vector<cv::Point2f> centres;
  float scale = 1;
};

// The grid's faces moved right by `shift` pixels, on grey.
inline cv::Mat gridFrame(const cv::Mat& picture, const Grid& grid, cv::Size size, float shift) {
  cv::Mat canvas(size, CV_8UC3, cv::Scalar::all(128));
  cv::Mat face;
  const float s = grid.scale;
  // The picture's face area, 160 × 160 about its centre (224, 118).
  cv::resize(picture(cv::Rect(144, 38, 160, 160)), face, {}, s, s, cv::INTER_AREA);
  for (const cv::Point2f& c : grid.centres) {
    const cv::Rect at(cv::Point(static_cast<int>(std::lround(c.x + shift)) - face.cols / 2,
                                static_cast<int>(std::lround(c.y)) - face.rows / 2),
                      face.size());
    const cv::Rect inside = at & cv::Rect({}, size);
    face(inside - at.tl()).copyTo(canvas(inside));
  }
  return canvas;
}

// Face side as fitted boxes have it (the astronaut's 110-pixel face).
inline cv::Rect faceBox(cv::Point2f centre, float scale) {
  const float w = 90 * scale, h = 110 * scale;
  return {static_cast<int>(centre.x - w / 2), static_cast<int>(centre.y - h / 2),
          static_cast<int>(w), static_cast<int>(h)};
}

}  // namespace face_grid
