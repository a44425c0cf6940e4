// The network loader over real containers: plain and enciphered copies of a
// small network, and the ULD face detector wrapped as an embedded ONNX model.
#include "util/cnn_loader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cnn/cache_keep_mechanics.h"
#include "cnn/data.h"
#include "engine_test_files.h"
#include "keep_switch_stress.h"
#include "vud/testing/test_models.h"

namespace cnn_loader_test {

using deze::facerec::util::CNNLoader;
using vud::cnn::Data;
using vud::cnn::FloatsAllocator;
using vud::cnn::LoadCNNParams;
using vud::cnn::Module;
using vud::utils::CacheKeepMechanics;
using vud::utils::rassert::Error;

// The key the build enciphers the keyed test network with.
const unsigned char kTestKey[] = "loader-cache-test-key-0123456789";
// The array ends with a zero that is not part of the key: 33 bytes of storage, 32 of key.
constexpr uint64_t kTestKeyLength = sizeof(kTestKey) - 1;
const unsigned char kOtherKey[] = "another-key";

// VUD_ENGINE_TEST_MODELS must be set, as a std::string cannot be made from the null pointer getenv
// gives for a missing variable.
std::string fixture(const std::string& name) {
  return std::string(std::getenv("VUD_ENGINE_TEST_MODELS")) + "/util/" + name;
}

// Each call makes a separate settings object. Two results of settings(false) therefore do not
// share a network although their values are equal; a test that needs sharing without the flag must
// pass one object twice.
LoadCNNParams settings(bool shareable) {
  LoadCNNParams p;
  p.no_advanced_multithreading = shareable;
  return p;
}

// Catches only the library's Error; another exception type escapes and fails the test. Code 0
// stands for an action that threw nothing. A loader built as a temporary inside the action is gone
// before this returns, so it leaves no user counted.
std::pair<uint32_t, std::string> errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return {e.code, e.message};
  }
  return {0, "nothing thrown"};
}

// The input repeats every 7 values, so a seed of 0.25 gives -1.0, -0.75 and so on up to 0.5, then
// starts again. The output is copied into a vector because the Data and its allocator end with
// this call.
std::vector<float> run(const Module& network, float seed) {
  Data input;
  input.resize(network.input_size(), nullptr);
  for (uint64_t i = 0; i < network.input_size().total(); ++i)
    input.ptr()[i] = seed * static_cast<float>(i % 7) - 1.0f;
  Data output;
  FloatsAllocator allocator;
  network.forward(input, output, &allocator);
  return std::vector<float>(output.ptr(), output.ptr() + output.size().total());
}

class CNNLoaderTest : public engine_testing::TempDirTest {
 protected:
  // The keep switch is shared by the whole process. Left on by an earlier test, it would hold idle
  // networks and upset the object flags the tests expect.
  void SetUp() override {
    TempDirTest::SetUp();
    CacheKeepMechanics::disableCacheKeep();
  }
  void TearDown() override {
    CacheKeepMechanics::disableCacheKeep();
    TempDirTest::TearDown();
  }

  // A copy of the plain network under a path no other test uses, so that
  // the process-wide cache starts without it.
  std::string copyPlain(const std::string& name) {
    std::filesystem::copy_file(fixture("plain.model"), path(name));
    return path(name);
  }

  // Counts the entries of all tests run so far in this process, since entries outlive their
  // loaders. Compare it only with a value taken earlier in the same test.
  static size_t entries() {
    std::lock_guard<std::mutex> lock(CNNLoader::Cache::cache_mutex);
    return CNNLoader::Cache::cache.size();
  }
  // Entries of a path: (holding an object, users) of each.
  static std::vector<std::pair<bool, int>> entriesOf(const std::string& where) {
    std::lock_guard<std::mutex> lock(CNNLoader::Cache::cache_mutex);
    std::vector<std::pair<bool, int>> found;
    // Compares the path text and not Params, whose == throws when the path was stored with another
    // key. No loader may be made or destroyed in this loop, as both take the same non-recursive
    // mutex.
    for (const auto& node : CNNLoader::Cache::cache)
      if (node.params.cnn_path == where) found.emplace_back(node.object != nullptr, node.users);
    return found;
  }
};

TEST_F(CNNLoaderTest, OneSettingsObjectSharesOneNetworkReadOnce) {
  const std::string model = copyPlain("a.model");
  // With the flag off, sharing rests on both loaders getting this very object.
  const LoadCNNParams p = settings(false);
  CNNLoader first(model, p, 0, nullptr);
  // With the file gone the second loader can succeed only from the cache.
  std::filesystem::remove(model);
  CNNLoader second(model, p, 0, nullptr);
  EXPECT_EQ(&first.get(), &second.get());
  EXPECT_EQ(entriesOf(model), (std::vector<std::pair<bool, int>>{{true, 2}}));
}

TEST_F(CNNLoaderTest, SeparateSettingsShareWhenEitherSideAllowsIt) {
  struct Case {
    bool first, second, shared;
  } cases[] = {{true, true, true}, {true, false, true}, {false, true, true}, {false, false, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // Each case gets its own file, 0.model to 3.model, so no case can match an entry left by the
    // one before.
    const std::string model = copyPlain(std::to_string(n++) + ".model");
    // Both loaders get settings objects of their own. With the flag off on both sides the second
    // matches nothing and appends another entry, hence two entries for the path; one flag on
    // either side is enough for a single entry.
    CNNLoader a(model, settings(c.first), 0, nullptr);
    CNNLoader b(model, settings(c.second), 0, nullptr);
    EXPECT_EQ(&a.get() == &b.get(), c.shared);
    EXPECT_EQ(entriesOf(model).size(), c.shared ? 1u : 2u);
  }
}

TEST_F(CNNLoaderTest, LegacyAndCudaProviderSettingsDoNotSplitTheCache) {
  const std::string model = copyPlain("a.model");
  LoadCNNParams first = settings(true);
  CNNLoader a(model, first, 0, nullptr);
  // Every change is made to fresh settings, so each field is tried alone. The first loader lives
  // through the loop, so a match must return its network.
  for (auto change : std::vector<std::function<void(LoadCNNParams&)>>{
           [](LoadCNNParams& p) { p.use_legacy = true; },
           [](LoadCNNParams& p) { p.cuda_arena_extend_strategy = 1; },
           [](LoadCNNParams& p) { p.cuda_conv_algo_search = 2; },
           [](LoadCNNParams& p) { p.cuda_copy_in_default_stream = 0; },
           [](LoadCNNParams& p) { p.cuda_mem_limit = 1; }}) {
    LoadCNNParams p = settings(true);
    change(p);
    CNNLoader b(model, p, 0, nullptr);
    EXPECT_EQ(&a.get(), &b.get());
  }
  {
    std::lock_guard<std::mutex> lock(CNNLoader::Cache::cache_mutex);
    // An entry keeps the settings of the loader that created it. The later match with use_legacy
    // set takes the network but does not alter what is stored. The enclosing block gives the lock
    // back before the next loader, whose constructor needs it.
    for (const auto& node : CNNLoader::Cache::cache)
      if (node.params.cnn_path == model) {
        EXPECT_FALSE(node.params.params.use_legacy);
      }
  }
  // A compared setting does split it.
  LoadCNNParams threads = settings(true);
  threads.num_threads = 2;
  CNNLoader c(model, threads, 0, nullptr);
  EXPECT_NE(&a.get(), &c.get());
}

TEST_F(CNNLoaderTest, OneFileIsAlwaysReadWithOneKey) {
  const std::string model = copyPlain("a.model");
  const LoadCNNParams p = settings(true);
  CNNLoader plain(model, p, 0, nullptr);
  const size_t before = entries();
  const std::string text =
      "Assertion '(b.cnn_path != a.cnn_path) || (b.key_data == a.key_data && b.key_data_len == "
      "a.key_data_len)' failed, error code: 0x81c86175.";
  LoadCNNParams other = settings(false);
  other.num_threads = 3;  // refused even with other settings
  // The comparison throws during the search for an entry, before one could be appended, so the
  // count taken above must still hold.
  EXPECT_EQ(errorOf([&] { CNNLoader(model, p, kTestKeyLength, kTestKey); }),
            std::make_pair(0x81c86175u, text));
  EXPECT_EQ(errorOf([&] { CNNLoader(model, other, kTestKeyLength, kTestKey); }),
            std::make_pair(0x81c86175u, text));
  EXPECT_EQ(entries(), before);

  // This path is not private to the test, so it must be asked with kTestKey at its one address and
  // full length wherever it is loaded successfully.
  const std::string keyed = fixture("keyed.model");
  CNNLoader k(keyed, p, kTestKeyLength, kTestKey);
  // Same address but 31 bytes instead of 32: the length alone is enough for a refusal.
  EXPECT_EQ(errorOf([&] { CNNLoader(keyed, p, kTestKeyLength - 1, kTestKey); }).first, 0x81c86175u);
  EXPECT_EQ(errorOf([&] { CNNLoader(keyed, p, sizeof(kOtherKey) - 1, kOtherKey); }).first,
            0x81c86175u);
  // The refused loaders never reached the step that counts a user, so the plain one is still the
  // only user.
  EXPECT_EQ(entriesOf(model), (std::vector<std::pair<bool, int>>{{true, 1}}));
}

TEST_F(CNNLoaderTest, KeyLengthAndAddressMustAgree) {
  const std::string model = copyPlain("a.model");
  const size_t before = entries();
  // The two pairs break the rule from either side: a length without a key, and a key without a
  // length. The bindings are captured by explicit initialisers because C++17 does not let a lambda
  // capture structured bindings by name.
  for (const auto& [length, key] : {std::pair<uint64_t, const unsigned char*>{16, nullptr},
                                    {0, kTestKey}})
    EXPECT_EQ(errorOf([&, length = length, key = key] { CNNLoader(model, settings(true), length, key); }),
              std::make_pair(0x8a45450bu,
                             std::string("Assertion '(key_data_len == 0) == (key_data == NULL)' "
                                         "failed, error code: 0x8a45450b.")));
  EXPECT_EQ(entries(), before);
}

TEST_F(CNNLoaderTest, LastLoaderFreesTheNetworkUnlessKeepingIsOn) {
  const std::string model = copyPlain("a.model");
  const LoadCNNParams p = settings(true);
  { CNNLoader a(model, p, 0, nullptr); }
  // The last loader drops the object but leaves the entry, now empty and without users; the next
  // load fills it again.
  EXPECT_EQ(entriesOf(model), (std::vector<std::pair<bool, int>>{{false, 0}}));

  CacheKeepMechanics::enableCacheKeep();
  { CNNLoader b(model, p, 0, nullptr); }
  EXPECT_EQ(entriesOf(model), (std::vector<std::pair<bool, int>>{{true, 0}}));
  std::filesystem::remove(model);
  {
    // From the cache, without a read.
    CNNLoader c(model, p, 0, nullptr);
    EXPECT_EQ(entriesOf(model), (std::vector<std::pair<bool, int>>{{true, 1}}));
    // Switching off prunes only entries without users, so this one keeps its network until its
    // loader goes. That loader's destructor then finds the switch off and drops the object itself.
    CacheKeepMechanics::disableCacheKeep();
    EXPECT_EQ(entriesOf(model), (std::vector<std::pair<bool, int>>{{true, 1}}));
  }
  EXPECT_EQ(entriesOf(model), (std::vector<std::pair<bool, int>>{{false, 0}}));
  // Gone: the next loader reads the file again.
  EXPECT_EQ(errorOf([&] { CNNLoader(model, p, 0, nullptr); }).first, 0xb9e99f40u);

  // The failed load just above erased the entry, so the next loader creates a new one. Here nobody
  // uses the network when the switch goes off, so the pruning drops it and not a destructor.
  CacheKeepMechanics::enableCacheKeep();
  std::filesystem::copy_file(fixture("plain.model"), model);
  { CNNLoader d(model, p, 0, nullptr); }
  CacheKeepMechanics::disableCacheKeep();
  EXPECT_EQ(entriesOf(model), (std::vector<std::pair<bool, int>>{{false, 0}}));
}

TEST_F(CNNLoaderTest, MissingOrBrokenFileFailsAndIsRetried) {
  const std::string model = path("late.model");
  const std::string text =
      "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the "
      "file: " + model + ". System error description: " + std::strerror(ENOENT) +
      ". \"Model loading error. If you are using a CUDA/AVX2: make sure the `Accelerated Models` "
      "component was selected when installing the distribution. Alternatively, you can "
      "re-download or reinstall Ruzode.\") Error code: 0xb9e99f40.";
  EXPECT_EQ(errorOf([&] { CNNLoader(model, settings(true), 0, nullptr); }),
            std::make_pair(0xb9e99f40u, text));
  // The expected text is built with strerror as well, so this makes sure that it really holds the
  // missing-file description.
  EXPECT_NE(text.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(entriesOf(model), (std::vector<std::pair<bool, int>>{}));

  // A file the reader refuses fails with the reader's error, also leaving
  // no entry.
  writeFile("late.model", {1, 2, 3, 4, 5, 6, 7, 8});
  // Only the type is checked, as code and text belong to the reader.
  EXPECT_THROW(CNNLoader(model, settings(true), 0, nullptr), Error);
  EXPECT_EQ(entriesOf(model), (std::vector<std::pair<bool, int>>{}));

  // copy_file fails when its target exists, so the broken file has to go first.
  std::filesystem::remove(model);
  std::filesystem::copy_file(fixture("plain.model"), model);
  CNNLoader now(model, settings(true), 0, nullptr);
  EXPECT_EQ(entriesOf(model), (std::vector<std::pair<bool, int>>{{true, 1}}));
}

// A damaged model names its file: the reader's own text says only what
// broke. Its code stays the reader's.
TEST_F(CNNLoaderTest, ADamagedFileIsNamedInItsFailure) {
  const std::string whole = fixture("plain.model");
  // Signed, so that half of it can be added to an iterator below.
  const auto size = static_cast<std::ptrdiff_t>(std::filesystem::file_size(whole));
  std::ifstream in(whole, std::ios::binary);
  const engine_testing::Bytes plain((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
  struct Case {
    engine_testing::Bytes bytes;
    std::string reader;  // the start of the reader's own text
    uint32_t code;       // 0: any
    const char* why;
  };
  // The first case ends with a length of 1000 and no bytes after it, so the reader is asked for
  // more than remains. An empty reader text leaves just the path prefix to check, and code 0 skips
  // the code check.
  const Case kCases[] = {
      {engine_testing::ByteWriter().module(0xD018D278u, {3, 4, 5}, {1, 1, 2}).i32(1000).bytes,
       "Assertion 'length <= stream.remaining()' failed", 0x3b0e7d02u,
       "an embedded model longer than the file"},
      {engine_testing::Bytes(plain.begin(), plain.begin() + size / 2), "", 0, "cut in half"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "", 0, "not a model"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // One name serves all cases: a failed load leaves no entry, so the next case reads its own
    // bytes.
    const std::string model = writeFile("damaged.model", c.bytes);
    const std::string named = "the model file '" + model + "' does not load: " + c.reader;
    // The load through the cache and the direct load by path must name the file in the same way.
    for (const auto& load : std::vector<std::function<void()>>{
             [&] { CNNLoader(model, settings(true), 0, nullptr); },
             [&] { vud::cnn::loadCNN(model, settings(true)); }}) {
      const auto [code, message] = errorOf(load);
      // rfind with position 0 can match only at the start, so this tests for a prefix; what the
      // reader adds after it is free.
      EXPECT_EQ(message.rfind(named, 0), 0u) << message;
      if (c.code != 0) {
        EXPECT_EQ(code, c.code);
      }
    }
    std::filesystem::remove(model);
  }
}

TEST_F(CNNLoaderTest, AWrongKeyIsRefusedWithoutTheReadersTextAndTheRightOneThenLoads) {
  const std::string keyed = path("keyed.model");
  // A private copy is needed: the shared fixture may already have an entry made with kTestKey, and
  // any other key address would then be refused with 0x81c86175 before a read.
  std::filesystem::copy_file(fixture("keyed.model"), keyed);
  const std::string refused = "Error 'the model file '" + keyed +
                              "' does not read with the model key given for it: a wrong key or "
                              "a damaged file', error code: 0x35a83347.";
  // The first bytes of the other key deciphered the file, then the test's
  // own key at a second address, as a key table reloaded after the mistake
  // holds it.
  unsigned char wrong[kTestKeyLength];
  std::memcpy(wrong, kTestKey, kTestKeyLength);
  // One flipped bit gives a key of the right length that differs as little as possible.
  wrong[0] ^= 1;
  // This path is asked with three key addresses in turn. Each attempt gets as far as reading only
  // because the failed one before it left no entry; otherwise the code would be 0x81c86175. The
  // whole message is compared, so any text added from the reader would show.
  EXPECT_EQ(errorOf([&] { CNNLoader(keyed, settings(true), kTestKeyLength, wrong); }),
            std::make_pair(0x35a83347u, refused));
  EXPECT_EQ(errorOf([&] { CNNLoader(keyed, settings(true), sizeof(kOtherKey) - 1, kOtherKey); }),
            std::make_pair(0x35a83347u, refused));
  EXPECT_EQ(entriesOf(keyed), (std::vector<std::pair<bool, int>>{}));

  std::vector<unsigned char> mended(kTestKey, kTestKey + kTestKeyLength);
  CNNLoader now(keyed, settings(true), kTestKeyLength, mended.data());
  EXPECT_EQ(entriesOf(keyed), (std::vector<std::pair<bool, int>>{{true, 1}}));
  CNNLoader plain(fixture("plain.model"), settings(true), 0, nullptr);
  // Equal hashes tie the deciphered network to the plain one, beyond the mere fact that it loaded.
  EXPECT_EQ(now.get().mini_hash(), plain.get().mini_hash());
}

TEST_F(CNNLoaderTest, KeyedContainerRunsLikeThePlainOne) {
  CNNLoader plain(fixture("plain.model"), settings(true), 0, nullptr);
  CNNLoader keyed(fixture("keyed.model"), settings(true), kTestKeyLength, kTestKey);
  // The paths differ, so these are two entries with a network each, and the comparisons below are
  // not of one object with itself.
  EXPECT_NE(&plain.get(), &keyed.get());
  EXPECT_EQ(plain.get().mini_hash(), keyed.get().mini_hash());
  for (float seed : {0.25f, -1.5f}) {
    const std::vector<float> expected = run(plain.get(), seed);
    // Two empty outputs would compare equal and prove nothing.
    ASSERT_FALSE(expected.empty());
    // No tolerance: the same network on the same input must give identical floats.
    EXPECT_EQ(run(keyed.get(), seed), expected);
  }
}

TEST_F(CNNLoaderTest, EmbeddedOnnxNetworkIsShared) {
  const std::string onnx = vud::testing::uldModelPath("uld_320x240.onnx");
  if (onnx.empty()) GTEST_SKIP() << "no ULD model";
  const std::string description = path("uld.json");
  // The stream is a temporary, closed at the end of this statement, so the description is complete
  // on disk before the writer command reads it.
  std::ofstream(description) << R"({"network": {"class": "AdapterONNX", "input": [3, 240, 320], )"
                             << R"("output": [6, 1, 4420], "model": ")" << onnx << "\"}}";
  const std::string model = path("uld.model");
  // The paths stand in single quotes for the shell, so none of them may contain one.
  const std::string command = std::string(std::getenv("VUD_ENGINE_MODEL_WRITE")) +
                              " --library-path '" + vud::testing::onnxRuntimeLinks() + "' '" +
                              description + "' '" + model + "'";
  // system returns a wait status, not the exit code, so it has to be taken apart with the wait
  // macros.
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  LoadCNNParams p = settings(true);
  p.path_to_lib_dir = vud::testing::onnxRuntimeLinks();
  CNNLoader a(model, p, 0, nullptr);
  // The second loader can now get its network only from the cache.
  std::filesystem::remove(model);
  CNNLoader b(model, p, 0, nullptr);
  EXPECT_EQ(&a.get(), &b.get());
  const std::vector<float> out = run(a.get(), 0.01f);
  // Matches the output shape [6, 1, 4420] in the description: 26520 values.
  EXPECT_EQ(out.size(), 6u * 4420u);
}

TEST_F(CNNLoaderTest, LoadersAndTheKeepSwitchUnderStress) {
  std::vector<std::string> models;
  for (int i = 0; i < 3; ++i) models.push_back(copyPlain("s" + std::to_string(i) + ".model"));
  // Both settings objects live for the whole test. Two loaders of one file therefore match
  // whichever kinds they draw: either one side has the flag on, or both use the same object with
  // it off.
  const LoadCNNParams kinds[] = {settings(true), settings(false)};

  const int made = engine_testing::churnUnderKeepSwitch(
      4, 4, 2, std::chrono::seconds(5), [&](std::mt19937& random) {
        auto loader =
            std::make_shared<CNNLoader>(models[random() % 3], kinds[random() % 2], 0, nullptr);
        EXPECT_GT(loader->get().input_size().total(), 0u);
        return loader;
      });
  EXPECT_GT(made, 0);
  int holding = 0;
  // Every loader must be gone by now, so a user count other than 0 means that an increment or
  // decrement was lost between threads.
  for (const auto& where : models)
    for (const auto& [object, users] : entriesOf(where)) {
      holding += object;
      EXPECT_EQ(users, 0);
    }
  // Holds only if the churn leaves the keep switch off, since a kept network would stay in its
  // entry without users.
  EXPECT_EQ(holding, 0);
}

}  // namespace cnn_loader_test
