// The two interfaces through which the engine finds faces in one image.
//
// vud::VudFaceDetector is the capturers' view: faces as VudObject records
// with optional eyes, landmarks and roll angle, and setters for the classic
// cascade parameters. vud::detector::FaceDetector takes a whole DetectParams
// (with the base angle of a turned camera) and a search mask on every call.
// A detector may implement one or both; what each setter does is the
// implementing detector's business. Callers use a detector from one thread
// at a time unless the detector says otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "image/image_t.h"

namespace vud {

class VudFaceDetector {
 public:
  // One face. Slots of `points`: with eyes_flag, 0 and 1 are the left and
  // right eye; with landmarks_flag, 2 is the nose tip and 6 and 7 the mouth
  // corners. A detector that fills slots without the flags gives them its
  // own meaning.
  struct VudObject {
    VudObject() = default;
    explicit VudObject(const cv::Rect& face) : rect(face) {}

    // -1 when the detector numbers nothing; a tracking detector gives older
    // objects smaller ids.
    int32_t id = -1;
    cv::Rect rect;  // pixels of the input image
    // 1 when the detector gives no confidence.
    float score = 1.0f;
    bool eyes_flag = false;
    bool landmarks_flag = false;
    std::array<cv::Point2f, 8> points{};
    bool angle_flag = false;
    float angle = 0.0f;  // in-plane roll, degrees
  };

  VudFaceDetector() = default;
  virtual ~VudFaceDetector();

  // Replaces `objects` with the faces found; returns whether detection ran.
  virtual bool detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) = 0;
  // The first face's rectangle, whatever its score; false (and a zero
  // rectangle) when there is none.
  virtual bool detect(const imaget::ImageT::Ptr& image, cv::Rect& rect);
  // Every face's rectangle in list order; false (and an empty list) when
  // there is none.
  virtual bool detect(const imaget::ImageT::Ptr& image, std::vector<cv::Rect>& rects);
  // True when nothing usable is loaded.
  virtual bool empty() = 0;
  virtual void setMinNeighbors(int min_neighbors) = 0;
  virtual void setMinFaceSize(double min_size) = 0;
  virtual void setMaxFaceSize(int max_size) = 0;
  virtual void setScaleFactor(double scale_factor) = 0;
  virtual void setDetectionThreshold(double threshold) = 0;
  // Forgets what a detector keeps between frames; nothing by default.
  virtual void resetHistory() {}
};

namespace detector {

class FaceDetector {
 public:
  // One face of the lower interface.
  struct Object {
    Object() = default;
    explicit Object(const cv::Rect& face) : rect(face) {}

    cv::Rect rect;
    // Carried unchanged; no detector here sets them.
    bool aux_flag = false;
    std::array<int32_t, 5> aux_values{};
    bool eyes_flag = false;
    cv::Point2f left_eye;
    cv::Point2f right_eye;
    bool score_flag = false;  // score was set explicitly
    float score = 1.0f;
    bool direction_flag = false;
    // Unit vector from the face centre to the top of the head, in image
    // coordinates; (0, -1) is upright.
    cv::Point2f direction{0.0f, -1.0f};
    // Roll in degrees; the network detectors leave it 0, consumers compute
    // atan2(direction.x, -direction.y).
    float angle = 0.0f;
  };

  // The input's turn in quarter turns, 0 (upright) to 3.
  using BaseAngle = int32_t;

  // Passed by value on every call. Keys of the configuration in brackets.
  struct DetectParams {
    cv::Size min_size{48, 48};            // ("min_size" sets both sides)
    cv::Size max_size{1000000, 1000000};  // ("max_size")
    int32_t min_neighbors = 3;            // ("min_neighbors")
    float scale_factor = 1.2f;            // ("scale_factor")
    float threshold = 0.995f;             // ("lbf_threshold")
    cv::Size original_size{22, 22};       // ("lbf_original_size" sets both sides)
    bool one_face = false;                // ("one_face")
    bool with_angles = false;             // also search rolls around the base angle
    int32_t base_angle = 0;               // quarter turns of the input, 0 to 3 ("base_angle")
  };

  // An empty mask means the whole image; detectors may ignore it.
  virtual std::vector<Object> detect(const imaget::ImageT::Ptr& image, DetectParams params,
                                     const cv::Mat_<unsigned char>& mask) = 0;
  // Whether a face lies at these eyes. Only detectors that can verify a face
  // override it; the default throws rassert::Error (code 0).
  virtual bool checkFace(const imaget::ImageT::Ptr& image, cv::Point2f left_eye,
                         cv::Point2f right_eye, const DetectParams& params) const;
  virtual ~FaceDetector();
};

}  // namespace detector
}  // namespace vud
