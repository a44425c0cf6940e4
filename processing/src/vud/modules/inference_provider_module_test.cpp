#include "vud/modules/inference_provider_module.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"
#include "vud/utils/thread_pool.h"

namespace vud::modules {
namespace {

using vud::data::context::v2::Context;

// The lookup model: y = 100 + 10 * x for x in 0..15.
Context lookupConfig() {
  Context settings;
  settings["model_path"] = vud::testing::modelPath("lookup.onnx");
  settings["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
  settings["key_len"] = std::int64_t{0};
  return settings;
}

// A member over the lookup model. Items: "value"; results: "y". An item
// with "refuse" fails its preprocessing with that text; a module with a
// gate holds every preprocessing until the gate opens.
class LookupModule : public InferenceProviderModule<LookupModule> {
 public:
  explicit LookupModule(std::shared_ptr<vud::inference::ProcessingServer> server = nullptr)
      : InferenceProviderModule(lookupConfig(), std::move(server), nullptr,
                                std::make_shared<MultiInputAdapter>()) {}

  ~LookupModule() override { waitIdle(); }

  static void getEncriptionKey(long&, const unsigned char*&, int) {}

  void start(Context& work) override { submitAll(work); }
  void waitFinish(Context& work) override { collectAll(work); }

  void preprocessSingle(Context& input, Context& processed) override {
    ++preprocessed;
    if (gate != nullptr) {
      entered.set_value();
      gate->wait();
    }
    if (const Context* refuse = input.findMember("refuse")) throw std::runtime_error(refuse->get<std::string>());
    processed["tensor"] = std::vector<float>{static_cast<float>(input["value"].get<std::int64_t>())};
  }
  const unsigned char* getProcessedDataPtr(Context& processed) override {
    return reinterpret_cast<const unsigned char*>(processed["tensor"].as<std::vector<float>>().data());
  }
  void postprocessSingle(std::shared_ptr<unsigned char> output, Context& input, Context&,
                         std::int64_t index) override {
    input["y"] = static_cast<double>(reinterpret_cast<const float*>(output.get())[index]);
  }

  std::atomic<int> preprocessed{0};
  std::shared_future<void>* gate = nullptr;
  std::promise<void> entered;
};

Context item(std::int64_t value) { return Context{{"value", value}}; }

TEST(InferenceProviderModule, GivesBackTheCallersShapeWithResults) {
  LookupModule module;
  Context one = item(2);
  module(one);
  ASSERT_TRUE(one.isObject());
  EXPECT_EQ(one["y"].get<double>(), 120.0);

  Context three;
  for (std::int64_t v : {5, 0, 15}) three.push_back(item(v));
  module(three);
  ASSERT_TRUE(three.isArray());
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0]["y"].get<double>(), 150.0);
  EXPECT_EQ(three[1]["y"].get<double>(), 100.0);
  EXPECT_EQ(three[2]["y"].get<double>(), 250.0);
  EXPECT_EQ(three[2]["value"].get<std::int64_t>(), 15);

  const int before = module.preprocessed;
  Context none;
  none.reserve(0);
  module(none);
  EXPECT_TRUE(none.isArray());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(module.preprocessed, before);
}

TEST(InferenceProviderModule, MovesTheTreeWithoutCopying) {
  LookupModule module;
  cv::Mat image(32, 32, CV_8UC3, cv::Scalar(1, 2, 3));
  const unsigned char* pixels = image.data;
  Context data = item(1);
  data["image"] = std::move(image);
  module(data);
  EXPECT_EQ(data["image"].as<cv::Mat>().data, pixels);
  EXPECT_EQ(data["y"].get<double>(), 110.0);
}

TEST(InferenceProviderModule, FailingItemLeavesTheCallAndTheModuleFree) {
  auto module = std::make_unique<LookupModule>();
  Context data = item(1);
  data["refuse"] = std::string("item refused");
  EXPECT_EQ(vud::testing::runtimeErrorOf([&] { (*module)(data); }), "item refused");
  // A call that failed is over: destruction must not wait for it.
  module.reset();
}

TEST(InferenceProviderModule, DestructorWaitsForTheRunningCall) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  auto module = std::make_unique<LookupModule>();
  module->gate = &gate;
  std::atomic<bool> destroyed{false};
  Context data = item(3);

  std::thread caller([&] { (*module)(data); });
  module->entered.get_future().wait();
  std::thread destroyer([&] {
    module.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed);
  open.set_value();
  caller.join();
  destroyer.join();
  EXPECT_TRUE(destroyed);
  // The call ran to its end on the member's own callbacks.
  EXPECT_EQ(data["y"].get<double>(), 130.0);
}

TEST(InferenceProviderModule, SharedBatchingServerRoutesEveryItemAndFailure) {
  Context settings = lookupConfig();
  settings["batch_size"] = std::int64_t{4};
  settings["batch_timeout"] = std::int64_t{20};
  auto pipe = std::make_shared<vud::utils::ExecutionPipe>(2, 1, 2, 16);
  auto server = vud::inference::ProcessingServer::make_shared<LookupModule>(settings, pipe, nullptr);
  LookupModule first(server);
  LookupModule second(server);

  for (int round = 0; round < 5; ++round) {
    Context a;
    for (std::int64_t v : {1, 2, 3, 4, 5}) a.push_back(item(v));
    Context b;
    for (std::int64_t v : {9, 8, 7}) b.push_back(item(v));
    b[1]["refuse"] = std::string("second module's item refused");
    std::string secondError;
    std::thread other([&] { secondError = vud::testing::runtimeErrorOf([&] { second(b); }); });
    first(a);
    other.join();
    ASSERT_EQ(a.size(), 5u);
    for (long i = 0; i < 5; ++i) {
      EXPECT_EQ(a[i]["y"].get<double>(), 100.0 + 10.0 * static_cast<double>(i + 1));
    }
    EXPECT_EQ(secondError, "second module's item refused");

    Context c;
    for (std::int64_t v : {9, 8}) c.push_back(item(v));
    second(c);
    EXPECT_EQ(c[0]["y"].get<double>(), 190.0);
    EXPECT_EQ(c[1]["y"].get<double>(), 180.0);
  }
}

TEST(InferenceProviderModule, MemberWithoutHooksReturnsTheValueUnchanged) {
  struct Bare : InferenceProviderModule<Bare> {
    Bare() : InferenceProviderModule(lookupConfig(), nullptr, nullptr, std::make_shared<MultiInputAdapter>()) {}
    static void getEncriptionKey(long&, const unsigned char*&, int) {}
  } bare;
  Context data = item(4);
  bare(data);
  EXPECT_EQ(data, item(4));
}

TEST(InputAdapters, MoveThereAndBack) {
  DefaultInputAdapter single;
  Context array;
  array.push_back(item(1));
  Context work;
  vud::testing::expectThrowText<std::runtime_error>([&] { single.convertInput(array, work); },
                                                    "multiple input is not supported");
  EXPECT_EQ(array.size(), 1u);
  Context wrapped;
  wrapped["inner"] = Context(Context::Holder::adopt(new Context::AnyContextBase<Context>(Context{item(1), item(2)})));
  vud::testing::expectThrowText<std::runtime_error>([&] { single.convertInput(wrapped["inner"], work); },
                                                    "multiple input is not supported");
  EXPECT_EQ(wrapped["inner"].size(), 2u);
  Context map = item(1);
  single.convertInput(map, work);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(work, item(1));

  MultiInputAdapter multi;
  Context empty;
  Context multiWork;
  multi.convertInput(empty, multiWork);
  EXPECT_EQ(multiWork["input_type"].get<std::string>(), "single");
  EXPECT_EQ(multiWork["input"].size(), 1u);
  Context back;
  multi.convertOutput(multiWork, back);
  EXPECT_TRUE(back.empty());

  Context three{item(1), item(2), item(3)};
  Context work3;
  multi.convertInput(three, work3);
  EXPECT_TRUE(three.empty());
  EXPECT_EQ(work3["input_type"].get<std::string>(), "multiple");
  work3["input"][2]["y"] = 1.0;
  multi.convertOutput(work3, three);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2]["y"].get<double>(), 1.0);

  for (const char* type : {"Multiple", ""}) {
    Context odd;
    odd["input"] = Context{item(7), item(8)};
    if (*type != 0) odd["input_type"] = std::string(type);
    Context out;
    multi.convertOutput(odd, out);
    EXPECT_EQ(out, item(7)) << type;
  }
}

}  // namespace
}  // namespace vud::modules
