// The iris fitter: for each eye of a face whose key points are known, 5
// iris points and 15 eye-contour points. It aligns the face into a 300 × 300
// crop by its key points, cuts a square of at most 135 pixels around each
// eye centre, runs a 64 × 64 colour network on each eye crop and maps the
// points back into the image: 40 points, block 0 for FF_LEFT_EYE and block
// 1 for FF_RIGHT_EYE, each the 5 iris points (centre first) then the 15
// contour points. A block whose eye is missing, not visible enough
// (visibility below 0.3) or outside the face crop stays at (0, 0, 0). The
// rectangle and the pose given to a fit are not used; a key-point set face
// alignment cannot convert (not 21, 31, 47, 101 or 470 points, the empty
// set of the rectangle and two-eye overloads included) ends the fit with
// face alignment's error.
//
// The model file is a runtime container keyed with the block
// "landmark_fitter[2]" of the model key table, checked against the expected
// mini_hash of the fitters' table. Networks are shared between fitters whose
// keys match (same id and path, load settings that may share a network)
// through a process-wide cache.
//
// One fit at a time per fitter: its float allocator is not locked. Callers
// that share a fitter between threads serialise its fits; different
// fitters may fit at once.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "cnn/data.h"
#include "cnn/module.h"
#include "fitters/fitter.h"
#include "keypoints/vud_key_points.h"
#include "util/cached_loader.h"

namespace vud::fitter {

class IrisFitter : public IFitter {
 public:
  // The cache key: equal when id and path are equal and the load settings
  // may share a network (vud::cnn::utils::mayShareNetwork).
  struct FitterCnnLoadParams {
    FITTER_ID id = FITTER_IRIS;
    std::string path;
    vud::cnn::LoadCNNParams params;

    bool operator==(const FitterCnnLoadParams& other) const;
  };

  class Shape : public IShape {
   public:
    // The point count must be the id's points_count (0x2f0a9669).
    Shape(const std::vector<cv::Point3f>& points, FITTER_ID id);

    // The iris key-point set (PS_IRIS) without visibilities.
    VudKeyPoints getKeyPoints() const override;
    std::vector<cv::Point3f> getPoints3D() const override { return points3d; }
    std::vector<cv::Point2f> getPoints() const override { return points2d; }
    // Points 0 and 20, the iris centres.
    void getEyes(cv::Point2f& left, cv::Point2f& right) const override;
    // All zero.
    Pose getPose() const override { return Pose(); }
    cv::RotatedRect getRRect() const override { return cv::RotatedRect({0, 0}, {0, 0}, 0); }

    const std::vector<cv::Point2f> points2d;
    const std::vector<cv::Point3f> points3d;
    const FITTER_ID id;
  };

  static constexpr int kFaceCropSize = 300;
  static constexpr int kEyesCount = 2;
  // Eyes less visible than this are not fitted.
  static constexpr float kMinEyeVisibility = 0.3f;
  // The largest eye region in the face crop.
  static constexpr float kMaxEyeRegion = 135.0f;

  // Loads or shares the network and checks its sizes against the iris
  // parameters. antialias is handed to face alignment's warp.
  IrisFitter(FITTER_ID id, const std::string& path, const vud::cnn::LoadCNNParams& params,
             bool antialias);

  using IFitter::fit;
  // scale is ignored by every overload.
  ShapePtr fit(const ImagePtr& image, float scale, const cv::RotatedRect& rect) const override;
  ShapePtr fit(const ImagePtr& image, float scale, const cv::RotatedRect& rect,
               VudKeyPoints key_points) const override;
  // The face rectangle of the two eyes, without key points.
  ShapePtr fit(const ImagePtr& image, float scale, const cv::Point2f& left_eye,
               const cv::Point2f& right_eye) const override;
  // Empty: the fitter has no mean shape.
  ShapePtr getMeanShape() const override { return nullptr; }
  FITTER_ID getID() const override { return id; }

  // The fit proper; rr and pose are ignored.
  std::shared_ptr<Shape> fit_impl(const ImagePtr& image, const cv::RotatedRect& rr,
                                  const VudKeyPoints& key_points, const IShape::Pose& pose) const;
  // The 64 × 64 crop around `eye` (face-crop pixels) of the 300 × 300 face
  // crop, and in `transform` the 3 × 3 matrix from eye-crop to face-crop
  // pixels. Empty when the region would be narrower than one pixel (an eye
  // within half a pixel of the border).
  cv::Mat getEyeCrop(const VudKeyPoints::VudPoint& eye, const cv::Mat& face_crop,
                     cv::Mat& transform) const;

  // The network, shared with the other fitters of an equal key.
  const vud::cnn::Module& network() const { return the_cnn; }

  // Reads and checks the network; the cache's loader.
  static std::shared_ptr<vud::cnn::Module> load_fitter_cnn(const FitterCnnLoadParams& params);
  // The iris parameters; other ids fail (0x46389452).
  static FitterParams get_fitter_params(FITTER_ID id);

  using Cache =
      vud::utils::CachedLoader<vud::cnn::Module, FitterCnnLoadParams, &IrisFitter::load_fitter_cnn>;

 private:
  // Contour point k of the network goes to contour slot eye_contour_order[k].
  static constexpr std::array<int, 15> eye_contour_order = {0, 1,  2,  3,  4,  5,  6, 7,
                                                            8, 14, 13, 12, 11, 10, 9};

  // Buffers of the network data, kept between fits.
  mutable vud::cnn::FloatsAllocator allocator;
  FITTER_ID id;
  Cache cache_user;
  const vud::cnn::Module& the_cnn;
  FitterParams fitter_params;
  bool antialias;
};

}  // namespace vud::fitter
