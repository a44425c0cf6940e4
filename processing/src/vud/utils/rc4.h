// The one RC4 key stream of the code base, for the enciphered model files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct evp_cipher_ctx_st;

namespace vud::utils {

// An RC4 key stream set up once from a key and run on across calls: applying
// it to a buffer XORs the next bytes of the stream into it. Belongs to one
// thread at a time. Never logs or keeps a copy of the key.
class Rc4KeyStream {
 public:
  // Only the first 256 key bytes shape the stream; longer keys are cut there.
  // Throws rassert::Error when RC4 cannot be had from OpenSSL or the key
  // cannot be set.
  Rc4KeyStream(const unsigned char* key, uint64_t key_len);
  ~Rc4KeyStream();

  Rc4KeyStream(const Rc4KeyStream&) = delete;
  Rc4KeyStream& operator=(const Rc4KeyStream&) = delete;

  // Writes the `count` bytes of `source` XORed with the next `count` key
  // stream bytes to `destination`; the two may be the same buffer. Advances
  // the stream by exactly `count`.
  void apply(const unsigned char* source, unsigned char* destination, size_t count);

 private:
  struct CipherDeleter {
    void operator()(evp_cipher_ctx_st* cipher) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, CipherDeleter> _cipher;
};

}  // namespace vud::utils
