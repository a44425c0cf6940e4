// The ULD face detector: networks that score and refine a fixed set of prior
// boxes in one pass, in three model parts of growing input size (320 × 240,
// 640 × 480, 1280 × 960), chosen by the smallest face sought.
//
// Model part file, enciphered as one RC4 stream from its first byte under
// the part's key block: the face network's container, then the mask
// network's, both with input (3, H, W), channels last, red, green, blue,
// (pixel - 127) / 128, and output (6, 1, priors): per prior, in prior order,
// two class values (the second is the face score), then the offsets dx, dy,
// dw, dh.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "cnn/data.h"
#include "cnn/module.h"
#include "detector/detection_utils.h"
#include "detector/face_detector.h"
#include "util/cached_loader.h"

namespace vud {
namespace detector {

// One loaded part, shared through the model cache by every adapter whose
// load parameters compare equal. Immutable after loading apart from its
// buffer pool, which a lock of its own guards: detect may be called from
// several threads, which then take turns.
class UldCNNDetector {
 public:
  // The model cache's key.
  struct CachedLoadParams {
    std::string model_path;
    std::string key_name;  // "uld-part1", "uld-part2" or "uld-part3"
    vud::cnn::LoadCNNParams params;

    bool operator==(const CachedLoadParams& other) const;
  };

  // Centre x, centre y, width, height, as fractions of the input size.
  using Prior = std::array<float, 4>;

  // The cache's loader: opens model_path + params.variant_text (0xbca0be1d
  // with the path and the system's text), takes the key block
  // (getEncriptionKey) and reads the part.
  static std::shared_ptr<UldCNNDetector> cachedLoad(const CachedLoadParams& params);
  // The 128-byte block of the model-key table that deciphers the part named:
  // 0x7683120c for a name outside the three, or one whose block is not
  // loaded. The address stays valid until the table is loaded again.
  static void getEncriptionKey(const std::string& key_name, uint64_t& key_length,
                               const unsigned char*& key);

  // Reads the face and mask networks from the stream's position and builds
  // the priors. Refuses (code 0) a network whose input is not three channels
  // of width 320, 640 or 1280, two networks of different input sizes, and a
  // network that does not give six values per prior.
  UldCNNDetector(vud::utils::binaryio::bifstream& stream, const vud::cnn::LoadCNNParams& params);

  // Faces in image pixels, merged by blending: the face network's candidates
  // while score_threshold < 1, then the mask network's while
  // mask_score_threshold < 1.
  std::vector<utils::FaceInfo> detect(const imaget::ImageT::Ptr& image,
                                      float coarse_score_threshold, float nms_iou_threshold,
                                      float score_threshold, float mask_score_threshold) const;
  // One network's candidates scoring above the threshold, in image pixels.
  std::vector<utils::FaceInfo> detect_one(const imaget::ImageT::Ptr& image,
                                          const vud::cnn::Module& network,
                                          float coarse_score_threshold) const;
  // Appends the faces decoded from a network output of 6 floats per prior,
  // as fractions of the input size clipped to [0, 1].
  void generateBBox(std::vector<utils::FaceInfo>& faces, float threshold,
                    const float* output) const;

  const vud::cnn::Module& faceNetwork() const { return *_face_net; }
  const vud::cnn::Module& maskNetwork() const { return *_mask_net; }
  const std::vector<Prior>& priors() const { return _priors; }
  int32_t inputWidth() const { return _input_width; }
  int32_t inputHeight() const { return _input_height; }

 private:
  void fillInfo();

  cv::Ptr<vud::cnn::Module> _face_net;
  cv::Ptr<vud::cnn::Module> _mask_net;
  vud::cnn::Size _input_size;
  // Guards the pool: the cache shares one part between adapters.
  mutable std::mutex _pool_mutex;
  mutable vud::cnn::FloatsAllocator _pool;
  int32_t _input_width = 0;
  int32_t _input_height = 0;
  std::vector<Prior> _priors;
};

}  // namespace detector

// The three-part detector behind both face detector interfaces. It holds its
// parts through the model cache for its whole life; setters take effect on
// the next detect. One caller at a time per adapter; adapters sharing parts
// may run on different threads.
class UldAdapter : public VudFaceDetector, public detector::FaceDetector {
 public:
  using Part =
      vud::utils::CachedLoader<detector::UldCNNDetector, detector::UldCNNDetector::CachedLoadParams,
                               &detector::UldCNNDetector::cachedLoad>;

  // Loads what the cache does not hold yet, part 1 first; a failure leaves
  // no adapter and releases the parts taken. min_size: at most 1 a fraction
  // of the image width, else pixels. use_old_type_nms merges the parts'
  // faces by blending instead of keeping each group's best.
  UldAdapter(const std::tuple<std::string, std::string, std::string>& model_paths,
             const std::tuple<std::string, std::string, std::string>& key_names,
             const vud::cnn::LoadCNNParams& params, float coarse_score_threshold,
             float nms_iou_threshold, float mask_score_threshold, float score_threshold,
             float min_size, bool use_old_type_nms);

  using VudFaceDetector::detect;
  // Part 1 always; part 2 for a smallest face of at most 120 pixels, part 3
  // for at most 60. Faces scoring at least score_threshold; returns true.
  bool detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) override;
  // The same on the image turned by params.base_angle, with rectangles
  // mapped back and scores; the mask and other parameters are not used.
  std::vector<detector::FaceDetector::Object> detect(const imaget::ImageT::Ptr& image,
                                                     DetectParams params,
                                                     const cv::Mat_<unsigned char>& mask) override;

  bool empty() override { return false; }
  void setMinNeighbors(int /*min_neighbors*/) override {}
  void setMinFaceSize(double min_size) override { _min_face_size = static_cast<float>(min_size); }
  // Recorded only.
  void setMaxFaceSize(int max_size) override { _max_face_size = max_size; }
  void setScaleFactor(double /*scale_factor*/) override {}
  void setDetectionThreshold(double threshold) override {
    _score_threshold = static_cast<float>(threshold);
  }

  float scoreThreshold() const { return _score_threshold; }
  int32_t maxFaceSize() const { return _max_face_size; }
  bool usesOldTypeNms() const { return _nms_type == 2; }

  // The handle of part 1, 2 or 3.
  const Part& part(int index) const { return index == 1 ? _part1 : index == 2 ? _part2 : _part3; }

 private:
  Part _part1;
  Part _part2;
  Part _part3;
  float _min_face_size;
  int32_t _max_face_size = 0;
  float _nms_iou_threshold;
  float _coarse_score_threshold;
  float _mask_score_threshold;
  float _score_threshold;
  int32_t _nms_type;
};

}  // namespace vud
