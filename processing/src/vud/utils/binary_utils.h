// Reading enciphered model files.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>

namespace vud::utils {
class Rc4KeyStream;
}

namespace vud::utils::binary_utils {

// Reads raw bytes from a stream its caller opened, deciphering them with RC4
// under a key the caller supplies; consecutive reads decipher one continuous
// key stream that starts at the stream's position at construction. The
// reader keeps no key of its own and never logs key bytes.
//
// The stream is not owned and must outlive the reader. A reader belongs to one
// thread at a time.
class bifstream {
 public:
  // The key is the first `key_len` of the `key_data_size` bytes at `key_data`.
  // Throws rassert::Error for an empty, missing or oversized key, or when RC4
  // cannot be had from OpenSSL.
  bifstream(std::ifstream& stream, uint64_t key_len, const unsigned char* key_data,
            uint64_t key_data_size);
  ~bifstream();

  bifstream(const bifstream&) = delete;
  bifstream& operator=(const bifstream&) = delete;

  // Fills `destination` with the next `count` deciphered bytes. A file that
  // ends early is an error (rassert::Error); the destination is then zeroed
  // and the reader must not be used further.
  void read(void* destination, int64_t count);

 private:
  std::ifstream& _stream;
  std::unique_ptr<Rc4KeyStream> _key_stream;
};

}  // namespace vud::utils::binary_utils
