/*
 * Drives the sender end to end: settings and documents are mostly passed straight to its handler
 * methods on the test's thread, its links post over real HTTP to a server on loopback, and the
 * results are read from that server, the recorded status tasks, the captured log and the spool
 * folders. SenderRig holds these pieces together and gives each test its own queue, server,
 * shutdown coordinator and sender. The links post on their own dispatcher threads, so a test
 * flushes them or waits for a count before it looks at what arrived. Tests of the stop destroy the
 * sender, because its destructor is where inbox, links and spool are settled.
 */
#include "delivery/server_post_event_handler.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_road_rig.h"
#include "configuration_path.h"
#include "node_test_workers.h"
#include "on_shutdown_dump_handler.h"
#include "pipeline_rig.h"
#include "process_frames.h"
#include "queue_test_workers.h"
#include "vud/edge/dev_link.h"
#include "vud/testing/context_text.h"
#include "vud/testing/http_test_server.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/tiny_proxy.h"

namespace server_post_event_test {

using Context = vud::data::context::v2::Context;
using vud::testing::HttpReply;
using vud::testing::HttpRequest;
using vud::testing::HttpTestServer;
namespace types = QueueBaseTypes::SystemTypes;
using Clock = std::chrono::steady_clock;

// These two paths serve both as the routes the test server answers and as the means by which
// describe tells an event from an activity. They have to equal what the sender appends to the
// host.
constexpr const char* kActivities = "/rest-api/v1/post-event/";
constexpr const char* kEvents = "/event-service/event";

Context globalWith(const Context& platform) {
  Context global;
  global["static_configuration"]["platform"] = platform;
  return global;
}

// The identifiers a post carries: "a:<id>" or "e:<id>" by its path, the id
// found as text in the posted BSON.
std::string describe(const HttpRequest& request, const std::vector<std::string>& ids) {
  // Whatever did not come by the event path counts as an activity, so a post to an unexpected path
  // would show up as "a:".
  const std::string kind = request.path() == kEvents ? "e:" : "a:";
  for (const std::string& id : ids) {
    // A BSON string ends in a zero byte, so "e1" followed by zero does not match inside "e10". The
    // byte is made with std::string(1, '\0') because appending the literal "\0" would append
    // nothing. The first identifier of the list that matches wins.
    if (request.body.find("\"" + id) != std::string::npos ||
        request.body.find(id + std::string(1, '\0')) != std::string::npos) {
      return kind + id;
    }
  }
  // A post with no known identifier stays in the result as "?", so that a comparison of whole
  // lists fails on it instead of missing it.
  return kind + "?";
}

// The smallest activity document: a "processes" array whose first element carries the id.
// getUuidOfProcess reads the id from that place.
Context activity(const std::string& id) {
  Context list;
  list.push_back(Context{{"id", id}});
  return Context{{"processes", std::move(list)}};
}

// With withType false the task has no "data_type" at all, which is a different input from an empty
// one; RoutesByDataType tries both.
Queue::Task post(const std::string& dataType, Context data, bool withType = true) {
  Queue::Task task;
  task.type = types::POST_BSON_EVENT;
  if (withType) task["data_type"] = dataType;
  task["data"] = std::move(data);
  return task;
}

// The sender on a real queue, driven on the test's thread, and a platform
// peer on loopback.
class SenderRig {
 public:
  SenderRig() : rig(Context()) {
    server.reply(kActivities, HttpReply::text(200, "ok"));
    server.reply(kEvents, HttpReply::text(200, "ok"));
    statuses = node_testing::addRecorder(rig.queue, {types::FRONTEND_STATUS_UPDATE_EVENT});
    sender = std::make_shared<ServerPostEventHandler>(rig.queue, rig.logger, rig.paths);
    // Not the process's coordinator: an agent run earlier in this process
    // may have raised its flag.
    impl().coordinator = coordinator;
  }

  ServerPostEventHandlerImpl& impl() { return sender->implementation(); }

  // Completes a test's platform settings. The host is overwritten with the rig's server, so a test
  // that needs another peer sets "host" on the result. One dispatcher per link is the default
  // because several could post documents of one type out of order, and some tests compare the
  // order; a count given in `extra` stays.
  Context platform(Context extra = Context()) {
    Context p = extra.empty() ? Context() : std::move(extra);
    p["host"] = server.url("");
    if (!p.findMember("dispatchers_count")) p["dispatchers_count"] = 1;
    return p;
  }
  // Hands the whole tree over as its own diff, so every platform member looks changed. A test of a
  // partial change calls applyTree with a diff of its own.
  void apply(const Context& platformSettings) {
    auto global = std::make_shared<const Context>(globalWith(platformSettings));
    applyTree(global, global);
  }
  // The clock moves on a second with every call, so no two fetches of one rig carry the same time.
  // The handler is called directly, which lets an exception of the link setup reach the test.
  void applyTree(std::shared_ptr<const Context> global, std::shared_ptr<const Context> diff) {
    Queue::Task task(node_testing::settingsFetchPayload(global, clock += std::chrono::seconds(1),
                                                        std::move(diff)));
    task.type = types::SETTINGS_FETCH_EVENT;
    // The handler takes the pointer by non-const reference; a local copy keeps the rig's own
    // pointer out of its reach.
    std::shared_ptr<Queue> queue = rig.queue;
    impl().handleSettingFetchEvent(queue, task);
  }
  void send(Queue::Task task) {
    std::shared_ptr<Queue> queue = rig.queue;
    impl().handlePostBsonEvent(queue, task);
  }
  // Flushes both links, then lists what the server has received since the rig was made, not since
  // the last call. Expected lists therefore grow from one call to the next within a test.
  std::vector<std::string> delivered(const std::vector<std::string>& ids) {
    impl().flushLinks();
    std::vector<std::string> out;
    for (const HttpRequest& request : server.requests()) out.push_back(describe(request, ids));
    return out;
  }

  // Members are destroyed in reverse order, so the sender goes first, while the queue, the server
  // and the coordinator it works with still exist. Its destructor may still post and publish;
  // moving `sender` up would break that.
  Clock::time_point clock = Clock::now();
  std::shared_ptr<OnShutdownDumpHandler> coordinator = std::make_shared<OnShutdownDumpHandler>();
  HttpTestServer server;
  node_testing::PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> statuses;
  std::shared_ptr<ServerPostEventHandler> sender;
};

// The links made by apply do not empty the backlogs by themselves. A backlog goes out with the
// next document of its own type, just ahead of it: e1 brings e0 along, while a0 waits on until a1
// comes.
TEST(ServerPostEvent, BackloggedDocumentsGoFirstAndOnlyWithTheirOwnType) {
  SenderRig r;
  r.send(post("activity", activity("a0")));
  r.send(post("event", Context{{"id", "e0"}}));
  r.apply(r.platform());
  r.send(post("event", Context{{"id", "e1"}}));
  const std::vector<std::string> ids = {"a0", "a1", "e0", "e1"};
  EXPECT_EQ(r.delivered(ids), (std::vector<std::string>{"e:e0", "e:e1"}));
  r.send(post("activity", activity("a1")));
  EXPECT_EQ(r.delivered(ids), (std::vector<std::string>{"e:e0", "e:e1", "a:a0", "a:a1"}));
  // Every post is the marker byte and a BSON document, in one "sample" part.
  for (const HttpRequest& request : r.server.requests()) {
    EXPECT_NE(request.body.find("name=\"sample\""), std::string::npos);
  }
}

TEST(ServerPostEvent, RoutesByDataType) {
  struct Case {
    const char* dataType;
    bool withType;
    const char* path;
    const char* why;
  };
  // The `why` text doubles as the document's id, so it has to be unique in the table: it is what
  // finds the request of a case again, since posts of two links arrive in no fixed order.
  const Case kCases[] = {
      {"activity", true, kActivities, "activity"},
      {"", true, kActivities, "empty"},
      {"foo", true, kActivities, "unknown"},
      {"", false, kActivities, "absent"},
      {"event", true, kEvents, "event"},
  };
  SenderRig r;
  r.apply(r.platform());
  for (const Case& c : kCases) r.send(post(c.dataType, Context{{"id", c.why}}, c.withType));
  r.impl().flushLinks();
  const auto requests = r.server.requests();
  // The exact count rules out a document posted to both paths, which the search below would not
  // notice if both copies were looked up by one id.
  ASSERT_EQ(requests.size(), std::size(kCases));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    bool found = false;
    for (const HttpRequest& request : requests) {
      if (request.body.find(c.why + std::string(1, '\0')) != std::string::npos) {
        found = true;
        EXPECT_EQ(request.path(), c.path);
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST(ServerPostEvent, TokensPerLinkAndAnInPlaceChangeOfTheActivityToken) {
  SenderRig r;
  Context platform = r.platform(Context{{"authorize_token", "act-1"}, {"token", "evt-1"}});
  r.apply(platform);
  auto* before = r.impl().activityLink.get();
  r.send(post("activity", activity("a1")));
  r.send(post("event", Context{{"id", "e1"}}));
  // The flush sends a1 while "act-1" still holds. Without it the change below could reach the link
  // before the post left, and a1 might carry the new token.
  r.impl().flushLinks();

  // The change of "authorize_token" alone: no relink.
  platform["authorize_token"] = "act-2";
  auto global = std::make_shared<const Context>(globalWith(platform));
  Context diff;
  // A changed value appears in a diff as a pair: "+" holds the new value and "-" the former one.
  diff["static_configuration"]["platform"]["authorize_token"] =
      Context{{"+", "act-2"}, {"-", "act-1"}};
  r.applyTree(global, std::make_shared<const Context>(diff));
  EXPECT_EQ(r.impl().activityLink.get(), before);
  r.send(post("activity", activity("a2")));
  r.send(post("event", Context{{"id", "e2"}}));
  r.impl().flushLinks();

  std::vector<std::string> tokens;
  for (const HttpRequest& request : r.server.requests()) {
    tokens.push_back(describe(request, {"a1", "a2", "e1", "e2"}) + "=" + request.header("TOKEN"));
  }
  // Sorted because the activity link and the event link post independently, so their requests
  // interleave differently from run to run.
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(tokens, (std::vector<std::string>{"a:a1=act-1", "a:a2=act-2", "e:e1=evt-1",
                                              "e:e2=evt-1"}));

  // Without "authorize_token" both links use "token".
  SenderRig plain;
  plain.apply(plain.platform(Context{{"token", "evt-9"}}));
  plain.send(post("activity", activity("a")));
  plain.send(post("event", Context{{"id", "e"}}));
  plain.impl().flushLinks();
  for (const HttpRequest& request : plain.server.requests()) {
    EXPECT_EQ(request.header("TOKEN"), "evt-9");
  }
}

// Standalone mode is checked at both ends: no link is made, and the filter refuses the document
// before it could enter the inbox or a backlog. Turning it off needs only another settings fetch,
// not a new sender.
TEST(ServerPostEvent, StandaloneRefusesDocumentsUntilTurnedOff) {
  SenderRig r;
  r.apply(r.platform(Context{{"is_standalone", true}}));
  EXPECT_FALSE(r.impl().activityLink);
  EXPECT_FALSE(r.impl().eventLink);
  EXPECT_FALSE(r.sender->getFilterResult(post("event", Context{{"id", "e"}})));
  r.apply(r.platform(Context{{"is_standalone", false}}));
  EXPECT_TRUE(r.impl().activityLink);
  EXPECT_TRUE(r.impl().eventLink);
  EXPECT_TRUE(r.sender->getFilterResult(post("event", Context{{"id", "e"}})));
}

TEST(ServerPostEvent, ProxyAndTimeoutOfTheLinks) {
  struct Case {
    Context settings;
    const char* proxy;
    bool timeout;
    const char* why;
  };
  // The first case's "x" is only filler that sets nothing. The words "system" and "noproxy" are
  // values of the link's own "proxy" setting, standing where a proxy address would otherwise
  // stand.
  const Case kCases[] = {
      {Context{{"x", 1}}, "system", false, "defaults: the system's proxy, the link's time-out"},
      {Context{{"use_system_proxy", "no"}, {"proxy", "http://127.0.0.1:3128"}},
       "http://127.0.0.1:3128", false, "an explicit proxy"},
      {Context{{"no_proxy_for_server", "yes"}, {"proxy", "http://127.0.0.1:3128"}}, "noproxy",
       false, "no proxy whatever the others say"},
      {Context{{"timeout", 10}}, "system", true, "a time-out"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    SenderRig r;
    r.apply(r.platform(c.settings));
    const Context& link = r.impl().activityLinkSettings;
    EXPECT_EQ(link.at("proxy").get<std::string>(), c.proxy);
    // Without a "timeout" the member must be absent, not zero, so that the link falls back on its
    // own default.
    EXPECT_EQ(link.findMember("connection_timeout") != nullptr, c.timeout);
    if (c.timeout) {
      EXPECT_EQ(link.at("connection_timeout").get<uint64_t>(), 10u);
    }
  }
  // An explicit proxy that is missing fails the setup and keeps no link.
  SenderRig r;
  EXPECT_THROW(r.apply(r.platform(Context{{"use_system_proxy", "no"}})), std::exception);
  EXPECT_FALSE(r.impl().activityLink);
}

// The proxy choices on the wire: tinyproxy forwards a plain post with its
// "Via" header.
TEST(ServerPostEvent, PostsGoThroughTheExplicitProxyUnlessTheServerHasNone) {
  if (vud::testing::TinyProxy::program().empty()) {
    GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
  }
  vud::testing::TempDir dir;
  vud::testing::TinyProxy proxy(dir.path());
  struct Case {
    Context settings;
    bool viaProxy;
    const char* why;
  };
  // Both cases name the same running proxy, so only "no_proxy_for_server" can account for the
  // difference in the "Via" header.
  const Case kCases[] = {
      {Context{{"use_system_proxy", "no"}, {"proxy", proxy.url()}}, true, "an explicit proxy"},
      {Context{{"no_proxy_for_server", "yes"}, {"use_system_proxy", "no"}, {"proxy", proxy.url()}},
       false, "no proxy for the server, whatever else is set"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    SenderRig r;
    r.apply(r.platform(c.settings));
    r.send(post("event", Context{{"id", "proxied"}}));
    r.send(post("activity", activity("a")));
    r.impl().flushLinks();
    const auto requests = r.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const HttpRequest& request : requests) EXPECT_EQ(request.hasHeader("Via"), c.viaProxy);
  }
}

// "timeout" bounds a whole post: a peer that never answers costs a second,
// and the document is spooled.
TEST(ServerPostEvent, ThePostTimeOutIsTheSetting) {
  SenderRig r;
  r.server.reply(kEvents, HttpReply::never());
  r.apply(r.platform(Context{{"timeout", 1}}));
  const auto start = Clock::now();
  r.send(post("event", Context{{"id", "slow"}}));
  r.impl().flushLinks();
  // Wide enough for a loaded machine, yet a bound on the one-second setting: the flush has to wait
  // for the post to time out before it can return.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // The flush waits for the post, not for the status, which still has to travel through the queue
  // to the recorder.
  ASSERT_TRUE(r.statuses->waitForCount(1));
  // The first number of the pair is the HTTP status when the platform answered, and curl's result
  // code when the transfer itself failed.
  const auto sent = r.statuses->received()[0]
                        .at("last_sending_status")
                        .get<std::pair<unsigned int, std::string>>();
  EXPECT_EQ(sent.first, 28u) << sent.second;  // curl: operation timed out
  EXPECT_EQ(r.impl().eventLink->spooledCount(), 1u);
}

// A stored value the settings checks warned about counts as missing: the
// default, never a number read unsigned from -1.
TEST(ServerPostEvent, NumbersOutsideTheirRangeTakeTheDefault) {
  // Repeats the sender's default: the hardware threads, held between 1 and 64. The lower bound
  // matters because hardware_concurrency may return 0 when the number is unknown; a machine with
  // 128 threads gives 64.
  const uint64_t defaultCount = std::clamp<uint64_t>(std::thread::hardware_concurrency(), 1,
                                                     ServerPostEventHandlerImpl::kMaxDispatchers);
  struct Case {
    const char* json;
    uint64_t dispatchers;
    uint64_t resend;
    uint64_t keeperBytes;
    const char* why;
  };
  // The last three cases give only "dispatchers_count", so their other two columns show the
  // defaults for absent members: 15, and 68719476736 bytes, which is 64 GiB. The second case must
  // end at the same defaults although its members are present.
  const Case kCases[] = {
      {R"({"dispatchers_count": 3, "resend_on_success_count": 2, "data_keeper_max_bytes": 9})", 3,
       2, 9, "in range: as given"},
      {R"({"dispatchers_count": -1, "resend_on_success_count": -1, "data_keeper_max_bytes": -1})",
       defaultCount, 15, 68719476736u, "-1, which an unsigned read makes 2^64 - 1"},
      {R"({"dispatchers_count": 0})", defaultCount, 15, 68719476736u, "no dispatcher at all"},
      {R"({"dispatchers_count": 1e30})", defaultCount, 15, 68719476736u, "far too many"},
      {R"({"dispatchers_count": "2"})", defaultCount, 15, 68719476736u, "a text"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    SenderRig r;
    r.apply(r.platform(vud::testing::tree(c.json)));
    for (const auto* link : {r.impl().activityLink.get(), r.impl().eventLink.get()}) {
      EXPECT_EQ(link->dispatchers().size(), c.dispatchers);
    }
    const Context& made = r.impl().activityLinkSettings;
    EXPECT_EQ(made.at("resend_on_success_count").get<uint64_t>(), c.resend);
    EXPECT_EQ(made.at("data_keeper_max_bytes").get<uint64_t>(), c.keeperBytes);
  }
}

// Spool files in `folder`.
std::size_t spoolFiles(const std::string& folder) {
  std::size_t count = 0;
  // A folder is missing when no link was ever made for it. That counts as no files, whereas
  // directory_iterator would throw.
  if (!std::filesystem::exists(folder)) return 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    count += entry.path().extension() == ".ornkeep" ? 1 : 0;
  }
  return count;
}

// A stop does not wait for a platform that never answers: after the grace
// the post in flight is abandoned, and it and the document behind it wait in
// the spool for the next run.
TEST(ServerPostEvent, AStopAbandonsWhatThePlatformDoesNotTake) {
  SenderRig r;
  std::promise<void> arrived;
  // set_value throws when called a second time, so this handler relies on a single request coming
  // in. The rig's one dispatcher ensures it: it hangs on the first post while the second document
  // waits behind.
  r.server.handle(kEvents, [&arrived](const HttpRequest&) {
    arrived.set_value();
    return HttpReply::never();
  });
  // Far beyond the test's patience: only the stop can end the post.
  r.apply(r.platform(Context{{"timeout", 600}}));
  r.send(post("event", Context{{"id", "first"}}));
  r.send(post("event", Context{{"id", "second"}}));
  // The stop may begin only once the first post is on its way; this is what makes one document in
  // flight and one queued a certainty.
  ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  queue_testing::LogCapture log;
  // Dropping the only owner runs the whole stop here, on this thread, before the next line.
  r.sender.reset();
  // One line with the count; the abandonment is the agent's, no error of
  // the platform.
  EXPECT_TRUE(log.waitFor("the platform did not take the documents within 1000 ms of the stop: "
                          "2 posts abandoned, spooled for the next run"));
  EXPECT_EQ(log.matching("the platform did not take the documents").size(), 1u);
  EXPECT_TRUE(log.matching("Bad response from platform").empty());
  EXPECT_EQ(spoolFiles(r.rig.paths->homeDir + "/events_dump"), 2u);
  // Two statuses for one request: the document that was never posted is reported abandoned as
  // well.
  ASSERT_TRUE(r.statuses->waitForCount(2));
  for (const Queue::Task& status : r.statuses->received()) {
    const auto sent = status.at("last_sending_status").get<std::pair<unsigned int, std::string>>();
    // 42 is curl's code for a transfer aborted by a callback, which is how the link ends a post
    // that is still running.
    EXPECT_EQ(sent, std::make_pair(42u, std::string("transfer abandoned: the sender stops")));
  }
  EXPECT_EQ(r.server.requests().size(), 1u) << "the second is not posted";
}

// Documents still in the inbox when the sender ends are posted or spooled;
// without a link to take them, the stop says how many it could not keep.
TEST(ServerPostEvent, TheStopKeepsWhatWaitsInTheInboxOrCountsIt) {
  struct Case {
    bool settings;
    std::size_t spooled;
    const char* warning;
    const char* why;
  };
  // With settings, the three documents leave the inbox for a link, each is answered 503, and each
  // becomes a spool file. Without settings they can only move to the backlog, and with no link
  // there is no spool either, so the stop counts all 3 as lost.
  const Case kCases[] = {
      {true, 3, nullptr, "a busy platform: posted, then spooled"},
      {false, 0, "the stop could not keep 3 documents for the next run", "no link ever stood"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    queue_testing::LogCapture log;
    SenderRig r;
    r.server.reply(kActivities, HttpReply::text(503, "busy"));
    if (c.settings) r.apply(r.platform());
    // pushTask puts the documents into the sender's inbox, unlike the rig's send, which runs the
    // handler at once.
    for (const char* id : {"p1", "p2", "p3"}) r.sender->pushTask(post("activity", activity(id)));
    const std::string folder = r.rig.paths->homeDir + "/activities_dump";
    r.sender.reset();
    EXPECT_EQ(spoolFiles(folder), c.spooled);
    if (c.warning != nullptr) {
      EXPECT_EQ(log.matching(c.warning).size(), 1u);
    } else {
      EXPECT_TRUE(log.matching("could not keep").empty());
    }
  }
}

// The first failed post is an error at once and the status's last error;
// the next ones wait for the report period, the platform's return is told
// once, and the next outage at once again.
TEST(ServerPostEvent, APlatformOutageIsToldAtItsFirstFailureAndItsEndOnce) {
  queue_testing::LogCapture log;
  SenderRig r;
  r.server.reply(kEvents, HttpReply::text(503, "busy"));
  r.apply(r.platform());
  // Five failures, one line: the first is told at once with "1 spooled", and the other four fall
  // within the report period and are only counted. The line about the return then accounts for
  // them: 5 failed in all, 4 spooled since the last report.
  for (int i = 0; i < 5; ++i) r.send(post("event", Context{{"id", "e" + std::to_string(i)}}));
  r.impl().flushLinks();
  const auto failures = log.matching("Bad response from platform");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].severity, static_cast<int>(boost::log::trivial::error));
  EXPECT_NE(failures[0].message.find("Bad response from platform: 503 (busy). Raw data length: "),
            std::string::npos)
      << failures[0].message;
  EXPECT_NE(failures[0].message.find("; 1 spooled"), std::string::npos) << failures[0].message;
  // Gathers the texts of one member over the statuses recorded so far. Statuses without it are
  // passed over, as a send result need not carry an error text.
  auto shown = [&r](const char* member) {
    std::vector<std::string> texts;
    for (const Queue::Task& status : r.statuses->received()) {
      if (status.contains(member)) texts.push_back(status.at(member).get<std::string>());
    }
    return texts;
  };
  ASSERT_EQ(shown("status_msg").size(), 1u);
  EXPECT_NE(shown("status_msg")[0].find("Bad response from platform: 503"), std::string::npos);

  r.server.reply(kEvents, HttpReply::text(200, "ok"));
  r.send(post("event", Context{{"id", "back"}}));
  r.impl().flushLinks();
  ASSERT_TRUE(log.waitFor("the platform takes posts again"));
  const auto back = log.matching("the platform takes posts again");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].message.find("after 5 posts failed (since the last report: 4 spooled)"),
            std::string::npos)
      << back[0].message;
  // The withdrawal repeats the shown text exactly, so that whoever displays the error can tell
  // which one to remove.
  EXPECT_EQ(shown("status_msg_withdrawn"), shown("status_msg"));

  // This failure comes well within 60 seconds of the first line, so it is told only because the
  // success in between ended the former outage and its count.
  r.server.reply(kEvents, HttpReply::text(503, "busy again"));
  r.send(post("event", Context{{"id", "again"}}));
  r.impl().flushLinks();
  EXPECT_EQ(log.matching("Bad response from platform: 503 (busy again)").size(), 1u);
  EXPECT_EQ(log.matching("the platform takes posts again").size(), 1u);
}

// New settings do not wait for a platform that hangs: what the former link
// did not post goes to the spool, and the new platform gets it after its
// first success.
TEST(ServerPostEvent, NewSettingsDoNotWaitForAHungPlatform) {
  queue_testing::LogCapture log;
  SenderRig r;
  HttpTestServer hung;
  std::promise<void> arrived;
  hung.handle(kEvents, [&arrived](const HttpRequest&) {
    arrived.set_value();
    return HttpReply::never();
  });
  // Far beyond the test's patience: only the change can end the post.
  Context former = r.platform(Context{{"timeout", 600}});
  // platform() has pointed the host at the rig's own server; the former settings need the hanging
  // one.
  former["host"] = hung.url("");
  r.apply(former);
  for (const char* id : {"e1", "e2", "e3"}) r.send(post("event", Context{{"id", id}}));
  ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // The change runs on a thread of its own so that its duration can be checked; get() then
  // rethrows whatever the setup threw.
  auto change = std::async(std::launch::async, [&r] { r.apply(r.platform()); });
  ASSERT_EQ(change.wait_for(queue_testing::kPatience), std::future_status::ready);
  change.get();
  // The three posts are e1, which hangs in flight, and e2 and e3, which wait behind it for the
  // single dispatcher.
  EXPECT_TRUE(log.waitFor("the platform did not take the documents within 1000 ms of the "
                          "settings change: 3 posts abandoned, spooled for the new settings"));
  EXPECT_EQ(log.matching("the platform did not take the documents").size(), 1u);
  r.send(post("event", Context{{"id", "e4"}}));
  const std::vector<std::string> ids = {"e1", "e2", "e3", "e4"};
  // No flush: a success during one brings nothing back from the spool.
  ASSERT_TRUE(agent_road_rig::eventually([&] { return r.server.requests().size() == 4; }));
  const std::vector<std::string> sent = r.delivered(ids);
  EXPECT_EQ(sent.front(), "e:e4") << "the new document first, then the spool";
  // Compared without order, since only e4's place at the front is promised; the spooled documents
  // may follow in any order.
  EXPECT_EQ(std::multiset<std::string>(sent.begin(), sent.end()),
            (std::multiset<std::string>{"e:e1", "e:e2", "e:e3", "e:e4"}));
  EXPECT_EQ(hung.requests().size(), 1u);
  EXPECT_TRUE(log.matching("Bad response from platform").empty());
  // `arrived` is declared after `hung` and so is destroyed before it. Stopping the server here
  // ends its use of the handler that refers to the promise.
  hung.stop();
}

// The line between taken and not taken runs at 400: 399 still counts as delivered and logs
// nothing, but its status is published all the same.
TEST(ServerPostEvent, EverySendBecomesTheLastStatusAndOnlyUndeliveredOnesAreErrors) {
  struct Case {
    int status;
    bool error;
  };
  const Case kCases[] = {{200, false}, {201, false}, {399, false}, {400, true}, {503, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    queue_testing::LogCapture log;
    // A new sender for every case: the failure report belongs to the sender, and with a shared one
    // the 503 would follow the 400 within the report period and stay silent.
    SenderRig r;
    r.server.reply(kEvents, HttpReply::text(c.status, "answer"));
    r.apply(r.platform());
    r.send(post("event", Context{{"id", "e"}}));
    r.impl().flushLinks();
    ASSERT_TRUE(r.statuses->waitForCount(1));
    const auto sent = r.statuses->received()[0]
                          .at("last_sending_status")
                          .get<std::pair<unsigned int, std::string>>();
    EXPECT_EQ(sent.first, static_cast<unsigned int>(c.status));
    EXPECT_EQ(log.matching("Bad response from platform: " + std::to_string(c.status)).size(),
              c.error ? 1u : 0u);
  }
}

TEST(ServerPostEvent, BacklogKeepsTheNewestThousandAndWarnsAtTheFirstAndEveryHundredthDrop) {
  queue_testing::LogCapture log;
  SenderRig r;
  // 1101 documents for 1000 places: e0 to e100 are dropped, so e101 is the oldest left. Those 101
  // drops give two warnings, one for the first and one for the step of a hundred.
  const std::size_t total = ServerPostEventHandlerImpl::kBacklogLimit + 101;
  for (std::size_t i = 0; i < total; ++i) {
    r.send(post("event", Context{{"id", "e" + std::to_string(i)}}));
  }
  ASSERT_EQ(r.impl().eventsBacklog.size(), ServerPostEventHandlerImpl::kBacklogLimit);
  EXPECT_EQ(r.impl().eventsBacklog.front().at("id").get<std::string>(), "e101");
  EXPECT_EQ(log.matching("the oldest waiting event dropped").size(), 2u);
  EXPECT_TRUE(r.impl().activitiesBacklog.empty());
}

// The settings' time moves on even when the setup throws: a broadcast that
// changes nothing of the platform must still bring the links.
TEST(ServerPostEvent, ALinkWhoseSetupFailedIsSetUpAtTheNextBroadcast) {
  queue_testing::LogCapture log;
  SenderRig r;
  // A plain file with the folder's name makes the creation of the spool folder fail, and with it
  // the setup of the event link.
  const std::string inTheWay = r.rig.workspace.file("events_dump");
  std::ofstream(inTheWay) << "a file where the spool folder goes";
  const auto global = std::make_shared<const Context>(globalWith(r.platform()));
  // Caught by hand rather than with EXPECT_THROW, because the message is checked too: it has to
  // name the path that is in the way.
  try {
    r.applyTree(global, global);
    ADD_FAILURE() << "the event link was made";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(inTheWay), std::string::npos) << e.what();
  }
  r.send(post("event", Context{{"id", "e1"}}));

  std::filesystem::remove(inTheWay);
  // The diff names only "cameras", so nothing in it calls for new links; the setup is done again
  // solely because linkSetupFailed was left set. e1, sent while there was no event link, waits in
  // the backlog until e2 takes it along.
  r.applyTree(global, std::make_shared<const Context>(Context{{"cameras", 1}}));
  r.send(post("event", Context{{"id", "e2"}}));
  r.send(post("activity", activity("a1")));
  const std::vector<std::string> sent = r.delivered({"e1", "e2", "a1"});
  EXPECT_EQ(std::multiset<std::string>(sent.begin(), sent.end()),
            (std::multiset<std::string>{"e:e1", "e:e2", "a:a1"}));
  EXPECT_FALSE(r.impl().linkSetupFailed);
}

// Documents that come during the stop (processes that end with it) are
// kept as the others: posted, and here spooled, since the platform is busy.
TEST(ServerPostEvent, AfterTheDumpFlagDocumentsAreStillKeptAndTheEndFlushesAndSignals) {
  SenderRig r;
  r.server.reply(kEvents, HttpReply::text(503, "busy"));
  r.server.reply(kActivities, HttpReply::text(503, "busy"));
  r.apply(r.platform());
  r.send(post("event", Context{{"id", "before"}}));
  // A participant still busy: the dump has not ended.
  r.coordinator->setCount(OnShutdownDumpHandler::Body, 1, "human");
  r.coordinator->raiseShutdownDumpFlag();
  r.send(post("event", Context{{"id", "after"}}));
  r.send(post("activity", activity("late")));
  EXPECT_FALSE(r.coordinator->checkIfDumpHasEnded());

  // The participants are done: the next document flushes both links and
  // signals the end.
  r.coordinator->setCount(OnShutdownDumpHandler::Body, 0, "human");
  // The end of the dump is noticed while a document is handled, not when the count falls to zero.
  // This one is posted, then both links are flushed and the waiters released, which is why the
  // test needs no flush of its own.
  r.send(post("event", Context{{"id", "closing"}}));
  r.coordinator->lockUntilDump();  // returns at once
  std::vector<std::string> sent;
  for (const HttpRequest& request : r.server.requests()) {
    sent.push_back(describe(request, {"before", "after", "late", "closing"}));
  }
  EXPECT_EQ(std::multiset<std::string>(sent.begin(), sent.end()),
            (std::multiset<std::string>{"e:before", "e:after", "a:late", "e:closing"}));
  EXPECT_EQ(r.impl().eventLink->queuedCount(), 0u);
  // The three events, "before", "after" and "closing", were each refused with 503 and spooled; the
  // one activity went to the other link's spool.
  EXPECT_EQ(r.impl().eventLink->spooledCount(), 3u);
  EXPECT_EQ(r.impl().activityLink->spooledCount(), 1u);
  EXPECT_EQ(r.impl().eventLink->unkeptCount(), 0u);
}

// The "sample" part of a post.
std::string sampleOf(const HttpRequest& request) {
  const std::string& body = request.body;
  const std::size_t part = body.find("name=\"sample\"");
  // A missing part passes npos on to `begin`, so the one check below covers both a missing part
  // and a missing end of its headers.
  const std::size_t begin = part == std::string::npos ? part : body.find("\r\n\r\n", part);
  if (begin == std::string::npos) return {};
  // The part's content starts after the four characters of the blank line that ends its headers,
  // and stops before the line break that precedes the next boundary.
  const std::size_t end = body.find("\r\n--", begin + 4);
  return end == std::string::npos ? std::string() : body.substr(begin + 4, end - begin - 4);
}

// Prints the encoded picture of an event's "image", after checking the
// marker byte.
constexpr const char* kPictureOfEvent = R"PY(
import sys
import bson

data = open(sys.argv[1], "rb").read()
assert data[0] == 1
sys.stdout.buffer.write(bson.decode(data[1:])["$image"]["blob"])
)PY";

TEST(ServerPostEvent, PicturesGoInTheConfiguredImageFormat) {
  struct Case {
    const char* format;
    int quality;
    uint8_t kept;
    const char* magic;
    const char* why;
  };
  // `kept` is the quality the sender holds afterwards. For PNG the given 80 is ignored and the
  // member's initial 100 stays.
  const Case kCases[] = {
      {".jpg", 80, 80, "\xFF\xD8\xFF", "JPEG at the given quality"},
      {".png", 80, 100, "\x89PNG", "PNG: the quality is not read"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    SenderRig r;
    r.apply(r.platform(Context{{"file_format", c.format}, {"jpeg_quality", c.quality}}));
    EXPECT_EQ(r.impl().fileFormat, c.format);
    EXPECT_EQ(r.impl().jpegQuality, c.kept);
    Context event{{"id", "pic"}};
    event["image"] = cv::Mat(16, 16, CV_8UC3, cv::Scalar(10, 200, 30));
    r.send(post("event", std::move(event)));
    r.impl().flushLinks();
    const auto requests = r.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The posted document as Python's bson module reads it, its picture as
    // OpenCV decodes it.
    const std::string sample = sampleOf(requests[0]);
    // The document is decoded by another BSON implementation, so an error that the sender's own
    // reader and writer share would still be found.
    const std::string blob = process_testing::runBsonDecoder(
        kPictureOfEvent, std::vector<unsigned char>(sample.begin(), sample.end()));
    // rfind with position 0 tests only the beginning, so this asks whether the blob starts with
    // the format's magic bytes.
    EXPECT_EQ(blob.rfind(c.magic, 0), 0u);
    const cv::Mat picture =
        cv::imdecode(std::vector<unsigned char>(blob.begin(), blob.end()), cv::IMREAD_COLOR);
    ASSERT_EQ(picture.size(), cv::Size(16, 16));
    const cv::Vec3b pixel = picture.at<cv::Vec3b>(8, 8);
    // The tolerance of 4 is for JPEG, which is lossy; PNG gives the values back exactly. Both the
    // picture and the decoded pixel are in OpenCV's blue, green, red order.
    EXPECT_NEAR(pixel[0], 10, 4);
    EXPECT_NEAR(pixel[1], 200, 4);
    EXPECT_NEAR(pixel[2], 30, 4);
  }
}

TEST(ServerPostEvent, SpoolIdentifiers) {
  Context emptyList;
  // reserve(0) makes the Context an array without elements. The distinction counts: an empty array
  // yields the identifier "empty", while a "processes" that is no array yields an empty text.
  emptyList.reserve(0);
  struct Case {
    Context document;
    std::string process;
    std::string event;
    const char* why;
  };
  const Case kCases[] = {
      {activity("p1"), "p1", "", "the first process's id"},
      {Context{{"processes", emptyList}}, "empty", "", "an empty snapshot"},
      {Context{{"x", 1}}, "", "", "no processes"},
      {Context{{"processes", "text"}}, "", "", "processes not an array"},
      {Context{{"id", "e1"}}, "", "e1", "an event's id"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ServerPostEventHandlerImpl::getUuidOfProcess(c.document), c.process);
    EXPECT_EQ(ServerPostEventHandlerImpl::getUuidOfEvent(c.document), c.event);
  }
}

TEST(ServerPostEvent, WithoutThePlatformMemberTheSenderAsksToLeave) {
  SenderRig r;
  // The configuration itself is there and only its "platform" member is missing, so it is that
  // absence which makes the sender ask to leave.
  auto global = std::make_shared<const Context>(Context{{"static_configuration", Context{{"x", 1}}}});
  r.applyTree(global, global);
  // With the handler called directly, the request shows only as a raised flag; the sender itself
  // still exists and holds no link.
  EXPECT_TRUE(r.impl().dropRequested.load());
  EXPECT_FALSE(r.impl().activityLink);
}

}  // namespace server_post_event_test
