#include "recognizer/representative_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "api/api_object.h"
#include "recognizer/cnn_recognizer.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::cnnrimpl::representative_set_test {

using vud::utils::rassert::Error;
using Table = std::vector<std::vector<double>>;
using Pairs = std::vector<std::pair<int, int>>;

constexpr int kCanary = -7;

// Stand-ins for templates: each is its own index in `table`; every
// distance asked for is logged.
struct TableGroup {
  explicit TableGroup(Table distances) : table(std::move(distances)), ids(table.size()) {
    std::iota(ids.begin(), ids.end(), 0);
    for (const int& id : ids) pointers.push_back(&id);
  }
  // The chosen indexes, or the failure's code and text; the canary-filled
  // output must keep every entry past the set (all of them on failure).
  std::vector<int> choose(const std::vector<signed char>& flags, int set_size) {
    std::vector<int> out(table.size() + 4, kCanary);
    chooseRepresentativeSet(pointers.data(), flags.data(), static_cast<int>(table.size()),
                            out.data(), set_size, [this](const int& a, const int& b) {
                              asked.emplace_back(a, b);
                              return table[a][b];
                            });
    for (std::size_t i = static_cast<std::size_t>(set_size); i < out.size(); ++i)
      EXPECT_EQ(out[i], kCanary) << "entry " << i;
    out.resize(static_cast<std::size_t>(set_size));
    return out;
  }

  Table table;
  std::vector<int> ids;
  std::vector<const int*> pointers;
  Pairs asked;
};

Table squaredEuclidean(const std::vector<std::pair<double, double>>& points) {
  Table table(points.size(), std::vector<double>(points.size()));
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (std::size_t j = 0; j < points.size(); ++j) {
      const double dx = points[i].first - points[j].first;
      const double dy = points[i].second - points[j].second;
      table[i][j] = dx * dx + dy * dy;
    }
  }
  return table;
}

Table filledTable(std::size_t n, double value) {
  Table table(n, std::vector<double>(n, value));
  for (std::size_t i = 0; i < n; ++i) table[i][i] = 0;
  return table;
}

std::vector<int> upTo(int n) {
  std::vector<int> indexes(static_cast<std::size_t>(n));
  std::iota(indexes.begin(), indexes.end(), 0);
  return indexes;
}

TEST(RepresentativeSetTest, ChoosesByTheCostAndItsTieRules) {
  Table pairs = filledTable(4, 5);
  pairs[0][1] = pairs[1][0] = 0;
  pairs[2][3] = pairs[3][2] = 1;
  Table tie = filledTable(3, 2);
  tie[1][2] = tie[2][1] = 1;
  std::vector<signed char> many_flags(513, 0);
  for (int i : {7, 100, 200, 300, 512}) many_flags[static_cast<std::size_t>(i)] = 1;

  struct Case {
    Table table;
    std::vector<signed char> flags;
    int set_size;
    std::vector<int> expected;
    int distances;  // computed, or -1 when not counted
    const char* why;
  };
  const Case cases[] = {
      {pairs, {0, 0, 0, 0}, 2, {0, 2}, 6, "2 and 3 tie for the second place: the lower wins"},
      {squaredEuclidean({{0, 4}, {6, 6}, {1, 0}, {9, 9}, {0, 6}, {9, 5}}),
       std::vector<signed char>(6),
       2,
       {0, 5},
       15,
       "the build's [0, 1] is improved by a swap"},
      {filledTable(2, 3), {0, 0}, 1, {0}, 1, "equal costs: the lower index"},
      {tie, {0, 0, 0}, 1, {1}, 3, "the build's [1] stays: swapping to 2 only equals its cost"},
      {filledTable(5, 1),
       {0, -1, 0, 3, 0},
       2,
       {1, 3},
       0,
       "exactly k inviolable (any non-zero flag) need no distance"},
      {filledTable(6, 0),
       {0, 0, 0, 1, 0, 0},
       3,
       {0, 1, 3},
       -1,
       "all distances 0: the inviolable one and the lowest others"},
      {filledTable(513, 1), std::vector<signed char>(513), 513, upTo(513), 0,
       "the whole group has no size limit"},
      {filledTable(513, 1),
       many_flags,
       5,
       {7, 100, 200, 300, 512},
       0,
       "nor has a set of exactly the inviolable templates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TableGroup group(c.table);
    EXPECT_EQ(group.choose(c.flags, c.set_size), c.expected);
    if (c.distances >= 0) {
      EXPECT_EQ(static_cast<int>(group.asked.size()), c.distances);
    }
  }
}

TEST(RepresentativeSetTest, EachNeededPairIsComputedOnceLowerIndexFirst) {
  struct Case {
    std::vector<signed char> flags;
    Pairs expected;
    const char* why;
  };
  const Case cases[] = {
      {std::vector<signed char>(6),
       {{0, 1},
        {0, 2},
        {0, 3},
        {0, 4},
        {0, 5},
        {1, 2},
        {1, 3},
        {1, 4},
        {1, 5},
        {2, 3},
        {2, 4},
        {2, 5},
        {3, 4},
        {3, 5},
        {4, 5}},
       "no flags: every pair, row by row"},
      {{0, 1, 1, 0, 0},
       {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}},
       "two inviolable templates are never compared with each other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TableGroup group(filledTable(c.flags.size(), 1));
    group.choose(c.flags, 3);
    EXPECT_EQ(group.asked, c.expected);
  }
}

TEST(RepresentativeSetTest, RefusalsComeInOrderAndLeaveTheOutputUntouched) {
  const std::vector<signed char> flags(513, 0);
  std::vector<signed char> three_flags(5, 0);
  three_flags[0] = three_flags[2] = three_flags[4] = 1;
  const int id = 0;
  const std::vector<const int*> templates(513, &id);
  std::vector<const int*> with_null(4, &id);
  with_null[3] = nullptr;

  struct Case {
    const int* const* templates;
    const signed char* flags;
    int count;
    bool has_output;
    int set_size;
    uint32_t code;
    std::string expression;
    const char* why;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0, false, 0, 0xc88918e3, "templates", "no templates, before all else"},
      {templates.data(), nullptr, 0, false, 0, 0x940c452f, "templates_inviolable_flags",
       "no flags"},
      {templates.data(), flags.data(), 0, false, 0, 0xa363aa3a, "templates_count > 0",
       "an empty group"},
      {templates.data(), flags.data(), 3, false, 0, 0x768a8b55, "choosen_set_indexes_out",
       "no output"},
      {templates.data(), flags.data(), 3, true, 0, 0x7c36a266, "set_size > 0", "an empty set"},
      {with_null.data(), flags.data(), 4, true, 5, 0xb18c4fdc, "set_size <= templates_count",
       "a set larger than the group, before the null template"},
      {with_null.data(), flags.data(), 4, true, 4, 0x99002bcd, "templates[i]",
       "a null template, even for the whole group"},
      {templates.data(), three_flags.data(), 5, true, 2, 0xd4a22fd9, "set_size >= inviolable_count",
       "more inviolable templates than the set holds"},
      {templates.data(), flags.data(), 513, true, 5, 0x5eb1c0d4, "templates_count <= 512",
       "a group over the limit, before any distance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<int> out(8, kCanary);
    int asked = 0;
    try {
      chooseRepresentativeSet(c.templates, c.flags, c.count, c.has_output ? out.data() : nullptr,
                              c.set_size, [&](const int&, const int&) { return ++asked; });
      ADD_FAILURE() << "nothing thrown";
    } catch (const Error& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.message, "Assertion '" + c.expression + "' failed, error code: " +
                               vud::utils::rassert::codeText(c.code) + ".");
    }
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(out, std::vector<int>(8, kCanary));
  }
}

using Nine = MethodRecognizer<MethodId::METHOD9v1000>;
using Ten = MethodRecognizer<MethodId::METHOD10v30>;
using TemplatePtr = std::unique_ptr<TemplateImpl>;

const std::string kCastError =
    "Assertion 'result->end_label_storage == END_LABEL' failed (cast error: got wrong template ), "
    "error code: 0x2b086de7.";

// Templates of a method whose four-bit features are the quantised values,
// in one storage of their own.
template <typename Method>
class Templates {
 public:
  using Template = typename Method::Template;

  TemplatePtr make(const std::vector<float>& large) {
    auto slot = allocator_.alloc();
    int4_template_type::convert_from_floats(
        large.data(), Template::Allocator::largeFeatureAt(*slot.chunk, slot.index, kLarge), kLarge,
        Template::FEATURE_SCALE);
    const std::vector<float> small(kSmall, 0.0f);
    int4_template_type::convert_from_floats(
        small.data(), Template::Allocator::smallFeatureAt(*slot.chunk, slot.index, kSmall), kSmall,
        Template::SMALL_FEATURE_SCALE);
    auto made = std::make_unique<Template>();
    made->assign(std::move(slot));
    return made;
  }

 private:
  static constexpr uint32_t kLarge = Template::FEATURE_SIZE;
  static constexpr uint32_t kSmall = Template::SMALL_FEATURE_SIZE;
  typename Template::Allocator allocator_{Method::chunkSize(), kLarge, kSmall};
};

// Three people of `per_person` noisy views each, in turn: view v of person
// p at index v * 3 + p.
std::vector<TemplatePtr> threePeople(Templates<Nine>& nine, int per_person) {
  std::mt19937 random(7);
  // At scale 100 a code step is 0.01: faces spread over every code, views
  // about one code apart.
  std::uniform_real_distribution<float> face(-0.07f, 0.07f);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<std::vector<float>> people(3, std::vector<float>(Nine::Template::FEATURE_SIZE));
  for (auto& person : people)
    for (float& value : person) value = face(random);
  std::vector<TemplatePtr> templates;
  for (int v = 0; v < per_person; ++v) {
    for (const auto& person : people) {
      std::vector<float> view = person;
      for (float& value : view) value += noise(random);
      templates.push_back(nine.make(view));
    }
  }
  return templates;
}

std::vector<const TemplateImpl*> pointersOf(const std::vector<TemplatePtr>& templates) {
  std::vector<const TemplateImpl*> pointers;
  for (const auto& t : templates) pointers.push_back(t.get());
  return pointers;
}

TEST(RepresentativeSetTest, TemplatesOfAnotherMethodAreFoundOnlyByADistance) {
  Templates<Nine> nine;
  Templates<Ten> ten;
  std::vector<TemplatePtr> templates = threePeople(nine, 2);
  templates.resize(5);
  templates[3] = ten.make(std::vector<float>(Ten::Template::FEATURE_SIZE, 0.05f));
  const auto pointers = pointersOf(templates);
  const std::vector<signed char> flags(5, 0);
  std::vector<int> out(5, kCanary);
  int asked = 0;
  const auto counted = [&](const TemplateImpl& a, const TemplateImpl& b) {
    ++asked;
    return Nine::VerifyMatchFreeImpl(a, b);
  };

  chooseRepresentativeSet(pointers.data(), flags.data(), 4, out.data(), 4, counted);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, kCanary})) << "the whole group, unchecked";
  EXPECT_EQ(asked, 0);

  out.assign(5, kCanary);
  try {
    chooseRepresentativeSet(pointers.data(), flags.data(), 5, out.data(), 2, counted);
    ADD_FAILURE() << "nothing thrown";
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 0x2b086de7u);
    EXPECT_EQ(e.message, kCastError);
  }
  EXPECT_EQ(asked, 3) << "(0, 1), (0, 2), then (0, 3) fails";
  EXPECT_EQ(out, std::vector<int>(5, kCanary));
}

// The recogniser the factory makes from the test engine root's matching
// configuration of Method_9.1000.
std::unique_ptr<Recognizer> matchingNine() {
  const std::string root = vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT");
  return Recognizer::createRecognizer(
      (root + "/conf/facerec/recognizer_method9v1000_matching.xml").c_str(), 0, nullptr, nullptr,
      Recognizer::Flags{false, true, false, false}, 0);
}

TEST(RepresentativeSetTest, ThePublicOperationChoosesWithTheMethodsDistance) {
  const std::unique_ptr<Recognizer> recognizer = matchingNine();
  ASSERT_NE(recognizer, nullptr);
  ASSERT_EQ(recognizer->getMethodName(), "Method_9.1000");
  Templates<Nine> nine;
  const std::vector<TemplatePtr> templates = threePeople(nine, 4);
  const int n = static_cast<int>(templates.size());
  const auto pointers = pointersOf(templates);
  std::vector<const void*> handles;
  for (const TemplateImpl* t : pointers) handles.push_back(static_cast<const apiObject*>(t));
  std::vector<signed char> flags(templates.size(), 0);
  flags[4] = 1;  // a view of person 1

  std::vector<int> expected(3, kCanary);
  chooseRepresentativeSet(pointers.data(), flags.data(), n, expected.data(), 3,
                          &Nine::VerifyMatchFreeImpl);
  std::vector<int> people;
  for (int index : expected) people.push_back(index % 3);
  std::sort(people.begin(), people.end());
  EXPECT_EQ(people, (std::vector<int>{0, 1, 2})) << "one view of each person";
  EXPECT_NE(std::find(expected.begin(), expected.end(), 4), expected.end());

  std::vector<int> out(3, kCanary);
  apiException* e = nullptr;
  recognizer->chooseRepresentativeTemplatesSet(handles.data(), flags.data(), n, out.data(), 3, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(out, expected);

  // Failures carry the operation's wrap code.
  const std::string ending = " wrap code: 0x0eb10708. sdk version: 3.22.2.";
  Templates<Ten> ten;
  const TemplatePtr foreign = ten.make(std::vector<float>(Ten::Template::FEATURE_SIZE, 0.05f));
  std::vector<const void*> mixed = handles;
  mixed[1] = static_cast<const apiObject*>(foreign.get());
  const std::vector<const void*> too_many(513, handles[0]);
  const std::vector<signed char> no_flags(513, 0);
  struct Case {
    const std::vector<const void*>* group;
    uint32_t code;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {&mixed, 0x2b086de7, kCastError, "a template of another method"},
      {&too_many, 0x5eb1c0d4, "Assertion 'templates_count <= 512' failed, error code: 0x5eb1c0d4.",
       "a group over the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    out.assign(3, kCanary);
    recognizer->chooseRepresentativeTemplatesSet(
        c.group->data(), no_flags.data(), static_cast<int>(c.group->size()), out.data(), 2, &e);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->message, c.text + ending);
    apiObject_destructor(e);
    e = nullptr;
    EXPECT_EQ(out, std::vector<int>(3, kCanary));
  }
}

}  // namespace deze::facerec::cnnrimpl::representative_set_test
