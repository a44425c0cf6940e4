#include "database/database_vud_helper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "configuration_path.h"
#include "fake_platform.h"
#include "logger.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/loopback.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_certificate.h"
#include "vud/testing/tiny_proxy.h"

namespace database_vud_helper_test {

using Context = vud::data::context::v2::Context;
namespace fs = std::filesystem;

const std::string kToken = "tok-7f3a9c-SECRET";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::shared_ptr<Logger> makeLogger(const vud::testing::TempDir& dir) {
  std::ofstream(dir.file("log_params.json")) << R"({"sev_level": "TRACE", "auto_flush": "yes"})";
  return std::make_shared<Logger>(dir.file("log_params.json"), dir.file("log"));
}

// A workspace with its program log.
class Workspace {
 public:
  Workspace()
      : paths(std::make_shared<ConfigurationPath>(dir.path())),
        logger(makeLogger(dir)) {}

  std::string log() const {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(dir.file("log")))
      if (entry.is_regular_file()) text += readFile(entry.path());
    return text;
  }
  fs::path stateFile() const { return fs::path(paths->databaseDir) / "database_state"; }

  Context settings(const std::string& host, const std::string& token = kToken) const {
    Context s;
    s["VUD_method_version"]["last_template_version"] = std::string("v7");
    s["token"] = token;
    s["host"] = host;
    return s;
  }
  std::unique_ptr<DatabaseVUDHelper> client(const Context& settings) const {
    return std::make_unique<DatabaseVUDHelper>(settings, logger, paths);
  }

  vud::testing::TempDir dir;
  std::shared_ptr<ConfigurationPath> paths;
  std::shared_ptr<Logger> logger;
};

std::string json(const Context& c) { return vud::data::JSONSerializer::serialize(c); }

TEST(DatabaseVUDHelperTest, WireFormatOverHttpsWithTheCaFile) {
  Workspace ws;
  const auto tls = vud::testing::makeSelfSignedCertificate(ws.dir.path(), {"127.0.0.1"});
  FakePlatform platform(kToken, tls);
  const std::string awkward = "a\"b\\c\td";
  platform.feed("", {{"state", "s1"}});
  platform.feed("s1", {{"state", awkward}});
  Context settings = ws.settings(platform.host());
  settings["ca_file"] = tls.certFile;
  auto client = ws.client(settings);
  EXPECT_EQ(client->getTemplateVersion(), "v7");

  EXPECT_EQ(json(client->getDiffFromServer()), R"({"state":"s1"})");
  client->approveLastDiffState();
  EXPECT_EQ(json(client->getDiffFromServer()), json(Context{{"state", awkward}}));
  client->approveLastDiffState();
  client->getDiffFromServer();

  const auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, "{ \"state\": null }");
  EXPECT_EQ(requests[1].body, "{ \"state\": \"s1\" }");
  const auto third = nlohmann::json::parse(requests[2].body);
  EXPECT_EQ(third.at("state"), awkward);

  const std::vector<std::string> expected = {
      "Accept: application/json", "Content-Type: application/json; charset=utf-8",
      "Token: " + kToken, "lang: en_US"};
  std::vector<std::string> ours;
  for (const auto& line : requests[0].headerLines)
    for (const auto& e : expected)
      if (line == e) ours.push_back(line);
  EXPECT_EQ(ours, expected);
}

TEST(DatabaseVUDHelperTest, Replies) {
  Workspace ws;
  FakePlatform platform(kToken);
  struct Case {
    const char* why;
    std::function<void()> script;
    std::string result;          // compact JSON of the result
    std::string pendingAfter;    // after the exchange, approved
  };
  platform.feed("", {{"state", "p0"}});
  auto client = ws.client(ws.settings(platform.host()));
  ASSERT_EQ(json(client->getDiffFromServer()), R"({"state":"p0"})");
  const auto impl = client->implementation();
  // A state not acknowledged is forgotten at the next exchange.
  platform.answerRaw("{}");
  client->getDiffFromServer();
  EXPECT_EQ(impl->pendingStateForTest(), "");
  platform.clearCommand();
  ASSERT_EQ(json(client->getDiffFromServer()), R"({"state":"p0"})");
  impl->approveLastDiffState();

  const Case kCases[] = {
      {"status 500 with text", [&] { platform.answerStatus(500, "upstream down"); },
       R"({"error":{"description":"No error","http_status":500,"response":"upstream down"}})", "p0"},
      {"detail only", [&] { platform.answerDetail("x"); }, R"({"error":"x"})", "p0"},
      {"empty body", [&] { platform.answerRaw(""); }, "null", "p0"},
      {"empty object", [&] { platform.answerRaw("{}"); }, "{}", "p0"},
      {"empty state", [&] { platform.answerRaw(R"({"state":"","events":[]})"); },
       R"({"events":[],"state":""})", "p0"},
      {"redirect", [&] { platform.answerStatus(302, ""); },
       R"({"error":{"description":"No error","http_status":302,"response":""}})", "p0"},
      {"boolean state", [&] { platform.answerRaw(R"({"state":true})"); }, R"({"state":true})",
       "true"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    c.script();
    EXPECT_EQ(json(client->getDiffFromServer()), c.result);
    EXPECT_EQ(impl->pendingStateForTest(), c.pendingAfter);
    platform.clearCommand();
    impl->approveLastDiffState();
    impl->approveLastDiffState();
  }
  EXPECT_NE(ws.log().find("::getDiffFromServer server error \"x\""), std::string::npos);
  EXPECT_NE(ws.log().find("::getDiffFromServer - no state given from server"), std::string::npos);

  // Replies that throw change nothing.
  for (const char* body : {R"({"state":null})", "not json"}) {
    SCOPED_TRACE(body);
    platform.answerRaw(body);
    EXPECT_THROW(client->getDiffFromServer(), std::runtime_error);
    EXPECT_EQ(impl->pendingStateForTest(), "true");
    EXPECT_EQ(impl->approvedStateForTest(), "true");
  }
  platform.clearCommand();

  // No token, also after a good exchange: nothing is sent.
  const size_t sent = platform.requests().size();
  client->setToken("");
  EXPECT_EQ(json(client->getDiffFromServer()), R"({"error":"No token"})");
  auto tokenless = ws.client(ws.settings(platform.host(), ""));
  EXPECT_EQ(json(tokenless->getDiffFromServer()), R"({"error":"No token"})");
  EXPECT_EQ(platform.requests().size(), sent);
}

TEST(DatabaseVUDHelperTest, TransferFailures) {
  Workspace ws;
  FakePlatform platform(kToken);
  vud::testing::ClosedPort closed;
  const std::string refused =
      ws.client(ws.settings("http://127.0.0.1:" + std::to_string(closed.port())))
          ->getDiffFromServer()["error"]["description"]
          .get<std::string>();
  EXPECT_EQ(refused, http::request::CurlRequest::getErrorDescription(7));

  EXPECT_TRUE(ws.client(ws.settings(""))->getDiffFromServer()["error"].isObject());

  ws.client(ws.settings(platform.host() + "/"))->getDiffFromServer();
  ASSERT_EQ(platform.requests().size(), 0u);  // "//agent/sync" is another path
  vud::testing::HttpTestServer server;
  server.reply("//agent/sync", vud::testing::HttpReply::text(200, R"({"state":"z"})"));
  EXPECT_EQ(json(ws.client(ws.settings(server.url("/")))->getDiffFromServer()),
            R"({"state":"z"})");
  EXPECT_EQ(server.requests().at(0).target, "//agent/sync");
}

TEST(DatabaseVUDHelperTest, AnswersPastTheBoundAreGivenUpAndNothingChanges) {
  using vud::testing::HttpReply;
  Workspace ws;
  vud::testing::HttpTestServer server;
  server.reply("/agent/sync", HttpReply::text(200, R"({"state":"s1"})"));
  auto client = ws.client(ws.settings(server.url("")));
  ASSERT_EQ(json(client->getDiffFromServer()), R"({"state":"s1"})");
  const auto impl = client->implementation();
  impl->approveLastDiffState();

  const std::string kRefused =
      R"x({"error":{"description":"answer refused: larger than 16 MiB (16777216 bytes)","http_status":200,"response":""}})x";
  HttpReply announced = HttpReply::text(200, R"({"state":"s2"})");
  announced.headers.emplace_back("Content-Length", std::to_string(20 << 20));
  const std::string page(10000, 'p');
  struct Case {
    HttpReply reply;
    std::string result;
    const char* why;
  };
  const Case kCases[] = {
      {HttpReply::endlessBody(200, "[" + std::string(64 * 1024, ' ')), kRefused,
       "a reply that never ends"},
      {announced, kRefused, "a reply announced past the bound: refused before it is read"},
      {HttpReply::text(500, page),
       R"({"error":{"description":"No error","http_status":500,"response":")" + page.substr(0, 4096) +
           R"( [answer cut at 4096 bytes]"}})",
       "an error page shows its start"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    server.reply("/agent/sync", c.reply);
    EXPECT_EQ(json(client->getDiffFromServer()), c.result);
    EXPECT_EQ(impl->pendingStateForTest(), "s1");
    EXPECT_EQ(impl->approvedStateForTest(), "s1");
  }
  // A reply that does not parse: the parser quotes what it read last.
  server.reply("/agent/sync", HttpReply::text(200, R"({"state":")" + std::string(100000, 'a')));
  try {
    client->getDiffFromServer();
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_LT(text.size(), 4200u);
    EXPECT_NE(text.find(" [answer cut at 4096 bytes]"), std::string::npos) << text;
  }
  EXPECT_EQ(impl->pendingStateForTest(), "s1");
  EXPECT_NE(ws.log().find("[error]: *DatabaseVUDHelperImpl* ::getDiffFromServer server error "
                          "{\"description\":\"answer refused: larger than 16 MiB"),
            std::string::npos)
      << ws.log();
}

TEST(DatabaseVUDHelperTest, StateFile) {
  Workspace ws;
  FakePlatform platform(kToken);
  platform.feed("", {{"state", "s1"}});
  const std::string saved = "s\"2\\";
  platform.feed("s1", {{"state", saved}});
  {
    auto client = ws.client(ws.settings(platform.host()));
    const auto impl = client->implementation();
    EXPECT_FALSE(fs::exists(ws.stateFile()));
    client->getDiffFromServer();
    client->approveLastDiffState();
    EXPECT_FALSE(fs::exists(ws.stateFile()));
    EXPECT_TRUE(client->dumpState());
    EXPECT_EQ(readFile(ws.stateFile()), "s1");
    EXPECT_TRUE(client->dropState());
    EXPECT_EQ(readFile(ws.stateFile()), "");
    EXPECT_EQ(impl->pendingStateForTest(), "s1");
    client->approveLastDiffState();
    EXPECT_EQ(impl->approvedStateForTest(), "s1");

    // A directory in the way: the dump fails and says so; later it succeeds.
    fs::remove(ws.stateFile());
    fs::create_directory(ws.stateFile());
    EXPECT_FALSE(client->dumpState());
    fs::remove(ws.stateFile());
    EXPECT_TRUE(client->dumpState());
    EXPECT_EQ(readFile(ws.stateFile()), "s1");

    client->getDiffFromServer();
    client->approveLastDiffState();
    EXPECT_TRUE(client->hasUnsavedState());
  }
  // Going, the client writes nothing: only the store knows whether the map
  // the state belongs to is on disk.
  EXPECT_EQ(readFile(ws.stateFile()), "s1");
  {
    auto client = ws.client(ws.settings(platform.host()));
    EXPECT_FALSE(client->hasUnsavedState());
    client->getDiffFromServer();
    client->approveLastDiffState();
    EXPECT_TRUE(client->dumpState());
    EXPECT_FALSE(client->hasUnsavedState());
    // Forgotten, the state is asked from the beginning; the file keeps it.
    client->forgetState();
    EXPECT_FALSE(client->hasState());
    client->getDiffFromServer();
    EXPECT_EQ(platform.requests().back().body, "{ \"state\": null }");
  }
  // The dump left no temporary file behind.
  EXPECT_EQ(readFile(ws.stateFile()), saved);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(ws.paths->databaseDir))
    files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);

  auto next = ws.client(ws.settings(platform.host()));
  next->getDiffFromServer();
  EXPECT_EQ(nlohmann::json::parse(platform.requests().back().body).at("state"), saved);
}

TEST(DatabaseVUDHelperTest, Tls) {
  Workspace ws;
  const auto tls = vud::testing::makeSelfSignedCertificate(ws.dir.path(), {"127.0.0.1"});
  const auto other =
      vud::testing::makeSelfSignedCertificate(ws.dir.path(), {"platform.example"}, "other");
  fs::create_directories(ws.paths->configDir);
  fs::copy_file(tls.certFile, fs::path(ws.paths->configDir) / "platform-ca.pem");
  FakePlatform platform(kToken, tls);
  FakePlatform misnamed(kToken, other);
  platform.feed("", {{"state", "t1"}});
  misnamed.feed("", {{"state", "t1"}});

  struct Case {
    const char* why;
    const FakePlatform* peer;
    std::optional<std::string> caFile;
    std::optional<bool> disable;
    bool accepted;
  };
  const Case kCases[] = {
      {"self-signed refused by default", &platform, {}, {}, false},
      {"explicit false verifies", &platform, {}, false, false},
      {"ca_file under config/", &platform, std::string("platform-ca.pem"), {}, true},
      {"ca_file absolute", &platform, tls.certFile, {}, true},
      {"verification off", &platform, {}, true, true},
      {"another name with its CA", &misnamed, other.certFile, {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Context settings = ws.settings(c.peer->host());
    if (c.caFile) settings["ca_file"] = *c.caFile;
    if (c.disable) settings["disable_ssl_verification"] = *c.disable;
    auto client = ws.client(settings);
    const Context reply = client->getDiffFromServer();
    EXPECT_EQ(reply.contains("error"), !c.accepted) << json(reply);
    EXPECT_EQ(client->implementation()->pendingStateForTest(), c.accepted ? "t1" : "");
  }
  const std::string log = ws.log();
  EXPECT_NE(log.find("TLS verification of the platform"), std::string::npos);
  EXPECT_NE(log.find("[warning]"), std::string::npos);
}

TEST(DatabaseVUDHelperTest, PlainHttpWarnsOncePerClient) {
  Workspace ws;
  FakePlatform platform(kToken);
  ws.client(ws.settings(platform.host()))->getDiffFromServer();
  ws.client(ws.settings(platform.host()));
  const std::string log = ws.log();
  const std::string line = "the token travels unencrypted";
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find(line, first + 1), std::string::npos);
  EXPECT_EQ(log.find(line, log.find(line, first + 1) + 1), std::string::npos);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DatabaseVUDHelperTest, Proxies) {
  if (vud::testing::TinyProxy::program().empty()) GTEST_SKIP() << "tinyproxy is not installed";
  Workspace ws;
  const ScopedEnv noProxy("no_proxy", nullptr), noProxyUpper("NO_PROXY", nullptr);
  const ScopedEnv httpProxy("http_proxy", nullptr), httpsProxy("https_proxy", nullptr);
  const ScopedEnv httpsProxyUpper("HTTPS_PROXY", nullptr);
  const auto tls = vud::testing::makeSelfSignedCertificate(ws.dir.path(), {"127.0.0.1"});
  FakePlatform platform(kToken, tls);
  platform.feed("", {{"state", "p1"}});
  const std::string target = "127.0.0.1:" + platform.host().substr(platform.host().rfind(':') + 1);

  struct Case {
    const char* why;
    std::string useSystem;
    std::string noProxyForServer;
    bool explicitProxy;
    bool environmentProxy;
    bool throughProxy;
  };
  const Case kCases[] = {
      {"explicit proxy", "no", "no", true, false, true},
      {"explicit proxy, not for the server", "no", "yes", true, false, false},
      {"the system's proxy", "yes", "no", false, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    vud::testing::TempDir proxyDir;
    vud::testing::TinyProxy proxy(proxyDir.path());
    const ScopedEnv environment("https_proxy", c.environmentProxy ? proxy.url().c_str() : nullptr);
    Context settings = ws.settings(platform.host());
    settings["ca_file"] = tls.certFile;
    settings["use_system_proxy"] = c.useSystem;
    settings["no_proxy_for_server"] = c.noProxyForServer;
    if (c.explicitProxy) settings["proxy"] = proxy.url();
    const Context reply = ws.client(settings)->getDiffFromServer();
    EXPECT_EQ(json(reply), R"({"state":"p1"})");
    EXPECT_EQ(proxy.log().find("CONNECT " + target) != std::string::npos, c.throughProxy)
        << proxy.log();
  }

  // A password in the proxy's URL never reaches the log.
  vud::testing::TempDir proxyDir;
  vud::testing::TinyProxy proxy(proxyDir.path());
  Context settings = ws.settings(platform.host());
  settings["ca_file"] = tls.certFile;
  settings["use_system_proxy"] = std::string("no");
  settings["no_proxy_for_server"] = std::string("no");
  const std::string withPassword = "http://agent:pr0xy-Pa55@127.0.0.1:" + std::to_string(proxy.port());
  settings["proxy"] = withPassword;
  ws.client(settings)->getDiffFromServer();
  std::string log = ws.log();
  EXPECT_EQ(log.find("pr0xy-Pa55"), std::string::npos);
  EXPECT_NE(log.find("agent:***@127.0.0.1"), std::string::npos);

  // Nor one in the platform's own address.
  std::string host = platform.host();
  host.insert(host.find("://") + 3, "db:h0st#Pa55@");
  settings = ws.settings(host);
  settings["disable_ssl_verification"] = true;
  ws.client(settings);
  log = ws.log();
  EXPECT_EQ(log.find("h0st#Pa55"), std::string::npos) << log;
  EXPECT_NE(log.find("db:***@127.0.0.1"), std::string::npos) << log;
}

TEST(DatabaseVUDHelperTest, TimeoutAndStop) {
  Workspace ws;
  FakePlatform platform(kToken);
  platform.hold();
  using Clock = std::chrono::steady_clock;

  Context settings = ws.settings(platform.host());
  settings["timeout"] = 2L;
  const auto start = Clock::now();
  const Context timedOut = ws.client(settings)->getDiffFromServer();
  const auto took = Clock::now() - start;
  EXPECT_EQ(timedOut["error"]["description"].get<std::string>(), "Timeout was reached");
  EXPECT_GE(took, std::chrono::milliseconds(1900));

  // No timeout is set: only the stop ends this exchange, and says so. The
  // waits are hang guards.
  auto client = ws.client(ws.settings(platform.host()));
  auto exchange = std::async(std::launch::async, [&] { return client->getDiffFromServer(); });
  const auto deadline = Clock::now() + queue_testing::kPatience;
  while (platform.requests().size() < 2 && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(platform.requests().size(), 2u);
  client->requestStop();
  ASSERT_EQ(exchange.wait_for(queue_testing::kPatience), std::future_status::ready);
  EXPECT_EQ(exchange.get()["error"]["description"].get<std::string>(),
            "Operation was aborted by an application callback");
  EXPECT_EQ(client->implementation()->pendingStateForTest(), "");
}

TEST(DatabaseVUDHelperTest, TokenIsNeverLoggedOrReturned) {
  Workspace ws;
  FakePlatform platform(kToken);
  auto client = ws.client(ws.settings(platform.host()));
  platform.answerStatus(403, "no access for " + kToken + "\r\nToken: " + kToken + "\r\nlang: en_US");
  const Context denied = client->getDiffFromServer();
  platform.answerDetail("token " + kToken + " is revoked");
  const Context detail = client->getDiffFromServer();
  platform.answerRaw("{ broken " + kToken);
  EXPECT_THROW(
      {
        try {
          client->getDiffFromServer();
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos) << e.what();
          throw;
        }
      },
      std::runtime_error);

  for (const Context* error : {&denied, &detail}) {
    const std::string text = json(*error);
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_NE(text.find("***"), std::string::npos) << text;
  }
  const std::string log = ws.log();
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_NE(log.find("token *** is revoked"), std::string::npos);
}

TEST(DatabaseVUDHelperTest, BadSettingsRefuseTheClient) {
  Workspace ws;
  struct Case {
    const char* why;
    std::function<void(Context&)> change;
    std::string message;
  };
  const Case kCases[] = {
      {"no method version", [](Context& s) { s.erase("VUD_method_version"); }, "map::at"},
      {"token a number", [](Context& s) { s["token"] = 5L; }, "\"token\""},
      {"no proxy without the system's",
       [](Context& s) { s["use_system_proxy"] = std::string("no"); }, "\"proxy\""},
      {"verification flag a text",
       [](Context& s) { s["disable_ssl_verification"] = std::string("false"); },
       "\"disable_ssl_verification\""},
      {"timeout a text", [](Context& s) { s["timeout"] = std::string("30"); }, "\"timeout\""},
      {"timeout negative", [](Context& s) { s["timeout"] = -1L; }, "\"timeout\""},
      {"timeout too large", [](Context& s) { s["timeout"] = 2147484L; }, "\"timeout\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Context settings = ws.settings("http://127.0.0.1:9");
    c.change(settings);
    try {
      ws.client(settings);
      ADD_FAILURE() << "built";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  Context largest = ws.settings("http://127.0.0.1:9");
  largest["timeout"] = 2147483L;
  EXPECT_NO_THROW(ws.client(largest));
}

}  // namespace database_vud_helper_test
