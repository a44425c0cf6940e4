#include "cnn/binaryio.h"

#include <opencv2/core/mat.hpp>

#include <algorithm>
#include <cstring>

#include "cnn/integrity.h"
#include "vud/utils/rassert.h"
#include "vud/utils/rc4.h"

namespace vud::utils::binaryio {

namespace {

// The guards name the stream "file" in their texts, as every reader of these
// records expects.
template <class Stream>
void before(Stream& file) {
  RASSERT(file.is_open() && file.good(), 0x00000000);
}

template <class Stream>
void after(Stream& file) {
  RASSERT(file.good(), 0x00000000);
}

// The records are little-endian. The host's layout is found by decoding a
// reference value's bytes under each candidate order; only the identity and
// the full reversal are candidates on the targets we build for.
constexpr float kReferenceFloat = -1.23456e32f;
constexpr unsigned char kReferenceFloatBytes[4] = {0x7B, 0xC7, 0xC2, 0xF4};
constexpr double kReferenceDouble = -1.23456789876543e287;
constexpr unsigned char kReferenceDoubleBytes[8] = {0x11, 0xBB, 0xCD, 0x96,
                                                    0xD9, 0xF1, 0x89, 0xFB};

template <class T, size_t N>
bool reversedOrder(const unsigned char (&reference)[N], T expected, uint32_t code,
                   const char* expression, const char* message) {
  static_assert(sizeof(T) == N, "reference bytes match the type");
  unsigned char bytes[N];
  for (int reversed = 0; reversed < 2; ++reversed) {
    for (size_t i = 0; i < N; ++i) bytes[i] = reversed ? reference[N - 1 - i] : reference[i];
    T value;
    std::memcpy(&value, bytes, N);
    if (value == expected) return reversed != 0;
  }
  rassert::failHint(expression, message, "", code);
}

bool floatReversed() {
  return reversedOrder(kReferenceFloatBytes, kReferenceFloat, 0xc53c94c7,
                       "_host_float_detected", "can't determine host float endianness");
}

bool doubleReversed() {
  return reversedOrder(kReferenceDoubleBytes, kReferenceDouble, 0x08e2dd7c,
                       "_host_double_detected", "can't determine host double endianness");
}

void reverseEach(char* bytes, size_t count, size_t width) {
  for (size_t i = 0; i < count; ++i) std::reverse(bytes + i * width, bytes + (i + 1) * width);
}

// Writes `count` values of `width` bytes little-endian.
void writeValues(const void* values, size_t count, size_t width, bool reversed,
                 std::ofstream& file) {
  if (!reversed) {
    file.write(static_cast<const char*>(values), static_cast<std::streamsize>(count * width));
    return;
  }
  std::vector<char> bytes(count * width);
  std::memcpy(bytes.data(), values, bytes.size());
  reverseEach(bytes.data(), count, width);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void readValues(void* values, size_t count, size_t width, bool reversed, bifstream& stream) {
  stream.read(static_cast<char*>(values), static_cast<int64_t>(count * width));
  if (reversed) reverseEach(static_cast<char*>(values), count, width);
}

constexpr int kFloatImage = 5;   // CV_32FC1
constexpr int kDoubleImage = 6;  // CV_64FC1

void checkImageType(int image_type) {
  RASSERT(image_type == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3)) || image_type == (((6) & ((1 << 3) - 1)) + (((1)-1) << 3)), 0x00000000);
}

}  // namespace

bifstream::bifstream(std::ifstream& file) : _file(file) {}

bifstream::bifstream(std::ifstream& file, uint64_t key_len, const unsigned char* key)
    : _file(file), _keyed(true) {
  RASSERT_NOEXPR(key_len != 0, 0x9223a66b);
  RASSERT_NOEXPR(key != nullptr, 0xb35f447e);
  _rc4 = std::make_unique<Rc4KeyStream>(key, key_len);
}

bifstream::~bifstream() = default;

void bifstream::read(char* buffer, int64_t n) {
  if (n <= 0) return;
  if (!_keyed) {
    _file.read(buffer, n);
    const int64_t got = std::max<int64_t>(_file.gcount(), 0);
    if (got < n) std::memset(buffer + got, 0, static_cast<size_t>(n - got));
    return;
  }
  const size_t words = static_cast<size_t>(n / 8 + 2);
  _read_buffer.resize(words);
  _plain_buffer.resize(words);
  auto* raw = reinterpret_cast<unsigned char*>(_read_buffer.data());
  auto* plain = reinterpret_cast<unsigned char*>(_plain_buffer.data());
  _file.read(reinterpret_cast<char*>(raw), n);
  const int64_t got = std::max<int64_t>(_file.gcount(), 0);
  // The key stream moves on by n either way; the missing bytes stay zero.
  _rc4->apply(raw, plain, static_cast<size_t>(n));
  std::memcpy(buffer, plain, static_cast<size_t>(got));
  if (got < n) std::memset(buffer + got, 0, static_cast<size_t>(n - got));
}

int64_t bifstream::remaining() {
  if (!_file.good()) return 0;
  const std::streampos here = _file.tellg();
  if (here == std::streampos(-1)) return 0;
  _file.seekg(0, std::ios::end);
  const std::streampos end = _file.tellg();
  _file.seekg(here);
  if (end == std::streampos(-1) || !_file.good()) return 0;
  return static_cast<int64_t>(end - here);
}

// int, char, string

void saveIntBin(int value, std::ofstream& file) {
  before(file);
  const uint32_t bits = static_cast<uint32_t>(value);
  const char bytes[4] = {static_cast<char>(bits & 0xff), static_cast<char>((bits >> 8) & 0xff),
                         static_cast<char>((bits >> 16) & 0xff), static_cast<char>(bits >> 24)};
  file.write(bytes, 4);
  after(file);
}

int loadIntBin(bifstream& stream) {
  before(stream.file());
  unsigned char bytes[4];
  stream.read(reinterpret_cast<char*>(bytes), 4);
  after(stream.file());
  const uint32_t bits = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                        uint32_t{bytes[3]} << 24;
  return static_cast<int32_t>(bits);
}

int loadIntBin(std::ifstream& file) {
  bifstream stream(file);
  return loadIntBin(stream);
}

void saveCharBin(char value, std::ofstream& file) {
  before(file);
  file.write(&value, 1);
  after(file);
}

char loadCharBin(bifstream& stream) {
  before(stream.file());
  char value = 0;
  stream.read(&value, 1);
  after(stream.file());
  return value;
}

char loadCharBin(std::ifstream& file) {
  bifstream stream(file);
  return loadCharBin(stream);
}

void saveStringBin(const std::string& value, std::ofstream& file) {
  before(file);
  saveIntBin(static_cast<int>(static_cast<uint32_t>(value.size())), file);
  file.write(value.data(), static_cast<std::streamsize>(value.size()));
  after(file);
}

std::string loadStringBin(bifstream& stream) {
  const int length = loadIntBin(stream);
  RASSERT(length >= 0, 0x00000000);
  std::string value;
  // Grown as the bytes arrive, so a bogus length cannot reserve memory.
  for (int i = 0; i < length; ++i) value += loadCharBin(stream);
  return value;
}

std::string loadStringBin(std::ifstream& file) {
  bifstream stream(file);
  return loadStringBin(stream);
}

// float, double and their arrays

void saveFloatBin(float value, std::ofstream& file) { saveFloats(&value, 1, file); }

float loadFloatBin(bifstream& stream) {
  float value = 0;
  loadFloats(&value, 1, stream);
  return value;
}

float loadFloatBin(std::ifstream& file) {
  bifstream stream(file);
  return loadFloatBin(stream);
}

void saveDoubleBin(double value, std::ofstream& file) { saveDoubles(&value, 1, file); }

double loadDoubleBin(bifstream& stream) {
  double value = 0;
  loadDoubles(&value, 1, stream);
  return value;
}

double loadDoubleBin(std::ifstream& file) {
  bifstream stream(file);
  return loadDoubleBin(stream);
}

void saveFloats(const float* values, int n, std::ofstream& file) {
  before(file);
  RASSERT(n >= 0, 0x00000000);
  writeValues(values, static_cast<size_t>(n), 4, floatReversed(), file);
  after(file);
}

void loadFloats(float* values, int n, bifstream& stream) {
  before(stream.file());
  RASSERT(n >= 0, 0x00000000);
  readValues(values, static_cast<size_t>(n), 4, floatReversed(), stream);
  after(stream.file());
}

void loadFloats(float* values, int n, std::ifstream& file) {
  bifstream stream(file);
  loadFloats(values, n, stream);
}

void loadFloats(float* values, int n, bifstream& stream, int& digest) {
  before(stream.file());
  RASSERT(n >= 0, 0x00000000);
  const bool reversed = floatReversed();
  const size_t bytes = static_cast<size_t>(n) * 4;
  stream.read(reinterpret_cast<char*>(values), static_cast<int64_t>(bytes));
  after(stream.file());
  // Folded over the bytes in file order, before any reordering.
  digest = cnn::integrity::digestBytes(reinterpret_cast<const unsigned char*>(values), bytes);
  if (reversed) reverseEach(reinterpret_cast<char*>(values), static_cast<size_t>(n), 4);
}

void loadFloats(float* values, int n, std::ifstream& file, int& digest) {
  bifstream stream(file);
  loadFloats(values, n, stream, digest);
}

void saveDoubles(const double* values, int n, std::ofstream& file) {
  before(file);
  RASSERT(n >= 0, 0x00000000);
  writeValues(values, static_cast<size_t>(n), 8, doubleReversed(), file);
  after(file);
}

void loadDoubles(double* values, int n, bifstream& stream) {
  before(stream.file());
  RASSERT(n >= 0, 0x00000000);
  readValues(values, static_cast<size_t>(n), 8, doubleReversed(), stream);
  after(stream.file());
}

void loadDoubles(double* values, int n, std::ifstream& file) {
  bifstream stream(file);
  loadDoubles(values, n, stream);
}

// images

void saveImageBin(const cv::Mat& image, std::ofstream& file) {
  before(file);
  saveIntBin(image.rows, file);
  saveIntBin(image.cols, file);
  if (image.data == nullptr || image.empty()) return;
  const int image_type = image.type();
  checkImageType(image_type);
  saveIntBin(image_type, file);
  const bool is_float = image_type == kFloatImage;
  const bool reversed = is_float ? floatReversed() : doubleReversed();
  for (int row = 0; row < image.rows; ++row) {
    writeValues(image.ptr(row), static_cast<size_t>(image.cols), is_float ? 4 : 8, reversed, file);
  }
  after(file);
}

void loadImageBin(cv::Mat& image, bifstream& stream) {
  before(stream.file());
  const int64_t rows = loadIntBin(stream);
  const int64_t cols = loadIntBin(stream);
  RASSERT(rows * cols < 1e12, 0x00000000);
  RASSERT(rows >= 0 && cols >= 0, 0x00000000);
  if (rows != 0 && cols != 0) {
    const int image_type = loadIntBin(stream);
    checkImageType(image_type);
    const size_t width = image_type == kFloatImage ? 4 : 8;
    const int64_t needed = rows * cols * static_cast<int64_t>(width);
    RASSERT(needed <= stream.remaining(), 0x00000000);
    const int r = static_cast<int>(rows);
    const int c = static_cast<int>(cols);
    if (image.dims != 2 || image.rows != r || image.cols != c || image.type() != image_type ||
        image.data == nullptr) {
      image.create(r, c, image_type);
    }
    const bool reversed = image_type == kFloatImage ? floatReversed() : doubleReversed();
    for (int row = 0; row < r; ++row) {
      readValues(image.ptr(row), static_cast<size_t>(c), width, reversed, stream);
    }
    after(stream.file());
    return;
  }
  if (rows == 0 && cols == 0) {
    image.release();
    return;
  }
  RASSERT(rows == 0 && cols == 0, 0x00000000);
}

void loadImageBin(cv::Mat& image, std::ifstream& file) {
  bifstream stream(file);
  loadImageBin(image, stream);
}

// embedded files

void saveFileBin(const std::string& path, std::ofstream& file) {
  before(file);
  std::ifstream xml_file(path, std::ios::binary);
  RASSERT(xml_file.is_open() && xml_file.good(), 0x00000000);
  xml_file.seekg(0, std::ios::end);
  const int64_t xml_file_size = static_cast<int64_t>(xml_file.tellg());
  RASSERT(xml_file_size > 0, 0x00000000);
  RASSERT(xml_file_size <= INT32_MAX, 0x00000000);
  std::vector<char> bytes(static_cast<size_t>(xml_file_size));
  xml_file.seekg(0, std::ios::beg);
  xml_file.read(bytes.data(), xml_file_size);
  RASSERT(xml_file.good(), 0x00000000);
  saveIntBin(static_cast<int>(xml_file_size), file);
  file.write(bytes.data(), xml_file_size);
  after(file);
}

void loadFileBin(const std::string& path, bifstream& stream) {
  before(stream.file());
  const int buff_size = loadIntBin(stream);
  RASSERT(buff_size > 0, 0x00000000);
  RASSERT(buff_size <= stream.remaining(), 0x00000000);
  std::vector<char> bytes(static_cast<size_t>(buff_size));
  stream.read(bytes.data(), buff_size);
  after(stream.file());
  std::ofstream xml_file(path, std::ios::binary | std::ios::trunc);
  RASSERT(xml_file.is_open() && xml_file.good(), 0x00000000);
  xml_file.write(bytes.data(), buff_size);
  xml_file.close();
  RASSERT(xml_file.good(), 0x00000000);
}

void loadFileBin(const std::string& path, std::ifstream& file) {
  bifstream stream(file);
  loadFileBin(path, stream);
}

}  // namespace vud::utils::binaryio
