/*
 * Checks that the key points carry what the crop type needs, turns their directions into the
 * crop's axes, has vud::crop_by_fda compute the crop-to-image matrix and warps the picture with
 * it. The checks come first, so a refused set throws before `matrix` is written.
 */
#include "preprocessing/face_alignment.h"

#include <opencv2/imgproc.hpp>

#include "image/image_t.h"
#include "vud/utils/rassert.h"

namespace vud::preprocessing_utils {

cv::Mat face_alignment(const cv::Mat& image, vud::fitter::VudKeyPoints keypoints,
                       int base_crop_size, vud::crop_by_fda::CropType crop_type, cv::Mat& matrix,
                       bool construct_fda_kps, bool antialiasing) {
  using vud::crop_by_fda::FACE_CROP_INSIGHTFACE;
  using vud::crop_by_fda::MASK_CROP;
  // 1, 2. What the crop type needs of the set.
  if (!construct_fda_kps) {
    RASSERT(keypoints.points_source == vud::fitter::VudKeyPoints::PS_FDA, 0x57d04e12);
  }
  if (crop_type != FACE_CROP_INSIGHTFACE) RASSERT(keypoints.with_points_visibility, 0x031a4502);
  if (crop_type != FACE_CROP_INSIGHTFACE && crop_type != MASK_CROP) {
    RASSERT(keypoints.with_directions, 0x428d5a98);
  }

  // 3. The key points' y grows down the image; the crop wants z up.
  cv::Point3f top(0, 0, 0), front(0, 0, 0);
  if (crop_type != FACE_CROP_INSIGHTFACE && crop_type != MASK_CROP) {
    const cv::Vec3f& t = keypoints.top_direction;
    const cv::Vec3f& f = keypoints.front_direction;
    // Swaps y and z and negates the old y: an upright top (0, -1, 0) becomes (0, 0, 1), and a
    // front of (0, 0, -1) becomes (0, -1, 0).
    top = {t[0], t[2], -t[1]};
    front = {f[0], f[2], -f[1]};
  }

  // 4. Points and visibilities.
  std::vector<cv::Point2f> points;
  std::vector<float> visibility;
  points.reserve(keypoints.points.size());
  visibility.reserve(keypoints.points.size());
  for (const auto& p : keypoints.points) {
    points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    // Keeps both lists the same length and order. The zeros can arise only for the five-point
    // crop, since the other types were refused above without visibilities.
    visibility.push_back(keypoints.with_points_visibility ? p.visibility_score : 0.f);
  }

  // 5. The matrix.
  const cv::Matx<float, 2, 3> m = vud::crop_by_fda::make_crop2image_by_points_directions_visibility(
      points, visibility, top, front, base_crop_size, 0, crop_type, construct_fda_kps);
  // Float to double is exact, so the caller gets the very values the warp below uses.
  cv::Mat(m).convertTo(matrix, CV_64F);

  // 6. The warp, by the inverse map with a black border.
  const auto wrapped = imaget::ImageT::makeFromMat(image, false, true);
  const auto crop = imaget::ImageT::warpAffine(
      false, wrapped, m, cv::Size(base_crop_size, base_crop_size), antialiasing,
      cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
  return crop->getOriginal();
}

}  // namespace vud::preprocessing_utils
