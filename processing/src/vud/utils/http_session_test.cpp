/*
 * Drives the libcurl session against local servers and compares both sides of each exchange: what
 * the client hands back and what the server recorded. Most tests script a reply for a path, send
 * through a helper that makes a session for one call, then read the answer and the server's
 * request list or connection count. A failed post is checked as a value, a result code with text
 * and a closing zero byte, while a failed exchange is checked as an exception. Loops over cases
 * share one server, so they note the request count before each send and compare against it. The
 * TLS and proxy fixtures build on each other, from certificate files to a server to a running
 * proxy.
 */
#include "vud/utils/http_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vud/testing/http_test_server.h"
#include "vud/testing/loopback.h"
#include "vud/testing/scoped_env.h"
#include "vud/testing/silent_name_server.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_certificate.h"
#include "vud/testing/tiny_proxy.h"

namespace http_session_test {

using vud::testing::HttpReply;
using vud::testing::HttpRequest;
using vud::testing::HttpTestServer;
using vud::utils::Curl;
using vud::utils::CurlExchange;
using vud::utils::CurlResponse;
using vud::utils::CurlSession;
using vud::utils::CurlTlsOptions;

// libcurl result codes the session reports.
constexpr uint32_t kUnsupportedProtocol = 1;
constexpr uint32_t kCouldNotConnect = 7;
// The result libcurl gives when the body callback does not take all the bytes it was offered. The
// session reports it when storing the body fails.
constexpr uint32_t kWriteError = 23;
constexpr uint32_t kTimedOut = 28;
constexpr uint32_t kTooManyRedirects = 47;
constexpr uint32_t kPeerFailedVerification = 60;

// In seconds. Ample for a server on the same machine; the tests that need a time-out to expire
// pass 0 or 1 instead, and those that must not see one pass 600.
constexpr uint64_t kTimeout = 10;
const std::string kToken = "agent-token-1234";

// Stream buffer iterators read raw bytes without skipping white space, so zero bytes, line ends
// and leading blanks in a body reach the comparison unchanged. The closing zero byte of a failure
// text is therefore part of the result, and expectations for failures have to include it.
std::string contentOf(const CurlResponse& response) {
  std::iostream& content = response.getContent();
  return std::string(std::istreambuf_iterator<char>(content), std::istreambuf_iterator<char>());
}

// The content of a failed transfer: its text and one zero byte.
std::string failure(const std::string& text) { return text + '\0'; }

// No length check is needed: compare() clamps the range to the text, so a text shorter than the
// prefix compares unequal.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The size test has to come first. For a text shorter than the suffix the subtraction would wrap
// around to a huge position, and compare() throws std::out_of_range for a position past the end.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Bytes of every value, zeros included.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  // 7 and 256 share no factor, so any 256 bytes in a row hold every value once: 0, 7, 14 and so
  // on, with index 37 giving 259 % 256 = 3. Smaller patterns are prefixes of larger ones, and a
  // dropped or doubled stretch shows unless its length is a multiple of 256.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 256);
  return bytes;
}

// Makes a new session per call, so no option or body carries over between cases. The body is a
// reference that outlives the post, as the session needs because it does not copy raw data. The
// default "noproxy" keeps proxy variables of the machine running the tests out of the result.
CurlResponse postRaw(const std::string& url, const std::string& body,
                     const CurlSession::Headers& headers = {}, const std::string& proxy = "noproxy",
                     uint64_t timeout = kTimeout, const CurlTlsOptions& tls = {}) {
  auto session = Curl::getCurl().createSession(url, proxy, timeout, tls);
  return session->post(body.data(), body.size(), headers);
}

using vud::testing::ScopedEnv;

// Proxy variables as libcurl reads them, all cleared but the given ones.
std::map<std::string, std::optional<std::string>> proxyEnv(
    const std::map<std::string, std::string>& set) {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    env[name] = std::nullopt;
  }
  // Runs after the clearing loop so that a given value replaces the empty entry of the same name.
  for (const auto& [name, value] : set) env[name] = value;
  return env;
}

class HttpSessionTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the request list and the connection
  // count start empty. This is what lets tests compare against absolute counts such as 1 or 6.
  HttpTestServer server_;
};

// ---------------------------------------------------------------- requests

TEST_F(HttpSessionTest, RawPostSendsBodyAndHeaders) {
  server_.reply("/hook", HttpReply::text(200, "ok"));
  struct Case {
    std::string body;
    const char* why;
  };
  // The first body needs its explicit length: 7 bytes of JSON, the zero byte and 4 bytes of "tail"
  // make 12. Built from the literal alone, the string would end at the zero and the case would
  // prove nothing.
  const Case kCases[] = {
      {std::string("{\"a\":1}\0tail", 12), "a zero byte does not end the body"},
      {pattern(2 * 1024 * 1024 + 1), "a large body (sent after 100-continue)"},
      {"", "an empty body"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // The server's list grows over the whole loop, so each case counts from here. The ASSERT below
    // then guards the back() calls, which would otherwise look at the request of an earlier case
    // or at an empty vector.
    const size_t before = server_.requests().size();

    const CurlResponse response =
        postRaw(server_.url("/hook"), c.body, {{"Content-Type", "application/json"}, {"X-B", "2"}});

    EXPECT_EQ(response.getStatusCode(), 200u);
    EXPECT_EQ(contentOf(response), "ok");
    EXPECT_EQ(response.getContentLength(), 2u);
    const std::vector<HttpRequest> requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().target, "/hook");
    // Compared inside EXPECT_TRUE so that a mismatch prints a short message; EXPECT_EQ would print
    // both bodies, which here can exceed 2 MiB.
    EXPECT_TRUE(requests.back().body == c.body) << "body differs";
    EXPECT_EQ(requests.back().header("Content-Type"), "application/json");
    EXPECT_EQ(requests.back().header("X-B"), "2");
  }
}

TEST_F(HttpSessionTest, NullBodyPostsAnEmptyBody) {
  server_.reply("/hook", HttpReply::text(200, "ok"));
  auto session = Curl::getCurl().createSession(server_.url("/hook"), "noproxy", kTimeout);

  const CurlResponse response = session->post(nullptr, 0, {});

  EXPECT_EQ(response.getStatusCode(), 200u);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("Content-Length"), "0");
  EXPECT_EQ(server_.requests()[0].body, "");
  // A null pointer is accepted with size 0 alone. With a size it is a mistake of the caller and no
  // transfer takes place, so it is thrown instead of coming back as a result code like a failed
  // transfer.
  try {
    session->post(nullptr, 5, {});
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to post a missing body.");
  }
}

TEST_F(HttpSessionTest, HeaderWithALineBreakIsRefused) {
  server_.reply("/hook", HttpReply::text(200, "ok"));
  // A line break inside a name or a value would end the field early and start another one: the
  // first entry would put a separate X-Injected field into the request. Both CR LF and a bare LF
  // have to be caught, and the name has to be checked as well as the value.
  const CurlSession::Headers kHeaders[] = {
      {{"TOKEN", "abc\r\nX-Injected: 1"}},
      {{"TOKEN", "abc\nX-Injected: 1"}},
      {{"X-Injected: 1\r\nTOKEN", "abc"}},
  };
  for (const CurlSession::Headers& headers : kHeaders) {
    SCOPED_TRACE(std::get<0>(headers[0]) + std::get<1>(headers[0]));
    try {
      postRaw(server_.url("/hook"), "x", headers);
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "HTTP header with a line break refused.");
    }
  }
  // Counts connections, not requests, over all three cases: the headers are checked before the
  // session connects, so not even a part of a request goes out.
  EXPECT_EQ(server_.connectionCount(), 0u);
}

TEST_F(HttpSessionTest, MultipartPostSendsNamedPartsInOrderWithToken) {
  server_.reply("/samples", HttpReply::text(200, "stored"));
  const std::string document = pattern(3000);  // binary, zero bytes included
  const std::string second = "second part";
  auto session = Curl::getCurl().createSession(server_.url("/samples"), "noproxy", kTimeout);

  const CurlResponse response = session->post(
      {{"sample", {document.data(), document.size()}}, {"extra", {second.data(), second.size()}}},
      {{"TOKEN", kToken}});

  EXPECT_EQ(response.getStatusCode(), 200u);
  EXPECT_EQ(contentOf(response), "stored");
  const std::vector<HttpRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("TOKEN"), kToken);
  // libcurl picks the boundary anew for each request, so it is read back from the header and the
  // expected body is built around it. That allows a comparison of the whole body byte for byte,
  // which also shows that nothing else was added to a part's headers.
  const std::string type = requests[0].header("Content-Type");
  const std::string marker = "multipart/form-data; boundary=";
  ASSERT_TRUE(startsWith(type, marker)) << type;
  const std::string boundary = type.substr(marker.size());
  // No file name and no content type on a part.
  const std::string expected =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"sample\"\r\n\r\n" + document +
      "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"extra\"\r\n\r\n" + second +
      "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(requests[0].body, expected);
}

TEST_F(HttpSessionTest, SessionSendsAgainFromItsOwnUrl) {
  server_.reply("/start", HttpReply::redirect(302, "/final"));
  server_.reply("/final", HttpReply::text(200, "done"));
  auto session = Curl::getCurl().createSession(server_.url("/start"), "noproxy", kTimeout);
  const std::string first = "first";
  const std::string second = "second";

  EXPECT_EQ(contentOf(session->post(first.data(), first.size(), {})), "done");
  EXPECT_EQ(contentOf(session->post(second.data(), second.size(), {})), "done");
  // After a post the session has no body left: a plain send is a GET.
  EXPECT_EQ(contentOf(session->send({})), "done");

  const std::vector<HttpRequest> requests = server_.requests();
  // Each of the three calls makes two requests, one to /start and one to /final, so the calls
  // begin at indexes 0, 2 and 4. Index 2 shows that the second post starts from the session's URL
  // and not from where the first redirect ended; index 4 shows that neither the POST method nor
  // the body is left over.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[2].method + " " + requests[2].target + " " + requests[2].body,
            "POST /start second");
  EXPECT_EQ(requests[4].method + " " + requests[4].target, "GET /start");
  EXPECT_EQ(requests[4].body, "");
}

// ---------------------------------------------------------------- answers

TEST_F(HttpSessionTest, BodyStaysInMemoryUpToOneMebibyteThenGoesToAFile) {
  using Framing = HttpReply::Framing;
  struct Case {
    Framing framing;
    size_t size;
    bool inFile;
    const char* why;
  };
  // The sizes are written as numbers on both sides of the limit, 1048576 and 1048577, so a change
  // of kMemoryLimit in either direction fails here. An announced length lets the place be chosen
  // before the first byte; the chunked and unannounced answers start in memory and have to carry
  // what they already hold over to the file.
  const Case kCases[] = {
      {Framing::kContentLength, 1048576, false, "announced at the limit: memory"},
      {Framing::kContentLength, 1048577, true, "announced one byte over: temporary file"},
      {Framing::kChunked, 1000, false, "small chunked answer: memory"},
      {Framing::kChunked, 1048576, false, "chunked up to the limit: memory"},
      {Framing::kChunked, 1048577, true, "chunked past the limit moves to a file"},
      {Framing::kClose, 3 * 1048576, true, "unannounced, ended by close: moves to a file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    HttpReply reply = HttpReply::text(200, pattern(c.size));
    reply.framing = c.framing;
    server_.reply("/big", reply);

    // Held in an optional so that the response can be destroyed in the middle of the case, while
    // its file name is still at hand for the last check.
    std::optional<CurlResponse> response = postRaw(server_.url("/big"), "x");

    ASSERT_EQ(response->getStatusCode(), 200u);
    EXPECT_TRUE(contentOf(*response) == reply.body) << "content differs";
    const std::string file = response->getContentFile();
    EXPECT_EQ(!file.empty(), c.inFile);
    if (file.empty()) continue;
    struct stat info {};
    // lstat does not follow a symbolic link, so a link in the file's place would fail the
    // regular-file test. The mask 0777 then leaves the permission bits, which must give access to
    // the owner alone.
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(std::filesystem::path(file).parent_path(), std::filesystem::temp_directory_path());
    // Destroying the response is what removes the file. Code that needs the body for longer has to
    // keep the response, since the path from getContentFile() is of no use after it.
    response.reset();
    EXPECT_FALSE(std::filesystem::exists(file)) << "the file outlives its response";
  }
}

TEST_F(HttpSessionTest, AnswerWithoutBodyHasEmptyContent) {
  // Two ways to have no body: a 204, which cannot carry one, and a 200 whose body is empty. Both
  // must give a readable, empty stream in memory, so callers need no special case before
  // getContent().
  const HttpReply kReplies[] = {HttpReply::text(204, ""), HttpReply::text(200, "")};
  for (const HttpReply& reply : kReplies) {
    SCOPED_TRACE(reply.status);
    server_.reply("/empty", reply);
    const CurlResponse response = postRaw(server_.url("/empty"), "x");
    EXPECT_EQ(response.getStatusCode(), static_cast<uint32_t>(reply.status));
    EXPECT_EQ(contentOf(response), "");
    EXPECT_EQ(response.getContentFile(), "");
  }
}

// A status of 400 or more is a completed transfer for the session, so status, headers and body all
// come back. Callers have to test for the status themselves; the absence of a result code below 94
// does not mean the request succeeded.
TEST_F(HttpSessionTest, HttpErrorStatusesAreAnswersWithTheirBody) {
  server_.reply("/fail", HttpReply::text(500, "internal trouble"));
  server_.reply("/missing", HttpReply::text(404, "no such thing"));

  const CurlResponse failed = postRaw(server_.url("/fail"), "x");
  const CurlResponse missing = postRaw(server_.url("/missing"), "x");

  EXPECT_EQ(failed.getStatusCode(), 500u);
  EXPECT_EQ(contentOf(failed), "internal trouble");
  EXPECT_EQ(failed.getContentLength(), 16u);
  EXPECT_EQ(missing.getStatusCode(), 404u);
  EXPECT_EQ(contentOf(missing), "no such thing");
}

TEST_F(HttpSessionTest, HeadersKeepNamesAndLoseLeadingSpacesAndLineEnds) {
  HttpReply reply = HttpReply::text(200, "hello");
  reply.headers = {{"X-Spaced", "  value"},  // three spaces after the colon
                   {"X-Tabbed", "\tkept"},
                   {"X-Empty", ""},
                   {"x-lower", "Case"},
                   {"content-length", "5"}};
  server_.reply("/h", reply);

  const CurlResponse response = postRaw(server_.url("/h"), "x");

  const std::map<std::string, std::string>& headers = response.getHeaders();
  // Spaces after the colon go, but a tab stays, as the next line shows. An empty value is kept as
  // an entry of its own, so a field that was sent empty can be told from one that was not sent.
  EXPECT_EQ(headers.at("X-Spaced"), "value");
  EXPECT_EQ(headers.at("X-Tabbed"), "\tkept");
  EXPECT_EQ(headers.at("X-Empty"), "");
  EXPECT_EQ(headers.at("x-lower"), "Case");
  EXPECT_EQ(headers.at("content-length"), "5");
  EXPECT_EQ(headers.count("Content-Length"), 0u);
  // The name is matched exactly: a lower-case one is not found.
  EXPECT_EQ(response.getContentLength(), 0u);
  // The body is complete although getContentLength() gave 0: libcurl frames the answer by the
  // field whatever its case. A length of 0 therefore does not tell a caller that there is no
  // content.
  EXPECT_EQ(contentOf(response), "hello");
}

TEST(HttpResponseTest, ContentLengthThatIsNoNumberThrowsAsStoullDoes) {
  auto headers = [](const std::string& value) {
    return std::map<std::string, std::string>{{"Content-Length", value}};
  };
  // The responses are built by hand, without a server, and with unusable values: the number is
  // parsed when getContentLength() is called, not when the response is made. "many" has no digits
  // and gives std::invalid_argument; the 23 digits of the next value exceed 64 bits, which end at
  // 20 digits, and give std::out_of_range.
  const CurlResponse notANumber(200, headers("many"), CurlResponse::createStream(0));
  const CurlResponse tooLarge(200, headers("99999999999999999999999"),
                              CurlResponse::createStream(0));
  const CurlResponse fine(200, headers("42"), CurlResponse::createStream(0));

  EXPECT_EQ(fine.getContentLength(), 42u);
  try {
    notANumber.getContentLength();
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "stoull");
  }
  try {
    tooLarge.getContentLength();
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stoull");
  }
}

// ---------------------------------------------------------------- redirects

TEST_F(HttpSessionTest, RedirectGathersHeadersOfBothAnswers) {
  HttpReply hop = HttpReply::redirect(302, "/final");
  hop.headers.emplace_back("X-Hop", "first");
  hop.headers.emplace_back("X-Redirect-Only", "yes");
  hop.body = "moved";
  HttpReply last = HttpReply::text(200, "done");
  last.headers.emplace_back("X-Hop", "second");
  server_.reply("/start", hop);
  server_.reply("/final", last);

  const CurlResponse response = postRaw(server_.url("/start"), "body", {{"TOKEN", kToken}});

  EXPECT_EQ(response.getStatusCode(), 200u);
  EXPECT_EQ(contentOf(response), "done");
  // Both answers write into one map, the later over the earlier. X-Hop therefore ends as "second",
  // while X-Redirect-Only and Location remain from the 302 although the status is 200. The length
  // below is 4 for "done"; the hop's "moved" would have given 5. The hop's body itself is not part
  // of the content.
  EXPECT_EQ(response.getHeaders().at("X-Hop"), "second");
  EXPECT_EQ(response.getHeaders().at("X-Redirect-Only"), "yes");
  EXPECT_EQ(response.getHeaders().at("Location"), "/final");
  EXPECT_EQ(response.getContentLength(), 4u);
  const std::vector<HttpRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Same origin: the token goes along.
  EXPECT_EQ(requests[1].header("TOKEN"), kToken);
}

TEST_F(HttpSessionTest, RedirectKeepsOrDropsThePostAsItsStatusSays) {
  struct Case {
    int status;
    const char* method;
    const char* body;
    const char* why;
  };
  // Where the method turns into GET the body is dropped with it. For 307 and 308 the same bytes
  // are sent a second time, which is one reason why the caller's data has to stay valid until
  // post() returns and not just until the first request is out.
  const Case kCases[] = {
      {301, "GET", "", "moved permanently: a POST becomes a GET"},
      {302, "GET", "", "found: a POST becomes a GET"},
      {303, "GET", "", "see other: always a GET"},
      {307, "POST", "payload", "temporary redirect keeps method and body"},
      {308, "POST", "payload", "permanent redirect keeps method and body"},
  };
  server_.reply("/final", HttpReply::text(200, "done"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::string path = "/from" + std::to_string(c.status);
    server_.reply(path, HttpReply::redirect(c.status, "/final"));
    const size_t before = server_.requests().size();

    const CurlResponse response = postRaw(server_.url(path), "payload");

    EXPECT_EQ(response.getStatusCode(), 200u);
    const std::vector<HttpRequest> requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests.back().target, "/final");
    EXPECT_EQ(requests.back().method, c.method);
    EXPECT_EQ(requests.back().body, c.body);
  }
}

TEST_F(HttpSessionTest, RedirectToAnotherOriginLeavesTheTokenBehind) {
  HttpTestServer other;
  other.reply("/in", HttpReply::text(200, "elsewhere"));
  // Another port is another origin, as another host is.
  server_.reply("/out", HttpReply::redirect(307, other.url("/in")));

  const CurlResponse response =
      postRaw(server_.url("/out"), "{}", {{"TOKEN", kToken}, {"Content-Type", "application/json"}});

  EXPECT_EQ(response.getStatusCode(), 200u);
  EXPECT_EQ(contentOf(response), "elsewhere");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("TOKEN"), kToken);
  const std::vector<HttpRequest> received = other.requests();
  ASSERT_EQ(received.size(), 1u);
  // Tests for the field's absence, since an empty TOKEN field would also compare equal to "". The
  // 307 repeats the body at the new origin, so Content-Type still has to go along to describe it.
  EXPECT_FALSE(received[0].hasHeader("TOKEN"));
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  EXPECT_EQ(received[0].body, "{}");
}

TEST_F(HttpSessionTest, RedirectsThatAreNotFollowed) {
  vud::testing::TempDir dir;
  const std::string secretFile = dir.file("secret.txt");
  std::ofstream(secretFile) << "secret file content";
  HttpTestServer gopherTarget;
  server_.reply("/to-file", HttpReply::redirect(302, "file://" + secretFile));
  server_.reply(
      "/to-gopher",
      HttpReply::redirect(302, "gopher://127.0.0.1:" + std::to_string(gopherTarget.port()) + "/"));
  server_.reply("/loop", HttpReply::redirect(302, "/loop"));
  struct Case {
    const char* path;
    uint32_t code;
    const char* text;
    size_t requests;
    const char* why;
  };
  // The first two texts come from the session, which follows redirects itself and checks the
  // target's scheme before it connects. The loop makes 1 + kMaxRedirects = 6 requests: the fifth
  // redirect is still followed, and the answer to the sixth request, one more redirect, ends the
  // exchange.
  const Case kCases[] = {
      {"/to-file", kUnsupportedProtocol, "Redirect to a URL that is not http or https refused.", 1,
       "a redirect must not read local files"},
      {"/to-gopher", kUnsupportedProtocol, "Redirect to a URL that is not http or https refused.",
       1, "only http and https"},
      {"/loop", kTooManyRedirects, "Maximum (5) redirects followed", 6,
       "the first request and five redirects"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const size_t before = server_.requests().size();

    const CurlResponse response = postRaw(server_.url(c.path), "x", {{"TOKEN", kToken}});

    EXPECT_EQ(response.getStatusCode(), c.code);
    EXPECT_EQ(contentOf(response), failure(c.text));
    // The server did answer with a 302 and a Location, yet a failed exchange hands back no
    // headers. Callers cannot find out from the response where a refused redirect pointed.
    EXPECT_TRUE(response.getHeaders().empty());
    EXPECT_EQ(server_.requests().size() - before, c.requests);
  }
  EXPECT_EQ(gopherTarget.connectionCount(), 0u);
}

// ---------------------------------------------------------------- failed transfers

TEST_F(HttpSessionTest, SilentServerTimesOutEvenWithTimeoutZero) {
  server_.reply("/silent", HttpReply::never());

  // 0 would mean "no limit" to libcurl; the session keeps its one-second minimum.
  const CurlResponse response = postRaw(server_.url("/silent"), "x", {}, "noproxy", 0);

  EXPECT_EQ(response.getStatusCode(), kTimedOut);
  EXPECT_TRUE(response.getHeaders().empty());
  EXPECT_EQ(response.getContentLength(), 0u);
  const std::string text = contentOf(response);
  // The start and the end are compared separately because the elapsed milliseconds and the byte
  // counts between them vary from run to run.
  EXPECT_TRUE(startsWith(text, "Operation timed out after ")) << text;
  EXPECT_TRUE(endsWith(text, std::string(" bytes received") + '\0')) << text;
  // The request did arrive, so the time ran out while waiting for the answer and not while
  // connecting.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// An owner that stops cuts a transfer it would otherwise wait out, and the
// sessions sharing its cancel make no request after that.
TEST_F(HttpSessionTest, CancelEndsATransferInProgressAndEveryLaterOne) {
  std::promise<void> arrived;
  // Fulfils the promise once the request has reached the server, which is how the stopper thread
  // knows that the transfer is under way. A promise can be set a single time, a second set_value()
  // throws, so one request alone may go to /hold.
  server_.handle("/hold", [&arrived](const HttpRequest&) {
    arrived.set_value();
    return HttpReply::never();
  });
  auto cancel = std::make_shared<vud::utils::CurlCancel>();
  // Far beyond the test's patience: only the cancel can end the wait.
  auto session = Curl::getCurl().createSession(server_.url("/hold"), "noproxy", 600);
  session->setCancel(cancel);
  // The cancel has to come from another thread because post() blocks this one. Waiting for the
  // arrival first makes sure that it meets a transfer in progress; cancelled too early, the test
  // would repeat the case of the later session below.
  std::thread stopper([&] {
    arrived.get_future().wait();
    cancel->cancel();
  });
  const CurlResponse cut = session->post("x", 1, {});
  stopper.join();
  constexpr uint32_t kAbandoned = 42;  // CURLE_ABORTED_BY_CALLBACK
  EXPECT_EQ(cut.getStatusCode(), kAbandoned);
  EXPECT_EQ(contentOf(cut), std::string("transfer abandoned: the sender stops") + '\0');

  auto later = Curl::getCurl().createSession(server_.url("/other"), "noproxy", 600);
  later->setCancel(cancel);
  EXPECT_EQ(later->post("y", 1, {}).getStatusCode(), kAbandoned);
  EXPECT_EQ(server_.connectionCount(), 1u) << "nothing is sent once cancelled";

  // A session of its own goes on.
  server_.reply("/ok", HttpReply::text(200, "fine"));
  EXPECT_EQ(postRaw(server_.url("/ok"), "z", {}, "noproxy", 5).getStatusCode(), 200u);
}

TEST(HttpSessionFailureTest, RefusedConnectionGivesResultSevenAndItsText) {
  // Supplies a port on which nothing listens, so the connection is refused at once and the test
  // does not depend on a time-out.
  vud::testing::ClosedPort closed;
  const std::string port = std::to_string(closed.port());

  const CurlResponse response = postRaw("http://127.0.0.1:" + port + "/x", "x");

  EXPECT_EQ(response.getStatusCode(), kCouldNotConnect);
  EXPECT_TRUE(response.getHeaders().empty());
  EXPECT_EQ(response.getContentLength(), 0u);
  const std::string text = contentOf(response);
  EXPECT_TRUE(startsWith(text, "Failed to connect to 127.0.0.1 port " + port + " after ")) << text;
  EXPECT_TRUE(endsWith(text, failure(": Couldn't connect to server"))) << text;
}

// A peer whose name server never answers: the lookup ends at the session's
// time-out and at a cancel, without waiting for the resolver, and the
// failure says so and names the host, as does one of an unknown name. Before, each waited out the resolver
// (30 s here).
TEST(HttpSessionFailureTest, AHangingLookupEndsAtTheTimeOutAndTheCancel) {
  // Lies between the one-second time-out of the first session and the 30 seconds the resolver
  // would take. Staying below it shows that the lookup was given up, with several seconds to spare
  // for a slow machine.
  constexpr auto kGuard = std::chrono::milliseconds(8000);
  const bool ran = vud::testing::SilentNameServer::run([&](vud::testing::SilentNameServer& dns) {
    auto start = std::chrono::steady_clock::now();
    const CurlResponse late = postRaw("http://peer.test:9/x", "x", {}, "noproxy", 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kGuard);
    EXPECT_EQ(late.getStatusCode(), kTimedOut);
    EXPECT_TRUE(startsWith(contentOf(late),
                           "the lookup of the name 'peer.test' timed out: the name server did not "
                           "answer (Resolving timed out after "))
        << contentOf(late);

    // This lookup fails instead of hanging, so it gives another code than the time-out above. In
    // both texts the session's own words name the host, and libcurl's text follows in parentheses.
    const CurlResponse unknown = postRaw("http://unknown-peer.test:9/x", "x");
    EXPECT_EQ(unknown.getStatusCode(), 6u);
    EXPECT_EQ(contentOf(unknown), failure("the name 'unknown-peer.test' did not resolve (Could "
                                          "not resolve host: unknown-peer.test)"));

    auto cancel = std::make_shared<vud::utils::CurlCancel>();
    auto session = Curl::getCurl().createSession("http://other.test:9/x", "noproxy", 600);
    session->setCancel(cancel);
    // Read before the post starts. The stopper waits for one query more than this, so the cancel
    // arrives while the lookup is in progress; read later, the count could already include that
    // query and the wait would be for one that may not come.
    const std::size_t before = dns.queries();
    std::thread stopper([&] {
      dns.waitForQueries(before + 1, kGuard);
      cancel->cancel();
    });
    start = std::chrono::steady_clock::now();
    const CurlResponse cut = session->post("y", 1, {});
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kGuard);
    EXPECT_EQ(cut.getStatusCode(), 42u) << contentOf(cut);
  });
  // GTEST_SKIP returns from the function it stands in, so it has to be in the test body; inside
  // the lambda it would leave the lambda alone.
  if (!ran) GTEST_SKIP() << vud::testing::SilentNameServer::kNeedsRoot;
}

TEST(HttpSessionFailureTest, AMalformedUrlSaysSo) {
  // The bracket that opens the IPv6 address is not closed, so no host can be read from the URL.
  // The message names none for that reason, unlike those for failed lookups.
  const CurlResponse response = postRaw("http://[::1/x", "x");
  EXPECT_EQ(response.getStatusCode(), 3u);
  EXPECT_EQ(contentOf(response), failure("the URL is malformed"));
}

TEST(HttpSessionFailureTest, OnlyHttpAndHttpsAreSpoken) {
  vud::testing::TempDir dir;
  const std::string existing = dir.file("existing.txt");
  std::ofstream(existing) << "secret file content";
  const std::string created = dir.file("created.txt");
  HttpTestServer target;
  const std::string gopherUrl = "gopher://127.0.0.1:" + std::to_string(target.port()) + "/";
  struct Case {
    std::string url;
    std::string text;
    const char* why;
  };
  // Here the session's own URL has the wrong scheme, and the text is libcurl's. A redirect to the
  // same schemes gives the same result code with the session's text instead, so the two can be
  // told apart by their content.
  const Case kCases[] = {
      {"file://" + existing, "Protocol \"file\" not supported or disabled in libcurl",
       "reading a local file"},
      {"file://" + created, "Protocol \"file\" not supported or disabled in libcurl",
       "writing a local file"},
      {gopherUrl, "Protocol \"gopher\" not supported or disabled in libcurl",
       "another protocol to a listening port"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const CurlResponse response = postRaw(c.url, "posted body");
    EXPECT_EQ(response.getStatusCode(), kUnsupportedProtocol);
    EXPECT_EQ(contentOf(response), failure(c.text));
  }
  // The result code alone would not show that nothing happened. These checks look at the effects:
  // no new file, the existing one unchanged, and no connection to the listening port.
  EXPECT_FALSE(std::filesystem::exists(created));
  std::ifstream in(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret file content");
  EXPECT_EQ(target.connectionCount(), 0u);
}

TEST_F(HttpSessionTest, FailureWhileStoringTheBodyEndsTheTransfer) {
  const std::string kText = "Unable to open temporary file to receive server response.";
  vud::testing::TempDir dir;
  // One byte over the memory limit is the smallest body that needs a temporary file, and therefore
  // the smallest that can run into this failure.
  server_.reply("/big", HttpReply::text(200, pattern(CurlResponse::kMemoryLimit + 1)));
  // No temporary file can be made while the temporary folder does not exist.
  const ScopedEnv env({{"TMPDIR", dir.file("missing")}});

  try {
    CurlResponse::createStream(CurlResponse::kMemoryLimit + 1);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), kText);
  }
  // The error that createStream() threw above now arises while libcurl is delivering the body. An
  // exception must not pass through libcurl's C code, so the transfer ends with a write error and
  // the exception's text becomes the content. The 200 that had already arrived is not reported.
  const CurlResponse response = postRaw(server_.url("/big"), "x");

  EXPECT_EQ(response.getStatusCode(), kWriteError);
  EXPECT_EQ(contentOf(response), failure(kText));
  EXPECT_TRUE(response.getHeaders().empty());
}

// ---------------------------------------------------------------- answer limits

using vud::utils::AnswerLimit;
constexpr uint32_t kFileSizeExceeded = 63;

// Counts the direct entries of the folder, of whatever kind; a default-made iterator marks the
// end. The folder must exist, as the iterator's constructor throws otherwise.
size_t filesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                           std::filesystem::directory_iterator()));
}

// The limit applies to answers that come after it is set, so it has to be given to the session
// before the post.
CurlResponse postLimited(const std::string& url, const AnswerLimit& limit) {
  auto session = Curl::getCurl().createSession(url, "noproxy", kTimeout);
  session->setAnswerLimit(limit);
  return session->post("x", 1, {});
}

TEST_F(HttpSessionTest, UnusedAnswerKeepsItsStartAndAnEndlessOneEnds) {
  using Framing = HttpReply::Framing;
  const std::string kBody = pattern(3000);
  HttpReply endlessChunks = HttpReply::endlessBody(200, kBody);
  HttpReply endlessUnframed = endlessChunks;
  endlessUnframed.framing = Framing::kClose;
  HttpReply announced = HttpReply::text(500, pattern(3 * 1048576));
  struct Case {
    HttpReply reply;
    bool cut;
    const char* why;
  };
  // The expected content is the body's first 16 bytes in each case; substr() clamps, so "ok" stays
  // whole and is not marked as cut. The last body is 3 MiB and announced, which without a limit
  // would go to a temporary file. A limit that keeps 16 bytes must not create one.
  const Case kCases[] = {
      {HttpReply::text(201, "ok"), false, "a short answer is whole"},
      {endlessChunks, true, "endless chunks end after the read limit"},
      {endlessUnframed, true, "an endless unframed body ends too"},
      {announced, true, "an announced large body needs no file"},
  };
  vud::testing::TempDir tmp;
  // Points the temporary files at a folder of the test's own, so that files of other programs
  // cannot disturb the count. Declared after the folder, it is destroyed first, and the variable
  // is restored before the folder goes away.
  const ScopedEnv env({{"TMPDIR", tmp.path()}});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    server_.reply("/unused", c.reply);

    const CurlResponse response = postLimited(server_.url("/unused"), AnswerLimit::keepAtMost(16));

    EXPECT_EQ(response.getStatusCode(), static_cast<uint32_t>(c.reply.status));
    EXPECT_EQ(contentOf(response), c.reply.body.substr(0, 16));
    EXPECT_EQ(response.isCut(), c.cut);
    EXPECT_EQ(filesIn(tmp.path()), 0u) << "the temporary folder holds nothing of it";
  }
}

TEST_F(HttpSessionTest, UnusedAnswerOfARedirectIsStillFollowed) {
  HttpReply hop = HttpReply::redirect(302, "/final");
  hop.body = "moved to /final";
  server_.reply("/start", hop);
  server_.reply("/final", HttpReply::endlessBody(200, pattern(4096)));

  // With a limit of 0 the hop's 15 bytes of body are already too many. Dropping them must end
  // neither the exchange nor the use of the Location header. The status and the cut mark that come
  // back are those of the final answer.
  const CurlResponse response = postLimited(server_.url("/start"), AnswerLimit::keepAtMost(0));

  EXPECT_EQ(response.getStatusCode(), 200u);
  EXPECT_EQ(contentOf(response), "");
  EXPECT_TRUE(response.isCut());
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[1].target, "/final");
}

TEST_F(HttpSessionTest, ParsedAnswerPastItsBoundIsRefusedAndNothingOfItKept) {
  using Framing = HttpReply::Framing;
  // Twice the memory limit. An answer at the bound is thus held in a file, and an unannounced one
  // that grows past it has already moved to a file when it is refused, so the folder check below
  // has something to prove.
  constexpr uint64_t kBound = 2 * 1048576;
  HttpReply chunkedOver = HttpReply::text(200, pattern(kBound + 1));
  chunkedOver.framing = Framing::kChunked;
  struct Case {
    HttpReply reply;
    bool refused;
    const char* why;
  };
  const Case kCases[] = {
      {HttpReply::text(200, pattern(kBound)), false, "at the bound: whole, in a temporary file"},
      {HttpReply::text(200, pattern(kBound + 1)), true, "announced past the bound"},
      {chunkedOver, true, "unannounced, growing past the bound"},
      {HttpReply::endlessBody(200, pattern(4096)), true, "endless"},
      {HttpReply::endlessBody(404, pattern(4096)), true, "an error status is held to it too"},
  };
  vud::testing::TempDir tmp;
  const ScopedEnv env({{"TMPDIR", tmp.path()}});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    server_.reply("/parsed", c.reply);

    const CurlResponse response =
        postLimited(server_.url("/parsed"), AnswerLimit::refuseAbove(kBound));

    // A refusal replaces the HTTP status, so the endless 404 gives the same code as the 200s. The
    // response is still alive when the folder is counted: the partial file is removed with the
    // refusal and does not wait for the response to end.
    if (c.refused) {
      EXPECT_EQ(response.getStatusCode(), kFileSizeExceeded);
      EXPECT_EQ(contentOf(response), failure("answer refused: larger than 2 MiB (2097152 bytes)"));
      EXPECT_TRUE(response.getHeaders().empty());
      EXPECT_EQ(filesIn(tmp.path()), 0u) << "its temporary file is gone";
    } else {
      EXPECT_EQ(response.getStatusCode(), 200u);
      EXPECT_TRUE(contentOf(response) == c.reply.body) << "content differs";
      EXPECT_FALSE(response.isCut());
    }
  }
}

// ---------------------------------------------------------------- exchange

CurlExchange exchangeWith(const std::string& url, const std::string& method,
                          const std::string& target, const std::string& body = {},
                          const CurlSession::Headers& headers = {}, uint64_t timeout = kTimeout) {
  // The session is a temporary that lives until the end of this statement, which covers the whole
  // exchange. The result is a plain value with its own strings, so nothing in it depends on the
  // session afterwards.
  return Curl::getCurl().createSession(url, "noproxy", timeout)->exchange(method, target, body,
                                                                           headers);
}

TEST_F(HttpSessionTest, ExchangeSendsAnyMethodWithExactlyTheCallersFields) {
  server_.handle("/m", [](const HttpRequest& r) { return HttpReply::text(200, r.method); });
  struct Case {
    std::string method;
    std::string body;
    bool framed;  // a Content-Length field travels
    const char* why;
  };
  const Case kCases[] = {
      {"GET", "", false, "a plain GET has no body"},
      {"DELETE", "", false, "nor has a DELETE without one"},
      {"POST", "", true, "an empty POST still says its length"},
      {"POST", std::string("a\0b", 3), true, "body bytes unchanged, zero included"},
      {"PUT", "put", true, "any method with a body"},
      {"PATCH", "p", true, "a method libcurl has no option for"},
      {"GET", "g", true, "a GET may carry a body"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const size_t before = server_.requests().size();
    // The session's URL ends in "/" and the target begins with one, yet the server must see a
    // single slash. The query has to arrive as written, with %20 neither decoded nor encoded
    // again.
    const CurlExchange answer = exchangeWith(server_.url("/"), c.method, "/m?a=1&b=%20", c.body,
                                             {{"X-One", "1"}, {"X-One", "2"}, {"X-Empty", ""}});

    EXPECT_EQ(answer.statusCode, 200u);
    EXPECT_EQ(answer.content, c.method);
    const std::vector<HttpRequest> requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const HttpRequest& got = requests.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/m?a=1&b=%20");
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.hasHeader("Content-Length"), c.framed);
    // The length field is left out here because the line above checks it. All others are compared
    // as an ordered list, so a repeated X-One must travel twice and in order. X-Empty needs care
    // in the session: libcurl takes a plain "Name:" line without a value as an order to remove
    // that field, not to send it empty.
    std::vector<std::string> fields;
    for (const auto& [name, value] : got.headers) {
      if (name != "Content-Length") fields.push_back(name + "=" + value);
    }
    const std::string host = "Host=127.0.0.1:" + std::to_string(server_.port());
    EXPECT_EQ(fields, (std::vector<std::string>{host, "X-One=1", "X-One=2", "X-Empty="}))
        << "libcurl's own Accept, Content-Type or Expect travelled";
  }
}

TEST_F(HttpSessionTest, ExchangeGivesTheAnswerAsThePeerSentIt) {
  HttpReply raw;
  raw.raw =
      "HTTP/1.1 404 Nicht gefunden\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n"
      "X-Fold: one\r\n  two\r\nContent-Length: 4\r\n\r\nlost";
  server_.reply("/raw", raw);
  HttpReply chunked = HttpReply::text(200, pattern(100000));
  chunked.framing = HttpReply::Framing::kChunked;
  // 100000 bytes in chunks of 777 are 128 full chunks and a last one of 544. As 777 is no multiple
  // of the pattern's 256-byte period, a lost or doubled chunk shifts the bytes and fails the
  // comparison.
  chunked.chunkSize = 777;
  server_.reply("/chunked", chunked);
  server_.reply("/moved", HttpReply::redirect(302, server_.url("/raw")));
  server_.reply("/head", HttpReply::text(200, "not sent"));

  const CurlExchange missing = exchangeWith(server_.url(), "GET", "/raw");
  EXPECT_EQ(missing.statusCode, 404u);
  EXPECT_EQ(missing.statusLine, "404 Nicht gefunden");
  EXPECT_EQ(missing.content, "lost");
  // Both cookie fields stay, each in its own spelling, and in the order received. The folded
  // X-Fold is joined into one value, its line break and indentation replaced by a single space:
  // "one two".
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Fold", "one two"}, {"Content-Length", "4"}};
  EXPECT_EQ(missing.headers, fields);

  const CurlExchange whole = exchangeWith(server_.url(), "GET", "/chunked");
  EXPECT_EQ(whole.statusLine, "200 OK");
  EXPECT_EQ(whole.content, pattern(100000));
  ASSERT_EQ(whole.headers.size(), 1u);
  // The field is reported although the content is already decoded. A relay that passes the headers
  // on has to leave it out or frame the body again, or its own client would look for chunk sizes
  // in plain content.
  EXPECT_EQ(whole.headers[0], (std::pair<std::string, std::string>{"Transfer-Encoding", "chunked"}));

  const size_t before = server_.requests().size();
  const CurlExchange moved = exchangeWith(server_.url(), "POST", "/moved", "x");
  EXPECT_EQ(moved.statusCode, 302u);
  EXPECT_EQ(server_.requests().size(), before + 1) << "the redirect was followed";

  // An answer to HEAD may announce a length without sending a body. The session has to treat the
  // method specially, since a client that waited for the announced bytes would run into its
  // time-out.
  const CurlExchange head = exchangeWith(server_.url(), "HEAD", "/head");
  EXPECT_EQ(head.statusCode, 200u);
  EXPECT_EQ(head.content, "");
  EXPECT_EQ(server_.requests().back().method, "HEAD");
}

TEST_F(HttpSessionTest, ExchangeSessionServesPostAndSendAfterwards) {
  const auto echo = [](const HttpRequest& r) { return HttpReply::text(200, r.method + r.body); };
  server_.handle("/e", echo);
  server_.handle("/e/x", echo);
  auto session = Curl::getCurl().createSession(server_.url("/e"), "noproxy", kTimeout);

  // The method and the longer URL are set on the same handle that post() and send() use later.
  // Both have to be undone: the post must arrive as POST and not as PUT, and the last request must
  // go to /e and not to /e/x.
  EXPECT_EQ(session->exchange("PUT", "/x", "1", {}).content, "PUT1");
  EXPECT_EQ(server_.requests().back().target, "/e/x");
  const CurlResponse post = session->post("2", 1, {});
  EXPECT_EQ(contentOf(post), "POST2");
  EXPECT_EQ(contentOf(session->send({})), "GET");
  EXPECT_EQ(server_.requests().back().target, "/e");
}

TEST_F(HttpSessionTest, ExchangeHoldsTheAnswerToTheLimit) {
  std::string page;
  for (int i = 0; i < 1000; ++i) page += "page ";
  server_.reply("/endless", HttpReply::endlessBody(200, page));
  server_.reply("/short", HttpReply::text(200, "page"));
  auto session = Curl::getCurl().createSession(server_.url(""), "noproxy", kTimeout);

  // One session serves all three exchanges, so a limit can be replaced between them and a refused
  // answer leaves the session usable. Unlike post(), exchange() throws the refusal text.
  session->setAnswerLimit(AnswerLimit::refuseAbove(1000));
  EXPECT_EQ(session->exchange("GET", "/short", "", {}).content, "page");
  try {
    session->exchange("GET", "/endless", "", {});
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "answer refused: larger than 1000 bytes");
  }

  session->setAnswerLimit(AnswerLimit::keepAtMost(7));
  const CurlExchange cut = session->exchange("GET", "/endless", "", {});
  EXPECT_EQ(cut.statusCode, 200u);
  // The page repeats the five bytes "page ", so the first 7 bytes are one whole repetition and
  // "pa".
  EXPECT_EQ(cut.content, "page pa");
  EXPECT_TRUE(cut.cut);
}

TEST(HttpSessionExchangeFailureTest, FailuresAreThrownWithTheirText) {
  HttpTestServer server;
  server.reply("/hold", HttpReply::never());
  vud::testing::ClosedPort closed;
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed.port());
  struct Case {
    std::string url;
    std::string method;
    std::string target;
    CurlSession::Headers headers;
    std::string text;  // the start of the message
    const char* why;
  };
  const Case kCases[] = {
      {dead, "GET", "/", {}, "Failed to connect to 127.0.0.1 port", "connection refused"},
      {server.url(), "GET", "/hold", {}, "Operation timed out after", "a silent peer"},
      {server.url(), "GET X", "/", {}, "HTTP method refused: 'GET X'", "request-line injection"},
      {server.url(), "GET", "/a b", {}, "HTTP request target refused: '/a b'", "space in target"},
      {server.url(), "GET", "a", {}, "HTTP request target refused: 'a'", "target without slash"},
      {server.url(), "GET", "/", {{"X", "a\r\nB: c"}}, "HTTP header refused: 'X'", "line break"},
      {server.url(), "GET", "/", {{"A B", "c"}}, "HTTP header refused: 'A B'", "bad field name"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    try {
      // One second is enough for the silent peer to time out without holding up the test. The
      // message is compared by its start because libcurl adds times that vary.
      exchangeWith(c.url, c.method, c.target, {}, c.headers, 1);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(startsWith(e.what(), c.text)) << e.what();
    }
  }
  // Two of the cases try a transfer, and the refused connection goes to another port. The other
  // five are turned down by the checks on method, target and headers before anything is sent, so
  // the held request is the only one this server sees.
  EXPECT_EQ(server.requests().size(), 1u) << "only the held request may arrive";
}

// ---------------------------------------------------------------- TLS

class HttpSessionTlsTest : public ::testing::Test {
 protected:
  // The order of these members matters: they are initialised as declared, the certificate is
  // written into the folder and the server loads it. They are destroyed in reverse, so the folder
  // outlasts the server.
  vud::testing::TempDir dir_;
  const HttpTestServer::TlsFiles files_ =
      vud::testing::makeSelfSignedCertificate(dir_.path(), {"127.0.0.1", "localhost"});
  HttpTestServer server_{files_};
};

TEST_F(HttpSessionTlsTest, PeerIsVerifiedAgainstTheConfiguredCaFile) {
  const HttpTestServer::TlsFiles other =
      vud::testing::makeSelfSignedCertificate(dir_.path(), {"127.0.0.1"}, "other");
  // This certificate is given as its own CA file in the third case, so its signature is accepted
  // and the host name is the one thing left to fail. Without that, the case would stop at the
  // signature and say nothing about the name check.
  const HttpTestServer::TlsFiles wrongName =
      vud::testing::makeSelfSignedCertificate(dir_.path(), {"other.test"}, "wrong-name");
  HttpTestServer misnamed(wrongName);
  server_.reply("/s", HttpReply::text(200, "secure"));
  misnamed.reply("/s", HttpReply::text(200, "secure"));
  struct Case {
    std::string url;
    std::string caFile;
    uint32_t code;
    std::string text;
    const char* why;
  };
  const Case kCases[] = {
      {server_.url("/s"), "", kPeerFailedVerification,
       "SSL certificate problem: self-signed certificate", "not in the system store: refused"},
      {server_.url("/s"), other.certFile, kPeerFailedVerification,
       "SSL certificate problem: self-signed certificate", "another CA file: refused"},
      {misnamed.url("/s"), wrongName.certFile, kPeerFailedVerification,
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'",
       "trusted certificate for another host name: refused"},
      {server_.url("/s"), files_.certFile, 200, "secure", "its CA file: accepted"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    CurlTlsOptions tls;
    tls.caFile = c.caFile;
    const CurlResponse response =
        postRaw(c.url, "x", {{"TOKEN", kToken}}, "noproxy", kTimeout, tls);
    EXPECT_EQ(response.getStatusCode(), c.code);
    EXPECT_EQ(contentOf(response), c.code == 200 ? c.text : failure(c.text));
  }
  // The token reached the trusted server only.
  EXPECT_EQ(server_.requests().size(), 1u);
  // A refused certificate ends the connection during the handshake, before the request is written.
  // That is why a token in the headers does not reach a server that fails verification.
  EXPECT_EQ(misnamed.requests().size(), 0u);
}

TEST_F(HttpSessionTlsTest, SkippingVerificationWorksAndWarns) {
  server_.reply("/s", HttpReply::text(200, "secure"));
  CurlTlsOptions tls;
  tls.skipVerification = true;

  ::testing::internal::CaptureStderr();
  // Making the session and sending both happen inside the capture, and the text is compared whole.
  // The warning must therefore appear once, name just the host and not the full URL, and be the
  // only output on standard error.
  const CurlResponse response = postRaw(server_.url("/s"), "x", {}, "noproxy", kTimeout, tls);
  const std::string warning = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(response.getStatusCode(), 200u);
  EXPECT_EQ(warning,
            "*CurlSession* WARNING: TLS peer and host name verification are off for host "
            "'127.0.0.1'\n");
}

TEST_F(HttpSessionTlsTest, RedirectFromHttpsToHttpIsRefused) {
  HttpTestServer plain;
  plain.reply("/in", HttpReply::text(200, "plain"));
  // A 307 would repeat the method and the body, so following it would send over plain HTTP what
  // the caller had given to an https URL. The CA file below lets the first request succeed, so
  // that the refusal comes from the redirect and not from the certificate.
  server_.reply("/down", HttpReply::redirect(307, plain.url("/in")));
  CurlTlsOptions tls;
  tls.caFile = files_.certFile;

  const CurlResponse response =
      postRaw(server_.url("/down"), "x", {{"TOKEN", kToken}}, "noproxy", kTimeout, tls);

  EXPECT_EQ(response.getStatusCode(), kUnsupportedProtocol);
  EXPECT_EQ(contentOf(response), failure("Redirect from https to http refused."));
  EXPECT_EQ(plain.connectionCount(), 0u);
}

// ---------------------------------------------------------------- proxies

class HttpSessionProxyTest : public HttpSessionTlsTest {
 protected:
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running, so the body may use proxy_ without
    // checking that it holds a value.
    if (vud::testing::TinyProxy::program().empty()) {
      GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
    }
    proxy_.emplace(dir_.path());
    plain_.reply("/p", HttpReply::text(200, "plain"));
    server_.reply("/p", HttpReply::text(200, "secure"));
  }

  HttpTestServer plain_;
  vud::testing::ClosedPort closed_;
  // Optional because the proxy can be started only after the check in SetUp(). As a member of the
  // derived class it is destroyed before the folder it was given, which belongs to the base class.
  std::optional<vud::testing::TinyProxy> proxy_;
};

TEST_F(HttpSessionProxyTest, ProxySettingChoosesTheRoute) {
  const std::string proxy = proxy_->url();
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_.port());
  struct Case {
    std::string url;
    std::string proxySetting;
    std::map<std::string, std::string> env;
    uint32_t code;
    bool viaProxy;  // plain requests that tinyproxy forwarded carry its "Via" header
    const char* why;
  };
  // In an https case the proxy merely passes encrypted bytes through and cannot add a Via header,
  // so viaProxy is false there even when the proxy was used. The log check at the end of the test
  // covers that route. The dead port serves as proof in both directions: a request that uses it
  // fails, and one that succeeds must have ignored it.
  const Case kCases[] = {
      {plain_.url("/p"), proxy, {}, 200, true, "a proxy URL forwards plain requests"},
      {server_.url("/p"), proxy, {}, 200, false, "a proxy URL tunnels https"},
      {plain_.url("/p"), dead, {}, kCouldNotConnect, false, "a proxy URL is the only route"},
      {plain_.url("/p"), "system", {{"http_proxy", proxy}}, 200, true, "system takes http_proxy"},
      {server_.url("/p"),
       "system",
       {{"https_proxy", dead}},
       kCouldNotConnect,
       false,
       "system takes https_proxy"},
      {plain_.url("/p"), "system", {}, 200, false, "system without variables: direct"},
      {plain_.url("/p"),
       "noproxy",
       {{"http_proxy", dead}},
       200,
       false,
       "noproxy ignores the variables"},
      {plain_.url("/p"),
       "",
       {{"http_proxy", dead}},
       200,
       false,
       "an empty proxy text means no proxy"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Has to stay in scope until the transfer is over, because libcurl looks the variables up
    // while it sends. It ends with the iteration, so no case sees the variables of the one before.
    const ScopedEnv env(proxyEnv(c.env));
    const size_t before = plain_.requests().size();
    CurlTlsOptions tls;
    tls.caFile = files_.certFile;

    const CurlResponse response =
        postRaw(c.url, "x", {{"TOKEN", kToken}}, c.proxySetting, kTimeout, tls);

    EXPECT_EQ(response.getStatusCode(), c.code) << contentOf(response);
    const std::vector<HttpRequest> requests = plain_.requests();
    // The https cases and the failed connections add nothing to the plain server's list. Without
    // this test, back() would return the request of an earlier case.
    if (requests.size() > before) {
      EXPECT_EQ(requests.back().header("TOKEN"), kToken);
      EXPECT_EQ(requests.back().header("Via").find("tinyproxy") != std::string::npos, c.viaProxy)
          << requests.back().header("Via");
    }
  }
  // The space at the end closes the port number: without it, a tunnel to port 44330 would also
  // match a search for port 4433.
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(server_.port()) + " ";
  EXPECT_NE(proxy_->log().find(tunnel), std::string::npos) << "https went around the proxy";
}

}  // namespace http_session_test
