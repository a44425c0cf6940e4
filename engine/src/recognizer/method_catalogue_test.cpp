#include "recognizer/method_catalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace deze::facerec::cnnrimpl {
namespace {

bool isMask(const MethodRow& row) {
  const std::string id = row.strs_id;
  return id.size() > 4 && id.compare(id.size() - 4, 4, "MASK") == 0;
}

// "METHOD9v1000" -> number "9", version "1000".
void splitId(const MethodRow& row, std::string& number, std::string& version) {
  std::string id = row.strs_id;
  if (isMask(row)) id.resize(id.size() - 4);
  const std::size_t v = id.find('v');
  number = id.substr(6, v - 6);
  version = id.substr(v + 1);
}

TEST(MethodCatalogueTest, NamesFollowTheNamingRules) {
  ASSERT_EQ(kMethodCount, 31u);
  const std::set<std::string> unselectable = {"METHOD11v30", "METHOD11v100", "METHOD12v300"};
  const std::set<std::string> dotted = {"METHOD6v2", "METHOD6v3", "METHOD6v4"};
  for (const MethodRow& row : kMethods) {
    SCOPED_TRACE(row.strs_id);
    std::string number, version;
    splitId(row, number, version);
    const std::string mask = isMask(row) ? "mask" : "";
    const std::string name =
        "Method_" + number + (version == "1" ? "" : "." + version) + mask;
    EXPECT_EQ(row.name, name);
    EXPECT_EQ(getMethodName(row), name);
    if (unselectable.count(row.strs_id) != 0) {
      EXPECT_EQ(row.configuration_name, nullptr);
      continue;
    }
    ASSERT_NE(row.configuration_name, nullptr);
    std::string config = "method" + number;
    if (version != "1") config += (dotted.count(row.strs_id) != 0 ? "." : "v") + version;
    EXPECT_EQ(row.configuration_name, config + mask);
  }
  EXPECT_STREQ(STRS::METHOD9v1000_NAME, "Method_9.1000");
  EXPECT_EQ(method_catalogue::METHOD6v1::kName, STRS::METHOD6v1_NAME);
  EXPECT_EQ(method_catalogue::METHOD12v50::row.small_feature_size, 48u);
}

TEST(MethodCatalogueTest, LabelsAreDistinctAndOnlyTheMaskPairsAreAdjacent) {
  std::set<uint32_t> labels;
  for (const MethodRow& row : kMethods) {
    labels.insert(row.begin_label);
    labels.insert(row.end_label);
  }
  EXPECT_EQ(labels.size(), 62u);

  struct Pair {
    MethodId low, high;
  };
  const Pair kPairs[] = {{MethodId::METHOD10v30, MethodId::METHOD9v30MASK},
                         {MethodId::METHOD10v100, MethodId::METHOD9v300MASK},
                         {MethodId::METHOD10v1000, MethodId::METHOD9v1000MASK}};
  std::vector<std::string> found;
  for (const MethodRow& low : kMethods) {
    for (const MethodRow& high : kMethods) {
      const bool begin = low.begin_label + 1 == high.begin_label;
      const bool end = low.end_label + 1 == high.end_label;
      EXPECT_EQ(begin, end) << low.strs_id << " " << high.strs_id;
      if (begin) found.push_back(std::string(low.strs_id) + "/" + high.strs_id);
    }
  }
  std::vector<std::string> expected;
  for (const Pair& pair : kPairs) {
    const MethodRow& low = methodRow(pair.low);
    const MethodRow& high = methodRow(pair.high);
    expected.push_back(std::string(low.strs_id) + "/" + high.strs_id);
    SCOPED_TRACE(expected.back());
    EXPECT_EQ(low.element, high.element);
    EXPECT_EQ(low.feature_size, high.feature_size);
    EXPECT_EQ(low.small_feature_size, high.small_feature_size);
  }
  EXPECT_EQ(found, expected);
}

// The allocator's own size rules, here in plain arithmetic.
TEST(MethodCatalogueTest, StorageAndSearchValuesFitEveryRow) {
  for (const MethodRow& row : kMethods) {
    SCOPED_TRACE(row.strs_id);
    const uint32_t bits = row.element == ElementKind::float32 ? 32 : 4;
    EXPECT_EQ(uint64_t{row.chunk_size} * bits / 8, 16379904u);
    EXPECT_EQ(row.chunk_size % row.feature_size, 0u);
    if (row.element == ElementKind::int4) {
      EXPECT_EQ(row.feature_size % 2, 0u);
    }
    if (row.element == ElementKind::float32) {
      EXPECT_EQ(row.feature_scale, 1u);
      EXPECT_EQ(row.small_feature_scale, 1u);
    }
    if (row.small_feature_size == 0) {
      EXPECT_EQ(row.candidates_divisor, 0u);
      EXPECT_EQ(row.candidates_per_k, 0u);
      continue;
    }
    EXPECT_EQ(row.candidates_divisor, 200u);
    EXPECT_EQ(row.candidates_per_k, 1000u);
    EXPECT_EQ(row.chunk_size % row.small_feature_size, 0u);
    EXPECT_LT(row.small_feature_size, row.feature_size);
    if (row.element == ElementKind::int4) {
      EXPECT_EQ(row.small_feature_size % 2, 0u);
    }
  }

  struct Case {
    MethodId method;
    uint32_t slots;
    const char* why;
  };
  const Case kCases[] = {
      {MethodId::METHOD6v1, 31992, "128-float"},
      {MethodId::METHOD6v5, 3999, "1024-float"},
      {MethodId::METHOD11v30, 7998, "512-float"},
      {MethodId::METHOD6v6, 31992, "int4, 1024"},
      {MethodId::METHOD9v1000, 63984, "int4, 512"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const MethodRow& row = methodRow(c.method);
    EXPECT_EQ(row.chunk_size / row.feature_size, c.slots);
  }
}

TEST(MethodCatalogueTest, FrontsFollowTheirKinds) {
  for (const MethodRow& row : kMethods) {
    SCOPED_TRACE(row.strs_id);
    switch (row.front.kind) {
      case FrontKind::eye_one_part:
        EXPECT_EQ(row.front.eye_part_count, 1);
        break;
      case FrontKind::eye_six_parts:
        EXPECT_EQ(row.front.eye_part_count, 6);
        // The third and fourth entries share one network.
        EXPECT_EQ(row.front.eye_parts[2].part_index, row.front.eye_parts[3].part_index);
        EXPECT_TRUE(inputSet(row.front.eye_parts[3].set).flip);
        break;
      case FrontKind::landmark:
        EXPECT_EQ(row.front.eye_part_count, 0);
        EXPECT_EQ(row.last_nn, 2);
        EXPECT_EQ(row.last_nn_small, 3);
        EXPECT_EQ(row.front.input_rows == 65, isMask(row));
        EXPECT_EQ(row.front.input_cols == 112, row.front.crop_type >= 3);
        break;
    }
    EXPECT_EQ(row.last_nn_small != kNoPart, row.small_feature_size != 0);
  }
}

TEST(MethodCatalogueTest, LookupIsExactAndInTableOrder) {
  std::vector<std::string> names;
  for (const MethodRow& row : kMethods) {
    if (row.configuration_name != nullptr) names.push_back(row.configuration_name);
  }
  ASSERT_EQ(names.size(), 28u);
  ASSERT_EQ(kConfigurationNameCount, 28u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_STREQ(configurationNames()[i].name, names[i].c_str());
    const MethodRow* row = findByConfigurationName(names[i]);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row, &methodRow(configurationNames()[i].method));
    EXPECT_STREQ(row->configuration_name, names[i].c_str());
  }
  EXPECT_STREQ(findByConfigurationName("method6")->strs_id, "METHOD6v1");
  EXPECT_STREQ(findByConfigurationName("method7")->name, "Method_7");

  struct Case {
    const char* value;
    const char* why;
  };
  const Case kRefused[] = {
      {"method6v2", "METHOD6v2 is selected with a dot"},
      {"method6.5", "METHOD6v5 is selected with a v"},
      {"method11v30", "no configuration name"},
      {"method11v100", "no configuration name"},
      {"method12v300", "no configuration name"},
      {"Method9v1000", "case counts"},
      {"Method_9.1000", "a name string"},
      {"METHOD9v1000", "an STRS identifier"},
      {"", "empty"},
      {"method9v1000 ", "trailing space"},
  };
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(findByConfigurationName(c.value), nullptr) << c.value;
  }
}

}  // namespace
}  // namespace deze::facerec::cnnrimpl
