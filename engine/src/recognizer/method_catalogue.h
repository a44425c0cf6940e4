// The recognition methods: every per-method value of the recogniser, its
// templates, indexes, network parts and template storage, written once in
// VUD_RECOGNITION_METHODS and expanded from there into the row table, the
// name strings and one descriptor type per method. Nothing here is read from
// configuration; the factory picks a row by its configuration name.
//
// The network parts' check values (part hashes, key indices) are in
// method_part_hashes.h, and each method's part descriptors in method_parts.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "recognizer/buffered_template.h"

namespace deze::facerec {

enum class ElementKind { float32, int4 };

namespace cnnrimpl {

// Eye-aligned crop geometry; the sets A to F are the only ones in use.
struct CnnInputParams {
  bool flip;
  int side;
  int crop;
  int eye1_x;
  int eye1_y;
  int eye2_x;
  int eye2_y;
  int shift_x;
  int shift_y;
};

enum class InputSet { A, B, C, D, E, F };

inline constexpr CnnInputParams kInputSets[] = {
    {false, 200, 100, 65, 65, 135, 65, 0, 0},    // A
    {false, 200, 70, 65, 65, 135, 65, 0, 0},     // B
    {false, 200, 60, 65, 65, 135, 65, 35, 35},   // C
    {true, 200, 60, 65, 65, 135, 65, -35, 35},   // D
    {false, 200, 42, 65, 65, 135, 65, 0, 0},     // E
    {false, 200, 45, 65, 65, 135, 65, 0, -42},   // F
};

constexpr const CnnInputParams& inputSet(InputSet set) {
  return kInputSets[static_cast<int>(set)];
}

enum class FrontKind { eye_one_part, eye_six_parts, landmark };

// Where a part's GPU check value comes from.
enum class GpuHashKind {
  none,       // -1 in its place
  own,        // a value of its own
  part_hash,  // equal to the part's part_hash
};

struct EyePart {
  int part_index;
  InputSet set;
};

struct FrontParams {
  FrontKind kind;
  // Eye-aligned: the parts in the order they run (one or six).
  int eye_part_count;
  EyePart eye_parts[6];
  // Landmark-aligned: the main network's input and crop.
  int input_rows;
  int input_cols;
  int crop_type;
  bool scale_pixels;
  bool color_input;
};

inline constexpr int kNoPart = -1;

struct MethodRow {
  const char* strs_id;            // "METHOD9v1000"
  const char* name;               // "Method_9.1000"
  const char* configuration_name; // null: no configuration name selects it
  ElementKind element;
  uint32_t feature_size;
  uint32_t feature_scale;
  uint32_t small_feature_size;
  uint32_t small_feature_scale;
  uint32_t begin_label;
  uint32_t end_label;
  FrontParams front;
  int last_nn;        // part index, or kNoPart
  int last_nn_small;  // part index, or kNoPart
  bool keyed;         // every network part of the method has a model key
  bool front_gpu_flag;
  bool last_nn_gpu_flag;
  bool last_nn_small_gpu_flag;
  GpuHashKind gpu_hash;
  uint32_t candidates_divisor;
  uint32_t candidates_per_k;
  uint32_t chunk_size;  // elements
};

// Chunk sizes in elements: 16,379,904 bytes either way.
inline constexpr uint32_t kFloatChunk = 4094976;
inline constexpr uint32_t kInt4Chunk = 32759808;

#define VUD_FRONT_EYE1(set) \
  {FrontKind::eye_one_part, 1, {{0, InputSet::set}}, 0, 0, 0, false, false}
#define VUD_FRONT_EYE6                                                                  \
  {FrontKind::eye_six_parts,                                                            \
   6,                                                                                   \
   {{0, InputSet::A}, {1, InputSet::B}, {2, InputSet::C}, {2, InputSet::D}, {3, InputSet::E}, \
    {4, InputSet::F}},                                                                  \
   0,                                                                                   \
   0,                                                                                   \
   0,                                                                                   \
   false,                                                                               \
   false}
#define VUD_FRONT_FDA(rows, cols, crop, scale, color) \
  {FrontKind::landmark, 0, {}, rows, cols, crop, scale, color}

// X(id, name, configuration name, element, FEATURE_SIZE, FEATURE_SCALE,
//   SMALL_FEATURE_SIZE, SMALL_FEATURE_SCALE, BEGIN_LABEL, END_LABEL, front,
//   LastNn, LastNnSmall, keyed, front GPU_FLAG, LastNn GPU_FLAG,
//   LastNnSmall GPU_FLAG, gpu_hash kind, CANDIDATES_DIVISOR,
//   CANDIDATES_PER_K, chunk size), in the order the factory compares the
// configuration names.
// clang-format off
#define VUD_RECOGNITION_METHODS(X) \
  X(METHOD6v1, "Method_6", "method6", float32, 128, 1, 0, 1, 0x01578e81u, 0x7a654908u, VUD_FRONT_EYE1(A), kNoPart, kNoPart, false, true, true, true, none, 0, 0, kFloatChunk) \
  X(METHOD6v2, "Method_6.2", "method6.2", float32, 128, 1, 0, 1, 0x9d59e93au, 0xa05740cdu, VUD_FRONT_EYE1(A), kNoPart, kNoPart, false, true, true, true, none, 0, 0, kFloatChunk) \
  X(METHOD6v3, "Method_6.3", "method6.3", float32, 128, 1, 0, 1, 0xb31aa2f6u, 0x71a6a82eu, VUD_FRONT_EYE1(B), kNoPart, kNoPart, false, true, true, true, none, 0, 0, kFloatChunk) \
  X(METHOD6v4, "Method_6.4", "method6.4", float32, 128, 1, 0, 1, 0xaccf47acu, 0xdb98ad47u, VUD_FRONT_EYE1(A), kNoPart, kNoPart, false, true, true, true, none, 0, 0, kFloatChunk) \
  X(METHOD6v5, "Method_6.5", "method6v5", float32, 1024, 1, 32, 1, 0x1610d82bu, 0xf9f94b05u, VUD_FRONT_EYE1(A), 1, 2, false, true, true, true, none, 200, 1000, kFloatChunk) \
  X(METHOD6v6, "Method_6.6", "method6v6", int4, 1024, 88, 32, 20, 0xcc63cd5du, 0xb05544b8u, VUD_FRONT_EYE1(A), 1, 2, true, true, true, true, none, 200, 1000, kInt4Chunk) \
  X(METHOD6v7, "Method_6.7", "method6v7", int4, 1024, 92, 32, 20, 0x938bb467u, 0x5ddf4f96u, VUD_FRONT_FDA(200, 200, 0, true, false), 2, 3, true, true, true, true, none, 200, 1000, kInt4Chunk) \
  X(METHOD7v1, "Method_7", "method7", float32, 128, 1, 0, 1, 0x02dceb43u, 0xfd894573u, VUD_FRONT_EYE6, 5, kNoPart, false, true, true, true, none, 0, 0, kFloatChunk) \
  X(METHOD7v2, "Method_7.2", "method7v2", float32, 128, 1, 0, 1, 0x10ebf3bbu, 0x07034f07u, VUD_FRONT_EYE6, 5, kNoPart, false, true, true, true, none, 0, 0, kFloatChunk) \
  X(METHOD7v3, "Method_7.3", "method7v3", float32, 1024, 1, 32, 1, 0xa91efa51u, 0x0f8b637bu, VUD_FRONT_EYE6, 5, 6, false, true, true, true, none, 200, 1000, kFloatChunk) \
  X(METHOD7v6, "Method_7.6", "method7v6", int4, 1024, 88, 32, 20, 0x6d204977u, 0xd2574e79u, VUD_FRONT_EYE6, 5, 6, true, true, true, true, none, 200, 1000, kInt4Chunk) \
  X(METHOD7v7, "Method_7.7", "method7v7", int4, 1024, 99, 32, 20, 0x3a074558u, 0xbe2738dau, VUD_FRONT_FDA(200, 200, 0, true, false), 2, 3, true, true, true, true, none, 200, 1000, kInt4Chunk) \
  X(METHOD8v6, "Method_8.6", "method8v6", int4, 1024, 94, 32, 20, 0x45a542f8u, 0xa76f4fbeu, VUD_FRONT_EYE1(A), 1, 2, true, true, true, true, none, 200, 1000, kInt4Chunk) \
  X(METHOD8v7, "Method_8.7", "method8v7", int4, 1024, 100, 32, 20, 0xaea8dc21u, 0xf268deedu, VUD_FRONT_FDA(200, 200, 0, true, false), 2, 3, true, true, true, true, none, 200, 1000, kInt4Chunk) \
  X(METHOD9v30, "Method_9.30", "method9v30", int4, 512, 89, 32, 19, 0x192bedc7u, 0x39ee4e4bu, VUD_FRONT_FDA(112, 112, 3, false, true), 2, 3, true, false, true, true, own, 200, 1000, kInt4Chunk) \
  X(METHOD9v300, "Method_9.300", "method9v300", int4, 512, 79, 32, 24, 0xb579dcacu, 0x8c52d179u, VUD_FRONT_FDA(112, 112, 3, false, true), 2, 3, true, false, false, true, own, 200, 1000, kInt4Chunk) \
  X(METHOD9v1000, "Method_9.1000", "method9v1000", int4, 512, 100, 32, 20, 0xb1af0a13u, 0xd83a469fu, VUD_FRONT_FDA(112, 112, 3, false, true), 2, 3, true, false, false, true, own, 200, 1000, kInt4Chunk) \
  X(METHOD9v30MASK, "Method_9.30mask", "method9v30mask", int4, 512, 70, 32, 19, 0x9ecd3ea8u, 0x062b5750u, VUD_FRONT_FDA(65, 112, 4, false, true), 2, 3, true, false, true, true, own, 200, 1000, kInt4Chunk) \
  X(METHOD9v300MASK, "Method_9.300mask", "method9v300mask", int4, 512, 68, 32, 21, 0x5a67924fu, 0xd29b1731u, VUD_FRONT_FDA(65, 112, 4, false, true), 2, 3, true, false, false, true, own, 200, 1000, kInt4Chunk) \
  X(METHOD9v1000MASK, "Method_9.1000mask", "method9v1000mask", int4, 512, 76, 32, 18, 0x346891ecu, 0x537f2f05u, VUD_FRONT_FDA(65, 112, 4, false, true), 2, 3, true, false, false, true, own, 200, 1000, kInt4Chunk) \
  X(METHOD10v30, "Method_10.30", "method10v30", int4, 512, 89, 32, 19, 0x9ecd3ea7u, 0x062b574fu, VUD_FRONT_FDA(112, 112, 3, false, true), 2, 3, true, true, true, true, own, 200, 1000, kInt4Chunk) \
  X(METHOD10v100, "Method_10.100", "method10v100", int4, 512, 81, 32, 20, 0x5a67924eu, 0xd29b1730u, VUD_FRONT_FDA(112, 112, 3, false, true), 2, 3, true, true, true, true, own, 200, 1000, kInt4Chunk) \
  X(METHOD10v1000, "Method_10.1000", "method10v1000", int4, 512, 83, 32, 18, 0x346891ebu, 0x537f2f04u, VUD_FRONT_FDA(112, 112, 3, false, true), 2, 3, true, true, true, true, own, 200, 1000, kInt4Chunk) \
  X(METHOD11v30, "Method_11.30", nullptr, float32, 512, 1, 64, 1, 0x509ea611u, 0x133e6ec1u, VUD_FRONT_FDA(112, 112, 3, false, true), 2, 3, false, true, true, true, own, 200, 1000, kFloatChunk) \
  X(METHOD11v100, "Method_11.100", nullptr, float32, 512, 1, 64, 1, 0x16456555u, 0x5421e745u, VUD_FRONT_FDA(112, 112, 3, false, true), 2, 3, false, true, true, true, own, 200, 1000, kFloatChunk) \
  X(METHOD11v1000, "Method_11.1000", "method11v1000", int4, 512, 113, 64, 24, 0x75f9889au, 0xf8a419d3u, VUD_FRONT_FDA(112, 112, 3, false, true), 2, 3, true, true, true, true, own, 200, 1000, kInt4Chunk) \
  X(METHOD12v30, "Method_12.30", "method12v30", int4, 512, 84, 32, 13, 0xac188a67u, 0xdcdc2d95u, VUD_FRONT_FDA(112, 112, 3, false, true), 2, 3, true, true, true, true, part_hash, 200, 1000, kInt4Chunk) \
  X(METHOD12v50, "Method_12.50", "method12v50", int4, 512, 120, 48, 27, 0xdfad2449u, 0x0419295au, VUD_FRONT_FDA(112, 112, 3, false, true), 2, 3, true, true, true, true, part_hash, 200, 1000, kInt4Chunk) \
  X(METHOD12v100, "Method_12.100", "method12v100", int4, 512, 88, 32, 30, 0x2a7ef13eu, 0x2f1aba12u, VUD_FRONT_FDA(112, 112, 3, false, true), 2, 3, true, true, true, true, part_hash, 200, 1000, kInt4Chunk) \
  X(METHOD12v300, "Method_12.300", nullptr, int4, 512, 120, 32, 10, 0xbf612505u, 0xff04d50eu, VUD_FRONT_FDA(112, 112, 3, false, true), 2, 3, true, true, true, true, part_hash, 200, 1000, kInt4Chunk) \
  X(METHOD12v1000, "Method_12.1000", "method12v1000", int4, 512, 88, 64, 10, 0xd96937aau, 0x93c9d41bu, VUD_FRONT_FDA(112, 112, 3, false, true), 2, 3, true, true, true, true, part_hash, 200, 1000, kInt4Chunk)
// clang-format on

// The methods' name strings; a template class takes a pointer to its
// method's member as its NAME argument.
struct STRS {
#define VUD_METHOD_STRS(id, name, ...) static constexpr char id##_NAME[] = name;
  VUD_RECOGNITION_METHODS(VUD_METHOD_STRS)
#undef VUD_METHOD_STRS
};

#define VUD_METHOD_ROW(id, name, config, element, fs, fscale, sfs, sfscale, begin, end, front, \
                       last_nn, last_nn_small, keyed, front_gpu, last_gpu, small_gpu, gpu_hash, \
                       divisor, per_k, chunk)                                                 \
  {#id,                                                                                       \
   STRS::id##_NAME,                                                                           \
   config,                                                                                    \
   ElementKind::element,                                                                      \
   fs,                                                                                        \
   fscale,                                                                                    \
   sfs,                                                                                       \
   sfscale,                                                                                   \
   begin,                                                                                     \
   end,                                                                                       \
   front,                                                                                     \
   last_nn,                                                                                   \
   last_nn_small,                                                                             \
   keyed,                                                                                     \
   front_gpu,                                                                                 \
   last_gpu,                                                                                  \
   small_gpu,                                                                                 \
   GpuHashKind::gpu_hash,                                                                     \
   divisor,                                                                                   \
   per_k,                                                                                     \
   chunk},
inline constexpr MethodRow kMethods[] = {VUD_RECOGNITION_METHODS(VUD_METHOD_ROW)};
#undef VUD_METHOD_ROW

inline constexpr std::size_t kMethodCount = sizeof(kMethods) / sizeof(kMethods[0]);

// The row number of each method, as an enumerator of the same name.
enum class MethodId : std::size_t {
#define VUD_METHOD_ENUM(id, ...) id,
  VUD_RECOGNITION_METHODS(VUD_METHOD_ENUM)
#undef VUD_METHOD_ENUM
};

// The configuration names in table order, and the row each one selects.
struct ConfigurationEntry {
  const char* name;
  MethodId method;
};
inline constexpr std::size_t kConfigurationNameCount = [] {
  std::size_t count = 0;
  for (const MethodRow& row : kMethods) count += row.configuration_name != nullptr ? 1 : 0;
  return count;
}();
const ConfigurationEntry (&configurationNames())[kConfigurationNameCount];

// Exact, case-sensitive; null when no method has that configuration name.
const MethodRow* findByConfigurationName(std::string_view name);

// The method whose saved records begin with `label`: its begin label, else
// one above it (what its compatible loader takes). Null when none.
const MethodRow* findByBeginLabel(uint32_t label);

constexpr const MethodRow& methodRow(MethodId id) { return kMethods[static_cast<std::size_t>(id)]; }

// A new string holding the row's name string.
inline std::string getMethodName(const MethodRow& row) { return std::string(row.name); }

}  // namespace cnnrimpl

template <typename Template, uint32_t CANDIDATES_DIVISOR, uint32_t CANDIDATES_PER_K>
class BufferedTemplatesIndex;

namespace cnnrimpl {

// One descriptor type per method, so that the classes of a method are named
// from the method (method_catalogue::METHOD9v1000::row, ...). Index is
// complete where recognizer/buffered_templates_index.h is included.
namespace method_catalogue {
template <ElementKind>
struct ElementType;
template <>
struct ElementType<ElementKind::float32> {
  using type = float32_template_type;
};
template <>
struct ElementType<ElementKind::int4> {
  using type = int4_template_type;
};

#define VUD_METHOD_TYPE(id, ...)                                                               \
  struct id {                                                                                  \
    static constexpr MethodId kId = MethodId::id;                                              \
    static constexpr const MethodRow& row = kMethods[static_cast<std::size_t>(kId)];           \
    static constexpr const char* kName = STRS::id##_NAME;                                      \
    using Template =                                                                           \
        BufferedTemplate<ElementType<row.element>::type, row.feature_size, row.feature_scale,  \
                         row.small_feature_size, row.small_feature_scale, row.begin_label,     \
                         row.end_label, STRS::id##_NAME>;                                      \
    using Allocator = Template::Allocator;                                                     \
    using Index =                                                                              \
        BufferedTemplatesIndex<Template, row.candidates_divisor, row.candidates_per_k>;        \
    static constexpr uint32_t chunk_size = row.chunk_size;                                     \
  };
VUD_RECOGNITION_METHODS(VUD_METHOD_TYPE)
#undef VUD_METHOD_TYPE
}  // namespace method_catalogue

}  // namespace cnnrimpl
}  // namespace deze::facerec
