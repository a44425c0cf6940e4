// A stand-in for the face-recognition engine behind the client wrapper's
// entry table, for tests of the wrapper and of its users: engine objects are
// Fake* objects of the test's own, each entry does what the test set on the
// object (write known bytes or pixels, or return an error object), and every
// object counts its destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "deze/dll_handle.h"
#include "deze/light_shared_ptr.h"

namespace deze_testing {

// Counts the engine objects destroyed through apiObject_destructor.
struct Destructions {
  std::atomic<int> objects{0};
  std::atomic<int> errors{0};
};

struct FakeObject {
  explicit FakeObject(Destructions* destructions) : destructions(destructions) {}
  virtual ~FakeObject() {
    if (destructions != nullptr) ++destructions->objects;
  }
  Destructions* destructions;
};

struct FakeError : FakeObject {
  FakeError(Destructions* destructions, uint32_t code, std::string text)
      : FakeObject(destructions), code(code), text(std::move(text)) {}
  ~FakeError() override {
    if (destructions != nullptr) ++destructions->errors;
    destructions = nullptr;  // not counted as an object
  }
  uint32_t code;
  std::string text;
};

// What an entry fails with when `code` is not 0.
struct Failure {
  uint32_t code = 0;
  std::string text;
};

struct FakeTemplate : FakeObject {
  using FakeObject::FakeObject;
  std::string methodName = "Method_9.300mask";
  std::string bytes = "template bytes";
  Failure methodNameFailure;
  Failure saveFailure;
};

// The cut is width x height BGR pixels, pixel (x, y) = (x % 256, y % 256,
// 7), written one row per call.
struct FakeSample : FakeObject {
  using FakeObject::FakeObject;
  int width = 4;
  int height = 3;
  std::string bytes = "sample bytes";
  Failure cutFailure;
  Failure saveFailure;
  // The arguments of the latest calls.
  int cutImageFormat = -100;
  int cutColorModel = -100;
  int cutType = -100;
  double translationX = -100;
  double translationY = -100;
  double scale = -100;
};

inline bool fakeFails(const Failure& failure, FakeObject& object, void** out) {
  if (failure.code == 0) return false;
  *out = new FakeError(object.destructions, failure.code, failure.text);
  return true;
}

inline void fakeTemplateGetMethodName(void* templ, void* stream, deze::import::WriteFunc write,
                                      void** out) {
  *out = nullptr;
  auto& t = *static_cast<FakeTemplate*>(templ);
  if (fakeFails(t.methodNameFailure, t, out)) return;
  write(stream, t.methodName.data(), t.methodName.size());
}

inline void fakeTemplateSave(void* templ, void* stream, deze::import::WriteFunc write, void** out) {
  *out = nullptr;
  auto& t = *static_cast<FakeTemplate*>(templ);
  if (fakeFails(t.saveFailure, t, out)) return;
  // Two pieces, as the engine writes a record piece by piece.
  const size_t half = t.bytes.size() / 2;
  write(stream, t.bytes.data(), half);
  write(stream, t.bytes.data() + half, t.bytes.size() - half);
}

inline void fakeSampleSaveWithoutImage(void* sample, void* stream, deze::import::WriteFunc write,
                                       double x, double y, double scale, void** out) {
  *out = nullptr;
  auto& s = *static_cast<FakeSample*>(sample);
  s.translationX = x;
  s.translationY = y;
  s.scale = scale;
  if (fakeFails(s.saveFailure, s, out)) return;
  write(stream, s.bytes.data(), s.bytes.size());
}

inline void fakeSampleCutFaceImage(void* sample, void* stream, deze::import::WriteFunc write,
                                   int* width, int* height, int imageFormat, int colorModel,
                                   int cutType, void** out) {
  *out = nullptr;
  auto& s = *static_cast<FakeSample*>(sample);
  s.cutImageFormat = imageFormat;
  s.cutColorModel = colorModel;
  s.cutType = cutType;
  if (fakeFails(s.cutFailure, s, out)) return;
  std::string row(static_cast<size_t>(s.width) * 3, '\0');
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      row[static_cast<size_t>(x) * 3] = static_cast<char>(x % 256);
      row[static_cast<size_t>(x) * 3 + 1] = static_cast<char>(y % 256);
      row[static_cast<size_t>(x) * 3 + 2] = 7;
    }
    write(stream, row.data(), row.size());
  }
  *width = s.width;
  *height = s.height;
}

inline uint32_t fakeExceptionCode(void* exception) {
  return static_cast<FakeError*>(exception)->code;
}

inline const char* fakeExceptionWhat(void* exception) {
  return static_cast<FakeError*>(exception)->text.c_str();
}

inline void fakeObjectDestructor(void* object) { delete static_cast<FakeObject*>(object); }

// A table whose every slot is the fake engine's.
inline deze::light_shared_ptr<deze::import::DllHandle> fakeEngineTable() {
  auto table = deze::light_shared_ptr<deze::import::DllHandle>::make();
  table->Template_getMethodName = &fakeTemplateGetMethodName;
  table->Template_save = &fakeTemplateSave;
  table->RawSample_save_without_image = &fakeSampleSaveWithoutImage;
  table->RawSample_cutFaceImage = &fakeSampleCutFaceImage;
  table->apiException_code = &fakeExceptionCode;
  table->apiException_what = &fakeExceptionWhat;
  table->apiObject_destructor = &fakeObjectDestructor;
  return table;
}

}  // namespace deze_testing
