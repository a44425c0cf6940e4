// The engine's image operations against the OpenCV calls they stand in for.
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "image/image_t.h"
#include "image/yuv_nv21_2_bgr.h"

namespace {

namespace yuv = deze::facerec::yuv_nv21_2_bgr;

// Builds an NV21 buffer: the luma rows, then half as many rows of interleaved chroma, so 480
// picture rows take 720 matrix rows. Both sizes must be even. The fixed seed gives paired
// benchmarks identical bytes.
cv::Mat frame(int rows, int cols) {
  cv::Mat m(rows * 3 / 2, cols, CV_8UC1);
  cv::RNG(1).fill(m, cv::RNG::UNIFORM, 0, 256);
  cv::blur(m, m, cv::Size(3, 3));
  return m;
}

// Arguments: columns, rows.
void BM_Nv21ToBgr_Vector(benchmark::State& state) {
  const int cols = int(state.range(0)), rows = int(state.range(1));
  const cv::Mat f = frame(rows, cols);
  cv::Mat out;
  for (auto _ : state) {
    // The crop rectangle spans the whole frame and the output size equals it, so only the colour
    // conversion is asked for.
    yuv::convert_yuv_nv21_2_bgr(false, yuv::NEON, f.data, rows, cols, cv::Rect(0, 0, cols, rows), rows, cols, out,
                                false);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_Nv21ToBgr_Vector)->Args({640, 480})->Args({1920, 1080});

void BM_Nv21ToBgr_OpenCv(benchmark::State& state) {
  const int cols = int(state.range(0)), rows = int(state.range(1));
  const cv::Mat f = frame(rows, cols);
  cv::Mat out;
  for (auto _ : state) {
    // OpenCV infers the picture height from the buffer: 720 rows in give 480 out. The output is
    // allocated once and then reused.
    cv::cvtColor(f, out, cv::COLOR_YUV2BGR_NV21);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_Nv21ToBgr_OpenCv)->Args({640, 480})->Args({1920, 1080});

void BM_Nv21ToBgrHalf_Vector(benchmark::State& state) {
  const int cols = int(state.range(0)), rows = int(state.range(1));
  const cv::Mat f = frame(rows, cols);
  cv::Mat out;
  for (auto _ : state) {
    // Asks for the half size directly, 960 x 540 from 1920 x 1080, where the baseline needs a
    // full-size intermediate.
    yuv::convert_yuv_nv21_2_bgr(false, yuv::NEON, f.data, rows, cols, cv::Rect(0, 0, cols, rows), rows / 2,
                                cols / 2, out, false);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_Nv21ToBgrHalf_Vector)->Args({640, 480})->Args({1920, 1080});

void BM_Nv21ToBgrHalf_OpenCvThenResize(benchmark::State& state) {
  const int cols = int(state.range(0)), rows = int(state.range(1));
  const cv::Mat f = frame(rows, cols);
  cv::Mat full, out;
  for (auto _ : state) {
    cv::cvtColor(f, full, cv::COLOR_YUV2BGR_NV21);
    cv::resize(full, out, cv::Size(cols / 2, rows / 2), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_Nv21ToBgrHalf_OpenCvThenResize)->Args({640, 480})->Args({1920, 1080});

cv::Mat bgrPicture() {
  cv::Mat m(1080, 1920, CV_8UC3);
  cv::RNG(2).fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// Must lie inside the 1920 x 1080 picture, because taking a cv::Mat region outside it throws. It
// ends at column 940 and row 680.
const cv::Rect kWindow(300, 200, 640, 480);

void BM_CropAndResize_Engine(benchmark::State& state) {
  auto image = imaget::ImageT::makeFromMat(bgrPicture(), false, true);
  for (auto _ : state) benchmark::DoNotOptimize(imaget::ImageT::makeCropAndResize(image, kWindow, 0.3f));
}
BENCHMARK(BM_CropAndResize_Engine);

void BM_CropAndResize_OpenCv(benchmark::State& state) {
  const cv::Mat picture = bgrPicture();
  for (auto _ : state) {
    // Declared inside the loop so that every iteration pays for allocating its result.
    cv::Mat out;
    // The region is a view without a pixel copy. The size is the window at scale 0.3: 640 gives
    // 192 and 480 gives 144.
    cv::resize(picture(kWindow), out, cv::Size(192, 144), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_CropAndResize_OpenCv);

// Argument: source pixels per target pixel.
cv::Matx<float, 2, 3> shrink(int s) { return {float(s), 0.f, 5.f, 0.f, float(s), 5.f}; }

void BM_AntiAliasedWarp_Engine(benchmark::State& state) {
  const cv::Mat picture = bgrPicture();
  const auto m = shrink(int(state.range(0)));
  cv::Mat out;
  for (auto _ : state) {
    imaget::warpAffine(picture, out, m, cv::Size(112, 112), true, 17, cv::BORDER_CONSTANT, cv::Scalar());
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_AntiAliasedWarp_Engine)->Arg(3)->Arg(6);

void BM_AntiAliasedWarp_OpenCvByHand(benchmark::State& state) {
  const cv::Mat picture = bgrPicture();
  // Samples per target pixel along each axis, rounded up from half the shrink: 3 gives 2 and 6
  // gives 3.
  const int s = int(state.range(0)), k = (s + 1) / 2;
  // The offset centres each group of k samples on the point shrink() maps to. For s = 3, k = 2 the
  // step is 1.5 and the offset 4.25, so target pixel 0 averages 4.25 and 5.75, which is 5.
  const cv::Matx<float, 2, 3> fine(float(s) / float(k), 0.f, 5.f - 0.5f * float(s) * float(k - 1) / float(k), 0.f,
                                   float(s) / float(k), 5.f - 0.5f * float(s) * float(k - 1) / float(k));
  cv::Mat large, out;
  for (auto _ : state) {
    // Flags 17 combine linear interpolation with the inverse map, so the matrix leads from output
    // to source pixels.
    cv::warpAffine(picture, large, fine, cv::Size(112 * k, 112 * k), 17, cv::BORDER_CONSTANT, cv::Scalar());
    cv::resize(large, out, cv::Size(112, 112), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_AntiAliasedWarp_OpenCvByHand)->Arg(3)->Arg(6);

// Argument: threads asking for the BGR view of one fresh 1080p NV21 image at
// once; one conversion either way.
void BM_FirstBgrView(benchmark::State& state) {
  const int threads = int(state.range(0));
  const cv::Mat f = frame(1080, 1920);
  for (auto _ : state) {
    // A new image per iteration, since a view already made would leave nothing to convert. Its
    // creation is timed too.
    auto image = imaget::ImageT::makeFromIRawImage_no_crop(f.data, 1920, 1080, irawimage::FORMAT_YUV_NV21, true, "bench");
    std::atomic<int> waiting{threads};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        // Each thread counts itself in and yields until the count reaches zero, so none asks for
        // the view before all have started.
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        benchmark::DoNotOptimize(image->getBGRorGray().data);
      });
    }
    // The threads hold references to this iteration's locals, so they must finish before those go
    // out of scope.
    for (auto& t : pool) t.join();
  }
}
// The conversion runs in the pool's threads, which the main thread's CPU time misses, so wall time
// is measured.
BENCHMARK(BM_FirstBgrView)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
