/*
 * Checks the probes on a machine without usable CUDA and the cache with a made-up clock. The cache
 * test passes its own seconds and a counting probe, so it needs no waiting; the others go through
 * the real adapter and look at the answer and at standard error.
 */
#include "vud/inference/accelerator_probe.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vud/data/context.h"
#include "vud/onnxruntime/onnxruntime_adapter.h"
#include "vud/testing/test_models.h"

namespace vud::data {
namespace {

TEST(AcceleratorProbeTest, NeitherIsAvailableHere) {
  EXPECT_FALSE(checkIsCudaAvailable());
  EXPECT_FALSE(checkIsTensorRtAvailable());
  EXPECT_FALSE(checkIsCudaAvailable()) << "from the cache";
}

TEST(AcceleratorProbeTest, AnswersAreKeptFifteenSeconds) {
  CachedProbe cache;
  int probes = 0;
  bool answer = true;
  auto probe = [&] {
    // Counting the calls shows whether an answer came from the cache, which the answer alone
    // cannot tell.
    ++probes;
    return answer;
  };
  struct Step {
    std::uint64_t now;
    int probes;
    bool answer;
    const char* why;
  };
  const Step kSteps[] = {
      {1000, 1, true, "never probed"},
      {1010, 1, true, "10 s later: cached"},
      {1015, 1, true, "exactly 15 s: still cached"},
      {1016, 2, false, "16 s: probes again"},
      {1020, 2, false, "cached from the new probe"},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.why);
    // The probe reads this variable by reference, so from here on it would answer false. The step
    // at 1016 must probe to see that, and the step at 1020 must still have it.
    if (s.now == 1016) answer = false;
    EXPECT_EQ(cache.get(s.now, probe), s.answer);
    EXPECT_EQ(probes, s.probes);
  }
  // A probe that throws has stored its time: the old answer stands for 15 s.
  EXPECT_THROW(cache.get(2000, []() -> bool { throw std::runtime_error("gone"); }),
               std::runtime_error);
  // 2010 is 10 s after the time stored by the throwing probe, so the false from 1016 is served and
  // the count stays at 2.
  EXPECT_FALSE(cache.get(2010, probe));
  EXPECT_EQ(probes, 2);
}

TEST(AcceleratorProbeTest, VerboseCudaCheckWritesTheReason) {
  struct Case {
    const char* value;  // null: unset
    bool written;
  };
  // Only unset and the exact text "no" are silent; a different case or an empty value asks for the
  // reason.
  const Case kCases[] = {{nullptr, false}, {"no", false}, {"yes", true}, {"No", true}, {"", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      ::unsetenv("VERBOSE_CUDA_CHECK");
    } else {
      ::setenv("VERBOSE_CUDA_CHECK", c.value, 1);
    }
    ::testing::internal::CaptureStderr();
    const bool available = __checkIsCudaAvailable(verboseCudaCheck());
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(available);
    // The runtime may log a line of its own; ours ends the output.
    if (c.written) {
      EXPECT_FALSE(written.empty());
    } else {
      // Silence cannot be tested as empty output, since the runtime may write too, so the texts of
      // our own reasons are ruled out instead.
      EXPECT_THAT(written, ::testing::Not(::testing::HasSubstr("could not be loaded")));
      EXPECT_THAT(written, ::testing::Not(::testing::EndsWith("Failed to load shared library\n")));
    }
  }
  ::unsetenv("VERBOSE_CUDA_CHECK");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(__checkIsTensorRtAvailable(true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A runtime without the exported CUDA function fails after the adapter
// exists: that too is a plain "no".
TEST(AcceleratorProbeTest, FailuresAfterTheAdapterExistsAnswerFalse) {
  const std::string noCuda = vud::testing::testEnvironment("VUD_TEST_ORT_NO_CUDA");
  // This style runs the statement in a freshly started copy of the test program, so an adapter
  // made by the earlier tests is not carried into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern wants the reason before the answer, which shows that the probe got as far as the
  // failing CUDA call and still returned instead of throwing.
  EXPECT_EXIT(
      {
        context::v2::Context settings;
        settings["use_cuda"] = true;
        settings["library_path"] = noCuda;
        vud::inference::OnnxRuntimeAdapter::GetInstance(settings);
        const bool available = __checkIsCudaAvailable(true);
        std::cerr << "answer " << available << std::endl;
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "0x9384aad1.*\nanswer 0");
}

}  // namespace
}  // namespace vud::data
