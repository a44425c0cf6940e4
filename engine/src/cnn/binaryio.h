// The record streams of the engine's model files: untagged little-endian
// records (int, char, string, float, double, arrays, single-channel float
// matrices, embedded files), read through a plain or an RC4-keyed stream.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace cv {
class Mat;
}

namespace vud::utils {
class Rc4KeyStream;
}

namespace vud::utils::binaryio {

// Reads a model file from the position where it was made. A keyed stream
// deciphers one RC4 key stream that runs on across all reads in order, so
// records of the caller, a network container and more records can follow one
// another through one stream. Reads report nothing; callers look at good().
//
// The file stream is not owned: the caller opens it in binary mode and keeps
// it alive. One thread at a time.
class bifstream {
 public:
  explicit bifstream(std::ifstream& file);
  // Only the first key_len bytes of key are used. Throws rassert::Error for
  // a key of length 0 (0x9223a66b) or no key (0xb35f447e).
  bifstream(std::ifstream& file, uint64_t key_len, const unsigned char* key);
  ~bifstream();

  bifstream(const bifstream&) = delete;
  bifstream& operator=(const bifstream&) = delete;

  // Reads n bytes; the key stream advances by n whether or not the file
  // delivered them. Bytes the file did not deliver are zero.
  void read(char* buffer, int64_t n);

  bool good() const { return _file.good(); }
  bool is_open() const { return _file.is_open(); }
  std::ifstream& file() { return _file; }

  // Bytes between the read position and the end of the file; 0 on a stream
  // in a failed state. Lets readers refuse a count before allocating for it.
  int64_t remaining();

 private:
  std::ifstream& _file;
  bool _keyed = false;
  std::unique_ptr<Rc4KeyStream> _rc4;
  std::vector<uint64_t> _read_buffer;
  std::vector<uint64_t> _plain_buffer;
};

// Every load exists for a bifstream and for a plain std::ifstream (read
// through an unkeyed bifstream); saves take a std::ofstream and never
// encipher. Failures throw rassert::Error with the record's check text.
void saveIntBin(int value, std::ofstream& file);
int loadIntBin(bifstream& stream);
int loadIntBin(std::ifstream& file);

void saveCharBin(char value, std::ofstream& file);
char loadCharBin(bifstream& stream);
char loadCharBin(std::ifstream& file);

void saveStringBin(const std::string& value, std::ofstream& file);
std::string loadStringBin(bifstream& stream);
std::string loadStringBin(std::ifstream& file);

void saveFloatBin(float value, std::ofstream& file);
float loadFloatBin(bifstream& stream);
float loadFloatBin(std::ifstream& file);

void saveDoubleBin(double value, std::ofstream& file);
double loadDoubleBin(bifstream& stream);
double loadDoubleBin(std::ifstream& file);

void saveFloats(const float* values, int n, std::ofstream& file);
void loadFloats(float* values, int n, bifstream& stream);
void loadFloats(float* values, int n, std::ifstream& file);
// Also sets digest to the integrity digest of the floats' bytes (0 for n 0).
void loadFloats(float* values, int n, bifstream& stream, int& digest);
void loadFloats(float* values, int n, std::ifstream& file, int& digest);

void saveDoubles(const double* values, int n, std::ofstream& file);
void loadDoubles(double* values, int n, bifstream& stream);
void loadDoubles(double* values, int n, std::ifstream& file);

// Single-channel CV_32F or CV_64F matrices; an empty matrix is rows, cols.
void saveImageBin(const cv::Mat& image, std::ofstream& file);
void loadImageBin(cv::Mat& image, bifstream& stream);
void loadImageBin(cv::Mat& image, std::ifstream& file);

// A whole file embedded as a length and its bytes.
void saveFileBin(const std::string& path, std::ofstream& file);
void loadFileBin(const std::string& path, bifstream& stream);
void loadFileBin(const std::string& path, std::ifstream& file);

}  // namespace vud::utils::binaryio
