#include "util/load_cnn_params.h"

#include <gtest/gtest.h>

#include <opencv2/core/persistence.hpp>

#include <functional>
#include <string>
#include <vector>

#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace load_cnn_params_test {

using deze::facerec::OverriddenConfig;
using vud::cnn::LoadCNNParams;
using vud::cnn::utils::makeLoadCNNParams;

cv::FileStorage storage(const std::string& body) {
  return cv::FileStorage("%YAML:1.0\n---\n" + body,
                         cv::FileStorage::READ | cv::FileStorage::MEMORY);
}

struct Overrides {
  std::vector<const char*> names;
  std::vector<double> values;
};

LoadCNNParams make(const std::string& body, const Overrides& o = {}) {
  const cv::FileStorage file = storage(body);
  const OverriddenConfig config(file, static_cast<int>(o.names.size()),
                                o.names.empty() ? nullptr : o.names.data(),
                                o.values.empty() ? nullptr : o.values.data());
  return makeLoadCNNParams(config);
}

TEST(OverriddenConfigTest, OverridesNumbersOnly) {
  const cv::FileStorage file = storage("a: 1.5\nname: \"model.bin\"\nneg: -2.7\n");
  const std::vector<const char*> names = {"a", "b", "a", "name"};
  const std::vector<double> values = {4.0, 9.9, -2.7, 8.0};
  const OverriddenConfig config(file, 4, names.data(), values.data());
  EXPECT_EQ(config.getDouble("a"), -2.7);
  EXPECT_EQ(config.getInt("a"), -2);
  EXPECT_EQ(config.getInt("neg"), -2);
  EXPECT_EQ(config.getString("name"), "model.bin");
  EXPECT_EQ(config.getString("b"), "");
  EXPECT_FALSE(config.isEmpty("b"));
  EXPECT_TRUE(config.isEmpty("c"));
  EXPECT_EQ(config.getDouble("c"), 0);

  const OverriddenConfig plain(file, 0, nullptr, nullptr);
  EXPECT_EQ(plain.getDouble("a"), 1.5);
  EXPECT_EQ(plain.getInt("a"), 1);
  EXPECT_TRUE(plain.isEmpty("b"));
  EXPECT_FALSE(plain.isEmpty("name"));
  // A text read as a number is 0.
  EXPECT_EQ(plain.getDouble("name"), 0);
}

TEST(OverriddenConfigTest, RefusesPairsItCouldNotApply) {
  const cv::FileStorage file = storage("a: 1.5\n");
  const char* const one_null[] = {"a", nullptr};
  const double values[] = {1, 2};
  struct Case {
    int count;
    const char* const* names;
    const double* values;
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {-1, nullptr, nullptr, "Assertion 'overridden_count >= 0' failed, error code: 0x83bb2e68.",
       "a negative count"},
      {1, nullptr, values,
       "Assertion 'overridden_keys || overridden_count == 0' failed, "
       "error code: 0x0ab6f60e.",
       "no names for a count"},
      {1, one_null, nullptr,
       "Assertion 'overridden_values || overridden_count == 0' failed, "
       "error code: 0xae3dfb2f.",
       "no values for a count"},
      {2, one_null, values, "Assertion 'overridden_keys[i]' failed, error code: 0xa0514d3c.",
       "a null name is not skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      OverriddenConfig(file, c.count, c.names, c.values);
      ADD_FAILURE() << "accepted";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // A count that stops before a null name takes the pairs it covers.
  EXPECT_EQ(OverriddenConfig(file, 1, one_null, values).getDouble("a"), 1);
}

TEST(LoadCNNParamsTest, DefaultsWithoutKeys) {
  const LoadCNNParams defaults;
  const LoadCNNParams p = make("other: 1\n");
  EXPECT_EQ(p.num_threads, 1);
  EXPECT_EQ(p.inter_op_num_threads, 1);
  EXPECT_TRUE(p.no_advanced_multithreading);
  EXPECT_FALSE(p.use_cuda);
  EXPECT_EQ(p.gpu_index, 0);
  EXPECT_EQ(p.execution_mode, 0);
  EXPECT_EQ(p.path_to_lib_dir, "");
  EXPECT_EQ(p.gpu_backend, defaults.gpu_backend);
  EXPECT_EQ(p.cuda_mem_limit, defaults.cuda_mem_limit);
  EXPECT_GT(p.id, defaults.id);
  EXPECT_GT(make("").id, p.id);
}

TEST(LoadCNNParamsTest, RefusesThreadCountsBelowOneBeforeReadingOtherKeys) {
  const std::string text =
      "Assertion 'num_threads > 0' failed (num_threads must be a greater than 0 ), error code: "
      "0x4e38771c.";
  for (const auto& [body, o] : {std::pair<std::string, Overrides>{"num_threads: 0\n", {}},
                                {"num_threads: -2\n", {}},
                                {"num_threads: 4\n", {{"num_threads"}, {-0.5 - 1.6}}}}) {
    try {
      make(body, o);
      ADD_FAILURE() << body;
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, 0x4e38771cu);
      EXPECT_EQ(e.message, text);
    }
  }
}

TEST(LoadCNNParamsTest, ReadsEachKey) {
  struct Case {
    std::string body;
    Overrides o;
    int num_threads, inter_op, gpu_index, execution_mode;
    bool use_cuda, shared, legacy;
    std::string lib_dir;
  } cases[] = {
      {"num_threads: 3\ninter_op_num_threads: 0\n", {}, 3, 0, 0, 0, false, true, false, ""},
      {"gpu_index: 3\nuse_cuda: 0\n", {}, 1, 1, 0, 0, false, true, false, ""},
      {"gpu_index: 3\n", {}, 1, 1, 0, 0, false, true, false, ""},
      {"gpu_index: 3\nuse_cuda: 2\n", {}, 1, 1, 3, 0, true, true, false, ""},
      {"", {{"use_cuda", "gpu_index"}, {2.0, 3.9}}, 1, 1, 3, 0, true, true, false, ""},
      {"execution_mode: 5\n", {}, 1, 1, 0, 1, false, true, false, ""},
      {"use_advanced_multithreading: 1\nuse_legacy: 1\n", {}, 1, 1, 0, 0, false, false, true, ""},
      {"path_to_lib_dir: \"/opt/ort\"\n", {}, 1, 1, 0, 0, false, true, false, "/opt/ort"},
      {"", {{"path_to_lib_dir", "num_threads"}, {1.0, 2.0}}, 2, 1, 0, 0, false, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const LoadCNNParams p = make(c.body, c.o);
    EXPECT_EQ(p.num_threads, c.num_threads);
    EXPECT_EQ(p.inter_op_num_threads, c.inter_op);
    EXPECT_EQ(p.gpu_index, c.gpu_index);
    EXPECT_EQ(p.execution_mode, c.execution_mode);
    EXPECT_EQ(p.use_cuda, c.use_cuda);
    EXPECT_EQ(p.no_advanced_multithreading, c.shared);
    EXPECT_EQ(p.use_legacy, c.legacy);
    EXPECT_EQ(p.path_to_lib_dir, c.lib_dir);
  }
  // The file form reads the same keys with nothing overridden.
  const cv::FileStorage file = storage("num_threads: 2\nuse_advanced_multithreading: 1\n");
  const LoadCNNParams p = makeLoadCNNParams(file);
  EXPECT_EQ(p.num_threads, 2);
  EXPECT_FALSE(p.no_advanced_multithreading);
}

TEST(LoadCNNParamsTest, WhichLoadsMayShareOneNetwork) {
  using Change = std::function<void(LoadCNNParams&)>;
  struct Case {
    Change change;
    bool same;
    const char* why;
  };
  const Case cases[] = {
      {[](LoadCNNParams&) {}, true, "a copy"},
      {[](LoadCNNParams& p) { p.use_legacy = true; }, true, "use_legacy"},
      {[](LoadCNNParams& p) { p.cuda_arena_extend_strategy = 1; }, true, "the CUDA block"},
      {[](LoadCNNParams& p) { p.cuda_conv_algo_search = 2; }, true, "the CUDA block"},
      {[](LoadCNNParams& p) { p.cuda_copy_in_default_stream = 0; }, true, "the CUDA block"},
      {[](LoadCNNParams& p) { p.cuda_mem_limit = 1; }, true, "the CUDA block"},
      {[](LoadCNNParams& p) { p.variant_text = "x"; }, false, "variant_text"},
      {[](LoadCNNParams& p) { p.allow_fast_convolution = false; }, false, "fast convolution"},
      {[](LoadCNNParams& p) { p.num_threads = 2; }, false, "num_threads"},
      {[](LoadCNNParams& p) { p.detector_flag = true; }, false, "detector_flag"},
      {[](LoadCNNParams& p) { p.use_cuda = true; }, false, "use_cuda"},
      {[](LoadCNNParams& p) { p.reserved_flag = true; }, false, "reserved_flag"},
      {[](LoadCNNParams& p) { p.gpu_index = 1; }, false, "gpu_index"},
      {[](LoadCNNParams& p) { p.tflite_flag = false; }, false, "tflite_flag"},
      {[](LoadCNNParams& p) { p.reserved_flag2 = true; }, false, "reserved_flag2"},
      {[](LoadCNNParams& p) { p.gpu_backend = "cl"; }, false, "gpu_backend"},
      {[](LoadCNNParams& p) { p.path_to_lib_dir = "lib"; }, false, "path_to_lib_dir"},
      {[](LoadCNNParams& p) { p.execution_mode = 1; }, false, "execution_mode"},
      {[](LoadCNNParams& p) { p.inter_op_num_threads = 2; }, false, "inter_op_num_threads"},
      {[](LoadCNNParams& p) { p.set_id(); }, false, "another id"},
      {[](LoadCNNParams& p) {
         p.set_id();
         p.no_advanced_multithreading = true;
       },
       true, "another id, but this side shares"},
  };
  using vud::cnn::utils::sameLoadId;
  using vud::cnn::utils::sameLoadSettings;
  const LoadCNNParams base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LoadCNNParams changed = base;
    c.change(changed);
    EXPECT_EQ(sameLoadSettings(base, changed) && sameLoadId(base, changed), c.same);
    EXPECT_EQ(sameLoadSettings(changed, base) && sameLoadId(changed, base), c.same);
  }
  LoadCNNParams shared;
  shared.no_advanced_multithreading = true;
  EXPECT_TRUE(sameLoadId(base, shared)) << "the other side shares";
}

}  // namespace load_cnn_params_test
