// engine_model_write: writes a network container of the engine's runtime from
// a JSON description of its module tree, or describes an existing one.
//
//   engine_model_write [--prefix FILE] [--key-file FILE] [--library-path DIR]
//                      network.json out.model
//   engine_model_write --describe FILE [--key-file FILE] [--offset N]
//   engine_model_write --commands FILE
//
// The description is one JSON object {"network": MODULE}, the top module a
// Sequential. A MODULE is {"class": NAME, "input": [c, r, k], "output":
// [c, r, k], ...fields}: Sequential and DepthConcat take "modules" (a list);
// DepthSum "version" (1 or 2), "k", and for version 2 "sum_l" and "copy_l";
// Narrow "offset" and "length"; MulConstant "constant"; PReLU "weights";
// SpatialBatchNormalization "weights" and "bias"; L2Normalize an optional
// "n"; Linear "input_n", "output_n", "weights", "bias" and an optional
// "grouped"; SpatialConvolution "kernel" ([rows, cols]), "weights"
// (output, input, rows, cols), "bias", an optional "stride" ([rows, cols], 1
// by default) and either "padding" (one for both axes) or optional
// "rows_padding" and "cols_padding"; SpatialMaxPooling and
// SpatialAveragePooling "kernel" and "step" ([rows, cols]) and an optional
// "padding" ([rows, cols]; without it the short record); ReLU, Sigmoid, Tanh,
// Copy and View nothing more. Weights and biases name raw little-endian
// float32 files, relative to the description. AdapterONNX takes "model" (an
// ONNX file); its "output" may be left out when the model's output, with
// batch 1, has no open dimension: it is then the model's dimensions after the
// batch when there are three, else (values, 1, 1). The model is loaded
// through ONNX Runtime (from --library-path, an allowed folder) to check that
// the output size holds as many values as its output. An AdapterONNX may
// also be the top module: the file is then its label and record alone.
// AdapterTFLite takes "model" (a .tflite file); its "input" and "output" may
// be left out: the input is (channels, rows, cols) of the model's NHWC input,
// the output the size of the packed layout of the model's outputs (channels,
// rows, cols of one four-dimensional output, else (values, 1, 1)), computed
// with the engine's interpreter. The record carries the model's check words.
// An AdapterTFLite as the top module is wrapped into a Sequential of one
// child, the form whose input size can be re-planned.
//
// --prefix puts a file's bytes before the container (a model file's own
// records); --key-file enciphers the whole output with RC4 under the key
// file's bytes, from its first byte. --describe prints the module tree with
// sizes and mini_hash, each convolution's kernel (with the fast kernel's
// tile m), and each TensorFlow Lite adapter's check words and output shapes;
// --offset skips that many bytes of records first. --commands runs many calls
// in one process: each line of the file holds one call's arguments,
// separated by tabs.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "cnn/adapter_onnx.h"
#include "cnn/adapter_tflite.h"
#include "cnn/binaryio.h"
#include "cnn/convolution.h"
#include "cnn/integrity.h"
#include "cnn/layers.h"
#include "cnn/module.h"
#include "cnn/pooling.h"
#include "vud/utils/rassert.h"
#include "vud/utils/rc4.h"

namespace {

namespace bio = vud::utils::binaryio;
namespace cnn = vud::cnn;
using nlohmann::json;
using Bytes = std::vector<unsigned char>;

int usage() {
  std::cerr << "usage: engine_model_write [--prefix FILE] [--key-file FILE] [--library-path DIR] "
               "network.json out.model\n"
               "       engine_model_write --describe FILE [--key-file FILE] [--offset N]\n"
               "       engine_model_write --commands FILE\n";
  return 2;
}

Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder of the ONNX Runtime library, for checking embedded models.
std::string library_dir_option;

// Writes one module record after another, checking the description as it goes.
class Writer {
 public:
  Writer(std::filesystem::path folder, std::ofstream& out) : _folder(std::move(folder)), _out(out) {}

  void network(const json& top) {
    if (top.is_object() && top.value("class", "") == "AdapterONNX") {
      adapter(top, "network");
      return;
    }
    if (top.is_object() && top.value("class", "") == "AdapterTFLite") {
      const TfliteRecord record = tfliteRecord(top, "network");
      bio::saveIntBin(static_cast<int>(cnn::labels::network_start), _out);
      bio::saveIntBin(static_cast<int>(cnn::labels::sequential), _out);
      cnn::saveLongStorage(record.in, _out);
      cnn::saveLongStorage(record.out, _out);
      integer(1);
      writeTflite(record);
      bio::saveIntBin(static_cast<int>(cnn::labels::network_end), _out);
      return;
    }
    if (!top.is_object() || top.value("class", "") != "Sequential") {
      throw std::runtime_error("the top module must be a Sequential or an adapter");
    }
    bio::saveIntBin(static_cast<int>(cnn::labels::network_start), _out);
    module(top, "network");
    bio::saveIntBin(static_cast<int>(cnn::labels::network_end), _out);
  }

 private:
  void module(const json& m, const std::string& where) {
    if (!m.is_object() || !m.contains("class")) throw std::runtime_error(where + ": no \"class\"");
    const std::string name = m.at("class").get<std::string>();
    if (name == "AdapterONNX") {
      adapter(m, where);
      return;
    }
    if (name == "AdapterTFLite") {
      writeTflite(tfliteRecord(m, where));
      return;
    }
    const std::vector<uint64_t> in = shape(m, "input", where);
    const std::vector<uint64_t> out = shape(m, "output", where);
    auto open = [&](uint32_t label) {
      bio::saveIntBin(static_cast<int>(label), _out);
      cnn::saveLongStorage(in, _out);
      cnn::saveLongStorage(out, _out);
    };
    const std::string here = where + " (" + name + ")";
    if (name == "Sequential" || name == "DepthConcat") {
      open(name == "Sequential" ? 0x38EAD45Au : 0x14D791F8u);
      const json& children = m.at("modules");
      if (!children.is_array() || children.empty()) throw std::runtime_error(here + ": no modules");
      integer(static_cast<int64_t>(children.size()));
      for (size_t i = 0; i < children.size(); ++i) {
        module(children[i], where + "/" + std::to_string(i));
      }
    } else if (name == "DepthSum") {
      const int version = m.at("version").get<int>();
      if (version != 1 && version != 2) throw std::runtime_error(here + ": version 1 or 2");
      open(version == 1 ? 0x01AE43AEu : 0x298355A2u);
      integer(m.at("k").get<int64_t>());
      if (version == 2) {
        integer(m.at("sum_l").get<int64_t>());
        integer(m.at("copy_l").get<int64_t>());
      }
    } else if (name == "Narrow") {
      open(0x4B26470Eu);
      integer(m.at("offset").get<int64_t>());
      integer(m.at("length").get<int64_t>());
    } else if (name == "View" || name == "ReLU" || name == "Sigmoid" || name == "Tanh" ||
               name == "Copy") {
      open(name == "View" ? 0x512B4777u : name == "ReLU" ? 0x186794E0u : name == "Sigmoid" ? 0x2ED5F164u
           : name == "Tanh" ? 0x2B8C6FACu : 0x2FF08709u);
    } else if (name == "MulConstant") {
      open(0x19F0F2D9u);
      cnn::saveTensor({1}, {m.at("constant").get<float>()}, _out);
    } else if (name == "PReLU" || name == "SpatialBatchNormalization") {
      const bool prelu = name == "PReLU";
      open(prelu ? 0x10B22B34u : 0x25A97D5Fu);
      if (in[0] % 4 != 0) {
        std::cerr << "engine_model_write: warning: " << here << " has " << in[0]
                  << " channels, not a multiple of 4; the runtime refuses to run it\n";
      }
      tensor(m, "weights", {in[0]}, here);
      if (!prelu) tensor(m, "bias", {in[0]}, here);
    } else if (name == "L2Normalize") {
      open(m.contains("n") ? 0x4CABED93u : 0x2FA78148u);
      if (m.contains("n")) integer(m.at("n").get<int64_t>());
    } else if (name == "Linear") {
      open(m.value("grouped", false) ? 0x3C24FAE6u : 0x51C54823u);
      const int64_t input_n = m.at("input_n").get<int64_t>();
      const int64_t output_n = m.at("output_n").get<int64_t>();
      if (input_n <= 0 || output_n <= 0) throw std::runtime_error(here + ": counts must be positive");
      integer(input_n);
      integer(output_n);
      tensor(m, "weights", {uint64_t(output_n), uint64_t(input_n)}, here);
      tensor(m, "bias", {uint64_t(output_n)}, here);
    } else if (name == "SpatialConvolution") {
      convolution(m, in, out, here);
    } else if (name == "SpatialMaxPooling" || name == "SpatialAveragePooling") {
      const bool max = name == "SpatialMaxPooling";
      const bool padded = m.contains("padding");
      open(max ? (padded ? 0x18D87C22u : 0x31CB719Du) : (padded ? 0x1BFB1D93u : 0x1DEC677Fu));
      if (padded) pair(m, "padding", here);
      pair(m, "kernel", here);
      pair(m, "step", here);
    } else {
      throw std::runtime_error(here + ": unknown class");
    }
  }

  void adapter(const json& m, const std::string& where) {
    const std::string here = where + " (AdapterONNX)";
    const std::vector<uint64_t> in = shape(m, "input", where);
    const Bytes model = readBytes((_folder / m.at("model").get<std::string>()).string());
    if (model.size() > INT32_MAX) throw std::runtime_error(here + ": the model is too large");
    cnn::LoadCNNParams params;
    params.path_to_lib_dir = library_dir_option;
    std::vector<uint64_t> out;
    try {
      const cnn::ONNXPredictor predictor(model.data(), model.size(), in[0], in[1], in[2], params, "");
      const std::vector<int64_t>& dims = predictor.outputDims();
      const auto count = static_cast<uint64_t>(predictor.outputCount());
      if (m.contains("output")) {
        out = shape(m, "output", where);
        if (out[0] * out[1] * out[2] != count) {
          throw std::runtime_error(here + ": the output size holds " +
                                   std::to_string(out[0] * out[1] * out[2]) +
                                   " values, the model's output " + std::to_string(count));
        }
      } else if (dims.size() == 4) {
        out = {uint64_t(dims[1]), uint64_t(dims[2]), uint64_t(dims[3])};
      } else {
        out = {count, 1, 1};
      }
    } catch (const vud::utils::rassert::Error& e) {
      if (e.code == 0x5e7f04c1u) {
        throw std::runtime_error(here + ": the model's output has an open dimension after the "
                                 "batch; the adapter cannot run it");
      }
      throw std::runtime_error(here + ": " + e.what());
    }
    bio::saveIntBin(static_cast<int>(0xD018D278u), _out);
    cnn::saveLongStorage(in, _out);
    cnn::saveLongStorage(out, _out);
    integer(static_cast<int64_t>(model.size()));
    _out.write(reinterpret_cast<const char*>(model.data()), static_cast<std::streamsize>(model.size()));
  }

  struct TfliteRecord {
    std::vector<uint64_t> in;
    std::vector<uint64_t> out;
    Bytes model;
  };

  // Reads the model and finds its sizes through the engine's interpreter.
  TfliteRecord tfliteRecord(const json& m, const std::string& where) {
    const std::string here = where + " (AdapterTFLite)";
    TfliteRecord record;
    record.model = readBytes((_folder / m.at("model").get<std::string>()).string());
    if (record.model.size() > INT32_MAX) throw std::runtime_error(here + ": the model is too large");
    try {
      auto buffer = std::make_shared<cnn::tflite_common_details::ModelBuffer>(
          std::vector<char>(record.model.begin(), record.model.end()));
      const auto interpreter = cnn::tflite_adapter_details::TFLiteInterpretersCache::getInterpreter(
          buffer, cnn::LoadCNNParams(), nullptr);
      const tflite::Interpreter& runner = *interpreter->interpreter;
      if (runner.inputs().size() != 1) throw std::runtime_error(here + ": the model needs one input");
      const tflite::TfLiteTensor* input = runner.tensor(runner.inputs()[0]);
      if (input == nullptr || input->dims->size != 4 || input->dims->data[0] != 1) {
        throw std::runtime_error(here + ": the model's input must be NHWC with a batch of 1");
      }
      const int* d = input->dims->data;
      const std::vector<uint64_t> model_in = {uint64_t(d[3]), uint64_t(d[1]), uint64_t(d[2])};
      record.in = m.contains("input") ? shape(m, "input", where) : model_in;
      if (record.in != model_in) {
        throw std::runtime_error(here + ": \"input\" differs from the model's input");
      }
      const std::vector<std::vector<int>>& shapes = interpreter->output_shapes;
      const uint64_t count = cnn::adapters_utils::packedCount(shapes);
      if (m.contains("output")) {
        record.out = shape(m, "output", where);
      } else if (shapes.size() == 1 && shapes[0].size() == 4) {
        record.out = {uint64_t(shapes[0][3]), uint64_t(shapes[0][1]), uint64_t(shapes[0][2])};
      } else {
        record.out = {count, 1, 1};
      }
      if (record.out[0] * record.out[1] * record.out[2] != count) {
        throw std::runtime_error(here + ": the output size holds " +
                                 std::to_string(record.out[0] * record.out[1] * record.out[2]) +
                                 " values, the packed outputs " + std::to_string(count));
      }
    } catch (const vud::utils::rassert::Error& e) {
      throw std::runtime_error(here + ": " + e.what());
    }
    return record;
  }

  void writeTflite(const TfliteRecord& record) {
    bio::saveIntBin(static_cast<int>(0xFC362E7Fu), _out);
    cnn::saveLongStorage(record.in, _out);
    cnn::saveLongStorage(record.out, _out);
    integer(static_cast<int64_t>(record.model.size()));
    _out.write(reinterpret_cast<const char*>(record.model.data()),
               static_cast<std::streamsize>(record.model.size()));
    uint32_t words[4];
    cnn::integrity::tfliteCheckWords(record.model.data(), record.model.size(), words);
    for (const uint32_t word : words) bio::saveIntBin(static_cast<int>(word), _out);
  }

  void convolution(const json& m, const std::vector<uint64_t>& in, const std::vector<uint64_t>& out,
                   const std::string& here) {
    const bool one_padding = m.contains("padding");
    bio::saveIntBin(static_cast<int>(one_padding ? 0x4FCCAEA9u : 0x44D7A77Eu), _out);
    cnn::saveLongStorage(in, _out);
    cnn::saveLongStorage(out, _out);
    if (one_padding) {
      integer(m.at("padding").get<int64_t>());
    } else {
      integer(m.value("rows_padding", int64_t{0}));
      integer(m.value("cols_padding", int64_t{0}));
    }
    if (m.contains("stride")) {
      pair(m, "stride", here);
    } else {
      integer(1);
      integer(1);
    }
    const std::vector<int64_t> kernel = m.at("kernel").get<std::vector<int64_t>>();
    if (kernel.size() != 2 || kernel[0] <= 0 || kernel[1] <= 0) {
      throw std::runtime_error(here + ": \"kernel\" must be [rows, cols], both positive");
    }
    if ((in[0] != 1 && in[0] % 8 != 0) || out[0] % 8 != 0) {
      std::cerr << "engine_model_write: warning: " << here << " has " << in[0] << " input and "
                << out[0] << " output channels; the direct kernel runs only 1 or a multiple of 8 "
                << "inputs and a multiple of 8 outputs\n";
    }
    tensor(m, "weights", {out[0], in[0], uint64_t(kernel[0]), uint64_t(kernel[1])}, here);
    tensor(m, "bias", {out[0]}, here);
  }

  // Two int records from a [rows, cols] member.
  void pair(const json& m, const char* key, const std::string& here) {
    const json& value = m.at(key);
    if (!value.is_array() || value.size() != 2) {
      throw std::runtime_error(here + ": \"" + key + "\" must be [rows, cols]");
    }
    integer(value[0].get<int64_t>());
    integer(value[1].get<int64_t>());
  }

  static std::vector<uint64_t> shape(const json& m, const char* key, const std::string& where) {
    const json& value = m.at(key);
    if (!value.is_array() || value.size() != 3) {
      throw std::runtime_error(where + ": \"" + key + "\" must be [channels, rows, cols]");
    }
    std::vector<uint64_t> sizes;
    for (const json& v : value) {
      const int64_t n = v.get<int64_t>();
      if (n <= 0 || n > 2147483647) throw std::runtime_error(where + ": sizes must be positive");
      sizes.push_back(uint64_t(n));
    }
    return sizes;
  }

  void integer(int64_t value) {
    if (value < INT32_MIN || value > INT32_MAX) throw std::runtime_error("a count beyond 32 bits");
    bio::saveIntBin(static_cast<int>(value), _out);
  }

  void tensor(const json& m, const char* key, const std::vector<uint64_t>& sizes,
              const std::string& where) {
    const Bytes bytes = readBytes((_folder / m.at(key).get<std::string>()).string());
    uint64_t count = 1;
    for (uint64_t s : sizes) count *= s;
    if (bytes.size() != count * 4) {
      throw std::runtime_error(where + ": \"" + key + "\" holds " + std::to_string(bytes.size()) +
                               " bytes, " + std::to_string(count * 4) + " expected");
    }
    std::vector<float> values(count);
    // The files are little-endian like the records; read them as records.
    for (size_t i = 0; i < count; ++i) {
      const uint32_t bits = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 |
                            uint32_t{bytes[4 * i + 2]} << 16 | uint32_t{bytes[4 * i + 3]} << 24;
      std::memcpy(&values[i], &bits, 4);
    }
    cnn::saveTensor(sizes, values, _out);
  }

  std::filesystem::path _folder;
  std::ofstream& _out;
};

std::string sizeText(const cnn::Size& s) {
  return "(" + std::to_string(s.channels) + ", " + std::to_string(s.rows) + ", " +
         std::to_string(s.cols) + ")";
}

void describe(const cnn::Module& m, int depth) {
  namespace layers = cnn::meat_simd128;
  const char* name = "Module";
  const std::vector<cv::Ptr<cnn::Module>>* children = nullptr;
  if (auto* s = dynamic_cast<const layers::Sequential*>(&m)) {
    name = "Sequential";
    children = &s->modules();
  } else if (auto* d = dynamic_cast<const layers::DepthConcat*>(&m)) {
    name = "DepthConcat";
    children = &d->modules();
  } else if (dynamic_cast<const layers::DepthSum*>(&m)) {
    name = "DepthSum";
  } else if (dynamic_cast<const layers::Narrow*>(&m)) {
    name = "Narrow";
  } else if (dynamic_cast<const layers::View*>(&m)) {
    name = "View";
  } else if (dynamic_cast<const layers::PReLU*>(&m)) {
    name = "PReLU";
  } else if (dynamic_cast<const layers::ReLU*>(&m)) {
    name = "ReLU";
  } else if (dynamic_cast<const layers::MulConstant*>(&m)) {
    name = "MulConstant";
  } else if (dynamic_cast<const layers::SpatialBatchNormalization*>(&m)) {
    name = "SpatialBatchNormalization";
  } else if (dynamic_cast<const layers::Tanh*>(&m)) {
    name = "Tanh";
  } else if (dynamic_cast<const layers::Sigmoid*>(&m)) {
    name = "Sigmoid";
  } else if (dynamic_cast<const layers::L2Normalize*>(&m)) {
    name = "L2Normalize";
  } else if (dynamic_cast<const layers::Copy*>(&m)) {
    name = "Copy";
  } else if (dynamic_cast<const layers::Linear*>(&m)) {
    name = "Linear";
  } else if (dynamic_cast<const layers::SpatialConvolution*>(&m)) {
    name = "SpatialConvolution";
  } else if (dynamic_cast<const layers::SpatialMaxPooling*>(&m)) {
    name = "SpatialMaxPooling";
  } else if (dynamic_cast<const layers::SpatialAveragePooling*>(&m)) {
    name = "SpatialAveragePooling";
  } else if (dynamic_cast<const cnn::AdapterTFLite*>(&m)) {
    name = "AdapterTFLite";
  }
  std::cout << std::string(static_cast<size_t>(depth) * 2, ' ') << name << " "
            << sizeText(m.input_size()) << " -> " << sizeText(m.output_size())
            << " mini_hash " << m.mini_hash();
  if (auto* convolution = dynamic_cast<const layers::SpatialConvolution*>(&m)) {
    const layers::KernelChoice choice = convolution->kernel();
    std::cout << " kernel " << layers::kernelName(choice.kernel);
    if (choice.kernel == layers::ConvolutionKernel::fast) std::cout << " m " << choice.m;
  }
  if (auto* adapter = dynamic_cast<const cnn::AdapterTFLite*>(&m)) {
    char word[16];
    std::cout << " check words";
    for (const uint32_t w : adapter->checkWords()) {
      std::snprintf(word, sizeof word, " 0x%08x", w);
      std::cout << word;
    }
    std::cout << " output shapes";
    for (const auto& shape : adapter->outputShapes(nullptr)) {
      std::cout << " [";
      for (size_t i = 0; i < shape.size(); ++i) std::cout << (i ? ", " : "") << shape[i];
      std::cout << "]";
    }
  }
  std::cout << "\n";
  if (children != nullptr) {
    for (const auto& child : *children) describe(*child, depth + 1);
  }
}

int describeFile(const std::string& path, const std::string& key_file, int64_t offset) {
  Bytes key;
  if (!key_file.empty()) key = readBytes(key_file);
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::cerr << "engine_model_write: cannot open " << path << "\n";
    return 1;
  }
  try {
    std::unique_ptr<bio::bifstream> stream =
        key.empty() ? std::make_unique<bio::bifstream>(file)
                    : std::make_unique<bio::bifstream>(file, key.size(), key.data());
    std::vector<char> skipped(static_cast<size_t>(offset));
    stream->read(skipped.data(), offset);
    const cv::Ptr<cnn::Module> network = cnn::loadCNN(*stream, cnn::LoadCNNParams());
    describe(*network, 0);
  } catch (const vud::utils::rassert::Error& e) {
    std::cerr << "engine_model_write: " << path << " is not a readable container: " << e.what()
              << (key.empty() ? " (an enciphered file needs its --key-file)" : " (a wrong key?)")
              << "\n";
    return 1;
  }
  return 0;
}

void writeContainer(const json& top, const std::string& description, const std::string& output,
                    const Bytes& prefix, const std::string& key_file);

int writeFile(const std::string& description, const std::string& output,
              const std::string& prefix_file, const std::string& key_file) {
  const json top = json::parse(std::string(
      [&] { const Bytes b = readBytes(description); return std::string(b.begin(), b.end()); }()));
  const Bytes prefix = prefix_file.empty() ? Bytes() : readBytes(prefix_file);
  try {
    writeContainer(top, description, output, prefix, key_file);
  } catch (...) {
    // Never leave a half-written or refused model file behind.
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    throw;
  }
  return 0;
}

void writeContainer(const json& top, const std::string& description, const std::string& output,
                    const Bytes& prefix, const std::string& key_file) {
  {
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + output);
    out.write(reinterpret_cast<const char*>(prefix.data()), static_cast<std::streamsize>(prefix.size()));
    Writer(std::filesystem::path(description).parent_path(), out).network(top.at("network"));
  }
  {
    // Read back through the runtime, so that a description it would refuse
    // never leaves here as a model file.
    std::ifstream in(output, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(prefix.size()));
    cnn::loadCNN(in, cnn::LoadCNNParams());
  }
  if (!key_file.empty()) {
    const Bytes key = readBytes(key_file);
    if (key.empty()) throw std::runtime_error("the key file is empty");
    Bytes bytes = readBytes(output);
    vud::utils::Rc4KeyStream(key.data(), key.size()).apply(bytes.data(), bytes.data(), bytes.size());
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + output);
  }
}

// One call's arguments, without the program's name.
int run(const std::vector<std::string>& args) {
  std::string prefix;
  std::string key_file;
  std::string describe_path;
  int64_t offset = 0;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if ((arg == "--prefix" || arg == "--key-file" || arg == "--describe" || arg == "--offset" ||
         arg == "--library-path") &&
        i + 1 < args.size()) {
      const std::string& value = args[++i];
      if (arg == "--library-path") library_dir_option = value;
      if (arg == "--prefix") prefix = value;
      if (arg == "--key-file") key_file = value;
      if (arg == "--describe") describe_path = value;
      if (arg == "--offset") {
        try {
          offset = std::stoll(value);
        } catch (const std::exception&) {
          return usage();
        }
        if (offset < 0) return usage();
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else {
      files.push_back(arg);
    }
  }
  try {
    if (!describe_path.empty()) {
      if (!files.empty() || !prefix.empty()) return usage();
      return describeFile(describe_path, key_file, offset);
    }
    if (files.size() != 2 || offset != 0) return usage();
    return writeFile(files[0], files[1], prefix, key_file);
  } catch (const std::exception& e) {
    std::cerr << "engine_model_write: " << e.what() << "\n";
    return 1;
  }
}

// Many calls in one process: one call's arguments per line, separated by
// tabs; stops at the first call that fails.
int runCommands(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "engine_model_write: cannot read " << path << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
      args.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    args.push_back(line.substr(start));
    const int status = run(args);
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--commands") return runCommands(argv[2]);
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
