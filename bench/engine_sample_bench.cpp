// Saving and loading a face sample's byte record against a plain writer and
// reader of the same fields through the same stream functions, and saving
// with the picture against the encoder alone.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "api/api_object.h"
#include "image/image_t.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"

namespace {

using deze::facerec::RawSample;
using deze::facerec::RawSampleTestAccess;
using KP = vud::fitter::VudKeyPoints;

// Collects what a writer sends in memory, so the save benchmarks measure no file access.
struct StringOut : deze::stl_wraps::WrapOStream {
  void write(const char* data, size_t size) override { bytes.append(data, size); }
  std::string bytes;
};
struct StringIn : deze::stl_wraps::WrapIStream {
  // Keeps a reference, not a copy: the string must outlive the reader and stay unchanged while it
  // is read.
  explicit StringIn(const std::string& b) : bytes(b) {}
  void read(char* data, size_t size) override {
    bytes.copy(data, size, pos);
    // Reads are sequential with no seeking, so a reader must ask for fields in the order and
    // widths they were written.
    pos += size;
  }
  const std::string& bytes;
  size_t pos = 0;
};

// The seed is fixed, so each call returns equal pixels; the JPEG benchmarks therefore encode the
// same picture although each makes its own.
cv::Mat picture() {
  cv::Mat m(480, 640, CV_8UC3);
  cv::RNG(1).fill(m, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(m, m, cv::Size(9, 9), 3);
  return m;
}

RawSample sample(const cv::Mat& image) {
  RawSample s;
  std::vector<cv::Point2f> points;
  // The points run along a line from (100, 120) to (160, 160).
  for (int i = 0; i < 21; ++i) points.emplace_back(100.f + 3 * i, 120.f + 2 * i);
  RawSampleTestAccess::image(s) = imaget::ImageT::makeFromMat(image, false, true);
  RawSampleTestAccess::keypoints(s) = vud::fitter::constructFdaKeyPoints(points, {});
  RawSampleTestAccess::rrect(s) = cv::RotatedRect({150, 160}, {120, 150}, 5);
  return s;
}

// The record's fields, written without checks, mapping or buffering.
void plainWrite(const RawSample& s, deze::stl_wraps::WrapOStream& out) {
  // At the widths the call names state, a point takes 4 + 3 × 8 + 4 = 32 bytes, so the 21 points
  // take 672 and the whole record 816. Fields carry no tags, so a change of order or type here
  // must be repeated in plainRead.
  vud::utils::binaryio::BinarySerializer bs;
  const KP& kp = s.getKeypoints();
  const cv::RotatedRect r = s.getRRect();
  bs.write_uint32_t(out, RawSample::begin_save_labels[3]);
  bs.write_uint32_t(out, 16);
  bs.write_uint32_t(out, 0);
  bs.write_int32_t(out, s.getID());
  bs.write_int32_t(out, s.getFrameID());
  bs.write_int32_t(out, s.getType());
  for (float v : {r.center.x, r.center.y, r.size.width, r.size.height, r.angle}) bs.write_float(out, v);
  for (int i = 0; i < 3; ++i) bs.write_double(out, 0);
  bs.write_int32_t(out, 0);
  bs.write_int32_t(out, 0);
  bs.write_double(out, 1);
  // The count goes before the points because the reader sizes its vector from it.
  bs.write_uint32_t(out, static_cast<uint32_t>(kp.points.size()));
  for (const auto& p : kp.points) {
    bs.write_int32_t(out, p.feature);
    bs.write_double(out, p.x);
    bs.write_double(out, p.y);
    bs.write_double(out, p.z);
    bs.write_float(out, p.visibility_score);
  }
  bs.write_int32_t(out, kp.points_source);
  bs.write_uint32_t(out, 0);
  for (int i = 0; i < 6; ++i) bs.write_float(out, 0);
  bs.write_uint32_t(out, 0);
  bs.write_float(out, kp.face_visibility_score);
  bs.write_uint32_t(out, 0);
  bs.write_int32_t(out, -2);
  bs.write_uint32_t(out, 0);
  bs.write_uint32_t(out, RawSample::end_save_labels[3]);
}

// The same fields read back into plain values, without checks.
void plainRead(deze::stl_wraps::WrapIStream& in, std::vector<KP::VudPoint>& points, float* rect) {
  vud::utils::binaryio::BinarySerializer bs;
  // Skips the opening label, the two numbers after it and the three sample integers: six values of
  // four bytes, so one read type serves for all.
  for (int i = 0; i < 6; ++i) bs.load_uint32_t(in);
  // The caller's array must hold five floats: centre x and y, width, height and angle.
  for (int i = 0; i < 5; ++i) rect[i] = bs.load_float(in);
  for (int i = 0; i < 3; ++i) bs.load_double(in);
  bs.load_int32_t(in);
  bs.load_int32_t(in);
  bs.load_double(in);
  // The vector belongs to the caller and is reused, so passes after the first need no new memory
  // for the same count.
  points.resize(bs.load_uint32_t(in));
  for (auto& p : points) {
    p.feature = bs.load_int32_t(in);
    p.x = bs.load_double(in);
    p.y = bs.load_double(in);
    p.z = bs.load_double(in);
    p.visibility_score = bs.load_float(in);
  }
  bs.load_int32_t(in);
  for (int i = 0; i < 11; ++i) bs.load_uint32_t(in);
}

void BM_SampleSave_Record(benchmark::State& state) {
  const RawSample s = sample(picture());
  StringOut out;
  for (auto _ : state) {
    // StringOut appends, so without this each pass would add a record to the last one, and the
    // counter below would give their sum instead of one record's size.
    out.bytes.clear();
    deze::facerec::apiException* e = nullptr;
    s.save(out, -1, true, 0, 0, 1, &e);
    benchmark::DoNotOptimize(out.bytes.data());
  }
  state.counters["bytes"] = double(out.bytes.size());
}
BENCHMARK(BM_SampleSave_Record);

void BM_SampleSave_PlainBaseline(benchmark::State& state) {
  const RawSample s = sample(picture());
  StringOut out;
  for (auto _ : state) {
    out.bytes.clear();
    plainWrite(s, out);
    benchmark::DoNotOptimize(out.bytes.data());
  }
  state.counters["bytes"] = double(out.bytes.size());
}
BENCHMARK(BM_SampleSave_PlainBaseline);

void BM_SampleLoad_Record(benchmark::State& state) {
  const cv::Mat image = picture();
  const RawSample s = sample(image);
  StringOut out;
  deze::facerec::apiException* e = nullptr;
  // The record is made once, before timing; the loop only loads it.
  s.save(out, -1, true, 0, 0, 1, &e);
  // Wraps the picture the sample was built from, and load receives it beside the byte stream.
  const auto supplied = imaget::ImageT::makeFromMat(image, false, true);
  for (auto _ : state) {
    // A new reader for each pass starts at position 0; one kept across passes would stand past the
    // record it had already read.
    StringIn in(out.bytes);
    // The loaded sample lives inside the pass, so its destruction is timed along with the load.
    RawSample back = RawSample::load(in, supplied, 0, 0, 1);
    benchmark::DoNotOptimize(&back);
  }
}
BENCHMARK(BM_SampleLoad_Record);

void BM_SampleLoad_PlainBaseline(benchmark::State& state) {
  const RawSample s = sample(picture());
  StringOut out;
  // This reader gets plainWrite's bytes, not those of RawSample::save, so the two load benchmarks
  // each read their own writer's output.
  plainWrite(s, out);
  std::vector<KP::VudPoint> points;
  float rect[5];
  for (auto _ : state) {
    StringIn in(out.bytes);
    plainRead(in, points, rect);
    benchmark::DoNotOptimize(points.data());
  }
}
BENCHMARK(BM_SampleLoad_PlainBaseline);

void BM_SampleSaveJpeg_Record(benchmark::State& state) {
  const RawSample s = sample(picture());
  StringOut out;
  for (auto _ : state) {
    out.bytes.clear();
    deze::facerec::apiException* e = nullptr;
    // The 0 and false stand where the record-only save passes -1 and true; the other arguments are
    // the same.
    s.save(out, 0, false, 0, 0, 1, &e);
    benchmark::DoNotOptimize(out.bytes.data());
  }
  state.counters["bytes"] = double(out.bytes.size());
}
BENCHMARK(BM_SampleSaveJpeg_Record)->Unit(benchmark::kMillisecond);

void BM_SampleSaveJpeg_ImencodeBaseline(benchmark::State& state) {
  const cv::Mat image = picture();
  std::vector<uint8_t> bytes;
  for (auto _ : state) {
    // imencode replaces the vector's contents, so no clear is needed here. Quality 100 is the top
    // of OpenCV's JPEG scale.
    cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 100});
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["bytes"] = double(bytes.size());
}
BENCHMARK(BM_SampleSaveJpeg_ImencodeBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
