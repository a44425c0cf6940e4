// The byte sink of the engine's C interface on the wrapper's side: an entry
// that produces bytes (a method name, a saved template or sample, a face
// cut) takes a stream pointer and write_func, and calls write_func as often
// as it needs with consecutive pieces of the output.
#pragma once

#include <cstddef>
#include <ostream>

namespace deze::stl_wraps {

class WrapOStream {
 public:
  virtual ~WrapOStream() = default;
  virtual void write(const char* data, size_t size) = 0;

  // The C callback: `stream` is the WrapOStream the caller passed with it.
  // Reports nothing back to the engine.
  static void write_func(void* stream, const void* data, size_t size) {
    static_cast<WrapOStream*>(stream)->write(static_cast<const char*>(data), size);
  }
};

// Writes into a std::ostream it refers to (not owned), which must outlive
// the call.
class WrapOStreamImpl : public WrapOStream {
 public:
  explicit WrapOStreamImpl(std::ostream& stream) : stream_(stream) {}
  void write(const char* data, size_t size) override {
    stream_.write(data, static_cast<std::streamsize>(size));
  }

 private:
  std::ostream& stream_;
};

}  // namespace deze::stl_wraps
