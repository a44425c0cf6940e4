// ObjectViewTransform: maps the boxes of a frame's objects into a named
// second view of the scene (a floor plan, a top view) through a plane
// homography fitted once, at construction, to calibration point pairs.
//
// Settings:
//   "view_name"            key written under each object's "views" ("top")
//   "object_class"         only objects of this class; empty: every class
//   "confidence_threshold" objects scoring below it are skipped (0)
//   "bbox_recalc_method"   how a box becomes points: "middle_of_the_bottom"
//                          (one point), "bottom" (both ends of the bottom
//                          edge), empty or "no" (the values as they are)
//   "calibration"          {"camera_points": [[x, y], ...],
//                           "view_points":   [[x, y], ...]}, at least four
//                          pairs, fitted by least squares
//
//   {"view_name": "top", "object_class": "body", "bbox_recalc_method":
//    "middle_of_the_bottom", "calibration": {"camera_points": [[0, 0], [1, 0],
//    [1, 1], [0, 1]], "view_points": [[0, 0], [100, 0], [100, 100], [0, 100]]}}
//
// Each mapped object gets "views" / view name = [x'0, y'0, x'1, y'1, ...];
// its other views stay. The method is checked on the first object mapped.
// Fields are fixed at construction: concurrent calls only read them.
#pragma once

#include <string>

#include <opencv2/core/mat.hpp>

#include "vud/data/context.h"
#include "vud/modules/processing_block.h"

namespace vud::modules {

class ObjectViewTransform : public ProcessingBlock {
 public:
  // Throws the Context lookup errors for missing or malformed calibration
  // points, and vud::utils::rassert::Error for unequal or too few pairs.
  explicit ObjectViewTransform(const vud::data::context::v2::Context& settings);
  ~ObjectViewTransform() override;

  // Maps every object of "objects" that passes the class and score filter;
  // a failure stops at that object (the ones before it are mapped).
  void operator()(vud::data::context::v2::Context& data) override;

  // Maps one object's "bbox" in place.
  virtual void transformView(vud::data::context::v2::Context& object);

 private:
  std::string viewName;
  std::string objectClass;
  double confidenceThreshold = 0;
  std::string bboxRecalcMethod;
  // The method, named once; an unknown one fails when first used.
  enum class Recipe { kMiddleOfTheBottom, kBottom, kAsIs, kUnknown } recipe = Recipe::kUnknown;
  cv::Mat homography;  // 3 x 3, CV_64F; empty when no fit was found
  double h[9] = {};    // its elements, row by row
};

}  // namespace vud::modules
