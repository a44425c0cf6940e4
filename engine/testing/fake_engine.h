// A stand-in for the face-recognition engine behind the client wrapper's
// entry table, for tests of the wrapper and of its users: engine objects are
// Fake* objects of the test's own, each entry does what the test set on the
// object (write known bytes or pixels, or return an error object), and every
// object counts its destruction.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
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
  // What the accessors answer.
  int rectX = 1, rectY = 2, rectWidth = 3, rectHeight = 4;
  float leftEyeX = 5, leftEyeY = 6, rightEyeX = 7, rightEyeY = 8;
  float yaw = 9, pitch = 10, roll = 11;
  float score = 0.5f;
  float visibility = 0.25f;
  int id = 12;
  int frameId = 13;
  int hasOriginal = 1;
  int originalRows = 14, originalCols = 15, originalFormat = 2;
  const void* originalData = nullptr;
  std::array<float, 8> cutCorners{{0, 0, 0, 9, 9, 9, 9, 0}};
  Failure idFailure;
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
// A record of another method: "FTPO" in place of "FTPL", as the real
// engine finds another method's labels.
inline std::string fakeOtherMethodTemplateBytes(const std::string& payload) {
  return "FTPO" + fakeTemplateBytes(payload).substr(4);
}
// The longest payload the stand-in reads.
constexpr uint32_t kFakeTemplateMaxPayload = 1u << 20;
// The error of a payload longer than the stand-in reads.
constexpr uint32_t kFakeTemplateRefused = 0x7e3a1c01;
// The error of bytes that do not begin with the stand-in's label, the real
// engine's code: like the engine, the text names a method only for a record
// of another method, never for other bytes.
constexpr uint32_t kFakeTemplateLabels = 0x6b4b4115;
// The error of a recogniser whose configuration file does not exist.
constexpr uint32_t kFakeNoConfiguration = 0x7e3a1c02;

// The ROC queries answer distance = base + the value asked, with a base per
// query, so a test sees which query ran and with which value.
constexpr double kFakeFarBase = 1.0;
constexpr double kFakeFrrBase = 2.0;
constexpr double kFakeScoreBase = 3.0;

struct FakeIndex : FakeObject {
  using FakeObject::FakeObject;
  int64_t count = -1;
  std::vector<const void*> templates;
  bool nullArray = false;
  int threads = -1;
  int64_t reserved = -1;
  // Taken from the recogniser that made the index.
  Failure reserveFailure;
};

struct FakeRecognizer : FakeObject {
  using FakeObject::FakeObject;
  Failure createIndexFailure;
  Failure reserveFailure;
  FakeIndex* lastIndex = nullptr;
  std::atomic<int> entryCalls{0};
  // What search answers: the ids of the k slots of each query, the reals
  // derived from the position.
  std::vector<int64_t> searchIds;
  int64_t lastK = -1;
  int lastQueries = -1;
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
struct FakeCapturer : FakeObject {
  using FakeObject::FakeObject;
  // How many samples a capture hands back.
  int samples = 2;
  Failure captureFailure;
  // The latest capture's image arguments.
  const void* data = nullptr;
  std::array<int, 8> args{};
};

struct FakeLiveness : FakeObject {
  using FakeObject::FakeObject;
  int verdict = 1;
  float score = 0.875f;
  const void* lastSample = nullptr;
};

// The five static callbacks a video worker was made with, by event.
enum class FakeEvent { Tracking, TemplateCreated, MatchFound, TrackingLost, StiPersonOutdated };

// One list of user callbacks as the engine keeps it.
struct FakeCallbackList {
  std::vector<void*> funcs;
  std::vector<void*> users;
  int add(void* f, void* u) {
    funcs.push_back(f);
    users.push_back(u);
    return static_cast<int>(funcs.size()) - 1;
  }
  int count() const { return static_cast<int>(funcs.size()); }
};

// An engine callback record of 47 slots; reading `failSlot` fails.
struct FakeRecord {
  std::array<int64_t, 47> ints{};
  std::array<double, 47> doubles{};
  std::array<const void*, 47> pointers{};
  int failSlot = -1;
  Destructions* destructions = nullptr;
  mutable std::vector<int> reads;
};

struct FakeVideoWorker : FakeObject {
  using FakeObject::FakeObject;
  // The creation arguments.
  std::array<void*, 5> callbacks{};
  std::string workerPath;
  std::vector<std::pair<std::string, double>> workerOverrides;
  bool workerNullArrays = false;
  std::string recognizerPath;
  std::vector<std::pair<std::string, double>> recognizerOverrides;
  bool recognizerNullArrays = false;
  std::array<int, 5> counts{};  // streams, processing, matching, age-gender, emotions
  unsigned stiEnabled = 99;
  float stiThreshold = -1, stiOutdate = -1;
  void* thisVW = nullptr;
  Failure setThisVWFailure;
  // The lists by event: plain, extended (match found only), U.
  FakeCallbackList trackingPlain, trackingU, templatePlain, templateU, matchPlain, matchExt,
      matchU, lostPlain, lostU, outdatedU;
  std::vector<int> removed;

  // Calls the static callback of `event` as the engine does; returns what
  // it wrote to the error stream.
  std::string fire(FakeEvent event, const FakeRecord& record) const {
    std::string errors;
    using deze::import::MatchFoundFunc;
    using deze::import::StiPersonOutdatedFunc;
    using deze::import::TrackingFunc;
    auto two = [&](int slot, const FakeCallbackList& plain, const FakeCallbackList& u) {
      reinterpret_cast<TrackingFunc>(callbacks[slot])(&errors, thisVW, &record, plain.count(),
                                                      plain.funcs.data(), plain.users.data(),
                                                      u.count(), u.funcs.data(), u.users.data());
    };
    switch (event) {
      case FakeEvent::Tracking: two(0, trackingPlain, trackingU); break;
      case FakeEvent::TemplateCreated: two(1, templatePlain, templateU); break;
      case FakeEvent::TrackingLost: two(3, lostPlain, lostU); break;
      case FakeEvent::MatchFound:
        reinterpret_cast<MatchFoundFunc>(callbacks[2])(
            &errors, thisVW, &record, matchPlain.count(), matchPlain.funcs.data(),
            matchPlain.users.data(), matchExt.count(), matchExt.funcs.data(),
            matchExt.users.data(), matchU.count(), matchU.funcs.data(), matchU.users.data());
        break;
      case FakeEvent::StiPersonOutdated:
        reinterpret_cast<StiPersonOutdatedFunc>(callbacks[4])(
            &errors, thisVW, &record, outdatedU.count(), outdatedU.funcs.data(),
            outdatedU.users.data());
        break;
    }
    return errors;
  }
};

struct FakeService : FakeObject {
  using FakeObject::FakeObject;
  FakeCapturer* lastCapturer = nullptr;
  FakeLiveness* lastLiveness = nullptr;
  FakeVideoWorker* lastVideoWorker = nullptr;
  std::string lastPath;
  std::vector<std::pair<std::string, double>> lastOverrides;
  bool lastNullArrays = false;
  Failure createFailure;
  std::atomic<int> entryCalls{0};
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
  char head[8] = {};
  read(stream, head, sizeof(head));
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= uint32_t{static_cast<unsigned char>(head[4 + i])} << (8 * i);
  if (std::string(head, 4) == "FTPO") {
    *out = new FakeError(r.destructions, kFakeTemplateLabels,
                         "Fake engine: template labels do not match, the template is of "
                         "Method_9.1000");
    return nullptr;
  }
  if (std::string(head, 4) != "FTPL") {
    *out = new FakeError(r.destructions, kFakeTemplateLabels,
                         "Fake engine: template labels do not match");
    return nullptr;
  }
  if (n > kFakeTemplateMaxPayload) {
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

// What the fake service constructor and version entries do; one per
// program, for single-threaded tests.
struct FakeEngineGlobals {
  Destructions* destructions = nullptr;
  std::string version = "3.22.02";
  Failure constructorFailure;
  Failure versionFailure;
  // The constructor's arguments.
  std::string dir;
  std::string dllPath;
  bool nullExtras = false;
  FakeService* lastService = nullptr;
  std::atomic<int> constructed{0};
};
inline FakeEngineGlobals& fakeGlobals() {
  static FakeEngineGlobals globals;
  return globals;
}

inline void* fakeConstructor3(void* unused, const char* dir, const char* unused2,
                              const char* dll_path, void** out) {
  *out = nullptr;
  auto& g = fakeGlobals();
  g.dir = dir;
  g.dllPath = dll_path;
  g.nullExtras = unused == nullptr && unused2 == nullptr;
  if (g.constructorFailure.code != 0) {
    *out = new FakeError(g.destructions, g.constructorFailure.code, g.constructorFailure.text);
    return nullptr;
  }
  ++g.constructed;
  g.lastService = new FakeService(g.destructions);
  return g.lastService;
}

inline void fakeGetVersion(void* stream, deze::import::WriteFunc write, void** out) {
  *out = nullptr;
  auto& g = fakeGlobals();
  if (g.versionFailure.code != 0) {
    *out = new FakeError(g.destructions, g.versionFailure.code, g.versionFailure.text);
    return;
  }
  write(stream, g.version.data(), g.version.size());
}

inline std::vector<std::pair<std::string, double>> fakeOverrides(int count,
                                                                 const char* const* names,
                                                                 const double* values) {
  std::vector<std::pair<std::string, double>> out;
  for (int i = 0; i < count; ++i) out.emplace_back(names[i], values[i]);
  return out;
}

// A configuration-file factory entry: records the call, then fails as the
// test set or makes the object into `made`.
template <typename Made>
void* fakeCreateFromFile(void* service, const char* path, int count, const char* const* names,
                         const double* values, void** out, Made* FakeService::*made) {
  *out = nullptr;
  auto& s = *static_cast<FakeService*>(service);
  ++s.entryCalls;
  s.lastPath = path;
  s.lastOverrides = fakeOverrides(count, names, values);
  s.lastNullArrays = names == nullptr && values == nullptr;
  if (fakeFails(s.createFailure, s, out)) return nullptr;
  s.*made = new Made(s.destructions);
  return s.*made;
}

inline void* fakeCreateCapturer(void* service, const char* path, int count,
                                const char* const* names, const double* values, void** out) {
  return fakeCreateFromFile(service, path, count, names, values, out, &FakeService::lastCapturer);
}

inline void* fakeCreateLiveness(void* service, const char* path, int count,
                                const char* const* names, const double* values, void** out) {
  return fakeCreateFromFile(service, path, count, names, values, out, &FakeService::lastLiveness);
}

inline void fakeCapture(void* capturer, const void* data, int width, int height, int format,
                        int with_crop, int x, int y, int w, int h, void* user,
                        deze::import::SamplesFunc callback, void** out) {
  *out = nullptr;
  auto& c = *static_cast<FakeCapturer*>(capturer);
  c.data = data;
  c.args = {width, height, format, with_crop, x, y, w, h};
  if (fakeFails(c.captureFailure, c, out)) return;
  std::vector<void*> samples;
  for (int i = 0; i < c.samples; ++i) {
    auto* sample = new FakeSample(c.destructions);
    sample->id = i;
    samples.push_back(sample);
  }
  callback(user, samples.data(), static_cast<int>(samples.size()));
}

inline void fakeLivenessEstimate(void* estimator, const void* sample, int* verdict, float* score,
                                 void** out) {
  *out = nullptr;
  auto& l = *static_cast<FakeLiveness*>(estimator);
  l.lastSample = sample;
  *verdict = l.verdict;
  *score = l.score;
}

inline void* fakeCreateIndex(void* recognizer, int64_t count, const void* const* templates,
                             int threads, void** out) {
  *out = nullptr;
  auto& r = *static_cast<FakeRecognizer*>(recognizer);
  ++r.entryCalls;
  if (fakeFails(r.createIndexFailure, r, out)) return nullptr;
  auto* index = new FakeIndex(r.destructions);
  index->count = count;
  index->nullArray = templates == nullptr;
  for (int64_t i = 0; i < count; ++i) index->templates.push_back(templates[i]);
  index->threads = threads;
  index->reserveFailure = r.reserveFailure;
  r.lastIndex = index;
  return index;
}

inline void fakeReserve(void* index, int64_t count, void** out) {
  *out = nullptr;
  auto& i = *static_cast<FakeIndex*>(index);
  i.reserved = count;
  fakeFails(i.reserveFailure, i, out);
}

inline void fakeSearch(void* recognizer, int, int queries, const void* const*, const void*,
                       int64_t k, int64_t* ids, float* distance, float* far, float* frr,
                       float* score, void** out) {
  *out = nullptr;
  auto& r = *static_cast<FakeRecognizer*>(recognizer);
  r.lastK = k;
  r.lastQueries = queries;
  for (int64_t i = 0; i < k * queries; ++i) {
    ids[i] = i < static_cast<int64_t>(r.searchIds.size()) ? r.searchIds[i] : -1;
    distance[i] = 0.5f + i;
    far[i] = 0.25f;
    frr[i] = 0.125f;
    score[i] = 0.75f;
  }
}

inline void* fakeProcessing(void* recognizer, const void*, void** out) {
  *out = nullptr;
  return new FakeTemplate(static_cast<FakeRecognizer*>(recognizer)->destructions);
}

inline void fakeSampleRectangle(void* sample, int* x, int* y, int* w, int* h, void** out) {
  *out = nullptr;
  auto& s = *static_cast<FakeSample*>(sample);
  *x = s.rectX;
  *y = s.rectY;
  *w = s.rectWidth;
  *h = s.rectHeight;
}
inline void fakeSampleLeftEye(void* sample, float* x, float* y, void** out) {
  *out = nullptr;
  *x = static_cast<FakeSample*>(sample)->leftEyeX;
  *y = static_cast<FakeSample*>(sample)->leftEyeY;
}
inline void fakeSampleRightEye(void* sample, float* x, float* y, void** out) {
  *out = nullptr;
  *x = static_cast<FakeSample*>(sample)->rightEyeX;
  *y = static_cast<FakeSample*>(sample)->rightEyeY;
}
inline void fakeSampleAngles(void* sample, float* yaw, float* pitch, float* roll, void** out) {
  *out = nullptr;
  auto& s = *static_cast<FakeSample*>(sample);
  *yaw = s.yaw;
  *pitch = s.pitch;
  *roll = s.roll;
}
inline int fakeSampleID(void* sample, void** out) {
  *out = nullptr;
  auto& s = *static_cast<FakeSample*>(sample);
  if (fakeFails(s.idFailure, s, out)) return 0;
  return s.id;
}
inline int fakeSampleFrameID(void* sample, void** out) {
  *out = nullptr;
  return static_cast<FakeSample*>(sample)->frameId;
}
inline float fakeSampleScore(void* sample, void** out) {
  *out = nullptr;
  return static_cast<FakeSample*>(sample)->score;
}
inline float fakeSampleVisibility(void* sample, void** out) {
  *out = nullptr;
  return static_cast<FakeSample*>(sample)->visibility;
}
inline int fakeSampleHasOriginal(void* sample, void** out) {
  *out = nullptr;
  return static_cast<FakeSample*>(sample)->hasOriginal;
}
inline void fakeSampleOriginal(void* sample, int* rows, int* cols, int* format, const void** data,
                               void** out) {
  *out = nullptr;
  auto& s = *static_cast<FakeSample*>(sample);
  *rows = s.originalRows;
  *cols = s.originalCols;
  *format = s.originalFormat;
  *data = s.originalData;
}
inline void fakeSampleCutRectangle(void* sample, int, float* corners, void** out) {
  *out = nullptr;
  auto& s = *static_cast<FakeSample*>(sample);
  for (int i = 0; i < 8; ++i) corners[i] = s.cutCorners[i];
}

inline bool fakeRecordFails(const FakeRecord& record, int field, void** out) {
  *out = nullptr;
  record.reads.push_back(field);
  if (field != record.failSlot) return false;
  *out = new FakeError(record.destructions, 0x5107f417, "Fake engine: slot read failed");
  return true;
}
inline int64_t fakeGetInt64(const void* record, int field, void** out) {
  const auto& r = *static_cast<const FakeRecord*>(record);
  return fakeRecordFails(r, field, out) ? 0 : r.ints.at(field);
}
inline double fakeGetDouble(const void* record, int field, void** out) {
  const auto& r = *static_cast<const FakeRecord*>(record);
  return fakeRecordFails(r, field, out) ? 0 : r.doubles.at(field);
}
inline const void* fakeGetPointer(const void* record, int field, void** out) {
  const auto& r = *static_cast<const FakeRecord*>(record);
  return fakeRecordFails(r, field, out) ? nullptr : r.pointers.at(field);
}

inline void fakeErrStreamWrite(void* stream, const void* data, size_t size) {
  static_cast<std::string*>(stream)->append(static_cast<const char*>(data), size);
}

inline void* fakeCreateVideoWorker(void* service, deze::import::TrackingFunc tracking,
                                   deze::import::TrackingFunc created,
                                   deze::import::MatchFoundFunc match,
                                   deze::import::TrackingFunc lost,
                                   deze::import::StiPersonOutdatedFunc outdated,
                                   const char* worker_path, int worker_count,
                                   const char* const* worker_names, const double* worker_values,
                                   const char* recognizer_path, int recognizer_count,
                                   const char* const* recognizer_names,
                                   const double* recognizer_values, int streams, int processing,
                                   int matching, unsigned sti, float sti_threshold,
                                   float sti_outdate, int age_gender, int emotions, void** out) {
  *out = nullptr;
  auto& s = *static_cast<FakeService*>(service);
  ++s.entryCalls;
  if (fakeFails(s.createFailure, s, out)) return nullptr;
  auto* w = new FakeVideoWorker(s.destructions);
  w->callbacks = {reinterpret_cast<void*>(tracking), reinterpret_cast<void*>(created),
                  reinterpret_cast<void*>(match), reinterpret_cast<void*>(lost),
                  reinterpret_cast<void*>(outdated)};
  w->workerPath = worker_path;
  w->workerOverrides = fakeOverrides(worker_count, worker_names, worker_values);
  w->workerNullArrays = worker_names == nullptr && worker_values == nullptr;
  w->recognizerPath = recognizer_path;
  w->recognizerOverrides = fakeOverrides(recognizer_count, recognizer_names, recognizer_values);
  w->recognizerNullArrays = recognizer_names == nullptr && recognizer_values == nullptr;
  w->counts = {streams, processing, matching, age_gender, emotions};
  w->stiEnabled = sti;
  w->stiThreshold = sti_threshold;
  w->stiOutdate = sti_outdate;
  s.lastVideoWorker = w;
  return w;
}

inline void fakeSetThisVW(void* worker, void* this_vw, void** out) {
  *out = nullptr;
  auto& w = *static_cast<FakeVideoWorker*>(worker);
  if (fakeFails(w.setThisVWFailure, w, out)) return;
  w.thisVW = this_vw;
}

inline int fakeAddTrackingU(void* worker, void* f, void* u, void** out) {
  *out = nullptr;
  return static_cast<FakeVideoWorker*>(worker)->trackingU.add(f, u);
}
inline int fakeAddLostU(void* worker, void* f, void* u, void** out) {
  *out = nullptr;
  return static_cast<FakeVideoWorker*>(worker)->lostU.add(f, u);
}
inline void fakeRemoveCallback(void* worker, int id, void** out) {
  *out = nullptr;
  static_cast<FakeVideoWorker*>(worker)->removed.push_back(id);
}

inline uint32_t fakeExceptionCode(void* exception) {
  return static_cast<FakeError*>(exception)->code;
}

inline const char* fakeExceptionWhat(void* exception) {
  return static_cast<FakeError*>(exception)->text.c_str();
}

inline void fakeObjectDestructor(void* object) { delete static_cast<FakeObject*>(object); }

// Sets the slots the fake engine has an entry for: an entry-table filler.
inline void fillFakeEngineTable(deze::import::DllHandle& t) {
  auto* table = &t;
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
  table->RorurudAreravo_constructor3 = &fakeConstructor3;
  table->get_version = &fakeGetVersion;
  table->RorurudAreravo_createCapturerE = &fakeCreateCapturer;
  table->RorurudAreravo_createLiveness2DEstimatorE = &fakeCreateLiveness;
  table->RorurudAreravo_createVideoWorker_sti_age_gender_emotions = &fakeCreateVideoWorker;
  table->Capturer_capture_raw_image_with_crop = &fakeCapture;
  table->Liveness2DEstimator_estimateLiveness = &fakeLivenessEstimate;
  table->Recognizer_createIndex = &fakeCreateIndex;
  table->TemplatesIndex_reserveSearchMemory = &fakeReserve;
  table->Recognizer_search_v2 = &fakeSearch;
  table->Recognizer_processing = &fakeProcessing;
  table->RawSample_getRectangle = &fakeSampleRectangle;
  table->RawSample_getLeftEye = &fakeSampleLeftEye;
  table->RawSample_getRightEye = &fakeSampleRightEye;
  table->RawSample_getAngles = &fakeSampleAngles;
  table->RawSample_getID = &fakeSampleID;
  table->RawSample_getFrameID = &fakeSampleFrameID;
  table->RawSample_getScore = &fakeSampleScore;
  table->RawSample_getFaceVisibilityScore = &fakeSampleVisibility;
  table->RawSample_hasOriginalImage = &fakeSampleHasOriginal;
  table->RawSample_getOriginalImage = &fakeSampleOriginal;
  table->RawSample_getFaceCutRectangle = &fakeSampleCutRectangle;
  table->StructStorage_get_int64 = &fakeGetInt64;
  table->StructStorage_get_double = &fakeGetDouble;
  table->StructStorage_get_pointer = &fakeGetPointer;
  table->VideoWorker_errStreamWriteFunc = &fakeErrStreamWrite;
  table->VideoWorker_setThisVW = &fakeSetThisVW;
  table->VideoWorker_addTrackingCallbackU = &fakeAddTrackingU;
  table->VideoWorker_addTrackingLostCallbackU = &fakeAddLostU;
  table->VideoWorker_removeTrackingCallback = &fakeRemoveCallback;
  table->VideoWorker_removeTrackingLostCallback = &fakeRemoveCallback;
}

// A table whose every slot is the fake engine's.
inline deze::light_shared_ptr<deze::import::DllHandle> fakeEngineTable() {
  auto table = deze::light_shared_ptr<deze::import::DllHandle>::make();
  fillFakeEngineTable(*table);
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
