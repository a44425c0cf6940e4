// The explicit-shape-regression landmark fitter: a cascade of stages of
// random ferns moves a mean shape of landmarks (each with an occlusion
// value) onto the face in an upright, scaled crop; the moves of a fern are
// weighted by how visible its face region is. With a focal length the head
// pose comes from the model's rigid 3-D points (fitters/posit.h).
//
// Immutable after construction: any number of threads may fit with one
// fitter at once; every fit keeps its working state (crop, shape, random
// generator) local, and samples outside the crop take values from a
// generator restarted on every call, so a fit is deterministic.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "fitters/esr_data.h"
#include "fitters/fitter.h"
#include "fitters/posit.h"

namespace vud::fitter {

class EsrFitter : public IFitter {
 public:
  // Points in image pixels; the pose is the model's translation in camera
  // coordinates and its angles in radians, zero without a focal length.
  class Shape : public FlatShape {
   public:
    using FlatShape::FlatShape;

    // Key points of PS_ESR; the ESR layout's count of points.
    VudKeyPoints getKeyPoints() const override;
    void getEyes(cv::Point2f& left, cv::Point2f& right) const override;
  };

  // Loads a model file; a refused file writes "IO Exception: " and the
  // reason to standard error and throws 0x727ff182.
  explicit EsrFitter(std::string esr_database);

  using IFitter::fit;
  // `focal`: the camera's focal length in pixels; no pose unless above 0.
  // A null image fails with 0xbbf34f1c, a rectangle width that is not
  // finite and above 0 with code 0.
  ShapePtr fit(const ImagePtr& image, float focal, const cv::RotatedRect& rect) const override;
  // Fits in the square of side 2.5 eye distances below the eyes' middle.
  ShapePtr fit(const ImagePtr& image, float focal, const cv::Point2f& left_eye,
               const cv::Point2f& right_eye) const override;
  // The stored mean shape around (0, 0), rectangle of side face_size.
  ShapePtr getMeanShape() const override;
  FITTER_ID getID() const override { return FITTER_ESR; }

  // The rectangle fit with the generator started at `start`; for tests.
  ShapePtr fitSeeded(const ImagePtr& image, float focal, const cv::RotatedRect& rect,
                     const esr::random_func::RandomFunc& start) const;

  const esr::ESRData& model() const { return _esr_data; }
  const esr::POSIT& posit() const { return _posit; }

 private:
  esr::ESRData _esr_data;
  esr::POSIT _posit;
};

}  // namespace vud::fitter
