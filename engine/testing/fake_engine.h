// A stand-in for the face-recognition engine behind the client wrapper's
// entry table, for tests of the wrapper and of its users: engine objects are
// Fake* objects of the test's own, each entry does what the test set on the
// object (write known bytes or pixels, or return an error object), and every
// object counts its destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "deze/dll_handle.h"
#include "deze/light_shared_ptr.h"
#include "deze/rorurud_areravo.h"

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
  // Handed out as they are: x, y, z of each landmark.
  std::vector<float> landmarks;
  Failure cutFailure;
  Failure saveFailure;
  Failure landmarksFailure;
  // The arguments of the latest calls.
  int cutImageFormat = -100;
  int cutColorModel = -100;
  int cutType = -100;
  double translationX = -100;
  double translationY = -100;
  double scale = -100;
};

// The stand-in's template format: "FTPL", the payload's length (4 bytes,
// little-endian) and the payload. A loaded template saves back exactly the
// bytes it was read from.
inline std::string fakeTemplateBytes(const std::string& payload) {
  std::string bytes = "FTPL";
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((n >> (8 * i)) & 0xffu);
  return bytes + payload;
}
// The longest payload the stand-in reads.
constexpr uint32_t kFakeTemplateMaxPayload = 1u << 20;
// The error of a stream that holds no template of the stand-in's format.
constexpr uint32_t kFakeTemplateRefused = 0x7e3a1c01;
// The error of a recogniser whose configuration file does not exist.
constexpr uint32_t kFakeNoConfiguration = 0x7e3a1c02;

// The ROC queries answer distance = base + the value asked, with a base per
// query, so a test sees which query ran and with which value.
constexpr double kFakeFarBase = 1.0;
constexpr double kFakeFrrBase = 2.0;
constexpr double kFakeScoreBase = 3.0;

struct FakeRecognizer : FakeObject {
  using FakeObject::FakeObject;
  std::string configPath;
  int processing = -1;
  int matching = -1;
  int lessMemory = -1;
  std::vector<std::pair<std::string, double>> overrides;
  Failure rocFailure;
  // The latest ROC query: "FAR", "FRR" or "score", and its value.
  std::string lastQuery;
  double lastValue = -1;
  std::atomic<int> templatesLoaded{0};
};

// A service makes recognisers only from configuration files that exist.
struct FakeService : FakeObject {
  using FakeObject::FakeObject;
  // What the recognisers it makes fail their ROC queries with.
  Failure rocFailure;
  // The latest recogniser made.
  FakeRecognizer* lastRecognizer = nullptr;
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
  // Two chunks, as the engine writes a record chunk by chunk.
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

inline void fakeSampleGetLandmarks(void* sample, void* user, deze::import::FloatsFunc callback,
                                   void** out) {
  *out = nullptr;
  auto& s = *static_cast<FakeSample*>(sample);
  if (fakeFails(s.landmarksFailure, s, out)) return;
  callback(user, s.landmarks.data(), static_cast<int>(s.landmarks.size()));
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

inline void* fakeRecognizerLoadTemplate(void* recognizer, void* stream,
                                        deze::import::ReadFunc read, void** out) {
  *out = nullptr;
  auto& r = *static_cast<FakeRecognizer*>(recognizer);
  char head[8];
  read(stream, head, sizeof(head));
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= uint32_t{static_cast<unsigned char>(head[4 + i])} << (8 * i);
  if (std::string(head, 4) != "FTPL" || n > kFakeTemplateMaxPayload) {
    *out = new FakeError(r.destructions, kFakeTemplateRefused,
                         "Fake engine: the stream holds no template");
    return nullptr;
  }
  std::string payload(n, '\0');
  if (n > 0) read(stream, payload.data(), n);
  auto* templ = new FakeTemplate(r.destructions);
  templ->bytes = std::string(head, sizeof(head)) + payload;
  ++r.templatesLoaded;
  return templ;
}

inline void fakeRocPoint(void* recognizer, const char* query, double base, double value,
                         double* distance, double* far, double* frr, double* score, void** out) {
  *out = nullptr;
  auto& r = *static_cast<FakeRecognizer*>(recognizer);
  r.lastQuery = query;
  r.lastValue = value;
  if (fakeFails(r.rocFailure, r, out)) return;
  *distance = base + value;
  *far = 0.25;
  *frr = 0.5;
  *score = 0.75;
}

inline void fakeRocByFar(void* recognizer, double value, double* distance, double* far,
                         double* frr, double* score, void** out) {
  fakeRocPoint(recognizer, "FAR", kFakeFarBase, value, distance, far, frr, score, out);
}
inline void fakeRocByFrr(void* recognizer, double value, double* distance, double* far,
                         double* frr, double* score, void** out) {
  fakeRocPoint(recognizer, "FRR", kFakeFrrBase, value, distance, far, frr, score, out);
}
inline void fakeRocByScore(void* recognizer, double value, double* distance, double* far,
                           double* frr, double* score, void** out) {
  fakeRocPoint(recognizer, "score", kFakeScoreBase, value, distance, far, frr, score, out);
}

inline void* fakeCreateRecognizer(void* service, const char* path, int32_t count,
                                  const char* const* names, const double* values, int processing,
                                  int matching, int lessMemory, void** out) {
  *out = nullptr;
  auto& s = *static_cast<FakeService*>(service);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    *out = new FakeError(s.destructions, kFakeNoConfiguration,
                         std::string("Fake engine: no configuration file ") + path);
    return nullptr;
  }
  auto* r = new FakeRecognizer(s.destructions);
  r->configPath = path;
  r->processing = processing;
  r->matching = matching;
  r->lessMemory = lessMemory;
  for (int32_t i = 0; i < count; ++i) r->overrides.emplace_back(names[i], values[i]);
  r->rocFailure = s.rocFailure;
  s.lastRecognizer = r;
  return r;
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
  table->RawSample_getLandmarks = &fakeSampleGetLandmarks;
  table->RawSample_save_without_image = &fakeSampleSaveWithoutImage;
  table->RawSample_cutFaceImage = &fakeSampleCutFaceImage;
  table->Recognizer_loadTemplate = &fakeRecognizerLoadTemplate;
  table->Recognizer_getROCCurvePointByFAR_v2 = &fakeRocByFar;
  table->Recognizer_getROCCurvePointByFRR_v2 = &fakeRocByFrr;
  table->Recognizer_getROCCurvePointByScoreThreshold = &fakeRocByScore;
  table->RorurudAreravo_createRecognizer2 = &fakeCreateRecognizer;
  table->apiException_code = &fakeExceptionCode;
  table->apiException_what = &fakeExceptionWhat;
  table->apiObject_destructor = &fakeObjectDestructor;
  return table;
}

// A service handle over `service` (owned by the handle from here on) with
// the configuration directory `confDir`, which should end in "/".
inline deze::light_shared_ptr<deze::RorurudAreravo> fakeServiceHandle(FakeService* service,
                                                                      std::string confDir) {
  return deze::light_shared_ptr<deze::RorurudAreravo>::make(fakeEngineTable(), service,
                                                            std::move(confDir));
}

}  // namespace deze_testing
