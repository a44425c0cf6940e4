// The squared Euclidean distance of two features of four-bit codes: each
// byte holds two signed two's-complement elements (-8 to 7), bits 0 to 3 and
// bits 4 to 7. The result is the exact integer sum of (a - b)^2, at most
// 225 per element, whatever the vector width: AVX2 on x86-64 processors
// that have it (chosen at run time), SSE2 on the others, NEON on Arm, a
// scalar loop otherwise. Thread-safe; reads exactly `bytes` bytes of each.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vud::utils {

std::int32_t int4Distance(const unsigned char* a, const unsigned char* b, std::size_t bytes);

// out[j] = int4Distance(query, members[j], bytes) for j below `count`: the
// same sums, several members at a time where the vector width allows (on
// x86-64, AVX-512 VNNI or AVX2 as the processor has them), the query's part
// worked out once. Members are asked for ahead of use, side by side in
// memory or not.
void int4Distances(const unsigned char* query, const unsigned char* const* members,
                   std::size_t count, std::size_t bytes, std::int32_t* out);

// The same sums for `count` members side by side from `members`, `bytes`
// each: sixteen-byte members (short features) two to a register without
// reading an address per member.
void int4DistancesInOrder(const unsigned char* query, const unsigned char* members,
                          std::size_t count, std::size_t bytes, std::int32_t* out);

// Tests only: off, the batch keeps to its AVX2 forms where the processor
// also has AVX-512 VNNI (the default uses that for lengths of a multiple
// of 64 bytes); the sums are the same either way.
void int4DistancesUseVnni512(bool use);

// The plain loop over one byte at a time: the reference of the vector kernel.
std::int32_t int4DistanceScalar(const unsigned char* a, const unsigned char* b, std::size_t bytes);

}  // namespace vud::utils
