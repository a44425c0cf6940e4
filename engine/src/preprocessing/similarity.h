#pragma once

#include <opencv2/core/types.hpp>

namespace cv {
class Mat;
}

namespace vud::preprocessors::common {

// The 2x3 single-precision similarity (rotation, uniform scale, shift) that
// takes a0 to b0 and a1 to b1. Coinciding source points give the
// least-squares answer instead of an error: callers feed it raw detections.
cv::Mat getTransf(cv::Point_<double> a0, cv::Point_<double> a1, cv::Point_<double> b0,
                  cv::Point_<double> b1);

}  // namespace vud::preprocessors::common
