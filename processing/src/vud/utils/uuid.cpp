#include "vud/utils/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace vud::utils {

namespace {

void fillFromEntropySource(uint8_t* out, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    // Blocks only until the kernel pool is initialised, once after boot.
    const ssize_t got = getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<size_t>(got);
  }
}

}  // namespace

std::string generateUUID() {
  uint8_t bytes[16];
  fillFromEntropySource(bytes, sizeof bytes);

  // RFC 4122: version 4, variant 10xx.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);

  static const char kUuidHexDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < sizeof bytes; ++i) {
    text += kUuidHexDigits[bytes[i] >> 4];
    text += kUuidHexDigits[bytes[i] & 0x0f];
    if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
  }
  return text;
}

}  // namespace vud::utils
