#include "vud/utils/base64.h"

#include <cstddef>

namespace vud::utils {

std::string base64_encode(const unsigned char* bytes, uint64_t count, bool url_safe) {
  static const char kStandardAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char kUrlSafeAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* alphabet = url_safe ? kUrlSafeAlphabet : kStandardAlphabet;

  std::string text;
  text.reserve(static_cast<size_t>(4 * ((count + 2) / 3)));

  uint64_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) |
                           uint32_t{bytes[i + 2]};
    text += alphabet[(group >> 18) & 0x3f];
    text += alphabet[(group >> 12) & 0x3f];
    text += alphabet[(group >> 6) & 0x3f];
    text += alphabet[group & 0x3f];
  }

  const uint64_t rest = count - i;
  if (rest == 0) return text;
  uint32_t group = uint32_t{bytes[i]} << 16;
  if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
  text += alphabet[(group >> 18) & 0x3f];
  text += alphabet[(group >> 12) & 0x3f];
  text += rest == 2 ? alphabet[(group >> 6) & 0x3f] : '=';
  text += '=';
  return text;
}

}  // namespace vud::utils
