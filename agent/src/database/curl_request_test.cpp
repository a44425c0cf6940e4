#include "database/curl_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vud/testing/http_test_server.h"
#include "vud/testing/loopback.h"
#include "vud/testing/silent_name_server.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_certificate.h"
#include "vud/utils/base64.h"

namespace curl_request_test {

using http::request::CurlRequest;
using vud::testing::HttpReply;
using vud::testing::HttpTestServer;

std::string errorOf(const CurlRequest& request, int32_t code, const std::string& name) {
  try {
    request.assertRequestSuccess(code, name);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(CurlRequestTest, UnknownMethodSendsNothingButResetsBodyAndUrl) {
  HttpTestServer server;
  server.reply("/a", HttpReply::text(200, "first"));
  CurlRequest request;
  ASSERT_TRUE(request.init());
  CurlRequest::CurlHeader headers;
  ASSERT_EQ(request.post(server.url("/a"), "x", headers), 0);
  ASSERT_EQ(request.getResponseStr(), "first");

  EXPECT_EQ(request.performRequest(server.url("/b"), "y", headers, 3), 52);
  EXPECT_EQ(request.getResponseStr(), "");
  EXPECT_EQ(request.getUrl(), server.url("/b"));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CurlRequestTest, TransferCodeAndStatusAreSeparate) {
  HttpTestServer server;
  server.reply("/fail", HttpReply::text(500, "broken"));
  CurlRequest request;
  ASSERT_TRUE(request.init());
  CurlRequest::CurlHeader headers;
  const int32_t code = request.get(server.url("/fail"), headers);
  EXPECT_TRUE(CurlRequest::isResponseOK(code));
  EXPECT_EQ(request.getResponseCode(), 500);
  EXPECT_EQ(request.getResponseStr(), "broken");
  EXPECT_EQ(errorOf(request, code, "sync"),
            "Failed 'sync' request: code: 500, description: \"No error\"");

  vud::testing::ClosedPort closed;
  CurlRequest fresh;
  ASSERT_TRUE(fresh.init());
  const int32_t refused =
      fresh.get("http://127.0.0.1:" + std::to_string(closed.port()) + "/", headers);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(fresh.getResponseCode(), 0);
  EXPECT_EQ(errorOf(fresh, refused, "sync"),
            "Failed 'sync' request: code: 0, description: \"" +
                CurlRequest::getErrorDescription(7) + "\"");
  EXPECT_EQ(CurlRequest::getErrorDescription(28), "Timeout was reached");
}

// A platform whose name server never answers: the lookup ends at the
// connect time-out and at the stop flag without waiting for the resolver
// (30 s here), and the failure says what happened to which name.
TEST(CurlRequestTest, AHangingLookupEndsAtTheTimeOutAndTheStop) {
  constexpr auto kGuard = std::chrono::milliseconds(8000);
  const bool ran = vud::testing::SilentNameServer::run([&](vud::testing::SilentNameServer& dns) {
    CurlRequest request;
    ASSERT_TRUE(request.init());
    request.setConnectTimeout(1);
    CurlRequest::CurlHeader headers;
    auto start = std::chrono::steady_clock::now();
    const int32_t late = request.post("http://platform.test:9/sync", "{}", headers);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kGuard);
    EXPECT_EQ(late, 28);
    EXPECT_EQ(request.describeResult(late).rfind("the lookup of the name 'platform.test' timed "
                                                 "out: the name server did not answer (",
                                                 0),
              0u)
        << request.describeResult(late);

    std::atomic<bool> stop{false};
    request.setConnectTimeout(600);
    request.setStopFlag(&stop);
    const std::size_t before = dns.queries();
    std::thread stopper([&] {
      dns.waitForQueries(before + 1, kGuard);
      stop.store(true);
    });
    start = std::chrono::steady_clock::now();
    const int32_t stopped = request.post("http://other.test:9/sync", "{}", headers);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kGuard);
    EXPECT_EQ(stopped, 42);
  });
  if (!ran) GTEST_SKIP() << vud::testing::SilentNameServer::kNeedsRoot;

  CurlRequest request;
  ASSERT_TRUE(request.init());
  CurlRequest::CurlHeader headers;
  const int32_t malformed = request.get("http://[::1/sync", headers);
  EXPECT_EQ(malformed, 3);
  EXPECT_EQ(request.describeResult(malformed), "the URL is malformed");
}

TEST(CurlRequestTest, AnswersAreHeldToTheLimit) {
  using vud::utils::AnswerLimit;
  constexpr int32_t kRefused = 63;  // CURLE_FILESIZE_EXCEEDED
  const std::string kRefusal = "answer refused: larger than 1 MiB (1048576 bytes)";
  const std::string kBound(1 << 20, 'b');
  HttpReply chunked = HttpReply::text(200, kBound + "!");
  chunked.framing = HttpReply::Framing::kChunked;
  struct Case {
    HttpReply reply;
    AnswerLimit limit;
    int32_t code;
    std::string body;
    const char* why;
  };
  const Case kCases[] = {
      {HttpReply::text(200, kBound), AnswerLimit::refuseAbove(1 << 20), 0, kBound,
       "at the bound: whole"},
      {HttpReply::text(200, kBound + "!"), AnswerLimit::refuseAbove(1 << 20), kRefused, "",
       "announced past the bound"},
      {chunked, AnswerLimit::refuseAbove(1 << 20), kRefused, "", "growing past the bound"},
      {HttpReply::endlessBody(200, kBound), AnswerLimit::refuseAbove(1 << 20), kRefused, "",
       "endless"},
      {HttpReply::endlessBody(500, "error page " + std::string(4096, '.')),
       AnswerLimit::keepAtMost(10), 0, "error page", "unused: its start, and the transfer ends"},
  };
  HttpTestServer server;
  CurlRequest request;
  ASSERT_TRUE(request.init());
  CurlRequest::CurlHeader headers;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    server.reply("/sync", c.reply);
    request.setAnswerLimit(c.limit);

    const int32_t code = request.post(server.url("/sync"), "{}", headers);

    EXPECT_EQ(code, c.code);
    EXPECT_EQ(request.answerRefused(), code == kRefused);
    EXPECT_EQ(request.describeResult(code),
              code == kRefused ? kRefusal : CurlRequest::getErrorDescription(code));
    EXPECT_TRUE(request.takeResponse().view() == c.body) << "body differs";
    EXPECT_EQ(request.getResponseStr(), "") << "taken, nothing is left";
  }
}

TEST(CurlRequestTest, EmptyBodySendsNoBodyAfterOneThatHadOne) {
  HttpTestServer server;
  server.reply("/r", HttpReply::text(200, "ok"));
  CurlRequest request;
  ASSERT_TRUE(request.init());
  CurlRequest::CurlHeader headers;
  headers.append("X-One: 1");
  ASSERT_EQ(request.put(server.url("/r"), "payload", headers), 0);
  CurlRequest::CurlHeader none;
  ASSERT_EQ(request.put(server.url("/r"), "", none), 0);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "payload");
  EXPECT_EQ(requests[0].header("X-One"), "1");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].hasHeader("Content-Length"));
  EXPECT_FALSE(requests[1].hasHeader("X-One")) << "the freed header list was sent again";
}

TEST(CurlRequestTest, OptionsHoldUntilANewInit) {
  vud::testing::TempDir dir;
  const auto tls = vud::testing::makeSelfSignedCertificate(dir.path(), {"127.0.0.1"});
  HttpTestServer secure(tls);
  secure.reply("/s", HttpReply::text(200, "ok"));
  HttpTestServer plain;
  plain.reply("/p", HttpReply::text(200, "ok"));
  plain.reply("/held", HttpReply::never());
  vud::testing::ClosedPort closed;
  CurlRequest::CurlHeader headers;
  CurlRequest request;

  // TLS: the CA file stays in force, and goes with the handle.
  ASSERT_TRUE(request.init());
  request.setHttpsPeerVerificationCertificate(tls.certFile);
  EXPECT_EQ(request.get(secure.url("/s"), headers), 0);
  EXPECT_EQ(request.get(secure.url("/s"), headers), 0);
  ASSERT_TRUE(request.init());
  EXPECT_NE(request.get(secure.url("/s"), headers), 0);

  // A proxy that refuses connections.
  request.setProxy("http://127.0.0.1:" + std::to_string(closed.port()));
  EXPECT_EQ(request.get(plain.url("/p"), headers), 7);
  EXPECT_EQ(request.get(plain.url("/p"), headers), 7);
  // The no-proxy rule for the stored URL's host lifts it.
  request.setUrl(plain.url("/p"));
  request.setNoProxyForURL();
  EXPECT_EQ(request.get(plain.url("/p"), headers), 0);
  ASSERT_TRUE(request.init());
  request.setProxy("");
  EXPECT_EQ(request.get(plain.url("/p"), headers), 0);

  // The time-out.
  request.setTimeout(1);
  EXPECT_EQ(request.get(plain.url("/held"), headers), 28);
  EXPECT_EQ(request.get(plain.url("/held"), headers), 28);
  ASSERT_TRUE(request.init());
  request.setProxy("");
  EXPECT_EQ(request.get(plain.url("/p"), headers), 0);
}

// The parts of a multipart body: name to bytes.
std::vector<std::pair<std::string, std::string>> multipartParts(const std::string& contentType,
                                                               const std::string& body) {
  const std::string boundary = "--" + contentType.substr(contentType.find("boundary=") + 9);
  std::vector<std::pair<std::string, std::string>> parts;
  size_t at = body.find(boundary);
  while (at != std::string::npos) {
    const size_t start = at + boundary.size();
    if (body.compare(start, 2, "--") == 0) break;
    const size_t headersEnd = body.find("\r\n\r\n", start);
    const size_t next = body.find("\r\n" + boundary, headersEnd);
    const std::string head = body.substr(start, headersEnd - start);
    const size_t name = head.find("name=\"") + 6;
    parts.emplace_back(head.substr(name, head.find('"', name) - name),
                       body.substr(headersEnd + 4, next - headersEnd - 4));
    at = next + 2;
  }
  return parts;
}

TEST(CurlRequestTest, FormPartWithZeroBytesArrivesWhole) {
  HttpTestServer server;
  server.reply("/form", HttpReply::text(200, "ok"));
  CurlRequest request;
  ASSERT_TRUE(request.init());
  CurlRequest::CurlForm form;
  const std::string blob("a\0b\0\0c", 6);
  EXPECT_EQ(form.addForm("blob", blob), 0);
  EXPECT_EQ(form.addForm("name", "text"), 0);
  request.setUrl(server.url("/form"));
  ASSERT_EQ(request.post_form(form), 0);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  const auto parts = multipartParts(requests[0].header("Content-Type"), requests[0].body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, "blob");
  EXPECT_EQ(parts[0].second, blob);
  EXPECT_EQ(parts[1], std::make_pair(std::string("name"), std::string("text")));
}

TEST(CurlRequestTest, NoProxyHostRule) {
  struct Case {
    const char* url;
    const char* host;
    const char* why;
  };
  const Case kCases[] = {
      {"https://platform.example:8443/agent/sync", "platform.example", "scheme, port and path"},
      {"http://platform.example:8080", "platform.example", "no path"},
      {"platform.example:80/x", "platform.example", "no scheme"},
      {"", "", "empty URL"},
      {"https://[::1]:8443/x", "[", "IPv6 literal is cut at its first colon"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CurlRequest::noProxyHostOf(c.url), c.host);
  }
}

std::string bytesOf(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
  return bytes;
}

std::string encode(const std::string& bytes) {
  return CurlRequest::toBase64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(CurlRequestTest, Base64RoundTripsAndAgreesWithTheEncoderAndPython) {
  vud::testing::TempDir dir;
  for (const size_t count : {0u, 1u, 2u, 3u, 48u, 49u, 10000u}) {
    SCOPED_TRACE(count);
    std::string bytes = bytesOf(count, static_cast<uint32_t>(count));
    if (count > 2) bytes[1] = '\0';
    const std::string text = encode(bytes);
    EXPECT_EQ(text, vud::utils::base64_encode(
                        reinterpret_cast<const unsigned char*>(bytes.data()), count, false));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The empty text decodes to nothing, as the empty input it came from.
    EXPECT_EQ(CurlRequest::fromBase64(text.data(), text.size()), bytes);

    const std::string in = dir.file("in.bin");
    std::ofstream(in, std::ios::binary) << bytes;
    const std::string command = "/usr/bin/python3 -c \"import base64,sys; "
                                "sys.stdout.write(base64.b64encode(open(sys.argv[1],'rb').read())"
                                ".decode())\" " + in;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string python;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) python.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(python, text);
  }
  EXPECT_EQ(encode(std::string(3, 'a')).size(), 4u);
  EXPECT_EQ(encode("ab"), "YWI=");
}

TEST(CurlRequestTest, Base64RefusesInexactText) {
  struct Case {
    std::string text;
    const char* why;
  };
  const Case kCases[] = {
      {"QQ", "no padding"},
      {"QQ==QQ==", "padding inside"},
      {"Q Q=", "a blank"},
      {"QUJD\nREVG", "a line break"},
      {"****", "outside the alphabet"},
      {"Q===", "three padding characters"},
      {"QR==", "bits the encoder never sets"},
      {"", "empty"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CurlRequest::fromBase64(c.text.data(), c.text.size()), "");
  }
  const std::string good = "QUJD";
  EXPECT_EQ(CurlRequest::fromBase64(good.data(), good.size()), "ABC");
}

}  // namespace curl_request_test
