// Fuzz target: network containers as the engine loads them from its model
// files. Each input is one container file. It loads, or the loader refuses it
// with a check error; a loaded network of modest size then runs once on a
// constant input, and either gives an output of its declared size or refuses
// with a check error, never the output-size check of a layer whose sizes the
// loader let through. A broken rule aborts; the sanitizers catch the rest.
// Inputs holding the embedded ONNX model label are skipped: that record
// goes to ONNX Runtime's own parser, which is not this project's to fuzz.
// Built with -fsanitize=fuzzer (VUD_FUZZ=ON, clang) it is a libFuzzer
// program; otherwise corpus_runner.cpp feeds it the files named once, as the
// plain test does with the test networks.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_scratch.h"
#include "cnn/module.h"
#include "vud/utils/rassert.h"

namespace network_container_fuzz {

// The largest input and output, in floats, that a loaded network runs on.
constexpr uint64_t kMaxRunFloats = uint64_t{1} << 20;
constexpr char kOnnxLabel[] = {'\x78', '\xd2', '\x18', '\xd0'};

[[noreturn]] void fail(const std::string& what) { fuzz_scratch::fail("network_container_fuzz", what); }

const std::string& scratchFile() { return fuzz_scratch::scratchFile("network_container_fuzz"); }

void checkOne(const std::string& bytes) {
  if (std::search(bytes.begin(), bytes.end(), kOnnxLabel, kOnnxLabel + 4) != bytes.end()) return;
  std::ofstream(scratchFile(), std::ios::binary | std::ios::trunc) << bytes;
  cv::Ptr<vud::cnn::Module> network;
  try {
    network = vud::cnn::loadCNN(scratchFile(), vud::cnn::LoadCNNParams());
  } catch (const vud::utils::rassert::Error&) {
    return;
  }
  if (!network) fail("a load returned no network");
  const vud::cnn::Size in = network->input_size();
  if (in.total() > kMaxRunFloats || network->output_size().total() > kMaxRunFloats) return;
  vud::cnn::Data input;
  input.resize(in, nullptr);
  std::fill(input.ptr(), input.ptr() + in.total(), 0.5f);
  vud::cnn::Data output;
  vud::cnn::FloatsAllocator allocator;
  try {
    network->forward(input, output, &allocator);
  } catch (const vud::utils::rassert::Error& e) {
    if (std::string(e.what()).find("output.size() == _output_size") != std::string::npos) {
      fail(std::string("a loaded layer gives another size than it declared: ") + e.what());
    }
  }
}

}  // namespace network_container_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  network_container_fuzz::checkOne(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
