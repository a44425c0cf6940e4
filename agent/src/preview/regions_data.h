// RegionsData: the regions of interest of one stream as the region preview
// draws them, parsed from the "regions" array of the node's settings:
//
//   [{"id": "door", "name": "Door",
//     "points": [{"x": 0.7, "y": 0.2}, {"x": 0.9, "y": 0.2}, {"x": 0.9, "y": 0.8}],
//     "trigger_settings": {"direction": {"x": 1, "y": 0}}}]
//
// Points are fractions of the image (0 at the left or top edge, 1 at the
// right or bottom). "name" defaults to the id; "trigger_settings" alone
// marks a region as directed, and a "direction" ("x" and "y" default to 1)
// of no length clears the mark again. Other keys (those of the region
// presence node) are ignored. Regions with one id become one region: the
// later name, the points of both in order.
//
// The region node builds one per settings fetch and shares it (shared_ptr)
// with the drawing functions of its stream. They all run on that stream's
// one drawing thread, which alone updates the derived members (pixel
// points, centres, last size): no lock.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core/types.hpp>

#include "vud/data/context.h"

struct RegionData {
  std::vector<cv::Point_<float>> normalisedPoints;  // settings order
  // Pixels of the image size last drawn; empty until the first drawing.
  std::vector<cv::Point_<int>> pixelPoints;
  // Normalised; (0, 0) until the first drawing computes it.
  cv::Point_<float> centre;
  // Normalised; (0, 0) unless the trigger settings give a direction.
  cv::Point_<float> direction;
  std::string name;
  std::string id;
  bool directed = false;

  // The stored centre, or the mean of the normalised points stored first
  // when the stored one is (still) at the origin.
  cv::Point_<float> centreOrCompute();
};

struct RegionsData {
  // Throws the reading errors of Context for a region without a string
  // "id", a non-string "name", a point without a numeric "x" or "y", or a
  // non-numeric direction.
  explicit RegionsData(const vud::data::context::v2::Context& regions);

  // Recomputes every region's pixel points when the image size differs
  // from the last one drawn; true when it did.
  bool refreshPixelPoints(int columns, int rows);

  // Unordered: its iteration order is the drawing order.
  std::unordered_map<std::string, RegionData> regions;
  int lastColumns = -1;
  int lastRows = -1;
};
