// A caller's byte source for the engine's C-function streams
// (deze::facerec::FunctionalWrapIStream): a short source, as a caller's
// read function without byte counts may be.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace engine_testing {

// Gives its bytes and then nothing, writing no byte past its end.
struct RawSource {
  std::string bytes;
  std::size_t at = 0;
  static void read(void* context, void* buffer, size_t size) {
    auto& source = *static_cast<RawSource*>(context);
    const std::size_t count = std::min(size, source.bytes.size() - source.at);
    std::memcpy(buffer, source.bytes.data() + source.at, count);
    source.at += count;
  }
};

}  // namespace engine_testing
