/*
 * Turns bytes into base64 text and standard base64 text back into bytes by shifting through 24-bit
 * groups, three bytes against four characters of six bits. Both directions run through the whole
 * groups first and treat a last, partial group apart. The decoder knows the standard alphabet
 * only, so text with the "-" or "_" of the URL-safe one comes back empty.
 */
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
  // Rounds up to whole groups: 4 bytes give 4 * (6 / 3) = 8 characters.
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
  // The bytes left over sit at the top of the group with zeros below: "f" (0x66) makes 0x660000,
  // so the indexes are 25 and 32, "Zg", and "==" follows.
  uint32_t group = uint32_t{bytes[i]} << 16;
  if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
  text += alphabet[(group >> 18) & 0x3f];
  text += alphabet[(group >> 12) & 0x3f];
  text += rest == 2 ? alphabet[(group >> 6) & 0x3f] : '=';
  text += '=';
  return text;
}

std::string base64_decode_strict(const char* text, uint64_t count) {
  // From here on there are at least four characters, so the look at the last two below stays
  // inside the text.
  if (count == 0 || count % 4 != 0) return {};
  static const auto kValues = [] {
    std::array<int8_t, 256> values{};
    // "=" keeps -1 too, so one standing before the closing padding is refused like a foreign
    // character.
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

  // Whole groups first, written into a buffer sized once; a foreign
  // character shows as a negative value in the OR of the group.
  const uint64_t whole = body / 4;
  // "Zg==" has padding 2 and no whole group, which gives 0 + 3 - 2 = 1 byte.
  std::string bytes(static_cast<size_t>(whole * 3 + (padding == 0 ? 0 : 3 - padding)), '\0');
  char* out = bytes.data();
  for (uint64_t g = 0; g < whole; ++g, in += 4, out += 3) {
    const int32_t a = kValues[in[0]], b = kValues[in[1]], c = kValues[in[2]], d = kValues[in[3]];
    if ((a | b | c | d) < 0) return {};
    const uint32_t group = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                           (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    out[0] = static_cast<char>(group >> 16);
    out[1] = static_cast<char>((group >> 8) & 0xff);
    out[2] = static_cast<char>(group & 0xff);
  }
  uint32_t group = 0;
  for (uint64_t i = whole * 4; i < body; ++i) {
    const int8_t value = kValues[*in++];
    if (value < 0) return {};
    group = (group << 6) | static_cast<uint32_t>(value);
  }
  if (padding == 0) return bytes;
  const uint64_t rest = body % 4;  // 2 or 3 characters before the padding
  if (rest == 2) {
    // "Zg==" gives 25 << 6 | 32 = 0x660: the low four bits are zero and the rest is 0x66, "f".
    // "Zh==" would leave a 1 there and is refused, so no two texts decode to the same bytes.
    if (group & 0xf) return {};  // bits the encoder never sets
    out[0] = static_cast<char>((group >> 4) & 0xff);
  } else {
    // Three characters carry 18 bits for 16 bits of data, so the low two must be zero.
    if (group & 0x3) return {};
    out[0] = static_cast<char>((group >> 10) & 0xff);
    out[1] = static_cast<char>((group >> 2) & 0xff);
  }
  return bytes;
}

}  // namespace vud::utils
