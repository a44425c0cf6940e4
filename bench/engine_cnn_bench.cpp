// The engine's network runtime: reading a 4 MB tensor record through the plain
// and the keyed stream against a bare read plus RC4; a warm forward of a small
// network against its ONNX twin on one ONNX Runtime thread, with the heap
// allocations of each forward; Linear 2048 -> 512 against cv::gemm.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "cnn/binaryio.h"
#include "cnn/module.h"
#include "vud/data/context.h"
#include "vud/inference/onnxruntime_session.h"
#include "vud/utils/rc4.h"

namespace {

namespace bio = vud::utils::binaryio;
namespace cnn = vud::cnn;
using vud::data::context::v2::Context;

// The one key both enciphers the record in tensorFile and opens it in the keyed readers, and its
// length is passed as sizeof kKey, so the array can change without other edits.
const unsigned char kKey[] = {0x3a, 0x91, 0x5c, 0x07, 0xee, 0x42, 0x18, 0xb3};
// 1 << 20 is 1,048,576 floats, which has to equal the product of the two extents of 1024 that
// tensorFile writes into the header.
constexpr int kTensorFloats = 1 << 20;  // 4 MB

// The static lambda runs once, so every caller in the process shares one folder. mkdtemp replaces
// the trailing XXXXXX inside the buffer it is given, which is why it works on a modifiable string
// and that string is returned.
std::string tempFolder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "engine-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return folder;
}

// Shifting puts the low byte first whatever the host's byte order: 1024, or 0x400, becomes 00 04
// 00 00.
void putInt(std::vector<unsigned char>& bytes, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A tensor record of 1024 × 1024 floats, plain and enciphered.
const std::string& tensorFile(bool keyed) {
  static const std::string plain = tempFolder() + "/tensor.bin";
  static const std::string enciphered = tempFolder() + "/tensor.keyed";
  // Both files are written on the first call, whichever one is asked for. The benchmarks fetch the
  // path before their loops, so this work is not timed.
  static const bool made = [] {
    std::vector<unsigned char> bytes;
    // The header is four integers, 16 bytes, and the floats follow directly. The baseline's buffer
    // size and check offset depend on that length.
    putInt(bytes, 0x4966937Du);
    putInt(bytes, 2);
    putInt(bytes, 1024);
    putInt(bytes, 1024);
    for (int i = 0; i < kTensorFloats; ++i) {
      const float f = std::sin(static_cast<float>(i));
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      putInt(bytes, bits);
    }
    // The temporary stream closes the file at the end of the statement. The plain copy has to be
    // written first, because the RC4 pass below overwrites the same buffer, header included.
    std::ofstream(plain, std::ios::binary).write(reinterpret_cast<char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    vud::utils::Rc4KeyStream(kKey, sizeof kKey).apply(bytes.data(), bytes.data(), bytes.size());
    std::ofstream(enciphered, std::ios::binary)
        .write(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return true;
  }();
  (void)made;
  return keyed ? enciphered : plain;
}

void BM_TensorRecord(benchmark::State& state) {
  const bool keyed = state.range(0) != 0;
  const std::string& path = tensorFile(keyed);
  std::vector<uint64_t> sizes;
  std::vector<float> values;
  for (auto _ : state) {
    // Opening the file is part of each timed iteration, here and in the baseline. The keyed stream
    // is also rebuilt each time, since RC4 output depends on the position and the record was
    // enciphered from position zero.
    std::ifstream file(path, std::ios::binary);
    if (keyed) {
      bio::bifstream stream(file, sizeof kKey, kKey);
      benchmark::DoNotOptimize(cnn::loadTensor(stream, sizes, values));
    } else {
      bio::bifstream stream(file);
      benchmark::DoNotOptimize(cnn::loadTensor(stream, sizes, values));
    }
  }
  // Element 1 is the first with a non-zero value, as sin(0) is 0. Exact comparison is possible
  // because the record holds the float's own bits.
  if (values.size() != size_t{kTensorFloats} || values[1] != std::sin(1.0f)) {
    state.SkipWithError("wrong tensor");
  }
  // Counts the 4,194,304 bytes of floats and leaves out the 16 of the header, as the baseline
  // does.
  state.SetBytesProcessed(state.iterations() * int64_t{kTensorFloats} * 4);
  state.SetLabel(keyed ? "keyed bifstream" : "plain bifstream");
}
BENCHMARK(BM_TensorRecord)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Baseline: one bare read of the same bytes and RC4 over them.
void BM_TensorRecordBaseline(benchmark::State& state) {
  const std::string& path = tensorFile(true);
  std::vector<unsigned char> bytes(16 + size_t{kTensorFloats} * 4);
  for (auto _ : state) {
    std::ifstream file(path, std::ios::binary);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    vud::utils::Rc4KeyStream(kKey, sizeof kKey).apply(bytes.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(bytes.data());
  }
  float second;
  // Offset 20 is the 16-byte header plus the 4 bytes of element 0, so this reads the same element
  // that BM_TensorRecord checks.
  std::memcpy(&second, bytes.data() + 20, 4);
  if (second != std::sin(1.0f)) state.SkipWithError("wrong bytes");
  state.SetBytesProcessed(state.iterations() * int64_t{kTensorFloats} * 4);
  state.SetLabel("ifstream::read + RC4");
}
BENCHMARK(BM_TensorRecordBaseline)->Unit(benchmark::kMicrosecond);

// A fixed sequence from 2 down to no less than -2, so that the benchmarks being compared get
// identical input.
std::vector<float> pattern(size_t n) {
  std::vector<float> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = std::cos(static_cast<float>(i)) * 2.0f;
  return values;
}

// The small network (batch normalisation, PReLU, DepthConcat, Linear 512 ->
// 128) on a (512, 1, 1) vector: channels-innermost and NCHW are the same.
void BM_SmallNetworkForward(benchmark::State& state) {
  const cv::Ptr<cnn::Module> network =
      cnn::loadCNN(std::string(VUD_BENCH_ENGINE_MODELS) + "/small_net.model", cnn::LoadCNNParams());
  const std::vector<float> values = pattern(512);
  cnn::Data input;
  input.resize(network->input_size(), nullptr);
  // Copies 512 floats whatever the network's size, so the model's input must hold at least that
  // many.
  std::memcpy(input.ptr(), values.data(), values.size() * 4);
  cnn::Data output;
  cnn::FloatsAllocator allocator;
  network->forward(input, output, &allocator);  // warms the pool
  // Read after the warming forward, so that its allocations stay out of the average.
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    network->forward(input, output, &allocator);
    benchmark::DoNotOptimize(output.ptr());
  }
  state.counters["allocs/forward"] = static_cast<double>(g_allocations.load() - before) /
                                     static_cast<double>(state.iterations());
  state.SetLabel("runtime, warm pool");
}
BENCHMARK(BM_SmallNetworkForward)->Unit(benchmark::kMicrosecond);

void BM_SmallNetworkOnnxTwin(benchmark::State& state) {
  std::ifstream in(std::string(VUD_BENCH_ENGINE_MODELS) + "/small_net.onnx", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Context settings;
  settings["library_path"] = std::string(VUD_BENCH_ORT_LINKS);
  settings["use_cuda"] = false;
  // Only a raw pointer is handed over, so the vector is declared before the session and outlives
  // it.
  settings["model_buffer"] = model.data();
  settings["model_buffer_size"] = static_cast<std::uint64_t>(model.size());
  settings["intra_op_num_threads"] = std::int64_t{1};
  vud::inference::OnnxRuntimeInferenceSession session(settings);
  std::vector<float> values = pattern(512);
  // An untimed first run, matching the warming forward of the runtime's benchmark. The call gets a
  // pointer without a length, so the vector must fill the model's whole input.
  std::shared_ptr<unsigned char> out = session.infer({values.data()});
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    out = session.infer({values.data()});
    benchmark::DoNotOptimize(out.get());
  }
  state.counters["allocs/forward"] = static_cast<double>(g_allocations.load() - before) /
                                     static_cast<double>(state.iterations());
  state.SetLabel("ONNX twin, one thread");
}
BENCHMARK(BM_SmallNetworkOnnxTwin)->Unit(benchmark::kMicrosecond);

// Linear 2048 -> 512 on the runtime, and cv::gemm on the same matrices.
constexpr int kIn = 2048;
constexpr int kOut = 512;

cv::Mat weights() {
  cv::Mat w(kOut, kIn, CV_32F);
  // Indexing all elements from the first row's pointer relies on the matrix being continuous, as a
  // newly allocated cv::Mat is. BM_Linear's memcpy of the weights relies on it too.
  for (int i = 0; i < kOut * kIn; ++i) w.ptr<float>()[i] = std::sin(static_cast<float>(i)) * 0.05f;
  return w;
}

// Builds the layer's record by hand, saves it and loads it back through the runtime's own loader.
// The integers and tensors have to be put in exactly this order.
void BM_Linear(benchmark::State& state) {
  const cv::Mat w = weights();
  std::vector<unsigned char> bytes;
  auto sizes = [&](uint32_t c) {
    putInt(bytes, 0x2F804150u);
    putInt(bytes, 3);
    putInt(bytes, c);
    putInt(bytes, 1);
    putInt(bytes, 1);
  };
  putInt(bytes, 0x51C54823u);
  sizes(kIn);
  sizes(kOut);
  putInt(bytes, kIn);
  putInt(bytes, kOut);
  // The weights are a tensor of 512 rows by 2048 columns, row after row, which is the layout of
  // the cv::Mat copied below.
  putInt(bytes, 0x4966937Du);
  putInt(bytes, 2);
  putInt(bytes, kOut);
  putInt(bytes, kIn);
  const size_t at = bytes.size();
  bytes.resize(at + size_t{kOut} * kIn * 4);
  // The destination is computed after the resize, which may move the buffer; an offset stays valid
  // where a pointer would not.
  std::memcpy(bytes.data() + at, w.data, size_t{kOut} * kIn * 4);
  putInt(bytes, 0x4966937Du);
  putInt(bytes, 1);
  putInt(bytes, kOut);
  // Zero bytes are 512 floats of 0.0, a zero bias, so the reference below can be the plain
  // product.
  bytes.resize(bytes.size() + size_t{kOut} * 4, 0);
  const std::string path = tempFolder() + "/linear.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  std::ifstream file(path, std::ios::binary);
  bio::bifstream stream(file);
  const cv::Ptr<cnn::Module> linear = cnn::meat_simd128::loadModule(stream, cnn::LoadCNNParams());

  const std::vector<float> x = pattern(kIn);
  cnn::Data input;
  input.resize(linear->input_size(), nullptr);
  std::memcpy(input.ptr(), x.data(), x.size() * 4);
  cnn::Data output;
  cnn::FloatsAllocator allocator;
  for (auto _ : state) {
    linear->forward(input, output, &allocator);
    benchmark::DoNotOptimize(output.ptr());
  }
  // The cv::Mat wraps the vector without copying and its constructor takes a non-const pointer,
  // hence the cast; the product only reads it.
  const cv::Mat reference = w * cv::Mat(kIn, 1, CV_32F, const_cast<float*>(x.data()));
  // One output is compared, with a tolerance because summing 2048 products in another order rounds
  // differently.
  if (std::abs(output.ptr()[7] - reference.at<float>(7)) > 1e-3f) state.SkipWithError("wrong result");
  state.SetLabel("runtime Linear");
}
BENCHMARK(BM_Linear)->Unit(benchmark::kMicrosecond);

void BM_LinearCvGemm(benchmark::State& state) {
  const cv::Mat w = weights();
  std::vector<float> values = pattern(kIn);
  const cv::Mat x(kIn, 1, CV_32F, values.data());
  // The zero bias makes gemm compute w * x + b, the same operation as the layer with its zero
  // bias.
  const cv::Mat b = cv::Mat::zeros(kOut, 1, CV_32F);
  cv::Mat y;
  for (auto _ : state) {
    cv::gemm(w, x, 1.0, b, 1.0, y);
    benchmark::DoNotOptimize(y.data);
  }
  state.SetLabel("cv::gemm");
}
BENCHMARK(BM_LinearCvGemm)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The links folder is where the runtime may be loaded from; read once, at
  // the adapter's first use.
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  benchmark::Initialize(&argc, argv);
  // Sessions are created inside the benchmark functions, so the environment variable has to be set
  // before this call.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
