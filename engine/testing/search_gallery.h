// Galleries for the template index and search tests, made through the real
// storage: raw feature bytes in a saved template record, loaded by a
// matching-only recogniser built from a configuration the test writes. The
// short feature follows the full one as a network's does (each short
// element the rounded mean of its group of full elements), so that a
// two-stage search keeps the right candidates.
#pragma once


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/template.h"
#include "deze/stl_wraps.h"
#include "recognizer/recognizer.h"
#include "recognizer/roc_curve.h"
#include "search_kernel_reference.h"
#include "thread_count.h"
#include "vud/testing/temp_dir.h"

namespace deze::facerec::search_gallery {

using thread_count::threadCount;
using thread_count::threadCountSettledAt;

// Thresholds 0 ... 30000 in steps of 3000: far rises 0 to 1, tar 0.5 to 1,
// usc falls 1 to 0, so that every distance of these galleries lies inside.
inline std::string rocTable() {
  std::string text = "<roc>";
  for (int i = 0; i <= 10; ++i) {
    text += std::to_string(i * 3000) + " " + std::to_string(i / 10.0) + " " +
            std::to_string(0.5 + i / 20.0) + " " + std::to_string(1 - i / 10.0) + " ";
  }
  return text + "</roc>";
}

// The configuration file of a `configuration_name` recogniser in `dir`,
// with `roc` (a "<roc>…</roc>" element) and `extra` elements.
inline std::string writeConfiguration(const vud::testing::TempDir& dir,
                                      const std::string& configuration_name,
                                      const std::string& roc = rocTable(),
                                      const std::string& extra = "") {
  const std::string path = dir.file("recognizer_" + configuration_name + "_matching.xml");
  std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<recognizer_impl_name>"
                      << configuration_name << "</recognizer_impl_name>\n"
                      << roc << "\n" << extra << "\n</opencv_storage>\n";
  return path;
}

// The recogniser of such a file, for matching only.
inline std::unique_ptr<Recognizer> matchingRecognizer(const vud::testing::TempDir& dir,
                                                      const std::string& configuration_name,
                                                      const std::string& roc = rocTable(),
                                                      const std::string& extra = "") {
  const std::string path = writeConfiguration(dir, configuration_name, roc, extra);
  return Recognizer::createRecognizer(path.c_str(), 0, nullptr, nullptr,
                                      Recognizer::Flags{false, true, false, false}, 0);
}

struct TemplateDeleter {
  void operator()(const TemplateImpl* t) const { delete t; }
};
using TemplatePtr = std::unique_ptr<const TemplateImpl, TemplateDeleter>;

// The two features of one template as stored: packed four-bit codes or
// floats, as bytes.
struct Features {
  std::vector<uint8_t> large;
  std::vector<uint8_t> small;
};

// Element access over the stored bytes of a Template's element type.
template <typename Template>
struct Elements {
  static constexpr bool kInt4 = Template::element_type::bitsize == 4;

  static std::size_t bytes(int count) { return kInt4 ? count / 2 : count * sizeof(float); }
  static float get(const std::vector<uint8_t>& bytes, int e) {
    if constexpr (kInt4) {
      const int shift = e % 2 == 0 ? 0 : 4;
      return static_cast<float>(((bytes[e / 2] >> shift & 0xf) ^ 8) - 8);
    } else {
      float value;
      std::memcpy(&value, bytes.data() + e * sizeof(float), sizeof(float));
      return value;
    }
  }
  static void set(std::vector<uint8_t>& bytes, int e, float value) {
    if constexpr (kInt4) {
      const int code = static_cast<int>(std::clamp(std::lround(value), -7L, 7L));
      const int shift = e % 2 == 0 ? 0 : 4;
      uint8_t& byte = bytes[e / 2];
      byte = static_cast<uint8_t>((byte & ~(0xf << shift)) | ((code & 0xf) << shift));
    } else {
      std::memcpy(bytes.data() + e * sizeof(float), &value, sizeof(float));
    }
  }
};

// The short feature of `features.large`: element i the rounded, clamped
// mean of its group of full elements.
template <typename Template>
void deriveSmall(Features& features) {
  using El = Elements<Template>;
  constexpr int kLarge = Template::FEATURE_SIZE;
  constexpr int kSmall = Template::SMALL_FEATURE_SIZE;
  features.small.assign(El::bytes(kSmall), 0);
  for (int i = 0; i < kSmall; ++i) {
    const int begin = i * kLarge / kSmall;
    const int end = (i + 1) * kLarge / kSmall;
    float sum = 0;
    for (int e = begin; e < end; ++e) sum += El::get(features.large, e);
    El::set(features.small, i, sum / static_cast<float>(end - begin));
  }
}

// Full elements: codes -7 ... 7 (four per generator draw) or normal
// floats; the short one follows.
template <typename Template>
Features randomFeatures(std::mt19937& rng) {
  using El = Elements<Template>;
  Features features;
  features.large.assign(El::bytes(Template::FEATURE_SIZE), 0);
  if constexpr (El::kInt4) {
    for (std::size_t b = 0; b < features.large.size(); b += 4) {
      uint32_t bits = rng();
      for (std::size_t j = b; j < b + 4 && j < features.large.size(); ++j, bits >>= 8) {
        // Nibble 8 would be code -8, which no network's quantiser makes.
        uint8_t byte = static_cast<uint8_t>(bits);
        if ((byte & 0x0f) == 0x08) byte &= 0xf0;
        if ((byte & 0xf0) == 0x80) byte &= 0x0f;
        features.large[j] = byte;
      }
    }
  } else {
    std::normal_distribution<float> value(0.0f, 1.0f);
    for (int e = 0; e < Template::FEATURE_SIZE; ++e) El::set(features.large, e, value(rng));
  }
  if constexpr (Template::SMALL_FEATURE_SIZE > 0) deriveSmall<Template>(features);
  return features;
}

// `source` with `changes` full elements moved a little; the short one
// follows.
template <typename Template>
Features nearCopy(const Features& source, std::mt19937& rng, int changes) {
  using El = Elements<Template>;
  Features features = source;
  std::uniform_int_distribution<int> element(0, Template::FEATURE_SIZE - 1);
  std::uniform_int_distribution<int> step(0, 1);
  for (int c = 0; c < changes; ++c) {
    const int e = element(rng);
    const float delta = El::kInt4 ? (step(rng) == 0 ? -1.0f : 1.0f) : (step(rng) - 0.5f) * 0.2f;
    El::set(features.large, e, El::get(features.large, e) + delta);
  }
  if constexpr (Template::SMALL_FEATURE_SIZE > 0) deriveSmall<Template>(features);
  return features;
}

// A saved record: BEGIN_LABEL, the features, END_LABEL, host order.
template <typename Template>
std::string record(const Features& features, uint32_t end_label = Template::END_LABEL) {
  std::string bytes(4, '\0');
  const uint32_t begin = Template::BEGIN_LABEL;
  std::memcpy(bytes.data(), &begin, 4);
  bytes.append(features.large.begin(), features.large.end());
  bytes.append(features.small.begin(), features.small.end());
  bytes.append(reinterpret_cast<const char*>(&end_label), 4);
  return bytes;
}

// The recogniser's template of `bytes`; null when it refused them.
inline TemplatePtr load(const Recognizer& recognizer, const std::string& bytes) {
  std::istringstream in(bytes);
  stl_wraps::WrapIStreamImpl stream(in);
  apiException* error = nullptr;
  void* made = recognizer.loadTemplate(stream, &error);
  delete error;
  return TemplatePtr(made ? static_cast<const TemplateImpl*>(static_cast<apiObject*>(made))
                          : nullptr);
}

// n templates of one seeded generator, loaded by `recognizer`, their
// features kept for the reference.
template <typename Template>
struct Gallery {
  std::vector<Features> features;
  std::vector<TemplatePtr> templates;

  void add(const Recognizer& recognizer, Features made) {
    templates.push_back(load(recognizer, record<Template>(made)));
    features.push_back(std::move(made));
  }
  std::vector<const TemplateImpl*> pointers() const {
    std::vector<const TemplateImpl*> list;
    for (const auto& t : templates) list.push_back(t.get());
    return list;
  }
};

template <typename Template>
Gallery<Template> randomGallery(const Recognizer& recognizer, int n, uint32_t seed) {
  std::mt19937 rng(seed);
  Gallery<Template> gallery;
  for (int i = 0; i < n; ++i) gallery.add(recognizer, randomFeatures<Template>(rng));
  return gallery;
}

// The plain reference distance of two stored features of SIZE elements.
template <typename Template, int SIZE>
float referenceDistance(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  using E = typename Template::element_type;
  using H = typename E::handle_type;
  return search_reference::distance<E, SIZE>(reinterpret_cast<const H*>(a.data()),
                                              reinterpret_cast<const H*>(b.data()));
}

}  // namespace deze::facerec::search_gallery
