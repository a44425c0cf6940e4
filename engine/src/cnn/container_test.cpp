// Containers as model files carry them: behind the caller's own records, in a
// keyed stream, written by engine_model_write; and mutated copies of one.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cnn/binaryio.h"
#include "cnn/module.h"
#include "engine_test_files.h"
#include "vud/utils/rassert.h"
#include "vud/utils/rc4.h"

namespace container_test {

using engine_testing::Bytes;
using engine_testing::ByteWriter;
using vud::cnn::Data;
using vud::cnn::FloatsAllocator;
using vud::cnn::LoadCNNParams;
using vud::cnn::Module;
using vud::utils::rassert::Error;
namespace bio = vud::utils::binaryio;

// An unset variable gives a path such as /small_net.model, so a missing setup shows up as an
// unreadable file; std::string must not be built from the null pointer that getenv then returns.
std::string fixture(const std::string& file) {
  const char* folder = std::getenv("VUD_ENGINE_TEST_MODELS");
  return std::string(folder != nullptr ? folder : "") + "/" + file;
}

// The zero byte makes a key treated as a C string end after 8 of its 11 bytes, so uses have to
// pass the size along with the data. 0xff covers a byte that is negative as a signed char.
const Bytes kKey = {'t', 'e', 's', 't', '-', 'k', 'e', 'y', 0x00, 0xff, 0x42};

// Adds running the model writer to the base fixture, which supplies the temporary folder behind
// path, writeFile and dir_.
class ContainerTest : public engine_testing::TempDirTest {
 protected:
  // Runs the tool; returns its exit status, with its output in out and err.
  int tool(const std::string& arguments, std::string* out = nullptr, std::string* err = nullptr) {
    // Both output streams go to fixed file names, so a run overwrites what the run before it
    // printed.
    const char* program = std::getenv("VUD_ENGINE_MODEL_WRITE");
    EXPECT_NE(program, nullptr);
    // The text goes through a shell, so callers put quotes around each path they pass in
    // arguments.
    const std::string command = std::string(program) + " " + arguments + " >'" + path("stdout") +
                                "' 2>'" + path("stderr") + "'";
    const int status = std::system(command.c_str());
    if (out != nullptr) *out = text(path("stdout"));
    if (err != nullptr) *err = text(path("stderr"));
    // std::system returns a wait status and not the exit code, hence the macros. A crash comes out
    // as -1, or as the shell's 128 plus the signal number, so it cannot pass for the 1 of an
    // orderly refusal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Reads bytes and not lines, so newlines survive and the tests can compare output exactly.
  static std::string text(const std::string& where) {
    const Bytes b = readFile(where);
    return std::string(b.begin(), b.end());
  }
  // Writes to key.bin on each call and returns its path, so two different keys cannot be on disk
  // at once; the tests here pass only kKey.
  std::string keyFile(const Bytes& key) { return writeFile("key.bin", key); }
};

// One cipher state has to run through the caller's records, the container and the records behind
// it. If loadCNN read a byte too many or too few, or restarted the key stream, the -9 and 7.25 at
// the end would come out wrong.
TEST_F(ContainerTest, RecordsContainerAndRecordsThroughOneKeyedStream) {
  ByteWriter before;
  // The 3 is the length of the string whose bytes follow. The records take 4 + 4 + 3 + 4 = 15
  // bytes, so the container starts at an offset that is not a multiple of 4, and the loader must
  // not count on aligned positions.
  before.i32(42).i32(3).raw({'a', 'b', 'c'}).f32(0.5f);
  ByteWriter after;
  after.i32(-9).f32(7.25f);
  Bytes file = before.bytes;
  const Bytes container = readFile(fixture("small_net.model"));
  file.insert(file.end(), container.begin(), container.end());
  file.insert(file.end(), after.bytes.begin(), after.bytes.end());
  // RC4 xors data with a key stream, so the same operation encrypts here, in place, and decrypts
  // in the reader. It runs once over the joined file, which ties the key stream position to the
  // file offset.
  vud::utils::Rc4KeyStream(kKey.data(), kKey.size()).apply(file.data(), file.data(), file.size());

  std::ifstream in(writeFile("keyed.model", file), std::ios::binary);
  bio::bifstream stream(in, kKey.size(), kKey.data());
  // Loading starts wherever the stream stands, so the caller's own records must be read
  // completely, and in order, before loadCNN.
  EXPECT_EQ(bio::loadIntBin(stream), 42);
  EXPECT_EQ(bio::loadStringBin(stream), "abc");
  EXPECT_EQ(bio::loadFloatBin(stream), 0.5f);
  const cv::Ptr<Module> network = vud::cnn::loadCNN(stream, LoadCNNParams());
  EXPECT_EQ(network->output_size(), (vud::cnn::Size{128, 1, 1}));
  EXPECT_EQ(bio::loadIntBin(stream), -9);
  EXPECT_EQ(bio::loadFloatBin(stream), 7.25f);
}

TEST_F(ContainerTest, ToolWritesKeyedFilesThatLoadOnlyWithTheirKey) {
  // prefix.bin holds 1234 unencrypted, while the test reads it back through the keyed stream: the
  // tool must put the prefix under the same key stream as the container.
  const std::string prefix = writeFile("prefix.bin", ByteWriter().i32(1234).bytes);
  const std::string out = path("net.model");
  ASSERT_EQ(tool("--prefix '" + prefix + "' --key-file '" + keyFile(kKey) + "' '" +
                 fixture("small_net.json") + "' '" + out + "'"),
            0);
  {
    std::ifstream in(out, std::ios::binary);
    bio::bifstream stream(in, kKey.size(), kKey.data());
    EXPECT_EQ(bio::loadIntBin(stream), 1234);
    const cv::Ptr<Module> network = vud::cnn::loadCNN(stream, LoadCNNParams());
    // The keyed file comes from small_net.json and the reference from the unkeyed fixture; equal
    // hashes stand in for comparing the two trees.
    EXPECT_EQ(network->mini_hash(),
              vud::cnn::loadCNN(fixture("small_net.model"), LoadCNNParams())->mini_hash());
  }
  // Without the key, or with another, the first label is wrong.
  const std::string start_text =
      "Assertion 'start_label == (int32_t) labels::network_start' failed, error code: 0x00000000.";
  const Bytes other = {'o', 't', 'h', 'e', 'r'};
  // A null pointer stands for no key. The cast gives both elements the type const Bytes*; with a
  // bare nullptr the list would have no single type to deduce.
  for (const Bytes* key : {static_cast<const Bytes*>(nullptr), &other}) {
    std::ifstream in(out, std::ios::binary);
    std::unique_ptr<bio::bifstream> stream =
        key == nullptr ? std::make_unique<bio::bifstream>(in)
                       : std::make_unique<bio::bifstream>(in, key->size(), key->data());
    // The value is garbage without the right key and is ignored, but its four bytes are consumed,
    // so the loader begins at the true place of the first label and fails because of the key
    // alone.
    bio::loadIntBin(*stream);
    try {
      vud::cnn::loadCNN(*stream, LoadCNNParams());
      // A load that succeeds has to be reported here, because the comparison sits in the catch
      // block and would simply be skipped.
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      // The whole message is compared, so rewording the loader's assertion, even renaming
      // start_label, means changing this test too.
      EXPECT_EQ(std::string(e.what()), start_text);
    }
  }
}

TEST_F(ContainerTest, ToolDescribesTreesAndRefusesKeyedFilesWithoutTheKey) {
  std::string out;
  ASSERT_EQ(tool("--describe '" + fixture("small_net.model") + "'", &out), 0);
  const cv::Ptr<Module> network = vud::cnn::loadCNN(fixture("small_net.model"), LoadCNNParams());
  std::ostringstream first;
  // The hash comes from a load in this process instead of a constant, so the tool and the library
  // have to agree on it.
  first << "Sequential (512, 1, 1) -> (128, 1, 1) mini_hash " << network->mini_hash() << "\n";
  EXPECT_EQ(out.substr(0, first.str().size()), first.str());
  // Indentation shows depth: four spaces make Narrow a grandchild of the root, two make Linear a
  // direct child. The leading newline pins the spaces to the start of a line.
  EXPECT_NE(out.find("\n    Narrow (512, 1, 1) -> (256, 1, 1) mini_hash "), std::string::npos);
  EXPECT_NE(out.find("\n  Linear (512, 1, 1) -> (128, 1, 1) mini_hash "), std::string::npos);

  const std::string keyed = path("keyed.model");
  ASSERT_EQ(tool("--key-file '" + keyFile(kKey) + "' '" + fixture("small_net.json") + "' '" + keyed + "'"), 0);
  std::string keyed_out;
  // The key option follows the file name here and precedes the names in the write above, so the
  // tool has to accept it in both places.
  ASSERT_EQ(tool("--describe '" + keyed + "' --key-file '" + keyFile(kKey) + "'", &keyed_out), 0);
  // The two files have different paths, so equal text also means that the description does not
  // contain the path.
  EXPECT_EQ(keyed_out, out);
  std::string err;
  // This call overwrites out, so the comparison with keyed_out has to come before it.
  EXPECT_EQ(tool("--describe '" + keyed + "'", &out, &err), 1);
  EXPECT_NE(err.find("is not a readable container"), std::string::npos) << err;
  EXPECT_NE(err.find("--key-file"), std::string::npos) << err;
}

TEST_F(ContainerTest, ToolRefusesBadDescriptionsAndLeavesNoFile) {
  // writeFile is called for the path it returns. The temporary ofstream then fills the file and
  // closes it at the end of its statement, before the tool reads it.
  const std::string bad = writeFile("bad.json", Bytes{});
  // The last module declares 8 output channels and the Sequential around it 4, which is the
  // contradiction the tool must refuse.
  std::ofstream(bad) << R"({"network": {"class": "Sequential", "input": [8, 1, 1], "output": [4, 1, 1],
      "modules": [{"class": "ReLU", "input": [8, 1, 1], "output": [8, 1, 1]}]}})";
  std::string err;
  EXPECT_EQ(tool("'" + bad + "' '" + path("bad.model") + "'", nullptr, &err), 1);
  EXPECT_NE(err.find("_modules.back()->output_size() == output_size()"), std::string::npos) << err;
  // A refusal must not leave a partial file behind that a later step could take for a model.
  EXPECT_FALSE(std::filesystem::exists(path("bad.model")));

  // A layer the runtime loads but refuses to run: a warning, and a file.
  const std::string warn = writeFile("warn.json", Bytes{});
  // Six slopes of 4 bytes make 24, so the size of the weight file gives no cause for the warning.
  writeFile("slopes.f32", Bytes(24, 0));
  std::ofstream(warn) << R"({"network": {"class": "Sequential", "input": [6, 1, 1], "output": [6, 1, 1],
      "modules": [{"class": "PReLU", "input": [6, 1, 1], "output": [6, 1, 1], "weights": "slopes.f32"}]}})";
  // A warning leaves the exit status at 0; only a refusal gives 1.
  EXPECT_EQ(tool("'" + warn + "' '" + path("warn.model") + "'", nullptr, &err), 0);
  EXPECT_NE(err.find("warning"), std::string::npos) << err;
}

// The whole convolution network: described with each convolution's kernel,
// keyed, and hashed by its weights.
TEST_F(ContainerTest, ToolWritesConvolutionNetworks) {
  const std::string description = fixture("conv_net.json");
  std::string out;
  ASSERT_EQ(tool("--describe '" + fixture("conv_net.model") + "'", &out), 0);
  EXPECT_NE(out.find("\n  SpatialConvolution (8, 20, 20) -> (16, 20, 20) mini_hash "), std::string::npos) << out;
  // The name comes from kernelName and the number from fastTileSize, which gives 4 for an output
  // side of 20 with a 3x3 or a 5x5 kernel. The network needs a layer on each of the two kernels
  // for both lines to appear.
  EXPECT_NE(out.find(" kernel fast m 4\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" kernel direct\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  SpatialMaxPooling (16, 20, 20) -> (16, 10, 10) mini_hash "), std::string::npos);
  EXPECT_NE(out.find("\n  SpatialAveragePooling (16, 6, 6) -> (16, 3, 3) mini_hash "), std::string::npos);

  // Keyed: loads with its key only, to the same tree.
  const int32_t hash = vud::cnn::loadCNN(fixture("conv_net.model"), LoadCNNParams())->mini_hash();
  const std::string keyed = path("keyed.model");
  ASSERT_EQ(tool("--key-file '" + keyFile(kKey) + "' '" + description + "' '" + keyed + "'"), 0);
  {
    std::ifstream in(keyed, std::ios::binary);
    bio::bifstream stream(in, kKey.size(), kKey.data());
    EXPECT_EQ(vud::cnn::loadCNN(stream, LoadCNNParams())->mini_hash(), hash);
  }
  // Opening by path leaves no way to hand over a key, so the encrypted bytes reach the loader as
  // they are.
  EXPECT_THROW(vud::cnn::loadCNN(keyed, LoadCNNParams()), Error);

  // The same weights written again hash the same; one changed weight does not.
  const std::filesystem::path folder = std::filesystem::path(description).parent_path();
  const std::string json_text = text(description);
  // The description names its weights relative to its own folder, so they must lie next to
  // again.json. Working on copies also keeps the change below away from the shared fixtures.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 asks only whether the name begins with the prefix. The closing dot
    // keeps out a name such as conv_net2.1.f32.
    if (name.rfind("conv_net.", 0) == 0 && entry.path().extension() == ".f32") {
      std::filesystem::copy_file(entry.path(), dir_ / name);
    }
  }
  std::ofstream(path("again.json")) << json_text;
  ASSERT_EQ(tool("'" + path("again.json") + "' '" + path("again.model") + "'"), 0);
  EXPECT_EQ(vud::cnn::loadCNN(path("again.model"), LoadCNNParams())->mini_hash(), hash);
  const std::string first_weights = path("conv_net.1.f32");
  Bytes weights = readFile(first_weights);
  // The index size / 2 would lie outside an empty vector.
  ASSERT_GE(weights.size(), 4u);
  // The xor is sure to change the byte, whereas storing a fixed value might repeat what is already
  // there.
  weights[weights.size() / 2] ^= 0x01;
  writeFile("conv_net.1.f32", weights);
  // The description is the same as for again.model, so a different hash can come only from the
  // flipped bit.
  ASSERT_EQ(tool("'" + path("again.json") + "' '" + path("changed.model") + "'"), 0);
  EXPECT_NE(vud::cnn::loadCNN(path("changed.model"), LoadCNNParams())->mini_hash(), hash);
}

// Stride 2 keeps the layer off the fast kernel, which needs stride 1. That leaves the direct
// kernel, whose channel checks fail for 3 inputs as well as for 6 outputs.
TEST_F(ContainerTest, ToolWarnsOfChannelsTheDirectKernelRefusesAndRefusesNegativePaddings) {
  // Six outputs by 3 inputs by 9 taps by 4 bytes, and below it one 4-byte bias per output: the
  // sizes fit, so only the channel counts are at issue.
  writeFile("w.f32", Bytes(6 * 3 * 9 * 4, 0));
  writeFile("b.f32", Bytes(6 * 4, 0));
  // Each call rewrites the same conv.json, so the tool has to run before the next call. With
  // padding 1 the declared side is right: (8 + 2 - 3) / 2 + 1 = 4.
  auto layer = [&](const std::string& padding) {
    const std::string where = path("conv.json");
    std::ofstream(where) << R"({"network": {"class": "Sequential", "input": [3, 8, 8], "output": [6, 4, 4],
        "modules": [{"class": "SpatialConvolution", "input": [3, 8, 8], "output": [6, 4, 4],
                     "kernel": [3, 3], "stride": [2, 2], )" << padding
                         << R"(, "weights": "w.f32", "bias": "b.f32"}]}})";
    return where;
  };
  std::string err;
  EXPECT_EQ(tool("'" + layer(R"("padding": 1)") + "' '" + path("conv.model") + "'", nullptr, &err), 0);
  EXPECT_NE(err.find("warning"), std::string::npos) << err;
  EXPECT_NE(err.find("3 input and 6 output channels"), std::string::npos) << err;
  // The axes are given separately here so that only the columns are negative.
  EXPECT_EQ(tool("'" + layer(R"("rows_padding": 1, "cols_padding": -1)") + "' '" +
                 path("negative.model") + "'", nullptr, &err),
            1);
  // The quoted condition is the one that the SpatialConvolution constructor hands to nonNegative
  // for the columns; the two have to change together.
  EXPECT_NE(err.find("Assertion '_cols_padding >= 0' failed"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(path("negative.model")));
}

// A convolution whose stride went from 1 to 32 while its declared output
// stayed: refused at load, named by its place, instead of failing every
// forward.
TEST_F(ContainerTest, ALayerWhoseWindowContradictsItsDeclaredOutputIsNamed) {
  const auto network = [](int32_t stride) {
    ByteWriter w;
    // The root has two children and the second of them has two of its own. The convolution is
    // child 1 of child 1, counted from 0, hence the place 1.1 in the expected message.
    w.start().module(0x38EAD45Au, {8, 8, 8}, {16, 8, 8}).i32(2);
    w.module(0x186794E0u, {8, 8, 8}, {8, 8, 8});
    w.module(0x14D791F8u, {8, 8, 8}, {16, 8, 8}).i32(2);
    w.module(0x186794E0u, {8, 8, 8}, {8, 8, 8});
    // One padding for both axes, then the row and column strides. Stride 1 gives (8 + 2 - 3) / 1 +
    // 1 = 8 as declared; stride 32 gives 7 / 32 + 1 = 1, the 8x1x1 of the message.
    w.module(0x4FCCAEA9u, {8, 8, 8}, {8, 8, 8}).i32(1).i32(stride).i32(stride);
    // 8 x 8 x 3 x 3 makes 576 weights. Both tensors must fit the declared channels, because the
    // constructor checks them before the window and would otherwise fail for another reason.
    w.tensor({8, 8, 3, 3}, std::vector<float>(576, 0.0625f)).tensor({8}, std::vector<float>(8, 1));
    return w.end().bytes;
  };
  // This network differs from the refused one only in its strides, so the refusal below can be put
  // down to them.
  const cv::Ptr<Module> fitting =
      vud::cnn::loadCNN(writeFile("stride1.model", network(1)), LoadCNNParams());
  Data input;
  input.resize(fitting->input_size(), nullptr);
  std::fill(input.ptr(), input.ptr() + input.size().total(), 1.0f);
  Data output;
  FloatsAllocator allocator;
  fitting->forward(input, output, &allocator);
  EXPECT_EQ(output.size(), (vud::cnn::Size{16, 8, 8}));

  // Neither starting value equals the expected one, so a load that does not throw fails both
  // comparisons. The local text hides the fixture's function of that name from here on.
  uint32_t code = 0;
  std::string text;
  try {
    vud::cnn::loadCNN(writeFile("stride32.model", network(32)), LoadCNNParams());
  } catch (const Error& e) {
    code = e.code;
    text = e.what();
  }
  // The plain assertions in the convolution's constructor carry code 0, so this code tells the
  // window refusal from them.
  EXPECT_EQ(code, 0x5c3e81d7u);
  EXPECT_EQ(text, engine_testing::modelFileRefusal(
                      path("stride32.model"),
                      engine_testing::layerSizeRefusal(
                          "1.1", "SpatialConvolution 3x3, stride 32x32, padding 1x1", "8x8x8",
                          "8x1x1", "8x8x8")));
}

// A valid container with every kind of record of this runtime, then mutated
// and truncated copies: each loads and runs, or fails with the runtime's own
// error; nothing else escapes and nothing crashes under the sanitizers.
TEST_F(ContainerTest, MutatedContainersLoadOrFailCleanly) {
  ByteWriter w;
  // The 9 counts direct children only: the two 0x4B26470E modules belong to 0x14D791F8, which has
  // its own count of 2. A new record must fit the chain, in which a child's input size is the
  // output size of the one before.
  w.start().module(0x38EAD45Au, {8, 1, 1}, {4, 1, 1}).i32(9);
  w.module(0x25A97D5Fu, {8, 1, 1}, {8, 1, 1}).tensor({8}, std::vector<float>(8, 1.5f))
      .tensor({8}, std::vector<float>(8, 0.25f));
  // Two paddings of 0, two strides of 1 and a 1x1 kernel, so 8 x 8 weights. Eight channels on both
  // sides meet the direct kernel's demands, which lets forward get past this layer.
  w.module(0x44D7A77Eu, {8, 1, 1}, {8, 1, 1}).i32(0).i32(0).i32(1).i32(1)
      .tensor({8, 8, 1, 1}, std::vector<float>(64, 0.125f)).tensor({8}, std::vector<float>(8, 0.5f));
  w.module(0x18D87C22u, {8, 1, 1}, {8, 1, 1}).i32(0).i32(0).i32(1).i32(1).i32(1).i32(1);
  w.module(0x1DEC677Fu, {8, 1, 1}, {8, 1, 1}).i32(1).i32(1).i32(1).i32(1);
  w.module(0x10B22B34u, {8, 1, 1}, {8, 1, 1}).tensor({8}, std::vector<float>(8, 0.1f));
  w.module(0x14D791F8u, {8, 1, 1}, {8, 1, 1}).i32(2);
  w.module(0x4B26470Eu, {8, 1, 1}, {4, 1, 1}).i32(4).i32(4);
  w.module(0x4B26470Eu, {8, 1, 1}, {4, 1, 1}).i32(0).i32(4);
  w.module(0x298355A2u, {8, 1, 1}, {4, 1, 1}).i32(2).i32(4).i32(0);
  w.module(0x4CABED93u, {4, 1, 1}, {4, 1, 1}).i32(4);
  w.module(0x51C54823u, {4, 1, 1}, {4, 1, 1}).i32(4).i32(4)
      .tensor({4, 4}, std::vector<float>(16, 0.5f)).tensor({4}, std::vector<float>(4, -1.0f));
  w.end();
  const Bytes valid = w.bytes;
  // If the unchanged container did not load, the rounds below could fail for reasons that have
  // nothing to do with their mutations.
  ASSERT_NE(vud::cnn::loadCNN(writeFile("valid.model", valid), LoadCNNParams()), nullptr);

  // The standard fixes this generator's sequence for a seed, and the draws are reduced with %
  // instead of a library-dependent distribution. A round number from a failure therefore leads
  // back to the same bytes; adding a draw changes the later rounds.
  std::mt19937 random(2077);
  // Limits of the signed range, small counts, values whose products leave 32 bits (2^30 times 4 is
  // 2^32) and 0x38EAD45A, the root's own label, which may land where something else belongs.
  const int32_t kInteresting[] = {0, -1, 1, 2, 3, 4, 0x7fffffff, static_cast<int32_t>(0x80000000u),
                                  65536, 1 << 30, 0x38EAD45A, 0x2F804150, 0x4966937D};
  int loaded = 0;
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes = valid;
    // Of the 2000 rounds 500 cut, 500 flip, and 1000 overwrite an int, since the default takes
    // remainders 2 and 3.
    switch (round % 4) {
      case 0:  // a cut
        // The remainder is smaller than the size, so at least one byte goes; an empty file is
        // possible.
        bytes.resize(random() % bytes.size());
        break;
      case 1:  // a few flipped bytes
        for (int i = 0, n = 1 + static_cast<int>(random() % 4); i < n; ++i) {
          // The mask lies between 1 and 255 and never 0, so a hit changes its byte, though two
          // hits on the same byte can cancel out.
          bytes[random() % bytes.size()] ^= static_cast<unsigned char>(1 + random() % 255);
        }
        break;
      default: {  // an interesting value over one int record
        // Rounding down keeps all four bytes inside: of 103 bytes, 103 / 4 = 25 gives offsets up
        // to 24 x 4 = 96, and 99 is the last byte written.
        const size_t at = (random() % (bytes.size() / 4)) * 4;
        const auto v = static_cast<uint32_t>(kInteresting[random() % std::size(kInteresting)]);
        // Lowest byte first whatever the host's byte order: 65536 becomes 00 00 01 00.
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
      }
    }
    const std::string where = writeFile("mutated.model", bytes);
    try {
      const cv::Ptr<Module> network = vud::cnn::loadCNN(where, LoadCNNParams());
      // Counted before forward, so a network that loads but refuses to run still counts.
      ++loaded;
      Data input;
      // The size comes from the loaded network, because the mutation may have changed it.
      input.resize(network->input_size(), nullptr);
      std::fill(input.ptr(), input.ptr() + network->input_size().total(), 0.5f);
      Data output;
      FloatsAllocator allocator;
      network->forward(input, output, &allocator);
    } catch (const Error& e) {
      // A loaded layer's output is the size it declared.
      EXPECT_EQ(std::string(e.what()).find("output.size() == _output_size"), std::string::npos)
          << "round " << round;
    } catch (const std::exception& e) {
      // The runtime's own errors are caught above, so what arrives here, for instance a
      // std::bad_alloc from a huge mutated size, got past its checks.
      ADD_FAILURE() << "round " << round << ": " << e.what();
    }
  }
  // Were each mutated copy refused at load, forward would never run and the loop would still pass.
  EXPECT_GT(loaded, 0);
}

}  // namespace container_test
