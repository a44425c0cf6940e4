// The interpreter: one model's graph with its tensors, planned into one arena
// and run on the processor's vector lanes, over a pool of threads.
//
// One caller at a time: an interpreter is not safe to use from two threads
// at once. Tensor data pointers are valid from AllocateTensors until the next
// AllocateTensors.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tflite/common.h"
#include "tflite/model.h"

namespace vud::utils::parallel_worker {
class ParallelWorker;
}

namespace tflite {

namespace internal {
struct Graph;
}

class Interpreter {
 public:
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  const std::vector<int>& inputs() const;
  const std::vector<int>& outputs() const;
  size_t tensors_size() const;
  size_t nodes_size() const;
  // Null for an index out of range.
  TfLiteTensor* tensor(int index);
  const TfLiteTensor* tensor(int index) const;
  // The node and the registration of node `index`; null for an index out of
  // range.
  const std::pair<TfLiteNode, TfLiteRegistration>* node_and_registration(int index) const;

  // Derives every shape from the inputs, runs the operators' prepare, folds
  // constant dequantisation and plans the arena. Failures are reported.
  TfLiteStatus AllocateTensors();
  // Gives input tensor `tensor_index` new dimensions; AllocateTensors must
  // follow before Invoke.
  TfLiteStatus ResizeInputTensor(int tensor_index, const std::vector<int>& dims);
  // Runs the graph; allocates nothing.
  TfLiteStatus Invoke();
  // At least 1; values below count as 1.
  TfLiteStatus SetNumThreads(int num_threads);
  int num_threads() const;

  // The built-in operator's name ("CONV_2D") or the custom name.
  const char* OperatorName(int node_index) const;

 private:
  friend class InterpreterBuilder;
  explicit Interpreter(std::unique_ptr<internal::Graph> graph);
  std::unique_ptr<internal::Graph> graph_;
};

// Builds interpreters of one model with one resolver; both must outlive the
// interpreters.
class InterpreterBuilder {
 public:
  InterpreterBuilder(const FlatBufferModel& model, const OpResolver& resolver);
  // On failure `interpreter` is reset and the reasons are reported.
  TfLiteStatus operator()(std::unique_ptr<Interpreter>* interpreter, int num_threads = 1);

 private:
  const FlatBufferModel& model_;
  const OpResolver& resolver_;
};

// The tensors (index, name, type, shape, bytes) and nodes (operator, inputs,
// outputs), to standard output or `out`.
void PrintInterpreterState(const Interpreter* interpreter);
void PrintInterpreterState(const Interpreter* interpreter, FILE* out);

}  // namespace tflite
