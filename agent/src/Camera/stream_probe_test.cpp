#include "Camera/stream_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "camera_test_media.h"
#include "vud/testing/loopback.h"

namespace stream_probe_test {

TEST(StreamProbeTest, TellsAnEndpointThatNeverAnswersFromOneThatIsGone) {
  camera_testing::SilentEndpoint silent;
  vud::testing::ClosedPort closed;
  const std::string closedUrl = "rtsp://127.0.0.1:" + std::to_string(closed.port()) + "/x";
  struct Case {
    std::string url;
    StreamProbeResult result;
    const char* why;
  };
  const Case kCases[] = {
      {silent.rtspUrl(), StreamProbeResult::Silent, "accepts, never answers"},
      {"http://user:pw@127.0.0.1:" + std::to_string(silent.port()) + "/cam.mjpg",
       StreamProbeResult::Silent, "the same over HTTP, credentials in the URL"},
      {closedUrl, StreamProbeResult::Unreachable, "nothing listens"},
      {"/videos/clip.mp4", StreamProbeResult::Unknown, "a file: nothing to ask"},
      {"rtmp://127.0.0.1/live", StreamProbeResult::Unknown, "a kind the probe cannot ask"},
      {"rtsp://1234:pw#SECRET@127.0.0.1:" + std::to_string(closed.port()) + "/x",
       StreamProbeResult::Unknown,
       "an '@' past the first '#': the host is unsure, and no part of the password names one"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    std::string why;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(probeStream(c.url, 300, why), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_EQ(why.empty(), c.result == StreamProbeResult::Unknown) << why;
  }
}

}  // namespace stream_probe_test
