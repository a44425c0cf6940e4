/*
 * Refuses a network output that does not fit the template, with a separate error code for each
 * dimension. The sizes come in as arguments, so these plain functions serve every template type.
 */
#include "recognizer/template_extraction.h"

#include "vud/utils/rassert.h"

namespace deze::facerec::cnnrimpl {

void checkLargeFeature(const vud::cnn::Size& size, uint64_t feature_size) {
  using vud::utils::rassert::failPlain;
  if (size.rows != 1) failPlain("output.size().rows == 1", 0xbb2c48f9);
  if (size.cols != 1) failPlain("output.size().cols == 1", 0xc81286c9);
  // With rows and cols both 1, channels is the whole value count; the template gets only a bare
  // pointer and no length.
  if (size.channels != feature_size) {
    failPlain("output.size().channels == Template::FEATURE_SIZE", 0x27e7d45b);
  }
}

void checkSmallFeature(const vud::cnn::Size& size, uint64_t small_feature_size) {
  using vud::utils::rassert::failPlain;
  if (size.rows != 1) failPlain("small_output.size().rows == 1", 0x5b951309);
  if (size.cols != 1) failPlain("small_output.size().cols == 1", 0xe2ef4984);
  if (size.channels != small_feature_size) {
    failPlain("small_output.size().channels == Template::SMALL_FEATURE_SIZE", 0x95f38576);
  }
}

}  // namespace deze::facerec::cnnrimpl
