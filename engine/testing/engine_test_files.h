// Test helpers of the engine's runtime: a fresh temporary folder per test,
// and files written from bytes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace engine_testing {

using Bytes = std::vector<unsigned char>;

// Little-endian fields of a file under construction.
class ByteWriter {
 public:
  ByteWriter& i32(int32_t value) {
    const uint32_t bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    return *this;
  }
  ByteWriter& u32(uint32_t value) { return i32(static_cast<int32_t>(value)); }
  ByteWriter& f32(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return u32(bits);
  }
  ByteWriter& f32s(const std::vector<float>& values) {
    for (float v : values) f32(v);
    return *this;
  }
  // A size record: label, count, values.
  ByteWriter& sizes(const std::vector<int32_t>& values) {
    u32(0x2F804150u).i32(static_cast<int32_t>(values.size()));
    for (int32_t v : values) i32(v);
    return *this;
  }
  // A module's opening: its label, then input and output sizes.
  ByteWriter& module(uint32_t label, const std::vector<int32_t>& in, const std::vector<int32_t>& out) {
    return u32(label).sizes(in).sizes(out);
  }
  // A tensor record: label, count, sizes, floats.
  ByteWriter& tensor(const std::vector<int32_t>& dims, const std::vector<float>& values) {
    u32(0x4966937Du).i32(static_cast<int32_t>(dims.size()));
    for (int32_t v : dims) i32(v);
    return f32s(values);
  }
  // A container's opening up to the top Sequential's record, whose label
  // is the second framing value.
  ByteWriter& start() { return u32(0x43E6F0B4u); }
  ByteWriter& end() { return u32(0x0AB74927u); }
  ByteWriter& raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  Bytes bytes;
};

// The text of a window layer whose declared output disagrees with its
// window: `layer` as "SpatialConvolution 3x3, stride 1x1, padding 1x1",
// sizes as "CxRxK", `place` as "0.3" or empty.
inline std::string layerSizeRefusal(const std::string& place, const std::string& layer,
                                    const std::string& input, const std::string& computed,
                                    const std::string& declared) {
  return "Assertion 'output_size() == computed' failed (" +
         (place.empty() ? std::string() : "layer " + place + ", ") + layer + " on " + input +
         " gives " + computed + ", not the declared " + declared + " ), error code: 0x5c3e81d7.";
}

// A loader's refusal `text` as a load by path tells it: naming the file.
inline std::string modelFileRefusal(const std::string& path, const std::string& text) {
  return "the model file '" + path + "' does not load: " + text;
}

class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "engine-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string writeFile(const std::string& name, const Bytes& bytes) const {
    const std::string where = path(name);
    std::ofstream out(where, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return where;
  }

  static Bytes readFile(const std::string& where) {
    std::ifstream in(where, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
};

}  // namespace engine_testing
