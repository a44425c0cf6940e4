#include "vud/utils/name_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vud/testing/silent_name_server.h"

namespace name_lookup_test {

using vud::testing::SilentNameServer;
using vud::utils::lookUpName;
using vud::utils::NameLookup;
using Outcome = NameLookup::Outcome;
using std::chrono::milliseconds;

// Only what a test does ends a wait: the guard stands for "never" on two
// cores under sanitizers.
constexpr milliseconds kGuard{5000};
constexpr milliseconds kNever{600000};

TEST(NameLookup, NumericHostsNeedNoResolver) {
  struct Case {
    std::string host;
    std::vector<std::string> addresses;
    const char* why;
  };
  const Case kCases[] = {
      {"127.0.0.1", {"127.0.0.1"}, "IPv4"},
      {"::1", {"::1"}, "IPv6"},
      {"[::1]", {"::1"}, "IPv6 as URLs write it"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(vud::utils::isNumericHost(c.host));
    // A resolver that never answers would show as a time-out here.
    const NameLookup found = lookUpName(c.host, milliseconds(0), nullptr);
    EXPECT_EQ(found.outcome, Outcome::kFound) << found.why;
    EXPECT_EQ(found.addresses, c.addresses);
  }
  EXPECT_FALSE(vud::utils::isNumericHost("localhost"));
  EXPECT_EQ(lookUpName("", kGuard, nullptr).outcome, Outcome::kNotFound);
}

// A name of /etc/hosts gives all its addresses, in the resolver's order, so
// that a client can go on to the next; an unknown name is told as such; a
// silent name server costs the caller its limit and no more, or less when it
// gives up.
TEST(NameLookup, AnsweredTimedOutAndAbandoned) {
  const bool ran = SilentNameServer::run(
      [](SilentNameServer& dns) {
        const NameLookup local = lookUpName("localhost", kGuard, nullptr);
        ASSERT_EQ(local.outcome, Outcome::kFound) << local.why;
        EXPECT_EQ(local.addresses, (std::vector<std::string>{"::1", "127.0.0.1"}));
        EXPECT_EQ(dns.queries(), 0u) << "a name of the hosts file asks no name server";

        const NameLookup unknown = lookUpName("unknown-peer.test", kGuard, nullptr);
        EXPECT_EQ(unknown.outcome, Outcome::kNotFound);
        EXPECT_EQ(unknown.why,
                  "the name 'unknown-peer.test' did not resolve (Name or service not known)");

        const NameLookup late = lookUpName("peer.test", milliseconds(200), nullptr);
        EXPECT_EQ(late.outcome, Outcome::kTimedOut);
        EXPECT_EQ(late.why,
                  "the lookup of the name 'peer.test' timed out after 200 ms: the name server "
                  "did not answer");
        EXPECT_TRUE(late.addresses.empty());

        std::atomic<bool> stop{false};
        std::thread stopper([&] {
          if (dns.waitForQueries(1, kGuard)) stop.store(true);
        });
        const auto start = std::chrono::steady_clock::now();
        const NameLookup given = lookUpName("other.test", kNever, [&] { return stop.load(); });
        stopper.join();
        EXPECT_EQ(given.outcome, Outcome::kAbandoned);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kGuard);
      },
      "::1 localhost\n127.0.0.1 localhost\n");
  if (!ran) GTEST_SKIP() << SilentNameServer::kNeedsRoot;
}

}  // namespace name_lookup_test
