#include "vud/utils/base64.h"

#include <array>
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

std::string base64_decode_strict(const char* text, uint64_t count) {
  if (count == 0 || count % 4 != 0) return {};
  static const auto kValues = [] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = i;
    return values;
  }();

  // Padding may only close the last group: "x===" is never valid.
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  uint64_t padding = 0;
  if (in[count - 1] == '=') padding = in[count - 2] == '=' ? 2 : 1;
  const uint64_t body = count - padding;

  std::string bytes;
  bytes.reserve(static_cast<size_t>(count / 4 * 3));
  uint32_t group = 0;
  for (uint64_t i = 0; i < body; ++i) {
    const int8_t value = kValues[in[i]];
    if (value < 0) return {};
    group = (group << 6) | static_cast<uint32_t>(value);
    if (i % 4 == 3) {
      bytes += static_cast<char>((group >> 16) & 0xff);
      bytes += static_cast<char>((group >> 8) & 0xff);
      bytes += static_cast<char>(group & 0xff);
      group = 0;
    }
  }
  if (padding == 0) return bytes;
  const uint64_t rest = body % 4;  // 2 or 3 characters before the padding
  if (rest == 2) {
    if (group & 0xf) return {};  // bits the encoder never sets
    bytes += static_cast<char>((group >> 4) & 0xff);
  } else {
    if (group & 0x3) return {};
    bytes += static_cast<char>((group >> 10) & 0xff);
    bytes += static_cast<char>((group >> 2) & 0xff);
  }
  return bytes;
}

}  // namespace vud::utils
