// How far a face moved between two frames, from corner points around its
// eyes: strong corners in small patches around the previous frame's eye
// points, followed into the new frame by pyramidal Lucas-Kanade optical flow
// on a fixed-size crop of the face area; the result is their mean
// displacement in image pixels. Stateless after construction; the FDA
// tracker owns one and calls it from its own thread.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include "image/image_t.h"
#include "keypoints/vud_key_points.h"

namespace cv {
class FastFeatureDetector;
}

namespace facetrackerscommon {

class cvOpticalFlowTracker {
 public:
  cvOpticalFlowTracker();

  // The face's shift from `previous` to `next` in image pixels; `rect` is the
  // face in `previous`. (0, 0) when no eye corner was found (then `next` is
  // not read), (10000, 10000) when none could be followed. The id is not
  // used.
  cv::Point_<float> track(const std::shared_ptr<imaget::ImageT>& previous,
                          const cv::RotatedRect& rect, const vud::fitter::VudKeyPoints& keypoints,
                          const std::shared_ptr<imaget::ImageT>& next, int id) const;

  // Up to max_eye_points corners of the patch around `centre`, strongest
  // first, in image coordinates. None when the patch (a face_size ×
  // eye_patch_scale square) is empty or does not fit into the image.
  std::vector<cv::Point_<float>> getEyeKeypoints(const cv::Mat& image, cv::Point_<float> centre,
                                                 float face_size) const;

  // The image warped by m (source to crop, bilinear, black border) into a
  // crop_size square.
  cv::Mat makeCrop(const std::shared_ptr<imaget::ImageT>& image,
                   const cv::Matx<float, 2, 3>& m) const;

  const std::shared_ptr<cv::FastFeatureDetector> detector;
  const int max_eye_points = 5;
  const int eye_patch_size = 40;
  const float eye_patch_scale = 0.15f;
  const int crop_size = 200;
  const float crop_scale = 2.0f;
  const cv::Size win_size{21, 21};
  const int max_level = 3;
};

// The 2 × 3 matrix with the row (0, 0, 1) below it, in double precision.
cv::Mat fill_matrix(const cv::Mat& t_mat);

// matrix_transform (3 × 3, or its inverse) × (x, y, 1); the third component
// is not divided out.
cv::Point_<float> ProjectPoint(cv::Point_<float> point, const cv::Mat& matrix_transform,
                               bool inverse);

}  // namespace facetrackerscommon
