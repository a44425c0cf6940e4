// A sample's face cuts on a 1080p frame against cv::warpAffine with the same
// matrix and size, and its downscaling to the preferred size against
// cv::resize (INTER_AREA) of the same crop.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "api/api_object.h"
#include "image/image_t.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"

namespace {

using deze::facerec::RawSample;
using deze::facerec::RawSampleTestAccess;
using KP = vud::fitter::VudKeyPoints;

// Appends every chunk it is given, so a cut may arrive in several writes; whoever reuses the
// object must empty `bytes` between cuts.
struct StringOut : deze::stl_wraps::WrapOStream {
  void write(const char* data, size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

// Built on the first call and shared by all the benchmarks here. The fixed seed gives the same
// pixels in each run, and the blur turns raw noise into smooth gradients.
const cv::Mat& frame() {
  static const cv::Mat m = [] {
    cv::Mat f(1080, 1920, CV_8UC3);
    cv::RNG(1).fill(f, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(f, f, cv::Size(9, 9), 3);
    return f;
  }();
  return m;
}

// A frontal face with its eyes 120 pixels apart in the middle of the frame.
RawSample sample() {
  std::vector<cv::Point2f> points;
  // Fills all 21 points along a diagonal; the eyes then replace entries 7 and 10, which would
  // otherwise be (936, 550) and (960, 580). Both eyes lie at y = 500, so the line between them is
  // level.
  for (int i = 0; i < 21; ++i) points.emplace_back(880.f + 8 * i, 480.f + 10 * i);
  points[7] = {900, 500};
  points[10] = {1020, 500};
  bool rejected = false;
  return RawSample::makeRawSample(imaget::ImageT::makeFromMat(frame(), false, true),
                                  vud::fitter::constructFdaKeyPoints(points, {}),
                                  cv::RotatedRect({960, 560}, {240, 300}, 3), 1,
                                  RawSample::SAMPLE_TYPE_FRONTAL, {}, rejected, 1, KP(), -1);
}

// Indexed by the cut type, so its order must follow the type values 0 to 2 that the benchmarks
// pass as their range.
const char* const kCutNames[] = {"base", "full", "token"};

void BM_FaceCut_Sample(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  const RawSample s = sample();
  StringOut out;
  int width = 0, height = 0;
  for (auto _ : state) {
    // Without this the bytes of successive iterations would pile up and the size check after the
    // loop would fail.
    out.bytes.clear();
    deze::facerec::apiException* e = nullptr;
    s.cutFaceImage(out, width, height, -1, 2, type, &e);
    benchmark::DoNotOptimize(out.bytes.data());
  }
  cv::Matx<float, 2, 3> m;
  cv::Size size;
  s.prepareFaceCut(type, m, size);
  cv::Mat expected;
  // `WARP_INVERSE_MAP` makes OpenCV take `m` as the map from cut pixels to frame pixels, without
  // inverting it first.
  cv::warpAffine(frame(), expected, m, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 cv::BORDER_CONSTANT, cv::Scalar::all(0));
  // Checks the last iteration's cut, outside the timing, for exact equality. The factor 3 is one
  // byte for each of three channels; comparing sizes first keeps the byte comparison within both
  // buffers.
  if (out.bytes.size() != expected.total() * 3 ||
      out.bytes.compare(0, out.bytes.size(), reinterpret_cast<const char*>(expected.data),
                        expected.total() * 3) != 0) {
    state.SkipWithError("the cut differs from cv::warpAffine");
  }
  state.SetLabel(kCutNames[type]);
  state.counters["pixels"] = double(width) * height;
}
BENCHMARK(BM_FaceCut_Sample)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The matrix and size are worked out before the loop, so only the warp is timed, whereas the
// sample's benchmark times the whole `cutFaceImage` call.
void BM_FaceCut_WarpAffineBaseline(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  const RawSample s = sample();
  cv::Matx<float, 2, 3> m;
  cv::Size size;
  s.prepareFaceCut(type, m, size);
  cv::Mat cut;
  for (auto _ : state) {
    cv::warpAffine(frame(), cut, m, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar::all(0));
    benchmark::DoNotOptimize(cut.data);
  }
  if (cut.size() != size) state.SkipWithError("wrong size");
  state.SetLabel(kCutNames[type]);
  state.counters["pixels"] = double(size.area());
}
BENCHMARK(BM_FaceCut_WarpAffineBaseline)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_Downscale_Sample(benchmark::State& state) {
  const RawSample s = sample();
  cv::Size size;
  for (auto _ : state) {
    RawSample small = s.downscaleToPreferredSize();
    // Copied out because `small` is destroyed at the end of each iteration.
    size = cv::Size(small.getImage()->cols, small.getImage()->rows);
    benchmark::DoNotOptimize(&small);
  }
  if (size.area() == 0) state.SkipWithError("no image");
  state.counters["pixels"] = double(size.area());
}
BENCHMARK(BM_Downscale_Sample)->Unit(benchmark::kMicrosecond);

void BM_Downscale_ResizeBaseline(benchmark::State& state) {
  const RawSample s = sample();
  const RawSample::Params4downscaleToPreferredSize rule(
      s.getImage(), s.getKeypoints(), s.getIrisKeypoints(), s.getRRect(), s.getType());
  const cv::Rect crop(rule.x, rule.y, rule.width, rule.height);
  const auto scale = static_cast<float>(rule.scale);
  // Rounds to the nearest pixel: a crop 301 wide at scale 0.5 gives 150.5 + 0.5, so 151. The size
  // must equal the sample's own, since `cv::norm` below throws on mismatched sizes.
  const cv::Size out_size(static_cast<int>(static_cast<float>(crop.width) * scale + 0.5f),
                          static_cast<int>(static_cast<float>(crop.height) * scale + 0.5f));
  cv::Mat out;
  for (auto _ : state) {
    // `frame()(crop)` is a view onto the frame, so no pixel copy is timed; the crop must lie
    // inside the frame or OpenCV throws.
    cv::resize(frame()(crop), out, out_size, 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(out.data);
  }
  // `NORM_INF` is the largest absolute difference, so zero means that every pixel matches.
  if (cv::norm(out, s.downscaleToPreferredSize().getImage()->getOriginal(), cv::NORM_INF) != 0) {
    state.SkipWithError("differs from the sample's working image");
  }
  state.counters["pixels"] = double(out_size.area());
}
BENCHMARK(BM_Downscale_ResizeBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
