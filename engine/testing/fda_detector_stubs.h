// Detector stubs for the FDA tracker's detection worker: scripted boxes per
// detection, an optional gate that holds each detection until the test
// releases it (so every interleaving is forced by events, never by sleeps),
// scripted throws, and a record of the parameters, masks and image sizes
// handed in.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "detector/face_detector.h"

namespace engine_testing {

class StubFaceDetector : public vud::detector::FaceDetector {
 public:
  using Object = vud::detector::FaceDetector::Object;
  // Detection n (from 0) returns script[n], or nothing past the script;
  // when `act` is set it runs first and may throw.
  std::vector<std::vector<Object>> script;
  std::function<void(int)> act;
  // Each detection waits for its own release().
  bool gated = false;

  std::vector<Object> detect(const imaget::ImageT::Ptr& image, DetectParams params,
                             const cv::Mat_<unsigned char>& mask) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const int n = started_++;
    params_.push_back(params);
    masks_.push_back(mask.size());
    images_.push_back(image ? cv::Size(image->cols, image->rows) : cv::Size());
    changed_.notify_all();
    if (gated) changed_.wait(lock, [&] { return released_ > n; });
    lock.unlock();
    if (act) act(n);
    return n < static_cast<int>(script.size()) ? script[n] : std::vector<Object>();
  }

  // Blocks until `count` detections have started.
  void waitStarted(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= count; });
  }
  // Lets the next held detection finish.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  int started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  DetectParams params(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    return params_.at(n);
  }
  cv::Size maskSize(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    return masks_.at(n);
  }
  cv::Size imageSize(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    return images_.at(n);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int released_ = 0;
  std::vector<DetectParams> params_;
  std::vector<cv::Size> masks_;
  std::vector<cv::Size> images_;
};

}  // namespace engine_testing
