// The recognition methods' part loaders over the reference part set of the
// test engine root (share/facerec/, engine/testing/make_recognizer_parts.py),
// its key blocks and the zoo of wrong-shaped networks beside it.
#include "recognizer/network_parts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "fitter_models_test.h"
#include "fitters/cnn_fitter.h"
#include "recognizer/method_parts.h"
#include "recognizer_zoo_hashes.h"
#include "util/cnn_loader.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace network_parts_test {

namespace fs = std::filesystem;
using namespace deze::facerec::cnnrimpl;
using deze::facerec::util::CNNLoader;
using vud::cnn::LoadCNNParams;
using vud::utils::rassert::Error;
namespace keys = vud::modules::model_keys;
namespace cbf = vud::crop_by_fda;

// Everything before the code. The tests compare whole messages, so the fixed wording is kept in
// one place and wrongHash() adds the code and the full stop.
constexpr const char* kWrongHash =
    "Error 'error creating Recognizer: wrong part hash', error code: ";

// Turns a throw into a value that can be compared: the error's code and message, or code 0 when
// the action returns normally, which is how tests expect a successful load. Other exception types
// are not caught here and reach the test framework.
std::pair<uint32_t, std::string> errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return {e.code, e.message};
  }
  return {0, "nothing thrown"};
}

// The code is passed as text because it is matched as text: wrongHash("0x35304b28") ends in "error
// code: 0x35304b28.", with the same lower-case digits as the message.
std::string wrongHash(const char* code) { return std::string(kWrongHash) + code + "."; }

// Calls f(std::integral_constant<MethodId, ...>) for every method.
template <typename F>
void forEachMethod(F&& f) {
// The method list expands this once per row; the variadic tail swallows the row's other columns.
// The id travels in the argument's type, so a generic lambda can use it as a template argument and
// in if constexpr, which a plain MethodId parameter would not allow.
#define VUD_CALL_METHOD(id, ...) f(std::integral_constant<MethodId, MethodId::id>{});
  VUD_RECOGNITION_METHODS(VUD_CALL_METHOD)
#undef VUD_CALL_METHOD
}

// METHOD9v300's parts are the real face network's, made only when setup.sh
// has fetched it (VUD_FACE_MODELS); without them its rows are not checked.
bool partsMissing(MethodId id, const std::string& facerec) {
  // Part 1 alone is probed, and it decides for the whole METHOD9v300 folder.
  return id == MethodId::METHOD9v300 && !fs::exists(facerec + "/method9v300/part1.enc");
}

// The folder is the row's configuration name where it has one, otherwise its strs_id.
std::string folderOf(MethodId id) {
  const MethodRow& row = methodRow(id);
  return row.configuration_name != nullptr ? row.configuration_name : row.strs_id;
}

// The same string names the block in the key table and, through keyFile(), the file it is read
// from: index 3 gives "recognizer_part[3]". A negative index means the part has no key, so callers
// test for that first.
std::string blockName(int key_index) {
  return "recognizer_part[" + std::to_string(key_index) + "]";
}

// The options of the cache entry that holds the loader's network.
LoadCNNParams entryOptions(const CNNLoader& loader) {
  // Held for the whole walk, since loads on other threads may change the list. The entry is found
  // by the address of the network object, so the caller need not know its path or key, and the
  // options are returned as a copy that stays valid after the lock is released.
  std::lock_guard<std::mutex> lock(CNNLoader::Cache::cache_mutex);
  for (const auto& node : CNNLoader::Cache::cache)
    if (node.object.get() == &loader.get()) return node.params.params;
  // A non-fatal failure, because the fatal gtest macros cannot be used in a function that returns
  // a value. The default options that follow merely let the test go on to its next check.
  ADD_FAILURE() << "no cache entry holds the network";
  return {};
}

// Each test reads the set through a link of its own: the cache never drops
// an entry and refuses a cached path asked with another key address, and
// the key table's blocks are set afresh for each test.
class NetworkPartsTest : public engine_testing::FitterModelsTest {
 protected:
  // A fatal failure inside a called function only leaves that function, so the calls are wrapped
  // to stop the set-up here as well. The base goes first: root_ is used below to make the link.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    parts_dir_ = vud::testing::testEnvironment("VUD_ENGINE_TEST_MODELS") + "/recognizer";
    // parts_dir_ has to be set before this loop, because keyFile() builds its paths from it. Rows
    // with a negative key_index have no block to add.
    for (const PartCheck& check : kPartChecks) {
      if (check.key_index >= 0) {
        ASSERT_NO_FATAL_FAILURE(addBlock(blockName(check.key_index), keyFile(check.key_index)));
      }
    }
    // The process id keeps test processes that run side by side apart, and the counter keeps the
    // tests of one process apart, so no two tests share a path in the process-wide cache.
    static int test_number = 0;
    link_dir_ = fs::temp_directory_path() / ("recognizer_parts_" + std::to_string(getpid()) + "_" +
                                             std::to_string(++test_number));
    fs::create_directories(link_dir_);
    // The link gives the set new path names without copying the network files.
    fs::create_symlink(root_ + "/share/facerec", link_dir_ / "facerec");
    facerec_ = (link_dir_ / "facerec").string();
  }
  void TearDown() override {
    // The error_code overload reports a failed removal without throwing. remove_all deletes the
    // symbolic link itself and does not follow it, so the shared part set stays intact.
    std::error_code ignored;
    fs::remove_all(link_dir_, ignored);
    FitterModelsTest::TearDown();
  }

  std::string keyFile(int key_index) const {
    return parts_dir_ + "/keys/" + blockName(key_index) + ".key";
  }
  // For METHOD7v6 and part 3 this ends in /method7v6/part3.enc, or in part3.gpu.enc for the
  // variant.
  std::string file(MethodId id, int part_index, bool gpu = false) const {
    return facerec_ + "/" + folderOf(id) + "/part" + std::to_string(part_index) +
           (gpu ? ".gpu.enc" : ".enc");
  }
  // The method's first `count` paths.
  std::vector<std::string> paths(MethodId id, int count) const {
    // Paths 0 to count - 1, so a part with index 5 is reachable only with a count of 6 or more.
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(file(id, i));
    return out;
  }
  std::string zoo(const char* name) const { return parts_dir_ + "/zoo/" + name + ".model"; }

  // The users of the cache entry a part load with these options makes.
  static int32_t users(const std::string& path, const LoadCNNParams& params, int key_index) {
    // The path, the options and the key address together must equal what the load used, or another
    // entry is asked about. A part without a key is looked up with a null key and length 0.
    const unsigned char* key = key_index < 0 ? nullptr : keys::findBlock(blockName(key_index));
    return CNNLoader::Cache::users(
        CNNLoader::Params{path, params, key != nullptr ? keys::kBlockSize : 0u, key});
  }
  // A part's options as its load makes them from the caller's.
  static LoadCNNParams partOptions(LoadCNNParams params, bool gpu_flag) {
    // The part can switch the flag on but not off: a caller's true survives a part whose own flag
    // is false. The options come in by value, so the caller's copy is untouched.
    params.tflite_flag = params.tflite_flag || gpu_flag;
    return params;
  }

  // Root of the test-only material, keys/ and zoo/. It is not reached through the per-test link,
  // so zoo paths stay the same from test to test.
  std::string parts_dir_;
  // The part set as seen through this test's own link; cache entries whose path starts with it
  // belong to this test.
  std::string facerec_;
  fs::path link_dir_;
};

// ---- eye targets

TEST(NetworkPartsEyeTargets, EqualTheTableBitForBit) {
  struct Case {
    float first_x, first_y, second_x, second_y;
    float got[4];
    const char* why;
  };
  using namespace crop_by_eyes;
  // B and E follow from A by scaling about (100, 100): 100 + (65 - 100) * 100 / 70 = 50, and 100 +
  // (65 - 100) * 100 / 42 = 16.67. D is C mirrored in a picture 200 wide: 200 - 216.67 = -16.67,
  // while the eye at x = 100 stays in place.
  const Case cases[] = {
      {65.f,
       65.f,
       135.f,
       65.f,
       {SetA::first_eye_x, SetA::first_eye_y, SetA::second_eye_x, SetA::second_eye_y},
       "A: the whole frame"},
      {50.f,
       50.f,
       150.f,
       50.f,
       {SetB::first_eye_x, SetB::first_eye_y, SetB::second_eye_x, SetB::second_eye_y},
       "B: scale 100 / 70"},
      {100.f,
       100.f,
       216.66666f,
       100.f,
       {SetC::first_eye_x, SetC::first_eye_y, SetC::second_eye_x, SetC::second_eye_y},
       "C: 216.666656, one step below the exact value"},
      {-16.666664f,
       100.f,
       100.f,
       100.f,
       {SetD::first_eye_x, SetD::first_eye_y, SetD::second_eye_x, SetD::second_eye_y},
       "D: the first eye off the picture"},
      {16.666664f,
       16.666664f,
       183.33334f,
       16.666664f,
       {SetE::first_eye_x, SetE::first_eye_y, SetE::second_eye_x, SetE::second_eye_y},
       "E: scale 100 / 42"},
      {22.222221f,
       -71.111115f,
       177.77777f,
       -71.111115f,
       {SetF::first_eye_x, SetF::first_eye_y, SetF::second_eye_x, SetF::second_eye_y},
       "F: y above the picture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const float want[4] = {c.first_x, c.first_y, c.second_x, c.second_y};
    // The bytes are compared because the usual float comparison of gtest accepts values a few
    // steps apart, and a one-step difference is what case C is about.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(&want[i], &c.got[i], sizeof(float)), 0) << i;
  }
  // Floats between 128 and 256 are 2^-16 apart. The nearest one to 650 / 3 is 216.666672, while
  // the table holds its lower neighbour, so recomputing the value with better rounding would
  // change the table.
  EXPECT_EQ(SetC::second_eye_x, 216.666656f);
  EXPECT_NE(SetC::second_eye_x, 216.666672f);
}

// ---- load_nn

TEST_F(NetworkPartsTest, LastNetworksOfEveryMethod) {
  // Counts the slots that hold a descriptor. A void slot compiles to nothing below, so without the
  // total at the end a descriptor that turned void would go unnoticed.
  int descriptors = 0;
  forEachMethod([&](auto method) {
    constexpr MethodId id = decltype(method)::value;
    using Parts = MethodParts<id>;
    // The descriptor arrives wrapped in std::common_type, an empty object whose ::type gives it
    // back. That works for void too, which could not be passed as a value.
    auto check = [&](auto tag) {
      using NnT = typename decltype(tag)::type;
      // Must be if constexpr: void has no part_index, so the body may not even be instantiated for
      // it.
      if constexpr (!std::is_void_v<NnT>) {
        ++descriptors;
        constexpr int index = NnT::part_index;
        using Gpu = typename NnT::GPUParams;
        const int key = NnT::KeySelector::key_index;
        SCOPED_TRACE(folderOf(id) + " part " + std::to_string(index));
        LoadCNNParams params;
        // Starting from false, a true flag in the cache entry can have come from the part alone.
        params.tflite_flag = false;
        const LoadCNNParams as_loaded = partOptions(params, Gpu::GPU_FLAG);

        // Exactly part_index paths; one more loads.
        auto [code, text] = errorOf([&] { load_nn<NnT>(params, paths(id, index)); });
        // paths(id, index) ends at index - 1: part 5 gets paths 0 to 4, and its own position is
        // one past the end.
        EXPECT_EQ(code, 0x84cf9cc6u);
        EXPECT_EQ(text,
                  "Assertion 'NnT::part_index < (int) parts.size()' failed, error code: "
                  "0x84cf9cc6.");
        // Held to the end of the block on purpose. Its single user is the baseline that the last
        // check returns to after the loads and failures in between.
        const cv::Ptr<CNNLoader> own = load_nn<NnT>(params, paths(id, index + 1));
        ASSERT_FALSE(own.empty());
        EXPECT_EQ(own->get().mini_hash(), NnT::part_hash);
        EXPECT_EQ(entryOptions(*own).tflite_flag, Gpu::GPU_FLAG) << "the part's flag";
        EXPECT_FALSE(params.tflite_flag) << "the caller's options";
        EXPECT_EQ(users(file(id, index), as_loaded, key), 1);

        // use_gpu on: the variant's file, or the part's own where the hashes
        // agree; -1 matches nothing.
        LoadCNNParams gpu = params;
        // This option is the use_gpu switch, and it is part of what identifies a cache entry: the
        // same file asked for with it on is counted apart from the loader held in own.
        gpu.reserved_flag = true;
        // Three cases follow from the two hashes: -1 means that no file can match, equal hashes
        // mean that the part's own file serves for both, and any other value means a separate
        // .gpu.enc file.
        const bool has_variant = Gpu::gpu_hash != -1 && Gpu::gpu_hash != NnT::part_hash;
        std::vector<std::string> list = paths(id, index + 1);
        if (has_variant) list[index] = file(id, index, true);
        // Taken before the load for comparison. The entry may not exist yet, in which case the
        // count may be negative; after the load the entry stays in the cache, hence the max with 0
        // further down.
        const int32_t before = users(list[index], partOptions(gpu, Gpu::GPU_FLAG), key);
        if (Gpu::gpu_hash == -1) {
          std::tie(code, text) = errorOf([&] { load_nn<NnT>(gpu, list); });
          EXPECT_EQ(code, 0x35304b28u);
          EXPECT_EQ(text, wrongHash("0x35304b28"));
        } else {
          // The returned loader is a temporary that dies at the end of this statement, so its user
          // is already gone when the count is checked.
          EXPECT_EQ(load_nn<NnT>(gpu, list)->get().mini_hash(), Gpu::gpu_hash);
        }
        EXPECT_EQ(users(list[index], partOptions(gpu, Gpu::GPU_FLAG), key), std::max(before, 0));

        if (has_variant) {
          // Each file fails where the other is expected.
          std::tie(code, text) = errorOf([&] { load_nn<NnT>(params, list); });
          EXPECT_EQ(code, 0x35304b28u);
          EXPECT_EQ(text, wrongHash("0x35304b28"));
          std::tie(code, text) = errorOf([&] { load_nn<NnT>(gpu, paths(id, index + 1)); });
          EXPECT_EQ(code, 0x35304b28u);
          // The refused load did read the file, so an entry exists under the use_gpu options, but
          // nobody uses it.
          EXPECT_EQ(users(file(id, index), partOptions(gpu, Gpu::GPU_FLAG), key), 0);
        }
        EXPECT_EQ(users(file(id, index), as_loaded, key), 1) << "only the held loader";
      }
    };
    check(std::common_type<typename Parts::LastNn>{});
    check(std::common_type<typename Parts::LastNnSmall>{});
  });
  EXPECT_EQ(descriptors, 52);
}

TEST_F(NetworkPartsTest, CallerWithGpuParamsFlagLoadsEveryPartWithIt) {
  using Flagless = MethodParts<MethodId::METHOD9v1000>::LastNn;
  // The part's own flag has to be off, or the final check would hold without the caller's option
  // having any effect.
  static_assert(!Flagless::GPUParams::GPU_FLAG);
  LoadCNNParams params;
  // Default options carry the flag. The test rests on this, and so do others that pass default
  // options straight to users() without partOptions().
  ASSERT_TRUE(params.tflite_flag);
  const cv::Ptr<CNNLoader> loader = load_nn<Flagless>(params, paths(MethodId::METHOD9v1000, 4));
  EXPECT_TRUE(entryOptions(*loader).tflite_flag);
}

TEST_F(NetworkPartsTest, TwoLoadsShareOneNetwork) {
  using NnT = MethodParts<MethodId::METHOD7v6>::LastNn;
  const LoadCNNParams params;
  const std::vector<std::string> list = paths(MethodId::METHOD7v6, 7);
  // Each load makes a loader object of its own, while both refer to the same cached network. That
  // is why the loader addresses differ and the network addresses agree.
  cv::Ptr<CNNLoader> first = load_nn<NnT>(params, list);
  const cv::Ptr<CNNLoader> second = load_nn<NnT>(params, list);
  ASSERT_NE(first.get(), second.get());
  EXPECT_EQ(&first->get(), &second->get());
  const int key = NnT::KeySelector::key_index;
  EXPECT_EQ(users(list[5], params, key), 2);
  // Drops one of the two users. The forward pass below then shows that the network still works for
  // the loader that is left.
  first.release();
  EXPECT_EQ(users(list[5], params, key), 1);
  vud::cnn::Data input;
  input.resize(second->get().input_size(), nullptr);
  // Any constant would do, since only the shape of the output is checked.
  std::fill(input.ptr(), input.ptr() + input.size().total(), 0.5f);
  vud::cnn::Data output;
  vud::cnn::FloatsAllocator pool;
  second->get().forward(input, output, &pool);
  EXPECT_EQ(output.size().channels, 1024u);
}

TEST_F(NetworkPartsTest, LoadNnVoidIsEmpty) {
  // No path is needed: with a real descriptor an empty list fails the part_index assertion.
  EXPECT_TRUE(load_nn<void>(LoadCNNParams(), {}).empty());
}

// ---- eye-aligned parts

TEST_F(NetworkPartsTest, SixPartsOfMethod7) {
  using Front = MethodParts<MethodId::METHOD7v1>::Front;
  LoadCNNParams params;
  // Switched off so that the flag seen in the entries below must come from the parts.
  params.tflite_flag = false;
  const crop_by_eyes::CnnRunner runner = Front::load(params, paths(MethodId::METHOD7v1, 6));
  ASSERT_EQ(runner.cnns.size(), 6u);
  // Both tables run in the order in which the front fills its runners, so index i means the same
  // input set in each of them and in runner.cnns.
  const CnnInputParams* sets[] = {&inputSet(InputSet::A), &inputSet(InputSet::B),
                                  &inputSet(InputSet::C), &inputSet(InputSet::D),
                                  &inputSet(InputSet::E), &inputSet(InputSet::F)};
  const cv::Point2f first[] = {{crop_by_eyes::SetA::first_eye_x, crop_by_eyes::SetA::first_eye_y},
                               {crop_by_eyes::SetB::first_eye_x, crop_by_eyes::SetB::first_eye_y},
                               {crop_by_eyes::SetC::first_eye_x, crop_by_eyes::SetC::first_eye_y},
                               {crop_by_eyes::SetD::first_eye_x, crop_by_eyes::SetD::first_eye_y},
                               {crop_by_eyes::SetE::first_eye_x, crop_by_eyes::SetE::first_eye_y},
                               {crop_by_eyes::SetF::first_eye_x, crop_by_eyes::SetF::first_eye_y}};
  int channels = 0;
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const crop_by_eyes::SingleCnnRunner& r = runner.cnns[i];
    // Index 3 is set D. Its eye targets mirror those of set C, so the flipped picture goes with
    // them.
    EXPECT_EQ(r.flip, i == 3);
    EXPECT_EQ(r.flip, sets[i]->flip);
    EXPECT_EQ(r.input_size, 200);
    EXPECT_EQ(r.output_size, 32);
    EXPECT_EQ(r.left_eye_target, first[i]);
    EXPECT_TRUE(entryOptions(*r.cnn).tflite_flag) << "every eye part loads with the flag";
    // Summed here to show that the front's output joins those of the six runners: 6 * 32 = 192
    // channels.
    channels += r.output_size;
  }
  EXPECT_FALSE(params.tflite_flag);
  EXPECT_EQ(runner.cnns[3].right_eye_target, cv::Point2f(100.f, 100.f));
  // Sets C and D run the same network, once plain and once flipped, so six runners need fewer than
  // six files.
  EXPECT_EQ(&runner.cnns[2].cnn->get(), &runner.cnns[3].cnn->get());
  EXPECT_NE(&runner.cnns[1].cnn->get(), &runner.cnns[2].cnn->get());
  EXPECT_EQ(runner.output_size().channels, static_cast<uint64_t>(channels));
  EXPECT_EQ(runner.output_size().channels, 192u);
  // Runners 2 and 3 each hold a loader on part 2, which makes two users of one entry. The key
  // index is -1 because this method's parts are not enciphered.
  EXPECT_EQ(users(file(MethodId::METHOD7v1, 2), partOptions(params, true), -1), 2);
}

TEST_F(NetworkPartsTest, SixPartsStopAtTheFirstFailureAndReturnNothing) {
  using Front = MethodParts<MethodId::METHOD7v1>::Front;
  const LoadCNNParams params;
  const std::vector<std::string> three = paths(MethodId::METHOD7v1, 3);
  // Hold each file once so that a count left behind would show.
  std::vector<crop_by_eyes::CnnRunner> held;
  held.push_back(Front::load(params, paths(MethodId::METHOD7v1, 6)));
  std::vector<int32_t> before;
  // The default options already have the flag on, so they match the entries without partOptions().
  // Part 2 starts with two users here, as two runners of the held front share it.
  for (const std::string& path : three) before.push_back(users(path, params, -1));

  // The three paths given are good ones, so loaders have already been made when the front asks for
  // a path that is not in the list. Unwinding has to release them, which the unchanged counts
  // show.
  const auto [code, text] = errorOf([&] { Front::load(params, three); });
  EXPECT_EQ(code, 0x80afe8dbu);
  EXPECT_EQ(text, "Assertion 'part_index < (int) parts.size()' failed, error code: 0x80afe8db.");
  for (size_t i = 0; i < three.size(); ++i) EXPECT_EQ(users(three[i], params, -1), before[i]) << i;

  // With no paths at all the same assertion stops the first part, before any file is opened.
  const auto [empty_code, empty_text] = errorOf([&] { Front::load(params, {}); });
  EXPECT_EQ(empty_code, 0x80afe8dbu);
}

TEST_F(NetworkPartsTest, KeyedSixPartsNeedTheirBlocks) {
  constexpr MethodId id = MethodId::METHOD7v6;
  using Front = MethodParts<id>::Front;
  const LoadCNNParams params;
  const int key = partCheck(id, 3).key_index;
  // Part 2 fills two of the six runners but takes a single key index, so the numbering goes up by
  // one from part 2 to part 3 and not by two.
  EXPECT_EQ(partCheck(id, 2).key_index + 1, key) << "the two part-2 entries share one block";

  // Part 3 (P4) without its block: its file is not opened, no key byte told.
  keys::clear();
  // SetUp() had added all the blocks. After the clear, the ones for parts 0, 1, 2 and 4 come back,
  // which leaves exactly one gap.
  for (int part = 0; part < 5; ++part) {
    const int index = partCheck(id, part).key_index;
    if (part != 3) addBlock(blockName(index), keyFile(index));
  }
  const std::string missing = facerec_ + "/method7v6/part3.enc";
  const auto [code, text] = errorOf([&] { Front::load(params, paths(id, 7)); });
  EXPECT_EQ(code, 0xb9e99f40u);
  EXPECT_EQ(text, "Error 'no model key block '" + blockName(key) +
                      "' is loaded for the model file " + missing + "', error code: 0xb9e99f40.");
  // Part 0 comes before the gap and was loaded. Its entry stays in the cache, but the failed front
  // must not remain its user.
  EXPECT_EQ(users(file(id, 0), params, partCheck(id, 0).key_index), 0);

  // Adding the one block is enough for the same call to succeed, so the earlier failure leaves
  // nothing behind that blocks a retry.
  addBlock(blockName(key), keyFile(key));
  const crop_by_eyes::CnnRunner runner = Front::load(params, paths(id, 7));
  EXPECT_EQ(runner.output_size().channels, 192u);
}

TEST_F(NetworkPartsTest, EyePartSizeChecksInOrder) {
  using crop_by_eyes::CnnPart;
  using crop_by_eyes::SetA;
  using recognizer_zoo::kZooColour200x200;
  using recognizer_zoo::kZooGrey199x199;
  using recognizer_zoo::kZooGrey200Output1;
  using recognizer_zoo::kZooGrey200Rows2;
  using recognizer_zoo::kZooGrey200x199;
  using Gpu = GPUParamsL<true, -1>;
  struct Case {
    const char* network;
    std::function<crop_by_eyes::CnnRunner(const LoadCNNParams&, const std::vector<std::string>&)>
        load;
    uint32_t code;
    std::string text;
  };
  // Every descriptor is a type of its own. Wrapping its static load() in a lambda without captures
  // lets them all sit in one table behind the same std::function signature.
  auto with = [](auto descriptor) {
    return [](const LoadCNNParams& params, const std::vector<std::string>& parts) {
      return decltype(descriptor)::type::load(params, parts);
    };
  };
  auto plain = [](const char* expression, const char* code) {
    return std::string("Assertion '") + expression + "' failed, error code: " + code + ".";
  };
  // The descriptors carry the hash of the very network they are given, so the hash check passes
  // and the size check is reached. The 199x199 network is wrong in both directions, and the rows
  // assertion is the one expected, so rows are compared before columns.
  const Case cases[] = {
      {"kZooGrey200x199",
       with(std::common_type<CnnPart<0, kZooGrey200x199, SetA, EmptyEncryptionKey, Gpu>>{}),
       0xe23e811d, plain("input_size.cols == res.input_size", "0xe23e811d")},
      {"kZooGrey199x199",
       with(std::common_type<CnnPart<0, kZooGrey199x199, SetA, EmptyEncryptionKey, Gpu>>{}),
       0xb270f211, plain("input_size.rows == res.input_size", "0xb270f211")},
      {"kZooColour200x200",
       with(std::common_type<CnnPart<0, kZooColour200x200, SetA, EmptyEncryptionKey, Gpu>>{}),
       0x7fef4d73, plain("input_size.channels == 1", "0x7fef4d73")},
      {"kZooGrey200Output1",
       with(std::common_type<CnnPart<0, kZooGrey200Output1, SetA, EmptyEncryptionKey, Gpu>>{}),
       0x45f2b59c, plain("output_size.channels > 1", "0x45f2b59c")},
      {"kZooGrey200Rows2",
       with(std::common_type<CnnPart<0, kZooGrey200Rows2, SetA, EmptyEncryptionKey, Gpu>>{}),
       0x41fc4338, plain("output_size.rows == 1", "0x41fc4338")},
      // A wrong network is a wrong hash whatever its sizes.
      {"kZooGrey200x199", with(std::common_type<MethodParts<MethodId::METHOD6v1>::Front>{}),
       0x44da94af, wrongHash("0x44da94af")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.text);
    // One path is enough, because the descriptors in the table all use part 0.
    const std::vector<std::string> list = {zoo(c.network)};
    const LoadCNNParams params;
    const auto [code, text] = errorOf([&] { c.load(params, list); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(users(list[0], params, -1), 0) << "the failed load's user is gone";
  }
}

// ---- the landmark-aligned front

TEST_F(NetworkPartsTest, FrontPathCount) {
  using Front = MethodParts<MethodId::METHOD9v1000>::Front;
  // Counts on either side of the accepted range of 2 to 4. The files do not exist, so an answer
  // about the count shows that it is checked before a file is opened.
  for (size_t count : {0u, 1u, 5u}) {
    SCOPED_TRACE(count);
    const std::vector<std::string> missing(count, facerec_ + "/no such file");
    const auto [code, text] = errorOf([&] { Front::load(LoadCNNParams(), missing); });
    EXPECT_EQ(code, 0x93a04bb1u);
    EXPECT_EQ(text,
              "Assertion 'parts.size() == 2 || parts.size() == 3 || parts.size() == 4' failed, "
              "error code: 0x93a04bb1.");
  }
  // The same front loads from two, three or four paths, so the paths after the second are not
  // needed for it.
  for (int count : {2, 3, 4}) {
    SCOPED_TRACE(count);
    EXPECT_FALSE(Front::load(LoadCNNParams(), paths(MethodId::METHOD9v1000, count)).empty());
  }
}

TEST_F(NetworkPartsTest, FrontRunnerFields) {
  using Mask = MethodParts<MethodId::METHOD9v30MASK>::Front;
  const crop_by_fda::CnnRunner mask =
      Mask::load(LoadCNNParams(), paths(MethodId::METHOD9v30MASK, 4));
  // Size lists channels, rows and columns, so the mask picture is 65 rows by 112 columns in
  // colour.
  EXPECT_EQ(mask.input_size, (vud::cnn::Size{3, 65, 112}));
  EXPECT_EQ(mask.crop_type, cbf::MASK_CROP);
  // The number is pinned as well as the name, so that renumbering the enumeration shows up here.
  EXPECT_EQ(static_cast<int>(mask.crop_type), 4);
  EXPECT_FALSE(mask.divide_by_255);
  EXPECT_TRUE(mask.use_color);
  EXPECT_EQ(mask.output_size(), (vud::cnn::Size{128, 1, 1}));

  using Grey = MethodParts<MethodId::METHOD6v7>::Front;
  const crop_by_fda::CnnRunner grey = Grey::load(LoadCNNParams(), paths(MethodId::METHOD6v7, 4));
  EXPECT_EQ(grey.input_size, (vud::cnn::Size{1, 200, 200}));
  EXPECT_EQ(static_cast<int>(grey.crop_type), 0);
  // The grey front is the opposite of the mask front in both input switches: values are divided by
  // 255 and a single channel is used.
  EXPECT_TRUE(grey.divide_by_255);
  EXPECT_FALSE(grey.use_color);
  EXPECT_FALSE(grey.empty());
}

TEST_F(NetworkPartsTest, FrontFitterIsCheckedFirst) {
  using Front = MethodParts<MethodId::METHOD9v1000>::Front;
  // This file does not exist. If the front opened the main network before it had checked the
  // fitter, the error would carry this name.
  const std::string main = facerec_ + "/no such main network";
  const auto [code, text] = errorOf([&] {
    Front::load(LoadCNNParams(), {fixture("fda_other_weights.model"), main});
  });
  EXPECT_EQ(code, 0x0b74444bu) << text;
  EXPECT_EQ(text.find("no such main network"), std::string::npos) << text;

  // A twin that expects another fitter hash.
  using Twin = crop_by_fda::CnnT<112, 112, cbf::FACE_CROP_INSIGHTFACE, Front::part_hash,
                                 Front::fda_mini_hash + 1, false, true, EmptyEncryptionKey,
                                 GPUParamsL<false, -1>>;
  const auto [twin_code, twin_text] = errorOf([&] { Twin::load(LoadCNNParams(), {fda(), main}); });
  // Here the fitter file is the right one and the expected hash is one too high, so the load gets
  // past the fitter's own check and stops at the comparison with the descriptor. The main network,
  // which does not exist, is again not reached.
  EXPECT_EQ(twin_code, 0x1024f38fu);
  EXPECT_EQ(twin_text,
            "Assertion 'result.fda_fitter->get_cnn_mini_hash() == fda_mini_hash' failed, error "
            "code: 0x1024f38f.");
}

TEST_F(NetworkPartsTest, FrontsOfEveryMethodByFlags) {
  int fronts = 0;
  forEachMethod([&](auto method) {
    constexpr MethodId id = decltype(method)::value;
    // constexpr so that the row's kind can choose the branch at compile time; the code inside is
    // instantiated for landmark fronts alone.
    constexpr const MethodRow& row = methodRow(id);
    if constexpr (row.front.kind == FrontKind::landmark) {
      ++fronts;
      using Front = typename MethodParts<id>::Front;
      const int key = partCheck(id, 1).key_index;
      SCOPED_TRACE(folderOf(id));
      // gpu_params_flag off: the part's GPU_FLAG decides; the fitter keeps
      // its own options.
      LoadCNNParams params;
      params.tflite_flag = false;
      // Changed from the caller's side together with the flag above, to see that neither choice
      // reaches the fitter's entry.
      params.allow_fast_convolution = false;
      const crop_by_fda::CnnRunner runner = Front::load(params, paths(id, 4));
      EXPECT_EQ(entryOptions(*runner.cnn).tflite_flag, row.front_gpu_flag);
      EXPECT_FALSE(params.tflite_flag);
      {
        // Fitters live in a cache of their own with its own mutex. The enclosing block ends before
        // the next load, so the lock is not held while that load runs.
        std::lock_guard<std::mutex> lock(vud::fitter::CNNFitter::Cache::cache_mutex);
        for (const auto& node : vud::fitter::CNNFitter::Cache::cache)
          if (node.object.get() == &runner.fda_fitter->network()) {
            EXPECT_FALSE(node.params.load_flag);
          }
      }

      // use_gpu on.
      LoadCNNParams gpu;
      gpu.reserved_flag = true;
      const bool variant = row.gpu_hash == GpuHashKind::own;
      // The list names the part's own file while use_gpu is on. That succeeds only for rows whose
      // GPU hash equals the part hash; rows with a separate variant and rows without one are both
      // refused.
      const auto [code, text] = errorOf([&] { Front::load(gpu, paths(id, 4)); });
      if (row.gpu_hash == GpuHashKind::part_hash) {
        EXPECT_EQ(code, 0u) << text;
      } else {
        EXPECT_EQ(code, 0x8b793055u);
        EXPECT_EQ(text, wrongHash("0x8b793055"));
      }
      // The runner made inside the lambda is gone by now, so the count is 0 whether the load
      // succeeded or threw.
      EXPECT_EQ(users(file(id, 1), gpu, key), 0);
      if (variant) {
        std::vector<std::string> list = paths(id, 4);
        // Position 1 is the front's network; position 0, the fitter, has no variant and stays as
        // it is.
        list[1] = file(id, 1, true);
        EXPECT_EQ(Front::load(gpu, list).cnn->get().mini_hash(), partCheck(id, 1).gpu_hash);
        // The reverse mix: the variant's file without use_gpu is refused with the same code.
        const auto [own_code, own_text] = errorOf([&] { Front::load(LoadCNNParams(), list); });
        EXPECT_EQ(own_code, 0x8b793055u);
      }
    }
  });
  EXPECT_EQ(fronts, 20);
}

TEST_F(NetworkPartsTest, FrontSizeChecksInOrder) {
  using namespace recognizer_zoo;
  using Gpu = GPUParamsL<true, -1>;
  struct Case {
    const char* network;
    std::function<void(const LoadCNNParams&, const std::vector<std::string>&)> load;
    uint32_t code;  // 0: loads
    const char* text;
  };
  // Unlike the eye-part helper this one drops the runner, so a successful case also ends with no
  // users, and one check after the load covers both outcomes.
  auto front = [](auto descriptor) {
    return [](const LoadCNNParams& params, const std::vector<std::string>& parts) {
      decltype(descriptor)::type::load(params, parts);
    };
  };
  using cbf::FACE_CROP_INSIGHTFACE;
  using cbf::MASK_CROP;
  // The hash of the fitter that fda() names. It has to be right in every case, or the load would
  // stop before it looks at the main network.
  constexpr int32_t kFda = vud::fitter::CNNFitter::fitter_id_2_cnn_minihash[0];
  // Two rows load on purpose. One input channel is accepted on a colour front, since 1 and 3 are
  // both allowed, and two output rows are accepted, where an eye part insists on one.
  const Case cases[] = {
      {"kZooTwoChannels112",
       front(std::common_type<crop_by_fda::CnnT<112, 112, FACE_CROP_INSIGHTFACE, kZooTwoChannels112,
                                                kFda, false, true, EmptyEncryptionKey, Gpu>>{}),
       0x67194869, "Assertion 'input_size.channels == 1 || input_size.channels == 3' failed"},
      {"kZooGrey112",
       front(std::common_type<crop_by_fda::CnnT<112, 112, FACE_CROP_INSIGHTFACE, kZooGrey112, kFda,
                                                false, true, EmptyEncryptionKey, Gpu>>{}),
       0, "one channel on a colour front"},
      {"kZooColour112",
       front(std::common_type<crop_by_fda::CnnT<65, 112, MASK_CROP, kZooColour112, kFda, false,
                                                true, EmptyEncryptionKey, Gpu>>{}),
       0x97fb40ba, "Assertion 'input_size.rows == input_rows_' failed"},
      {"kZooColour65x65",
       front(std::common_type<crop_by_fda::CnnT<65, 112, MASK_CROP, kZooColour65x65, kFda, false,
                                                true, EmptyEncryptionKey, Gpu>>{}),
       0xdb33d18b, "Assertion 'input_size.cols == input_cols_' failed"},
      {"kZooColour112Output1",
       front(
           std::common_type<crop_by_fda::CnnT<112, 112, FACE_CROP_INSIGHTFACE, kZooColour112Output1,
                                              kFda, false, true, EmptyEncryptionKey, Gpu>>{}),
       0x99cda103, "Assertion 'output_size.channels > 1' failed"},
      {"kZooColour112Rows2",
       front(std::common_type<crop_by_fda::CnnT<112, 112, FACE_CROP_INSIGHTFACE, kZooColour112Rows2,
                                                kFda, false, true, EmptyEncryptionKey, Gpu>>{}),
       0, "output rows 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + ": " + c.text);
    const std::vector<std::string> list = {fda(), zoo(c.network)};
    const LoadCNNParams params;
    const auto [code, text] = errorOf([&] { c.load(params, list); });
    EXPECT_EQ(code, c.code) << text;
    if (c.code != 0) {
      // rfind with position 0 tests for a prefix. The table leaves out the message's tail with the
      // code, because the code is compared separately; for rows with code 0 the text is just a
      // label.
      EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    }
    EXPECT_EQ(users(list[1], params, -1), 0);
  }
}

// ---- keys and the cache

TEST_F(NetworkPartsTest, KeyedFilesNeedTheirOwnBlock) {
  int keyed = 0;
  for (const PartCheck& check : kPartChecks) {
    if (check.key_index < 0 || partsMissing(check.method, facerec_)) continue;
    const std::string path = file(check.method, check.part_index);
    SCOPED_TRACE(path);
    ++keyed;
    const unsigned char* own = keys::findBlock(blockName(check.key_index));
    // Some block other than the part's own: block 1 for a part that uses block 0, and block 0 for
    // all others.
    const unsigned char* other = keys::findBlock(blockName(check.key_index == 0 ? 1 : 0));
    ASSERT_NE(own, nullptr);
    const LoadCNNParams params;
    // The right key is used first, so that the plain path is cached with this key address before
    // the last check of the loop asks for it with another one.
    const CNNLoader loader(path, params, keys::kBlockSize, own);
    EXPECT_EQ(loader.get().mini_hash(), check.part_hash);
    // Another spelling of the same file, so the cache sees a new path.
    const std::string alias = facerec_ + "/./" + folderOf(check.method) + "/part" +
                              std::to_string(check.part_index) + ".enc";
    const auto [code, text] = errorOf([&] { CNNLoader(alias, params, keys::kBlockSize, other); });
    // Deciphered garbage: refused with a code, without the reader's text.
    EXPECT_EQ(code, 0x35a83347u);
    EXPECT_EQ(text, "Error 'the model file '" + alias +
                        "' does not read with the model key given for it: a wrong key or a "
                        "damaged file', error code: 0x35a83347.");
    const auto [same_code, same_text] =
        errorOf([&] { CNNLoader(path, params, keys::kBlockSize, other); });
    // A different code from the one for the alias: this path is already cached with its own key
    // address, so the request is refused for the mismatch and not for what the file deciphers to.
    EXPECT_EQ(same_code, 0x81c86175u) << same_text;
  }
  // A lower bound and not an exact count, because the METHOD9v300 rows may have been skipped.
  EXPECT_GT(keyed, 40);

  // Through a descriptor: the loader's refusal, unchanged.
  using Own = MethodParts<MethodId::METHOD7v6>::LastNn;
  using Other = NnPart<Own::part_index, Own::part_hash, EncryptionKeyL<0>, Own::GPUParams>;
  std::vector<std::string> list = paths(MethodId::METHOD7v6, 7);
  // Two "./" steps make a spelling that differs from both the plain path and the alias used in the
  // loop, so the cache has not seen it yet.
  list[5] = facerec_ + "/././method7v6/part5.enc";
  const auto [code, text] = errorOf([&] { load_nn<Other>(LoadCNNParams(), list); });
  const auto [direct_code, direct_text] = errorOf([&] {
    CNNLoader(list[5], LoadCNNParams(), keys::kBlockSize, keys::findBlock(blockName(0)));
  });
  // The descriptor must pass on the loader's code and message as they are, and not turn them into
  // its own "wrong part hash" error.
  EXPECT_EQ(code, direct_code);
  EXPECT_EQ(text, direct_text);
  EXPECT_EQ(code, 0x35a83347u) << text;
}

TEST_F(NetworkPartsTest, ConcurrentLoadsShareOneEntryPerFile) {
  using M9 = MethodParts<MethodId::METHOD9v1000>;
  using M7 = MethodParts<MethodId::METHOD7v6>;
  const LoadCNNParams params;
  const std::vector<std::string> nine = paths(MethodId::METHOD9v1000, 4);
  const std::vector<std::string> seven = paths(MethodId::METHOD7v6, 7);
  // Atomic because all the threads add to it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Eight threads make 100 rounds of six loads. The loaders of a round are destroyed at the end of
  // its try block, so the user counts rise and fall while other threads look up the same entries.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // An exception that left the thread's function would end the whole process, so it is
        // counted here and checked after the join.
        try {
          const crop_by_fda::CnnRunner front9 = M9::Front::load(params, nine);
          const cv::Ptr<CNNLoader> last9 = load_nn<M9::LastNn>(params, nine);
          const cv::Ptr<CNNLoader> small9 = load_nn<M9::LastNnSmall>(params, nine);
          const crop_by_eyes::CnnRunner front7 = M7::Front::load(params, seven);
          const cv::Ptr<CNNLoader> last7 = load_nn<M7::LastNn>(params, seven);
          const cv::Ptr<CNNLoader> small7 = load_nn<M7::LastNnSmall>(params, seven);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  // The cache may be inspected for final counts only once all threads have ended and dropped their
  // loaders.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::map<std::string, int> entries;
  {
    std::lock_guard<std::mutex> lock(CNNLoader::Cache::cache_mutex);
    for (const auto& node : CNNLoader::Cache::cache) {
      // The cache still holds entries from earlier tests; the prefix of this test's own link picks
      // out the ones made here.
      if (node.params.cnn_path.rfind(facerec_, 0) == 0) {
        ++entries[node.params.cnn_path];
        EXPECT_EQ(node.users, 0) << node.params.cnn_path;
      }
    }
  }
  // METHOD9v1000 has four paths, but path 0 is the fitter, which goes to the fitter cache, so
  // three are left. All seven paths of METHOD7v6 are networks in this cache.
  EXPECT_EQ(entries.size(), 3u + 7u);
  // Two entries for one path would mean that two threads each loaded the file on their own.
  for (const auto& [path, count] : entries) EXPECT_EQ(count, 1) << path;
}

// ---- the committed check values

TEST_F(NetworkPartsTest, CommittedHashesMatchTheGeneratedSet) {
  // Every file through the container tool, in one run.
  struct Entry {
    std::string path;
    int32_t want;
  };
  std::vector<Entry> entries;
  std::string commands;
  for (const PartCheck& check : kPartChecks) {
    if (partsMissing(check.method, facerec_)) {
      std::cout << "METHOD9v300's rows not checked: no real face network\n";
      continue;
    }
    // One entry for the part's own file and a second where a separate variant exists. A GPU hash
    // of -1, or one equal to the part hash, has no file of its own.
    for (bool gpu : {false, true}) {
      const bool variant = check.gpu_hash != -1 && check.gpu_hash != check.part_hash;
      if (gpu && !variant) continue;
      const std::string path = file(check.method, check.part_index, gpu);
      entries.push_back({path, gpu ? check.gpu_hash : check.part_hash});
      // One line per file with tabs between the arguments, added in step with entries, because
      // results are later matched to files by position alone.
      commands += "--describe\t" + path;
      if (check.key_index >= 0) commands += "\t--key-file\t" + keyFile(check.key_index);
      commands += "\n";
    }
  }
  const std::string list = (link_dir_ / "commands").string();
  // The temporary stream is closed at the end of this statement, so the list is completely written
  // before the tool starts.
  std::ofstream(list) << commands;
  // Error output is merged into the pipe, so that a message from the tool can appear in the
  // failure text below.
  const std::string command = "LD_LIBRARY_PATH='" + vud::testing::onnxRuntimeLinks() + "' '" +
                              vud::testing::testEnvironment("VUD_ENGINE_MODEL_WRITE") +
                              "' --commands '" + list + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> tops;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // Lines that begin with a space are details of the file above them; one top line per file is
    // kept.
    if (line[0] != ' ') tops.emplace_back(line);
  }
  EXPECT_EQ(pclose(pipe), 0);
  // Fatal, because the loop below indexes tops by the number of entries. The last line read is
  // printed, since that is where a tool that stopped early would have left its message.
  ASSERT_EQ(tops.size(), entries.size()) << (tops.empty() ? "" : tops.back());
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = tops[i].find("mini_hash ");
    ASSERT_NE(at, std::string::npos) << tops[i];
    // The number starts 10 characters after the match, the length of "mini_hash ", and runs up to
    // the first character that is neither a digit nor a minus sign. The sign has to be allowed
    // because the hashes are signed 32-bit values.
    const std::string got =
        tops[i].substr(at + 10, tops[i].find_first_not_of("-0123456789", at + 10) - at - 10);
    EXPECT_EQ(got, std::to_string(entries[i].want))
        << entries[i].path << ": the file has " << got << ", the header " << entries[i].want;
  }
}

}  // namespace network_parts_test
