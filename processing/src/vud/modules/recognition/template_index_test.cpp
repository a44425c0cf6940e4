/*
 * Checks how the index module gathers face templates into a shared array and which input it turns
 * away. The module tests fill a Context, run the module on it and compare the pointer found under
 * "template_index" with the one from ownIndex(). Both handles point to one object, so growth shows
 * through either, and later steps of a test count on templates added by earlier ones. The array's
 * own test calls addTemplate directly and then checks that the refusals left its sizes unchanged.
 */
#include "vud/modules/recognition/template_index.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vud/modules/recognition/template_test_templates.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace index_test {

using vud::data::context::v2::Context;
using vud::testing::rassertOf;
using vud::testing::runtimeErrorOf;
using template_test::filledTemplate;
using IndexPtr = std::shared_ptr<TemplateIndexArray>;

// The mangled name of the shared pointer type, as the mismatch error prints it. The numbers in it
// are name lengths (18 for TemplateIndexArray), so renaming the class or a namespace changes this
// text.
const char kIndexType[] = "St10shared_ptrIN3vud7modules18TemplateIndexArrayEE";

// What the factory completes for "TEMPLATE_INDEX", plus the block's keys.
Context factorySettings(const std::string& method = "1000_1") {
  Context settings;
  settings["template_extractor_method"] = method;
  settings["model_path"] = "unused.enc";
  // The integer width is spelled out because a Context value is requested by exact type;
  // TypeMismatches shows an int32 refused where an int64 is read.
  settings["model_version"] = std::int64_t{1};
  settings["backend"] = "ONNXRuntime";
  return settings;
}

// Starts from an explicit empty list, so the result is a list even when no bytes are given.
Context templates(std::initializer_list<unsigned char> fulls, const std::string& method = "1000_1") {
  Context list = Context({});
  for (unsigned char f : fulls) list.push_back(filledTemplate(method, f));
  return list;
}

// The first full byte of every template, in index order.
std::vector<int> firstBytes(const TemplateIndexArray& index) {
  // One byte is enough to tell templates apart, as filledTemplate repeats the same value through
  // the whole full feature.
  std::vector<int> out;
  for (const unsigned char* f : index.full_features) out.push_back(f[0]);
  return out;
}

// Walks through one module's life: its own index starts empty, is bypassed by a request that
// brings an index, and then grows over several calls. The order of the blocks matters, because the
// expected sizes add up.
TEST(TemplateIndexModule, Requests) {
  TemplateIndexModule2 module(factorySettings());
  const IndexPtr own = module.ownIndex();

  // Nothing to add: the module's own index is written.
  Context nothing;
  module(nothing);
  // Compares pointers, not contents: the request must receive the very object the module keeps.
  ASSERT_EQ(nothing["template_index"].get<IndexPtr>(), own);
  EXPECT_EQ(own->size(), 0u);

  // A request's own index grows; the module's stays and nothing is written.
  auto theirs = std::make_shared<TemplateIndexArray>("face_template_extractor_1000_1", 1, 256, 32,
                                                     own->start_label, own->end_label, 0);
  Context given;
  given["template_index"] = theirs;
  given["templates"] = templates({1, 2});
  module(given);
  EXPECT_EQ(given["template_index"].get<IndexPtr>(), theirs);
  EXPECT_EQ(firstBytes(*theirs), (std::vector<int>{1, 2}));
  EXPECT_EQ(own->size(), 0u);

  // "templates" wins over "template"; an empty list adds nothing.
  Context both;
  both["templates"] = templates({3});
  both["template"] = filledTemplate("1000_1", 9);
  module(both);
  Context empty;
  empty["templates"] = Context({});
  module(empty);
  Context one;
  one["template"] = filledTemplate("1000_1", 4);
  module(one);
  EXPECT_EQ(one["template_index"].get<IndexPtr>(), own);
  // The 9 given as "template" beside a list is absent and the empty list left no trace, so only 3
  // and 4 remain, in call order.
  EXPECT_EQ(firstBytes(*own), (std::vector<int>{3, 4}));
  // No query count is set here, and the buffer holds one pair per template: two templates, two
  // pairs.
  EXPECT_EQ(own->distance_buffer.size(), 2u);
  EXPECT_EQ(own->distance_buffer[0], std::make_pair(1.0f, 1u));

  // Copies share the index and compare equal.
  Context copy = one;
  EXPECT_EQ(copy["template_index"], one["template_index"]);
  Context more;
  more["template_index"] = copy["template_index"];
  more["template"] = filledTemplate("1000_1", 5);
  module(more);
  // The template was added through another Context, yet this one sees it, 2 + 1 = 3, because the
  // copied leaf holds the same pointer.
  EXPECT_EQ(one["template_index"].get<IndexPtr>()->size(), 3u);
  Context other;
  TemplateIndexModule2 fresh(factorySettings());
  fresh(other);
  EXPECT_NE(other["template_index"], one["template_index"]);
}

// A list is added one template at a time without rollback: 1 and 2 stay, the third stops the call,
// and 4 and 5 are never reached. The position in the error counts from one.
TEST(TemplateIndexModule, FailureKeepsEarlierTemplatesAndWritesNoIndex) {
  TemplateIndexModule2 module(factorySettings());
  Context data;
  data["templates"] = templates({1, 2});
  data["templates"].push_back(filledTemplate("1000_1", 3, 0, 2));  // labels of "50_1"
  data["templates"].push_back(filledTemplate("1000_1", 4));
  data["templates"].push_back(filledTemplate("1000_1", 5));
  EXPECT_EQ(rassertOf([&] { module(data); }),
            std::make_pair(0xe7eea8c7u,
                           std::string("Assertion failed (incorrect template under the 3 index), error code: 0xe7eea8c7.")));
  EXPECT_EQ(firstBytes(*module.ownIndex()), (std::vector<int>{1, 2}));
  // The index is written to the data only after the whole list has been accepted, so a failed
  // request can be told by the missing key.
  EXPECT_FALSE(data.contains("template_index"));
}

// Pins the sizes derived from the method, and that reserving memory changes capacity only, not
// what the index can hold.
TEST(TemplateIndexModule, DefaultsAndReservations) {
  TemplateIndexModule2 byDefault{Context()};
  const IndexPtr index = byDefault.ownIndex();
  EXPECT_EQ(index->full_bytes, 256);
  EXPECT_EQ(index->short_bytes, 32);
  EXPECT_EQ(index->template_key, "face_template_extractor_1000_12");
  // Only templates under the default's own key pass.
  Context data;
  data["template"] = filledTemplate("1000_12", 7);
  byDefault(data);
  EXPECT_EQ(index->size(), 1u);

  Context noReserve = factorySettings("100_1");
  noReserve["reserve_memory"] = std::int64_t{0};
  TemplateIndexModule2 small(noReserve);
  EXPECT_EQ(small.ownIndex()->short_bytes, 16);
  // With nothing reserved the vector starts without storage; the three templates added below show
  // that it still grows on demand.
  EXPECT_EQ(small.ownIndex()->blobs.capacity(), 0u);
  Context some;
  some["templates"] = templates({1, 2, 3}, "100_1");
  small(some);
  EXPECT_EQ(small.ownIndex()->size(), 3u);

  Context reserved = factorySettings();
  reserved["reserve_memory"] = std::int64_t{1000};
  reserved["query_count"] = std::int64_t{4};
  TemplateIndexModule2 big(reserved);
  EXPECT_GE(big.ownIndex()->blobs.capacity(), 1000u);
  // The distance buffer needs one pair for every template and query, so 1000 templates and 4
  // queries reserve at least 4000.
  EXPECT_GE(big.ownIndex()->distance_buffer.capacity(), 4000u);

  struct Case {
    std::int64_t reserve, queries;
    const char* why;
  };
  // A negative count becomes a huge unsigned size, which the vector refuses. The second case needs
  // a positive reserve, since 5 * -1 is negative while 0 * -1 would be zero.
  const Case huge[] = {{-1, 1, "negative reserve"}, {5, -1, "negative query count, positive reserve"}};
  for (const Case& c : huge) {
    SCOPED_TRACE(c.why);
    Context settings = factorySettings();
    settings["reserve_memory"] = c.reserve;
    settings["query_count"] = c.queries;
    vud::testing::expectThrowText<std::length_error>([&] { TemplateIndexModule2 m(settings); }, "vector::reserve");
  }
}

// Values are not converted: a double for a count or an int32 for an int64 raises an error that
// names the requested type, "l" being the mangled name of long.
TEST(TemplateIndexModule, TypeMismatches) {
  struct Case {
    const char* key;
    Context value;
    const char* type;
  };
  const Case cases[] = {
      {"template_extractor_method", Context(std::int64_t{1}), "NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"},
      {"query_count", Context(1.0), "l"},
      {"reserve_memory", Context(std::int32_t{1}), "l"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Context settings = factorySettings();
    settings[c.key] = c.value;
    EXPECT_EQ(runtimeErrorOf([&] { TemplateIndexModule2 m(settings); }),
              std::string("Context type mismatch: ") + c.type + " was requested");
  }

  TemplateIndexModule2 module(factorySettings());
  Context wrong;
  wrong["template_index"] = std::string("index");
  wrong["template"] = filledTemplate("1000_1", 1);
  EXPECT_EQ(runtimeErrorOf([&] { module(wrong); }),
            std::string("Context type mismatch: ") + kIndexType + " was requested");
  // A Context holding a plain number has no members, so the first key lookup already fails and the
  // index stays empty.
  Context scalar(std::int64_t{5});
  EXPECT_EQ(runtimeErrorOf([&] { module(scalar); }), "contains() is not applicable for the called Context");
  EXPECT_EQ(module.ownIndex()->size(), 0u);
}

// One good template goes in first, so the refused ones would each be number 2. The number stays
// the same through the loops because a refusal does not advance the index.
TEST(TemplateIndexArray, RefusesMalformedTemplates) {
  const std::string key = "face_template_extractor_1000_1";
  TemplateIndexModule2 module(factorySettings());
  const IndexPtr index = module.ownIndex();
  index->addTemplate(filledTemplate("1000_1", 1));

  const std::string labelError = "Assertion failed (incorrect template under the 2 index), error code: 0xe7eea8c7.";
  Context nullBlob = filledTemplate("1000_1", 2);
  nullBlob[key]["blob"] = std::shared_ptr<unsigned char>();
  Context longShape = filledTemplate("1000_1", 2);
  longShape[key]["shape"][0L] = std::int64_t{100000};
  Context shortShape = filledTemplate("1000_1", 2);
  // One byte less than the real 4 + 256 + 32 + 4 = 296. Together with the oversized case it shows
  // that the stated length is checked on both sides.
  shortShape[key]["shape"][0L] = std::int64_t{295};
  Context tiny = filledTemplate("1000_1", 2);
  tiny[key]["blob"] = template_test::blobOf({1, 2});
  tiny[key]["shape"][0L] = std::int64_t{2};
  Context otherMethod = filledTemplate("100_1", 2);
  // Files a form of the other method under the expected key, so the lookup succeeds and the
  // content has to give it away.
  otherMethod[key] = otherMethod["face_template_extractor_100_1"];

  struct Case {
    Context t;
    const char* why;
  };
  const Case labelCases[] = {
      {nullBlob, "null blob"},
      {longShape, "shape beyond the buffer"},
      {shortShape, "shape of 295 for 296 bytes"},
      {tiny, "two bytes"},
      {otherMethod, "another method's template under this key"},
  };
  for (const Case& c : labelCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(rassertOf([&] { index->addTemplate(c.t); }), std::make_pair(0xe7eea8c7u, labelError));
  }

  Context noBlob = filledTemplate("1000_1", 2);
  noBlob[key].erase("blob");
  Context noShape = filledTemplate("1000_1", 2);
  noShape[key].erase("shape");
  Context emptyShape = filledTemplate("1000_1", 2);
  emptyShape[key]["shape"] = Context({});
  Context doubleShape = filledTemplate("1000_1", 2);
  // The number is right but its type is not, and a double is not accepted as a length.
  doubleShape[key]["shape"][0L] = 296.0;
  struct TextCase {
    Context t;
    std::string text;
  };
  const TextCase textCases[] = {
      {Context(), "Context has no item " + key},
      {filledTemplate("100_1", 2), "Context has no item blob"},
      {noBlob, "Context type mismatch: St10shared_ptrIhE was requested"},
      {noShape, "Context has no index 0"},
      {doubleShape, "Context type mismatch: l was requested"},
  };
  for (const TextCase& c : textCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(runtimeErrorOf([&] { index->addTemplate(c.t); }), c.text);
  }
  // Kept out of the table because std::out_of_range derives from std::logic_error, which a helper
  // for runtime errors does not cover.
  EXPECT_THROW(index->addTemplate(emptyShape), std::out_of_range);
  EXPECT_EQ(index->size(), 1u);
  // The vectors must stay in step; a refusal halfway through must not leave a blob or a distance
  // pair without its template.
  EXPECT_EQ(index->blobs.size(), 1u);
  EXPECT_EQ(index->distance_buffer.size(), 1u);

  // A leaf with an empty pointer is refused, the module's index untouched.
  Context emptyPointer;
  // The key is present but holds null. That is an error of its own and does not fall back to the
  // module's index, as a missing key does.
  emptyPointer["template_index"] = IndexPtr();
  emptyPointer["template"] = filledTemplate("1000_1", 3);
  EXPECT_EQ(rassertOf([&] { module(emptyPointer); }),
            std::make_pair(0x6d3f0a51u, std::string("Assertion failed (empty template index), error code: 0x6d3f0a51.")));
  EXPECT_EQ(index->size(), 1u);
}

}  // namespace index_test
}  // namespace vud::modules
