// The BLF face detector: one anchor-based network run once per picture, with
// a confidence, six key points and a rectangle derived from those points for
// every face. The front model takes 128 × 128 pictures, the back model
// 256 × 256.
//
// Model file, enciphered as one RC4 stream from its first byte under the
// key id's block, all values little-endian 32-bit: start label 0xe8bc3484;
// the options (two unused floats, input height, input width, two unused
// floats, four unused integers, an unused float, an unused flag, an unused
// float, an unused flag, scores_first); anchors label 0x6836c7c4; the anchor
// count N and N anchors (centre x, centre y, width, height as fractions of
// the input); end label 0xa5de8ca0; then the network's container, with input
// (3, H, W), channels last, red, green, blue, pixel × 2/255 - 1, and output
// 2 + 17 N values: the counts 16 N and N, then the 16 regressors of every
// anchor and the N raw scores (scores first with scores_first).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cnn/data.h"
#include "cnn/module.h"
#include "detector/detection_utils.h"
#include "detector/face_detector.h"
#include "util/cached_loader.h"

namespace vud {
namespace detector {

// One loaded model, shared through the model cache by every adapter whose
// load parameters compare equal. Immutable after loading apart from its
// buffer pool and the network's buffers, which a lock of its own guards:
// detect may be called from several threads, which then take turns.
class BlfCNNDetector {
 public:
  // The model cache's key.
  struct CachedLoadParams {
    std::string model_path;
    std::string key_id;  // "blf-front" or "blf-back"
    vud::cnn::LoadCNNParams params;

    bool operator==(const CachedLoadParams& other) const;
  };

  // The file's option fields; only the input size and scores_first are used.
  struct Options {
    float unused_float0 = 0;
    float unused_float1 = 0;
    int32_t input_size_height = 0;
    int32_t input_size_width = 0;
    float unused_float2 = 0;
    float unused_float3 = 0;
    std::array<int32_t, 4> unused_ints{};
    float unused_float4 = 0;
    bool unused_flag0 = false;
    float unused_float5 = 0;
    bool unused_flag1 = false;
    bool scores_first = false;
  };

  // Centre and scales, fractions of the input: x offsets scale with width,
  // y offsets with height.
  struct Anchor {
    float x, y, width, height;
  };

  // A decoded candidate: box and key points as fractions of the input; the
  // points are not clamped.
  struct Out {
    float score;
    utils::BBox box;
    std::array<cv::Point2f, 6> points;
  };

  // A result in input-image pixels; the rectangle comes from the key points.
  struct Detection {
    float score;
    cv::Rect rect;
    std::array<cv::Point2f, 6> points;
  };

  // The cache's loader: opens model_path + params.variant_text (0xf48969e0
  // with the path, the system's text and the reinstall sentence), takes the
  // key block (getEncriptionKey) and reads the model.
  static std::shared_ptr<BlfCNNDetector> cachedLoad(const CachedLoadParams& params);
  // The 128-byte block of the model-key table for "blf-front" or
  // "blf-back": 0xc2d6d83f for another id, or one whose block is not loaded.
  // The address stays valid until the table is loaded again.
  static void getEncriptionKey(const std::string& key_id, uint64_t& key_length,
                               const unsigned char*& key);

  // Reads the model from the stream's position. A 256-high model gets the
  // back-end name "cl"; params.detector_flag reads the scores first. For
  // N > 0, refuses (code 0) a network whose input is not (3, H, W) or whose
  // output does not hold 2 + 17 N values.
  BlfCNNDetector(vud::utils::binaryio::bifstream& stream, vud::cnn::LoadCNNParams params);

  // Faces scoring above the coarse threshold after suppression, in image
  // pixels; none for a model without anchors.
  std::vector<Detection> detect(const imaget::ImageT::Ptr& image, float coarse_score_threshold,
                                float nms_iou_threshold) const;
  // Appends the candidates of one network output: N raw scores and 16 N
  // regressors, anchor by anchor. A negative IoU threshold suppresses
  // nothing.
  void make_outs(const float* scores, const float* regressors, float coarse_score_threshold,
                 float nms_iou_threshold, std::vector<Out>& outs) const;

  const Options& options() const { return _options; }
  const std::vector<Anchor>& anchors() const { return _anchors; }
  // The load parameters as adjusted at load.
  const vud::cnn::LoadCNNParams& loadParams() const { return _params; }

 private:
  void read_model_info(vud::utils::binaryio::bifstream& stream);

  Options _options;
  float _score_clip = 100.0f;
  std::vector<Anchor> _anchors;
  vud::cnn::LoadCNNParams _params;
  cv::Ptr<vud::cnn::Module> _net;
  // Guards the pool and the network's buffers: the cache shares one model
  // between adapters.
  mutable std::mutex _pool_mutex;
  mutable vud::cnn::FloatsAllocator _pool;
};

}  // namespace detector

// The BLF detector behind both face detector interfaces. It holds its model
// through the model cache for its whole life; setters take effect on the
// next detect. One caller at a time per adapter; adapters sharing a model
// may run on different threads.
class BlfAdapter : public VudFaceDetector, public detector::FaceDetector {
 public:
  using Model =
      vud::utils::CachedLoader<detector::BlfCNNDetector, detector::BlfCNNDetector::CachedLoadParams,
                               &detector::BlfCNNDetector::cachedLoad>;

  // Loads the model unless the cache holds it.
  BlfAdapter(const std::string& model_path, const std::string& key_id,
             const vud::cnn::LoadCNNParams& params, float coarse_score_threshold,
             float nms_iou_threshold, float score_threshold);

  using VudFaceDetector::detect;
  // Faces scoring at least score_threshold; points slots 0 to 3 are key
  // points 0 to 3, slot 4 key point 5, slot 5 key point 4, and no flag is
  // set. Returns true.
  bool detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) override;
  // The same on the image turned by params.base_angle: rectangles mapped
  // back, eyes as found on the turned image; the mask is not used.
  std::vector<detector::FaceDetector::Object> detect(const imaget::ImageT::Ptr& image,
                                                     DetectParams params,
                                                     const cv::Mat_<unsigned char>& mask) override;

  bool empty() override { return false; }
  void setMinNeighbors(int /*min_neighbors*/) override {}
  // Recorded only.
  void setMinFaceSize(double min_size) override { _min_face_size = min_size; }
  // Recorded only.
  void setMaxFaceSize(int max_size) override { _max_face_size = max_size; }
  void setScaleFactor(double /*scale_factor*/) override {}
  void setDetectionThreshold(double threshold) override {
    _score_threshold = static_cast<float>(threshold);
  }

  const Model& model() const { return _model; }

 private:
  Model _model;
  float _coarse_score_threshold;
  float _nms_iou_threshold;
  float _score_threshold;
  double _min_face_size = 0;
  int32_t _max_face_size = 0;
};

}  // namespace vud
