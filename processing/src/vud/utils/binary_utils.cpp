/*
 * Deciphers a file while it is read: read() takes bytes from the caller's stream and passes them
 * in place through the one key stream made in the constructor, whose position carries over between
 * calls. When a step fails, the buffer is zeroed before the error leaves.
 */
#include "vud/utils/binary_utils.h"

#include <cstring>
#include <fstream>
#include <string>

#include "vud/utils/rassert.h"
#include "vud/utils/rc4.h"

namespace vud::utils::binary_utils {

bifstream::bifstream(std::ifstream& stream, uint64_t key_len, const unsigned char* key_data,
                     uint64_t key_data_size)
    : _stream(stream) {
  RASSERT_NOEXPR(key_len != 0, 0x9223a66b);
  RASSERT_NOEXPR(key_data != nullptr, 0xb35f447e);
  RASSERT(key_len <= key_data_size, 0x6d0c31a2);
  _key_stream = std::make_unique<Rc4KeyStream>(key_data, key_len);
}

// Defined here because the unique_ptr can only delete a complete Rc4KeyStream, and the header
// merely declares it.
bifstream::~bifstream() = default;

void bifstream::read(void* destination, int64_t count) {
  RASSERT(count >= 0, 0x3be4f590);
  // An empty read touches neither the stream nor the key stream, and allows a null destination.
  if (count == 0) return;
  auto* bytes = static_cast<unsigned char*>(destination);

  _stream.read(reinterpret_cast<char*>(bytes), count);
  const int64_t got = _stream.gcount();
  if (got != count) {
    // Never hand out bytes that were not in the file.
    std::memset(bytes, 0, static_cast<size_t>(count));
    RASSERT_MSG(got == count, 0xe2a71c45,
                "the file ended after " + std::to_string(got) + " of " + std::to_string(count) +
                    " bytes");
  }

  // In place: RC4 is a byte-wise XOR with the key stream.
  try {
    _key_stream->apply(bytes, bytes, static_cast<size_t>(count));
  } catch (...) {
    // The buffer may still hold enciphered or half deciphered bytes at this point.
    std::memset(bytes, 0, static_cast<size_t>(count));
    throw;
  }
}

}  // namespace vud::utils::binary_utils
