#include "secret_masking.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "scoped_locale.h"
#include "vud/testing/context_text.h"

namespace secret_masking_test {

using vud::testing::show;
using vud::testing::tree;

TEST(SecretMasking, ProxyPasswords) {
  struct Case {
    const char* proxy;
    const char* shown;
    const char* why;
  };
  const Case cases[] = {
      {"user:pw@10.0.0.1:3128", "user:***@10.0.0.1:3128", "plain"},
      {"http://user:p@ss@10.0.0.1:3128", "http://user:***@10.0.0.1:3128",
       "scheme; '@' in the password"},
      {"user@10.0.0.1:3128", "user@10.0.0.1:3128", "no password"},
      {"10.0.0.1:3128", "10.0.0.1:3128", "no user"},
      {"user:@10.0.0.1", "user:@10.0.0.1", "an empty password stays empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(secret_masking::maskProxyPassword(c.proxy), c.shown);
  }
}

// Every text that names an address goes through the one masker: camera
// streams and pipelines, status lines, log lines.
TEST(SecretMasking, TextsShowNoPassword) {
  struct Case {
    const char* text;
    const char* shown;
    const char* why;
  };
  const Case kCases[] = {
      {"rtsp://admin:pw@127.0.0.1:554/live", "rtsp://admin:***@127.0.0.1:554/live", "plain"},
      {"rtsp://admin:p#w@127.0.0.1/live", "rtsp://admin:***@127.0.0.1/live", "'#' in it"},
      {"rtsp://admin:p?w@127.0.0.1/live?tcp", "rtsp://admin:***@127.0.0.1/live?tcp",
       "'?' in it, and a query"},
      {"rtsp://admin:p/w@127.0.0.1/live", "rtsp://admin:***@127.0.0.1/live", "'/' in it"},
      {"rtsp://admin:p@w@127.0.0.1/live", "rtsp://admin:***@127.0.0.1/live", "'@' in it"},
      {"rtsp://admin:a#b?c/d@e@127.0.0.1:8554/x", "rtsp://admin:***@127.0.0.1:8554/x",
       "all of them"},
      {"rtsp://admin:p%40w@127.0.0.1/", "rtsp://admin:***@127.0.0.1/", "percent-encoded"},
      {"rtsp://admin:pw@127.0.0.1/live?x=a@b", "rtsp://admin:***@b",
       "an '@' after the host: more is hidden, never the password shown"},
      {"rtsp://admin:pass word@127.0.0.1/x", "rtsp://admin:***@127.0.0.1/x", "a blank in it"},
      {"open rtsp://127.0.0.1:554/x, mail admin@example.org",
       "open rtsp://127.0.0.1:554/x, mail admin@example.org", "a port is no password"},
      {"rtsp://admin@127.0.0.1/x", "rtsp://admin@127.0.0.1/x", "a user without a password"},
      {"rtsp://admin:@127.0.0.1/x", "rtsp://admin:@127.0.0.1/x", "an empty password"},
      {"cannot open rtsp://a:p1@127.0.0.1/x (after rtsp://b:p2@127.0.0.2/y)",
       "cannot open rtsp://a:***@127.0.0.1/x (after rtsp://b:***@127.0.0.2/y)",
       "two URLs in a message"},
      {"rtspsrc location=\"rtsp://a:p@127.0.0.1/x\" latency=0 ! decodebin ! appsink",
       "rtspsrc location=\"rtsp://a:***@127.0.0.1/x\" latency=0 ! decodebin ! appsink",
       "a quoted location"},
      {"rtspsrc location=rtsp://127.0.0.1/x user-id=admin user-pw=s#cret ! appsink",
       "rtspsrc location=rtsp://127.0.0.1/x user-id=admin user-pw=*** ! appsink",
       "a GStreamer credential property"},
      {"souphttpsrc location=http://127.0.0.1/x proxy-id=p proxy-pw=\"a b\" ! jpegdec",
       "souphttpsrc location=http://127.0.0.1/x proxy-id=p proxy-pw=\"***\" ! jpegdec",
       "a quoted one with a blank"},
      {"user@127.0.0.1:3128", "user@127.0.0.1:3128", "no scheme outside proxies: no address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(secret_masking::maskPasswords(c.text), c.shown);
  }
}

TEST(SecretMasking, MasksTreesAndDifferences) {
  auto masked = tree(R"({"platform": {"token": "t", "api_key": "", "host": "h",
                                      "proxy": "u:p@h:1"},
                         "list": [{"password": "p", "keypoints": 17}],
                         "diff": {"token": {"+": "new", "-": "old"},
                                  "https_proxy": {"+": "u:new@h:1", "-": "u:old@h:1"}}})");
  secret_masking::maskSecrets(masked);
  EXPECT_EQ(show(masked), show(tree(R"({"platform": {"token": "***", "api_key": "", "host": "h",
                                                      "proxy": "u:***@h:1"},
                                         "list": [{"password": "***", "keypoints": 17}],
                                         "diff": {"token": "***",
                                                  "https_proxy": {"+": "u:***@h:1",
                                                                  "-": "u:***@h:1"}}})")));
}

TEST(SecretMasking, EveryShapeOfSecretIsMaskedAndComesBackWhenPostedBack) {
  struct Case {
    const char* stored;
    const char* shown;
    const char* why;
  };
  const Case kCases[] = {
      {R"({"platform": {"token": "t-SECRET"}})", R"({"platform": {"token": "***"}})", "a token"},
      {R"({"a": {"b": {"c": [{"db_password": "p-SECRET"}]}}})",
       R"({"a": {"b": {"c": [{"db_password": "***"}]}}})", "a password deep in an array"},
      {R"({"platform": {"proxy": "agent:p-SECRET@127.0.0.1:3128"}})",
       R"({"platform": {"proxy": "agent:***@127.0.0.1:3128"}})", "a proxy as text"},
      {R"({"platform": {"proxy": {"user": "agent", "password": "p-SECRET", "host": "h"}}})",
       R"({"platform": {"proxy": {"user": "agent", "password": "***", "host": "h"}}})",
       "a proxy as a map"},
      {R"({"proxy_list": ["a:p-SECRET@h:1", {"url": "http://b:p-SECRET@h:2"}]})",
       R"({"proxy_list": ["a:***@h:1", {"url": "http://b:***@h:2"}]})", "proxies in an array"},
      {R"({"camera": {"stream": "rtsp://admin:p-SECRET@127.0.0.1:554/live"}})",
       R"({"camera": {"stream": "rtsp://admin:***@127.0.0.1:554/live"}})",
       "the user part of a camera's URL"},
      {R"({"stream": "rtsp://admin:p/SECRET@127.0.0.1/live?x=a@b"})",
       R"({"stream": "rtsp://admin:***@b"})", "a slash in the password, an '@' in the query"},
      {R"({"cam": {"stream": "rtspsrc location=rtsp://127.0.0.1/x user-pw=p-SECRET ! appsink"}})",
       R"({"cam": {"stream": "rtspsrc location=rtsp://127.0.0.1/x user-pw=*** ! appsink"}})",
       "a pipeline's credential property"},
      {R"({"mqtt": {"brocker_address": "127.0.0.1", "username": "u", "password": "p-SECRET"}})",
       R"({"mqtt": {"brocker_address": "127.0.0.1", "username": "u", "password": "***"}})",
       "a broker's password"},
      {R"({"note": "mail admin:x@example.org", "url": "http://h/a@b"})",
       R"({"note": "mail admin:x@example.org", "url": "http://h/a@b"})",
       "no scheme outside proxies, or no password: unchanged"},
      {R"(["rtsp://u:p-SECRET@h/"])", R"(["rtsp://u:***@h/"])", "a bare text"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto stored = tree(c.stored);
    const auto shownTree = secret_masking::maskedCopy(stored);
    EXPECT_EQ(show(shownTree), show(tree(c.shown)));
    EXPECT_EQ(show(shownTree).find("SECRET"), std::string::npos);
    // Posted back as shown: the stored secrets again.
    auto posted = shownTree;
    EXPECT_EQ(secret_masking::restoreMaskedSecrets(posted, stored), std::vector<std::string>());
    EXPECT_EQ(show(posted), show(stored));
  }
}

namespace {

std::string camera(const char* id, const char* userInfo, const char* hostAndPath) {
  return std::string(R"({"id": ")") + id + R"(", "color_camera": {"stream": "rtsp://)" + userInfo +
         "@" + hostAndPath + R"("}})";
}

std::string settingsWith(const std::vector<std::string>& nodes) {
  std::string list;
  for (const std::string& node : nodes) list += (list.empty() ? "" : ", ") + node;
  return R"({"zazad_system": {"pipelines": [)" + list + "]}}";
}

const char kDatabase[] =
    R"({"id": "face_database", "host": "https://127.0.0.9", "token": "T-SECRET"})";
const char kDatabaseShown[] =
    R"({"id": "face_database", "host": "https://127.0.0.9", "token": "***"})";

// Posts `posted` back over `stored`: every mask is taken back and the tree
// reads `expected`, or (with `refused`) one refusal names that member.
void expectPostedBack(const std::string& posted, const std::string& stored,
                      const std::string& expected, const char* refused) {
  auto tried = tree(posted);
  const std::vector<std::string> refusals =
      secret_masking::restoreMaskedSecrets(tried, tree(stored));
  if (refused == nullptr) {
    EXPECT_EQ(refusals, std::vector<std::string>());
    EXPECT_EQ(show(tried), show(tree(expected)));
    return;
  }
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].rfind(std::string(refused) + ": \"***\" stands for a stored secret", 0), 0u)
      << refusals[0];
  EXPECT_NE(refusals[0].find("give the secret again"), std::string::npos);
  EXPECT_EQ(refusals[0].find("SECRET"), std::string::npos) << refusals[0];
}

}  // namespace

// A node list edited the way every tool does (GET, edit, POST): each mask
// comes back from the node of the same identity, and only for the same
// address; what matches nothing is refused, naming its member.
TEST(SecretMasking, ListEditsKeepEverySecretWithItsNode) {
  const std::string stored =
      settingsWith({camera("cam1", "admin:A-SECRET", "127.0.0.1:8554/one"),
                    camera("cam2", "admin:B-SECRET", "127.0.0.2:8554/two"),
                    camera("cam3", "admin:C-SECRET", "127.0.0.3:8554/three"), kDatabase});
  const std::string cam1 = camera("cam1", "admin:***", "127.0.0.1:8554/one");
  const std::string cam2 = camera("cam2", "admin:***", "127.0.0.2:8554/two");
  const std::string cam3 = camera("cam3", "admin:***", "127.0.0.3:8554/three");
  struct Case {
    std::string posted;
    std::string expected;  // when taken
    const char* refused;   // the member a refusal names, or null
    const char* why;
  };
  const Case kCases[] = {
      {settingsWith({cam2, cam3, kDatabaseShown}),
       settingsWith({camera("cam2", "admin:B-SECRET", "127.0.0.2:8554/two"),
                     camera("cam3", "admin:C-SECRET", "127.0.0.3:8554/three"), kDatabase}),
       nullptr, "the first node removed"},
      {settingsWith({camera("cam0", "admin:N-SECRET", "127.0.0.4:8554/new"), cam1, cam2, cam3,
                     kDatabaseShown}),
       settingsWith({camera("cam0", "admin:N-SECRET", "127.0.0.4:8554/new"),
                     camera("cam1", "admin:A-SECRET", "127.0.0.1:8554/one"),
                     camera("cam2", "admin:B-SECRET", "127.0.0.2:8554/two"),
                     camera("cam3", "admin:C-SECRET", "127.0.0.3:8554/three"), kDatabase}),
       nullptr, "a node added at the head"},
      {settingsWith({kDatabaseShown, cam3, cam1, cam2}),
       settingsWith({kDatabase, camera("cam3", "admin:C-SECRET", "127.0.0.3:8554/three"),
                     camera("cam1", "admin:A-SECRET", "127.0.0.1:8554/one"),
                     camera("cam2", "admin:B-SECRET", "127.0.0.2:8554/two")}),
       nullptr, "reordered"},
      {settingsWith(
           {cam1, camera("cam2", "admin:***", "127.0.0.2:8554/other?tcp"), cam3, kDatabaseShown}),
       settingsWith({camera("cam1", "admin:A-SECRET", "127.0.0.1:8554/one"),
                     camera("cam2", "admin:B-SECRET", "127.0.0.2:8554/other?tcp"),
                     camera("cam3", "admin:C-SECRET", "127.0.0.3:8554/three"), kDatabase}),
       nullptr, "only a path changed: the same scheme, user, host and port"},
      {settingsWith(
           {cam1, camera("cam2", "admin:***", "127.0.0.7:8554/two"), cam3, kDatabaseShown}),
       "", "zazad_system/pipelines[id=cam2]/color_camera/stream", "a camera's host changed"},
      {settingsWith(
           {cam1, camera("cam2", "admin:***", "127.0.0.2:9554/two"), cam3, kDatabaseShown}),
       "", "zazad_system/pipelines[id=cam2]/color_camera/stream", "its port changed"},
      {settingsWith(
           {cam1, camera("cam2", "guest:***", "127.0.0.2:8554/two"), cam3, kDatabaseShown}),
       "", "zazad_system/pipelines[id=cam2]/color_camera/stream", "its user changed"},
      {settingsWith(
           {camera("cam0", "admin:***", "127.0.0.1:8554/one"), cam1, cam2, cam3, kDatabaseShown}),
       "", "zazad_system/pipelines[id=cam0]/color_camera/stream",
       "a new node copied from a shown one"},
      {settingsWith({cam1, cam2, cam3,
                     R"({"id": "face_database", "host": "https://127.0.0.8", "token": "***"})"}),
       "", "zazad_system/pipelines[id=face_database]/token", "the face database's host changed"},
      {settingsWith({cam1, cam2, cam3, R"({"id": "face_database", "token": "***"})"}), "",
       "zazad_system/pipelines[id=face_database]/token", "its host removed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    expectPostedBack(c.posted, stored, c.expected, c.refused);
  }
}

// Members without an identity (webhook subscribers, proxies, pipeline
// properties) are matched by their addresses.
TEST(SecretMasking, MembersWithoutIdentityAreMatchedByTheirAddresses) {
  const std::string stored = R"({"hooks": [{"url": "http://h:W1-SECRET@127.0.0.5:9001/a"},
                                         {"url": "http://h:W2-SECRET@127.0.0.6:9002/b"}],
                               "proxies": ["a:P1-SECRET@127.0.0.1:3128", "b:P2-SECRET@127.0.0.2:3128"],
                               "mqtt": {"brocker_address": "127.0.0.1", "mqtt_port": 1883,
                                        "username": "u", "password": "M-SECRET"},
                               "cam": {"stream": "rtspsrc location=rtsp://127.0.0.1/x user-id=admin user-pw=G-SECRET ! appsink"},
                               "list": [{"password": "L-SECRET"}]})";
  struct Case {
    const char* posted;
    const char* expected;  // when taken
    const char* refused;   // the member a refusal names, or null
    const char* why;
  };
  const Case kCases[] = {
      {R"({"hooks": [{"url": "http://h:***@127.0.0.6:9002/b"}], "proxies": ["b:***@127.0.0.2:3128"]})",
       R"({"hooks": [{"url": "http://h:W2-SECRET@127.0.0.6:9002/b"}], "proxies": ["b:P2-SECRET@127.0.0.2:3128"]})",
       nullptr, "the first members removed"},
      {R"({"hooks": [{"url": "http://h:***@127.0.0.7:9002/b"}]})", "", "hooks[0]/url",
       "a subscriber's host changed"},
      {R"({"mqtt": {"brocker_address": "127.0.0.1", "mqtt_port": 1883, "username": "u",
                    "password": "***", "qos": 1}})",
       R"({"mqtt": {"brocker_address": "127.0.0.1", "mqtt_port": 1883, "username": "u",
                    "password": "M-SECRET", "qos": 1}})",
       nullptr, "another value beside the password changed"},
      {R"({"mqtt": {"brocker_address": "127.0.0.2", "mqtt_port": 1883, "username": "u",
                    "password": "***"}})",
       "", "mqtt/password", "the broker changed"},
      {R"({"mqtt": {"brocker_address": "127.0.0.1", "mqtt_port": 1883, "username": "v",
                    "password": "***"}})",
       "", "mqtt/password", "the user changed"},
      {R"({"cam": {"stream": "rtspsrc location=rtsp://127.0.0.1/x user-id=admin user-pw=*** latency=0 ! videoconvert ! appsink"}})",
       R"({"cam": {"stream": "rtspsrc location=rtsp://127.0.0.1/x user-id=admin user-pw=G-SECRET latency=0 ! videoconvert ! appsink"}})",
       nullptr, "a pipeline edited beside its source"},
      {R"({"cam": {"stream": "rtspsrc location=rtsp://127.0.0.2/x user-id=admin user-pw=*** ! appsink"}})",
       "", "cam/stream", "the source's location changed"},
      {R"({"list": [{"password": "***"}, {"password": "***"}]})", "", "list[1]/password",
       "one stored member claimed twice"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    expectPostedBack(c.posted, stored, c.expected, c.refused);
  }
}

// The agent's Qt application takes the C library's locale from the
// environment; in a Turkish one std::tolower leaves 'I' as it is.
TEST(SecretMasking, KeysAreFoldedAsAsciiUnderATurkishLocale) {
  agent::testing::ScopedLocale turkish("tr_TR", "UTF-8");
  if (!turkish.failure().empty()) GTEST_SKIP() << turkish.failure();
  EXPECT_EQ(std::tolower('I'), 'I') << "the locale folds as Turkish does";
  struct Case {
    const char* key;
    bool secret;
    const char* why;
  };
  const Case kCases[] = {
      {"APIKEY", true, "'I' in an upper-case key"},
      {"CREDENTIAL", true, "'I' in the word itself"},
      {"PRIVATEKEY", true, "'I' before the key word"},
      {"PASSWORD", true, "no 'I'"},
      {"Db_Password_İ", true, "a dotted capital İ stays as it is"},
      {"ID", false, "an 'I' alone names no credential"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(secret_masking::isSecretKey(c.key), c.secret);
  }
  const auto shown = secret_masking::maskedCopy(tree(
      R"({"m": {"APIKEY": "a-SECRET", "CREDENTIAL": "c-SECRET", "PRIVATEKEY": "k-SECRET",
          "PASSWORD": "p-SECRET", "HTTP_PROXY": "u:x-SECRET@h:1"}})"));
  EXPECT_EQ(show(shown).find("SECRET"), std::string::npos) << show(shown);
}

}  // namespace secret_masking_test
