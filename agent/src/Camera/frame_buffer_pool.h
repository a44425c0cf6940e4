// The frame-sized pixel buffers a camera decodes into. A frame is published
// sharing its pixels with every task that carries it, so a buffer may be
// decoded into again only once nobody but the pool holds it; until then the
// decoder gets a fresh buffer, which the pool keeps when it has room.
// Reusing buffers spares the allocation and the page faults of a new
// frame-sized buffer per frame.
//
// Owned by one reading thread (the camera's, or its grabbing thread); other
// threads only drop their references to the buffers.
//
//   cv::Mat frame = pool.acquire();   // empty when every buffer is held
//   capture.retrieve(frame);          // decodes into it when the size fits
//   pool.keep(frame);
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define VUD_FRAME_BUFFER_POOL_REUSES 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VUD_FRAME_BUFFER_POOL_REUSES 0
#endif
#endif
#ifndef VUD_FRAME_BUFFER_POOL_REUSES
#define VUD_FRAME_BUFFER_POOL_REUSES 1
#endif

class FrameBufferPool {
 public:
  static constexpr std::size_t kDefaultCapacity = 6;
  // False in a ThreadSanitizer build, where every frame gets a fresh buffer:
  // the references other threads drop are counted inside OpenCV's library,
  // out of the tool's sight, so each reuse would be reported as a race with
  // the last reader.
  static constexpr bool kReuses = VUD_FRAME_BUFFER_POOL_REUSES != 0;

  explicit FrameBufferPool(std::size_t capacity = kDefaultCapacity) : buffers(capacity) {}

  // A pooled buffer that no one else holds; empty when there is none.
  cv::Mat acquire();
  // Takes a decoded frame's buffer into the pool when it is not there yet and
  // a slot is empty or holds a buffer no one uses (of another size, say).
  void keep(const cv::Mat& frame);
  // Pooled buffers that someone besides the pool holds.
  std::size_t heldCount() const;

 private:
  static bool onlyPoolHolds(const cv::Mat& buffer);

  std::vector<cv::Mat> buffers;
};
