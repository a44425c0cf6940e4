/*
 * Arranges an array of templates into a vantage-point tree and supplies the squared distances that
 * shape it. The block passes the array to a recursive builder, which permutes the items in place
 * and makes nodes that refer to them by position, so moving items afterwards breaks the match
 * between array and tree. Each split calls distance, which picks the float or the four-bit kernel
 * by the type of the stored vectors. The float kernels differ by processor but share one order of
 * summation.
 */
#include "vud/modules/recognition/template_index_module.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// The target attribute and __builtin_cpu_supports used below are GCC and Clang extensions, hence
// the compiler test above.
#define VUD_TREE_X86_FMA 1
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "vud/utils/int4_distance.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

// The C library's largest rand() is 2147483647; this is the double nearest
// to its inverse, so that only that draw reaches the range's last element.
constexpr double kInverseRandMax = 4.656612875245797e-10;

float l2Remaining(const float* a, const float* b, std::int32_t from, std::int32_t count, float sum) {
  // Continues from the running sum instead of summing the tail apart, since float addition rounds
  // differently in another order.
  for (std::int32_t i = from; i < count; ++i) {
    const float d = a[i] - b[i];
    sum = std::fma(d, d, sum);
  }
  return sum;
}

float l2Lanes(const float* a, const float* b, std::int32_t count) {
  float p[4] = {0.f, 0.f, 0.f, 0.f};
  // For count 10 the two blocks cover elements 0 to 7 and the tail adds 8 and 9. Below four
  // elements there are no blocks, and the tail starts from 0.
  const std::int32_t blocks = count / 4;
  for (std::int32_t j = 0; j < blocks; ++j) {
    for (int m = 0; m < 4; ++m) {
      const float d = a[4 * j + m] - b[4 * j + m];
      p[m] = std::fma(d, d, p[m]);
    }
  }
  return l2Remaining(a, b, 4 * blocks, count, (p[0] + p[1]) + (p[2] + p[3]));
}

#if defined(VUD_TREE_X86_FMA)
// The same lanes in one register, for processors with fused multiply-add;
// the portable loop above calls fma() per term.
__attribute__((target("fma"))) float l2LanesFma(const float* a, const float* b, std::int32_t count) {
  __m128 acc = _mm_setzero_ps();
  const std::int32_t blocks = count / 4;
  for (std::int32_t j = 0; j < blocks; ++j) {
    // Unaligned loads, because the data of a float vector need not lie on a 16-byte boundary.
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(a + 4 * j), _mm_loadu_ps(b + 4 * j));
    acc = _mm_fmadd_ps(d, d, acc);
  }
  float p[4];
  _mm_storeu_ps(p, acc);
  return l2Remaining(a, b, 4 * blocks, count, (p[0] + p[1]) + (p[2] + p[3]));
}

bool processorHasFma() {
  // The processor is asked once; initialisation of a local static is thread-safe, and later calls
  // only read the result.
  static const bool has = __builtin_cpu_supports("fma") != 0;
  return has;
}
#elif defined(__ARM_NEON) && defined(__aarch64__)
float l2LanesNeon(const float* a, const float* b, std::int32_t count) {
  float32x4_t acc = vdupq_n_f32(0.f);
  const std::int32_t blocks = count / 4;
  for (std::int32_t j = 0; j < blocks; ++j) {
    const float32x4_t d = vsubq_f32(vld1q_f32(a + 4 * j), vld1q_f32(b + 4 * j));
    // The accumulator is the first argument here, but the last one of _mm_fmadd_ps.
    acc = vfmaq_f32(acc, d, d);
  }
  float p[4];
  vst1q_f32(p, acc);
  return l2Remaining(a, b, 4 * blocks, count, (p[0] + p[1]) + (p[2] + p[3]));
}
#endif

// Orders items by their distance from the vantage point, which is always
// the first operand (its "template_size" governs).
class DistanceComparator {
 public:
  DistanceComparator(const Context& vantage, const Context* items) : vantage_(vantage), items_(items) {}

  bool operator()(const Context& a, const Context& b) const {
    // An item of another kind than the vantage point has distance -1 and so sorts before every
    // real distance.
    return distanceTo(a) < distanceTo(b);
  }

 private:
  double distanceTo(const Context& item) const {
    try {
      return distance(vantage_, item);
    } catch (const TemplateSizeError& e) {
      throw TemplateSizeError("the templates at positions " + std::to_string(&vantage_ - items_) + " and " +
                              std::to_string(&item - items_) + ": " + e.what());
    }
  }

  const Context& vantage_;
  const Context* items_;
};

// The node of the range [lower, upper) of `items`, null for an empty range.
std::unique_ptr<Node> buildFromPoints(std::int32_t lower, std::int32_t upper, Context* items) {
  if (lower == upper) return nullptr;
  auto node = std::make_unique<Node>();
  node->index = lower;
  node->radius = 0;
  // A single element stays a leaf with radius 0 and uses up no random number.
  if (upper - lower > 1) {
    // Vantage point: a random element of the range, moved to its front.
    const int r = std::rand();
    // For the range [10, 20) a draw of 1073741823 gives t just under 4.5, so element 14 is chosen.
    double t = static_cast<double>(upper - lower - 1) * kInverseRandMax;
    t = t * static_cast<double>(r);
    const std::int32_t chosen = lower + static_cast<std::int32_t>(t);
    std::swap(items[lower], items[chosen]);

    // Median split: the nearer half before the median, the farther after.
    const std::int32_t median = (lower + upper) / 2;
    // The comparator holds a reference to items[lower], so that element must stay put during the
    // selection, which therefore starts at lower + 1.
    const DistanceComparator nearer(items[lower], items);
    std::nth_element(items + lower + 1, items + median, items + upper, nearer);
    try {
      // Must be taken before the recursion: building the outer side may move another element to
      // the median position.
      node->radius = distance(items[lower], items[median]);
    } catch (const TemplateSizeError& e) {
      throw TemplateSizeError("the templates at positions " + std::to_string(lower) + " and " +
                              std::to_string(median) + ": " + e.what());
    }
    node->index = lower;

    // Inner before outer fixes which node gets which random number; swapping the two calls would
    // give another tree for the same seed. Both ranges are shorter than this one and together hold
    // all its elements but the vantage point. Two elements [0, 2) give the inner range [1, 1),
    // which is null, and the outer leaf [1, 2).
    node->inner = buildFromPoints(lower + 1, median, items);
    node->outer = buildFromPoints(median, upper, items);
  }
  return node;
}

std::string lengthsText(std::int64_t size, std::size_t need, std::size_t a, std::size_t b, const char* unit) {
  return "template_size " + std::to_string(size) + " needs " + std::to_string(need) + " " + unit +
         ", the templates hold " + std::to_string(a) + " and " + std::to_string(b);
}

}  // namespace

float l2_distance(const float* a, const float* b, std::int32_t count) {
  if (count <= 0) return 0.f;
#if defined(VUD_TREE_X86_FMA)
  if (processorHasFma()) return l2LanesFma(a, b, count);
  return l2Lanes(a, b, count);
#elif defined(__ARM_NEON) && defined(__aarch64__)
  return l2LanesNeon(a, b, count);
#else
  return l2Lanes(a, b, count);
#endif
}

std::int32_t l2_distance_int4_t(const unsigned char* a, const unsigned char* b, std::int32_t count) {
  if (count < 1) return 0;
  // Widened before the addition, so that the largest 32-bit count does not overflow; 5 elements
  // take 3 bytes.
  const auto bytes = static_cast<std::size_t>((static_cast<std::int64_t>(count) + 1) / 2);
  return utils::int4Distance(a, b, bytes);
}

double distance(const Context& a, const Context& b) {
  const Context& ta = a["template"];
  const Context& tb = b["template"];
  if (ta.is<std::vector<float>>() && tb.is<std::vector<float>>()) {
    const auto& fa = ta.as<std::vector<float>>();
    const auto& fb = tb.as<std::vector<float>>();
    const std::int64_t n = a["template_size"].get<std::int64_t>();
    // Must come before the conversion to unsigned, where a negative size would turn into a huge
    // one.
    if (n <= 0) return 0.0;
    const auto need = static_cast<std::uint64_t>(n);
    if (need > fa.size() || need > fb.size()) {
      throw TemplateSizeError(lengthsText(n, need, fa.size(), fb.size(), "floats"));
    }
    return static_cast<double>(l2_distance(fa.data(), fb.data(), static_cast<std::int32_t>(n)));
  }
  if (ta.is<std::vector<unsigned char>>() && tb.is<std::vector<unsigned char>>()) {
    const auto& qa = ta.as<std::vector<unsigned char>>();
    const auto& qb = tb.as<std::vector<unsigned char>>();
    const std::int64_t n = a["template_size"].get<std::int64_t>();
    if (n <= 0) return 0.0;
    const auto need = (static_cast<std::uint64_t>(n) + 1) / 2;
    if (need > qa.size() || need > qb.size()) {
      throw TemplateSizeError(lengthsText(n, need, qa.size(), qb.size(), "bytes"));
    }
    return static_cast<double>(l2_distance_int4_t(qa.data(), qb.data(), static_cast<std::int32_t>(n)));
  }
  // Squared distances are never negative, so -1 cannot be mistaken for one. This path does not
  // read "template_size" at all.
  return -1.0;
}

TemplateIndexModule::TemplateIndexModule(const Context& /*settings*/) {}

TemplateIndexModule::~TemplateIndexModule() = default;

void TemplateIndexModule::operator()(Context& data) {
  Context& items = data["template_index"];
  const auto n = static_cast<std::int32_t>(items.size());
  std::unique_ptr<Node> root;
  // Element 0 of an empty array does not exist, and of an empty member
  // would be created.
  if (n > 0) root = buildFromPoints(0, n, &items[0L]);
  // Assigned only once the whole tree stands, so a build that throws leaves the earlier one in
  // place. Copies of the data then share ownership of the tree.
  data["template_index_tree"] = std::shared_ptr<Node>(std::move(root));
}

}  // namespace vud::modules
