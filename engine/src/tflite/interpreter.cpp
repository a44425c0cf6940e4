/*
 * Takes a graph from planning to execution: AllocateTensors runs the nodes' prepare to settle
 * shapes and places writable tensors at offsets in one arena, then Invoke calls the unfolded nodes
 * in list order. Both work on one Graph, which operators reach through the context's impl_
 * pointer. The planned flag ties the stages together: resizing an input clears it, and Invoke
 * refuses to run until a complete AllocateTensors sets it again. While a node is prepared or run,
 * current_node identifies it for error messages. The remaining code supplies array helpers,
 * operator lookup, thread splitting and a text dump.
 */
#include "tflite/interpreter.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tflite/graph.h"
#include "vud/utils/parallel_worker.h"

namespace tflite {

// ---- Records.

const char* TfLiteTypeGetName(TfLiteType type) {
  switch (type) {
    case kTfLiteNoType:
      return "kTfLiteNoType";
    case kTfLiteFloat32:
      return "kTfLiteFloat32";
    case kTfLiteInt32:
      return "kTfLiteInt32";
    case kTfLiteUInt8:
      return "kTfLiteUInt8";
    case kTfLiteInt64:
      return "kTfLiteInt64";
    case kTfLiteBool:
      return "kTfLiteBool";
    case kTfLiteInt16:
      return "kTfLiteInt16";
    case kTfLiteInt8:
      return "kTfLiteInt8";
    case kTfLiteFloat16:
      return "kTfLiteFloat16";
  }
  return "Unknown type";
}

size_t TfLiteTypeSize(TfLiteType type) {
  switch (type) {
    case kTfLiteFloat32:
    case kTfLiteInt32:
      return 4;
    case kTfLiteInt64:
      return 8;
    case kTfLiteInt16:
    case kTfLiteFloat16:
      return 2;
    case kTfLiteUInt8:
    case kTfLiteInt8:
    case kTfLiteBool:
      return 1;
    case kTfLiteNoType:
      return 0;
  }
  return 0;
}

// Header and elements share one zeroed block, with data pointing just past the header, so one free
// releases both. A negative size counts as 0. The extra byte keeps data pointing inside the block
// even when there are no elements. Returns null when memory runs out.
TfLiteIntArray* TfLiteIntArrayCreate(int size) {
  const size_t count = size > 0 ? static_cast<size_t>(size) : 0;
  auto* array = static_cast<TfLiteIntArray*>(
      std::calloc(1, sizeof(TfLiteIntArray) + count * sizeof(int) + 1));
  if (array == nullptr) return nullptr;
  array->size = static_cast<int>(count);
  array->data = reinterpret_cast<int*>(array + 1);
  return array;
}

TfLiteIntArray* TfLiteIntArrayCopy(const TfLiteIntArray* source) {
  if (source == nullptr) return nullptr;
  TfLiteIntArray* copy = TfLiteIntArrayCreate(source->size);
  if (copy != nullptr && source->size > 0)
    std::memcpy(copy->data, source->data, sizeof(int) * static_cast<size_t>(source->size));
  return copy;
}

void TfLiteIntArrayFree(TfLiteIntArray* array) { std::free(array); }

// ---- Reporters and resolvers.

int ErrorReporter::Report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = Report(format, args);
  va_end(args);
  return result;
}

namespace {
class StderrReporter : public ErrorReporter {
 public:
  using ErrorReporter::Report;
  int Report(const char* format, va_list args) override {
    const int result = std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    return result;
  }
};
}  // namespace

// Created on the first call and never deleted, so the pointer stays valid even for code that runs
// during static destruction at exit.
ErrorReporter* DefaultErrorReporter() {
  static StderrReporter* reporter = new StderrReporter;
  return reporter;
}

const TfLiteRegistration* MutableOpResolver::FindOp(int32_t builtin_code, int version) const {
  const auto found = builtins_.find({builtin_code, version});
  return found == builtins_.end() ? nullptr : &found->second;
}

const TfLiteRegistration* MutableOpResolver::FindOp(const char* custom_name, int version) const {
  if (custom_name == nullptr) return nullptr;
  const auto found = customs_.find({custom_name, version});
  return found == customs_.end() ? nullptr : &found->second;
}

// Stores one copy per version in the closed range, since FindOp matches versions exactly: a range
// of 1 to 3 stores versions 1, 2 and 3. An existing entry for the same code and version is
// replaced, and a minimum above the maximum adds nothing.
void MutableOpResolver::AddBuiltin(int32_t builtin_code, const TfLiteRegistration* registration,
                                   int min_version, int max_version) {
  for (int version = min_version; version <= max_version; ++version) {
    TfLiteRegistration copy = *registration;
    copy.builtin_code = builtin_code;
    copy.custom_name = nullptr;
    copy.version = version;
    builtins_[{builtin_code, version}] = copy;
  }
}

void MutableOpResolver::AddCustom(const char* name, const TfLiteRegistration* registration,
                                  int min_version, int max_version) {
  for (int version = min_version; version <= max_version; ++version) {
    // The slot is created first so that the key exists for the find below. Pointing custom_name at
    // the key's string rather than at name lets the caller's string go away after the call.
    auto& slot = customs_[{name, version}];
    slot = *registration;
    slot.builtin_code = internal::kCustomCode;
    slot.version = version;
    // The map's key outlives the entry's use.
    slot.custom_name = customs_.find({name, version})->first.first.c_str();
  }
}

namespace ops::builtin {
BuiltinOpResolver::BuiltinOpResolver() { internal::registerBuiltins(*this); }
}  // namespace ops::builtin

// ---- The graph.

namespace internal {

void FreeDeleter::operator()(void* p) const { std::free(p); }

AlignedBytes alignedBytes(size_t bytes) {
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 100
  // becomes 128. The minimum of 64 makes a request for 0 bytes yield a real block too.
  const size_t rounded = std::max<size_t>(64, (bytes + 63) / 64 * 64);
  void* p = std::aligned_alloc(64, rounded);
  if (p == nullptr) throw std::bad_alloc();
  return AlignedBytes(static_cast<char*>(p));
}

size_t elementCount(const TfLiteIntArray* dims) {
  size_t count = 1;
  for (int i = 0; i < dims->size; ++i) count *= static_cast<size_t>(dims->data[i]);
  return count;
}

namespace {

void contextReportError(TfLiteContext* context, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  graphOf(context)->reporter->Report("%s", text);
}

// Largest tensor the planner accepts; keeps every size sum far from overflow.
constexpr size_t kMaxTensorBytes = size_t{1} << 31;

// Takes ownership of new_size on both outcomes: it becomes the tensor's dims or is freed. A
// refused shape leaves the old dims and bytes in place. The data pointer is untouched either way;
// plan sets it for arena tensors.
TfLiteStatus contextResizeTensor(TfLiteContext* context, TfLiteTensor* tensor,
                                 TfLiteIntArray* new_size) {
  Graph* graph = graphOf(context);
  if (new_size == nullptr) return kTfLiteError;
  size_t count = 1;
  bool ok = new_size->size <= kTfLiteMaxDims;
  for (int i = 0; ok && i < new_size->size; ++i) {
    if (new_size->data[i] <= 0 || count > kMaxTensorBytes)
      ok = false;
    else
      count *= static_cast<size_t>(new_size->data[i]);
  }
  const size_t bytes = count * TfLiteTypeSize(tensor->type);
  if (!ok || bytes > kMaxTensorBytes) {
    const auto index = tensor - context->tensors;
    if (graph->current_node < 0)
      graph->report("tensor %td (%s): an empty or too large shape", index, tensor->name);
    else
      graph->report("node %d (%s): tensor %td (%s) would get an empty or too large shape",
                    graph->current_node, graph->operatorName(graph->current_node), index,
                    tensor->name);
    TfLiteIntArrayFree(new_size);
    return kTfLiteError;
  }
  TfLiteIntArrayFree(tensor->dims);
  tensor->dims = new_size;
  tensor->bytes = bytes;
  return kTfLiteOk;
}

}  // namespace

Graph::Graph() {
  context.ReportError = contextReportError;
  context.ResizeTensor = contextResizeTensor;
  context.impl_ = this;
}

Graph::~Graph() {
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto& [node, registration] = nodes[i];
    // free runs only where init ran, and before this node's own arrays are released.
    if (i < initialised.size() && initialised[i] && registration.free != nullptr)
      registration.free(&context, node.user_data);
    TfLiteIntArrayFree(node.inputs);
    TfLiteIntArrayFree(node.outputs);
  }
  for (auto& tensor : tensors) TfLiteIntArrayFree(tensor.dims);
}

void Graph::report(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  reporter->Report("%s", text);
}

const char* Graph::operatorName(int node) const {
  if (node < 0 || static_cast<size_t>(node) >= nodes.size()) return "?";
  const TfLiteRegistration& registration = nodes[static_cast<size_t>(node)].second;
  if (registration.builtin_code == kCustomCode)
    return registration.custom_name != nullptr ? registration.custom_name : "CUSTOM";
  const char* name = builtinName(registration.builtin_code);
  return name != nullptr ? name : "?";
}

// Counts below 1 become 1. Asking again for the present count keeps the running pool; a change
// drops the pool and its tasks before new ones are built. With one thread there is no worker, and
// parallelFor runs everything on the caller.
TfLiteStatus Graph::setThreads(int count) {
  count = std::max(1, count);
  if (count == threads && (count == 1 || worker)) return kTfLiteOk;
  worker.reset();
  tasks.clear();
  threads = count;
  if (count == 1) return kTfLiteOk;
  worker = std::make_unique<vud::utils::parallel_worker::ParallelWorker>(count);
  for (int i = 0; i < count; ++i)
    tasks.emplace_back([this, i] {
      // The tasks are built once and read the job fields when they run. Multiplying before
      // dividing makes the ranges meet without gaps: 10 indices on 4 threads give [0, 2), [2, 5),
      // [5, 7) and [7, 10). The 64-bit product cannot overflow, and a share may be empty, which is
      // why it is tested.
      const int begin = static_cast<int>(int64_t{job_count} * i / threads);
      const int end = static_cast<int>(int64_t{job_count} * (i + 1) / threads);
      if (begin < end) job(job_data, begin, end);
    });
  return kTfLiteOk;
}

TfLiteStatus Graph::prepareAll() {
  // Folded results of an earlier plan are kept: their inputs are constants,
  // so neither their shapes nor their values change. The builder's pass
  // only marks them.
  for (size_t t = 0; t < tensors.size(); ++t) {
    // An output marked dynamic without a buffer comes from a shapes_only pass. It goes back to the
    // arena here and is marked again below if its input is constant.
    if (tensors[t].allocation_type == kTfLiteDynamic && !dynamic[t]) {
      tensors[t].allocation_type = kTfLiteArenaRw;
      tensors[t].data.data = nullptr;
    }
  }
  folded.assign(nodes.size(), false);
  // Node order matters: a folded output has to be marked before its consumers' prepare, so that
  // isConstant holds for them.
  for (size_t i = 0; i < nodes.size(); ++i) {
    current_node = static_cast<int>(i);
    auto& [node, registration] = nodes[i];
    if (shapes_only && registration.builtin_code == kCustomCode) continue;
    if (registration.prepare != nullptr && registration.prepare(&context, &node) != kTfLiteOk) {
      current_node = -1;
      return kTfLiteError;
    }
    // A dequantisation of a constant is a constant: done once, here.
    if (registration.builtin_code == kDequantizeCode) {
      const TfLiteTensor& input = tensors[static_cast<size_t>(node.inputs->data[0])];
      if (isConstant(&input)) {
        const auto out = static_cast<size_t>(node.outputs->data[0]);
        TfLiteTensor& output = tensors[out];
        output.allocation_type = kTfLiteDynamic;
        folded[i] = true;
        // A buffer kept from an earlier AllocateTensors already holds the values, so the node is
        // not invoked again. In the shapes_only pass the output is marked but gets no data.
        if (!shapes_only && !dynamic[out]) {
          dynamic[out] = alignedBytes(output.bytes);
          output.data.raw = dynamic[out].get();
          if (registration.invoke(&context, &node) != kTfLiteOk) {
            current_node = -1;
            return kTfLiteError;
          }
        }
      }
    }
  }
  current_node = -1;
  return kTfLiteOk;
}

// Gives each arena tensor an offset such that tensors in use at a common step do not share bytes,
// then points their data at it. It needs the folded flags and byte sizes that prepareAll leaves.
// Tensors in the model or in folded buffers keep their own storage.
TfLiteStatus Graph::plan() {
  // Lifetimes in node steps: graph inputs live from before the first node,
  // graph outputs to after the last.
  const int steps = static_cast<int>(nodes.size());
  const size_t count = tensors.size();
  // The starting values mark an unused tensor: -2 is below -1, the earliest step a use can record.
  std::vector<int> first(count, std::numeric_limits<int>::max());
  std::vector<int> last(count, -2);
  auto use = [&](int t, int step) {
    if (t < 0) return;
    first[static_cast<size_t>(t)] = std::min(first[static_cast<size_t>(t)], step);
    last[static_cast<size_t>(t)] = std::max(last[static_cast<size_t>(t)], step);
  };
  for (int t : inputs) use(t, -1);
  for (int i = 0; i < steps; ++i) {
    // A folded node does not run, so it must not lengthen lifetimes; its constant input and its
    // output live outside the arena.
    if (folded[static_cast<size_t>(i)]) continue;
    const TfLiteNode& node = nodes[static_cast<size_t>(i)].first;
    for (int k = 0; k < node.inputs->size; ++k) use(node.inputs->data[k], i);
    for (int k = 0; k < node.outputs->size; ++k) use(node.outputs->data[k], i);
  }
  for (int t : outputs) use(t, steps);

  struct Item {
    size_t tensor;
    size_t bytes;
    size_t offset;
  };
  std::vector<Item> items;
  for (size_t t = 0; t < count; ++t) {
    TfLiteTensor& tensor = tensors[t];
    if (tensor.allocation_type != kTfLiteArenaRw) continue;
    tensor.data.data = nullptr;
    if (last[t] < -1) continue;  // never used
    items.push_back({t, (tensor.bytes + 63) / 64 * 64, 0});
  }
  // Ties go by tensor index because std::sort does not keep the order of equal items; the same
  // graph thus gets the same layout each time.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.tensor < b.tensor;
  });
  // Largest first, each at the lowest offset that no tensor alive at the same
  // time occupies.
  size_t total = 0;
  std::vector<const Item*> placed;
  std::vector<std::pair<size_t, size_t>> busy;
  for (Item& item : items) {
    busy.clear();
    // Both ends count as in use, so a node's input and output overlap at that node's step and get
    // separate memory: an operator may write its output while still reading its input.
    for (const Item* other : placed)
      if (first[other->tensor] <= last[item.tensor] && first[item.tensor] <= last[other->tensor])
        busy.emplace_back(other->offset, other->offset + other->bytes);
    std::sort(busy.begin(), busy.end());
    size_t offset = 0;
    // Walks the occupied ranges from low to high and stops at the first gap that fits. Say A has
    // 128 bytes in steps -1 to 0, B 64 in 0 to 1 and C 64 in 1 to 2: A goes to 0, B overlaps it
    // and goes to 128, C meets only B, fits below it and goes to 0. The total is 192 instead of
    // 256.
    for (const auto& [begin, end] : busy) {
      if (offset + item.bytes <= begin) break;
      offset = std::max(offset, end);
    }
    item.offset = offset;
    total = std::max(total, offset + item.bytes);
    placed.push_back(&item);
  }
  if (total > (size_t{1} << 32)) {
    report("The planned arena of %zu bytes is larger than the 4 GiB an interpreter may take",
           total);
    return kTfLiteError;
  }
  // The block grows but does not shrink; a plan that fits reuses it without clearing old contents.
  // Offsets are multiples of 64, like the block's alignment, so each arena tensor starts on a
  // 64-byte boundary.
  if (!arena || total > arena_size) {
    arena = alignedBytes(total);
    arena_size = std::max<size_t>(64, (total + 63) / 64 * 64);
  }
  for (const Item& item : items) tensors[item.tensor].data.raw = arena.get() + item.offset;
  return kTfLiteOk;
}

void reportNode(TfLiteContext* context, const char* format, ...) {
  Graph* graph = graphOf(context);
  char text[768];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  graph->report("node %d (%s): %s", graph->current_node, graph->operatorName(graph->current_node),
                text);
}

// Below this many multiply-adds a thread's share is cheaper than the
// hand-off to it.
constexpr double kMinWorkPerThread = 1 << 20;

void parallelFor(TfLiteContext* context, int count, double cost, void (*fn)(void*, int, int),
                 void* data) {
  Graph* graph = graphOf(context);
  // The pool is woken when the work reaches 2^20 multiply-adds per thread. With 4 threads the
  // limit is 4194304, so 56 indices at a cost of 75000 (4200000) are split and at 70000 (3920000)
  // are not. A count of 0 or less calls nothing.
  if (graph->threads <= 1 || count < 2 || !graph->worker ||
      count * cost < kMinWorkPerThread * graph->threads) {
    if (count > 0) fn(data, 0, count);
    return;
  }
  // There is one set of job fields per graph, so fn must not start another split on the same
  // graph. They have to be set before work, as the tasks read them.
  graph->job = fn;
  graph->job_data = data;
  graph->job_count = count;
  graph->worker->work(graph->tasks);
}

}  // namespace internal

// ---- The interpreter.

Interpreter::Interpreter(std::unique_ptr<internal::Graph> graph) : graph_(std::move(graph)) {}
// Defined here, where Graph is a complete type; the header only declares Graph, and unique_ptr
// could not delete it there.
Interpreter::~Interpreter() = default;

const std::vector<int>& Interpreter::inputs() const { return graph_->inputs; }
const std::vector<int>& Interpreter::outputs() const { return graph_->outputs; }
size_t Interpreter::tensors_size() const { return graph_->tensors.size(); }
size_t Interpreter::nodes_size() const { return graph_->nodes.size(); }

TfLiteTensor* Interpreter::tensor(int index) {
  if (index < 0 || static_cast<size_t>(index) >= graph_->tensors.size()) return nullptr;
  return &graph_->tensors[static_cast<size_t>(index)];
}

const TfLiteTensor* Interpreter::tensor(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= graph_->tensors.size()) return nullptr;
  return &graph_->tensors[static_cast<size_t>(index)];
}

const std::pair<TfLiteNode, TfLiteRegistration>* Interpreter::node_and_registration(
    int index) const {
  if (index < 0 || static_cast<size_t>(index) >= graph_->nodes.size()) return nullptr;
  return &graph_->nodes[static_cast<size_t>(index)];
}

const char* Interpreter::OperatorName(int node_index) const {
  return graph_->operatorName(node_index);
}

TfLiteStatus Interpreter::AllocateTensors() {
  // Cleared first, so that a failure in either step leaves Invoke refusing to run on half-made
  // shapes or offsets.
  graph_->planned = false;
  if (graph_->prepareAll() != kTfLiteOk) return kTfLiteError;
  if (graph_->plan() != kTfLiteOk) return kTfLiteError;
  graph_->planned = true;
  return kTfLiteOk;
}

TfLiteStatus Interpreter::ResizeInputTensor(int tensor_index, const std::vector<int>& dims) {
  if (std::find(graph_->inputs.begin(), graph_->inputs.end(), tensor_index) ==
      graph_->inputs.end()) {
    graph_->report("ResizeInputTensor: tensor %d is not an input of the graph", tensor_index);
    return kTfLiteError;
  }
  TfLiteIntArray* new_size = TfLiteIntArrayCreate(static_cast<int>(dims.size()));
  if (new_size == nullptr) return kTfLiteError;
  std::copy(dims.begin(), dims.end(), new_size->data);
  // Cleared before the shape is checked, so even a rejected shape requires AllocateTensors before
  // the next Invoke; the old dims are still in place for it.
  graph_->planned = false;
  return graph_->context.ResizeTensor(&graph_->context, tensor(tensor_index), new_size);
}

TfLiteStatus Interpreter::Invoke() {
  if (!graph_->planned) {
    graph_->report("Invoke: the tensors are not allocated; AllocateTensors must succeed first");
    return kTfLiteError;
  }
  for (size_t i = 0; i < graph_->nodes.size(); ++i) {
    if (graph_->folded[i]) continue;
    graph_->current_node = static_cast<int>(i);
    auto& [node, registration] = graph_->nodes[i];
    if (registration.invoke(&graph_->context, &node) != kTfLiteOk) {
      graph_->current_node = -1;
      return kTfLiteError;
    }
  }
  graph_->current_node = -1;
  return kTfLiteOk;
}

TfLiteStatus Interpreter::SetNumThreads(int num_threads) { return graph_->setThreads(num_threads); }
int Interpreter::num_threads() const { return graph_->threads; }

// ---- The print-out.

namespace {
void printInts(FILE* out, const TfLiteIntArray* array) {
  std::fputc('[', out);
  for (int i = 0; array != nullptr && i < array->size; ++i)
    std::fprintf(out, i == 0 ? "%d" : ", %d", array->data[i]);
  std::fputc(']', out);
}

const char* allocationName(TfLiteAllocationType type) {
  switch (type) {
    case kTfLiteMmapRo:
      return "kTfLiteMmapRo";
    case kTfLiteArenaRw:
      return "kTfLiteArenaRw";
    case kTfLiteDynamic:
      return "kTfLiteDynamic";
    case kTfLiteMemNone:
      break;
  }
  return "kTfLiteMemNone";
}
}  // namespace

void PrintInterpreterState(const Interpreter* interpreter) {
  PrintInterpreterState(interpreter, stdout);
}

// Reads through the public accessors, so it also works before AllocateTensors and shows the shapes
// and allocation types of that moment.
void PrintInterpreterState(const Interpreter* interpreter, FILE* out) {
  std::fprintf(out, "Interpreter has %zu tensors and %zu nodes\n", interpreter->tensors_size(),
               interpreter->nodes_size());
  std::fprintf(out, "Inputs: ");
  for (int t : interpreter->inputs()) std::fprintf(out, "%d ", t);
  std::fprintf(out, "\nOutputs: ");
  for (int t : interpreter->outputs()) std::fprintf(out, "%d ", t);
  std::fprintf(out, "\n\n");
  for (size_t i = 0; i < interpreter->tensors_size(); ++i) {
    const TfLiteTensor* t = interpreter->tensor(static_cast<int>(i));
    std::fprintf(out, "Tensor %3zu %-24s %-15s %-14s %10zu bytes shape ", i, t->name,
                 TfLiteTypeGetName(t->type), allocationName(t->allocation_type), t->bytes);
    printInts(out, t->dims);
    // A scale of 0 is taken as no quantisation parameters, so the suffix is left out.
    if (t->params.scale != 0.0f)
      std::fprintf(out, " scale %g zero point %d", double(t->params.scale), t->params.zero_point);
    std::fputc('\n', out);
  }
  std::fputc('\n', out);
  for (size_t i = 0; i < interpreter->nodes_size(); ++i) {
    const auto* node = interpreter->node_and_registration(static_cast<int>(i));
    std::fprintf(out, "Node %3zu Operator %s (version %d)\n", i,
                 interpreter->OperatorName(static_cast<int>(i)), node->second.version);
    std::fprintf(out, "  Inputs: ");
    printInts(out, node->first.inputs);
    std::fprintf(out, "\n  Outputs: ");
    printInts(out, node->first.outputs);
    std::fputc('\n', out);
  }
}

}  // namespace tflite
