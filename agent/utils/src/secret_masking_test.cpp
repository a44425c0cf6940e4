#include "secret_masking.h"

#include <gtest/gtest.h>

#include <cctype>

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

TEST(SecretMasking, MasksTreesAndDifferencesAndRestoresWhatWasPostedBack) {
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

  const auto stored = tree(R"({"platform": {"token": "t", "proxy": "u:p@h:1"},
                               "list": [{"password": "p"}]})");
  auto posted = tree(R"({"platform": {"token": "***", "proxy": "u:***@other:2"},
                         "list": [{"password": "***"}, {"password": "***"}]})");
  secret_masking::restoreMaskedSecrets(posted, stored);
  EXPECT_EQ(show(posted), show(tree(R"({"platform": {"token": "t", "proxy": "u:p@other:2"},
                                        "list": [{"password": "p"}, {"password": "***"}]})")));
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
       R"({"stream": "rtsp://admin:***@127.0.0.1/live?x=a@b"})", "a slash in the password"},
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
    secret_masking::restoreMaskedSecrets(posted, stored);
    EXPECT_EQ(show(posted), show(stored));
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
