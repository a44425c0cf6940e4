#include "Camera/frame_buffer_pool.h"

bool FrameBufferPool::onlyPoolHolds(const cv::Mat& buffer) {
  // Other threads drop their references with OpenCV's atomic add; the
  // acquire load orders their last reads of the pixels before our next
  // write into them.
  return buffer.u != nullptr && __atomic_load_n(&buffer.u->refcount, __ATOMIC_ACQUIRE) == 1;
}

cv::Mat FrameBufferPool::acquire() {
  if (!kReuses) return {};
  for (const cv::Mat& buffer : buffers) {
    if (onlyPoolHolds(buffer)) return buffer;
  }
  return {};
}

void FrameBufferPool::keep(const cv::Mat& frame) {
  if (!kReuses || frame.empty() || frame.u == nullptr) return;
  cv::Mat* empty = nullptr;
  cv::Mat* unused = nullptr;
  for (cv::Mat& buffer : buffers) {
    if (buffer.u == frame.u) return;
    if (buffer.u == nullptr) {
      if (empty == nullptr) empty = &buffer;
    } else if (unused == nullptr && onlyPoolHolds(buffer)) {
      unused = &buffer;
    }
  }
  if (empty != nullptr) {
    *empty = frame;
  } else if (unused != nullptr) {
    *unused = frame;
  }
}

std::size_t FrameBufferPool::heldCount() const {
  std::size_t held = 0;
  for (const cv::Mat& buffer : buffers) held += buffer.u != nullptr && !onlyPoolHolds(buffer);
  return held;
}
