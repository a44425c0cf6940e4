#include "vud/modules/base_estimation_module.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vud/testing/expect_throw.h"

namespace base_estimation_module_test {

using vud::data::context::v2::Context;

// Notes the index it was called for (-1: none); may append one object on
// its first call.
class Recorder : public vud::modules::ProcessingBlock {
 public:
  explicit Recorder(std::vector<int>& calls, bool appendOnce)
      : calls_(calls), append_(appendOnce) {}
  void operator()(Context& data) override {
    const Context* id = data.findMember("objects@current_id");
    calls_.push_back(id != nullptr ? id->get<int>() : -1);
    if (id != nullptr) data["objects"][id->get<int>()]["seen"] = true;
    if (append_) {
      append_ = false;
      data["objects"].push_back(Context{{"class", "face"}});
    }
  }

 private:
  std::vector<int>& calls_;
  bool append_;
};

class Estimator : public vud::modules::BaseEstimationModule {
 public:
  Estimator(std::vector<int>& calls, bool perObject, bool appendOnce = false)
      : BaseEstimationModule(Context()) {
    inference_ = std::make_unique<Recorder>(calls, appendOnce);
    perObject_ = perObject;
  }
  Estimator() : BaseEstimationModule(Context()) {}
};

Context withObjects(int count) {
  Context data{{"image", "picture"}};
  data["objects"] = Context({});
  for (int i = 0; i < count; ++i) data["objects"].push_back(Context{{"class", "face"}});
  return data;
}

TEST(BaseEstimationModule, CallsOncePerObjectOrOnceForTheData) {
  struct Case {
    Context data;
    bool perObject;
    bool appendOnce;
    std::vector<int> calls;
    const char* why;
  };
  const Case cases[] = {
      {Context{{"image", "picture"}}, true, false, {-1}, "no objects: the whole data, no index"},
      {Context(), true, false, {-1}, "empty data has no objects"},
      {withObjects(3), true, false, {0, 1, 2}, "one call per object"},
      {withObjects(0), true, false, {}, "an empty list: no call"},
      {withObjects(2), true, true, {0, 1, 2}, "an object appended during the loop is visited"},
      {withObjects(3), false, false, {-1}, "per-object flag clear: one call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<int> calls;
    Estimator estimator(calls, c.perObject, c.appendOnce);
    Context data = c.data;
    estimator(data);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(data.findMember("objects@current_id"), nullptr);
    if (c.perObject && data.contains("objects")) {
      for (const Context& object : data["objects"]) EXPECT_TRUE(object.get<bool>("seen", false));
    }
  }
}

TEST(BaseEstimationModule, Refusals) {
  std::vector<int> calls;
  Estimator estimator(calls, true);
  Context scalarObjects{{"objects", 5}};
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { estimator(scalarObjects); }, "size() is not applicable for the scalar Context");
  Context scalar(7);
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { estimator(scalar); }, "contains() is not applicable for the called Context");
  EXPECT_TRUE(calls.empty());

  Estimator bare;
  Context data = withObjects(1);
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { bare(data); }, "the estimation module has no inference installed");
  EXPECT_EQ(data["objects"].size(), 1u);
}

// Marks each object it is called for and fails on the second.
class FailsOnSecond : public vud::modules::ProcessingBlock {
 public:
  void operator()(Context& data) override {
    const int id = data["objects@current_id"].get<int>();
    if (id == 1) throw std::runtime_error("second object failed");
    data["objects"][id]["seen"] = true;
  }
};

TEST(BaseEstimationModule, FailureKeepsEarlierEstimatesAndDropsTheWorkKey) {
  struct Failing : vud::modules::BaseEstimationModule {
    Failing() : BaseEstimationModule(Context()) { inference_ = std::make_unique<FailsOnSecond>(); }
  } estimator;
  Context data = withObjects(3);
  vud::testing::expectThrowText<std::runtime_error>([&] { estimator(data); },
                                                    "second object failed");
  Context expected = withObjects(3);
  expected["objects"][0]["seen"] = true;
  EXPECT_EQ(data, expected);
}

}  // namespace base_estimation_module_test
