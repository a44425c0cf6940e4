// Fuzz target: encoded pictures as callers hand them to the engine (the
// face sample record's picture, the capturer's encoded form, the exported
// Context entry and the sample loader onto a picture all decode through
// ImageT::makeFromEncodedImage). Each input is one picture. It is either
// refused with an error that has a text, or decoded into an 8-bit grey or
// BGR image that has the sides its header states (turned by its EXIF
// orientation), that the shared verdict on its header passes. A picture
// whose sides cannot be read or are beyond the bound, whose JPEG data ends
// early or has more scans than any encoder writes, or whose TIFF tiles are
// larger than both the picture and their own bound, is never decoded.
// A broken rule aborts; the sanitizers catch the rest. Built with
// -fsanitize=fuzzer (VUD_FUZZ=ON, clang) it is a libFuzzer program;
// otherwise corpus_runner.cpp feeds it the files of a folder once, as the
// plain test does with the seed corpus.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/image_t.h"
#include "vud/utils/picture_header.h"
#include "vud/utils/rassert.h"

namespace encoded_picture_fuzz {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "encoded_picture_fuzz: %s\n", what.c_str());
  std::abort();
}

void checkOne(const unsigned char* data, size_t size) {
  if (size == 0 || size > INT_MAX) return;
  const vud::utils::PictureHeader header = vud::utils::readPictureHeader(data, size);
  imaget::ImageT::Ptr image;
  try {
    image = imaget::ImageT::makeFromEncodedImage(data, static_cast<int>(size), true, "fuzz");
  } catch (const vud::utils::rassert::Error& error) {
    if (std::string(error.what()).empty()) fail("a refusal without a text");
    return;
  }
  if (!image) fail("no image and no error");
  const vud::utils::PictureVerdict verdict = vud::utils::judgePicture(header);
  if (verdict.refusal != vud::utils::PictureRefusal::kNone) {
    fail("decoded, though refused: " +
         (verdict.reason.empty() ? std::string("its sides were not read") : verdict.reason));
  }
  const auto cols = static_cast<uint64_t>(image->cols);
  const auto rows = static_cast<uint64_t>(image->rows);
  if (!(cols == header.width && rows == header.height) &&
      !(cols == header.height && rows == header.width)) {
    fail("decoded as " + std::to_string(cols) + " x " + std::to_string(rows) +
         ", the header says " + std::to_string(header.width) + " x " +
         std::to_string(header.height));
  }
  const cv::Mat pixels = image->getBGRorGray();
  if (pixels.type() != CV_8UC3 && pixels.type() != CV_8UC1) fail("neither BGR nor grey");
}

}  // namespace encoded_picture_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  encoded_picture_fuzz::checkOne(data, size);
  return 0;
}
