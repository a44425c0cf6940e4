// The tests' way into the head tracker's private steps and state, so that a
// tracking method or check runs on exact heads, and the frames and heads
// those tests build; product code never uses it.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vardotracker/head_tracker.h"

namespace vardotracker {

class HeadTrackerInternals {
 public:
  using TrackMethod = HeadTracker::TrackMethod;
  static TrackMethod method(const HeadTracker& t) { return t.trackHeads; }
  static TrackMethod lk() { return &HeadTracker::trackHeads_LK; }
  static TrackMethod colorPattern() { return &HeadTracker::trackHeads_colorPattern; }
  static TrackMethod hybrid() { return &HeadTracker::trackHeads_hybrid; }
  static TrackMethod hybridKalman() { return &HeadTracker::trackHeads_hybridKalman; }

  // Blocks until the detection thread waits for a request.
  static void waitIdle(HeadTracker& t) {
    std::unique_lock<std::mutex> lock(t.detectionMutex);
    t.detectionIdle.wait(lock, [&] { return t.detectionState == 4; });
  }
  // Blocks until the detection thread has ended.
  static void waitEnded(HeadTracker& t) {
    std::unique_lock<std::mutex> lock(t.detectionMutex);
    t.detectionIdle.wait(lock, [&] { return t.detectionState == 2; });
  }
  static std::vector<int> historyIds(const HeadTracker& t) {
    return t.framesSinceLastDetectionRunIds;
  }
  static std::vector<FaceHead>& heads(HeadTracker& t) { return t.heads; }
  static std::vector<FaceHead>& headsAtDetection(HeadTracker& t) { return t.headsAtDetection; }
  static std::vector<FaceHead>& detectionHeads(HeadTracker& t) { return t.detectionHeads; }
  static void apply(HeadTracker& t, const std::vector<FreeRect>& rects) {
    t.applyDetectedFaces(rects, std::vector<vud::detector::FaceDetector::Object>(rects.size()));
  }
  static std::vector<std::pair<int, int>> checkAllHeads(HeadTracker& t) {
    return t.checkAllHeads();
  }
  static void checkLostFaces(HeadTracker& t, const imaget::ImageT::Ptr& frame) {
    t.checkLostFaces(frame);
  }
  static void track(HeadTracker& t, TrackMethod method, const cv::Mat& prev, const cv::Mat& next,
                    std::vector<FaceHead>* heads, cv::Mat* debug) {
    (t.*method)(prev, next, heads, debug);
  }
  static bool colourResultKept(float error) { return HeadTracker::colourResultKept(error); }
  static void trackLK(HeadTracker& t, const cv::Mat& prev, const cv::Mat& next,
                      std::vector<FaceHead>* heads, cv::Mat* debug) {
    t.trackHeads_LK(prev, next, heads, debug);
  }
};

}  // namespace vardotracker

namespace engine_testing {

inline imaget::ImageT::Ptr frameOf(const cv::Mat& image) {
  return imaget::ImageT::makeFromMat(image, false, true);
}

// Smooth noise that points can be followed on, three channels.
inline cv::Mat texture(cv::Size size, int seed = 7) {
  cv::Mat noise(size, CV_8UC3);
  cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, noise, {7, 7}, 2.0);
  return noise;
}

inline cv::Mat shifted(const cv::Mat& image, float dx, float dy) {
  cv::Mat out;
  cv::warpAffine(image, out, cv::Matx23f(1, 0, dx, 0, 1, dy), image.size(), cv::INTER_LINEAR,
                 cv::BORDER_REFLECT);
  return out;
}

// A region of the given centre, side lengths and turn (radians).
inline vardotracker::FreeRect turned(cv::Point2f centre, float width, float height, float angle) {
  vardotracker::FreeRect unit;
  unit.move(unit.makeTransform(angle, centre.x - 0.5f, centre.y - 0.5f, width, height));
  return unit;
}

inline vardotracker::FaceHead headAt(int id, const vardotracker::FreeRect& r) {
  return vardotracker::FaceHead(id, r, cv::Mat_<float>(), {});
}

inline double difference(const vardotracker::FreeRect& a, const vardotracker::FreeRect& b) {
  return cv::norm(a.getHomography(), b.getHomography(), cv::NORM_INF);
}

}  // namespace engine_testing
