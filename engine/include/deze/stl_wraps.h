// The byte sink of the engine's C interface on the wrapper's side: an entry
// that produces bytes (a method name, a saved template or sample, a face
// cut) takes a stream pointer and write_func, and calls write_func as often
// as it needs with consecutive chunks of the output. The byte source is the
// mirror image for entries that read (a stored template or sample).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <vector>

#include "deze/error.h"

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

// The C callback of the entries that return a list of floats (landmarks):
// `vector` is the std::vector<float> the caller passed with it; its contents
// become the `count` values (none for a count below 1).
inline void assign_floats_vector_func(void* vector, const float* values, int32_t count) {
  auto& out = *static_cast<std::vector<float>*>(vector);
  if (values == nullptr || count < 1) {
    out.clear();
    return;
  }
  out.assign(values, values + count);
}

// The same for lists of engine objects (captured samples): `vector` is a
// std::vector<void*>.
inline void assign_pointers_vector_func(void* vector, void* const* values, int32_t count) {
  auto& out = *static_cast<std::vector<void*>*>(vector);
  if (values == nullptr || count < 1) {
    out.clear();
    return;
  }
  out.assign(values, values + count);
}

class WrapIStream {
 public:
  virtual ~WrapIStream() = default;
  // Fills data with the next size bytes of the source.
  virtual void read(char* data, size_t size) = 0;

  // The C callback: `stream` is the WrapIStream the caller passed with it.
  static void read_func(void* stream, void* data, size_t size) {
    static_cast<WrapIStream*>(stream)->read(static_cast<char*>(data), size);
  }
};

// Reads from a std::istream it refers to (not owned), which must outlive the
// call. A source that runs short leaves the missing bytes zero and the
// stream's fail state for the caller to see.
class WrapIStreamImpl : public WrapIStream {
 public:
  explicit WrapIStreamImpl(std::istream& stream) : stream_(stream) {}
  void read(char* data, size_t size) override {
    stream_.read(data, static_cast<std::streamsize>(size));
    const auto got = static_cast<size_t>(stream_.gcount());
    if (got < size) std::memset(data + got, 0, size - got);
  }

 private:
  std::istream& stream_;
};

}  // namespace deze::stl_wraps

namespace vud::utils::binaryio {

// The byte-order utility behind the engine's stored templates, face samples
// and camera parameters: integers, floats and doubles in the little-endian
// record layout of the model files. The host's float and double layouts are
// probed once per serializer, at its first float or double. A plain value,
// one thread at a time.
class BinarySerializer {
 public:
  static constexpr float reference_float = -1.23456e32f;
  static constexpr unsigned char reference_float_packed_bytes[4] = {0x7B, 0xC7, 0xC2, 0xF4};
  static constexpr double reference_double = -1.23456789876543e287;
  static constexpr unsigned char reference_double_packed_bytes[8] = {0x11, 0xBB, 0xCD, 0x96,
                                                                     0xD9, 0xF1, 0x89, 0xFB};

  // Throws deze::Error 0xc53c94c7 when no candidate order decodes the
  // reference float.
  void detect_host_float() {
    if (_host_float_detected) return;
    for (unsigned char order = 0; order < 2; ++order) {
      unsigned char bytes[4];
      std::memcpy(bytes, reference_float_packed_bytes, 4);
      if (order == 1) reverse(bytes, 4);
      float value;
      std::memcpy(&value, bytes, 4);
      if (value == reference_float) {
        _float_order = order;
        _host_float_detected = true;
        return;
      }
    }
    throw deze::Error(0xc53c94c7,
                      "Assertion '_host_float_detected' failed (can't determine host float "
                      "endianness ), error code: 0xc53c94c7.");
  }

  // Throws deze::Error 0x08e2dd7c when none of the eight orders decodes the
  // reference double.
  void detect_host_double() {
    if (_host_double_detected) return;
    for (int order = 0; order < 8; ++order) {
      unsigned char bytes[8];
      std::memcpy(bytes, reference_double_packed_bytes, 8);
      applyDoubleOrder(bytes, order & 1, order & 2, order & 4);
      double value;
      std::memcpy(&value, bytes, 8);
      if (value == reference_double) {
        _swap_words = order & 1;
        _swap_pairs = order & 2;
        _swap_bytes = order & 4;
        _host_double_detected = true;
        return;
      }
    }
    throw deze::Error(0x08e2dd7c,
                      "Assertion '_host_double_detected' failed (can't determine host double "
                      "endianness ), error code: 0x08e2dd7c.");
  }

  void write_uint32_t(deze::stl_wraps::WrapOStream& out, uint32_t value) {
    char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xffu);
    out.write(bytes, 4);
  }
  void write_int32_t(deze::stl_wraps::WrapOStream& out, int32_t value) {
    write_uint32_t(out, static_cast<uint32_t>(value));
  }
  void write_float(deze::stl_wraps::WrapOStream& out, float value) {
    detect_host_float();
    unsigned char bytes[4];
    std::memcpy(bytes, &value, 4);
    if (_float_order == 1) reverse(bytes, 4);
    out.write(reinterpret_cast<const char*>(bytes), 4);
  }
  void write_double(deze::stl_wraps::WrapOStream& out, double value) {
    detect_host_double();
    unsigned char bytes[8];
    std::memcpy(bytes, &value, 8);
    // Each swap is its own inverse, so undoing them in reverse order encodes.
    undoDoubleOrder(bytes);
    out.write(reinterpret_cast<const char*>(bytes), 8);
  }

  // A short read gives zeros where bytes are missing.
  uint32_t load_uint32_t(deze::stl_wraps::WrapIStream& in) {
    unsigned char bytes[4] = {};
    in.read(reinterpret_cast<char*>(bytes), 4);
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
  }
  int32_t load_int32_t(deze::stl_wraps::WrapIStream& in) {
    return static_cast<int32_t>(load_uint32_t(in));
  }
  float load_float(deze::stl_wraps::WrapIStream& in) {
    detect_host_float();
    unsigned char bytes[4];
    in.read(reinterpret_cast<char*>(bytes), 4);
    if (_float_order == 1) reverse(bytes, 4);
    float value;
    std::memcpy(&value, bytes, 4);
    return value;
  }
  double load_double(deze::stl_wraps::WrapIStream& in) {
    detect_host_double();
    unsigned char bytes[8];
    in.read(reinterpret_cast<char*>(bytes), 8);
    applyDoubleOrder(bytes, _swap_words, _swap_pairs, _swap_bytes);
    double value;
    std::memcpy(&value, bytes, 8);
    return value;
  }

 private:
  static void reverse(unsigned char* bytes, int n) {
    for (int i = 0; i < n / 2; ++i) {
      const unsigned char t = bytes[i];
      bytes[i] = bytes[n - 1 - i];
      bytes[n - 1 - i] = t;
    }
  }
  static void swapRuns(unsigned char* bytes, int run) {
    for (int start = 0; start < 8; start += 2 * run) {
      for (int i = 0; i < run; ++i) {
        const unsigned char t = bytes[start + i];
        bytes[start + i] = bytes[start + run + i];
        bytes[start + run + i] = t;
      }
    }
  }
  // From file order to host order: swap the two 4-byte words, then the
  // 2-byte pairs of each word, then the bytes of each pair.
  static void applyDoubleOrder(unsigned char* bytes, bool words, bool pairs, bool single) {
    if (words) swapRuns(bytes, 4);
    if (pairs) swapRuns(bytes, 2);
    if (single) swapRuns(bytes, 1);
  }
  void undoDoubleOrder(unsigned char* bytes) const {
    if (_swap_bytes) swapRuns(bytes, 1);
    if (_swap_pairs) swapRuns(bytes, 2);
    if (_swap_words) swapRuns(bytes, 4);
  }

  bool _host_float_detected = false;
  unsigned char _float_order = 0;
  bool _host_double_detected = false;
  bool _swap_words = false;
  bool _swap_pairs = false;
  bool _swap_bytes = false;
};

}  // namespace vud::utils::binaryio
