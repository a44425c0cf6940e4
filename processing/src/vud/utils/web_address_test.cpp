#include "vud/utils/web_address.h"

#include <gtest/gtest.h>

namespace web_address_test {

TEST(WebAddress, PartsMakeAUrlLibcurlTakes) {
  struct Case {
    bool secure;
    const char* host;
    const char* path;
    const char* url;
    const char* why;
  };
  const Case kCases[] = {
      {false, "127.0.0.1", "/plain", "http://127.0.0.1:8080/plain", "nothing to do"},
      {false, "127.0.0.1", "/Ereignisse Süd", "http://127.0.0.1:8080/Ereignisse%20S%C3%BCd",
       "a space and UTF-8"},
      {false, "127.0.0.1", "/a%20b/100%/x#1", "http://127.0.0.1:8080/a%20b/100%25/x%231",
       "an escape stays, a stray '%' and '#' are encoded"},
      {false, "127.0.0.1", "/in?k=a b&t=1", "http://127.0.0.1:8080/in?k=a%20b&t=1",
       "a query after '?'"},
      {false, "127.0.0.1", "in", "http://127.0.0.1:8080/in", "a path without its '/'"},
      {false, "127.0.0.1", "", "http://127.0.0.1:8080/", "no path"},
      {false, "127.0.0.1", "/a\"<>\\^`{|}\x01", "http://127.0.0.1:8080/a%22%3C%3E%5C%5E%60%7B%7C%7D%01",
       "what a URL cannot hold"},
      {true, "::1", "/p", "https://[::1]:8080/p", "IPv6 between brackets"},
      {false, "[::1]", "/p", "http://[::1]:8080/p", "brackets written already"},
      {false, "fe80::1%lo", "/p", "http://[fe80::1%25lo]:8080/p", "a zone"},
      {false, "localhost", "/p", "http://localhost:8080/p", "a host name"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::string url = vud::utils::httpUrl(c.secure, c.host, "8080", c.path);
    EXPECT_EQ(url, c.url);
    EXPECT_EQ(vud::utils::urlProblem(url), "") << url;
  }
}

TEST(WebAddress, ProblemsAreLibcurlsAndTheScheme) {
  struct Case {
    const char* url;
    bool taken;
    const char* why;
  };
  const Case kCases[] = {
      {"http://127.0.0.1:8080/a", true, "plain"},
      {"127.0.0.1:8080/a", true, "no scheme: libcurl guesses http"},
      {"http://[::1]:8080/a", true, "IPv6"},
      {"http://h:8080/Ereignisse S\xC3\xBC" "d", false, "a raw space"},
      {"http://::1:8080/a", false, "IPv6 without brackets"},
      {"http://h:80a/", false, "a port that is no number"},
      {"http://h:99999/", false, "a port out of range"},
      {"http://:8080/a", false, "no host"},
      {"ftp://h/a", false, "a scheme no sender speaks"},
      {"", false, "nothing"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(vud::utils::urlProblem(c.url).empty(), c.taken) << vud::utils::urlProblem(c.url);
  }
  EXPECT_EQ(vud::utils::urlProblem("ftp://h/a"), "the scheme \"ftp\" is not spoken (http or https)");
}

}  // namespace web_address_test
