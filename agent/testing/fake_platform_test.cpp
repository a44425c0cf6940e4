/*
 * Sends one serialised event twice to a FakePlatform in the same process and checks what the peer
 * kept. The event goes through the BSON serialiser, a hand-made multipart form and a libcurl post;
 * the assertions then compare the stored posts and the decoded document with the values put in.
 */
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "http_test_client.h"
#include "vud/data/bson_serializer.h"

namespace {

using Context = vud::data::context::v2::Context;

uint16_t portOf(const std::string& host) {
  return static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
}

// The platform sender's form: the sample, then another part.
std::string formOf(const std::string& sample) {
  // The boundary must stay the same as in the Content-Type header of the post below. The second
  // part makes the sample end at a boundary inside the body, not at the body's end.
  return "--b0undary\r\nContent-Disposition: form-data; name=\"sample\"; filename=\"s\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         sample +
         "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n"
         "--b0undary--\r\n";
}

// What the agent's serialiser writes comes back as it was, pictures as their
// encoded bytes; the token and the answer are kept; refused posts are kept
// with their status.
TEST(FakePlatformPosts, EventsAreKeptWithTheirTokenAndTheirDocument) {
  FakePlatform platform("sync-token");
  // The date, 1099511627776, does not fit in 32 bits, so a narrowing decoder would be noticed;
  // 0.25 is exact in binary, so it can be compared with ==.
  Context event{{"id", "e-1"},   {"type", "identification"}, {"date", int64_t{1} << 40},
                {"score", 0.25}, {"finalized", true},        {"count", 7}};
  event["parents"].push_back(Context{{"id", "p-1"}, {"type", "human"}});
  event["parents"].push_back(Context{{"id", "f-1"}, {"type", "face"}});
  event["face_cut"] = cv::Mat(24, 16, CV_8UC3, cv::Scalar(10, 200, 30));
  const std::vector<unsigned char> bytes = vud::data::context::v2::BSONSerializer::serialize(
      event, "IMAGE", ".jpg", "__force_no_compression", "", 90);
  const std::string sample(bytes.begin(), bytes.end());
  const auto post = [&] {
    return agent::testing::curlRequest(
        portOf(platform.host()), "POST", FakePlatform::kEventPath, formOf(sample),
        {{"TOKEN", "evt-token"}, {"Content-Type", "multipart/form-data; boundary=b0undary"}});
  };

  ASSERT_EQ(post().status, 200);
  // Applies to later posts only, so the first one keeps its 200.
  platform.answerPosts(503);
  ASSERT_EQ(post().status, 503);
  ASSERT_TRUE(platform.waitForPosts(
      [](const std::vector<FakePlatform::Post>& posts) { return posts.size() == 2; },
      std::chrono::seconds(5)));

  const std::vector<FakePlatform::Post> events = platform.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].answer, 200);
  EXPECT_EQ(events[1].answer, 503);
  const FakePlatform::Post& first = events[0];
  EXPECT_EQ(first.token, "evt-token");
  EXPECT_EQ(first.sample, sample);
  const nlohmann::json& document = first.document;
  EXPECT_EQ(document.at("id"), "e-1");
  EXPECT_EQ(document.at("date").get<int64_t>(), int64_t{1} << 40);
  EXPECT_EQ(document.at("score").get<double>(), 0.25);
  EXPECT_EQ(document.at("finalized"), true);
  EXPECT_EQ(document.at("count"), 7);
  ASSERT_EQ(document.at("parents").size(), 2u);
  EXPECT_EQ(document.at("parents")[1].at("type"), "face");
  const std::string picture = FakePlatform::pictureBytes(document, "face_cut");
  const cv::Mat decoded =
      cv::imdecode(std::vector<unsigned char>(picture.begin(), picture.end()), cv::IMREAD_COLOR);
  // The Mat was made as 24 rows by 16 columns, while cv::Size takes the width first.
  EXPECT_EQ(decoded.size(), cv::Size(16, 24));
  EXPECT_TRUE(FakePlatform::pictureBytes(document, "image").empty());

  // Without its first byte the sample lacks the leading 1; cut to nine bytes, it keeps the 1 but
  // only eight bytes of a longer BSON document.
  EXPECT_THROW(FakePlatform::decodeSample(sample.substr(1)), std::runtime_error);
  EXPECT_THROW(FakePlatform::decodeSample(sample.substr(0, 9)), std::runtime_error);
}

}  // namespace
