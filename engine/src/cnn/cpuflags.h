// The processor feature record the engine reads. Fixed values on every
// build, so the engine behaves here as on its AArch64 target.
#pragma once

namespace vud::cpuflags {

struct Flags {
  bool x86 = false;
  bool present = true;  // no reader
  bool mmx = false;
  bool sse = false;
  bool sse2 = false;
  bool sse3 = false;
  bool ssse3 = false;
  bool reserved7 = false;
  bool sse4_1 = false;
  bool sse4_2 = false;
  bool reserved10 = false;
  bool reserved11 = false;
  bool reserved12 = false;
  bool reserved13 = false;
};

// Called before a TensorFlow Lite model is used; nothing to check here.
inline void check4TFLite() {}

}  // namespace vud::cpuflags
