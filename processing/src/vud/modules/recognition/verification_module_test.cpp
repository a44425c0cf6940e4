/*
 * Runs the one-to-one comparison on hand-built templates whose distance can be worked out on
 * paper. filled makes the bytes, templateOf wraps them in the form the module reads, and the
 * result is looked up under "result". With 512 equal elements per template, the distance is 512
 * times the square of one difference. The refusal test plants a member under "result" to prove
 * that a failed call writes nothing there.
 */
#include "vud/modules/recognition/verification_module.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vud/modules/recognition/template_extractor_info.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace {

using vud::data::context::v2::Context;
using vud::testing::rassertOf;

// A template form over a copy of `bytes`, its "shape" the given length.
Context templateOf(const std::vector<unsigned char>& bytes, const std::string& key, std::int64_t shapeLength) {
  // The form owns its own copy, so a test may refill its vector afterwards without changing a
  // template already stored.
  void* block = std::malloc(bytes.size() == 0 ? 1 : bytes.size());
  std::memcpy(block, bytes.data(), bytes.size());
  Context form;
  form["blob"] = std::shared_ptr<unsigned char>(static_cast<unsigned char*>(block), std::free);
  form["format"] = "NDARRAY";
  Context shape;
  shape.push_back(shapeLength);
  form["shape"] = std::move(shape);
  Context holder;
  holder[key] = std::move(form);
  return holder;
}

Context templateOf(const std::vector<unsigned char>& bytes, const std::string& key = "face_template_extractor_1000_1") {
  return templateOf(bytes, key, static_cast<std::int64_t>(bytes.size()));
}

// 296 bytes: labels of "1000_1", every full element `full` (-8..7), every
// short byte `shortByte`.
std::vector<unsigned char> filled(int full, unsigned char shortByte = 0) {
  std::vector<unsigned char> bytes(296, 0);
  // Keeps the low four bits in two's complement: 7 gives 0x7, -8 gives 0x8 and -1 gives 0xf, which
  // is then put in both halves of each byte.
  const unsigned char nibble = static_cast<unsigned char>(full & 0x0f);
  // The full feature takes offsets 4 to 259 and the short one 260 to 291, which leaves four bytes
  // at each end for the labels.
  for (int k = 4; k < 260; ++k) bytes[k] = static_cast<unsigned char>(nibble | (nibble << 4));
  for (int k = 260; k < 292; ++k) bytes[k] = shortByte;
  return bytes;
}

Context settingsOf(const std::string& method) {
  Context settings;
  settings["template_extractor_method"] = method;
  return settings;
}

// Covers both ends of the curve: identical templates, and the largest distance that four-bit
// elements allow.
TEST(VerificationModule, EdgeDistances) {
  VerificationModule module(settingsOf("1000_1"));
  Context same;
  same["template1"] = templateOf(filled(3));
  same["template2"] = templateOf(filled(3));
  same["result"]["kept"] = "yes";
  // A stale value under a name the module writes must be replaced, while "kept" has to survive.
  same["result"]["far"] = 42.0;
  module(same);
  EXPECT_EQ(same["result"]["kept"].get<std::string>(), "yes");
  EXPECT_EQ(same["result"]["distance"].get<double>(), 0.0);
  EXPECT_EQ(same["result"]["far"].get<double>(), 0.0);
  // The expected value is computed in float and then widened, as exact equality would fail against
  // the same subtraction done in double.
  EXPECT_EQ(same["result"]["frr"].get<double>(), static_cast<double>(1.f - 0.0174188f));
  EXPECT_EQ(same["result"]["score"].get<double>(), 1.0);

  Context far;
  far["template1"] = templateOf(filled(-8));
  far["template2"] = templateOf(filled(7));
  module(far);
  // Each element differs by 15, so 225 * 512 = 115200, a whole number that float holds exactly.
  EXPECT_EQ(far["result"]["distance"].get<double>(), 115200.0);
  EXPECT_EQ(far["result"]["far"].get<double>(), 1.0);
  EXPECT_EQ(far["result"]["frr"].get<double>(), 0.0);
  EXPECT_EQ(far["result"]["score"].get<double>(), 0.0);
}

TEST(VerificationModule, ComparesOnlyTheFullFeatureUnderItsKey) {
  // Labels of another method and a different short feature change nothing.
  VerificationModule module(settingsOf("1000_1"));
  // The short bytes differ on purpose (0x11 against 0x77); if they were counted, the distance
  // would not be 2048.
  std::vector<unsigned char> a = filled(1, 0x11);
  std::vector<unsigned char> b = filled(-1, 0x77);
  const std::uint32_t otherLabel = vud::utils::recognizer_utils::template_extractor_info.start_labels[2];
  std::memcpy(b.data(), &otherLabel, 4);
  Context data;
  data["template1"] = templateOf(a);
  data["template2"] = templateOf(b);
  module(data);
  // The elements are 1 and -1, so each of the 512 adds 2 * 2 = 4.
  EXPECT_EQ(data["result"]["distance"].get<double>(), 512.0 * 4);
  const double score = data["result"]["score"].get<double>();
  b = filled(-1, 0x00);
  data["template2"] = templateOf(b);
  module(data);
  EXPECT_EQ(data["result"]["distance"].get<double>(), 512.0 * 4);
  EXPECT_EQ(data["result"]["score"].get<double>(), score);

  // The default method: row 0 under its own key.
  VerificationModule fallback{Context()};
  Context byDefault;
  byDefault["template1"] = templateOf(filled(2), "face_template_extractor_1000_12");
  byDefault["template2"] = templateOf(filled(0), "face_template_extractor_1000_12");
  fallback(byDefault);
  EXPECT_EQ(byDefault["result"]["distance"].get<double>(), 2048.0);
  // The distance is 2048 under both methods, and the test expects their curves to give the same
  // score for it.
  EXPECT_EQ(byDefault["result"]["score"].get<double>(), data["result"]["score"].get<double>());
}

// Covers absent templates first and then present ones that cannot be read. The former are reported
// with the text of the failed condition, so rewording that condition in the module changes the
// expected strings.
TEST(VerificationModule, RefusesMissingAndShortTemplates) {
  VerificationModule module(settingsOf("1000_1"));
  Context none;
  none["result"]["kept"] = 1.0;
  EXPECT_EQ(rassertOf([&] { module(none); }),
            std::make_pair(0x4c0d78cdu, std::string("Assertion 'data.contains(\"template1\")' failed, error code: 0x4c0d78cd.")));
  Context one;
  one["template1"] = templateOf(filled(1));
  EXPECT_EQ(rassertOf([&] { module(one); }),
            std::make_pair(0x12ed8ef6u, std::string("Assertion 'data.contains(\"template2\")' failed, error code: 0x12ed8ef6.")));

  // The mended refusals: nothing is written under "result".
  const std::string key = "face_template_extractor_1000_1";
  struct Case {
    Context second;
    std::string text;
  };
  Context empty = templateOf(filled(1));
  empty[key]["blob"] = std::shared_ptr<unsigned char>();
  Context noShape = templateOf(filled(1));
  noShape[key].erase("shape");
  std::vector<Case> cases;
  // The stated length matches the 100 real bytes, so the form is consistent and just too short: 4
  // label bytes plus 256 feature bytes make 260.
  cases.push_back({templateOf(std::vector<unsigned char>(100, 0x5a), key, 100),
                   "Assertion failed (template2 is 100 bytes long, the distance reads 260), error code: 0x3b8e21c7."});
  cases.push_back({empty, "Assertion failed (template2 holds an empty blob), error code: 0x3b8e21c7."});
  cases.push_back({noShape, "Assertion failed (template2 has no shape giving its length), error code: 0x3b8e21c7."});
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    Context data;
    // The first template is checked before the second, so it must be good for the error to name
    // template2.
    data["template1"] = templateOf(filled(1));
    data["template2"] = c.second;
    data["result"]["kept"] = 1.0;
    EXPECT_EQ(rassertOf([&] { module(data); }), std::make_pair(0x3b8e21c7u, c.text));
    // Only the planted member is left, so no distance or score was stored before the refusal.
    EXPECT_EQ(data["result"].size(), 1u);
  }
}

}  // namespace
}  // namespace vud::modules
