#include "vud/edge/dev_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vud/data/context.h"
#include "vud/testing/gate.h"
#include "vud/testing/http_test_server.h"
#include "vud/testing/loopback.h"
#include "vud/testing/scoped_env.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_certificate.h"
#include "vud/testing/tiny_proxy.h"

namespace edge_dev_link_test {

namespace fs = std::filesystem;
using vud::data::context::v2::Context;
using vud::edge::Bytes;
using vud::edge::SendOutcome;
using vud::testing::HttpReply;
using vud::testing::HttpRequest;
using vud::testing::HttpTestServer;
using Link = vud::edge::ExtensibleDevLink<Context>;

constexpr auto kWait = std::chrono::seconds(30);
constexpr uint32_t kLocalFailure = 4294967295u;
constexpr uint32_t kCouldNotConnect = 7;
constexpr uint32_t kTimedOut = 28;
constexpr uint32_t kPeerFailedVerification = 60;

// A document as the owner publishes it: its uuid and the bytes its
// serializer makes.
Context doc(const std::string& uuid, const std::string& body) {
  Context c;
  c["uuid"] = uuid;
  c["body"] = body;
  return c;
}

Bytes serialize(const Context& c) {
  if (c.get<std::string>("body", std::string()) == "unserialisable") {
    throw std::runtime_error("no BSON for this");
  }
  const std::string body = c.get<std::string>("body", std::string());
  Bytes bytes{1};  // the platform's marker byte
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

std::string posted(const std::string& body) { return std::string(1, '\1') + body; }

// The parts of a multipart form: (name, data) in order, with the headers of
// each part beyond its name.
struct FormPart {
  std::string name;
  std::string headers;
  std::string data;
};

std::vector<FormPart> formParts(const HttpRequest& request) {
  const std::string type = request.header("Content-Type");
  const std::string marker = "multipart/form-data; boundary=";
  if (type.rfind(marker, 0) != 0) return {};
  const std::string delimiter = "--" + type.substr(marker.size());
  const std::string& body = request.body;
  std::vector<FormPart> parts;
  size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    if (body.compare(at, 2, "--") == 0) break;
    const size_t headersEnd = body.find("\r\n\r\n", at);
    const size_t next = body.find("\r\n" + delimiter, headersEnd);
    if (headersEnd == std::string::npos || next == std::string::npos) return {};
    FormPart part;
    part.headers = body.substr(at + 2, headersEnd - at - 2);
    const std::string namePrefix = "Content-Disposition: form-data; name=\"";
    if (part.headers.rfind(namePrefix, 0) == 0) {
      const size_t end = part.headers.find('"', namePrefix.size());
      part.name = part.headers.substr(namePrefix.size(), end - namePrefix.size());
      part.headers.erase(0, part.headers.find("\r\n", end) == std::string::npos
                                ? part.headers.size()
                                : part.headers.find("\r\n", end) + 2);
    }
    part.data = body.substr(headersEnd + 4, next - headersEnd - 4);
    parts.push_back(std::move(part));
    at = next + 2;
  }
  return parts;
}

// The document of a post: its single "sample" part.
std::string sampleOf(const HttpRequest& request) {
  const auto parts = formParts(request);
  return parts.size() == 1 && parts[0].name == "sample" ? parts[0].data : "<not one sample part>";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the on-send functor was told.
struct Report {
  uint32_t code;
  std::string message;
  uint64_t length;
};

class Reports {
 public:
  Link::OnSend functor() {
    return [this](Context& report) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(Report{report["curl_response_code"].get<uint32_t>(),
                                  report["curl_response_msg"].get<std::string>(),
                                  report["raw_data_len"].get<uint64_t>()});
      }
      changed_.notify_all();
    };
  }
  std::vector<Report> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kWait, [&] { return reports_.size() >= count; }))
        << reports_.size() << " of " << count << " reports";
    return reports_;
  }
  // The next report not taken by an earlier call.
  Report waitForOne() {
    const auto all = waitFor(taken_ + 1);
    return all.size() > taken_ ? all[taken_++] : Report{0, "<none>", 0};
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
  size_t taken_ = 0;
};

using vud::testing::Gate;

using vud::testing::ScopedEnv;

// The platform peer: one path whose answer the test switches while the link
// runs; every request is recorded by the server.
class Platform {
 public:
  explicit Platform(HttpTestServer& server) : server_(server) {
    server_.handle("/api", [this](const HttpRequest& request) {
      std::function<HttpReply(const HttpRequest&)> answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = answer_;
      }
      return answer(request);
    });
  }
  // The server's threads read the answer: they end first.
  ~Platform() { server_.stop(); }
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  void answer(std::function<HttpReply(const HttpRequest&)> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }
  void answer(HttpReply reply) {
    answer([reply](const HttpRequest&) { return reply; });
  }
  std::string url() const { return server_.url("/api"); }
  // The documents posted so far, in arrival order.
  std::vector<std::string> documents() const {
    std::vector<std::string> documents;
    for (const HttpRequest& request : server_.requests()) documents.push_back(sampleOf(request));
    return documents;
  }

 private:
  HttpTestServer& server_;
  std::mutex mutex_;
  std::function<HttpReply(const HttpRequest&)> answer_ = [](const HttpRequest&) {
    return HttpReply::text(200, "ok");
  };
};

class DevLinkTest : public ::testing::Test {
 protected:
  fs::path spool() const { return fs::path(dir_.path()) / "activities_dump"; }
  fs::path spoolFile(const std::string& uuid) const { return spool() / (uuid + ".ornkeep"); }
  std::set<std::string> spoolFiles() const {
    std::set<std::string> names;
    if (!fs::exists(spool())) return names;
    for (const auto& entry : fs::directory_iterator(spool())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  Context settings(const std::string& url) const {
    Context s;
    s["url"] = url;
    s["token"] = std::string("secret-1");
    s["dump_folder"] = spool().string();
    s["connection_timeout"] = uint64_t{10};
    return s;
  }

  std::unique_ptr<Link> makeLink(const Context& s) {
    auto link = std::make_unique<Link>(s);
    link->setCustomSerializer(serialize);
    link->setDataUuidExtractor([](Context c) { return c.get<std::string>("uuid", std::string()); });
    link->setOnSendFunctor(reports_.functor());
    return link;
  }

  vud::testing::TempDir dir_;
  HttpTestServer server_;
  Platform platform_{server_};
  Reports reports_;
};

// ---------------------------------------------------------------- policy

TEST(SendPolicyTest, CodesMapToDeliveredSpooledOrDropped) {
  struct Case {
    int32_t code;
    SendOutcome outcome;
    const char* why;
  };
  const Case kCases[] = {
      {100, SendOutcome::kDelivered, "the lowest success"},
      {200, SendOutcome::kDelivered, "OK"},
      {399, SendOutcome::kDelivered, "the highest success"},
      {0, SendOutcome::kSpool, "libcurl's zero"},
      {7, SendOutcome::kSpool, "connection refused"},
      {99, SendOutcome::kSpool, "any libcurl code"},
      {-1, SendOutcome::kSpool, "a local failure"},
      {503, SendOutcome::kSpool, "unavailable"},
      {504, SendOutcome::kSpool, "gateway time-out"},
      {400, SendOutcome::kDrop, "bad request"},
      {500, SendOutcome::kDrop, "server error"},
      {502, SendOutcome::kDrop, "bad gateway"},
      {505, SendOutcome::kDrop, "version"},
      {-2, SendOutcome::kDrop, "nothing the link makes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(vud::edge::sendOutcome(c.code), c.outcome);
  }
}

// ---------------------------------------------------------------- answers

TEST_F(DevLinkTest, AnswerDecidesWhetherTheDocumentIsDoneSpooledOrDropped) {
  enum Outcome { kDone, kSpooled, kDropped };
  auto noLength = HttpReply::text(200, "unframed");
  noLength.framing = HttpReply::Framing::kClose;
  struct Case {
    HttpReply reply;
    uint32_t code;
    std::string message;
    Outcome outcome;
    const char* why;
  };
  const Case kCases[] = {
      {HttpReply::text(200, "stored"), 200, "stored", kDone, "OK"},
      {HttpReply::text(201, "created"), 201, "created", kDone, "created"},
      {HttpReply::text(399, "odd"), 399, "odd", kDone, "the highest success"},
      {HttpReply::text(400, "bad document"), 400, "bad document", kDropped, "refused"},
      {HttpReply::text(500, "crash"), 500, "crash", kDropped, "server error"},
      {HttpReply::text(502, "gw"), 502, "gw", kDropped, "bad gateway"},
      {HttpReply::text(505, "ver"), 505, "ver", kDropped, "version"},
      {HttpReply::text(503, "busy"), 503, "busy", kSpooled, "unavailable"},
      {HttpReply::text(504, "late"), 504, "late", kSpooled, "gateway time-out"},
      {HttpReply::text(200, std::string("half\0hidden", 11)), 200, "half", kDone, "a NUL byte"},
      {noLength, 200, "~~Empty response buffer~~", kDone, "no Content-Length"},
      {HttpReply::text(200, ""), 200, "~~Empty response buffer~~", kDone, "Content-Length 0"},
      {HttpReply::endlessBody(200, std::string(8192, 'a')), 200, "~~Empty response buffer~~", kDone,
       "an endless answer is read for its status only"},
      {HttpReply::text(500, std::string(3 << 20, 'e')), 500,
       std::string(4096, 'e') + " [answer cut at 4096 bytes]", kDropped,
       "a long answer shows its start"},
  };
  Context s = settings(platform_.url());
  s["resend_on_success_count"] = uint64_t{0};
  auto link = makeLink(s);
  int row = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    platform_.answer(c.reply);
    const std::string uuid = "row" + std::to_string(row++);
    const std::string body = "document of " + uuid;
    link->publish(doc(uuid, body), 0);

    const Report report = reports_.waitForOne();
    EXPECT_EQ(report.code, c.code);
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(report.length, posted(body).size());
    link->flush();
    EXPECT_EQ(platform_.documents().back(), posted(body));
    if (c.outcome == kSpooled) {
      EXPECT_EQ(readFile(spoolFile(uuid)), posted(body)) << "exactly the posted bytes";
    } else {
      EXPECT_FALSE(fs::exists(spoolFile(uuid)));
    }
  }
  EXPECT_EQ(spoolFiles(), (std::set<std::string>{"row7.ornkeep", "row8.ornkeep"}));
}

TEST_F(DevLinkTest, RefusedConnectionIsReportedWithLibcurlsTextAndSpooled) {
  vud::testing::ClosedPort closed;
  auto link = makeLink(settings("http://127.0.0.1:" + std::to_string(closed.port()) + "/api"));
  link->publish(doc("u1", "first"), 0);

  const Report report = reports_.waitForOne();
  EXPECT_EQ(report.code, kCouldNotConnect);
  // libcurl's words for the failure, which name the address.
  const std::string refused = "Failed to connect to 127.0.0.1 port " + std::to_string(closed.port());
  EXPECT_EQ(report.message.rfind(refused, 0), 0u) << report.message;
  EXPECT_NE(report.message.find(": Couldn't connect to server"), std::string::npos);
  EXPECT_EQ(report.length, posted("first").size());
  link->flush();
  EXPECT_EQ(readFile(spoolFile("u1")), posted("first"));
}

// A user who deletes the spool folder to make room must not lose what the
// platform refuses from then on.
TEST_F(DevLinkTest, SpoolFolderRemovedWhileTheLinkRunsIsMadeAgain) {
  vud::testing::ClosedPort closed;
  auto link = makeLink(settings("http://127.0.0.1:" + std::to_string(closed.port()) + "/api"));
  link->publish(doc("before", "before"), 0);
  EXPECT_EQ(reports_.waitForOne().code, kCouldNotConnect);
  link->flush();
  std::vector<std::string> warnings;
  link->setWarningSink([&warnings](const std::string& line) { warnings.push_back(line); });
  fs::remove_all(spool());

  link->publish(doc("after", "after"), 0);
  EXPECT_EQ(reports_.waitForOne().code, kCouldNotConnect);
  link->flush();
  EXPECT_EQ(readFile(spoolFile("after")), posted("after"));
  EXPECT_EQ(fs::status(spool()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(reports_.count(), 2u) << "no failure to spool reported";
  EXPECT_EQ(link->spooledCount(), 1u) << "what went with the folder is forgotten";
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("1 document ("), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("spool folder, which was removed"), std::string::npos) << warnings[0];
}

TEST_F(DevLinkTest, HeldConnectionTimesOutAndSpools) {
  platform_.answer(HttpReply::never());
  Context s = settings(platform_.url());
  s["connection_timeout"] = uint64_t{2};
  auto link = makeLink(s);
  link->publish(doc("slow", "held"), 0);

  EXPECT_EQ(reports_.waitForOne().code, kTimedOut);
  link->flush();
  EXPECT_EQ(readFile(spoolFile("slow")), posted("held"));
}

// A platform that takes a post and never answers: what waits in memory stays
// within the bound, the oldest going to the spool unsent, told once.
TEST_F(DevLinkTest, APlatformThatDoesNotKeepUpCostsDiskNotMemory) {
  Gate gate;
  platform_.answer([&gate](const HttpRequest&) {
    gate.pass();
    return HttpReply::never();
  });
  auto link = makeLink(settings(platform_.url()));
  std::vector<std::string> warnings;
  link->setWarningSink([&warnings](const std::string& line) { warnings.push_back(line); });
  link->publish(doc("d000", "first"), 0);
  gate.waitForWaiting(1);
  constexpr int kMore = 199;
  for (int i = 1; i <= kMore; ++i) {
    const std::string uuid = "d" + std::to_string(1000 + i);
    link->publish(doc(uuid, uuid), 0);
  }
  constexpr size_t kSpooled = kMore - Link::kWaitingLimit;
  EXPECT_EQ(link->queuedCount(), Link::kWaitingLimit);
  std::set<std::string> expected;
  for (size_t i = 1; i <= kSpooled; ++i) expected.insert("d" + std::to_string(1000 + i) + ".ornkeep");
  EXPECT_EQ(spoolFiles(), expected) << "the oldest waiting ones";
  EXPECT_EQ(readFile(spoolFile("d1001")), posted("d1001"));
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "the platform does not take documents as fast as they come: 1 document "
                          "went to the spool without a post (1 in all; at most 128 wait in memory)"})
      << "the others come within the report period";
  EXPECT_EQ(server_.requests().size(), 1u) << "none of them was posted";
  gate.open();
  link->abandon();
}

// What is left when the link is abandoned goes to the spool unsent, and the
// flush brings it to the disk in one batch: nothing of it is left as a
// ".part", each document is told abandoned.
TEST_F(DevLinkTest, AbandonedLinkSpoolsWhatIsLeftAndTheFlushCommitsItAll) {
  Gate gate;
  platform_.answer([&gate](const HttpRequest&) {
    gate.pass();
    return HttpReply::never();
  });
  auto link = makeLink(settings(platform_.url()));
  link->publish(doc("d000", "first"), 0);
  gate.waitForWaiting(1);
  for (int i = 1; i <= 150; ++i) link->publish(doc("d" + std::to_string(1000 + i), "x"), 0);
  link->abandon();
  // After it, some by the dispatcher, some by publish() past the bound.
  for (int i = 151; i <= 300; ++i) link->publish(doc("d" + std::to_string(1000 + i), "x"), 0);
  link->flush();
  gate.open();

  EXPECT_EQ(link->spooledCount(), 301u);
  const std::set<std::string> files = spoolFiles();
  EXPECT_EQ(files.size(), 301u);
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [](const std::string& name) { return name.find(".part") != name.npos; }),
            0);
  EXPECT_EQ(readFile(spoolFile("d1300")), posted("x"));
  // Those pushed out of memory before the abandonment went unreported.
  const size_t early = 150 - Link::kWaitingLimit;
  const std::vector<Report> reports = reports_.waitFor(301 - early);
  EXPECT_EQ(reports.size(), 301 - early);
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                          [](const Report& r) {
                            return r.code == 42 && r.message == vud::utils::CurlCancel::kAbandoned;
                          }),
            static_cast<std::ptrdiff_t>(301 - early));
  EXPECT_EQ(link->unkeptCount(), 0u);
}

// ---------------------------------------------------------------- resends

TEST_F(DevLinkTest, SuccessBringsBackUpTo15SpooledDocumentsBehindTheQueuedOnes) {
  platform_.answer(HttpReply::text(503, "busy"));
  auto link = makeLink(settings(platform_.url()));
  std::vector<std::string> spooled;
  for (int i = 0; i < 20; ++i) {
    const std::string uuid = "s" + std::to_string(100 + i);
    link->publish(doc(uuid, uuid), 0);
    spooled.push_back(posted(uuid));
  }
  reports_.waitFor(20);
  link->flush();
  ASSERT_EQ(link->spooledCount(), 20u);

  Gate gate;
  platform_.answer([&gate](const HttpRequest& request) {
    if (sampleOf(request) == posted("P")) gate.pass();
    return HttpReply::text(200, "ok");
  });
  const size_t before = server_.requests().size();
  link->publish(doc("P", "P"), 0);
  gate.waitForWaiting(1);
  link->publish(doc("Q1", "Q1"), 0);
  link->publish(doc("Q2", "Q2"), 0);
  gate.open();
  reports_.waitFor(20 + 3 + 20);
  link->flush();

  std::vector<std::string> expected{posted("P"), posted("Q1"), posted("Q2")};
  expected.insert(expected.end(), spooled.begin(), spooled.end());
  const auto documents = platform_.documents();
  EXPECT_EQ(
      std::vector<std::string>(documents.begin() + static_cast<long>(before), documents.end()),
      expected);
  EXPECT_EQ(link->spooledCount(), 0u);
  EXPECT_TRUE(spoolFiles().empty());
}

// A long outage leaves a spool larger than the memory: it comes back a few
// documents at a time, and what is published meanwhile waits behind those
// few only.
TEST_F(DevLinkTest, ResendKeepsAtMostTheResendCountOfSpooledDocumentsOut) {
  constexpr int kSpooled = 200;
  constexpr size_t kOut = 15;  // the default "resend_on_success_count"
  fs::create_directory(spool());
  std::multiset<std::string> expected{posted("first"), posted("mid")};
  for (int i = 0; i < kSpooled; ++i) {
    const std::string uuid = "old" + std::to_string(1000 + i);
    std::ofstream(spoolFile(uuid), std::ios::binary) << posted(uuid);
    expected.insert(posted(uuid));
  }

  std::atomic<Link*> watched{nullptr};
  std::atomic<size_t> published{0};
  std::atomic<size_t> worstQueued{0};
  std::atomic<size_t> worstOut{0};
  std::promise<void> halfway;
  std::atomic<int> answered{0};
  platform_.answer([&](const HttpRequest&) {
    if (Link* link = watched.load()) {
      // Read before `published`: a document published in between only
      // widens the bound.
      const size_t queued = link->queuedCount();
      const size_t out = link->resendingCount();
      if (queued > published.load() + kOut) worstQueued = std::max(worstQueued.load(), queued);
      worstOut = std::max(worstOut.load(), out);
    }
    if (++answered == kSpooled / 4) halfway.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a platform that takes its time
    return HttpReply::text(200, "ok");
  });
  auto link = makeLink(settings(platform_.url()));
  ASSERT_EQ(link->spooledCount(), static_cast<size_t>(kSpooled));
  watched = link.get();

  published = 1;
  link->publish(doc("first", "first"), 0);
  ASSERT_EQ(halfway.get_future().wait_for(kWait), std::future_status::ready);
  const size_t seenBeforeMid = server_.requests().size();
  published = 2;
  link->publish(doc("mid", "mid"), 0);
  reports_.waitFor(kSpooled + 2);
  link->flush();
  watched = nullptr;

  EXPECT_EQ(worstQueued.load(), 0u) << "more than " << kOut << " spooled documents queued";
  EXPECT_LE(worstOut.load(), kOut);
  const auto documents = platform_.documents();
  EXPECT_EQ(std::multiset<std::string>(documents.begin(), documents.end()), expected)
      << "every document once";
  const auto mid = std::find(documents.begin(), documents.end(), posted("mid"));
  EXPECT_LE(static_cast<size_t>(mid - documents.begin()), seenBeforeMid + kOut + 1)
      << "the new document waited behind more than the spooled ones out";
  EXPECT_TRUE(spoolFiles().empty());
}

TEST_F(DevLinkTest, ResendCountZeroNeverBringsBackASpooledDocument) {
  platform_.answer(HttpReply::text(504, "late"));
  Context s = settings(platform_.url());
  s["resend_on_success_count"] = uint64_t{0};
  auto link = makeLink(s);
  link->publish(doc("kept", "kept"), 0);
  reports_.waitFor(1);

  platform_.answer(HttpReply::text(200, "ok"));
  for (int i = 0; i < 3; ++i) link->publish(doc("n" + std::to_string(i), "new"), 0);
  reports_.waitFor(4);
  link->flush();
  EXPECT_EQ(platform_.documents().size(), 4u);
  EXPECT_EQ(spoolFiles(), std::set<std::string>{"kept.ornkeep"});
}

TEST_F(DevLinkTest, AfterARestartTheSpoolWaitsForTheFirstSuccess) {
  platform_.answer(HttpReply::text(503, "busy"));
  {
    auto link = makeLink(settings(platform_.url()));
    link->publish(doc("old1", "old1"), 0);
    link->publish(doc("old2", "old2"), 0);
    reports_.waitFor(2);
    link->flush();
  }
  platform_.answer(HttpReply::text(200, "ok"));
  auto link = makeLink(settings(platform_.url()));
  EXPECT_EQ(link->spooledCount(), 2u);
  EXPECT_EQ(link->queuedCount(), 0u) << "nothing to send before a success";
  EXPECT_EQ(server_.requests().size(), 2u);

  link->publish(doc("fresh", "fresh"), 0);
  reports_.waitFor(5);
  link->flush();
  const auto documents = platform_.documents();
  EXPECT_EQ(std::set<std::string>(documents.begin() + 2, documents.end()),
            (std::set<std::string>{posted("fresh"), posted("old1"), posted("old2")}));
  EXPECT_TRUE(spoolFiles().empty());
}

TEST_F(DevLinkTest, HigherPriorityGoesFirst) {
  Gate gate;
  platform_.answer([&gate](const HttpRequest& request) {
    if (sampleOf(request) == posted("first")) gate.pass();
    return HttpReply::text(200, "ok");
  });
  auto link = makeLink(settings(platform_.url()));
  link->publish(doc("a", "first"), 0);
  gate.waitForWaiting(1);
  link->publish(doc("b", "low1"), 0);
  link->publish(doc("c", "low2"), 0);
  link->publish(doc("d", "urgent"), 5);
  gate.open();
  reports_.waitFor(4);
  EXPECT_EQ(platform_.documents(), (std::vector<std::string>{posted("first"), posted("urgent"),
                                                             posted("low1"), posted("low2")}));
}

// ---------------------------------------------------------------- requests

TEST_F(DevLinkTest, EveryPostIsOneSamplePartWithOneTokenReadAtEverySend) {
  auto link = makeLink(settings(platform_.url()));
  const std::string binary("\0\1\2\r\n--x", 9);
  link->publish(doc("a", binary), 0);
  reports_.waitFor(1);
  link->updateSettings([](Context& s) { s["token"] = std::string("secret-2"); });
  link->publish(doc("b", "second"), 0);
  reports_.waitFor(2);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string tokens[] = {"secret-1", "secret-2"};
  const std::string bodies[] = {posted(binary), posted("second")};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, "POST");
    const auto parts = formParts(requests[i]);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "sample");
    EXPECT_EQ(parts[0].headers, "") << "no file name, no content type";
    EXPECT_EQ(parts[0].data, bodies[i]);
    int tokenHeaders = 0;
    for (const auto& [name, value] : requests[i].headers) tokenHeaders += name == "TOKEN";
    EXPECT_EQ(tokenHeaders, 1);
    EXPECT_EQ(requests[i].header("TOKEN"), tokens[i]);
  }
}

TEST_F(DevLinkTest, SystemProxyGoesThroughTinyproxyAndNoproxyGoesPast) {
  if (vud::testing::TinyProxy::program().empty()) {
    GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
  }
  vud::testing::TinyProxy proxy(dir_.path());
  const ScopedEnv env({{"http_proxy", proxy.url()},
                       {"https_proxy", std::nullopt},
                       {"HTTPS_PROXY", std::nullopt},
                       {"all_proxy", std::nullopt},
                       {"ALL_PROXY", std::nullopt},
                       {"no_proxy", std::nullopt},
                       {"NO_PROXY", std::nullopt}});
  struct Case {
    const char* proxy;
    bool viaProxy;
  };
  const Case kCases[] = {{"system", true}, {"noproxy", false}};
  auto link = makeLink(settings(platform_.url()));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.proxy);
    link->updateSettings([&c](Context& s) { s["proxy"] = std::string(c.proxy); });
    link->publish(doc("p", "via?"), 0);
    EXPECT_EQ(reports_.waitForOne().code, 200u);
    const HttpRequest request = server_.requests().back();
    EXPECT_EQ(request.hasHeader("Via"), c.viaProxy);
    EXPECT_EQ(sampleOf(request), posted("via?"));
  }
}

// ---------------------------------------------------------------- TLS

TEST_F(DevLinkTest, HttpsPeerIsVerifiedAgainstTheCaFileUnlessVerificationIsOff) {
  const auto files = vud::testing::makeSelfSignedCertificate(dir_.path(), {"127.0.0.1"});
  HttpTestServer secure(files);
  Platform platform(secure);
  auto link = makeLink(settings(platform.url()));

  link->publish(doc("t1", "tls"), 0);
  const Report refused = reports_.waitForOne();
  EXPECT_EQ(refused.code, kPeerFailedVerification);
  EXPECT_EQ(refused.message, "SSL certificate problem: self-signed certificate");
  link->flush();
  EXPECT_TRUE(fs::exists(spoolFile("t1")));

  link->updateSettings([&files](Context& s) { s["ca_file"] = files.certFile; });
  link->publish(doc("t2", "tls"), 0);
  EXPECT_EQ(reports_.waitForOne().code, 200u);

  link->updateSettings([](Context& s) {
    s["ca_file"] = std::string();
    s["disable_ssl_verification"] = true;
  });
  ::testing::internal::CaptureStderr();
  link->publish(doc("t3", "tls"), 0);
  const Report unverified = reports_.waitForOne();
  link->flush();
  const std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(unverified.code, 200u);
  EXPECT_NE(warning.find("verification are off"), std::string::npos) << warning;
  EXPECT_GE(secure.requests().size(), 2u);
}

TEST_F(DevLinkTest, RedirectToAnotherOriginArrivesWithoutTheToken) {
  HttpTestServer other;
  other.reply("/in", HttpReply::text(200, "taken"));
  platform_.answer(HttpReply::redirect(307, other.url("/in")));
  auto link = makeLink(settings(platform_.url()));
  link->publish(doc("r", "moved"), 0);

  const Report report = reports_.waitForOne();
  EXPECT_EQ(report.code, 200u);
  EXPECT_EQ(report.message, "taken");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].hasHeader("TOKEN"));
  EXPECT_EQ(sampleOf(other.requests()[0]), posted("moved"));
  EXPECT_EQ(server_.requests().at(0).header("TOKEN"), "secret-1");
}

// ---------------------------------------------------------------- failures

TEST_F(DevLinkTest, LocalFailuresAreReportedAndTheThreadGoesOn) {
  // A time-out of the wrong type makes the send throw: a local failure.
  Context s = settings(platform_.url());
  s["connection_timeout"] = 10;
  s["dispatchers_count"] = uint64_t{0};  // still one dispatcher
  auto link = makeLink(s);

  link->publish(doc("bad", "unserialisable"), 0);
  const Report unserialisable = reports_.waitForOne();
  EXPECT_EQ(unserialisable.code, kLocalFailure);
  EXPECT_EQ(unserialisable.message, "no BSON for this");
  EXPECT_EQ(unserialisable.length, 0u);

  link->publish(doc("local", "body"), 0);
  const Report local = reports_.waitForOne();
  EXPECT_EQ(local.code, kLocalFailure);
  EXPECT_NE(local.message.find("Context type mismatch"), std::string::npos) << local.message;
  link->flush();
  EXPECT_EQ(readFile(spoolFile("local")), posted("body")) << "spooled like a transport failure";
  EXPECT_TRUE(server_.requests().empty());

  // A spool file that cannot be written.
  link->updateSettings([](Context& c) { c["connection_timeout"] = uint64_t{10}; });
  platform_.answer(HttpReply::text(503, "busy"));
  fs::create_directory(spool() / "blocked.ornkeep.part");
  link->publish(doc("blocked", "lost?"), 0);
  EXPECT_EQ(reports_.waitForOne().code, 503u);
  const Report unwritten = reports_.waitForOne();
  EXPECT_EQ(unwritten.code, kLocalFailure);
  EXPECT_NE(unwritten.message.find("blocked.ornkeep.part"), std::string::npos) << unwritten.message;
  EXPECT_FALSE(fs::exists(spoolFile("blocked")));

  platform_.answer(HttpReply::text(200, "ok"));
  link->publish(doc("fine", "fine"), 0);
  EXPECT_EQ(reports_.waitForOne().code, 200u);
}

// ---------------------------------------------------------------- crash safety

TEST_F(DevLinkTest, ResendInFlightKeepsItsFileAndIsSentOnceByTheNextLink) {
  platform_.answer(HttpReply::text(503, "busy"));
  Context s = settings(platform_.url());
  s["connection_timeout"] = uint64_t{2};
  {
    auto link = makeLink(s);
    link->publish(doc("keep", "keep"), 0);
    reports_.waitFor(1);
    link->flush();

    std::promise<void> resending;
    platform_.answer([&resending](const HttpRequest& request) {
      if (sampleOf(request) != posted("keep")) return HttpReply::text(200, "ok");
      resending.set_value();
      return HttpReply::never();
    });
    link->publish(doc("t1", "t1"), 0);
    ASSERT_EQ(resending.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(readFile(spoolFile("keep")), posted("keep")) << "on disk while it is resent";
  }  // destroyed with the resend held by the peer
  EXPECT_EQ(readFile(spoolFile("keep")), posted("keep"));

  platform_.answer(HttpReply::text(200, "ok"));
  const size_t before = server_.requests().size();
  const size_t seen = reports_.count();
  auto link = makeLink(s);
  link->publish(doc("t2", "t2"), 0);
  reports_.waitFor(seen + 2);
  link->flush();
  const auto documents = platform_.documents();
  EXPECT_EQ(
      std::vector<std::string>(documents.begin() + static_cast<long>(before), documents.end()),
      (std::vector<std::string>{posted("t2"), posted("keep")}));
  EXPECT_TRUE(spoolFiles().empty());
}

TEST_F(DevLinkTest, FlushEndsOnceTheQueuedDocumentsAreSentAndLeavesTheSpoolForLater) {
  fs::create_directory(spool());
  for (int i = 0; i < 200; ++i) {
    std::ofstream(spoolFile("f" + std::to_string(1000 + i)), std::ios::binary) << posted("old");
  }
  Gate gate;
  platform_.answer([&gate](const HttpRequest& request) {
    if (sampleOf(request) == posted("A")) gate.pass();
    return HttpReply::text(200, "ok");
  });
  auto link = makeLink(settings(platform_.url()));
  ASSERT_EQ(link->spooledCount(), 200u);
  link->publish(doc("A", "A"), 0);
  gate.waitForWaiting(1);
  link->publish(doc("B", "B"), 0);
  link->publish(doc("C", "C"), 0);
  auto flush = std::async(std::launch::async, [&] { link->flush(); });
  while (!link->dispatchers()[0]->isFlushing()) std::this_thread::yield();
  gate.open();

  ASSERT_EQ(flush.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(platform_.documents(),
            (std::vector<std::string>{posted("A"), posted("B"), posted("C")}));
  EXPECT_EQ(link->spooledCount(), 200u);
  EXPECT_EQ(spoolFiles().size(), 200u);

  // The first success after the flush takes from the spool again.
  link->publish(doc("D", "D"), 0);
  reports_.waitFor(3 + 1 + 17);
  EXPECT_LE(link->spooledCount(), 200u - 15u);
}

}  // namespace edge_dev_link_test
