#include "api/template.h"

#include <gtest/gtest.h>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/error_info.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/api_object.h"
#include "api_object_doubles.h"
#include "deze/stl_wraps.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {
namespace {

using doubles::TestIndex;
using doubles::TestTemplate;

// Keeps each write apart.
class Writes : public deze::stl_wraps::WrapOStream {
 public:
  void write(const char* data, size_t size) override { chunks.emplace_back(data, size); }
  std::vector<std::string> chunks;
};

std::string ending(uint32_t wrap_code) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08x", wrap_code);
  return std::string(" wrap code: 0x") + digits + ". sdk version: 3.22.2.";
}

// The error object, released: its code and text (0 and "" for none).
std::pair<uint32_t, std::string> taken(apiException* e) {
  if (e == nullptr) return {0, ""};
  std::pair<uint32_t, std::string> out{e->code, e->message};
  apiObject_destructor(e);
  return out;
}

void expectCheck(const std::function<void()>& make, uint32_t code, const std::string& text) {
  try {
    make();
    ADD_FAILURE() << "nothing thrown";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.what(), text);
  }
}

TEST(Template, NameAndStoredFormReachTheStream) {
  const TestTemplate templ;
  const TestIndex index(3);
  apiException stale(1, "stale");
  apiException* e = &stale;

  Writes name;
  templ.getMethodName(name, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(name.chunks, std::vector<std::string>{"Method_6"});

  Writes index_name;
  e = &stale;
  index.getMethodName(index_name, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(index_name.chunks, std::vector<std::string>{"Method_6"});

  Writes stored;
  templ.save(stored, &e);
  EXPECT_EQ(stored.chunks, std::vector<std::string>{"template bytes"});
}

TEST(Template, ANullOutParameterIsRaisedAndNothingIsWritten) {
  const TestTemplate templ;
  Writes name;
  try {
    templ.getMethodName(name, nullptr);
    ADD_FAILURE() << "nothing thrown";
  } catch (const vud::utils::rassert::Error& error) {
    EXPECT_EQ(error.code, 0xf5c088dbu);
    EXPECT_STREQ(error.what(), "Assertion 'out_exception' failed, error code: 0xf5c088db.");
  }
  EXPECT_TRUE(name.chunks.empty());
  EXPECT_TRUE(templ.calls.empty());
}

TEST(Template, EachKindOfFailureBecomesItsErrorObject) {
  using Detail = boost::error_info<struct DetailTag, std::string>;
  struct BoostOnly : virtual boost::exception {};
  const auto boost_only = BoostOnly() << Detail("detail text");
  const std::string check = "Assertion 'x' failed, error code: 0x12345678.";
  struct Case {
    const char* why;
    std::function<void()> fault;
    uint32_t code;
    std::string text;
  };
  const Case cases[] = {
      {"a check keeps its code", [&] { throw vud::utils::rassert::Error(0x12345678, check); },
       0x12345678, check + ending(0xf97e1f1b)},
      {"a std exception gets the wrap code", [] { throw std::runtime_error("broken"); }, 0xf97e1f1b,
       "broken" + ending(0xf97e1f1b)},
      {"a Boost exception gets its diagnostic text", [&] { throw boost_only; }, 0xf97e1f1b,
       boost::diagnostic_information(boost_only) + ending(0xf97e1f1b)},
      {"anything else gets the fixed text", [] { throw 7; }, 0xf97e1f1b,
       "Error: '...' exception," + ending(0xf97e1f1b)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TestTemplate templ;
    templ.fault = c.fault;
    Writes name;
    apiException* e = nullptr;
    templ.getMethodName(name, &e);
    EXPECT_EQ(taken(e), std::make_pair(c.code, c.text));
    EXPECT_TRUE(name.chunks.empty());
  }
}

// Every operation reports with its own wrap code and its failure value.
TEST(Template, EveryOperationWrapsWithItsOwnCode) {
  TestTemplate templ;
  TestIndex index(3);
  Writes sink;
  const auto none = [](auto call) {
    return [call](apiException** e) {
      call(e);
      return std::string();
    };
  };
  struct Case {
    const char* op;
    doubles::Calls* object;
    std::function<std::string(apiException**)> call;  // the result as text
    uint32_t wrap;
    const char* failed;
    const char* succeeded;
  };
  const Case cases[] = {
      {"Template::getMethodName", &templ, none([&](auto e) { templ.getMethodName(sink, e); }),
       0xf97e1f1b, "", ""},
      {"Template::save", &templ, none([&](auto e) { templ.save(sink, e); }), 0x31644799, "", ""},
      {"TemplatesIndex::getMethodName", &index, none([&](auto e) { index.getMethodName(sink, e); }),
       0xce9a7eea, "", ""},
      {"TemplatesIndex::size", &index,
       [&](apiException** e) { return std::to_string(index.size(e)); }, 0x2404444b, "0", "3"},
      {"TemplatesIndex::at", &index,
       [&](apiException** e) {
         std::unique_ptr<Template> made(index.at(1, e));
         return std::string(made ? "template" : "null");
       },
       0xa58ccf7a, "null", "template"},
      {"TemplatesIndex::reserveSearchMemory", &index,
       none([&](auto e) { index.reserveSearchMemory(5, e); }), 0x712949dc, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    c.object->fault = [] { throw std::runtime_error("broken"); };
    apiException* e = nullptr;
    EXPECT_EQ(c.call(&e), c.failed);
    EXPECT_EQ(taken(e), std::make_pair(c.wrap, "broken" + ending(c.wrap)));
    c.object->fault = nullptr;
    EXPECT_EQ(c.call(&e), c.succeeded);
    EXPECT_EQ(e, nullptr);
  }
}

TEST(TemplatesIndex, SizeAndTemplatesAtTheirPositions) {
  const TestIndex index(3);
  apiException stale(1, "stale");
  apiException* e = &stale;
  EXPECT_EQ(index.size(&e), 3);
  EXPECT_EQ(e, nullptr);

  std::unique_ptr<Template> second(index.at(2, &e));
  ASSERT_NE(second, nullptr);
  Writes stored;
  second->save(stored, &e);
  EXPECT_EQ(stored.chunks, std::vector<std::string>{"template 2"});

  // The range check is the implementation's; a negative index arrives as
  // unsigned and fails it.
  for (const int64_t i : {int64_t{3}, int64_t{-1}}) {
    SCOPED_TRACE(i);
    e = &stale;
    EXPECT_EQ(index.at(i, &e), nullptr);
    EXPECT_EQ(
        taken(e),
        std::make_pair(0xa5a7e1d6u, "Assertion 'index < size()' failed, error code: 0xa5a7e1d6." +
                                        ending(0xa58ccf7a)));
  }
  EXPECT_EQ(index.calls.back(), "at(18446744073709551615)");
}

TEST(TemplatesIndex, ANegativeQueriesCountKeepsTheImplementationsCode) {
  const TestIndex index(3);
  apiException* e = nullptr;
  index.reserveSearchMemory(5, &e);
  EXPECT_EQ(e, nullptr);
  index.reserveSearchMemory(-1, &e);
  EXPECT_EQ(
      taken(e),
      std::make_pair(0x43231da3u, "Assertion 'queries_count >= 0' failed, error code: 0x43231da3." +
                                      ending(0x712949dc)));
  EXPECT_EQ(index.calls,
            (std::vector<std::string>{"reserveSearchMemory(5)", "reserveSearchMemory(-1)"}));
}

TEST(TemplatesIndex, TheBaseConstructorChecksThreadsFirstThenSize) {
  expectCheck([] { TestIndex(0, 0); }, 0xb1a6559e,
              "Assertion 'search_threads_count > 0' failed, error code: 0xb1a6559e.");
  expectCheck([] { TestIndex(3, -2); }, 0xb1a6559e,
              "Assertion 'search_threads_count > 0' failed, error code: 0xb1a6559e.");
  expectCheck([] { TestIndex(0, 4); }, 0x3667b059,
              "Assertion 'index_size > 0' failed (Can't create an empty TemplateIndex, override a "
              "non-empty array ), error code: 0x3667b059.");
  EXPECT_NO_THROW(TestIndex(1, 1));
}

}  // namespace
}  // namespace deze::facerec
