// Fuzz target: face sample records as a caller hands them back to the engine
// (RorurudAreravo_loadRawSample, or loadRawSampleWithoutImage onto a 64 x 48
// frame for a record without its image). Each input is one record. A record
// that loads then goes through every operation a caller can ask of a sample:
// the getters, the cut corners, the three face cuts from its own picture and
// from the frame, the Context form and the downscaled copy; each succeeds or
// reports an error with a text, within bounded time and memory. And a
// loaded sample saves with its image, that record loads, and saving it again
// gives the same bytes.
// A broken rule aborts; the sanitizers catch the rest. Built with
// -fsanitize=fuzzer (VUD_FUZZ=ON, clang) it is a libFuzzer program;
// otherwise corpus_runner.cpp feeds it the files of a folder once, as the
// plain test does with the seed corpus.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "api/api_object.h"
#include "deze/stl_wraps.h"
#include "image/image_t.h"
#include "sample/raw_sample.h"
#include "vud/data/context.h"

namespace face_sample_record_fuzz {

using deze::facerec::apiException;
using deze::facerec::RawSample;
using deze::facerec::RawSampleImpl;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "face_sample_record_fuzz: %s\n", what.c_str());
  std::abort();
}

class BytesIn : public deze::stl_wraps::WrapIStream {
 public:
  explicit BytesIn(const std::string& bytes) : _bytes(bytes) {}
  // A read past the end delivers what is left; the loader zero-fills the rest.
  void read(char* data, size_t size) override {
    for (size_t i = 0; i < size && _at < _bytes.size(); ++i) data[i] = _bytes[_at++];
  }

 private:
  const std::string& _bytes;
  size_t _at = 0;
};

class BytesOut : public deze::stl_wraps::WrapOStream {
 public:
  void write(const char* data, size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

// The error an operation reported, released; false when there was none.
bool reported(apiException* error) {
  if (error == nullptr) return false;
  if (error->message.empty()) fail("an error without a text");
  deze::facerec::apiObject_destructor(error);
  return true;
}

const cv::Mat& frame() {
  static const cv::Mat picture = [] {
    cv::Mat m(48, 64, CV_8UC3);
    cv::randu(m, 0, 256);
    return m;
  }();
  return picture;
}

std::unique_ptr<RawSample> load(const std::string& bytes) {
  apiException* error = nullptr;
  BytesIn with_image(bytes);
  std::unique_ptr<RawSample> sample(deze::facerec::loadRawSample(with_image, &error));
  if (sample || error == nullptr) return sample;
  const bool needs_frame = error->code == 0x2d9f12a5;
  reported(error);
  if (!needs_frame) return nullptr;
  error = nullptr;
  BytesIn onto(bytes);
  const cv::Mat& f = frame();
  sample.reset(deze::facerec::loadRawSampleWithoutImage(onto, f.data, f.cols, f.rows, 2, false, -1,
                                                        -1, -1, -1, 0, 0, 1, &error));
  reported(error);
  return sample;
}

void exercise(const RawSample& s) {
  apiException* e = nullptr;
  int x, y, width, height;
  s.getRectangle(x, y, width, height, &e);
  reported(e);
  const auto ignore = [](void*, const float*, int) {};
  s.getLandmarks(nullptr, ignore, &e);
  reported(e);
  s.getIrisLandmarks(nullptr, ignore, &e);
  reported(e);
  float fx, fy, fz;
  s.getLeftEye(fx, fy, &e);
  reported(e);
  s.getRightEye(fx, fy, &e);
  reported(e);
  s.getAngles(fx, fy, fz, &e);
  reported(e);
  const cv::Mat& f = frame();
  for (int cut : {RawSampleImpl::FACE_CUT_BASE, RawSampleImpl::FACE_CUT_FULL_FRONTAL,
                  RawSampleImpl::FACE_CUT_TOKEN_FRONTAL}) {
    float corners[8];
    s.getFaceCutRectangle(cut, corners, &e);
    reported(e);
    BytesOut raw;
    s.cutFaceImage(raw, width, height, -1, 2, cut, &e);
    reported(e);
    BytesOut encoded;
    s.cutFaceImage2(f.data, f.cols, f.rows, 2, false, -1, -1, -1, -1, encoded, 3, cut, &e);
    reported(e);
  }
  vud::data::context::v2::Context target;
  try {
    s.toContext(target, &e);
  } catch (const std::exception&) {
    // A profile has no Context form; the error is raised, not reported.
  }
  reported(e);
  std::unique_ptr<RawSampleImpl> smaller(s.downscaleToPreferredSize(&e));
  reported(e);
}

std::string saved(const RawSample& s) {
  BytesOut out;
  apiException* e = nullptr;
  s.save(out, 1, false, 0, 0, 1, &e);
  if (e != nullptr) fail("a loaded sample does not save: " + e->message);
  return out.bytes;
}

void checkOne(const std::string& bytes) {
  const std::unique_ptr<RawSample> sample = load(bytes);
  if (!sample) return;
  exercise(*sample);
  const std::string record = saved(*sample);
  const std::unique_ptr<RawSample> again = load(record);
  if (!again) fail("a saved record does not load");
  if (saved(*again) != record) fail("a saved record loads into another sample");
}

}  // namespace face_sample_record_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  face_sample_record_fuzz::checkOne(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
