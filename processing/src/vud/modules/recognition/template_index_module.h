// The tree template index: an array of face templates arranged into a
// vantage-point tree, so that the matcher's tree search finds the nearest
// templates of a query without comparing it with every template.
//
// A template, as the distance reads it, is a map {"template": std::vector
// <float> (float features) or std::vector<unsigned char> (four-bit features,
// element 2i in the low nibble of byte i, 2i + 1 in the high one),
// "template_size": element count as std::int64_t}; other members are
// ignored. Distances are squared: no root is taken.
//
// TemplateIndexModule reorders data "template_index" (an array of such
// templates) in place and leaves the tree under "template_index_tree" as a
// std::shared_ptr<Node>; a position in the reordered array is the
// template's identity for the tree and the search. The vantage points are
// drawn with the C library's rand(), so a caller that seeds it with srand
// gets the same tree on every run.
//
//   Context data;
//   data["template_index"] = templates;   // [{"template", "template_size"}, ...]
//   TemplateIndexModule(Context())(data);
//   auto tree = data["template_index_tree"].get<std::shared_ptr<Node>>();
//
// No state and no locks; a finished tree is read-only and may be read by
// several searches at once.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "vud/modules/processing_block.h"

// One node of the tree: the vantage point at `index` covers the contiguous
// range [index, upper) of the items array; `inner` the elements no farther
// than `radius` (the distance to the range's median element), `outer` the
// median element and those beyond it. A node owns its subtree. At global
// scope: the tree travels in a Context as std::shared_ptr<Node>, whose type
// name is part of the type-mismatch error text callers see.
struct Node {
  std::int32_t index = 0;
  double radius = 0;
  std::unique_ptr<Node> inner;
  // Declared after `inner`, so it is destroyed first.
  std::unique_ptr<Node> outer;
};

namespace vud::modules {

// Thrown when a "template_size" asks for more elements than a vector holds;
// the build and the search add the positions of the templates to the text.
// The text names lengths only, never feature values.
class TemplateSizeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The squared distance of two templates, with a's "template_size" for both.
// -1 when they are not of one kind (float and four-bit, or a "template"
// of another type; a map without "template" gains an empty one). A size of
// 0 or less gives 0. Throws "Context has no item template" for an empty
// operand, "Context type mismatch: l was requested" for a "template_size"
// that is not an std::int64_t, and TemplateSizeError when either vector is
// shorter than the size asks.
double distance(const vud::data::context::v2::Context& a, const vud::data::context::v2::Context& b);

// Σ (a[i] - b[i])² over `count` floats in four lanes: lane m takes the
// elements 4j + m, each term one fused multiply-add; then (p0 + p1) +
// (p2 + p3), then the last count % 4 terms in order. Below four elements,
// all terms in order. 0 for count <= 0.
float l2_distance(const float* a, const float* b, std::int32_t count);

// The squared distance of `count` four-bit elements over ⌈count / 2⌉ bytes
// (both nibbles of the last byte count for an odd count); 0 for count < 1.
// The kernel of the matcher's array search and of the verification block.
std::int32_t l2_distance_int4_t(const unsigned char* a, const unsigned char* b, std::int32_t count);

class TemplateIndexModule : public ProcessingBlock {
 public:
  // The settings are not read.
  explicit TemplateIndexModule(const vud::data::context::v2::Context& settings);
  ~TemplateIndexModule() override;

  // Builds the tree over data "template_index" (a missing member is left
  // empty and gives an empty tree pointer) and replaces data
  // "template_index_tree". On failure the array keeps the moves made so far
  // and "template_index_tree" its previous value.
  void operator()(vud::data::context::v2::Context& data) override;
};

}  // namespace vud::modules
