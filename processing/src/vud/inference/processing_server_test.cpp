/*
 * Runs the processing server against a small lookup model whose answers, 100 + 10 * x, show which
 * input row an output came from. Most tests build a settings Context, construct a server from it,
 * submit items through LookupClient and check the items that come back through the futures.
 * Failures are provoked through the item itself: its "fail" entry names a client step, and the
 * value 99 breaks the model run. The parameterised suites repeat their tests on both back-ends.
 * Tests that read the thread pools' error output destroy the server and then the pipe first, so
 * that the workers have finished printing.
 */
#include "vud/inference/processing_server.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vud/bmruntime/bm_control.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"
#include "vud/utils/profiler.h"
#include "vud/utils/thread_pool.h"

namespace vud::inference {
namespace {

using vud::data::context::v2::Context;
using vud::testing::modelPath;
using vud::testing::readBytes;
using vud::testing::runtimeErrorOf;
using vud::utils::ExecutionPipe;
using vud::utils::Profiler;

// The key the test script enciphered the "*.enc" models with.
const std::string kTestKey = "lantrix test model key";
// Points into the storage of kTestKey, a constant of the whole program, so the pointer stays valid
// for any server construction.
const unsigned char* testKey() { return reinterpret_cast<const unsigned char*>(kTestKey.data()); }

// The lookup model: y = 100 + 10 * x for x in 0..15; other x fail the run.
float lookup(int x) { return static_cast<float>(100 + 10 * x); }
// Lies outside 0..15, so all client steps succeed and the failure comes from the session's run
// itself.
constexpr int kBadValue = 99;

// A length of 0 stands for a plain file, so the null pointer goes with a key that has no bytes.
void plainKey(long& length, const unsigned char*& data, int) {
  length = 0;
  data = nullptr;
}

// The first and third arguments grow together with `threads`, while the second stays 1 whatever
// the test asks for.
std::shared_ptr<ExecutionPipe> makePipe(std::size_t threads = 2) {
  return std::make_shared<ExecutionPipe>(threads, 1, threads, 16);
}

// Also the parameter of the suites further down; kAccelerator becomes the setting "Sophgo".
enum class Backend { kOnnxRuntime, kAccelerator };

// Settings of a lookup server whose packets hold `capacity` items (the
// accelerator's capacity is that of its model, ONNX Runtime's the batch).
Context lookupSettings(Backend backend, std::int64_t capacity = 1) {
  Context settings;
  if (backend == Backend::kOnnxRuntime) {
    settings["model_path"] = modelPath("lookup.onnx");
    settings["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
    // With the length present the key provider is not asked. Tests about the provider must erase
    // this entry first.
    settings["key_len"] = std::int64_t{0};
    settings["batch_size"] = capacity;
  } else {
    settings["backend"] = std::string("Sophgo");
    // Only 1 and 4 give what the caller asked for: every capacity other than 1 picks the batch-4
    // model, so a capacity of 2 would still mean packets of four.
    settings["model_path"] = modelPath(capacity == 1 ? "lookup.accmodel" : "lookup_batch4.accmodel");
  }
  return settings;
}

// An empty `failIn` adds no "fail" entry, so a plain item holds nothing but "value" and can be
// compared whole with another Context.
Context item(int value, const std::string& failIn = "") {
  Context c;
  c["value"] = std::int64_t{value};
  if (!failIn.empty()) c["fail"] = failIn;
  return c;
}

// A module of the lookup model. Items: "value" (the input), optionally
// "fail" naming the step that throws; results: "y", "index", "shapes".
class LookupClient : public Client {
 public:
  void preprocessSingle(Context& input, Context& processed) override {
    // Counted before the possible throw, so failed calls count too. Tests use the counter to prove
    // that the client was not called at all.
    ++preprocessed;
    failIf(input, "pre");
    // The vector has to live in `processed` and not in a local, because getProcessedDataPtr later
    // hands out a pointer to its element. Its one float is the model's whole row.
    processed["x"] = std::vector<float>{static_cast<float>(input.at("value").get<std::int64_t>())};
  }
  const unsigned char* getProcessedDataPtr(Context& processed) override {
    // The item is not at hand here; the preprocessing leaves a mark.
    if (processed.contains("fail_ptr")) throw std::runtime_error("client failed in ptr");
    // The pointer is good only while the "x" entry stays as it is, which is enough because the
    // server copies the row at once.
    return reinterpret_cast<const unsigned char*>(processed.at("x").as<std::vector<float>>().data());
  }
  void postprocessSingle(std::shared_ptr<unsigned char> output, Context& input, Context& processed,
                         std::int64_t index) override {
    ++postprocessed;
    // Runs before any result is written, so the hook sees the item without "y". An exception from
    // the hook leaves as a failure of this step.
    if (onPostprocess) onPostprocess(input);
    failIf(input, "post");
    float y = 0;
    // Each row of the output is one float, so the item with index 2 reads the four bytes from
    // offset 8. A wrong index would give another item's answer, which the callers would notice.
    std::memcpy(&y, output.get() + index * sizeof(float), sizeof y);
    input["y"] = static_cast<double>(y);
    input["index"] = index;
    // Shapes and types are put on the item because the future returns only the item; `processed`
    // does not reach the test.
    input["shapes"] = processed.at("output_shapes").as<std::vector<Shape>>();
    input["types"] = processed.at("output_types").as<std::vector<ElementDataType>>();
  }

  // Atomic because in batching mode several pool threads may be in these methods at once.
  std::atomic<int> preprocessed{0};
  std::atomic<int> postprocessed{0};
  // Optional: an empty function is skipped. It has no lock, so set it before the first item is
  // submitted.
  std::function<void(Context&)> onPostprocess;

 private:
  // An item without "fail" yields the default "", which equals no step name, so it passes. "ptr"
  // is not tested here, because getProcessedDataPtr does not receive the item.
  static void failIf(const Context& input, const std::string& step) {
    if (input.get<std::string>("fail", "") == step) throw std::runtime_error("client failed in " + step);
  }
};

// "ptr" failures are marked by the preprocessing for getProcessedDataPtr.
class MarkingClient : public LookupClient {
 public:
  // The base call comes first: if it throws for "pre", no mark is left, and for "ptr" the item is
  // otherwise fully prepared, so the later step is the only one that fails.
  void preprocessSingle(Context& input, Context& processed) override {
    LookupClient::preprocessSingle(input, processed);
    if (input.get<std::string>("fail", "") == "ptr") processed["fail_ptr"] = true;
  }
};

// Uses up the future, since get() may be called once only, and drops a successful value. An empty
// result means success; exceptions not derived from std::exception pass through.
std::string errorOf(std::future<Context>& future) {
  try {
    future.get();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A wait of zero seconds only polls, so a test can tell "already done" from "done after waiting".
// The future must not have been read yet.
bool ready(const std::future<Context>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The control state is global to the process. Resetting it both before and after keeps a test from
// inheriting changes and from leaving its own to the next one.
class AcceleratorControl : public ::testing::Test {
 protected:
  void SetUp() override { vud::bmruntime::resetControl(); }
  void TearDown() override { vud::bmruntime::resetControl(); }
};

// --- Model files -------------------------------------------------------------

TEST(ProcessingServerModelFiles, PlainEncipheredAndContainerFilesLoad) {
  const auto plain = readBytes(modelPath("lookup.onnx"));
  const auto container = readBytes(modelPath("lookup.container"));
  // Static, so that the key lambda below can use both variables without capturing them.
  static const unsigned char* providedKey = nullptr;
  static int askedVersion = 0;
  providedKey = testKey();
  auto keyProvider = [](long& length, const unsigned char*& data, int version) {
    askedVersion = version;
    length = static_cast<long>(kTestKey.size());
    data = providedKey;
  };
  struct Case {
    const char* file;
    const char* key;  // "settings", "provider" or "" (plain, key_len 0)
    // The bytes getModelBuffer must return. For the enciphered files this is the content of their
    // plain counterpart, not what is on disk.
    const std::vector<char>* whole;
    const char* why;
  };
  const Case kCases[] = {
      {"lookup.onnx", "", &plain, "plain file"},
      {"lookup.onnx.enc", "settings", &plain, "enciphered, key in the settings"},
      {"lookup.onnx.enc", "provider", &plain, "enciphered, key from the provider"},
      {"lookup.container", "", &container, "container"},
      {"lookup.container.enc", "provider", &container, "enciphered container"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Context settings = lookupSettings(Backend::kOnnxRuntime);
    settings["model_path"] = modelPath(c.file);
    // Without the length the server has to ask the provider. The "settings" case puts it back
    // below, and the plain case gets its 0 from plainKey.
    settings.erase("key_len");
    ProcessingServerWrapper::KeyProvider provider = plainKey;
    if (std::string(c.key) == "settings") {
      settings["key_len"] = static_cast<std::int64_t>(kTestKey.size());
      settings["key_data"] = testKey();
      // Calling an empty std::function throws std::bad_function_call, so a server that asked
      // anyway would fail this case at construction.
      provider = nullptr;  // must not be asked
    } else if (std::string(c.key) == "provider") {
      // Differs from the default of 1, so the check below proves that the setting itself reached
      // the provider.
      settings["model_version"] = std::int64_t{7};
      provider = keyProvider;
      // Cleared because the earlier provider case leaves 7 here, which would let the later one
      // pass even if nothing was asked.
      askedVersion = 0;
    }
    ProcessingServerWrapper server(settings, nullptr, provider, false, nullptr);
    if (std::string(c.key) == "provider") {
      EXPECT_EQ(askedVersion, 7);
    }
    // ASSERT ends the test on null, since the comparison below reads through the pointer.
    ASSERT_NE(server.getModelBuffer(), nullptr);
    EXPECT_EQ(server.getModelBufferSize(), c.whole->size());
    EXPECT_EQ(std::memcmp(server.getModelBuffer(), c.whole->data(), c.whole->size()), 0)
        << "the whole file as deciphered, header and module data included";
    LookupClient client;
    auto result = server.submitToProcess(client, item(3))->get();
    EXPECT_EQ(result.at("y").get<double>(), lookup(3));
  }
  // The container really holds what the module reads after the model.
  const std::string trailer = "module data after the model";
  EXPECT_EQ(std::string(container.end() - static_cast<long>(trailer.size()), container.end()), trailer);
  // Offset 8 skips the four magic bytes and the four length bytes; the ONNX model follows
  // directly.
  EXPECT_EQ(std::memcmp(container.data() + 8, plain.data(), plain.size()), 0);
}

TEST(ProcessingServerModelFiles, TheKeyProviderIsAskedForVersionOneByDefault) {
  Context settings = lookupSettings(Backend::kOnnxRuntime);
  settings.erase("key_len");
  int asked = 0;
  ProcessingServerWrapper server(
      settings, nullptr, [&](long& length, const unsigned char*&, int version) {
        asked = version;
        // The data pointer is left as it came: with a length of 0 it carries no key.
        length = 0;
      },
      false, nullptr);
  EXPECT_EQ(asked, 1);
  // Once the length is erased a provider is required. The expected text is taken from a fresh
  // exception because the standard library chooses the wording.
  vud::testing::expectThrowText<std::bad_function_call>(
      [&] { ProcessingServerWrapper(settings, nullptr, nullptr, false, nullptr); },
      std::bad_function_call().what());
}

TEST(ProcessingServerModelFiles, DamagedFilesAreRefused) {
  vud::testing::TempDir dir;
  const auto plain = readBytes(modelPath("lookup.onnx"));
  // Returns the path so that the case table can create its files inline. The stream is a temporary
  // that ends with its statement, so the bytes are flushed and the file closed before the path is
  // used.
  auto write = [&](const std::string& name, const std::vector<unsigned char>& bytes) {
    std::ofstream(dir.file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return dir.file(name);
  };
  // `length` is what the header claims and `body` the number of model bytes that really follow, so
  // the two can disagree: container(21, 20) is 28 bytes long and promises one byte more than it
  // has.
  auto container = [&](std::int32_t length, std::size_t body) {
    std::vector<unsigned char> bytes = {0xE2, 0xDB, 0x34, 0x80};
    // Writes the length in little-endian order. The cast to unsigned comes before the shift so
    // that negative lengths give plain bit patterns: 21 becomes 15 00 00 00 and -1 becomes FF FF
    // FF FF.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(static_cast<std::uint32_t>(length) >> (8 * i)));
    bytes.insert(bytes.end(), plain.begin(), plain.begin() + static_cast<long>(body));
    return bytes;
  };
  ::mkdir(dir.file("folder").c_str(), 0700);
  struct Case {
    std::string path;
    const char* why;
  };
  // The files are written while this table is initialised, so they all exist before the loop. The
  // folder has to be made before that, too.
  const Case kCases[] = {
      {write("empty", {}), "empty file"},
      {write("three", {1, 2, 3}), "shorter than the magic test"},
      {write("magic", {0xE2, 0xDB, 0x34, 0x80}), "container without its length"},
      {write("short", {0xE2, 0xDB, 0x34, 0x80, 0, 0}), "container with half a length"},
      {write("negative", container(-1, 20)), "negative model length"},
      {write("long", container(21, 20)), "model length past the end of the file"},
      {dir.file("folder"), "a folder: the read comes up short"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Context settings = lookupSettings(Backend::kOnnxRuntime);
    settings["model_path"] = c.path;
    vud::testing::expectThrowText<std::runtime_error>(
        [&] { ProcessingServerWrapper(settings, nullptr, plainKey, false, nullptr); },
        "model file corrupt: " + c.path);
  }
  // Enciphered, the same checks hold after deciphering.
  Context settings = lookupSettings(Backend::kOnnxRuntime);
  settings["model_path"] = dir.file("folder");
  settings["key_len"] = static_cast<std::int64_t>(kTestKey.size());
  settings["key_data"] = testKey();
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { ProcessingServerWrapper(settings, nullptr, plainKey, false, nullptr); },
      "model file corrupt: " + dir.file("folder"));
  // The key settings stay in place. A path that cannot be opened has an error of its own, apart
  // from the "corrupt" one for files that open but do not hold together.
  settings["model_path"] = dir.file("missing.onnx");
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { ProcessingServerWrapper(settings, nullptr, plainKey, false, nullptr); },
      "model file not found");
}

TEST_F(AcceleratorControl, TheAcceleratorBackendReadsNoBytes) {
  ::testing::internal::CaptureStdout();
  // The settings have no "key_len" and the provider is empty, so construction succeeds only if
  // this back-end never asks for a key.
  ProcessingServerWrapper server(lookupSettings(Backend::kAccelerator), nullptr, nullptr, false, nullptr);
  EXPECT_EQ(server.getModelBuffer(), nullptr);
  EXPECT_EQ(server.getModelBufferSize(), 0u);
  Context missing = lookupSettings(Backend::kAccelerator);
  missing["model_path"] = modelPath("no_such_model.accmodel");
  const std::string error =
      runtimeErrorOf([&] { ProcessingServerWrapper(missing, nullptr, nullptr, false, nullptr); });
  ::testing::internal::GetCapturedStdout();
  // Had the server tried to read the file first, the error would have been its own "model file not
  // found".
  EXPECT_THAT(error, ::testing::StartsWith("load bmodel(")) << "the session's own error";
}

// --- Settings ----------------------------------------------------------------

TEST(ProcessingServerSettings, BadSettingsAreRefusedClearly) {
  // Builds one server and returns the text of the error it raises. `change` runs last, so it can
  // override any default, the model path included.
  auto with = [](const std::function<void(Context&)>& change, const char* model = "lookup.onnx") {
    Context settings = lookupSettings(Backend::kOnnxRuntime);
    settings["model_path"] = modelPath(model);
    change(settings);
    return runtimeErrorOf([&] { ProcessingServerWrapper(settings, nullptr, plainKey, false, nullptr); });
  };
  struct Case {
    std::string error;
    const char* expected;
    const char* why;
  };
  // The servers are constructed while the table is filled in; the loop afterwards only compares
  // the collected texts.
  const Case kCases[] = {
      {with([](Context& s) { s["backend"] = std::string("TensorRT"); }), "unknown backend: TensorRT",
       "back-end of another name"},
      {with([](Context& s) { s["device_ids"] = std::int64_t{1}; }),
       "\"device_ids\" must be an array of device numbers", "device_ids a number"},
      {with([](Context& s) { s["device_ids"]["first"] = std::int64_t{1}; }),
       "\"device_ids\" must be an array of device numbers", "device_ids a map"},
      {with([](Context&) {}, "zero_batch.onnx"),
       "the model input's first dimension is 0; it must be above 0", "no room for an item"},
      {with([](Context&) {}, "two_inputs.onnx"), "Only single input models are supported!",
       "two inputs"},
      {with([](Context& s) { s["key_len"] = std::int64_t{-4}; }), "model key length is negative",
       "negative key length"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.error, c.expected);
  }
}

// Captures stdout for the whole test. Googletest allows one stdout capture at a time, so tests of
// this suite must not start another; those that need the printed text use AcceleratorControl
// directly.
class ProcessingServerBackends : public AcceleratorControl,
                                 public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    AcceleratorControl::SetUp();
    ::testing::internal::CaptureStdout();  // the accelerator session describes itself
  }
  void TearDown() override {
    ::testing::internal::GetCapturedStdout();
    AcceleratorControl::TearDown();
  }
};

TEST_P(ProcessingServerBackends, DevicesAndPackets) {
  struct Case {
    std::function<void(Context&)> set;
    bool pipe;
    bool legacy;
    std::vector<std::int64_t> devices;
    // Total over the server, not per device: two devices with the default of two packets each give
    // 4.
    std::size_t packets;
    const char* why;
  };
  const Case kCases[] = {
      {[](Context&) {}, false, false, {0}, 1, "no keys: device 0"},
      {[](Context& s) { s["device_id"] = std::int64_t{3}; }, false, false, {3}, 1, "device_id 3"},
      {[](Context& s) {
         s["device_ids"] = Context();
         s["device_ids"].reserve(0);
         s["device_id"] = std::int64_t{2};
       },
       false, false, {2}, 1, "empty device_ids falls back to device_id"},
      {[](Context& s) { s["device_ids"] = Context{std::int64_t{0}, std::int64_t{1}}; }, true, false,
       {0, 1}, 4, "two devices with a pipe: two sessions, two packets each"},
      {[](Context& s) { s["device_ids"] = Context{std::int64_t{0}, std::int64_t{1}}; }, false, false,
       {0}, 2, "two devices without a pipe: one session, a packet per device"},
      {[](Context& s) {
         // The text "1" is not parsed as a number. Both entries turn into device 0, which then
         // gets two sessions and four packets.
         s["device_ids"].push_back(std::string("1"));
         s["device_ids"].push_back(1.5);
       },
       true, false, {0, 0}, 4, "entries that are not integers select device 0"},
      {[](Context& s) { s["packets_per_device"] = std::int64_t{3}; }, true, false, {0}, 3,
       "packets_per_device"},
      {[](Context& s) { s["packets_per_device"] = std::int64_t{3}; }, false, false, {0}, 1,
       "packets_per_device needs a pipe"},
      {[](Context&) {}, false, true, {0}, 0, "direct access has no packets"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // Made anew for every case, so that one case's device entries do not carry over into the next.
    Context settings = lookupSettings(GetParam());
    c.set(settings);
    ProcessingServerWrapper server(settings, c.pipe ? makePipe() : nullptr, plainKey, c.legacy, nullptr);
    EXPECT_EQ(server.layout().devices, c.devices);
    EXPECT_EQ(server.layout().packets, c.packets);
  }
}

TEST_F(AcceleratorControl, TheDeviceReachesTheAcceleratorSession) {
  ::testing::internal::CaptureStdout();
  Context settings = lookupSettings(Backend::kAccelerator);
  // Device -1 cannot be opened, so it serves as a probe: construction fails exactly when a session
  // for the second entry is attempted.
  settings["device_ids"] = Context{std::int64_t{0}, std::int64_t{-1}};
  EXPECT_NO_THROW(ProcessingServerWrapper(settings, nullptr, nullptr, false, nullptr))
      << "single-thread mode makes the first device's session only";
  EXPECT_THAT(runtimeErrorOf([&] { ProcessingServerWrapper(settings, makePipe(), nullptr, false, nullptr); }),
              ::testing::StartsWith("bm_dev_request(-1"));
  ::testing::internal::GetCapturedStdout();
}

// Not part of the parameterised suite, because it has to read what the accelerator session prints
// and therefore needs the stdout capture for itself.
TEST_F(AcceleratorControl, BatchSizeAskedOfTheSessions) {
  struct Case {
    Backend backend;
    // Held as text so that a null pointer can mean that the setting is left out, which no number
    // could express.
    const char* batch;  // nullptr: absent
    bool pipe;
    std::int64_t asked;
    const char* why;
  };
  const Case kCases[] = {
      {Backend::kOnnxRuntime, "8", false, 1, "single-thread mode asks for 1"},
      {Backend::kOnnxRuntime, "8", true, 8, "with a pipe, the setting"},
      {Backend::kOnnxRuntime, "0", true, 1, "not above 0"},
      {Backend::kOnnxRuntime, "-3", true, 1, "negative"},
      {Backend::kOnnxRuntime, nullptr, true, 1, "absent"},
      {Backend::kAccelerator, "8", false, 1, "single-thread mode asks for 1"},
      {Backend::kAccelerator, "8", true, 8, "with a pipe, the setting"},
      {Backend::kAccelerator, "-3", true, 1, "negative"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Context settings = lookupSettings(c.backend);
    settings.erase("batch_size");
    if (c.batch != nullptr) settings["batch_size"] = static_cast<std::int64_t>(std::stoll(c.batch));
    ::testing::internal::CaptureStdout();
    ProcessingServerWrapper server(settings, c.pipe ? makePipe() : nullptr, plainKey, false, nullptr);
    // The capture is ended in every round, also for ONNX Runtime, where the text is not used;
    // otherwise the next round could not start one.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (c.backend == Backend::kOnnxRuntime) {
      // The batch dimension of this model is open, so the size asked for shows up in the shape: 8
      // gives {8, 1}. The item size stays at 4 bytes, one float, whatever the batch.
      EXPECT_EQ(server.getInputShapes(), (std::vector<Shape>{{c.asked, 1}})) << "the open batch";
      EXPECT_EQ(server.layout().capacity, c.asked);
      EXPECT_EQ(server.layout().itemSize, 4);
    } else {
      // The accelerator's capacity comes from its model, so the printed request is the evidence
      // here. The closing semicolon keeps an expected 1 from matching a number that merely starts
      // with 1.
      EXPECT_THAT(printed, ::testing::HasSubstr("desiredBatchSize = " + std::to_string(c.asked) + ";"));
    }
  }
}

TEST(ProcessingServerSettings, OnlyTheBackendsOwnMemberReachesTheSession) {
  Context settings = lookupSettings(Backend::kOnnxRuntime);
  // A string where the session expects a number works as a detector: it does no harm unless the
  // session reads the entry.
  settings["intra_op_num_threads"] = std::string("two");
  settings["ONNXRuntime"]["enable_trace"] = false;
  EXPECT_NO_THROW(ProcessingServerWrapper(settings, nullptr, plainKey, false, nullptr))
      << "a top-level key is not a session setting";
  settings["ONNXRuntime"]["intra_op_num_threads"] = std::string("two");
  EXPECT_THAT(runtimeErrorOf([&] { ProcessingServerWrapper(settings, nullptr, plainKey, false, nullptr); }),
              ::testing::StartsWith("Context type mismatch: "))
      << "under \"ONNXRuntime\" the session reads it";
}

// --- Single-thread mode and direct access ------------------------------------

TEST_P(ProcessingServerBackends, SingleThreadModeRunsEverythingInSubmit) {
  auto profiler = std::make_shared<Profiler>();
  ProcessingServerWrapper server(lookupSettings(GetParam()), nullptr, plainKey, false, profiler);
  LookupClient client;
  // 15 and 0 are the two ends of the range the model accepts.
  for (int value : {2, 15, 0}) {
    SCOPED_TRACE(value);
    auto future = server.submitToProcess(client, item(value));
    ASSERT_TRUE(ready(*future)) << "ready when submitToProcess returns";
    Context result = future->get();
    EXPECT_EQ(result.at("value").get<std::int64_t>(), value);
    EXPECT_EQ(result.at("y").get<double>(), lookup(value));
    EXPECT_EQ(result.at("index").get<std::int64_t>(), 0);
    EXPECT_EQ(result.at("shapes").as<std::vector<Shape>>(), (std::vector<Shape>{{1, 1}}));
    EXPECT_EQ(result.at("types").as<std::vector<ElementDataType>>(),
              std::vector<ElementDataType>{ElementDataType::FLOAT32});
  }
  // All steps have run on this thread by now, so the series are complete without waiting. Three
  // items in packets of one give three entries each.
  const auto series = profiler->series();
  for (const char* name : {"pre", "infer", "post"}) EXPECT_EQ(series.at(name).size(), 3u) << name;
  EXPECT_EQ(series.at("packet_size"), (std::vector<double>{1, 1, 1}));
}

TEST_P(ProcessingServerBackends, DirectAccess) {
  ProcessingServerWrapper legacy(lookupSettings(GetParam()), nullptr, plainKey, true, nullptr);
  auto session = legacy.legacyAccessToInferSession();
  // Comparing the pointers also shows that handing the session out does not take it away from the
  // server.
  EXPECT_EQ(legacy.legacyAccessToInferSession(), session) << "the same session every time";
  float x = 4;
  auto out = session->infer({&x});
  EXPECT_EQ(reinterpret_cast<const float*>(out.get())[0], lookup(4));
  LookupClient client;
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { legacy.submitToProcess(client, item(1)); },
      "submitToProcess is not available on a processing server built for direct access");
  // The refusal comes before any client operation, so the item was not half processed.
  EXPECT_EQ(client.preprocessed, 0);

  ProcessingServerWrapper batching(lookupSettings(GetParam()), makePipe(), plainKey, false, nullptr);
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { batching.legacyAccessToInferSession(); },
      "legacyAccessToInferSession disabled when not in singleThreadMode");
  // The refused access above must have left the session in its place. With a capacity of 1 this
  // item fills its packet alone and needs no time-out.
  EXPECT_EQ(batching.submitToProcess(client, item(5))->get().at("y").get<double>(), lookup(5))
      << "still serving";
}

// --- Batching mode -------------------------------------------------------------

TEST_P(ProcessingServerBackends, FourItemsTogetherMakeOneBatch) {
  auto profiler = std::make_shared<Profiler>();
  Context settings = lookupSettings(GetParam(), 4);
  settings["batch_timeout"] = std::int64_t{600000};  // only a full packet closes
  // With a single packet the four items have to share it; with the default of two they could be
  // spread over both and never fill either.
  settings["packets_per_device"] = std::int64_t{1};
  ProcessingServerWrapper server(settings, makePipe(4), plainKey, false, profiler);
  LookupClient client;
  std::vector<std::shared_ptr<std::future<Context>>> futures;
  // All four are submitted before the first get(): the packet closes only with its fourth item, so
  // waiting on the first one earlier would block until the ten-minute time-out.
  for (int value : {7, 1, 12, 4}) futures.push_back(server.submitToProcess(client, item(value)));
  // The items are preprocessed on several threads, so which one takes which row is not fixed. The
  // test only demands that rows 0 to 3 are each used once.
  std::set<std::int64_t> indices;
  for (std::size_t i = 0; i < futures.size(); ++i) {
    Context result = futures[i]->get();
    EXPECT_EQ(result.at("y").get<double>(), lookup(static_cast<int>(result.at("value").get<std::int64_t>())))
        << "each item reads its own row";
    EXPECT_EQ(result.at("shapes").as<std::vector<Shape>>(), (std::vector<Shape>{{4, 1}}));
    indices.insert(result.at("index").get<std::int64_t>());
  }
  EXPECT_EQ(indices, (std::set<std::int64_t>{0, 1, 2, 3}));
  const auto series = profiler->series();
  EXPECT_EQ(series.at("infer").size(), 1u);
  EXPECT_EQ(series.at("packet_size"), std::vector<double>{4});
}

TEST_P(ProcessingServerBackends, PartlyFilledPacketsCloseOnTimeOut) {
  // Zero is the edge case: a packet is due as soon as it holds an item.
  for (std::int64_t timeout : {20, 0}) {
    SCOPED_TRACE(timeout);
    auto profiler = std::make_shared<Profiler>();
    Context settings = lookupSettings(GetParam(), 4);
    settings["batch_timeout"] = timeout;
    ProcessingServerWrapper server(settings, makePipe(), plainKey, false, profiler);
    LookupClient client;
    // The second item is submitted only after the first has come back, so the two cannot share a
    // packet. Hence two packets of size 1, and row 0 both times.
    for (int value : {9, 3}) {
      Context result = server.submitToProcess(client, item(value))->get();
      EXPECT_EQ(result.at("y").get<double>(), lookup(value));
      EXPECT_EQ(result.at("index").get<std::int64_t>(), 0);
      // The shape remains {4, 1} with one row filled, so a client must rely on `index` and not on
      // the batch dimension to find its result.
      EXPECT_EQ(result.at("shapes").as<std::vector<Shape>>(), (std::vector<Shape>{{4, 1}}))
          << "the whole batch ran";
    }
    EXPECT_EQ(profiler->series().at("packet_size"), (std::vector<double>{1, 1}));
  }
}

TEST_P(ProcessingServerBackends, ManyThreadsOnTwoDevices) {
  Context settings = lookupSettings(GetParam(), 4);
  settings["device_ids"] = Context{std::int64_t{0}, std::int64_t{1}};
  // Short, because the last items may not fill a packet and would otherwise hold up their futures.
  settings["batch_timeout"] = std::int64_t{5};
  auto pipe = makePipe(3);
  ProcessingServerWrapper server(settings, pipe, plainKey, false, nullptr);
  LookupClient client;
  constexpr int kThreads = 6;
  constexpr int kEach = 10;
  // Sized before the threads start. Each thread appends only to its own inner vector, so no lock
  // is needed.
  std::vector<std::vector<std::shared_ptr<std::future<Context>>>> futures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The values run from 0 to 14 (t = 5 and i = 9), all within the model's range, and
      // neighbouring threads submit overlapping values at different times.
      for (int i = 0; i < kEach; ++i) futures[t].push_back(server.submitToProcess(client, item((t + i) % 16)));
    });
  }
  // The vectors may be read only after the joins, which end the appending.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(futures[t][i]->get().at("y").get<double>(), lookup((t + i) % 16));
    }
  }
}

TEST_P(ProcessingServerBackends, DestructionCompletesEveryAcceptedItem) {
  Context settings = lookupSettings(GetParam(), 4);
  settings["batch_timeout"] = std::int64_t{10};
  // Client and futures are declared outside the block because they must outlive the server, which
  // still runs items in its destructor.
  LookupClient client;
  std::vector<std::shared_ptr<std::future<Context>>> futures;
  {
    ProcessingServerWrapper server(settings, makePipe(), plainKey, false, nullptr);
    // Eleven is no multiple of four, so at least one packet is partly filled and must be completed
    // through the time-out. No result is awaited before the server goes.
    for (int i = 0; i < 11; ++i) futures.push_back(server.submitToProcess(client, item(i)));
  }
  for (int i = 0; i < 11; ++i) {
    // Checked without waiting: the work has to be finished when the destructor returns, not some
    // time later.
    ASSERT_TRUE(ready(*futures[i])) << i;
    EXPECT_EQ(futures[i]->get().at("y").get<double>(), lookup(i));
  }
  EXPECT_EQ(client.postprocessed, 11);
}

TEST(ProcessingServerStopping, ItemsClosedByTheTimeOutWhileStoppingStillRun) {
  // The time-out thread hands a packet to the synchroniser while the
  // destructor waits for both to end; the packet must not be left behind.
  Context settings = lookupSettings(Backend::kOnnxRuntime, 4);
  // A lone item never fills a packet of four, so each round depends on the time-out thread, and
  // with 0 ms that thread acts right when the destructor starts.
  settings["batch_timeout"] = std::int64_t{0};
  LookupClient client;
  auto pipe = makePipe(1);
  // Whether the hand-over overlaps with the destructor is a matter of timing, so the round is
  // repeated many times on one shared pipe.
  for (int round = 0; round < 120; ++round) {
    std::shared_ptr<std::future<Context>> future;
    {
      ProcessingServerWrapper server(settings, pipe, plainKey, false, nullptr);
      future = server.submitToProcess(client, item(round % 16));
    }
    // ASSERT, because get() on an item left behind could block and hang the test instead of
    // failing it.
    ASSERT_TRUE(ready(*future)) << "round " << round;
    ASSERT_EQ(future->get().at("y").get<double>(), lookup(round % 16)) << "round " << round;
  }
}

TEST_P(ProcessingServerBackends, SubmissionsWhileStoppingComeBackUnchanged) {
  // An item's postprocessing holds up the destructor, which has set
  // stopping; from there the test submits until the server answers at once.
  auto server = std::make_unique<ProcessingServerWrapper>(lookupSettings(GetParam()), nullptr,
                                                          plainKey, false, nullptr);
  // The hook uses this pointer because `server` is being reset by another thread. The object stays
  // alive meanwhile: its destructor waits for the probe item, whose hook is still running.
  ProcessingServerWrapper* raw = server.get();
  LookupClient client;
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  Context unchanged;
  // Starts at -1 so that the final check for 0 cannot pass if no late item was ever observed.
  int lateCalls = -1;  // client calls made for the late item
  client.onPostprocess = [&](Context& input) {
    // Late items that are still served come through this same hook. Without the early return each
    // of them would start a loop of its own.
    if (!input.contains("probe")) return;
    {
      std::lock_guard<std::mutex> guard(lock);
      entered = true;
    }
    changed.notify_all();
    for (;;) {
      Context late = item(6);
      late["late"] = true;
      const int before = client.preprocessed;
      Context result = raw->submitToProcess(client, late)->get();
      // Served items carry "y"; the first one without it was submitted after stopping began. Until
      // then the loop keeps trying, because the hook cannot tell how far the destructor has come.
      if (!result.contains("y")) {
        unchanged = result;
        lateCalls = client.preprocessed - before;
        break;
      }
    }
  };
  std::thread destroyer([&] {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate covers a hook that has set `entered` before this thread starts to wait; the
    // notification alone would be lost.
    changed.wait(guard, [&] { return entered; });
    guard.unlock();
    server.reset();
  });
  Context probe = item(2);
  probe["probe"] = true;
  // Reading `server` here does not race with the reset, because the destroyer waits for `entered`,
  // which is set only inside this call.
  auto result = server->submitToProcess(client, probe);
  destroyer.join();
  EXPECT_EQ(result->get().at("y").get<double>(), lookup(2));
  Context expected = item(6);
  expected["late"] = true;
  EXPECT_EQ(unchanged, expected);
  EXPECT_EQ(lateCalls, 0) << "no client operation for a late item";
}

// The empty instance name leaves test names such as
// ProcessingServerBackends.DirectAccess/Accelerator.
INSTANTIATE_TEST_SUITE_P(, ProcessingServerBackends,
                         ::testing::Values(Backend::kOnnxRuntime, Backend::kAccelerator),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::kOnnxRuntime ? "OnnxRuntime" : "Accelerator";
                         });

// --- Failing steps -------------------------------------------------------------

class ProcessingServerFailures : public ProcessingServerBackends {};

// There is just one session and one packet in this mode, so a failure that did not give them back
// would show in the very next item.
TEST_P(ProcessingServerFailures, SingleThreadModeThrowsAndGoesOnServing) {
  ProcessingServerWrapper server(lookupSettings(GetParam()), nullptr, plainKey, false, nullptr);
  MarkingClient client;
  struct Case {
    Context item;
    const char* why;
  };
  const Case kCases[] = {
      {item(1, "pre"), "preprocessSingle"},
      {item(1, "ptr"), "getProcessedDataPtr"},
      {item(1, "post"), "postprocessSingle"},
      {item(kBadValue), "the session's infer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // Any exception will do, because the text and type of a failing run belong to the back-end.
    EXPECT_ANY_THROW(server.submitToProcess(client, c.item));
    EXPECT_EQ(server.submitToProcess(client, item(8))->get().at("y").get<double>(), lookup(8))
        << "the session and the packet came back";
  }
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { server.submitToProcess(client, item(1, "post")); }, "client failed in post");
}

TEST_P(ProcessingServerFailures, BatchingModeSetsTheErrorOnTheItemsFutures) {
  Context settings = lookupSettings(GetParam(), 4);
  settings["batch_timeout"] = std::int64_t{600000};  // only full packets close
  settings["packets_per_device"] = std::int64_t{1};
  auto pipe = makePipe(4);
  auto server = std::make_unique<ProcessingServerWrapper>(settings, pipe, plainKey, false, nullptr);
  MarkingClient client;

  ::testing::internal::CaptureStderr();
  // One packet: the failures before it never enter; one item fails after it.
  std::vector<std::shared_ptr<std::future<Context>>> futures;
  // Items 1 and 3 fail before they take a row; the other four fill the only packet exactly. If a
  // failed item kept a row, the packet would run with fewer good items or stay open until the long
  // time-out.
  for (const Context& c : {item(1, "pre"), item(2), item(3, "ptr"), item(4, "post"), item(5), item(6)}) {
    futures.push_back(server->submitToProcess(client, c));
  }
  EXPECT_EQ(errorOf(*futures[0]), "client failed in pre");
  EXPECT_EQ(errorOf(*futures[2]), "client failed in ptr");
  EXPECT_EQ(errorOf(*futures[3]), "client failed in post");
  // The values were submitted as 1 to 6 in order, so future i belongs to value i + 1: future 4
  // expects 150.
  for (int i : {1, 4, 5}) EXPECT_EQ(futures[i]->get().at("y").get<double>(), lookup(i + 1));

  // A failing run fails its whole packet, and the next packet runs.
  std::vector<std::shared_ptr<std::future<Context>>> failing;
  // All four are bound to the same packet, so the bad value also fails the three good items beside
  // it.
  for (int value : {1, kBadValue, 2, 3}) failing.push_back(server->submitToProcess(client, item(value)));
  std::string first;
  for (auto& future : failing) {
    const std::string error = errorOf(*future);
    EXPECT_NE(error, "");
    // The wording differs between back-ends, so the first message serves as the reference for the
    // others and for the timed server below.
    if (first.empty()) first = error;
    EXPECT_EQ(error, first) << "the session's own exception";
  }
  std::vector<std::shared_ptr<std::future<Context>>> after;
  for (int value : {10, 11, 12, 13}) after.push_back(server->submitToProcess(client, item(value)));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(after[i]->get().at("y").get<double>(), lookup(10 + i));
  // A packet that fails with the bad value in row 1, then a lone item in the
  // same packet: the rows it leaves empty must not fail it.
  settings["batch_timeout"] = std::int64_t{20};
  {
    ProcessingServerWrapper timed(settings, pipe, plainKey, false, nullptr);
    auto good = timed.submitToProcess(client, item(1));
    auto bad = timed.submitToProcess(client, item(kBadValue));
    EXPECT_EQ(errorOf(*bad), first);
    // Whether the good item shared the packet depends on timing, so either outcome is accepted;
    // the call only waits until the item is done.
    errorOf(*good);  // fails with it when both shared the packet
    EXPECT_EQ(timed.submitToProcess(client, item(14))->get().at("y").get<double>(), lookup(14));
  }
  // The workers report after the futures are set: joined, they have.
  server.reset();
  // Drops the last reference to the pipe. The workers end here, before the captured text is read.
  pipe.reset();
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(reported, ::testing::HasSubstr("*ThreadPool* preprocess: task failed: client failed in pre"));
  EXPECT_THAT(reported, ::testing::HasSubstr("*ThreadPool* postprocess: task failed: client failed in post"));
  EXPECT_THAT(reported, ::testing::HasSubstr("*ThreadPool* inference: task failed: "));
}

// An exception that knows where it was made.
struct TaggedFailure : std::runtime_error {
  // Only this constructor records the address; the implicit copy constructor does not, so a copied
  // exception would sit at an address other than `made`. The thrown temporary is built directly as
  // the exception object, which makes `this` its final address.
  TaggedFailure() : std::runtime_error("tagged failure") { made = this; }
  // Atomic because a pool thread writes it and the test thread reads it.
  static inline std::atomic<const void*> made{nullptr};
};

// On the server's threads an item's future holds the callback's own
// exception object, and the pool reports a copy of its text.
TEST(ProcessingServerFailureObjects, TheFutureHoldsTheCallbacksOwnException) {
  auto pipe = makePipe(2);
  auto server = std::make_unique<ProcessingServerWrapper>(lookupSettings(Backend::kOnnxRuntime),
                                                          pipe, plainKey, false, nullptr);
  LookupClient client;
  client.onPostprocess = [](Context&) { throw TaggedFailure(); };
  ::testing::internal::CaptureStderr();
  auto future = server->submitToProcess(client, item(3));
  // Only the address is kept, to be compared and never followed, as the exception may be gone by
  // then. It stays null if nothing or another type is thrown.
  const void* caught = nullptr;
  try {
    future->get();
  } catch (const TaggedFailure& e) {
    caught = &e;
  } catch (...) {
  }
  server.reset();
  pipe.reset();
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(caught, nullptr);
  EXPECT_EQ(caught, TaggedFailure::made.load());
  EXPECT_THAT(reported, ::testing::HasSubstr("*ThreadPool* postprocess: task failed: tagged failure"));
}

// The derived suite inherits the parameter type but not the instantiation, so it needs its own.
// The tests of ProcessingServerBackends are not run again by it.
INSTANTIATE_TEST_SUITE_P(, ProcessingServerFailures,
                         ::testing::Values(Backend::kOnnxRuntime, Backend::kAccelerator),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::kOnnxRuntime ? "OnnxRuntime" : "Accelerator";
                         });

// --- Shared servers --------------------------------------------------------------

struct EncipheredModule {
  static void getEncriptionKey(long& length, const unsigned char*& data, int version) {
    // Any version but 1 gets length 0 and so no deciphering. The enciphered model therefore loads
    // only if the server asks for the default version.
    length = version == 1 ? static_cast<long>(kTestKey.size()) : 0;
    data = testKey();
  }
};

TEST(ProcessingServerShared, MakeSharedUsesTheModulesKey) {
  Context settings = lookupSettings(Backend::kOnnxRuntime);
  // The length has to go, or the module's provider would not be asked and the file would be taken
  // as plain.
  settings.erase("key_len");
  settings["model_path"] = modelPath("lookup.container.enc");
  auto server = ProcessingServer::make_shared<EncipheredModule>(settings, nullptr, nullptr);
  LookupClient client;
  EXPECT_EQ(server->submitToProcess(client, item(11))->get().at("y").get<double>(), lookup(11));
  // Moves the implementation out while the shared pointer still owns the emptied object, which is
  // then only destroyed. The model buffer must have moved along.
  ProcessingServer moved(std::move(*server));
  EXPECT_NE(moved.getModelBuffer(), nullptr);
}

}  // namespace
}  // namespace vud::inference
