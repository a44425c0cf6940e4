// The interpreter's own state, shared by the builder, the planner and the
// built-in operators. Not part of the interface.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tflite/common.h"
#include "tflite/model.h"

namespace vud::utils::parallel_worker {
class ParallelWorker;
}

namespace tflite::internal {

constexpr int32_t kCustomCode = 32;
constexpr int32_t kDequantizeCode = 6;

struct FreeDeleter {
  void operator()(void* p) const;
};
using AlignedBytes = std::unique_ptr<char, FreeDeleter>;
// `bytes` rounded up to 64, at 64-byte alignment; never null.
AlignedBytes alignedBytes(size_t bytes);

struct Graph {
  Graph();
  ~Graph();

  ErrorReporter* reporter = nullptr;
  TfLiteContext context{};
  std::vector<TfLiteTensor> tensors;
  std::vector<std::string> names;
  std::vector<int> inputs;
  std::vector<int> outputs;
  std::vector<std::pair<TfLiteNode, TfLiteRegistration>> nodes;
  std::vector<std::shared_ptr<void>> builtin_data;
  std::vector<bool> initialised;  // init ran, so free must run
  // Constant dequantisation done at planning: the node is skipped by Invoke.
  std::vector<bool> folded;
  std::vector<AlignedBytes> dynamic;  // per tensor, for folded outputs
  AlignedBytes arena;
  size_t arena_size = 0;
  bool planned = false;
  // The prepare pass of the builder: shapes and checks only, no data.
  bool shapes_only = false;
  int current_node = -1;

  int threads = 1;
  std::unique_ptr<vud::utils::parallel_worker::ParallelWorker> worker;
  std::vector<std::function<void()>> tasks;
  void (*job)(void*, int, int) = nullptr;
  void* job_data = nullptr;
  int job_count = 0;

  TfLiteStatus setThreads(int count);
  // Runs every node's prepare in order (custom ones only outside the
  // builder's pass), folding constant dequantisation when not shapes_only.
  TfLiteStatus prepareAll();
  TfLiteStatus plan();
  const char* operatorName(int node) const;
  void report(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
};

inline Graph* graphOf(TfLiteContext* context) { return static_cast<Graph*>(context->impl_); }

// Reports "node N (OPERATOR): " and the message for the node being prepared
// or run.
void reportNode(TfLiteContext* context, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Splits [0, count) into one contiguous range per thread and runs `fn` on
// each; with one thread, or less work than pays for waking the threads
// (`cost` multiply-adds per index), the caller runs the whole range. Each
// index is done by exactly one call in one order, so results do not depend
// on the thread count.
void parallelFor(TfLiteContext* context, int count, double cost, void (*fn)(void*, int, int),
                 void* data);

template <class F>
void parallelFor(TfLiteContext* context, int count, double cost, F& f) {
  parallelFor(
      context, count, cost,
      [](void* data, int begin, int end) { (*static_cast<F*>(data))(begin, end); }, &f);
}

// The built-in names ("CONV_2D"), or null for an unknown code.
const char* builtinName(int32_t code);
// Registers the built-in operators with the versions they implement.
void registerBuiltins(MutableOpResolver& resolver);

size_t elementCount(const TfLiteIntArray* dims);
// True for tensors whose data exists at planning: in the model or folded.
inline bool isConstant(const TfLiteTensor* t) {
  return t->allocation_type == kTfLiteMmapRo || t->allocation_type == kTfLiteDynamic;
}

}  // namespace tflite::internal
