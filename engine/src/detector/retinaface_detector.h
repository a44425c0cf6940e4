// The Retinaface face detector: one network run over an image pyramid,
// three levels of anchors decoded into scored boxes with five points
// (eyes, nose tip, mouth corners), duplicates suppressed across levels and
// scales as they come, and a roll angle from the points.
//
// Model file, enciphered as one RC4 stream from its first byte under the
// "refa-a" block, all values little-endian 32-bit integers unless marked:
// magic 0x6ce70cfa; 3; 5; the level count 3; per level the stride (1 to
// 1024), the anchor count 2 and two anchors (x1, y1, x2, y2 from a cell's
// top-left corner); min_net_face, max_net_face, base_net_face; scale_step (float);
// the output count 9 and the output order (network output k is the
// detector's tensor order[k]); end mark 0xe5bb47c3; then the network's
// container: input (3, H, W) of any size, red, green, blue, 0 to 255; nine
// outputs (1, rows, cols, channels), per level scores (4), boxes (8) and
// points (20).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "cnn/data.h"
#include "cnn/module.h"
#include "detector/detection_utils.h"
#include "detector/face_detector.h"
#include "util/cached_loader.h"

namespace vud {
namespace detector {

// One loaded model, owned by one adapter (its cache key carries a fresh id).
// detect changes the network's input size and takes buffers from the
// detector's pool: one thread at a time.
class RetinafaceCNNDetector {
 public:
  // The model cache's key; every record built from its parts takes a fresh
  // id, so that adapters never share a detector.
  struct CachedLoadParams {
    CachedLoadParams(std::string model_path, std::string key_id, vud::cnn::LoadCNNParams params);

    void set_id();
    bool operator==(const CachedLoadParams& other) const;

    std::string model_path;
    std::string key_id;  // "refa-a"
    vud::cnn::LoadCNNParams params;
    int32_t id = 0;

   private:
    static std::atomic<int32_t> next_id;
  };

  // A candidate: box and points in input-image pixels.
  struct Out {
    float score;
    utils::BBox box;
    std::array<cv::Point2f, 5> points;
  };

  struct Face {
    float score;
    cv::Rect rect;
    std::array<cv::Point2f, 5> points;  // eyes, nose tip, mouth corners
  };

  using Anchor = std::array<int32_t, 4>;

  // The cache's loader: opens model_path + params.variant_text ("Assertion
  // failed (path), error code: 0xf48969e0."), checks the key id (0x9e521b14)
  // and reads the model under the "refa-a" key block.
  static std::shared_ptr<RetinafaceCNNDetector> cachedLoad(const CachedLoadParams& params);

  // Reads the header (read_params) and then the network.
  RetinafaceCNNDetector(vud::utils::binaryio::bifstream& stream,
                        const vud::cnn::LoadCNNParams& params);

  // Faces over the pyramid, suppressed with nms_iou_threshold (none when
  // negative). min_size below 1 makes both sizes fractions of the image
  // width; memory_limit (0: none) bounds the memory estimate of a scale.
  std::vector<Face> detect(const imaget::ImageT::Ptr& image, float min_size, float max_size,
                           float coarse_score_threshold, float nms_iou_threshold,
                           float memory_limit) const;
  // One network run on a continuous float RGB picture: outputs and shapes,
  // both empty on entry, get the nine tensors (inside the pool's buffer,
  // valid until the next run) and their shapes.
  void model_predict_tflite(const cv::Mat& input, std::vector<const float*>& outputs,
                            std::vector<std::vector<int>>& shapes) const;
  // Decodes one level's tensors (cells row by row) into `outs`.
  static void make_outs(int rows, int cols, int stride, const std::array<Anchor, 2>& anchors,
                        float min_net_face, float max_net_face, const float* scores,
                        const float* boxes, const float* points, float coarse_score_threshold,
                        float nms_iou_threshold, float inv_scale, std::vector<Out>& outs);

  // The scale to run for pyramid scale s of a rows × cols image: s when
  // memory_limit <= 0 or the estimate at s fits; else s times 0.95 until it
  // fits, unless the estimate at s / scale_step is already above the limit,
  // which skips the scale (a negative result).
  static float choose_scale(int rows, int cols, float s, float scale_step, float memory_limit);

  // The pyramid's first and last scale for a rows × cols image and the
  // sizes as detect takes them (min_size > 0); the first below the last
  // when no scale runs.
  std::pair<float, float> scale_range(int rows, int cols, float min_size, float max_size) const;

  const std::array<int32_t, 3>& strides() const { return _strides; }
  float scaleStep() const { return _scale_step; }

 private:
  void read_params(vud::utils::binaryio::bifstream& stream);

  std::array<int32_t, 3> _strides{};
  std::array<std::array<Anchor, 2>, 3> _anchors{};
  int32_t _min_net_face = 0;
  int32_t _max_net_face = 0;
  int32_t _base_net_face = 0;
  float _scale_step = 0;
  std::array<int32_t, 9> _output_order{};
  cv::Ptr<vud::cnn::Module> _net;
  mutable vud::cnn::FloatsAllocator _pool;
  // The last run's packed output, which the pointers handed out point into.
  mutable vud::cnn::Data _output;
};

}  // namespace detector

// The Retinaface detector behind both face detector interfaces, with its own
// detector instance; one caller at a time.
class RetinafaceAdapter : public VudFaceDetector, public detector::FaceDetector {
 public:
  using Model = vud::utils::CachedLoader<detector::RetinafaceCNNDetector,
                                         detector::RetinafaceCNNDetector::CachedLoadParams,
                                         &detector::RetinafaceCNNDetector::cachedLoad>;

  RetinafaceAdapter(const std::string& model_path, const std::string& key_id,
                    const vud::cnn::LoadCNNParams& params, float min_face_size, float max_face_size,
                    float coarse_score_threshold, float nms_iou_threshold, float score_threshold,
                    float memory_limit);

  using VudFaceDetector::detect;
  // Faces scoring at least score_threshold, with eyes (slots 0, 1), nose
  // (2), mouth corners (7, 6), the roll angle and a rectangle whose sides
  // follow it. Returns true.
  bool detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) override;
  // The same on the image turned by params.base_angle, rectangles mapped
  // back, scores; the mask is not used.
  std::vector<detector::FaceDetector::Object> detect(const imaget::ImageT::Ptr& image,
                                                     DetectParams params,
                                                     const cv::Mat_<unsigned char>& mask) override;

  bool empty() override { return false; }
  void setMinNeighbors(int /*min_neighbors*/) override {}
  void setMinFaceSize(double min_size) override { _min_face_size = static_cast<float>(min_size); }
  void setMaxFaceSize(int max_size) override { _max_face_size = static_cast<float>(max_size); }
  void setScaleFactor(double /*scale_factor*/) override {}
  void setDetectionThreshold(double threshold) override {
    _score_threshold = static_cast<float>(threshold);
  }

  const Model& model() const { return _model; }
  float memoryLimit() const { return _memory_limit; }

 private:
  Model _model;
  float _min_face_size;
  float _max_face_size;
  float _coarse_score_threshold;
  float _nms_iou_threshold;
  float _score_threshold;
  float _memory_limit;
};

}  // namespace vud
