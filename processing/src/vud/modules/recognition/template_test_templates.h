// Test helpers of the template index and matcher tests: template forms of a
// method with chosen or random four-bit features.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vud/data/context.h"
#include "vud/modules/recognition/template_extractor_info.h"

namespace vud::modules::template_test {

using vud::data::context::v2::Context;

// The block comes from malloc, so the pointer must carry free as its deleter. An empty vector
// still gets one byte, because malloc(0) may return null and the blob would then look missing.
inline std::shared_ptr<unsigned char> blobOf(const std::vector<unsigned char>& bytes) {
  void* block = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  return std::shared_ptr<unsigned char>(static_cast<unsigned char*>(block), std::free);
}

// {key: {"blob", "format", "shape": [shapeLength]}}.
inline Context formOf(const std::vector<unsigned char>& bytes, const std::string& key, std::int64_t shapeLength) {
  Context form;
  form["blob"] = blobOf(bytes);
  form["format"] = "NDARRAY";
  Context shape;
  // The length is a separate argument and is not compared with the bytes, so a form can state any
  // length.
  shape.push_back(shapeLength);
  form["shape"] = std::move(shape);
  Context holder;
  holder[key] = std::move(form);
  return holder;
}

// The bytes of a template of `method`: labels of the method's row (or of
// `labelRow`), the given full and short feature bytes.
inline std::vector<unsigned char> bytesOf(const std::string& method, const std::vector<unsigned char>& full,
                                          const std::vector<unsigned char>& shortFeature, int labelRow = -1) {
  // Builds start label, full feature, short feature and end label in that order; for "1000_1" that
  // is 4 + 256 + 32 + 4 = 296 bytes.
  const auto& info = vud::utils::recognizer_utils::template_extractor_info;
  const int row = labelRow >= 0 ? labelRow : info.rowOf(method);
  std::vector<unsigned char> bytes(4);
  std::memcpy(bytes.data(), &info.start_labels[row], 4);
  bytes.insert(bytes.end(), full.begin(), full.end());
  bytes.insert(bytes.end(), shortFeature.begin(), shortFeature.end());
  bytes.resize(bytes.size() + 4);
  // The address is taken after the resize, which may have moved the storage.
  std::memcpy(bytes.data() + bytes.size() - 4, &info.end_labels[row], 4);
  return bytes;
}

// Two four-bit elements fit in a byte, so 512 elements take 256 bytes. This holds for four-bit
// methods only, as float features take four bytes each.
inline std::size_t fullBytes(const std::string& method) {
  const auto& info = vud::utils::recognizer_utils::template_extractor_info;
  return static_cast<std::size_t>(info.element_counts[info.rowOf(method)] / 2);
}
inline std::size_t shortBytes(const std::string& method) {
  const auto& info = vud::utils::recognizer_utils::template_extractor_info;
  return static_cast<std::size_t>(info.short_element_counts[info.rowOf(method)] / 2);
}

// Every full byte `full`, every short byte `shortByte`.
inline Context filledTemplate(const std::string& method, unsigned char full, unsigned char shortByte = 0,
                              int labelRow = -1) {
  // labelRow changes the labels alone; key and sizes still follow the method, so a test can make
  // just the label check fail.
  const auto bytes = bytesOf(method, std::vector<unsigned char>(fullBytes(method), full),
                             std::vector<unsigned char>(shortBytes(method), shortByte), labelRow);
  return formOf(bytes, vud::utils::recognizer_utils::templateKey(method), static_cast<std::int64_t>(bytes.size()));
}

// Draws the full bytes first and the short bytes after them from the caller's generator, so a
// fixed seed and call order repeat the same templates. The short feature is independent of the
// full one.
inline Context randomTemplate(const std::string& method, std::mt19937& rng) {
  // Draws int and narrows afterwards, because the standard distribution is not defined for
  // character types.
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<unsigned char> full(fullBytes(method)), shortFeature(shortBytes(method));
  for (auto& v : full) v = static_cast<unsigned char>(byte(rng));
  for (auto& v : shortFeature) v = static_cast<unsigned char>(byte(rng));
  const auto bytes = bytesOf(method, full, shortFeature);
  return formOf(bytes, vud::utils::recognizer_utils::templateKey(method), static_cast<std::int64_t>(bytes.size()));
}

}  // namespace vud::modules::template_test
