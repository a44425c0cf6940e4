/*
 * Turns a ModelFile into one byte string on disk and back. Writing serialises whatever it is given
 * without checking the contents, so the rules for a valid model are applied when reading. Reading
 * moves front to back with one running position, then builds the tensors, then the stages, then
 * checks the sizes, each step relying on what the earlier ones established. The helpers throw
 * short reasons without a path, and readModelFile puts the path in front.
 */
#include "vud/bmruntime/model_file.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vud::bmruntime {

namespace {

// There is no terminating null, so the uses below pass sizeof as the length.
constexpr char kMagic[8] = {'V', 'U', 'D', 'A', 'C', 'C', 'M', '1'};

// Shifting the value instead of copying its memory gives the same order on any host: a uint32 of
// 260 becomes the bytes 04 01 00 00.
template <typename T>
void putLittle(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff));
  }
}

// Moves pos past the value it returns. On entry pos must not exceed in.size(), or the unsigned
// subtraction would wrap and a short file would pass the check.
template <typename T>
T takeLittle(const std::string& in, std::size_t& pos) {
  if (in.size() - pos < sizeof(T)) throw std::runtime_error("truncated");
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // The cast to unsigned char comes first because, where char is signed, a byte such as 0xff
    // would sign-extend and set all the higher bits.
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
  }
  pos += sizeof(T);
  return static_cast<T>(value);
}

nlohmann::json describeTensors(const std::vector<TensorDescription>& tensors) {
  auto list = nlohmann::json::array();
  for (const auto& t : tensors) {
    list.push_back({{"name", t.name}, {"dtype", static_cast<int>(t.dtype)}, {"scale", t.scale}});
  }
  return list;
}

std::vector<TensorDescription> readTensors(const nlohmann::json& list) {
  std::vector<TensorDescription> tensors;
  for (const auto& item : list) {
    TensorDescription t;
    t.name = item.at("name").get<std::string>();
    const int dtype = item.at("dtype").get<int>();
    // Checked before the cast to the enum, whose numbers run without gaps from 0 to 10.
    if (dtype < BM_FLOAT32 || dtype > BM_UINT4) {
      throw std::runtime_error("unknown element type " + std::to_string(dtype));
    }
    t.dtype = static_cast<bm_data_type_t>(dtype);
    t.scale = item.at("scale").get<float>();
    tensors.push_back(std::move(t));
  }
  return tensors;
}

// `count` is the number of tensors declared for that side, so checkSizes can index tensors and
// shapes with the same k.
std::vector<std::vector<int>> readShapes(const nlohmann::json& list, std::size_t count) {
  auto shapes = list.get<std::vector<std::vector<int>>>();
  if (shapes.size() != count) throw std::runtime_error("a stage has the wrong number of shapes");
  for (const auto& s : shapes) {
    // The upper limit is the length of the fixed array in bm_shape_t. A scalar, which has no
    // dimensions, is refused as well.
    if (s.empty() || s.size() > BM_MAX_DIMS_NUM) throw std::runtime_error("bad shape");
    for (int d : s) {
      if (d <= 0) throw std::runtime_error("bad dimension " + std::to_string(d));
    }
  }
  return shapes;
}

std::string shapeText(const std::vector<int>& dims) {
  std::string text = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) text += (i == 0 ? "" : " ") + std::to_string(dims[i]);
  return text + "]";
}

// The stage in the message is a zero-based index, and a shape reads like [1 3 8 8].
void checkSizes(const std::vector<TensorDescription>& tensors,
                const std::vector<std::vector<int>>& shapes, const char* kind, std::size_t stage) {
  for (std::size_t k = 0; k < tensors.size(); ++k) {
    std::uint64_t bytes = 0;
    if (!byteSize(shapes[k], tensors[k].dtype, bytes)) {
      throw std::runtime_error(std::string(kind) + " \"" + tensors[k].name + "\" of stage " +
                               std::to_string(stage) + " does not fit in device memory: " +
                               shapeText(shapes[k]) + " of " +
                               std::to_string(bmrt_data_type_size(tensors[k].dtype)) +
                               "-byte elements");
    }
  }
}

}  // namespace

// `bytes` is set only on success. An empty list gives the size of one element, and a zero
// dimension gives 0.
bool byteSize(const std::vector<int>& dims, bm_data_type_t dtype, std::uint64_t& bytes) {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = static_cast<std::uint64_t>(bmrt_data_type_size(dtype));
  for (int d : dims) {
    // Each product is checked as it is formed, because a wrapped total could look small: 4-byte
    // elements of 65536 x 65536 x 65536 x 65536 need 2^66 bytes, which would wrap to 0 at the
    // fourth factor.
    if (d < 0 || __builtin_mul_overflow(total, static_cast<std::uint64_t>(d), &total)) return false;
  }
  // 2^63 bytes multiply without unsigned overflow but still exceed a signed count.
  if (total > kLargest) return false;
  bytes = total;
  return true;
}

bool byteSize(const bm_shape_t& shape, bm_data_type_t dtype, std::uint64_t& bytes) {
  // Guards the copy below, which would otherwise read past the fixed array or get a range that
  // runs backwards.
  if (shape.num_dims < 0 || shape.num_dims > BM_MAX_DIMS_NUM) return false;
  return byteSize(std::vector<int>(shape.dims, shape.dims + shape.num_dims), dtype, bytes);
}

void writeModelFile(const std::string& path, const ModelFile& model) {
  // The explicit array makes a model without stages come out with an empty list rather than null.
  nlohmann::json description = {{"name", model.name},
                                {"inputs", describeTensors(model.inputs)},
                                {"outputs", describeTensors(model.outputs)},
                                {"stages", nlohmann::json::array()}};
  for (const auto& stage : model.stages) {
    description["stages"].push_back({{"inputs", stage.inputs}, {"outputs", stage.outputs}});
  }
  const std::string text = description.dump();
  std::string bytes(kMagic, sizeof kMagic);
  putLittle<std::uint32_t>(bytes, static_cast<std::uint32_t>(text.size()));
  bytes += text;
  putLittle<std::uint64_t>(bytes, model.onnx.size());
  bytes += model.onnx;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late failure such as a full disk shows in the state tested
  // next.
  out.close();
  if (!out) throw std::runtime_error(path + ": cannot be written");
}

ModelFile readModelFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Thrown outside the try block, so the path is not added twice.
  if (!in) throw std::runtime_error(path + ": cannot be read");
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    // The size is tested first because memcmp reads all eight bytes.
    if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
      throw std::runtime_error("not an accelerator model file");
    }
    std::size_t pos = sizeof kMagic;
    const auto textSize = takeLittle<std::uint32_t>(bytes, pos);
    if (bytes.size() - pos < textSize) throw std::runtime_error("truncated");
    const auto description = nlohmann::json::parse(bytes.substr(pos, textSize));
    pos += textSize;
    const auto onnxSize = takeLittle<std::uint64_t>(bytes, pos);
    // Equality catches both a cut file and extra data. Subtracting avoids a sum that a huge stored
    // length could wrap.
    if (bytes.size() - pos != onnxSize) throw std::runtime_error("truncated or trailing bytes");

    ModelFile model;
    model.name = description.at("name").get<std::string>();
    // Tensors come before the stages, whose lists are checked against these counts.
    model.inputs = readTensors(description.at("inputs"));
    model.outputs = readTensors(description.at("outputs"));
    for (const auto& stage : description.at("stages")) {
      model.stages.push_back({readShapes(stage.at("inputs"), model.inputs.size()),
                              readShapes(stage.at("outputs"), model.outputs.size())});
    }
    if (model.stages.empty()) throw std::runtime_error("no stages");
    for (std::size_t stage = 0; stage < model.stages.size(); ++stage) {
      checkSizes(model.inputs, model.stages[stage].inputs, "input", stage);
      checkSizes(model.outputs, model.stages[stage].outputs, "output", stage);
    }
    model.onnx = bytes.substr(pos);
    return model;
  } catch (const std::exception& e) {
    // JSON errors also derive from std::exception, so they leave here as runtime_error too.
    throw std::runtime_error(path + ": " + e.what());
  }
}

}  // namespace vud::bmruntime
