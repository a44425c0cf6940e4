// Base64 text of a byte range, and the bytes of a base64 text.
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

// The bytes of exact standard base64 (the alphabet of section 4, "=" padding,
// length a multiple of 4, no white space or line breaks). Any other text,
// and the empty text, gives an empty result: a caller cannot tell a cut or
// damaged text from a short valid one by a partial result. `text` may be
// null when `count` is 0.
std::string base64_decode_strict(const char* text, uint64_t count);

}  // namespace vud::utils
