/*
 * Runs the module template end to end on small ONNX models through Probe, whose hooks a test can
 * replace between calls on the same object. Each call takes a tree with "x" and "frame", and the
 * tests check what comes back: the results, the caller's own keys and the absence of the work key.
 * They also cover dynamic and fixed batches, a throw at each step, an array as input and a model
 * that needs a key. The values expected from the lookup model fit 100 + 10x, so 3 gives 130.
 */
#include "vud/modules/legacy_inference_module.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vud/modules/model_keys.h"
#include "vud/testing/context_text.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace legacy_inference_test {

using vud::data::context::v2::Context;

Context modelConfig(const std::string& model) {
  Context settings;
  settings["model_path"] = vud::testing::modelPath(model);
  settings["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
  return settings;
}

// A tensor of floats as the hooks hand it over.
std::shared_ptr<unsigned char> tensor(const std::vector<float>& values) {
  std::shared_ptr<unsigned char> bytes =
      vud::inference::allocateOutputBuffer(values.size() * sizeof(float));
  std::memcpy(bytes.get(), values.data(), values.size() * sizeof(float));
  return bytes;
}

// Hooks set by each test. The default ones pack "x" (a list of floats) as
// the only input and write the first output's values as "y" and its row
// count as "rows".
class Probe : public LegacyInferenceModule<Probe> {
 public:
  // Settings in `extra` replace those of the same name from modelConfig; the default, an empty
  // Context, adds none.
  explicit Probe(const std::string& model, const Context& extra = Context())
      : LegacyInferenceModule(withExtra(modelConfig(model), extra)) {}

  // Probe has no row of its own in the key table, so it borrows that of another class, whose block
  // is "uld_cnn_detector". The keyed test below must set the block under that name.
  static void getEncriptionKey(long& size, const unsigned char*& data, int variant) {
    model_keys::provide("UldCNNDetectorInference", size, data, variant);
  }

  void preprocess(Context& work) override {
    // A replaced hook does the whole job: the default packing of "x" does not run after it.
    if (before) return before(work);
    Context input;
    // The tree shares ownership of the tensor, which keeps it alive through the run after this
    // function returns.
    input["input_ptr"] = tensor(work["x"].get<std::vector<float>>());
    work["objects@input"].push_back(std::move(input));
  }

  void postprocess(std::shared_ptr<unsigned char> output, Context& work) override {
    if (after) return after(work);
    // The shape is read after the run, so with a dynamic batch it gives the rows of this call and
    // not those the model was loaded with.
    const auto shape = server().legacyAccessToInferSession()->getOutputShapes()[0];
    const auto count = vud::inference::elementCount(shape);
    const auto* values = reinterpret_cast<const float*>(output.get());
    // The values are copied out because `values` points into the output buffer, which the tree
    // does not keep.
    work["y"] = std::vector<float>(values, values + count);
    work["rows"] = shape[0];
  }

  std::function<void(Context&)> before;
  std::function<void(Context&)> after;

 private:
  static Context withExtra(Context settings, const Context& extra) {
    if (extra.isObject()) {
      for (const auto& [key, value] : extra.items()) settings[key] = value;
    }
    return settings;
  }
};

// "frame" stands for data the module knows nothing about; it has to come back unchanged.
Context data(std::vector<float> x) { return Context{{"x", std::move(x)}, {"frame", 7L}}; }

TEST(LegacyInferenceModule, CallerGetsItsTreeBackWithTheResults) {
  Probe lookup("lookup.onnx");
  Context d = data({3});
  lookup(d);
  EXPECT_EQ(d["y"].get<std::vector<float>>(), std::vector<float>{130});
  EXPECT_EQ(d["frame"].get<long>(), 7);
  EXPECT_EQ(d["x"].get<std::vector<float>>(), std::vector<float>{3});
  EXPECT_EQ(d.findMember("objects@input"), nullptr);
  // The four members are "x", "frame", "y" and "rows"; a fifth would be a work key left behind.
  EXPECT_EQ(d.size(), 4u);

  // A second element beyond the model's one input is ignored and erased.
  lookup.before = [](Context& work) {
    for (float x : {5.0f, 9.0f}) {
      Context input;
      input["input_ptr"] = tensor({x});
      work["objects@input"].push_back(std::move(input));
    }
  };
  Context two = data({0});
  lookup(two);
  // 150 comes from the first tensor, 5; neither the second, 9, nor the caller's "x" of 0 has a
  // part in it.
  EXPECT_EQ(two["y"].get<std::vector<float>>(), std::vector<float>{150});
  EXPECT_EQ(two.findMember("objects@input"), nullptr);
}

TEST(LegacyInferenceModule, BatchSizeChangesOnlyADynamicInput) {
  const auto batchOf = [](std::uint64_t batch, std::vector<float> x) {
    return [batch, x](Context& work) {
      Context input;
      input["input_ptr"] = tensor(x);
      input["batch_size"] = batch;
      work["objects@input"].push_back(std::move(input));
    };
  };
  Probe dynamic("lookup.onnx");
  // Four values with a batch of 4 make four rows of one value each, so one run answers all four
  // lookups.
  dynamic.before = batchOf(4, {1, 2, 3, 4});
  Context d = data({});
  dynamic(d);
  EXPECT_EQ(d["rows"].get<std::int64_t>(), 4);
  EXPECT_EQ(d["y"].get<std::vector<float>>(), (std::vector<float>{110, 120, 130, 140}));

  // two_outputs: fixed [1,10] -> y = 2x
  Probe fixed("two_outputs.onnx");
  // The buffer holds ten floats, just one row of the fixed shape. The batch of 4 must be ignored,
  // or the run would want 40.
  fixed.before = batchOf(4, std::vector<float>(10, 1.5f));
  Context f = data({});
  fixed(f);
  EXPECT_EQ(f["rows"].get<std::int64_t>(), 1);
  EXPECT_EQ(f["y"].get<std::vector<float>>(), std::vector<float>(10, 3.0f));
}

TEST(LegacyInferenceModule, FailuresGiveTheCallerItsTreeBack) {
  Probe lookup("lookup.onnx");
  struct Case {
    const char* name;
    std::function<void(Context&)> before;
    std::function<void(Context&)> after;
    std::string text;  // "" when only the throw matters
  };
  const auto one = [](Context input) {
    return [input](Context& work) { work["objects@input"].push_back(input); };
  };
  // The cases follow the order of a call: a missing or malformed work key, a bad member of an
  // input, a throwing postprocess and a run that fails on the value 99. A null `before` or `after`
  // selects Probe's default hook.
  const std::vector<Case> cases = {
      {"no objects@input", [](Context&) {}, nullptr, "map::at: no member \"objects@input\""},
      {"empty objects@input", [](Context& work) { work["objects@input"] = Context({}); }, nullptr,
       "objects@input holds 0 input(s), the model needs 1"},
      {"objects@input not an array", [](Context& work) { work["objects@input"] = 1; }, nullptr,
       "objects@input must be an array of the model's inputs"},
      {"no input_ptr", one(Context{{"other", 1}}), nullptr, "map::at: no member \"input_ptr\""},
      {"input_ptr of another type", one(Context{{"input_ptr", std::vector<float>{1}}}), nullptr,
       ""},
      {"batch_size of another integer type",
       one(Context{{"input_ptr", tensor({1})}, {"batch_size", std::int64_t{1}}}), nullptr, ""},
      {"postprocess", nullptr,
       [](Context& work) {
         work["written before the failure"] = true;
         throw std::runtime_error("decoding failed");
       },
       "decoding failed"},
      {"session", one(Context{{"input_ptr", tensor({99})}}), nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One module serves all the cases, so each failure must also leave it fit for the next one.
    lookup.before = c.before;
    lookup.after = c.after;
    Context d = data({2});
    try {
      lookup(d);
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& e) {
      if (!c.text.empty()) {
        EXPECT_EQ(std::string(e.what()), c.text);
      }
    }
    // The caller's own keys, and what a hook wrote before failing, without
    // the work key.
    Context expected = data({2});
    // Only the postprocess case sets `after`, and its hook writes this key just before it throws.
    // What a hook wrote stays in the returned tree.
    if (c.after) expected["written before the failure"] = true;
    EXPECT_EQ(d, expected) << vud::testing::show(d);
  }
  // Still serving after every failure.
  lookup.before = nullptr;
  lookup.after = nullptr;
  Context d = data({1});
  lookup(d);
  EXPECT_EQ(d["y"].get<std::vector<float>>(), std::vector<float>{110});
}

TEST(LegacyInferenceModule, ArrayIsRefusedUntouched) {
  Probe lookup("lookup.onnx");
  Context array{data({1}), data({2})};
  // The refusal comes from the input conversion, before the try block of the call, so nothing has
  // been moved and there is nothing to give back.
  vud::testing::expectThrowText<std::runtime_error>([&] { lookup(array); },
                                                    "multiple input is not supported");
  EXPECT_EQ(array, (Context{data({1}), data({2})}));
}

TEST(LegacyInferenceModule, ModelLoadsThroughTheKeyAccessor) {
  model_keys::Block block{};
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<unsigned char>((i * 37 + 11) % 256);
  // With no block in the table yet, the constructor itself must fail, which shows that the model
  // really needs the key.
  EXPECT_THROW(Probe("lookup.onnx.block"), std::exception);
  model_keys::setBlock("uld_cnn_detector", block);
  Probe keyed("lookup.onnx.block");
  // The table is emptied before the first call: the key is needed while the model loads, not when
  // it runs. It also leaves no block behind for other tests.
  model_keys::clear();
  Context d = data({4});
  keyed(d);
  EXPECT_EQ(d["y"].get<std::vector<float>>(), std::vector<float>{140});
  vud::testing::expectThrowText<std::runtime_error>([] { Probe("missing.onnx"); },
                                                    "model file not found");
}

}  // namespace legacy_inference_test
}  // namespace vud::modules
