// Base64 text of a byte range.
#pragma once

#include <cstdint>
#include <string>

namespace vud::utils {

// RFC 4648 base64 with "=" padding and no line breaks; the result has exactly
// 4 * ((count + 2) / 3) characters. `url_safe` false gives the standard
// alphabet (section 4, "+" and "/"); true gives the URL and file name safe
// alphabet of section 5 ("-" and "_"), padding kept. `bytes` may be null when
// `count` is 0.
std::string base64_encode(const unsigned char* bytes, uint64_t count, bool url_safe);

}  // namespace vud::utils
