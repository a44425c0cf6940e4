// The one interface behind which every landmark fitter of the engine sits,
// the fitted shape it returns, and the parameter record of the network
// fitters. Capturers, detectors, trackers and estimators hold fitters
// through shared pointers to IFitter and read results only through IShape
// and VudKeyPoints.
//
// Fitters and shapes are immutable after construction; every operation is
// const, so any number of threads may fit with one fitter unless the
// concrete class says otherwise. A shape owns copies of all its data and
// outlives its fitter.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

#include "keypoints/vud_key_points.h"
#include "vud/data/context.h"

namespace imaget {
class ImageT;
}

namespace vud::fitter {

// The description of one network fitter model (the CNN fitter's FDA and
// mesh models, the iris fitter's model).
struct FitterParams {
  int points_count = 0;
  // The network input is square: cnn_input_size × cnn_input_size.
  int cnn_input_size = 0;
  int cnn_input_channels = 0;
  int cnn_output_channels = 0;
  // A map of per-model keys.
  vud::data::context::v2::Context additional_params;
  // Network-input pixels onto which the larger side of the face rectangle
  // is mapped; -1 until a model fills it.
  float input_rr_size = -1.0f;

  // The model tables (the records' fill_params) built so far in this
  // process; for tests and diagnostics.
  static int64_t built_tables();

 protected:
  static void count_built_tables();
};

// The "mean_points" table of a network fitter model: per point, its
// reference positions in the network input (for the FDA and mesh models:
// 0 a frontal face, 1 and 2 the head turned to either side).
using MeanPoints = std::vector<std::vector<cv::Point2f>>;

class IShape {
 public:
  // Angles in radians; which reference position x, y, z are is the
  // fitter's to say (image pixels with z = 0 for the LBF and CNN fitters).
  struct Pose {
    float x = 0;
    float y = 0;
    float z = 0;
    float roll = 0;
    float yaw = 0;
    float pitch = 0;
  };

  virtual ~IShape();

  // The points with the fitter's point source and whatever visibilities and
  // directions the fitter produced.
  virtual VudKeyPoints getKeyPoints() const = 0;
  // z is 0 where the fitter has no depth.
  virtual std::vector<cv::Point3f> getPoints3D() const = 0;
  virtual std::vector<cv::Point2f> getPoints() const = 0;
  // Fails for a shape without eye centres.
  virtual void getEyes(cv::Point2f& left, cv::Point2f& right) const = 0;
  virtual Pose getPose() const = 0;
  // The rotated rectangle (angle in degrees) the shape was fitted in.
  virtual cv::RotatedRect getRRect() const = 0;
};

// The shape of a fitter without depth: image points (z 0 in 3D), the pose
// and the rectangle of the fit. Each fitter says which key points and eyes
// its points make.
class FlatShape : public IShape {
 public:
  FlatShape(std::vector<cv::Point2f> points, const Pose& pose, const cv::RotatedRect& rrect)
      : _points(std::move(points)), _pose(pose), _rrect(rrect) {}

  std::vector<cv::Point3f> getPoints3D() const override;
  std::vector<cv::Point2f> getPoints() const override { return _points; }
  Pose getPose() const override { return _pose; }
  cv::RotatedRect getRRect() const override { return _rrect; }

 protected:
  std::vector<cv::Point2f> _points;
  Pose _pose;
  cv::RotatedRect _rrect;
};

class IFitter {
 public:
  enum FITTER_ID : int32_t {
    FITTER_ESR = -2,
    FITTER_LBF = -1,
    FITTER_FDA = 0,
    FITTER_MESH = 1,
    FITTER_IRIS = 2,
    // The ids of the network fitters are 0 <= id < FITTER_IDS_COUNT.
    FITTER_IDS_COUNT = 3,
  };

  using ImagePtr = std::shared_ptr<imaget::ImageT>;
  using ShapePtr = std::shared_ptr<IShape>;

  virtual ~IFitter();

  // `scale` hints at the image's scale for fitters that use it; rectangle
  // angles are degrees.

  // Default: the rotated rectangle of the same centre and size at angle 0,
  // with the key points.
  virtual ShapePtr fit(const ImagePtr& image, float scale, const cv::Rect& rect,
                       VudKeyPoints key_points) const;
  virtual ShapePtr fit(const ImagePtr& image, float scale, const cv::RotatedRect& rect) const = 0;
  // Default: ignores the key points.
  virtual ShapePtr fit(const ImagePtr& image, float scale, const cv::RotatedRect& rect,
                       VudKeyPoints key_points) const;
  virtual ShapePtr fit(const ImagePtr& image, float scale, const cv::Point2f& left_eye,
                       const cv::Point2f& right_eye) const = 0;
  virtual ShapePtr getMeanShape() const = 0;
  virtual FITTER_ID getID() const = 0;
};

}  // namespace vud::fitter
