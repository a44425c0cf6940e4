// InferenceSession: one loaded neural network on one back-end. Callers hand
// it raw host buffers, one per model input, and get back one byte buffer that
// holds every model output.
//
// The output buffer: one malloc'ed block owned by the returned shared
// pointer (released with free by its last owner, so it outlives the
// session); the outputs in model order, each in its own element type,
// row-major, back to back without header or padding. Output k starts at the
// sum of the byte sizes of outputs 0..k-1; an output's byte size is the
// product of its shape times getTypeSize of its type.
//
// A session serves one call at a time: callers hand each session to one
// thread at a time. Different sessions may run on different threads.
//
//   auto session = std::make_unique<OnnxRuntimeInferenceSession>(settings);
//   std::vector<float> image(elementCount(session->getInputShapes()[0]));
//   auto out = session->infer({image.data()});
//   const auto& shapes = session->getOutputShapes();  // those of this call
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vud::inference {

// Element types of inputs and outputs; lists of it hold one value per 32-bit
// word.
enum class ElementDataType : std::int32_t {
  FLOAT16 = 0,
  FLOAT32 = 1,
  FLOAT64 = 2,
  BOOL = 3,
  INT4 = 4,
  UINT4 = 5,
  INT8 = 6,
  UINT8 = 7,
  INT16 = 8,
  UINT16 = 9,
  INT32 = 10,
  UINT32 = 11,
  INT64 = 12,
  UINT64 = 13,
  BFLOAT16 = 14,
};

using Shape = std::vector<std::int64_t>;

class InferenceSession {
 public:
  virtual ~InferenceSession();

  // Runs the network once on one pointer per model input (in model input
  // order), each at the input's elements for its current shape and type. The
  // inputs are read only during the call. Back-end failures throw and leave
  // the session usable; an unallocatable buffer throws std::bad_alloc.
  virtual std::shared_ptr<unsigned char> infer(const std::vector<void*>& inputs) = 0;
  // True when the back-end accepted batch size `batch` for input `index`.
  virtual bool adjust_batch_size(std::uint64_t index, std::int64_t batch) = 0;

  // First dimension = batch.
  virtual const std::vector<Shape>& getInputShapes() const = 0;
  virtual const std::vector<ElementDataType>& getInputTypes() const = 0;
  // Fixed ones, or those of the latest infer (empty before the first call),
  // as the back-end says.
  virtual const std::vector<Shape>& getOutputShapes() const = 0;
  virtual const std::vector<ElementDataType>& getOutputTypes() const = 0;
  // Per input: whether adjust_batch_size may change its batch.
  virtual const std::vector<bool>& getDynamicBatchEnabled() const = 0;
  // Bytes of one element; std::runtime_error "unsupported ElementDataType"
  // for a type the back-end does not support.
  virtual std::uint64_t getTypeSize(ElementDataType type) const = 0;
};

// Product of the dimensions (1 for no dimensions).
std::uint64_t elementCount(const Shape& shape);

// A malloc'ed block of `bytes` owned by a shared pointer that frees it;
// std::bad_alloc when it cannot be had.
std::shared_ptr<unsigned char> allocateOutputBuffer(std::uint64_t bytes);

}  // namespace vud::inference
