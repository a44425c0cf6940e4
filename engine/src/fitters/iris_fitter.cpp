/*
 * Finds iris and eye-contour points by running a small network on a crop of each eye, then mapping
 * its output back into the picture. The public fit overloads all end in fit_impl, which aligns the
 * face by the key points, has getEyeCrop cut each usable eye and multiplies the two crop matrices
 * to return to image coordinates. The constructor obtains the network through the shared cache,
 * whose loader checks the network's hash, and then checks the sizes that fit_impl relies on. Each
 * fit draws its network buffers from the fitter's one allocator, although fit is const.
 */
#include "fitters/iris_fitter.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fitters/cnn_fitter.h"
#include "image/image_t.h"
#include "preprocessing/face_alignment.h"
#include "util/load_cnn_params.h"
#include "vud/utils/rassert.h"

namespace vud::fitter {

namespace {

using KP = VudKeyPoints;

constexpr int kIrisPoints = 5;
constexpr int kContourPoints = 15;
// Within a block the iris points take slots 0 to 4 and the contour points slots 5 to 19.
constexpr int kEyePoints = kIrisPoints + kContourPoints;
constexpr int kInputSize = 64;
constexpr int kOutputValues = 228;
// The output opens with the lengths of the contour and iris values.
constexpr int kHeaderValues = 2;
constexpr int kFaceCropType = 3;
// This is 180 / pi: std::atan2 gives radians, while cv::RotatedRect takes degrees.
constexpr double kIrisDegreesPerRadian = 57.29577951308232;
// Fit by eyes: the face square's side per eye distance.
constexpr float kIrisEyesSquare = 2.5f;

// The caller supplies the expression text, so the condition can use short local names while the
// error shows the full ones.
void require(bool ok, const char* expression, uint32_t code) {
  if (!ok) vud::utils::rassert::failPlain(expression, code);
}

// m × (x, y, 1), inverted first when asked; no division by the third
// component.
KP::VudPoint ProjectPoint(const KP::VudPoint& point, const cv::Mat& matrix_transform, bool invert) {
  RASSERT(matrix_transform.rows == 3, 0x6d9971c8);
  cv::Mat m;
  // The point is built as a float column and cv::Mat products need equal element types, so a
  // double matrix has to be converted first.
  matrix_transform.convertTo(m, CV_32F);
  if (invert) m = m.inv();
  const cv::Mat product =
      m * (cv::Mat_<float>(3, 1) << static_cast<float>(point.x), static_cast<float>(point.y), 1.f);
  KP::VudPoint out;
  out.x = product.at<float>(0);
  out.y = product.at<float>(1);
  return out;
}

// One eye's input to the network. An empty crop marks an eye that could not be used, and z is
// copied from the eye's key point to each of its output points.
struct EyeSlot {
  cv::Mat crop;
  cv::Mat transform;  // eye crop to face crop
  int feature = -1;
  float z = 0;
};

}  // namespace

// --- Cache key -------------------------------------------------------------------

bool IrisFitter::FitterCnnLoadParams::operator==(const FitterCnnLoadParams& other) const {
  return id == other.id && path == other.path &&
         vud::cnn::utils::mayShareNetwork(params, other.params);
}

// --- Shape -------------------------------------------------------------------

namespace {

std::vector<cv::Point2f> irisPoints2d(const std::vector<cv::Point3f>& points) {
  std::vector<cv::Point2f> out;
  out.reserve(points.size());
  for (const auto& p : points) out.emplace_back(p.x, p.y);
  return out;
}

}  // namespace

// An id other than FITTER_IRIS already fails in get_fitter_params, before the count is compared.
// Both vectors come from the same input, so index i is the same point in each.
IrisFitter::Shape::Shape(const std::vector<cv::Point3f>& points, FITTER_ID id_)
    : points2d(irisPoints2d(points)), points3d(points), id(id_) {
  const FitterParams fitter_params = get_fitter_params(id_);
  RASSERT(points.size() == static_cast<size_t>(fitter_params.points_count), 0x2f0a9669);
}

VudKeyPoints IrisFitter::Shape::getKeyPoints() const {
  return constructIrisKeyPoints(points2d, {});
}

void IrisFitter::Shape::getEyes(cv::Point2f& left, cv::Point2f& right) const {
  // The constructor's check of the point count guarantees that index 20 exists. An eye that was
  // not fitted is returned as (0, 0).
  left = points2d[0];
  right = points2d[kEyePoints];
}

// --- Network -------------------------------------------------------------------

std::shared_ptr<vud::cnn::Module> IrisFitter::load_fitter_cnn(const FitterCnnLoadParams& params) {
  const int id = params.id;
  // The range is checked before anything else because id later indexes the hash table.
  RASSERT(id >= 0, 0xe5d882f2);
  RASSERT(id < int(FITTER_IDS_COUNT), 0xb2053430);
  const std::shared_ptr<vud::cnn::Module> result =
      loadKeyedFitterNetwork(id, params.path, params.params, 0x695f1cf3);
  const auto& fitter_id_2_cnn_minihash = CNNFitter::fitter_id_2_cnn_minihash;
  // A network with the right shapes but other weights is stopped here; the size checks in the
  // constructor could not tell it apart.
  RASSERT(result->mini_hash() == fitter_id_2_cnn_minihash[id], 0x8718bcee);
  return result;
}

FitterParams IrisFitter::get_fitter_params(FITTER_ID id) {
  if (id != FITTER_IRIS) vud::utils::rassert::failPlain("false", 0x46389452);
  FitterParams record;
  record.points_count = kEyesCount * kEyePoints;
  record.cnn_input_size = kInputSize;
  record.cnn_input_channels = 3;
  record.cnn_output_channels = kOutputValues;
  record.input_rr_size = -1.0f;
  record.additional_params["iris_points"] = kIrisPoints;
  record.additional_params["eye_contour_points"] = kContourPoints;
  record.additional_params["eye_points_count"] = kEyePoints;
  return record;
}

// Members are initialised in the order the class declares them. cache_user must stay declared
// before the_cnn, since the_cnn is a reference obtained from it. The network is therefore loaded
// before get_fitter_params can refuse the id.
IrisFitter::IrisFitter(FITTER_ID id_, const std::string& path,
                       const vud::cnn::LoadCNNParams& params, bool antialias_)
    : id(id_),
      cache_user(FitterCnnLoadParams{id_, path, params}),
      the_cnn(cache_user.get()),
      fitter_params(get_fitter_params(id_)),
      antialias(antialias_) {
  const auto& in = the_cnn.input_size();
  const auto& out = the_cnn.output_size();
  const auto size = static_cast<uint64_t>(fitter_params.cnn_input_size);
  require(in.rows == size, "the_cnn.input_size().rows == fitter_params.cnn_input_size", 0x5eea4819);
  require(in.cols == size, "the_cnn.input_size().cols == fitter_params.cnn_input_size", 0x0aa3e565);
  require(in.channels == static_cast<uint64_t>(fitter_params.cnn_input_channels),
          "the_cnn.input_size().channels == fitter_params.cnn_input_channels", 0xff4ab532);
  // With one row and one column the output is a flat list of channels, which is how fit_impl
  // indexes it.
  require(out.rows == 1, "the_cnn.output_size().rows == 1", 0x186ed61a);
  require(out.cols == 1, "the_cnn.output_size().cols == 1", 0x9907f4ff);
  require(out.channels == static_cast<uint64_t>(fitter_params.cnn_output_channels),
          "the_cnn.output_size().channels == fitter_params.cnn_output_channels", 0x2d84ed45);
  const auto& extra = fitter_params.additional_params;
  // fit_impl writes iris plus contour points into a block but steps to the next block by
  // eye_points_count. If the two differed, blocks would overlap or leave gaps.
  require(extra.at("eye_points_count").get<int>() ==
              extra.at("iris_points").get<int>() + extra.at("eye_contour_points").get<int>(),
          "fitter_params.additional_params.at(\"eye_points_count\").get<int>() == "
          "fitter_params.additional_params.at(\"iris_points\").get<int>() + "
          "fitter_params.additional_params.at(\"eye_contour_points\").get<int>()",
          0x81c64f48);
}

// --- Fitting -------------------------------------------------------------------

IFitter::ShapePtr IrisFitter::fit(const ImagePtr& image, float /*scale*/,
                                  const cv::RotatedRect& rect) const {
  return fit_impl(image, rect, VudKeyPoints(), IShape::Pose());
}

IFitter::ShapePtr IrisFitter::fit(const ImagePtr& image, float /*scale*/,
                                  const cv::RotatedRect& rect, VudKeyPoints key_points) const {
  return fit_impl(image, rect, key_points, IShape::Pose());
}

IFitter::ShapePtr IrisFitter::fit(const ImagePtr& image, float scale, const cv::Point2f& left_eye,
                                  const cv::Point2f& right_eye) const {
  const cv::Point2f d = right_eye - left_eye;
  // The centre is the eyes' midpoint moved by half the eye distance at right angles to the eye
  // line, downwards for a level face. Eyes at (40, 30) and (80, 30) give d = (40, 0), centre (60,
  // 50), side 100 and angle 0.
  const cv::Point2f centre((left_eye.x + right_eye.x - d.y) / 2,
                           (left_eye.y + right_eye.y + d.x) / 2);
  const auto side =
      static_cast<float>(kIrisEyesSquare * std::sqrt(double(d.x) * d.x + double(d.y) * d.y));
  const auto angle = static_cast<float>(std::atan2(d.y, d.x) * kIrisDegreesPerRadian);
  return fit(image, scale, cv::RotatedRect(centre, {side, side}, angle));
}

cv::Mat IrisFitter::getEyeCrop(const VudKeyPoints::VudPoint& eye, const cv::Mat& face_crop,
                               cv::Mat& transform) const {
  const int face_crop_size = kFaceCropSize;
  RASSERT(face_crop_size == face_crop.size().height, 0xc8eaeb43);
  RASSERT(face_crop_size == face_crop.size().width, 0xc8eaeb43);
  const auto px = static_cast<float>(eye.x);
  const auto py = static_cast<float>(eye.y);
  const float last = static_cast<float>(face_crop_size - 1);
  // The side is twice the distance to the nearest border, capped, so the square around the eye
  // stays inside the crop. An eye at (10, 150) gives side 20 and a region starting at (0, 140); an
  // eye outside the crop gives a negative side, which the width test below turns away.
  const float side = std::min(2 * std::min({px, py, last - px, last - py}), kMaxEyeRegion);
  const float half = side / 2;
  const cv::Rect region(static_cast<int>(px - half), static_cast<int>(py - half),
                        static_cast<int>(side), static_cast<int>(side));
  // An eye within half a pixel of the border has no region to resize.
  if (region.width < 1) return cv::Mat();
  cv::Mat crop;
  cv::resize(face_crop(region), crop, cv::Size(kInputSize, kInputSize), 0, 0, cv::INTER_LINEAR);
  const float s = static_cast<float>(kInputSize) / side;
  // Moves the region's corner to the origin and scales it up. For side 20 and corner (0, 140), s
  // is 3.2 and the offsets are 0 and -448; the inverse scales by 0.3125 and adds 0 and 140.
  const cv::Mat face_to_eye = (cv::Mat_<float>(3, 3) << s, 0, -region.x * s,  //
                               0, s, -region.y * s,                           //
                               0, 0, 1);
  transform = face_to_eye.inv();
  return crop;
}

std::shared_ptr<IrisFitter::Shape> IrisFitter::fit_impl(const ImagePtr& image,
                                                        const cv::RotatedRect& /*rr*/,
                                                        const VudKeyPoints& key_points,
                                                        const IShape::Pose& /*pose*/) const {
  // 1, 2. The picture in RGB.
  RASSERT(image, 0x1e2fe622);
  cv::Mat rgb;
  const cv::Mat source = image->getBGRorGray();
  // A grey picture is spread over three channels, because alignment's result must be CV_8UC3 and
  // the network takes three channels.
  cv::cvtColor(source, rgb, source.channels() == 1 ? cv::COLOR_GRAY2RGB : cv::COLOR_BGR2RGB);

  // 3. The aligned face and T, face crop to image.
  cv::Mat t_mat;
  const cv::Mat face_cropped = vud::preprocessing_utils::face_alignment(
      rgb, key_points, kFaceCropSize, static_cast<vud::crop_by_fda::CropType>(kFaceCropType), t_mat,
      true, antialias);
  RASSERT(t_mat.rows == 2, 0x86422936);
  RASSERT(t_mat.cols == 3, 0x206e93c3);
  cv::Mat t;
  // The extra row makes the matrix square, so it can be inverted and multiplied with the eye
  // transform. It is double because cv::vconcat requires equal types, so t_mat must be double too.
  const cv::Mat last_row = (cv::Mat_<double>(1, 3) << 0, 0, 1);
  cv::vconcat(t_mat, last_row, t);
  RASSERT(face_cropped.type() == CV_8UC3, 0xff39b6e9);

  // 4. The eyes, cut from the face crop.
  EyeSlot slots[kEyesCount];
  const float last = static_cast<float>(kFaceCropSize - 1);
  // If several points carry the same eye feature, the last usable one fills the slot.
  for (const KP::VudPoint& point : key_points.points) {
    if (point.feature != KP::FF_LEFT_EYE && point.feature != KP::FF_RIGHT_EYE) continue;
    // The key point is in image pixels and t maps the crop to the image, so the inverse is needed
    // here.
    const KP::VudPoint in_crop = ProjectPoint(point, t, true);
    if (point.visibility_score < kMinEyeVisibility) continue;
    if (in_crop.x < 0 || in_crop.y < 0 || in_crop.x > last || in_crop.y > last) continue;
    cv::Mat transform;
    cv::Mat crop = getEyeCrop(in_crop, face_cropped, transform);
    if (crop.empty()) continue;
    // Gives 0 for the left eye and 1 for the right, which relies on the two feature values being
    // consecutive.
    const int idx = point.feature - KP::FF_LEFT_EYE;
    constexpr int EYES_COUNT = kEyesCount;
    RASSERT(idx >= 0 && idx < EYES_COUNT, 0x0cfd7d19);
    slots[idx] = {crop, transform, point.feature, static_cast<float>(point.z)};
  }

  // 5. The network on each eye.
  std::vector<cv::Point3f> points(static_cast<size_t>(fitter_params.points_count),
                                  cv::Point3f(0, 0, 0));
  const int eye_points = fitter_params.additional_params.at("eye_points_count").get<int>();
  const int input_rows = static_cast<int>(the_cnn.input_size().rows);
  const int input_cols = static_cast<int>(the_cnn.input_size().cols);
  int base = 0;
  for (const EyeSlot& slot : slots) {
    if (!slot.crop.empty()) {
      cv::Mat t32, eye32;
      t.convertTo(t32, CV_32F);
      slot.transform.convertTo(eye32, CV_32F);
      // The right-hand matrix acts first: eye crop to face crop, then face crop to image. With
      // scale 0.3125 and offsets (0, 140), eye-crop point (32, 32) becomes (10, 150) in the face
      // crop before t32 is applied.
      const cv::Mat c = t32 * eye32;
      const cv::Mat& cv_input = slot.crop;
      // The pixels are copied below as one run of 64 * 64 * 3 floats, which needs rows without
      // padding between them.
      RASSERT(cv_input.isContinuous(), 0xc3f41ba8);
      RASSERT(cv_input.rows == input_rows, 0xf2bdb8de);
      RASSERT(cv_input.cols == input_cols, 0xd9e9bd51);
      cv::Mat scaled;
      // Maps bytes from 0..255 to -1..1: 0 becomes -1 and 255 becomes 1.
      cv_input.convertTo(scaled, CV_32FC3, 1 / 127.5, -1);
      vud::cnn::Data input, output;
      input.resize(the_cnn.input_size(), &allocator);
      std::copy_n(scaled.ptr<float>(), the_cnn.input_size().total(), input.ptr());
      the_cnn.forward(input, output, &allocator);
      RASSERT(output.size().rows == 1, 0x705dfe95);
      RASSERT(output.size().cols == 1, 0x1523ba85);
      const auto channels = static_cast<int>(output.size().channels);
      require(channels == fitter_params.cnn_output_channels,
              "output.size().channels == fitter_params.cnn_output_channels", 0x4b629f4d);

      // The header must describe what the buffer holds.
      const float* values = output.ptr();
      const int contour = static_cast<int>(values[0]);
      const int iris = static_cast<int>(values[1]);
      // Both parts must hold at least the points read below, 45 and 15 values, and must end within
      // the output. Lengths 211 and 15 fit exactly, as 2 + 211 + 15 = 228. The sum is 64-bit so
      // that large lengths cannot overflow it.
      if (contour < 3 * kContourPoints || iris < 3 * kIrisPoints ||
          static_cast<int64_t>(kHeaderValues) + contour + iris > channels) {
        vud::utils::rassert::failHint("iris output header",
                                      "contour " + std::to_string(contour) + ", iris " +
                                          std::to_string(iris) + " do not fit " +
                                          std::to_string(channels) + " values",
                                      "", 0x4b629f4d);
      }
      const auto place = [&](float x, float y) {
        KP::VudPoint p;
        p.x = x;
        p.y = y;
        const KP::VudPoint mapped = ProjectPoint(p, c, false);
        return cv::Point3f(static_cast<float>(mapped.x), static_cast<float>(mapped.y), slot.z);
      };
      // The iris values follow the whole contour part, so their start depends on the header: with
      // contour length 211, triple 0 starts at value 213. The third value of each triple is not
      // read.
      for (int j = 0; j < kIrisPoints; ++j) {
        points[base + j] = place(values[kHeaderValues + contour + 3 * j],
                                 values[kHeaderValues + 1 + contour + 3 * j]);
      }
      // The last six contour points are stored in reverse: k = 9 goes to block slot 5 + 14 = 19
      // and k = 14 to slot 5 + 9 = 14.
      for (int k = 0; k < kContourPoints; ++k) {
        points[base + kIrisPoints + eye_contour_order[k]] =
            place(values[kHeaderValues + 3 * k], values[kHeaderValues + 1 + 3 * k]);
      }
    }
    // The step is taken for a skipped eye too, so the right eye's block starts at 20 even when the
    // left one is missing.
    base += eye_points;
  }
  return std::make_shared<Shape>(points, id);
}

}  // namespace vud::fitter
