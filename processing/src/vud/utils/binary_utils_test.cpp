/*
 * Runs bifstream over real files and compares the result with published RC4 vectors, with the same
 * content read in other pieces, and with exact error codes and messages. The fixture gives each
 * test a fresh folder, writeFile() fills files in it, and readInPieces() opens one, builds a
 * reader and joins what the reads return. Since RC4 is an XOR with the key stream, a file of zeros
 * yields the key stream itself, which several tests rely on. errorOf() turns a thrown error into a
 * value that can be compared.
 */
#include "vud/utils/binary_utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "vud/utils/rassert.h"

namespace binary_utils_test {

using vud::utils::binary_utils::bifstream;
using vud::utils::rassert::Error;
using Bytes = std::vector<unsigned char>;

// Two digits make one byte: "0102" gives 1 and 2. An odd last digit is dropped without notice, so
// the literals need full pairs.
Bytes hex(const std::string& text) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Real files in a fresh temporary folder of each test.
class BifstreamTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "bifstream-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's, so `pattern` is the real folder only after
    // this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    _dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(_dir); }

  std::string writeFile(const Bytes& content) {
    // The counter keeps the files of one test apart: a second writeFile() makes "f1" and leaves
    // "f0" as it is.
    const std::string path = (_dir / ("f" + std::to_string(_files++))).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    // `out` is closed on return, which flushes it, so the caller can open the path and find the
    // whole content.
    return path;
  }

  // Reads the whole of `path` deciphered, in pieces of the given sizes.
  static Bytes readInPieces(const std::string& path, const Bytes& key,
                            const std::vector<int64_t>& pieces) {
    std::ifstream in(path, std::ios::binary);
    bifstream reader(in, key.size(), key.data(), key.size());
    Bytes all;
    for (const int64_t piece : pieces) {
      // A piece of 0 makes an empty vector whose data() may be null; read() returns on a zero
      // count before using it.
      Bytes part(static_cast<size_t>(piece));
      reader.read(part.data(), piece);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }

 private:
  std::filesystem::path _dir;
  int _files = 0;
};

// Runs the action and returns a copy of the Error it throws. Without a throw the result has code 0
// and a text that no test expects, so the comparisons fail; an exception of another type passes
// through and fails the test.
template <typename Action>
Error errorOf(Action&& action) {
  try {
    action();
  } catch (const Error& e) {
    return e;
  }
  return Error(0, "<nothing thrown>");
}

TEST_F(BifstreamTest, RefusesBadKeys) {
  const Bytes key = hex("0102030405");
  struct Case {
    uint64_t key_len;
    const unsigned char* key_data;
    uint64_t key_data_size;
    uint32_t code;
    const char* message;
    const char* why;
  };
  // The last message quotes the checked expression, so renaming `key_len` or `key_data_size` in
  // the constructor changes the text expected here. The first two checks print the code alone.
  const Case kCases[] = {
      {0, key.data(), 5, 0x9223a66b, "Assertion failed, error code: 0x9223a66b.",
       "empty key, valid pointer"},
      {0, nullptr, 0, 0x9223a66b, "Assertion failed, error code: 0x9223a66b.",
       "the length is checked first"},
      {5, nullptr, 5, 0xb35f447e, "Assertion failed, error code: 0xb35f447e.", "no key bytes"},
      {6, key.data(), 5, 0x6d0c31a2,
       "Assertion 'key_len <= key_data_size' failed, error code: 0x6d0c31a2.",
       "a length beyond the key buffer"},
  };
  // The content does not matter here: the constructor refuses the key before anything is read.
  const std::string path = writeFile(Bytes(4));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    std::ifstream in(path, std::ios::binary);
    const Error e = errorOf([&] { bifstream reader(in, c.key_len, c.key_data, c.key_data_size); });
    EXPECT_EQ(e.code, c.code);
    EXPECT_STREQ(e.what(), c.message);
  }
}

// A file of zeros deciphers to the bare key stream.
TEST_F(BifstreamTest, KeyStreamMatchesPublishedVectors) {
  struct Case {
    Bytes key;
    uint64_t key_len;
    size_t offset;
    const char* stream;
    const char* why;
  };
  const Case kCases[] = {
      {hex("0102030405"), 5, 0, "b2396305f03dc027ccc3524a0a1118a8", "40-bit key, offset 0"},
      {hex("0102030405"), 5, 16, "6982944f18fc82d589c403a47a0d0919", "40-bit key, offset 16"},
      {hex("0102030405"), 5, 240, "28cb1132c96ce286421dcaadb8b69eae", "40-bit key, offset 240"},
      {hex("0102030405"), 5, 256, "1cfcf62b03eddb641d77dfcf7f8d8c93", "40-bit key, offset 256"},
      {hex("0102030405060708090a0b0c0d0e0f10"), 16, 0, "9ac7cc9a609d1ef7b2932899cde41b97",
       "128-bit key, offset 0"},
      {hex("0102030405060708090a0b0c0d0e0f10"), 16, 16, "5248c4959014126a6e8a84f11d1a9e1c",
       "128-bit key, offset 16"},
      {hex("0102030405ffeedd"), 5, 0, "b2396305f03dc027ccc3524a0a1118a8",
       "only key_len bytes of a longer buffer are key"},
  };
  // 272 is the largest offset, 256, plus the 16 bytes compared there.
  const std::string path = writeFile(Bytes(272));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    std::ifstream in(path, std::ios::binary);
    bifstream reader(in, c.key_len, c.key.data(), c.key.size());
    Bytes stream(272);
    reader.read(stream.data(), 272);
    EXPECT_EQ(Bytes(stream.begin() + c.offset, stream.begin() + c.offset + 16), hex(c.stream));
  }
}

TEST_F(BifstreamTest, DeciphersPublishedCipherTexts) {
  struct Case {
    const char* key;
    const char* cipher_text;
    const char* plain_text;
  };
  const Case kCases[] = {
      {"Key", "bbf316e8d940af0ad3", "Plaintext"},
      {"Wiki", "1021bf0420", "pedia"},
      {"Secret", "4543cb48deea40ac797757fb1333", "Attack at dawn"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.plain_text);
    const Bytes cipher_text = hex(c.cipher_text);
    const std::string path = writeFile(cipher_text);
    // text() copies the characters without a closing NUL, so the key "Key" is three bytes long.
    EXPECT_EQ(readInPieces(path, text(c.key), {static_cast<int64_t>(cipher_text.size())}),
              text(c.plain_text));
  }
}

TEST_F(BifstreamTest, PiecesContinueOneKeyStream) {
  Bytes content(300);
  // The values start at 7 and wrap from 255 to 0 at index 249.
  std::iota(content.begin(), content.end(), static_cast<unsigned char>(7));
  const std::string path = writeFile(content);
  const Bytes key = text("model key");
  // One read of everything is the reference. The pieces of each case must add up to 300 as well,
  // or the lengths differ and the comparison fails.
  const Bytes whole = readInPieces(path, key, {300});

  struct Case {
    std::vector<int64_t> pieces;
    const char* why;
  };
  const Case kCases[] = {
      {{10, 20, 270}, "10 then 20 as in one read of 30"},
      {{1, 7, 8, 9, 15, 16, 17, 227}, "pieces crossing 8-byte word boundaries"},
      {{150, 0, 150}, "an empty read in between changes nothing"},
      {std::vector<int64_t>(300, 1), "single bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(readInPieces(path, key, c.pieces), whole);
  }

  // The key stream starts at the stream's position when the reader is made.
  std::ifstream in(path, std::ios::binary);
  // The seek has to come before the reader is made and used: byte 100 of the file then meets byte
  // 0 of the key stream.
  in.seekg(100);
  bifstream reader(in, key.size(), key.data(), key.size());
  Bytes tail(200);
  reader.read(tail.data(), 200);
  // Deciphering 200 zeros gives the first 200 bytes of the key stream, the mask expected on the
  // tail. A reader that counted from the start of the file would use bytes 100 and on instead.
  const Bytes zeros_stream = readInPieces(writeFile(Bytes(200)), key, {200});
  for (size_t i = 0; i < tail.size(); ++i) {
    ASSERT_EQ(tail[i], content[100 + i] ^ zeros_stream[i]) << "byte " << i;
  }
}

TEST_F(BifstreamTest, KeyBytesBeyond256AreIgnoredAsByRc4) {
  Bytes long_key(300);
  std::iota(long_key.begin(), long_key.end(), static_cast<unsigned char>(0));
  const std::string path = writeFile(Bytes(64));
  const Bytes first_256(long_key.begin(), long_key.begin() + 256);
  // The key setup of RC4 takes 256 steps and uses one key byte in each, so bytes 256 to 299 of the
  // long key are never reached and both keys give one stream.
  EXPECT_EQ(readInPieces(path, long_key, {64}), readInPieces(path, first_256, {64}));
}

TEST_F(BifstreamTest, TruncatedFileIsAnError) {
  const Bytes key = text("k");
  const std::string path = writeFile(Bytes(10, 0x55));
  struct Case {
    int64_t first;
    int64_t second;
    const char* message;
    const char* why;
  };
  // The first case reads nothing and then asks for 30 of 10 bytes; the second uses up the file, so
  // that its next read gets 0 bytes.
  const Case kCases[] = {
      {0, 30, "Assertion failed (the file ended after 10 of 30 bytes), error code: 0xe2a71c45.",
       "file shorter than the one read"},
      {10, 1, "Assertion failed (the file ended after 0 of 1 bytes), error code: 0xe2a71c45.",
       "a read after the end"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    std::ifstream in(path, std::ios::binary);
    bifstream reader(in, key.size(), key.data(), key.size());
    Bytes first(static_cast<size_t>(c.first));
    reader.read(first.data(), c.first);
    // The fill of 0xaa proves that the zeros found below were written by read(). In the first case
    // they also replace the ten bytes that the file did deliver.
    Bytes second(static_cast<size_t>(c.second), 0xaa);
    const Error e = errorOf([&] { reader.read(second.data(), c.second); });
    EXPECT_EQ(e.code, 0xe2a71c45u);
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(second, Bytes(second.size(), 0)) << "nothing of the file is handed out";
  }
}

TEST_F(BifstreamTest, NegativeCountIsRefused) {
  const Bytes key = text("k");
  std::ifstream in(writeFile(Bytes(4)), std::ios::binary);
  bifstream reader(in, key.size(), key.data(), key.size());
  unsigned char byte = 0;
  // The sign is checked before the count is used as a size, so neither the stream nor `byte` is
  // touched.
  const Error e = errorOf([&] { reader.read(&byte, -1); });
  EXPECT_EQ(e.code, 0x3be4f590u);
  // The message holds the text of the check, so rewording the condition in read() changes it.
  EXPECT_STREQ(e.what(), "Assertion 'count >= 0' failed, error code: 0x3be4f590.");
}

}  // namespace binary_utils_test
