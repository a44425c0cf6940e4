// The head tracker's parameters, and the one reading of them from an engine
// configuration that both of its builders (the capturer's face-and-landmarks
// detector and the video worker) share. A plain value, copied by the tracker
// when it is built.
#pragma once

#include <memory>

#include "detector/face_detector.h"

namespace deze::facerec {
class OverriddenConfig;
}  // namespace deze::facerec

namespace vardotracker {

struct TrackerParams {
  // 0 points (Lucas-Kanade), 1 colour pattern, 2 hybrid, 3 hybrid Kalman;
  // any other value means 0.
  int trackingMethod = 0;
  // Appearance check of visible heads: 0 saturation histogram, 1 face
  // comparator, 2 none; other values fail at the first check.
  int lostCheckMethod = 0;
  // Detections apply only while no head is tracked; no head is dropped as
  // lost.
  bool holdHeads = false;
  // No detection thread: the update detects itself while no head is tracked.
  bool synchronousDetection = false;
  bool drawDetections = false;
  bool drawFeedback = false;
  // A frame enters the detection history when the frames counted since the
  // request are a multiple of the step; at most size + 2 frames are kept.
  int detectionHistoryStep = 1;
  int detectionHistorySize = 10;
  std::shared_ptr<vud::detector::FaceDetector> faceDetector;
  vud::detector::FaceDetector::DetectParams detectParams;
  float minDetectionPeriod = 0;  // seconds, used while maxDetectionPeriod is 0
  bool useMovementMask = true;
  int moveDetectionThreshold = 8;
  // Frames: above 0, a detection is requested whenever the thread is idle,
  // and the update waits for it after this many frames.
  int maxDetectionPeriod = 0;
  int minHeadSize = 25;                   // pixels
  float maxHistogramMismatchTime = 1.0f;  // seconds
  int maxComparatorFailures = 2;
  float maxOcclusionTimeWait = 2.0f;  // seconds
  // Frame counts replace the two time limits.
  bool offlineWork = false;
  int maxHistogramMismatchCount = 10;
  int maxOcclusionCountWait = 10;
  // Search margins: of the point method, as a share of the larger image
  // side; of the colour pattern, as a share of a head's larger side.
  float maxMoveFactor = 0.09375f;
  float searchFactor = 1.0f;
};

// The parameters the builders give the tracker, from the configuration's
// keys ("min_size", "max_detection_period", ...) and the built detector;
// `forVideoWorker` selects the video worker's reading, else the capturer's.
// Refusing bad values is the builders' business.
TrackerParams fillTrackerParams(const deze::facerec::OverriddenConfig& config,
                                std::shared_ptr<vud::detector::FaceDetector> detector,
                                bool forVideoWorker);

}  // namespace vardotracker
