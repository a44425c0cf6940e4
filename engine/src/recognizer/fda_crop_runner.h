// The first stage of the recognition methods that align faces by
// landmarks: whatever key points a sample carries become the 21 FDA points
// with head directions and visibilities (re-fitted by the FDA fitter when
// something is missing), a crop of the runner's type is warped out of the
// image into the input blob, and the method's main network runs on it.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/core/cvstd_wrapper.hpp>
#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include "cnn/data.h"
#include "keypoints/vud_key_points.h"
#include "preprocessing/crop_by_fda.h"

namespace imaget {
class ImageT;
}  // namespace imaget

namespace vud::fitter {
class CNNFitter;
}  // namespace vud::fitter

namespace deze::facerec::util {
class CNNLoader;
}  // namespace deze::facerec::util

namespace deze::facerec::cnnrimpl::crop_by_fda {

// The 2x3 matrix that maps pixels of the S x S crop frame to image pixels
// (for a warp with the inverse-map flag), from the 21 FDA points, their
// visibilities and the head's top and front directions in image axes
// (x right, y down, z depth). The rounding of each step is the one the
// methods' networks were trained with. Throws vud::utils::rassert::Error
// for a crop type outside 0 to 4 (0x8c46c545) and for MASK_CROP with S
// other than 112 (0xe0b8111a).
cv::Matx<float, 2, 3> fdaCropMatrix(const std::vector<cv::Point2f>& points,
                                    const std::vector<float>& visibilities, const cv::Vec3f& top,
                                    const cv::Vec3f& front, int S,
                                    vud::crop_by_fda::CropType crop_type);

// The square in which the FDA fitter looks for the face of a key-point set
// of 2 (the eyes), 21, 31, 47, 70, 101 or 470 points; each count requires
// its fitter's point source.
cv::RotatedRect fdaFittingSquare(const vud::fitter::VudKeyPoints& keypoints);

// Refuses a fitter result without the FDA source, directions or point
// visibilities.
void checkFittedKeypoints(const vud::fitter::VudKeyPoints& result);

class CnnRunner {
 public:
  CnnRunner() = default;
  CnnRunner(const CnnRunner&) = default;
  CnnRunner& operator=(const CnnRunner&) = default;
  CnnRunner(CnnRunner&&) = default;
  // Installs a loaded runner: the source keeps its shares of fitter and
  // network.
  CnnRunner& operator=(CnnRunner&& other);
  ~CnnRunner() = default;

  // Leaves the network's output blob in `output`; the input blob is drawn
  // from `allocator`, the caller's pool.
  void run(std::shared_ptr<imaget::ImageT> image, const vud::fitter::VudKeyPoints& keypoints,
           vud::cnn::Data& output, vud::cnn::FloatsAllocator* allocator) const;
  // FDA key points with directions and point visibilities: `keypoints`
  // itself when it has them, else the fitter's result in the square of
  // fdaFittingSquare.
  vud::fitter::VudKeyPoints makeFdaKeypoints(std::shared_ptr<imaget::ImageT> image,
                                             const vud::fitter::VudKeyPoints& keypoints) const;
  // The main network's declared output size.
  vud::cnn::Size output_size() const;
  bool empty() const { return !fda_fitter || !cnn; }
  // The crop matrix of an FDA set with directions and point visibilities,
  // on the frame of the larger input side.
  cv::Matx<float, 2, 3> cropMatrix(const vud::fitter::VudKeyPoints& keypoints) const;

  bool divide_by_255 = false;
  bool use_color = false;
  vud::cnn::Size input_size;
  vud::crop_by_fda::CropType crop_type = vud::crop_by_fda::FACE_CROP;
  std::shared_ptr<const vud::fitter::CNNFitter> fda_fitter;
  cv::Ptr<util::CNNLoader> cnn;

 private:
  void fillInput(imaget::ImageT& crop, vud::cnn::Data& input,
                 vud::cnn::FloatsAllocator* allocator) const;
};

}  // namespace deze::facerec::cnnrimpl::crop_by_fda
