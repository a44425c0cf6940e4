#include "vud/utils/rc4.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <string>

#include "vud/utils/rassert.h"

namespace vud::utils {

namespace {

std::string lastOpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no detail";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// RC4 lives in OpenSSL 3's "legacy" provider. The providers are loaded into a
// library context of our own, so the rest of the process keeps the default
// context and its algorithm set unchanged.
class Rc4Source {
 public:
  Rc4Source() {
    _context = OSSL_LIB_CTX_new();
    if (_context != nullptr) _legacy = OSSL_PROVIDER_load(_context, "legacy");
    if (_legacy != nullptr) _default = OSSL_PROVIDER_load(_context, "default");
    if (_default != nullptr) _rc4 = EVP_CIPHER_fetch(_context, "RC4", nullptr);
    if (_rc4 == nullptr) {
      const std::string detail = lastOpenSslError();
      release();
      RERROR(0x1c93d8b7, "RC4 is not available from OpenSSL: " + detail);
    }
  }
  ~Rc4Source() { release(); }

  Rc4Source(const Rc4Source&) = delete;
  Rc4Source& operator=(const Rc4Source&) = delete;

  const EVP_CIPHER* cipher() const { return _rc4; }

 private:
  void release() {
    EVP_CIPHER_free(_rc4);
    if (_default != nullptr) OSSL_PROVIDER_unload(_default);
    if (_legacy != nullptr) OSSL_PROVIDER_unload(_legacy);
    OSSL_LIB_CTX_free(_context);
    _rc4 = nullptr;
    _default = _legacy = nullptr;
    _context = nullptr;
  }

  OSSL_LIB_CTX* _context = nullptr;
  OSSL_PROVIDER* _legacy = nullptr;
  OSSL_PROVIDER* _default = nullptr;
  EVP_CIPHER* _rc4 = nullptr;
};

const EVP_CIPHER* rc4Cipher() {
  // Made once, thread-safely; a failed attempt is retried by the next caller.
  static const Rc4Source source;
  return source.cipher();
}

// The RC4 key schedule reads at most 256 key bytes; the rest never changes the
// key stream. Cutting there also keeps the length within OpenSSL's int.
constexpr uint64_t kRc4ScheduleBytes = 256;
// EVP_CipherUpdate counts in int.
constexpr size_t kChunk = size_t{1} << 30;

}  // namespace

void Rc4KeyStream::CipherDeleter::operator()(evp_cipher_ctx_st* cipher) const {
  EVP_CIPHER_CTX_free(cipher);
}

Rc4KeyStream::Rc4KeyStream(const unsigned char* key, uint64_t key_len) {
  const EVP_CIPHER* rc4 = rc4Cipher();
  _cipher.reset(EVP_CIPHER_CTX_new());
  const bool ready =
      _cipher != nullptr && key != nullptr && key_len > 0 &&
      EVP_CipherInit_ex2(_cipher.get(), rc4, nullptr, nullptr, 0, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_key_length(_cipher.get(),
                                    static_cast<int>(std::min(key_len, kRc4ScheduleBytes))) == 1 &&
      EVP_CipherInit_ex2(_cipher.get(), nullptr, key, nullptr, 0, nullptr) == 1;
  if (!ready) RERROR(0x57fa0e64, "RC4 key setup failed: " + lastOpenSslError());
}

Rc4KeyStream::~Rc4KeyStream() = default;

void Rc4KeyStream::apply(const unsigned char* source, unsigned char* destination, size_t count) {
  for (size_t done = 0; done < count;) {
    const int chunk = static_cast<int>(std::min(count - done, kChunk));
    int written = 0;
    if (EVP_CipherUpdate(_cipher.get(), destination + done, &written, source + done, chunk) != 1 ||
        written != chunk) {
      RERROR(0x80b4c63d, "RC4 deciphering failed: " + lastOpenSslError());
    }
    done += static_cast<size_t>(chunk);
  }
}

}  // namespace vud::utils
