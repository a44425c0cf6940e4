// Refusal texts the FLD capturer's files share.
#pragma once

#include <string>

#include <opencv2/core/utility.hpp>

namespace deze::facerec::fld_messages {

inline const std::string base_error_string =
    "error creating Capturer: wrong value for `%s`. It must be";

inline std::string wrongValue(const char* key, const char* requirement) {
  return cv::format(base_error_string.c_str(), key) + " " + requirement;
}

}  // namespace deze::facerec::fld_messages
