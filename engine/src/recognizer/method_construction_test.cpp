// Building recognition methods from their configuration: the reference part
// set of the test engine root (engine/testing/make_recognizer_parts.py), its
// key blocks, the committed test configurations (conf/facerec/recognizer_*)
// and twins of METHOD9v1000 whose last networks come from the zoo of
// wrong-shaped networks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core/persistence.hpp>

#include "fitters/cnn_fitter.h"
#include "recognizer/cnn_recognizer.h"
#include "recognizer_parts_test.h"
#include "recognizer_zoo_hashes.h"
#include "util/cnn_loader.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::cnnrimpl::method_construction_test {

using util::CNNLoader;

using Nine = MethodRecognizer<MethodId::METHOD9v1000>;
using NineParts = MethodParts<MethodId::METHOD9v1000>;
using NineTemplate = method_catalogue::METHOD9v1000::Template;

// METHOD9v1000 with other last networks.
template <typename Large, typename Small>
using NineTwin = CNNRecognizer<NineTemplate, BufferedTemplatesIndex<NineTemplate, 200, 1000>,
                               NineParts::Front, Large, Small>;
template <typename T>
struct Tag {
  using type = T;
};
template <int part_index, int32_t hash>
using ZooNet = NnPart<part_index, hash, EmptyEncryptionKey, GPUParamsL<false, -1>>;

std::pair<uint32_t, std::string> errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const vud::utils::rassert::Error& e) {
    return {e.code, e.message};
  }
  return {0, "nothing thrown"};
}

// The users of every entry of a model cache.
template <typename Cache>
int64_t cacheUsers() {
  std::lock_guard<std::mutex> lock(Cache::cache_mutex);
  int64_t users = 0;
  for (const auto& node : Cache::cache) users += node.users;
  return users;
}

// The options of the cache entry that holds the loader's network.
vud::cnn::LoadCNNParams entryOptions(const CNNLoader& loader) {
  std::lock_guard<std::mutex> lock(CNNLoader::Cache::cache_mutex);
  for (const auto& node : CNNLoader::Cache::cache)
    if (node.object.get() == &loader.get()) return node.params.params;
  ADD_FAILURE() << "no cache entry holds the network";
  return {};
}

const std::string kRoc = "<roc>0 0 0.5 1 100 0.5 0.75 0.5 200 1 1 0</roc>\n";

// A configuration file in memory with the reader over it; `keys` is the
// body of the file.
class MemoryConfig {
 public:
  explicit MemoryConfig(const std::string& keys,
                        std::vector<std::pair<std::string, double>> overrides = {})
      : file_("<?xml version=\"1.0\"?>\n<opencv_storage>\n" + keys + "</opencv_storage>\n",
              cv::FileStorage::READ | cv::FileStorage::MEMORY),
        overrides_(std::move(overrides)) {
    for (const auto& [name, value] : overrides_) {
      names_.push_back(name.c_str());
      values_.push_back(value);
    }
    config_ = std::make_unique<OverriddenConfig>(file_, static_cast<int>(names_.size()),
                                                 names_.data(), values_.data());
  }
  const OverriddenConfig& operator*() const { return *config_; }

 private:
  cv::FileStorage file_;
  std::vector<std::pair<std::string, double>> overrides_;
  std::vector<const char*> names_;
  std::vector<double> values_;
  std::unique_ptr<OverriddenConfig> config_;
};

std::string partKey(int index, const std::string& value) {
  const std::string key = "part" + std::to_string(index);
  return "<" + key + ">" + value + "</" + key + ">\n";
}

constexpr Recognizer::Flags kProcessing{true, true, false, false};
constexpr Recognizer::Flags kLessMemory{true, true, false, true};
constexpr Recognizer::Flags kMatching{false, true, false, false};

class MethodConstructionTest : public engine_testing::RecognizerPartsTest {
 protected:
  // The body of a committed test configuration.
  std::string configuration(const std::string& file) const {
    std::ifstream in(root_ + "/conf/facerec/" + file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string open = "<opencv_storage>\n";
    const auto begin = text.find(open) + open.size();
    return text.substr(begin, text.rfind("</opencv_storage>") - begin);
  }

  // METHOD9v1000's front parts and the given last networks.
  static std::string nineWith(const std::string& part2, const std::string& part3) {
    return kRoc + partKey(0, "share/fitters/fda.model") +
           partKey(1, "share/facerec/method9v1000/part1.enc") + partKey(2, part2) +
           partKey(3, part3);
  }
};

const std::string kNineLarge = "share/facerec/method9v1000/part2.enc";
const std::string kNineSmall = "share/facerec/method9v1000/part3.enc";

TEST_F(MethodConstructionTest, FailuresNameTheirCheckAndGiveBackEveryCacheUser) {
  using Large = NineParts::LastNn;
  using Small = NineParts::LastNnSmall;
  struct Case {
    const char* why;
    std::function<void()> make;
    uint32_t code;
    std::string text;
  };
  const auto make = [this](auto tag, std::string keys, Recognizer::Flags flags = kProcessing) {
    using Method = typename decltype(tag)::type;
    return [this, keys, flags] { const Method made(*MemoryConfig(keys), sdk_, flags); };
  };
  const auto nine = [&](auto large, auto small, const std::string& part2,
                        const std::string& part3) {
    using Twin = NineTwin<typename decltype(large)::type, typename decltype(small)::type>;
    return make(Tag<Twin>{}, nineWith(part2, part3));
  };
  using RowsIn = ZooNet<2, recognizer_zoo::kZooRows2To512>;
  using SmallRowsIn = ZooNet<3, recognizer_zoo::kZooRows2To512>;
  const std::string no_part0 = kRoc + partKey(1, "share/facerec/method9v1000/part1.enc");
  const std::string gap = kRoc + partKey(0, "share/facerec/method6v5/part0.enc") +
                          partKey(1, "share/facerec/method6v5/part1.enc") +
                          partKey(3, "share/facerec/method6v5/part2.enc");
  const Case kCases[] = {
      {"no part0, a part1", make(Tag<Nine>{}, no_part0), 0x66ab405c,
       "Assertion 'parts.size() > 0' failed, error code: 0x66ab405c."},
      {"part3 without part2: never read, so part 2 is missing",
       make(Tag<MethodRecognizer<MethodId::METHOD6v5>>{}, gap), 0x84cf9cc6,
       "Assertion 'NnT::part_index < (int) parts.size()' failed, error code: 0x84cf9cc6."},
      {"no small network with a small feature",
       nine(Tag<Large>{}, Tag<void>{}, kNineLarge, kNineSmall), 0xca2be19a,
       "Assertion '(!!_last_nn_small) == ( (!!_last_nn) && (Template::SMALL_FEATURE_SIZE > 0) )' "
       "failed, error code: 0xca2be19a."},
      {"large input differs in rows only",
       nine(Tag<RowsIn>{}, Tag<Small>{}, "zoo/kZooRows2To512.model", kNineSmall), 0x4aa445b9,
       "Assertion '(!_last_nn) || _last_nn->get_cnn().input_size() == "
       "_main_cnn_runner.output_size()' failed, error code: 0x4aa445b9."},
      {"small input differs in rows only",
       nine(Tag<Large>{}, Tag<SmallRowsIn>{}, kNineLarge, "zoo/kZooRows2To512.model"), 0x90e7d808,
       "Assertion '(!_last_nn_small) || _last_nn_small->get_cnn().input_size() == "
       "_main_cnn_runner.output_size()' failed, error code: 0x90e7d808."},
      {"large channels: the small network in its place",
       nine(Tag<Small>{}, Tag<Small>{}, kNineLarge, kNineSmall), 0x85bca6e9,
       "Assertion 'output_size.channels == Template::FEATURE_SIZE' failed, error code: "
       "0x85bca6e9."},
      {"large rows 2, channels right",
       nine(Tag<ZooNet<2, recognizer_zoo::kZoo512Rows2>>{}, Tag<Small>{}, "zoo/kZoo512Rows2.model",
            kNineSmall),
       0x54db31f5, "Assertion 'output_size.rows == 1' failed, error code: 0x54db31f5."},
      {"large cols 2",
       nine(Tag<ZooNet<2, recognizer_zoo::kZoo512Cols2>>{}, Tag<Small>{}, "zoo/kZoo512Cols2.model",
            kNineSmall),
       0xae92dec8, "Assertion 'output_size.cols == 1' failed, error code: 0xae92dec8."},
      {"small channels: the large network in its place",
       nine(Tag<Large>{}, Tag<Large>{}, kNineLarge, kNineSmall), 0x41604394,
       "Assertion 'output_size_s.channels == Template::SMALL_FEATURE_SIZE' failed, error code: "
       "0x41604394."},
      {"small rows 2",
       nine(Tag<Large>{}, Tag<ZooNet<3, recognizer_zoo::kZoo32Rows2>>{}, kNineLarge,
            "zoo/kZoo32Rows2.model"),
       0xa5b3410f, "Assertion 'output_size_s.rows == 1' failed, error code: 0xa5b3410f."},
      {"small cols 2",
       nine(Tag<Large>{}, Tag<ZooNet<3, recognizer_zoo::kZoo32Cols2>>{}, kNineLarge,
            "zoo/kZoo32Cols2.model"),
       0x39111d0b, "Assertion 'output_size_s.cols == 1' failed, error code: 0x39111d0b."},
      {"no roc", make(Tag<Nine>{}, partKey(0, "x"), kMatching), 0x3e4d4fe3,
       "Assertion 'node.size() > 0' failed, error code: 0x3e4d4fe3."},
      {"num_threads 0 without processing",
       make(Tag<Nine>{}, kRoc + "<num_threads>0</num_threads>\n", kMatching), 0x4e38771c,
       "Assertion 'num_threads > 0' failed (num_threads must be a greater than 0 ), error code: "
       "0x4e38771c."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const int64_t networks = cacheUsers<CNNLoader::Cache>();
    const int64_t fitters = cacheUsers<vud::fitter::CNNFitter::Cache>();
    EXPECT_EQ(errorOf(c.make), std::make_pair(c.code, c.text));
    EXPECT_EQ(cacheUsers<CNNLoader::Cache>(), networks);
    EXPECT_EQ(cacheUsers<vud::fitter::CNNFitter::Cache>(), fitters);
  }
}

TEST_F(MethodConstructionTest, ThePartListEndsAtTheFirstMissingKey) {
  const std::string gap = kRoc + partKey(0, "share/facerec/method6/part0.enc") +
                          partKey(1, "share/facerec/method6/part0.enc") +
                          partKey(3, "no such file");
  const MethodRecognizer<MethodId::METHOD6v1> method(*MemoryConfig(gap), sdk_, kProcessing);
  ASSERT_EQ(method.mainCnnRunner().cnns.size(), 1u);
  EXPECT_TRUE(method.lastNn().empty());

  // METHOD7v1 loads no small network.
  const MethodRecognizer<MethodId::METHOD7v1> seven(
      *MemoryConfig(configuration("recognizer_method7.xml")), sdk_, kProcessing);
  EXPECT_EQ(seven.mainCnnRunner().cnns.size(), 6u);
  EXPECT_FALSE(seven.lastNn().empty());
  EXPECT_TRUE(seven.lastNnSmall().empty());
}

TEST_F(MethodConstructionTest, TheRootIsJoinedAsItIs) {
  const std::string keys = configuration("recognizer_method6.xml");
  const std::string root = link_.string();  // no trailing separator
  const auto [code, text] = errorOf(
      [&] { MethodRecognizer<MethodId::METHOD6v1>(*MemoryConfig(keys), root, kProcessing); });
  EXPECT_EQ(code, 0xb9e99f40u);
  EXPECT_NE(text.find(root + "share/facerec/method6/part0.enc"), std::string::npos) << text;
}

TEST_F(MethodConstructionTest, ScoreSettingsAndOverrides) {
  struct Case {
    const char* why;
    std::string keys;
    std::vector<std::pair<std::string, double>> overrides;
    bool custom;
    bool fit;
    bool compatible;
  };
  const std::string formula = "<score_formula>far</score_formula>\n";
  const Case kCases[] = {
      {"a custom formula leaves fit_score off",
       formula +
           "<use_custom_score_formula>1</use_custom_score_formula>\n<fit_score>1</fit_score>\n",
       {},
       true,
       false,
       false},
      {"0.9 reads as 0",
       "<use_custom_score_formula>0.9</use_custom_score_formula>\n<fit_score>1</fit_score>\n",
       {},
       false,
       true,
       false},
      {"an override beats the file",
       "<allow_loading_9vmask>0</allow_loading_9vmask>\n",
       {{"allow_loading_9vmask", 1}},
       false,
       false,
       true},
      {"an override of 0 beats the file too",
       "<allow_loading_9vmask>1</allow_loading_9vmask>\n",
       {{"allow_loading_9vmask", 0}},
       false,
       false,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const Nine method(*MemoryConfig(kRoc + c.keys, c.overrides), sdk_, kMatching);
    EXPECT_EQ(method.rocCurve().use_custom_score_formula, c.custom);
    EXPECT_EQ(method.rocCurve().fit_score, c.fit);
    EXPECT_EQ(method.allowsLoading9vmask(), c.compatible);
  }

  // Overrides reach numbers read through getInt and getDouble only.
  const std::string keys = configuration("recognizer_method9v1000.xml");
  const Nine plain(*MemoryConfig(keys), sdk_, kProcessing);
  const Nine overridden(*MemoryConfig(keys, {{"part0", 5}, {"score_formula", 1}, {"roc", 3}}), sdk_,
                        kProcessing);
  for (double distance : {0.0, 150.0, 650.0}) {
    const ROCCurvePoint a = plain.getROCCurvePointByDistanceThreshold(distance);
    const ROCCurvePoint b = overridden.getROCCurvePointByDistanceThreshold(distance);
    EXPECT_EQ(a.far, b.far);
    EXPECT_EQ(a.score, b.score);
  }
  EXPECT_EQ(&plain.lastNn()->get(), &overridden.lastNn()->get());
}

// The networks a METHOD9v1000 object holds: main, large, small.
std::vector<const vud::cnn::Module*> networksOf(const Nine& method) {
  return {&method.mainCnnRunner().cnn->get(), &method.lastNn()->get(),
          &method.lastNnSmall()->get()};
}

TEST_F(MethodConstructionTest, ObjectsShareCachedNetworksByTheirLoadOptions) {
  const std::string keys = configuration("recognizer_method9v1000.xml");
  const Nine first(*MemoryConfig(keys), sdk_, kProcessing);
  const Nine second(*MemoryConfig(keys), sdk_, kProcessing);
  const auto shared = networksOf(first);
  EXPECT_EQ(networksOf(second), shared);

  const Nine lean(*MemoryConfig(keys), sdk_, kLessMemory);
  for (std::size_t i = 0; i < shared.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(networksOf(lean)[i], shared[i]);
  }
  EXPECT_FALSE(entryOptions(*lean.lastNn()).allow_fast_convolution);
  EXPECT_TRUE(entryOptions(*first.lastNn()).allow_fast_convolution);
  EXPECT_EQ(networksOf(first), shared) << "the first two keep their entries";
  EXPECT_EQ(networksOf(second), shared);

  // With advanced multithreading on both sides each object's options have
  // their own id; the other spelling of the root keeps them away from the
  // entries above, which any options could share.
  const std::string own = keys + "<use_advanced_multithreading>1</use_advanced_multithreading>\n";
  const Nine third(*MemoryConfig(own), sdk_ + "./", kProcessing);
  const Nine fourth(*MemoryConfig(own), sdk_ + "./", kProcessing);
  for (std::size_t i = 0; i < shared.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(networksOf(fourth)[i], networksOf(third)[i]);
  }
}

TEST_F(MethodConstructionTest, AMethodWithoutAConfigurationNameConstructs) {
  std::string keys = kRoc + partKey(0, "share/fitters/fda.model");
  for (int i = 1; i <= 3; ++i)
    keys += partKey(i, "share/facerec/METHOD12v300/part" + std::to_string(i) + ".enc");
  const MethodRecognizer<MethodId::METHOD12v300> method(*MemoryConfig(keys), sdk_, kProcessing);
  EXPECT_EQ(method.getMethodName(), "Method_12.300");
  EXPECT_EQ(method.mainCnnRunner().output_size().channels, 128u);
  EXPECT_FALSE(method.lastNnSmall().empty());
}

// For the runs under the tsan preset.
class MethodThreadsConstruction : public MethodConstructionTest {};

TEST_F(MethodThreadsConstruction, ObjectsBuiltAtOnceShareOneEntryPerFile) {
  using Seven = MethodRecognizer<MethodId::METHOD7v6>;
  const std::string nine_keys = configuration("recognizer_method9v1000.xml");
  const std::string seven_keys = configuration("recognizer_method7v6.xml");
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<Nine>> nines(kThreads / 2);
  std::vector<std::unique_ptr<Seven>> sevens(kThreads / 2);
  std::mutex mutex;
  std::condition_variable start;
  bool go = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        start.wait(lock, [&] { return go; });
      }
      if (t % 2 == 0) {
        nines[t / 2] = std::make_unique<Nine>(*MemoryConfig(nine_keys), sdk_, kProcessing);
      } else {
        sevens[t / 2] = std::make_unique<Seven>(*MemoryConfig(seven_keys), sdk_, kProcessing);
      }
    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  start.notify_all();
  for (std::thread& thread : threads) thread.join();

  for (const auto& nine : nines) EXPECT_EQ(networksOf(*nine), networksOf(*nines[0]));
  for (const auto& seven : sevens) {
    EXPECT_EQ(&seven->lastNn()->get(), &sevens[0]->lastNn()->get());
    EXPECT_EQ(&seven->mainCnnRunner().cnns[0].cnn->get(),
              &sevens[0]->mainCnnRunner().cnns[0].cnn->get());
  }
  std::lock_guard<std::mutex> lock(CNNLoader::Cache::cache_mutex);
  std::map<std::string, int> entries;
  for (const auto& node : CNNLoader::Cache::cache) {
    if (node.params.cnn_path.rfind(sdk_, 0) == 0) ++entries[node.params.cnn_path];
  }
  EXPECT_EQ(entries.size(), 3u + 7u) << "METHOD9v1000's three networks, METHOD7v6's seven";
  for (const auto& [path, count] : entries) EXPECT_EQ(count, 1) << path;
}

}  // namespace deze::facerec::cnnrimpl::method_construction_test
