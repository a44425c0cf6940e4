// The landmark fitter that runs a network of the engine's own runtime on a
// face crop: it turns the face along a rotated rectangle, cuts and
// normalises the crop, runs the network, maps the points back into the
// image and derives the head pose. One class serves two models, chosen by
// the fitter id: FITTER_FDA (21 points with visibilities, a face visibility
// and two head directions; 96 × 96 grey input) and FITTER_MESH (468 network
// points with depth and a face score, then the two eye centres; 192 × 192
// colour input).
//
// Model files are the runtime's containers, always read keyed: the 128-byte
// block of fitter id i is the model key table's block "landmark_fitter[i]"
// (processing's vud::modules::model_keys), which must be loaded before the
// fitter is made. The expected mini_hash per fitter id guards against the
// wrong file; it is an identity check, not a security check.
//
// Networks are shared between fitters of the same id and path through the
// process-wide model cache (util/cached_loader.h), whose mutex construction
// and destruction take. A fitter is immutable: any number of threads may fit
// with it at once (the ONNX adapter runs one forward pass at a time per
// network).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include "cnn/module.h"
#include "fitters/fitter.h"
#include "keypoints/vud_key_points.h"
#include "util/cached_loader.h"

namespace vud::fitter {

class CNNFitter : public IFitter {
 public:
  // The model cache's key: the same entry when id and path are equal;
  // load_flag is not compared.
  struct FitterCnnLoadParams {
    FITTER_ID id = FITTER_FDA;
    std::string path;
    // Loads with the runtime's fast convolution off when set.
    bool load_flag = false;

    bool operator==(const FitterCnnLoadParams& other) const {
      return id == other.id && path == other.path;
    }
  };

  // A fitted shape: points in image pixels (z = 0 for FDA, the network's
  // depth for the mesh), a visibility per point, the face visibility (the
  // mesh's score) and, for FDA, the head directions in image axes.
  class Shape : public IShape {
   public:
    // Checks the point count, then the visibility count, against the
    // constant counts of the fitter id (0x732db8d7, 0x1b789e5a); an id
    // other than FDA and mesh fails with 0x35377c0e.
    Shape(const cv::RotatedRect& rr, std::vector<cv::Point3f> points, const Pose& pose,
          std::vector<float> points_visibility, float face_visibility_score,
          const cv::Vec3f& top_direction, const cv::Vec3f& front_direction, FITTER_ID id);
    // Points with z = 0.
    Shape(const cv::RotatedRect& rr, const std::vector<cv::Point2f>& points, const Pose& pose,
          std::vector<float> points_visibility, float face_visibility_score,
          const cv::Vec3f& top_direction, const cv::Vec3f& front_direction, FITTER_ID id);

    VudKeyPoints getKeyPoints() const override;
    std::vector<cv::Point3f> getPoints3D() const override { return points; }
    std::vector<cv::Point2f> getPoints() const override;
    // FDA points 7 and 10; other ids fail (0xaf0b8339).
    void getEyes(cv::Point2f& left, cv::Point2f& right) const override;
    Pose getPose() const override { return pose; }
    cv::RotatedRect getRRect() const override { return rr; }

    // The rectangle the fit was given (not the crop it used).
    const cv::RotatedRect rr;
    const std::vector<cv::Point3f> points;
    const Pose pose;
    const std::vector<float> points_visibility;
    const float face_visibility_score;
    const cv::Vec3f top_direction;
    const cv::Vec3f front_direction;
    const FITTER_ID id;
  };

  // Loads or shares the network of (id, path) and checks its sizes against
  // the model's record. use_mobile_gpu is handed to the image warp as its
  // shrink flag.
  CNNFitter(FITTER_ID id, const std::string& path, bool use_mobile_gpu, bool load_flag);

  using IFitter::fit;
  // scale is ignored.
  ShapePtr fit(const ImagePtr& image, float scale, const cv::RotatedRect& rect) const override;
  ShapePtr fit(const ImagePtr& image, float scale, const cv::RotatedRect& rect,
               VudKeyPoints key_points) const override;
  // The square of side 2.5 × the eye distance, turned along the eyes, whose
  // upper half holds them.
  ShapePtr fit(const ImagePtr& image, float scale, const cv::Point2f& left_eye,
               const cv::Point2f& right_eye) const override;
  // In the network's own input square.
  ShapePtr getMeanShape() const override;
  FITTER_ID getID() const override { return id; }

  // The fit proper. The mesh crop follows the eyes of the key points when
  // there are any, and a previous 470-point mesh with the pose's yaw and
  // pitch; FDA ignores both.
  std::shared_ptr<Shape> fit_impl(const ImagePtr& image, const cv::RotatedRect& rr,
                                  const VudKeyPoints& key_points, const IShape::Pose& pose) const;

  // The loaded network, shared with the other fitters of the same id and path.
  const vud::cnn::Module& network() const { return the_cnn; }

  // Reads and checks the network of (id, path); the model cache's loader.
  static std::shared_ptr<vud::cnn::Module> load_fitter_cnn(const FitterCnnLoadParams& params);
  // A copy of the model's record, built once per process.
  static FitterParams get_fitter_params(FITTER_ID id);
  // Head angles (radians) of the head's up and front directions (network
  // axes, unit length), and the two directions in image axes.
  static void directions2angles(const cv::Point3f& top, const cv::Point3f& front, float& yaw,
                                float& pitch, float& roll, cv::Point3f& top_out,
                                cv::Point3f& front_out);

  // The mini_hash of the project's model file per fitter id, as
  // engine_model_write --describe prints it: fda.model and mesh.model of
  // engine/testing/make_fitter_models.py; the iris model's value comes with
  // its files. A constant, so that the recognition methods' fronts can name
  // the FDA entry as a template argument.
  static constexpr int32_t fitter_id_2_cnn_minihash[FITTER_IDS_COUNT] = {782682049, 235936980,
                                                                         51242867};

  // Networks load_fitter_cnn has read since the process started; for tests
  // and diagnostics.
  static int64_t loaded_networks();

  using Cache =
      vud::utils::CachedLoader<vud::cnn::Module, FitterCnnLoadParams, &CNNFitter::load_fitter_cnn>;

  // The flag handed to the image warp.
  bool usesMobileGpu() const { return use_mobile_gpu; }

 private:
  // The image point of network-input pixel (u, v): m × (u, v, 1).
  using CropMatrix = cv::Matx<float, 2, 3>;

  CropMatrix cropMatrix(const cv::RotatedRect& rr, const VudKeyPoints& key_points,
                        const IShape::Pose& pose) const;
  std::shared_ptr<Shape> decodeFda(const cv::RotatedRect& rr, const vud::cnn::Data& output,
                                   const CropMatrix& m, float theta) const;
  std::shared_ptr<Shape> decodeMesh(const cv::RotatedRect& rr, const vud::cnn::Data& output,
                                    const CropMatrix& m) const;

  FITTER_ID id;
  bool use_mobile_gpu;
  Cache cache_user;
  const vud::cnn::Module& the_cnn;
  FitterParams fitter_params;
};

// Opens a network fitter's model file and reads its network through the
// keyed stream of block "landmark_fitter[id]"; a file that cannot be opened
// and a block that is not loaded fail with `open_code`. The caller checks
// the id and the mini_hash.
std::shared_ptr<vud::cnn::Module> loadKeyedFitterNetwork(int id, const std::string& path,
                                                         const vud::cnn::LoadCNNParams& params,
                                                         uint32_t open_code);

namespace cnnfitterutil {

// out += the sum of the (x, y, z) triples at the indexes, then out is
// divided by the number of indexes; callers start from zero.
void compute_mean_point(const std::vector<int>& indexes, const float* values, cv::Point3f& out);
void compute_mean_point(const std::vector<int>& indexes, const std::vector<cv::Point3f>& values,
                        cv::Point3f& out);
// out = a × b.
void crossProduct(const cv::Point3f& a, const cv::Point3f& b, cv::Point3f& out);

// The map from network-input pixels to image points of a face rectangle
// turned by an angle (its cos and sin), of side `scale` around (cx, cy):
// input point (u, v) goes to out × (u, v, 1). face_size is the side in input
// pixels the rectangle spans, (offset_x, offset_y) the input pixel at its
// centre, mirror (1 or −1) flips the input's columns. T is a float type or
// an automatic-differentiation number (miniceres::Jet).
template <typename T>
void make_input2image_transform(const T& cos_a, const T& sin_a, const T& scale, const T& cx,
                                const T& cy, float face_size, float offset_x, float offset_y,
                                T (&out)[2][3], float mirror) {
  const float inv = 1.0f / face_size;
  out[0][0] = (mirror * inv) * (cos_a * scale);
  out[0][1] = (-inv) * (sin_a * scale);
  out[1][0] = (mirror * inv) * (sin_a * scale);
  out[1][1] = inv * (cos_a * scale);
  out[0][2] = cx - offset_x * out[0][0] - offset_y * out[0][1];
  out[1][2] = cy - offset_x * out[1][0] - offset_y * out[1][1];
}

}  // namespace cnnfitterutil

}  // namespace vud::fitter
