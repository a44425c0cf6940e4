// The LBF landmark fitter: 29 or 68 landmarks by random forests on local
// binary features and a per-stage linear regression, in a rotated face
// rectangle or the rectangle implied by two eye centres, with a head
// rotation from eight 3-D model points. No network: the model reads single
// pixels of the image view that is already available (grey, RGB or BGR).
//
// Model file (little-endian): start label 0xf7878b10; the model block
// (fitters/lbf_fitter_impl.h); the tracker's mean shape (a count equal to
// the landmark count, then x, y pairs in the unit square); the landmark
// count again; 4, 4 and a 4 × 4 float matrix that turns a caller's box
// (x, y, w, h) into the box the model was trained on; end label 0xf7878b11.
//
// Immutable after construction: any number of threads may fit with one
// fitter at once. Failed checks throw vud::utils::rassert::Error with code 0
// unless said otherwise.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "fitters/fitter.h"
#include "fitters/lbf_fitter_impl.h"

namespace vud::fitter {

class LbfFitter : public IFitter {
 public:
  // A fitted shape: points in image pixels, a pose whose x, y is the 29-
  // point layout's point 7 (angles in radians) and the rectangle the fit
  // was given.
  class Shape : public FlatShape {
   public:
    using FlatShape::FlatShape;

    // The points, then the two eye centres: 70 key points of PS_LBF68 or 31
    // of PS_LBF29; another count fails.
    VudKeyPoints getKeyPoints() const override;
    // For 29 or 68 points.
    void getEyes(cv::Point2f& left, cv::Point2f& right) const override;

   private:
    friend class LbfFitter;
  };

  static constexpr int fitter_start_label = static_cast<int>(0xf7878b10u);
  static constexpr int fitter_end_label = static_cast<int>(0xf7878b11u);

  // Loads a model file; a file that is refused leaves no fitter. The
  // tracker's mean shape must pass lbfutils::checkStoredShape (named
  // "meanShapeForTracker").
  explicit LbfFitter(std::string path);

  void save(std::ofstream& out) const;

  using IFitter::fit;
  // Fits in the rectangle's upright box turned by the box transform; the
  // start shape is turned by the rectangle's angle. `scale` is not used.
  // A null image fails with 0x51769feb.
  ShapePtr fit(const ImagePtr& image, float scale, const cv::RotatedRect& rect) const override;
  // Fits in the rectangle that the mean shape gives two eye centres; the
  // box transform is not applied. A null image fails with 0x8e9a74f2.
  ShapePtr fit(const ImagePtr& image, float scale, const cv::Point2f& left_eye,
               const cv::Point2f& right_eye) const override;
  // The mean shape in the unit square, rectangle (0.5, 0.5) 1 × 1.
  ShapePtr getMeanShape() const override;
  FITTER_ID getID() const override { return FITTER_LBF; }

  // The pose from the shape's points; zero for a count other than 29 or 68.
  void runPOSIT(Shape& shape) const;

  const LbfFitterImpl& model() const { return lbffitter; }
  const cv::Mat& boxMatrix() const { return boxTransform; }

 private:
  ShapePtr fitInBox(const cv::Mat& view, int kind, const lbftypes::bbox_t& box,
                    const cv::RotatedRect& rect) const;

  LbfFitterImpl lbffitter;
  std::vector<cv::Point2f> meanShapeForTracker;
  // 4 × 4 CV_32F.
  cv::Mat boxTransform;
};

}  // namespace vud::fitter
