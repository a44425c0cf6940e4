// Linked into the test binaries and lantrix of the ThreadSanitizer build:
// OpenCV runs its parallel loops serially there. Its pool hands buffers
// between TBB's threads through synchronisation the tool cannot see (TBB and
// OpenCV are not instrumented), so every parallel OpenCV call would report
// races that are not there; our own threads stay fully checked.

#include <opencv2/core/utility.hpp>

namespace vud_sanitizer_runtime {

struct OpenCvSerial {
  OpenCvSerial() { cv::setNumThreads(0); }
} openCvSerial;

}  // namespace vud_sanitizer_runtime
