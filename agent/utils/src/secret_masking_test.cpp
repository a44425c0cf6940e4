#include "secret_masking.h"

#include <gtest/gtest.h>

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

}  // namespace secret_masking_test
