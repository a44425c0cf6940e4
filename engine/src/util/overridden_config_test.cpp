#include "util/overridden_config.h"

#include <gtest/gtest.h>

#include <opencv2/core/persistence.hpp>

#include <memory>
#include <string>
#include <vector>

#include "vud/utils/rassert.h"

namespace overridden_config_test {

using deze::facerec::OverriddenConfig;

cv::FileStorage storage(const std::string& body) {
  return cv::FileStorage("%YAML:1.0\n---\n" + body,
                         cv::FileStorage::READ | cv::FileStorage::MEMORY);
}

TEST(OverriddenConfigTest, NegativeCountFailsEvenWithArrays) {
  const cv::FileStorage file = storage("a: 1\n");
  const char* const names[] = {"a"};
  const double values[] = {1};
  try {
    OverriddenConfig(file, -1, names, values);
    ADD_FAILURE() << "accepted";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_STREQ(e.what(), "Assertion 'overridden_count >= 0' failed, error code: 0x83bb2e68.");
  }
  // A null key array is reported before the value array is looked at.
  try {
    OverriddenConfig(file, 2, nullptr, nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_STREQ(e.what(),
                 "Assertion 'overridden_keys || overridden_count == 0' failed, "
                 "error code: 0x0ab6f60e.");
  }
}

TEST(OverriddenConfigTest, OwnsItsPairsAndLaterOverridesWin) {
  const cv::FileStorage file = storage("s: \"text\"\nx: 7\n");
  OverriddenConfig* config = nullptr;
  {
    // The arrays end before the configuration is read.
    std::vector<std::string> owned = {"x", "x", "s", "extra"};
    std::vector<const char*> names;
    for (const auto& n : owned) names.push_back(n.c_str());
    const std::vector<double> values = {1, 2, 3.5, 2.99};
    config = new OverriddenConfig(file, 4, names.data(), values.data());
    for (auto& n : owned) n.assign(n.size(), '#');
  }
  const std::unique_ptr<OverriddenConfig> own(config);
  EXPECT_EQ(config->getDouble("x"), 2);
  const OverriddenConfig before = *config;
  config->overrideParameter("x", 5);
  EXPECT_EQ(config->getDouble("x"), 5);
  EXPECT_EQ(before.getDouble("x"), 2);

  // Text and node reads see the file only.
  EXPECT_EQ(config->getString("s"), "text");
  EXPECT_EQ(config->getDouble("s"), 3.5);
  EXPECT_FALSE(config->isEmpty("extra"));
  EXPECT_EQ(config->getString("extra"), "");
  EXPECT_TRUE(config->getNode("extra").empty());
  EXPECT_EQ(static_cast<int>(config->getNode("x")), 7);

  EXPECT_EQ(config->getInt("extra"), 2);
  config->overrideParameter("extra", -0.5);
  EXPECT_EQ(config->getInt("extra"), 0);
}

TEST(OverriddenConfigTest, SelectsByPrefix) {
  const cv::FileStorage file = storage("a: 1\n");
  const char* const names[] = {"p.a", "q", "p.a", "p."};
  const double values[] = {1, 2, 3, 4};
  OverriddenConfig config(file, 4, names, values);
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
    std::vector<double> values;
    const char* why;
  };
  const Case cases[] = {
      {"p.",
       {"a", "a", ""},
       {1, 3, 4},
       "duplicates kept in order, the bare prefix gives an empty key"},
      {"", {"p.a", "q", "p.a", "p."}, {1, 2, 3, 4}, "the empty prefix takes every whole name"},
      {"p.a.long", {}, {}, "longer than every name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto data = config.getOverridenDataByPrefix(c.prefix);
    EXPECT_EQ(data.names, c.keys);
    EXPECT_EQ(data.values, c.values);
    ASSERT_EQ(data.count(), static_cast<int>(c.keys.size()));
    if (c.keys.empty()) {
      EXPECT_EQ(data.keys(), nullptr);
      EXPECT_EQ(data.valueData(), nullptr);
    }
    for (int i = 0; i < data.count(); ++i) EXPECT_EQ(data.keys()[i], c.keys[size_t(i)]);
  }

  // The keys outlive growth of the source and copies of the result.
  auto data = config.getOverridenDataByPrefix("p.");
  for (int i = 0; i < 10; ++i) config.overrideParameter("p.grow" + std::to_string(i), i);
  const auto copy = data;
  data = {};
  ASSERT_EQ(copy.count(), 3);
  EXPECT_STREQ(copy.keys()[0], "a");
  EXPECT_STREQ(copy.keys()[1], "a");
  EXPECT_STREQ(copy.keys()[2], "");
  EXPECT_EQ(copy.valueData()[2], 4);
  EXPECT_EQ(config.getOverridenDataByPrefix("p.").count(), 13);
}

}  // namespace overridden_config_test
