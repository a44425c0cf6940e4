/*
 * Turns model bytes, from a caller's buffer or a file, into a FlatBufferModel, or answers whether
 * an interpreter could be built from them. Each building path swaps a null reporter for the
 * default one, runs the structure check, and reaches the private constructor only when that check
 * holds. A refusal is a null pointer plus a message to the reporter. Verify goes one stage
 * further: it hands the model to InterpreterBuilder, which judges its meaning, and keeps only the
 * outcome.
 */
#include "tflite/model.h"

#include <cstdint>
#include <fstream>
#include <iterator>

#include "tflite/interpreter.h"
#include "tflite/model_generated.h"

namespace tflite {

namespace {

// The flatbuffer's structure: every offset, vector and string inside the
// bytes. What the structure means is the builder's to check.
bool verifyStructure(const char* bytes, size_t size, ErrorReporter* reporter) {
  // The file identifier lies in bytes 4 to 7 and is read below without a length, so shorter input
  // must stop here.
  if (bytes == nullptr || size < 8) {
    reporter->Report("The model is %zu bytes long, too short for a model",
                     bytes == nullptr ? 0 : size);
    return false;
  }
  // The scalars are later read in place rather than copied out, so the buffer itself has to be
  // aligned.
  if (reinterpret_cast<uintptr_t>(bytes) % 4 != 0) {
    reporter->Report("The model's bytes must start at a 4-byte aligned address");
    return false;
  }
  if (size >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    reporter->Report("The model is %zu bytes long, more than a model may be", size);
    return false;
  }
  if (!schema::ModelBufferHasIdentifier(bytes)) {
    reporter->Report("The model's file identifier is not \"%s\"", schema::ModelIdentifier());
    return false;
  }
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(bytes), size);
  if (!schema::VerifyModelBuffer(verifier)) {
    reporter->Report("The model is not a well-formed model file: its structure does not verify");
    return false;
  }
  return true;
}

}  // namespace

// owned_ is declared before bytes_, so it is initialised first and bytes_ can point into the
// vector just moved in. An empty `owned` means the bytes stay the caller's. Reordering the members
// would break this.
FlatBufferModel::FlatBufferModel(const char* bytes, size_t size, std::vector<char> owned,
                                 ErrorReporter* reporter)
    : owned_(std::move(owned)),
      bytes_(owned_.empty() ? bytes : owned_.data()),
      size_(size),
      reporter_(reporter) {}

std::unique_ptr<FlatBufferModel> FlatBufferModel::BuildFromBuffer(const char* buffer,
                                                                  size_t buffer_size,
                                                                  ErrorReporter* reporter) {
  if (reporter == nullptr) reporter = DefaultErrorReporter();
  if (!verifyStructure(buffer, buffer_size, reporter)) return nullptr;
  return std::unique_ptr<FlatBufferModel>(new FlatBufferModel(buffer, buffer_size, {}, reporter));
}

std::unique_ptr<FlatBufferModel> FlatBufferModel::VerifyAndBuildFromBuffer(
    const char* buffer, size_t buffer_size, TfLiteVerifier* extra_verifier,
    ErrorReporter* reporter) {
  if (reporter == nullptr) reporter = DefaultErrorReporter();
  // The size cap comes from the extra verifier, whose length is an int; it keeps the cast below
  // from overflowing.
  if (buffer == nullptr || buffer_size > static_cast<size_t>(INT32_MAX)) {
    reporter->Report("The model's bytes are missing or too many");
    return nullptr;
  }
  // The caller's verifier sees only bytes whose structure holds.
  if (!verifyStructure(buffer, buffer_size, reporter)) return nullptr;
  if (extra_verifier != nullptr &&
      !extra_verifier->Verify(buffer, static_cast<int>(buffer_size), reporter)) {
    // This follows whatever the verifier itself reported, so one refusal can leave two messages.
    reporter->Report("The model's verifier refused it");
    return nullptr;
  }
  return std::unique_ptr<FlatBufferModel>(new FlatBufferModel(buffer, buffer_size, {}, reporter));
}

std::unique_ptr<FlatBufferModel> FlatBufferModel::BuildFromFile(const char* path,
                                                                ErrorReporter* reporter) {
  if (reporter == nullptr) reporter = DefaultErrorReporter();
  std::ifstream in(path != nullptr ? path : "", std::ios::binary);
  if (!in) {
    reporter->Report("Cannot open the model file \"%s\"", path != nullptr ? path : "");
    return nullptr;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    reporter->Report("Cannot read the model file \"%s\"", path);
    return nullptr;
  }
  // A vector's storage comes from operator new, aligned well beyond 4 bytes.
  if (!verifyStructure(bytes.data(), bytes.size(), reporter)) return nullptr;
  // The size is read before the move, since argument evaluation order is unspecified and the
  // vector might already be emptied. Moving keeps the same storage, so the checked bytes are the
  // ones kept.
  const size_t size = bytes.size();
  return std::unique_ptr<FlatBufferModel>(
      new FlatBufferModel(nullptr, size, std::move(bytes), reporter));
}

bool Verify(const void* buf, size_t len, const OpResolver& resolver, ErrorReporter* reporter) {
  if (reporter == nullptr) reporter = DefaultErrorReporter();
  const auto model = FlatBufferModel::BuildFromBuffer(static_cast<const char*>(buf), len, reporter);
  if (!model) return false;
  std::unique_ptr<Interpreter> interpreter;
  // The interpreter is built with one thread and dropped on return; no tensors are allocated and
  // nothing is invoked.
  return InterpreterBuilder(*model, resolver)(&interpreter, 1) == kTfLiteOk;
}

}  // namespace tflite
