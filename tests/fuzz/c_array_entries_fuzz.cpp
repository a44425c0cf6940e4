// Fuzz target: the C entries that take an array with a count, called through
// the engine's filled entry table as a caller of the interface calls them.
// Each input picks one entry and, from its bytes, the counts, which arrays
// are null and what the others hold. The objects are real where a caller
// has them without network files: a matching recogniser of the test engine
// root (templates loaded from the input's bytes), the manual capturer, the
// factories' fronts, the frame conversions, the camera calibrator (whose
// pattern size counts the points it writes); the video worker is the
// recording stand-in behind its real public frame.
// Rules: every call returns; a failure comes back through the out slot with
// a non-zero code and a text; an array that the call would read and that is
// null with a positive count is always refused; a calibrator keeps an
// engine exactly when its last initCalibration was taken. A broken rule
// aborts; the sanitizers catch the rest. Built with -fsanitize=fuzzer
// (VUD_FUZZ=ON, clang) it is a libFuzzer program; otherwise
// corpus_runner.cpp feeds it the seed corpus once. Needs
// VUD_ENGINE_TEST_ROOT.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_object.h"
#include "deze/dll_handle.h"
#include "deze/light_shared_ptr.h"
#include "deze/stl_wraps.h"
#include "standins/standins.h"

namespace c_array_entries_fuzz {

using deze::facerec::apiException;
using deze::facerec::apiObject;
using deze::import::DllHandle;

// Aborts instead of returning an error, because libFuzzer counts only a crash as a finding and
// then saves the input that led to it.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "c_array_entries_fuzz: %s\n", what.c_str());
  std::abort();
}

// The input's bytes as the values a call needs; zeros past the end.
class Input {
 public:
  // Keeps the pointer without copying, so the fuzzer's buffer must outlive this object.
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Past the end this gives 0 without moving, so the other readers need no length check and the
  // shortest input still makes a complete call.
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Gives false once the input has run out, so pointers chosen by a flag are then the real arrays.
  bool flag() { return byte() & 1; }
  // lo .. hi, both included.
  int within(int lo, int hi) { return lo + static_cast<int>(byte() % (hi - lo + 1)); }
  // Takes the four bytes as a bit pattern, highest byte first: 3f 80 00 00 is 1.0. NaN, infinities
  // and denormals come out too, so callers may not assume a finite value.
  float real() {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = bits << 8 | byte();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // Covers the whole 32-bit range, negative values included: ff ff ff ff is -1 and 00 00 01 00 is
  // 256.
  int32_t number() {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = bits << 8 | byte();
    return static_cast<int32_t>(bits);
  }
  std::vector<uint8_t> bytes(size_t count) {
    std::vector<uint8_t> out(count);
    for (auto& b : out) b = byte();
    return out;
  }
  // Consumes everything left, so a caller must draw its other values first; later reads give
  // zeros.
  std::vector<uint8_t> rest() {
    std::vector<uint8_t> out(data_ + at_, data_ + size_);
    at_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  // Stays at or below size_, since byte() advances only while below it; rest() depends on that for
  // a valid range.
  size_t at_ = 0;
};

// The table and objects shared by all inputs of a process. What one input leaves in the calibrator
// or the video worker is still there for the next.
struct Engine {
  deze::light_shared_ptr<DllHandle> t = deze::light_shared_ptr<DllHandle>::make();
  std::shared_ptr<deze::facerec::standins::CallLog> log =
      std::make_shared<deze::facerec::standins::CallLog>();
  std::vector<deze::facerec::kinds::Scoped> kinds;
  void* service = nullptr;
  void* recognizer = nullptr;
  void* capturer = nullptr;
  void* vw = nullptr;
  void* calibrator = nullptr;
  std::string conf;
};

Engine& engine() {
  // Built on the first call and never deleted, so no teardown runs at exit; the static pointer
  // keeps it reachable for leak checking. Code inside the lambda must not call reported() or
  // release(): both call engine(), which would re-enter this initialisation before it has
  // finished.
  static Engine* made = [] {
    auto* e = new Engine;
    deze::import::fillEntryTable(*e->t);
    const char* root = std::getenv("VUD_ENGINE_TEST_ROOT");
    if (root == nullptr) fail("VUD_ENGINE_TEST_ROOT is not set");
    e->conf = std::string(root) + "/conf/facerec/";
    void* error = nullptr;
    e->service = e->t->RorurudAreravo_constructor2(e->conf.c_str(), "", nullptr, &error);
    if (error != nullptr) fail("no service");
    // The real calibrator, made before the recording stand-in replaces it.
    e->calibrator = e->t->RorurudAreravo_createCameraCalibrator(e->service, &error);
    if (error != nullptr) fail("no camera calibrator");
    // The returned registrations are stored in the Engine so that they last as long as it does.
    // This has to come before the video worker is created below, which is meant to be the
    // recording one.
    e->kinds = deze::facerec::standins::installRecording(e->log);
    e->recognizer = e->t->RorurudAreravo_createRecognizer2(
        e->service, (e->conf + "recognizer_method9v1000_matching.xml").c_str(), 0, nullptr,
        nullptr, 0, 1, 0, &error);
    if (error != nullptr) fail("no recogniser");
    e->capturer = e->t->RorurudAreravo_createCapturerE(
        e->service, (e->conf + "manual_capturer_eyes.xml").c_str(), 0, nullptr, nullptr, &error);
    if (error != nullptr) fail("no capturer");
    // Made-up addresses, not functions: the worker may store them, but calling through one would
    // jump to nowhere.
    const auto tracking = reinterpret_cast<deze::import::TrackingFunc>(0x1000);
    const auto match = reinterpret_cast<deze::import::MatchFoundFunc>(0x3000);
    e->vw = e->t->RorurudAreravo_createVideoWorker(
        e->service, tracking, tracking, match, tracking,
        (e->conf + "recording_video_worker.xml").c_str(), 0, nullptr, nullptr,
        (e->conf + "recording_recognizer.xml").c_str(), 1, 1, 1, &error);
    if (error != nullptr) fail("no video worker");
    return e;
  }();
  return *made;
}

// The error a call left, released: whether there was one. An error must
// have a code and a text; `must` says the call had to be refused.
bool reported(void* error, bool must, const char* entry) {
  if (error == nullptr) {
    // `must` is checked only here, where the call succeeded; when a call fails, any error with a
    // code and a text will do, whatever its reason.
    if (must) fail(std::string(entry) + ": a null array with a positive count was accepted");
    return false;
  }
  // The handle is a void* to the apiObject base, so it goes back to that type first and only then
  // down to apiException. A direct cast from void* would be wrong if the base did not sit at the
  // start of the object.
  auto* e = static_cast<apiException*>(static_cast<apiObject*>(error));
  if (e->code == 0) fail(std::string(entry) + ": an error with code 0: " + e->message);
  if (e->message.empty()) fail(std::string(entry) + ": an error without a text");
  // Released only after code and message have been read; the caller's pointer is dead from here
  // on.
  engine().t->apiObject_destructor(error);
  return true;
}

void release(void* object) {
  if (object != nullptr) engine().t->apiObject_destructor(object);
}

// Templates of the matching method from the input: the record's labels
// around 272 bytes, which repeat a 16-byte run of the input.
std::vector<void*> templates(Input& in, int count) {
  Engine& e = engine();
  // May end up shorter than count, even empty, because a record that is refused adds nothing.
  std::vector<void*> made;
  for (int i = 0; i < count; ++i) {
    const std::vector<uint8_t> run = in.bytes(16);
    std::string record("\x13\x0a\xaf\xb1", 4);
    // 272 / 16 = 17 repeats of the run, so a whole 280-byte record (4 + 272 + 4) costs only 16
    // bytes of input.
    for (int b = 0; b < 272; ++b) record += static_cast<char>(run[b % 16]);
    record += std::string("\x9f\x46\x3a\xd8", 4);
    std::istringstream stored(record);
    deze::stl_wraps::WrapIStreamImpl source(stored);
    void* error = nullptr;
    void* t = e.t->Recognizer_loadTemplate(e.recognizer,
                                           static_cast<deze::stl_wraps::WrapIStream*>(&source),
                                           &deze::stl_wraps::WrapIStream::read_func, &error);
    // A refusal is acceptable here, but it must still carry a code and a text.
    reported(error, false, "Recognizer_loadTemplate");
    if (t != nullptr) made.push_back(t);
  }
  return made;
}

// A handle of the pool, or null.
const void* pick(Input& in, const std::vector<void*>& pool) {
  // One more outcome than there are handles, the last meaning null. With three handles, byte 7
  // gives 7 % 4 = 3, so null; with an empty pool the result is always null.
  const int at = in.byte() % (pool.size() + 1);
  return at < static_cast<int>(pool.size()) ? pool[static_cast<size_t>(at)] : nullptr;
}

// Spends one byte on the choice. An empty vector's data() may be null even when the flag is clear,
// which is why callers tie the demand for a refusal to a positive count.
template <typename T>
T* orNull(Input& in, std::vector<T>& array) {
  return in.flag() ? nullptr : array.data();
}

void recogniserEntry(Input& in, int which) {
  Engine& e = engine();
  auto& t = *e.t;
  std::vector<void*> pool = templates(in, in.within(0, 4));
  void* error = nullptr;
  switch (which) {
    case 0: {
      double out[4];
      const void* a = pick(in, pool);
      const void* b = pick(in, pool);
      // Both forms share the handles and the rule; only the second fills a fourth output.
      if (in.flag())
        t.Recognizer_verifyMatch(e.recognizer, a, b, &out[0], &out[1], &out[2], &error);
      else
        t.Recognizer_verifyMatch_v2(e.recognizer, a, b, &out[0], &out[1], &out[2], &out[3],
                                    &error);
      reported(error, a == nullptr || b == nullptr, "Recognizer_verifyMatch");
      break;
    }
    case 1: {
      const int count = in.within(-1, 6);
      // A negative count is passed to the entry as it is but clamped for the vector, since -1 as
      // size_t would ask for an enormous allocation.
      std::vector<const void*> list(static_cast<size_t>(std::max(count, 0)));
      for (auto& item : list) item = pick(in, pool);
      const void* const* array = in.flag() ? nullptr : list.data();
      void* index = t.Recognizer_createIndex(e.recognizer, count, array, in.within(0, 2), &error);
      // Only a null array has to be refused. Null handles inside the list may be refused or taken,
      // as long as the call returns properly.
      reported(error, count > 0 && array == nullptr, "Recognizer_createIndex");
      release(index);
      break;
    }
    case 2: {
      std::vector<const void*> members(pool.begin(), pool.end());
      // With no templates there is no index, and the null handle passed on must make the search
      // fail.
      void* index = members.empty()
                        ? nullptr
                        : t.Recognizer_createIndex(e.recognizer, static_cast<int64_t>(members.size()),
                                                   members.data(), 1, &error);
      reported(error, false, "Recognizer_createIndex");
      const int queries_count = in.within(-1, 4);
      const int64_t k = in.within(-1, 6);
      std::vector<const void*> queries(static_cast<size_t>(std::max(queries_count, 0)));
      for (auto& item : queries) item = pick(in, pool);
      // One slot per query and neighbour, so 4 queries with k = 6 need 24 in each output array.
      // Both factors are clamped before the multiplication.
      const size_t results = static_cast<size_t>(std::max(queries_count, 0)) *
                             static_cast<size_t>(std::max<int64_t>(k, 0));
      std::vector<int64_t> ids(results);
      std::vector<float> distances(results), fars(results), frrs(results), scores(results);
      const void* const* q = in.flag() ? nullptr : queries.data();
      const void* chosen = in.flag() ? nullptr : index;
      // Each choice is drawn in its own statement. Written as call arguments, the draws would run
      // in an order C++ leaves unspecified, and the same seed could mean different calls under
      // different compilers.
      int64_t* id_out = orNull(in, ids);
      float* d = orNull(in, distances);
      float* fa = orNull(in, fars);
      float* fr = orNull(in, frrs);
      const bool short_form = in.flag();
      const int acceleration = in.flag();
      // Reaches only the longer form and is left out of the refusal rule below: null scores may be
      // accepted.
      float* s = orNull(in, scores);
      if (short_form)
        t.Recognizer_search(e.recognizer, acceleration, queries_count, q, chosen, k, id_out, d, fa,
                            fr, &error);
      else
        t.Recognizer_search_v2(e.recognizer, acceleration, queries_count, q, chosen, k, id_out, d,
                               fa, fr, s, &error);
      // With no queries or no neighbours there is nothing to read or write, so null arrays are
      // then allowed. A null index must be refused whatever the counts.
      const bool reads = queries_count > 0 && k > 0;
      reported(error,
               chosen == nullptr ||
                   (reads && (q == nullptr || !id_out || !d || !fa || !fr)),
               "Recognizer_search");
      // Goes before the templates it was built from, which are released after the switch.
      release(index);
      break;
    }
    default: {
      const int count = in.within(-1, 6);
      const int set_size = in.within(-1, 6);
      std::vector<const void*> list(static_cast<size_t>(std::max(count, 0)));
      for (auto& item : list) item = pick(in, pool);
      std::vector<signed char> weights(list.size());
      for (auto& w : weights) w = static_cast<signed char>(in.byte() % 3);
      std::vector<int> chosen(static_cast<size_t>(std::max(set_size, 0)));
      const void* const* array = in.flag() ? nullptr : list.data();
      const signed char* w = orNull(in, weights);
      int* out = orNull(in, chosen);
      t.Recognizer_chooseRepresentativeTemplatesSet(e.recognizer, array, w, count, out, set_size,
                                                    &error);
      // The output array is judged by count, not by set_size. With count 2 and set_size 0 its
      // vector is empty, its pointer may be null, and a refusal is then demanded.
      reported(error, count > 0 && (array == nullptr || w == nullptr || out == nullptr),
               "Recognizer_chooseRepresentativeTemplatesSet");
      break;
    }
  }
  // The templates stay the caller's through every entry, so each is released once here, after the
  // last call that uses them.
  for (void* made : pool) release(made);
}

void capturerEntry(Input& in, bool encoded) {
  Engine& e = engine();
  const int count = in.within(-1, 30);
  // Three floats a point, so at most 90 values, of any bit pattern.
  std::vector<float> points(static_cast<size_t>(std::max(count, 0)) * 3);
  for (auto& p : points) p = in.real();
  const float* array = in.flag() ? nullptr : points.data();
  void* error = nullptr;
  void* sample = nullptr;
  if (encoded) {
    // Drawn last because it takes all remaining bytes: the count, the points and the null choice
    // must already be settled.
    const std::vector<uint8_t> data = in.rest();
    sample = e.t->Capturer_manualCapture_encoded_image_points_vector(
        e.capturer, data.empty() ? nullptr : data.data(), static_cast<int>(data.size()), array,
        count, &error);
  } else {
    const int width = in.within(-1, 40), height = in.within(-1, 40);
    const int format = in.within(-1, 4);
    // Zeros, not input bytes: the raw forms vary sizes, format and points, while the encoded form
    // varies the image data.
    std::vector<uint8_t> pixels(64 * 64 * 3);
    if (in.flag()) {
      // A window of a frame no larger than the buffer.
      const int x = in.within(-1, 20), y = in.within(-1, 20);
      const int frame_width = in.within(-1, 64), frame_height = in.within(-1, 64);
      sample = e.t->Capturer_manualCapture_raw_image_points_vector_with_crop(
          e.capturer, pixels.data(), width, height, format, 1, x, y, frame_width, frame_height,
          array, count, &error);
    } else {
      sample = e.t->Capturer_manualCapture_raw_image_points_vector(
          e.capturer, pixels.data(), width, height, format, array, count, &error);
    }
  }
  // The points are read only once the image is made; a refused image may
  // come first.
  if (!reported(error, false, "Capturer_manualCapture_points_vector") && count > 0 &&
      array == nullptr)
    fail("Capturer_manualCapture_points_vector: null points were taken");
  release(sample);
}

void setDatabase(Input& in) {
  Engine& e = engine();
  const int count = in.within(-1, 4);
  // At most two templates serve up to four members, so the same handle can appear more than once,
  // as can the one-byte element and person ids.
  std::vector<void*> pool = templates(in, in.within(0, 2));
  const size_t n = static_cast<size_t>(std::max(count, 0));
  std::vector<uint64_t> elements(n), persons(n);
  std::vector<const void*> members(n);
  std::vector<float> thresholds(n);
  for (size_t i = 0; i < n; ++i) {
    elements[i] = in.byte();
    persons[i] = in.byte();
    members[i] = pick(in, pool);
    thresholds[i] = in.real();
  }
  const uint64_t* element_ids = orNull(in, elements);
  const uint64_t* person_ids = orNull(in, persons);
  const void* const* list = in.flag() ? nullptr : members.data();
  const float* limits = orNull(in, thresholds);
  void* error = nullptr;
  e.t->VideoWorker_setDatabase(e.vw, 0, count, element_ids, person_ids, list, limits, &error);
  // One missing array out of the four is enough to demand a refusal, but only for a positive
  // count; a null member in the list is left to the entry.
  reported(error, count > 0 && !(element_ids && person_ids && list && limits),
           "VideoWorker_setDatabase");
  // The caller's handles go right after the call, although the worker lives on for later inputs.
  for (void* made : pool) release(made);
}

void overrides(Input& in) {
  Engine& e = engine();
  const int count = in.within(-1, 3);
  std::vector<std::string> texts(static_cast<size_t>(std::max(count, 0)));
  for (auto& text : texts) {
    const int length = in.within(0, 12);
    // Starts at 1 because a zero byte would cut the text short when it is passed as a C string.
    for (int i = 0; i < length; ++i) text += static_cast<char>(in.within(1, 127));
  }
  std::vector<const char*> names;
  // Single names may be null inside a valid array. The pointers lead into texts, which must not
  // change or grow until the call is over.
  for (const auto& text : texts) names.push_back(in.flag() ? text.c_str() : nullptr);
  std::vector<double> values(texts.size());
  for (auto& v : values) v = in.real();
  const char* const* name_array = in.flag() ? nullptr : names.data();
  const double* value_array = orNull(in, values);
  void* error = nullptr;
  void* made = e.t->RorurudAreravo_createCapturerE(
      e.service, (e.conf + "manual_capturer_eyes.xml").c_str(), count, name_array, value_array,
      &error);
  reported(error, count > 0 && (name_array == nullptr || value_array == nullptr),
           "RorurudAreravo_createCapturerE");
  release(made);
}

void conversion(Input& in) {
  Engine& e = engine();
  const int width = in.within(-2, 40), height = in.within(-2, 40);
  // Larger than any accepted size needs: 40 x 40 pixels at four bytes are 6400 of these 16384.
  std::vector<uint8_t> frame = in.bytes(64 * 64 * 4);
  std::vector<uint8_t> result(64 * 64 * 4);
  const void* data = in.flag() ? nullptr : frame.data();
  void* out = orNull(in, result);
  const int format = in.within(-1, 4);
  const int halve = in.flag();
  const int rotation = in.within(0, 4);
  void* error = nullptr;
  switch (in.within(0, 2)) {
    case 0:
      e.t->RawImage_convertYUV2ARGB(data, width, height, format, 0, -1, -1, -1, -1, halve, out,
                                    &error);
      break;
    case 1:
      e.t->RawImage_convertYUV2RGB(data, width, height, format, 0, -1, -1, -1, -1, halve, rotation,
                                   out, &error);
      break;
    default:
      e.t->RawImage_convertBGRA88882RGB(data, width, height, rotation, out, &error);
      break;
  }
  // Null pointers must be refused only when both dimensions are positive; otherwise there are no
  // pixels to touch, and either outcome passes.
  reported(error, width > 0 && height > 0 && (data == nullptr || out == nullptr),
           "RawImage_convert");
}

void calibration(Input& in) {
  Engine& e = engine();
  auto& t = *e.t;
  // Full-range numbers rather than small ones, so that negative sizes and products too large for
  // an int reach the entry's own checks.
  const int image_width = in.number(), image_height = in.number();
  const int type = in.within(-1, 3);
  const int pattern_width = in.number(), pattern_height = in.number();
  // A braced list is evaluated left to right, so the four flags keep a fixed order in the input.
  const int options[4] = {in.flag(), in.flag(), in.flag(), in.flag()};
  void* error = nullptr;
  t.CameraCalibrator_initCalibration(e.calibrator, image_width, image_height, type, pattern_width,
                                     pattern_height, options[0], options[1], options[2], options[3],
                                     &error);
  const bool refused = reported(error, false, "CameraCalibrator_initCalibration");
  // Used as a probe: it has to fail exactly when the setting was refused. Since the calibrator is
  // shared, this also catches a refused setting that leaves the engine of an earlier input in
  // place.
  const float progress = t.CameraCalibrator_getPatternSpaceCoverProgress(e.calibrator, &error);
  if (reported(error, false, "CameraCalibrator_getPatternSpaceCoverProgress") != refused)
    fail(refused ? "CameraCalibrator_initCalibration: a refused setting kept an engine"
                 : "CameraCalibrator_initCalibration: a taken setting left no engine");
  if (refused) return;
  if (progress != 0.f) fail("CameraCalibrator_initCalibration: a new engine has covered poses");
  // A blank picture of a small size is searched: nothing found, nothing
  // written.
  if (image_width > 64 || image_height > 64) return;
  const std::vector<uint8_t> pixels(static_cast<size_t>(image_width) * image_height * 3, in.byte());
  const float kUnwritten = -7.f;
  // Two floats per pattern point, so a 9 x 6 pattern gets 108. All are preset to a marker value,
  // which makes any write by the call visible.
  std::vector<float> points(2 * static_cast<size_t>(pattern_width) * pattern_height, kUnwritten);
  int found = -1, accepted = -1;
  t.CameraCalibrator_addImage(e.calibrator, pixels.data(), image_width, image_height, 2, &found,
                              &accepted, points.data(), &error);
  reported(error, false, "CameraCalibrator_addImage");
  // A refusal passes, and so does a found of 0 or an untouched -1; only a reported pattern or a
  // changed float breaks the rule.
  if (found == 1 ||
      std::any_of(points.begin(), points.end(), [&](float v) { return v != kUnwritten; }))
    fail("CameraCalibrator_addImage: a pattern found in a blank picture");
}

void checkOne(const uint8_t* data, size_t size) {
  Input in(data, size);
  // The first byte selects the entry: 0 to 3 recogniser, 4 and 5 capturer (5 encoded), 6 database,
  // 7 overrides, 8 and 9 conversion, 10 calibration. Changing the modulus or the order gives
  // existing seeds another meaning.
  const int which = in.byte() % 11;
  if (which < 4) {
    recogniserEntry(in, which);
  } else if (which < 6) {
    capturerEntry(in, which == 5);
  } else if (which == 6) {
    setDatabase(in);
  } else if (which == 7) {
    overrides(in);
  } else if (which < 10) {
    conversion(in);
  } else {
    calibration(in);
  }
}

}  // namespace c_array_entries_fuzz

// libFuzzer calls this repeatedly in one process, so the shared engine is built by the first input
// that needs it. Findings surface as aborts or sanitizer reports, hence the constant 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  c_array_entries_fuzz::checkOne(data, size);
  return 0;
}
