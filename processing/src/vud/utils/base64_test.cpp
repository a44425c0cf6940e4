/*
 * Checks base64_encode in two ways: against fixed texts, and by decoding its output with OpenSSL,
 * so that a mistake in the encoder cannot be cancelled by the same mistake in a decoder of ours.
 * The fixed texts pin padding, alphabet and line breaks; the round trips cover the lengths from 0
 * to 100 and all byte values.
 */
#include "vud/utils/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace base64_test {

using vud::utils::base64_encode;

std::string encodeText(const std::string& bytes, bool url_safe = false) {
  return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       url_safe);
}

// Decodes with OpenSSL, an implementation independent of ours.
std::vector<unsigned char> decodeWithOpenSsl(std::string text) {
  // EVP_DecodeBlock reads the standard alphabet only, so URL-safe text is mapped back first;
  // standard text passes unchanged.
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  // The extra byte keeps the buffer from being empty when the text is.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 1);
  const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  // A refused text comes back empty, which fails the comparison for any input but the empty one.
  if (length < 0) return {};
  // EVP_DecodeBlock counts the padding as zero bytes.
  const auto padding = static_cast<int>(std::count(text.begin(), text.end(), '='));
  bytes.resize(static_cast<size_t>(length - padding));
  return bytes;
}

TEST(Base64Test, KnownTexts) {
  struct Case {
    std::string bytes;
    const char* text;
    const char* why;
  };
  // The bytes fb ff split into 111110, 111111 and 1111 filled up with 00, that is 62, 63 and 60:
  // "+/8". Cases with zero bytes need the explicit length, since a string made from a bare literal
  // ends at the first NUL.
  const Case kCases[] = {
      {"", "", "no bytes, no text"},
      {"f", "Zg==", "one byte: two characters and two ="},
      {"fo", "Zm8=", "two bytes: three characters and one ="},
      {"foo", "Zm9v", "a whole group: no ="},
      {"foob", "Zm9vYg==", "a group and one byte"},
      {"fooba", "Zm9vYmE=", "a group and two bytes"},
      {"foobar", "Zm9vYmFy", "two whole groups"},
      {std::string("\xfb\xff", 2), "+/8=", "six-bit values 62 and 63"},
      {std::string("\0\0\0", 3), "AAAA", "zero bytes are data"},
      {std::string(57, 'x'), "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4",
       "no line break at 76 characters"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(encodeText(c.bytes), c.text);
  }
}

TEST(Base64Test, NullBytesWithZeroCount) { EXPECT_EQ(base64_encode(nullptr, 0, false), ""); }

TEST(Base64Test, UrlSafeAlphabetKeepsPadding) {
  EXPECT_EQ(encodeText(std::string("\xfb\xff", 2), true), "-_8=");
  EXPECT_EQ(encodeText("foobar", true), "Zm9vYmFy");
}

TEST(Base64Test, RoundTripsThroughAnIndependentDecoder) {
  // The fixed seed repeats the same bytes on each run of a build, so a failure can be reproduced.
  std::mt19937 random(20240517);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t count = 0; count <= 100; ++count) {
    std::vector<unsigned char> bytes(count);
    for (auto& b : bytes) b = static_cast<unsigned char>(byte(random));
    for (const bool url_safe : {false, true}) {
      SCOPED_TRACE("count " + std::to_string(count) + (url_safe ? " url-safe" : ""));
      const std::string text = base64_encode(bytes.data(), bytes.size(), url_safe);
      ASSERT_EQ(text.size(), 4 * ((count + 2) / 3));
      // Searches for the two characters of the other alphabet, which would mean that the flag was
      // ignored.
      ASSERT_EQ(text.find_first_of(url_safe ? "+/" : "-_"), std::string::npos);
      ASSERT_EQ(decodeWithOpenSsl(text), bytes);
    }
  }

  std::vector<unsigned char> every_value(256);
  // 256 is 85 groups and one byte, so this text also ends in "==".
  for (int i = 0; i < 256; ++i) every_value[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(decodeWithOpenSsl(base64_encode(every_value.data(), every_value.size(), false)),
            every_value);
}

}  // namespace base64_test
