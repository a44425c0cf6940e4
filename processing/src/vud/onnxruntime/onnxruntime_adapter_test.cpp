/*
 * Checks which library file and folder an adapter request leads to, how failures are reported and
 * that each kind keeps its first adapter. Tests that can live with whichever adapter is already
 * loaded run in the test program itself; the others run in a child process through
 * inFreshProcess(). Inside a child, expectations are strings: expectError() compares a thrown code
 * and text, and an empty string means success. The parent sees only the child's exit code and its
 * error output.
 */
#include "vud/onnxruntime/onnxruntime_adapter.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace vud::inference {
namespace {

using vud::data::context::v2::Context;
using vud::testing::onnxRuntimeLinks;
using vud::testing::testEnvironment;

// Code 0 stands for "nothing thrown". Exceptions of other types pass through, to be reported by
// the caller or by inFreshProcess().
std::pair<uint32_t, std::string> rassertOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const vud::utils::rassert::Error& e) {
    return {e.code, e.what()};
  }
  return {0, "nothing thrown"};
}

Context adapterSettings(bool cuda, bool legacy, const std::string& folder) {
  Context settings;
  settings["use_cuda"] = cuda;
  settings["use_legacy"] = legacy;
  // An empty folder leaves the key out altogether, which skips the folder check and leaves the
  // search to the system.
  if (!folder.empty()) settings["library_path"] = folder;
  return settings;
}

// A process has one adapter per kind for its whole life, so cases that need
// another library than the first one loaded run in a fresh process of this
// test program. `body` answers "" when all went as expected, else what did
// not.
void inFreshProcess(const std::function<std::string()>& body) {
  // In this style the child starts the program anew and runs the test again up to this point, so
  // it inherits no adapter. Code ahead of the call therefore runs in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child ends through _Exit, so destructors of static objects, the adapters among them, do
  // not run. The flush by endl gets the message out first.
  EXPECT_EXIT(
      {
        std::string failure;
        try {
          // Results can't be handed back in variables, as the parent never runs the body.
          failure = body();
        } catch (const std::exception& e) {
          failure = std::string("unexpected exception: ") + e.what();
        }
        std::cerr << (failure.empty() ? "child ok" : failure) << std::endl;
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "child ok");
}

// "" when the thrown error has the code and the text starts with `prefix`.
std::string expectError(const std::function<void()>& action, uint32_t code,
                        const std::string& prefix) {
  auto [got, text] = rassertOf(action);
  // rfind with position 0 can match only at the very start, so this is a "starts with" test.
  if (got == code && text.rfind(prefix, 0) == 0) return "";
  return "got " + vud::utils::rassert::codeText(got) + " \"" + text + "\", expected " +
         vud::utils::rassert::codeText(code) + " \"" + prefix + "...\"";
}

TEST(OnnxRuntimeAdapterTest, OneAdapterPerKind) {
  const std::string links = onnxRuntimeLinks();
  OnnxRuntimeAdapter* plain = OnnxRuntimeAdapter::GetInstance(adapterSettings(false, true, links));
  OnnxRuntimeAdapter* cuda = OnnxRuntimeAdapter::GetInstance(adapterSettings(true, false, links));
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(cuda, nullptr);
  EXPECT_NE(plain, cuda);
  // Both names link to one file here, whose runtime shares one environment.
  EXPECT_NE(plain->GetEnv(), nullptr);
  EXPECT_NE(cuda->GetEnv(), nullptr);
  // Later requests get the first adapter of their kind, whatever they name.
  EXPECT_EQ(OnnxRuntimeAdapter::GetInstance(Context{}), plain);
  // The folder is checked only while an adapter is being created, so a folder that doesn't exist
  // does no harm now.
  EXPECT_EQ(OnnxRuntimeAdapter::GetInstance(adapterSettings(false, false, "/nowhere")), plain);
  EXPECT_EQ(OnnxRuntimeAdapter::GetInstance(adapterSettings(true, true, "")), cuda);
}

TEST(OnnxRuntimeAdapterTest, ProviderCallsCheckTheirArguments) {
  OnnxRuntimeAdapter* adapter =
      OnnxRuntimeAdapter::GetInstance(adapterSettings(false, false, onnxRuntimeLinks()));
  // The null check comes before the symbol lookup, so this holds whether or not the library
  // exports the function.
  EXPECT_EQ(rassertOf([&] { adapter->SessionOptionsAppendExecutionProvider_CUDA(nullptr, 0); }),
            std::make_pair(0xd68fb198u,
                           std::string("Assertion failed (ERROR: null OrtSessionOptions in "
                                       "SessionOptionsAppendExecutionProvider_CUDA), error "
                                       "code: 0xd68fb198.")));
  // Null options and a null handle share this code in the NNAPI call, so the code alone does not
  // tell them apart.
  EXPECT_EQ(rassertOf([&] { adapter->SessionOptionsAppendExecutionProvider_Nnapi(nullptr, 0); })
                .first,
            0xd1c402dcu);

  // No npm build exports the NNAPI provider.
  OrtSessionOptions* options = nullptr;
  // Real options are needed to get past the null check and reach the symbol lookup. A null status
  // means success.
  ASSERT_EQ(adapter->GetApi()->CreateSessionOptions(&options), nullptr);
  auto [code, text] =
      rassertOf([&] { adapter->SessionOptionsAppendExecutionProvider_Nnapi(options, 0); });
  // rassertOf() has caught the error by now, so the options are released in either case.
  adapter->GetApi()->ReleaseSessionOptions(options);
  EXPECT_EQ(code, 0x278227ebu);
  EXPECT_THAT(text, ::testing::HasSubstr("OrtSessionOptionsAppendExecutionProvider_Nnapi"));
  EXPECT_THAT(text, ::testing::EndsWith("), error code: 0x278227eb."));
}

TEST(OnnxRuntimeAdapterTest, MissingLibraryLeavesTheKindEmpty) {
  const std::string noEntry = testEnvironment("VUD_TEST_ORT_NO_ENTRY");
  const std::string links = onnxRuntimeLinks();
  inFreshProcess([&]() -> std::string {
    // That folder has no libonnxruntime_legacy.so.
    const std::string path = noEntry + "/libonnxruntime_legacy.so";
    // A refused folder has the same code, so the prefix must tell the two apart: the loader's own
    // message begins with the path, a refusal with "the folder".
    std::string failure = expectError(
        [&] { OnnxRuntimeAdapter::GetInstance(adapterSettings(false, true, noEntry)); },
        0x032ad038, "Assertion failed (ERROR: " + path + " could not be loaded - " + path);
    if (!failure.empty()) return failure;
    // The constructor threw before the instance was assigned, so the same kind can still be
    // created from another folder.
    if (OnnxRuntimeAdapter::GetInstance(adapterSettings(false, true, links)) == nullptr) {
      return "no adapter once the library is there";
    }
    return "";
  });
}

TEST(OnnxRuntimeAdapterTest, LibraryWithoutEntryPoint) {
  const std::string noEntry = testEnvironment("VUD_TEST_ORT_NO_ENTRY");
  inFreshProcess([&]() -> std::string {
    // The file itself opens, and the failure comes from looking up the entry point, hence a
    // different code from that of a missing file.
    return expectError(
        [&] { OnnxRuntimeAdapter::GetInstance(adapterSettings(false, false, noEntry)); },
        0x4a7f85d1, "Assertion failed (" + noEntry + "/libonnxruntime.so: undefined symbol: OrtGetApiBase");
  });
}

TEST(OnnxRuntimeAdapterTest, LibraryWithoutCudaFunction) {
  const std::string noCuda = testEnvironment("VUD_TEST_ORT_NO_CUDA");
  inFreshProcess([&]() -> std::string {
    // Creating the adapter succeeds, because the CUDA function is looked up only when it is
    // called.
    OnnxRuntimeAdapter* adapter =
        OnnxRuntimeAdapter::GetInstance(adapterSettings(true, false, noCuda));
    OrtSessionOptions* options = nullptr;
    if (adapter->GetApi()->CreateSessionOptions(&options) != nullptr) return "no options";
    std::string failure = expectError(
        [&] { adapter->SessionOptionsAppendExecutionProvider_CUDA(options, 0); }, 0x9384aad1,
        "Assertion failed (" + noCuda +
            "/libonnxruntime_cuda.so: undefined symbol: "
            "OrtSessionOptionsAppendExecutionProvider_CUDA");
    adapter->GetApi()->ReleaseSessionOptions(options);
    return failure;
  });
}

#if defined(__x86_64__)
// The x64 npm build exports the CUDA function but has no CUDA provider.
TEST(OnnxRuntimeAdapterTest, CudaOnTheCpuOnlyBuildGivesAStatus) {
  OnnxRuntimeAdapter* adapter =
      OnnxRuntimeAdapter::GetInstance(adapterSettings(true, false, onnxRuntimeLinks()));
  const OrtApi* api = adapter->GetApi();
  OrtSessionOptions* options = nullptr;
  ASSERT_EQ(api->CreateSessionOptions(&options), nullptr);
  OrtStatus* status = adapter->SessionOptionsAppendExecutionProvider_CUDA(options, 0);
  ASSERT_NE(status, nullptr);
  // The text belongs to the status, so it must be read before the status is released.
  EXPECT_THAT(api->GetErrorMessage(status), ::testing::HasSubstr("Failed to load shared library"));
  api->ReleaseStatus(status);
  api->ReleaseSessionOptions(options);
}
#endif

// "library_path" comes from settings that the local HTTP API can change: only
// the allowed folders are opened, compared with links resolved.
TEST(OnnxRuntimeAdapterTest, LibraryPathMustBeAnAllowedFolder) {
  const std::string links = onnxRuntimeLinks();
  vud::testing::TempDir dir;
  // The file leads to an allowed library, but the folder holding the link is what gets judged, so
  // this one must be refused.
  ASSERT_EQ(::symlink((links + "/libonnxruntime.so").c_str(), dir.file("libonnxruntime.so").c_str()),
            0);
  ASSERT_EQ(::symlink(links.c_str(), dir.file("alias").c_str()), 0);
  const std::string outside = dir.path();
  const std::string alias = dir.file("alias");
  // All three requests are for the plain kind. A refusal comes before anything is created, so the
  // last one still starts without an adapter.
  inFreshProcess([&]() -> std::string {
    std::string failure = expectError(
        [&] { OnnxRuntimeAdapter::GetInstance(adapterSettings(false, false, outside)); },
        0x032ad038,
        "Assertion failed (ERROR: " + outside + "/libonnxruntime.so could not be loaded - the folder " +
            outside + " is not one of the folders the runtime may be loaded from), error code: "
                      "0x032ad038.");
    if (!failure.empty()) return failure;
    // Refused whether or not this relative path resolves: an unresolved folder counts as not
    // allowed. The prefix stops before the reason.
    failure = expectError(
        [&] { OnnxRuntimeAdapter::GetInstance(adapterSettings(false, false, "../../etc")); },
        0x032ad038, "Assertion failed (ERROR: ../../etc/libonnxruntime.so could not be loaded");
    if (!failure.empty()) return failure;
    // A link to an allowed folder is that folder.
    if (OnnxRuntimeAdapter::GetInstance(adapterSettings(false, false, alias)) == nullptr) {
      return "the linked allowed folder was refused";
    }
    return "";
  });
}

}  // namespace
}  // namespace vud::inference
