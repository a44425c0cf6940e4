// What the human tracking block derives from a frame for the tracker: the
// body-sized box around a head, which bodies are worth a re-identification
// embedding, and the part of the picture cut out for it.
#pragma once

#include <vector>

#include <opencv2/core/types.hpp>

#include "vud/data/context.h"

namespace vud::modules::human_tracking {

// The body box that belongs to a head box [x1, y1, x2, y2] (fractions of
// the frame, four doubles): from 1.1 head widths left of the head to 2.2
// right of it, and from 0.15 head heights above its top to 6.9 below.
vud::data::context::v2::Context approximateHead(const vud::data::context::v2::Context& headBox);

// A body box in whole pixels of a `width` x `height` frame, truncated toward
// zero.
struct PixelBox {
  int x1, y1, x2, y2;
};
PixelBox pixelBox(const vud::data::context::v2::Context& bbox, int width, int height);

// Per body of `bodies` ("score" and "bbox" as doubles): whether it scores at
// least 0.44 and no other body of a comparable score (not 0.1 below it)
// covers more than 70 % of its box.
std::vector<bool> embeddingWanted(const vud::data::context::v2::Context& bodies, int width,
                                  int height);

// The rectangle cut out of a `cols` x `rows` picture for a body: a box past
// the left or top edge keeps its size (at most the picture's) and moves to
// the edge, one past the right or bottom edge is cut there, and the result
// lies inside the picture. Empty (zero size) when nothing of it is left.
cv::Rect crop(const PixelBox& box, int cols, int rows);

}  // namespace vud::modules::human_tracking
