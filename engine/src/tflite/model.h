// TensorFlow Lite models read from their flatbuffer bytes, the error
// reporter that receives every refusal, and the operator resolvers.
//
// Model bytes are outside input: every way of building a model checks the
// flatbuffer's structure, and the interpreter builder checks its meaning, so
// a malformed model is refused with a reporter message and never read
// outside its bytes.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tflite/common.h"

namespace tflite {

class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual int Report(const char* format, va_list args) = 0;
  int Report(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
};

// Writes each message as one line to standard error; shared, never freed.
ErrorReporter* DefaultErrorReporter();

// An extra check of a model's bytes that the caller supplies.
class TfLiteVerifier {
 public:
  virtual ~TfLiteVerifier() = default;
  virtual bool Verify(const char* data, int length, ErrorReporter* reporter) = 0;
};

// Finds the registration of an operator by built-in code or custom name and
// version; null when there is none.
class OpResolver {
 public:
  virtual ~OpResolver() = default;
  virtual const TfLiteRegistration* FindOp(int32_t builtin_code, int version) const = 0;
  virtual const TfLiteRegistration* FindOp(const char* custom_name, int version) const = 0;
};

class MutableOpResolver : public OpResolver {
 public:
  const TfLiteRegistration* FindOp(int32_t builtin_code, int version) const override;
  const TfLiteRegistration* FindOp(const char* custom_name, int version) const override;

  // Registers copies of `registration` for every version from min to max;
  // a later registration of the same name and version replaces an earlier.
  void AddBuiltin(int32_t builtin_code, const TfLiteRegistration* registration, int min_version = 1,
                  int max_version = 1);
  void AddCustom(const char* name, const TfLiteRegistration* registration, int min_version = 1,
                 int max_version = 1);

 private:
  std::map<std::pair<int32_t, int>, TfLiteRegistration> builtins_;
  // The registrations point at their map key for custom_name.
  std::map<std::pair<std::string, int>, TfLiteRegistration> customs_;
};

namespace ops::builtin {

// The built-in operators of this interpreter, with the versions it
// implements.
class BuiltinOpResolver : public MutableOpResolver {
 public:
  BuiltinOpResolver();
};

}  // namespace ops::builtin

class InterpreterBuilder;

// A model over flatbuffer bytes. A model built from a buffer reads the
// caller's bytes in place, which must outlive it and stay unchanged; a model
// built from a file owns its bytes. The reporter must outlive the model and
// the interpreters built from it.
class FlatBufferModel {
 public:
  // The bytes must start 4-byte aligned. Null, with a reporter message, for
  // bytes that are not a well-formed model.
  static std::unique_ptr<FlatBufferModel> BuildFromBuffer(
      const char* buffer, size_t buffer_size, ErrorReporter* reporter = DefaultErrorReporter());
  // As BuildFromBuffer, after `extra_verifier` (when not null) accepts the
  // bytes.
  static std::unique_ptr<FlatBufferModel> VerifyAndBuildFromBuffer(
      const char* buffer, size_t buffer_size, TfLiteVerifier* extra_verifier = nullptr,
      ErrorReporter* reporter = DefaultErrorReporter());
  static std::unique_ptr<FlatBufferModel> BuildFromFile(
      const char* path, ErrorReporter* reporter = DefaultErrorReporter());

  FlatBufferModel(const FlatBufferModel&) = delete;
  FlatBufferModel& operator=(const FlatBufferModel&) = delete;

  ErrorReporter* error_reporter() const { return reporter_; }
  const char* bytes() const { return bytes_; }
  size_t size() const { return size_; }

 private:
  FlatBufferModel(const char* bytes, size_t size, std::vector<char> owned, ErrorReporter* reporter);

  std::vector<char> owned_;
  const char* bytes_;
  size_t size_;
  ErrorReporter* reporter_;
};

// True when the bytes form a model that an interpreter can be built from with
// `resolver`: the structure and meaning the builder checks, every operator
// resolved. Each fault goes to `reporter`.
bool Verify(const void* buf, size_t len, const OpResolver& resolver, ErrorReporter* reporter);

}  // namespace tflite
