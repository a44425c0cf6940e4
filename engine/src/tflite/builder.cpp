// The interpreter builder: the model's meaning checked before any kernel
// runs, the operators resolved, the graph made.
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <string>

#include "tflite/graph.h"
#include "tflite/interpreter.h"
#include "tflite/model_generated.h"

namespace tflite {

namespace {

using internal::Graph;

// Generous bounds for option values: they keep every index product in range.
constexpr int kMaxWindow = 1 << 16;

// Maps the file's type code to the interpreter's own enum. A type with no case returns false and
// leaves *out untouched, so the caller must refuse the tensor instead of using its type.
bool typeOf(schema::TensorType type, TfLiteType* out) {
  switch (type) {
    case schema::TensorType_FLOAT32:
      *out = kTfLiteFloat32;
      return true;
    case schema::TensorType_FLOAT16:
      *out = kTfLiteFloat16;
      return true;
    case schema::TensorType_INT32:
      *out = kTfLiteInt32;
      return true;
    case schema::TensorType_UINT8:
      *out = kTfLiteUInt8;
      return true;
    case schema::TensorType_INT64:
      *out = kTfLiteInt64;
      return true;
    case schema::TensorType_BOOL:
      *out = kTfLiteBool;
      return true;
    case schema::TensorType_INT16:
      *out = kTfLiteInt16;
      return true;
    case schema::TensorType_INT8:
      *out = kTfLiteInt8;
      return true;
    default:
      return false;
  }
}

// Parses the options of built-in `code` into the node's builtin data; an
// empty text means success.
class OptionsParser {
 public:
  // Both pointers are borrowed and must outlive the parser. The builder uses it as a temporary,
  // one for each built-in node.
  OptionsParser(const schema::Operator* op, std::string* error) : op_(op), error_(error) {}

  // Picks the parser by built-in code. The result can be null without an error, for an operator
  // that has no options, so callers must judge success by the error text and not by the pointer.
  // Each result is a shared_ptr<void> made by make_shared, which still destroys the real type when
  // the last owner lets go.
  std::shared_ptr<void> parse(int32_t code) {
    switch (code) {
      case 0:
        return arithmetic(schema::BuiltinOptions_AddOptions, op_->builtin_options_as_AddOptions());
      case 18:
        return arithmetic(schema::BuiltinOptions_MulOptions, op_->builtin_options_as_MulOptions());
      case 41:
        return arithmetic(schema::BuiltinOptions_SubOptions, op_->builtin_options_as_SubOptions());
      case 1:
      case 17:
        return pool();
      case 2:
        return concatenation();
      case 3:
        return conv();
      case 4:
        return depthwise();
      case 9:
        return fullyConnected();
      case 22:
        return reshape();
      case 23:
        return resizeBilinear();
      case 25:
        return softmax();
      // A code without a case above may not carry options: they would otherwise be dropped in
      // silence.
      default:
        if (op_->builtin_options_type() != schema::BuiltinOptions_NONE)
          fail("the operator takes no options");
        return nullptr;
    }
  }

 private:
  // Accepts absent options as well as those of the right type. With absent options the typed
  // accessor gives null, so every parser must handle a null pointer after this check: pool, conv
  // and depthwise refuse it, because they have no usable stride to fall back on, and the rest use
  // defaults.
  bool expect(schema::BuiltinOptions type) {
    if (op_->builtin_options_type() == schema::BuiltinOptions_NONE ||
        op_->builtin_options_type() == type)
      return true;
    fail("its options are of type " + std::to_string(op_->builtin_options_type()) + ", not " +
         std::to_string(static_cast<int>(type)));
    return false;
  }
  // Keeps the first failure only. Parsing runs on after most failures, and a later complaint must
  // not replace the first one.
  void fail(const std::string& text) {
    if (error_->empty()) *error_ = text;
  }
  // A value outside 0 and 1 records an error and still returns SAME, so the caller can finish
  // filling its record; the builder then discards the node because the error text is set.
  TfLitePadding padding(int8_t value) {
    if (value != 0 && value != 1)
      fail("padding " + std::to_string(value) + " is not SAME (0) or VALID (1)");
    return value == 1 ? kTfLitePaddingValid : kTfLitePaddingSame;
  }
  // The range is tested again in the return so that only a declared enumerator is ever cast. For
  // example 4 records an error and yields 0, no activation.
  TfLiteFusedActivation activation(int8_t value) {
    if (value < 0 || value > 3)
      fail("fused activation " + std::to_string(value) + " is not supported");
    return static_cast<TfLiteFusedActivation>(value >= 0 && value <= 3 ? value : 0);
  }
  // Accepts 1 to 65536, both included. A value out of range is returned unchanged, so the record
  // holding it must not be used once the error text is set.
  int positive(int value, const char* what) {
    if (value < 1 || value > kMaxWindow)
      fail(std::string(what) + " " + std::to_string(value) + " is out of range");
    return value;
  }

  // Shared by ADD, MUL and SUB, whose option tables differ in type but are read here for the same
  // single field. Null options mean no activation.
  template <class T>
  std::shared_ptr<void> arithmetic(schema::BuiltinOptions type, const T* options) {
    if (!expect(type)) return nullptr;
    auto data = std::make_shared<TfLiteArithmeticParams>();
    data->activation = activation(options != nullptr ? options->fused_activation_function() : 0);
    return data;
  }

  std::shared_ptr<void> pool() {
    if (!expect(schema::BuiltinOptions_Pool2DOptions)) return nullptr;
    const auto* o = op_->builtin_options_as_Pool2DOptions();
    if (o == nullptr) {
      fail("the pooling options are missing");
      return nullptr;
    }
    auto data = std::make_shared<TfLitePoolParams>();
    data->padding = padding(o->padding());
    data->stride_width = positive(o->stride_w(), "stride_w");
    data->stride_height = positive(o->stride_h(), "stride_h");
    data->filter_width = positive(o->filter_width(), "filter_width");
    data->filter_height = positive(o->filter_height(), "filter_height");
    data->activation = activation(o->fused_activation_function());
    return data;
  }

  std::shared_ptr<void> concatenation() {
    if (!expect(schema::BuiltinOptions_ConcatenationOptions)) return nullptr;
    const auto* o = op_->builtin_options_as_ConcatenationOptions();
    auto data = std::make_shared<TfLiteConcatenationParams>();
    // The axis is stored as the file gives it, negative or not: the parser sees no tensor shapes
    // to measure it against.
    data->axis = o != nullptr ? o->axis() : 0;
    data->activation = activation(o != nullptr ? o->fused_activation_function() : 0);
    return data;
  }

  std::shared_ptr<void> conv() {
    if (!expect(schema::BuiltinOptions_Conv2DOptions)) return nullptr;
    const auto* o = op_->builtin_options_as_Conv2DOptions();
    if (o == nullptr) {
      fail("the convolution options are missing");
      return nullptr;
    }
    auto data = std::make_shared<TfLiteConvParams>();
    data->padding = padding(o->padding());
    data->stride_width = positive(o->stride_w(), "stride_w");
    data->stride_height = positive(o->stride_h(), "stride_h");
    data->activation = activation(o->fused_activation_function());
    data->dilation_width_factor = positive(o->dilation_w_factor(), "dilation_w_factor");
    data->dilation_height_factor = positive(o->dilation_h_factor(), "dilation_h_factor");
    return data;
  }

  std::shared_ptr<void> depthwise() {
    if (!expect(schema::BuiltinOptions_DepthwiseConv2DOptions)) return nullptr;
    const auto* o = op_->builtin_options_as_DepthwiseConv2DOptions();
    if (o == nullptr) {
      fail("the depthwise convolution options are missing");
      return nullptr;
    }
    auto data = std::make_shared<TfLiteDepthwiseConvParams>();
    data->padding = padding(o->padding());
    data->stride_width = positive(o->stride_w(), "stride_w");
    data->stride_height = positive(o->stride_h(), "stride_h");
    data->depth_multiplier = o->depth_multiplier();
    // Zero is allowed here, unlike in positive(), because it stands for a multiplier the file
    // leaves out.
    if (data->depth_multiplier < 0 || data->depth_multiplier > kMaxWindow)
      fail("depth_multiplier is out of range");
    data->activation = activation(o->fused_activation_function());
    data->dilation_width_factor = positive(o->dilation_w_factor(), "dilation_w_factor");
    data->dilation_height_factor = positive(o->dilation_h_factor(), "dilation_h_factor");
    return data;
  }

  std::shared_ptr<void> fullyConnected() {
    if (!expect(schema::BuiltinOptions_FullyConnectedOptions)) return nullptr;
    const auto* o = op_->builtin_options_as_FullyConnectedOptions();
    auto data = std::make_shared<TfLiteFullyConnectedParams>();
    data->activation = activation(o != nullptr ? o->fused_activation_function() : 0);
    data->keep_num_dims = o != nullptr && o->keep_num_dims();
    // Other weight layouts are refused here because the parsed record has no field to pass the
    // format on to the kernel.
    if (o != nullptr && o->weights_format() != 0)
      fail("only the default weights format is supported");
    return data;
  }

  std::shared_ptr<void> reshape() {
    if (!expect(schema::BuiltinOptions_ReshapeOptions)) return nullptr;
    const auto* o = op_->builtin_options_as_ReshapeOptions();
    auto data = std::make_shared<TfLiteReshapeParams>();
    // -1 marks "no shape given" and has to differ from 0: a new_shape that is present but empty
    // sets 0 below, which means a reshape to a scalar.
    data->num_dimensions = -1;
    if (o != nullptr && o->new_shape() != nullptr) {
      const auto* shape = o->new_shape();
      // Must come before the copy, since shape is a fixed array of kTfLiteMaxDims entries.
      if (shape->size() > kTfLiteMaxDims) {
        fail("new_shape has more than 8 dimensions");
        return nullptr;
      }
      data->num_dimensions = static_cast<int>(shape->size());
      for (flatbuffers::uoffset_t i = 0; i < shape->size(); ++i) data->shape[i] = shape->Get(i);
    }
    return data;
  }

  std::shared_ptr<void> resizeBilinear() {
    if (!expect(schema::BuiltinOptions_ResizeBilinearOptions)) return nullptr;
    const auto* o = op_->builtin_options_as_ResizeBilinearOptions();
    auto data = std::make_shared<TfLiteResizeBilinearParams>();
    data->align_corners = o != nullptr && o->align_corners();
    data->half_pixel_centers = o != nullptr && o->half_pixel_centers();
    if (data->align_corners && data->half_pixel_centers)
      fail("align_corners and half_pixel_centers exclude each other");
    return data;
  }

  std::shared_ptr<void> softmax() {
    if (!expect(schema::BuiltinOptions_SoftmaxOptions)) return nullptr;
    const auto* o = op_->builtin_options_as_SoftmaxOptions();
    auto data = std::make_shared<TfLiteSoftmaxParams>();
    data->beta = o != nullptr ? o->beta() : 0.0f;
    // Catches NaN as well as the infinities, which a plain range comparison could let through.
    if (!std::isfinite(data->beta)) fail("beta is not finite");
    return data;
  }

  const schema::Operator* op_;
  // The caller's string, which has to be empty at the start: fail() leaves any text already there,
  // and the caller reads a non-empty string as failure.
  std::string* error_;
};

// FlatBuffers gives a null pointer for a vector the file leaves out. Counting that as zero lets
// the loops below skip it without a separate null test.
template <class T>
size_t sizeOf(const flatbuffers::Vector<T>* v) {
  return v != nullptr ? v->size() : 0;
}

// Formats dimensions for error messages: three of them read like "[1, 224, 3]", and a scalar gives
// "[]".
std::string shapeText(const TfLiteIntArray* dims) {
  std::string text = "[";
  for (int i = 0; i < dims->size; ++i) text += (i ? ", " : "") + std::to_string(dims->data[i]);
  return text + "]";
}

}  // namespace

InterpreterBuilder::InterpreterBuilder(const FlatBufferModel& model, const OpResolver& resolver)
    : model_(model), resolver_(resolver) {}

// Builds in a fixed order, each stage relying on the checks before it: tensors, graph inputs and
// outputs, operator codes, nodes, init, then shape inference. No operator's init runs until all
// indices, options and the node order have been checked. The graph stays in a local owner until
// the last step, so every failure after the reset leaves *interpreter empty and frees what was
// built.
TfLiteStatus InterpreterBuilder::operator()(std::unique_ptr<Interpreter>* interpreter,
                                            int num_threads) {
  if (interpreter == nullptr) return kTfLiteError;
  interpreter->reset();
  auto graph = std::make_unique<Graph>();
  graph->reporter = model_.error_reporter();
  Graph& g = *graph;
  const auto* model = schema::GetModel(model_.bytes());

  // ---- The one subgraph.
  const size_t subgraphs = sizeOf(model->subgraphs());
  // A missing list counts as 0 and is refused here too, which is what makes Get(0) below valid.
  if (subgraphs != 1) {
    g.report("The model has %zu subgraphs; only models of one subgraph are supported", subgraphs);
    return kTfLiteError;
  }
  const schema::SubGraph* subgraph = model->subgraphs()->Get(0);
  const size_t buffer_count = sizeOf(model->buffers());

  // ---- Tensors: type, shape, buffer, quantisation.
  const size_t tensor_count = sizeOf(subgraph->tensors());
  // The limit of 2^24 also keeps every tensor index within int and within FlatBuffers' 32-bit
  // index, so the casts below lose nothing.
  if (tensor_count > (size_t{1} << 24)) {
    g.report("The model has %zu tensors, too many", tensor_count);
    return kTfLiteError;
  }
  g.tensors.resize(tensor_count);
  // Sized once, before the loop, because each tensor's name points into its string here. Growing
  // the vector later could move the strings and leave those pointers dangling.
  g.names.resize(tensor_count);
  g.dynamic.resize(tensor_count);
  // The shapes as the file declares them. Preparing the operators may replace a tensor's dims, so
  // the final comparison needs copies of its own.
  std::vector<TfLiteIntArray*> declared(tensor_count, nullptr);
  // Frees the copies on every return path. It is declared after the vector it refers to and is
  // therefore destroyed before it.
  struct DeclaredFree {
    std::vector<TfLiteIntArray*>& arrays;
    ~DeclaredFree() {
      for (auto* a : arrays) TfLiteIntArrayFree(a);
    }
  } declared_free{declared};
  for (size_t i = 0; i < tensor_count; ++i) {
    const schema::Tensor* source = subgraph->tensors()->Get(static_cast<flatbuffers::uoffset_t>(i));
    TfLiteTensor& t = g.tensors[i];
    g.names[i] = source->name() != nullptr ? source->name()->str() : std::string();
    t.name = g.names[i].c_str();
    // Writable arena memory is the default; finding constant data below changes it to
    // kTfLiteMmapRo. Later checks use this field to tell constants from computed tensors.
    t.allocation_type = kTfLiteArenaRw;
    const size_t rank = sizeOf(source->shape());
    if (!typeOf(source->type(), &t.type)) {
      g.report("tensor %zu (%s): type %d is not supported", i, t.name,
               static_cast<int>(source->type()));
      return kTfLiteError;
    }
    // Tested before the cast to int and the allocation, so an absurd rank never reaches either.
    if (rank > kTfLiteMaxDims) {
      g.report("tensor %zu (%s): %zu dimensions, more than %d", i, t.name, rank, kTfLiteMaxDims);
      return kTfLiteError;
    }
    t.dims = TfLiteIntArrayCreate(static_cast<int>(rank));
    if (t.dims == nullptr) return kTfLiteError;
    // Starts at 1, so a scalar (rank 0) has one element. For float32 [1, 224, 224, 3] the count
    // becomes 150528 and the size 602112 bytes.
    size_t count = 1;
    for (size_t d = 0; d < rank; ++d) {
      const int value = source->shape()->Get(static_cast<flatbuffers::uoffset_t>(d));
      if (value <= 0 || value > (1 << 30) || count > (size_t{1} << 31)) {
        g.report("tensor %zu (%s): dimension %zu is %d; shapes must be positive and bounded", i,
                 t.name, d, value);
        return kTfLiteError;
      }
      t.dims->data[d] = value;
      count *= static_cast<size_t>(value);
    }
    t.bytes = count * TfLiteTypeSize(t.type);
    if (t.bytes > (size_t{1} << 31)) {
      g.report("tensor %zu (%s): %zu bytes, too large", i, t.name, t.bytes);
      return kTfLiteError;
    }
    declared[i] = TfLiteIntArrayCopy(t.dims);
    const uint32_t buffer = source->buffer();
    // Buffer 0 is let through when the model has no buffer list at all; the tensor then simply has
    // no constant data.
    if (buffer >= buffer_count && !(buffer == 0 && buffer_count == 0)) {
      g.report("tensor %zu (%s): buffer %" PRIu32 " is past the model's %zu buffers", i, t.name,
               buffer, buffer_count);
      return kTfLiteError;
    }
    const auto* data = buffer_count > 0 ? model->buffers()->Get(buffer)->data() : nullptr;
    // An empty buffer means the tensor is not a constant: it has to be a graph input or some
    // node's output, and the operator loop enforces this for every tensor that is read.
    if (data != nullptr && data->size() > 0) {
      // The size must match exactly, as kernels take the extent of the data from the shape and not
      // from the buffer.
      if (data->size() != t.bytes) {
        g.report("tensor %zu (%s): buffer %" PRIu32 " holds %" PRIu32
                 " bytes, its shape %s needs %zu",
                 i, t.name, buffer, data->size(), shapeText(t.dims).c_str(), t.bytes);
        return kTfLiteError;
      }
      // The data is used in place through typed pointers, so its actual address in memory must be
      // a multiple of the element size, for example 4 for float32.
      if (reinterpret_cast<uintptr_t>(data->data()) % TfLiteTypeSize(t.type) != 0) {
        g.report("tensor %zu (%s): buffer %" PRIu32 " is not aligned for its type", i, t.name,
                 buffer);
        return kTfLiteError;
      }
      // No copy is made: the tensor points into the model's bytes, which must stay in memory as
      // long as the graph uses them.
      t.allocation_type = kTfLiteMmapRo;
      t.data.raw_const = reinterpret_cast<const char*>(data->data());
    }
    if (const auto* q = source->quantization()) {
      // One scale and one zero point are kept for each tensor, taken from the first entry of each
      // list.
      if (q->scale() != nullptr && q->scale()->size() > 0) t.params.scale = q->scale()->Get(0);
      if (q->zero_point() != nullptr && q->zero_point()->size() > 0) {
        // Read by bytes: the format aligns the vector only to 4.
        int64_t zero_point;
        std::memcpy(&zero_point, q->zero_point()->data(), sizeof zero_point);
        // The file stores 64 bits but the tensor's field has 32, so the range is tested before
        // narrowing.
        if (zero_point < INT32_MIN || zero_point > INT32_MAX) {
          g.report("tensor %zu (%s): zero point %" PRId64 " is out of range", i, t.name,
                   zero_point);
          return kTfLiteError;
        }
        t.params.zero_point = static_cast<int32_t>(zero_point);
      }
      if (!std::isfinite(t.params.scale) || t.params.scale < 0) {
        g.report("tensor %zu (%s): quantisation scale %g is not a finite non-negative number", i,
                 t.name, double(t.params.scale));
        return kTfLiteError;
      }
    }
  }

  // ---- The graph's inputs and outputs.
  std::vector<bool> written(tensor_count, false);
  // Appends the listed indices to *out after checking each one. It reports and returns false at
  // the first bad index; a missing list is valid and adds nothing.
  auto tensorList = [&](const flatbuffers::Vector<int32_t>* list, const char* what,
                        std::vector<int>* out) {
    for (flatbuffers::uoffset_t k = 0; k < sizeOf(list); ++k) {
      const int32_t t = list->Get(k);
      if (t < 0 || static_cast<size_t>(t) >= tensor_count) {
        g.report("The graph's %s %u names tensor %d, past its %zu tensors", what, k, t,
                 tensor_count);
        return false;
      }
      out->push_back(t);
    }
    return true;
  };
  if (!tensorList(subgraph->inputs(), "input", &g.inputs) ||
      !tensorList(subgraph->outputs(), "output", &g.outputs))
    return kTfLiteError;
  for (int t : g.inputs) {
    // A constant lives in the model's read-only bytes, and a graph input is there to be filled by
    // the caller.
    if (g.tensors[static_cast<size_t>(t)].allocation_type == kTfLiteMmapRo) {
      g.report("tensor %d (%s): a graph input cannot be a constant", t,
               g.tensors[static_cast<size_t>(t)].name);
      return kTfLiteError;
    }
    // From here on, written marks tensors that have a value by the time the next node runs: graph
    // inputs first, then each node's outputs in file order.
    written[static_cast<size_t>(t)] = true;
  }

  // ---- Operator codes, resolved.
  const size_t code_count = sizeOf(model->operator_codes());
  std::vector<const TfLiteRegistration*> resolved(code_count, nullptr);
  for (size_t c = 0; c < code_count; ++c) {
    const schema::OperatorCode* code =
        model->operator_codes()->Get(static_cast<flatbuffers::uoffset_t>(c));
    // Older files fill only the deprecated 8-bit field and leave the newer one at 0, while codes
    // too large for 8 bits put 127 in the old field. The larger value is right in both cases: 3
    // and 0 give 3, 127 and 150 give 150.
    const int32_t builtin =
        std::max<int32_t>(code->deprecated_builtin_code(), code->builtin_code());
    const int version = code->version();
    if (builtin == internal::kCustomCode) {
      if (code->custom_code() == nullptr) {
        g.report("Operator code %zu is a custom operator without a name", c);
        return kTfLiteError;
      }
      // Custom operators are looked up by name, since they all share one built-in code. Every code
      // in the list must resolve, even one that no node uses, so no entry is null after this loop.
      resolved[c] = resolver_.FindOp(code->custom_code()->c_str(), version);
      if (resolved[c] == nullptr) {
        g.report("Custom operator \"%s\" (version %d) is not registered",
                 code->custom_code()->c_str(), version);
        return kTfLiteError;
      }
    } else {
      resolved[c] = resolver_.FindOp(builtin, version);
      if (resolved[c] == nullptr) {
        const char* name = internal::builtinName(builtin);
        g.report("Operator %d%s%s%s version %d is not supported", builtin, name ? " (" : "",
                 name ? name : "", name ? ")" : "", version);
        return kTfLiteError;
      }
    }
  }

  // ---- Operators: indices, order, options.
  const size_t op_count = sizeOf(subgraph->operators());
  g.nodes.resize(op_count);
  g.builtin_data.resize(op_count);
  g.initialised.assign(op_count, false);
  g.folded.assign(op_count, false);
  for (size_t i = 0; i < op_count; ++i) {
    const schema::Operator* op = subgraph->operators()->Get(static_cast<flatbuffers::uoffset_t>(i));
    // Binds by reference, so the assignments below fill the graph's own node and registration.
    auto& [node, registration] = g.nodes[i];
    if (op->opcode_index() >= code_count) {
      g.report("node %zu: operator code %u is past the model's %zu codes", i, op->opcode_index(),
               code_count);
      return kTfLiteError;
    }
    // The registration is copied, so nodes sharing an operator code each hold their own.
    registration = *resolved[op->opcode_index()];
    const char* op_name = g.operatorName(static_cast<int>(i));
    node.inputs = TfLiteIntArrayCreate(static_cast<int>(sizeOf(op->inputs())));
    node.outputs = TfLiteIntArrayCreate(static_cast<int>(sizeOf(op->outputs())));
    if (node.inputs == nullptr || node.outputs == nullptr) return kTfLiteError;
    for (int k = 0; k < node.inputs->size; ++k) {
      const int32_t t = op->inputs()->Get(static_cast<flatbuffers::uoffset_t>(k));
      // -1 is valid for an input and means an optional tensor is left out; it also skips the test
      // that the tensor has a value. Outputs have no such exception.
      if (t < -1 || t >= static_cast<int64_t>(tensor_count)) {
        g.report("node %zu (%s): input %d names tensor %d, past the model's %zu tensors", i,
                 op_name, k, t, tensor_count);
        return kTfLiteError;
      }
      // Requires the file to list nodes in execution order. If node 0 reads a tensor that only
      // node 1 writes, the model is refused. Inputs are checked before this node's outputs are
      // marked, so a node cannot read its own output either.
      if (t >= 0 && !written[static_cast<size_t>(t)] &&
          g.tensors[static_cast<size_t>(t)].allocation_type != kTfLiteMmapRo) {
        g.report(
            "node %zu (%s): input tensor %d (%s) is neither a constant, a graph input nor an "
            "earlier node's "
            "output",
            i, op_name, t, g.tensors[static_cast<size_t>(t)].name);
        return kTfLiteError;
      }
      node.inputs->data[k] = t;
    }
    for (int k = 0; k < node.outputs->size; ++k) {
      const int32_t t = op->outputs()->Get(static_cast<flatbuffers::uoffset_t>(k));
      if (t < 0 || t >= static_cast<int64_t>(tensor_count)) {
        g.report("node %zu (%s): output %d names tensor %d, past the model's %zu tensors", i,
                 op_name, k, t, tensor_count);
        return kTfLiteError;
      }
      // Each tensor has a single writer. The mark is set inside this loop, so one node naming the
      // same output twice is caught as well.
      if (written[static_cast<size_t>(t)] ||
          g.tensors[static_cast<size_t>(t)].allocation_type == kTfLiteMmapRo) {
        g.report(
            "node %zu (%s): output tensor %d (%s) is a constant, a graph input or written twice", i,
            op_name, t, g.tensors[static_cast<size_t>(t)].name);
        return kTfLiteError;
      }
      written[static_cast<size_t>(t)] = true;
      node.outputs->data[k] = t;
    }
    if (registration.builtin_code == internal::kCustomCode) {
      if (const auto* options = op->custom_options()) {
        // Points into the model's bytes, like constant tensor data, and is not owned by the node.
        node.custom_initial_data = options->data();
        node.custom_initial_data_size = static_cast<int>(options->size());
      }
    } else {
      std::string error;
      // The graph's shared_ptr owns the parsed record and the node borrows the raw pointer, so
      // this entry must live as long as the node.
      g.builtin_data[i] = OptionsParser(op, &error).parse(registration.builtin_code);
      if (!error.empty()) {
        g.report("node %zu (%s): %s", i, op_name, error.c_str());
        return kTfLiteError;
      }
      node.builtin_data = g.builtin_data[i].get();
    }
  }
  // Runs after all nodes, when written is complete. An output may also be a constant or a graph
  // input passed straight through.
  for (int t : g.outputs)
    if (!written[static_cast<size_t>(t)] &&
        g.tensors[static_cast<size_t>(t)].allocation_type != kTfLiteMmapRo) {
      g.report("tensor %d (%s): a graph output that no node writes", t,
               g.tensors[static_cast<size_t>(t)].name);
      return kTfLiteError;
    }

  // ---- Operators' own state.
  g.context.tensors = g.tensors.data();
  g.context.tensors_size = g.tensors.size();
  for (size_t i = 0; i < op_count; ++i) {
    auto& [node, registration] = g.nodes[i];
    // init is optional. A custom operator receives its option bytes and their length; a built-in
    // receives a pointer to its parsed record with length 0, so it must not treat the buffer as
    // text or use the length.
    if (registration.init != nullptr) {
      g.current_node = static_cast<int>(i);
      if (registration.builtin_code == internal::kCustomCode)
        node.user_data =
            registration.init(&g.context, static_cast<const char*>(node.custom_initial_data),
                              static_cast<size_t>(node.custom_initial_data_size));
      else
        node.user_data =
            registration.init(&g.context, static_cast<const char*>(node.builtin_data), 0);
    }
    // Set for nodes without an init as well. It is set one node at a time, so it tells which nodes
    // have passed this stage.
    g.initialised[i] = true;
  }
  g.current_node = -1;

  // ---- Counts, types and shapes: the built-ins' prepare on the declared
  // inputs, then every derived shape against the declared one.
  g.shapes_only = true;
  if (g.prepareAll() != kTfLiteOk) return kTfLiteError;
  g.shapes_only = false;
  for (size_t i = 0; i < op_count; ++i) {
    const auto& [node, registration] = g.nodes[i];
    // Shapes derived by custom operators are not compared with the declared ones.
    if (registration.builtin_code == internal::kCustomCode) continue;
    for (int k = 0; k < node.outputs->size; ++k) {
      const auto t = static_cast<size_t>(node.outputs->data[k]);
      const TfLiteIntArray* got = g.tensors[t].dims;
      const TfLiteIntArray* want = declared[t];
      // The rank is compared first so that std::equal never reads past the declared array.
      // Declared [1, 10] against derived [10] fails on rank alone; [1, 10] against [1, 12] fails
      // on the second dimension.
      if (got->size != want->size || !std::equal(got->data, got->data + got->size, want->data)) {
        g.report("node %zu (%s): output tensor %zu (%s) is declared %s but its inputs make it %s",
                 i, g.operatorName(static_cast<int>(i)), t, g.tensors[t].name,
                 shapeText(want).c_str(), shapeText(got).c_str());
        return kTfLiteError;
      }
    }
  }

  if (g.setThreads(num_threads) != kTfLiteOk) return kTfLiteError;
  // Ownership of the graph moves to the interpreter only now, after the last step that can report
  // failure.
  interpreter->reset(new Interpreter(std::move(graph)));
  return kTfLiteOk;
}

}  // namespace tflite
