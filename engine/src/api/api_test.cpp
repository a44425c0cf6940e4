#include <gtest/gtest.h>

#include <boost/exception/error_info.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/api_object.h"
#include "api/convert_errors.h"
#include "api/functional_streams.h"
#include "api/version.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {
namespace {

constexpr uint32_t kWrap = 0x0d33c4f6;
const std::string kEnding = " wrap code: 0x0d33c4f6. sdk version: 3.22.2.";

using TagDetail = boost::error_info<struct TagDetailTag, std::string>;
struct BoostOnly : virtual boost::exception {};

struct Thrown {
  const char* what;
  std::function<void()> body;
  uint32_t code;
  std::string text;  // empty: compared against the Boost diagnostic text below
};

TEST(ConvertErrors, EachKindOfFailureBecomesItsErrorObject) {
  const std::string check = "Assertion 'x' failed, error code: 0x12345678.";
  const std::vector<Thrown> cases = {
      {"check", [&] { throw vud::utils::rassert::Error(0x12345678, check); }, 0x12345678,
       check + kEnding},
      {"check without a code of its own: the wrap code, as 0 reads as success",
       [] { throw vud::utils::rassert::Error(0, "Assertion 'y' failed, error code: 0x00000000."); },
       kWrap, "Assertion 'y' failed, error code: 0x00000000." + kEnding},
      {"std", [] { throw std::runtime_error("x"); }, kWrap, "x" + kEnding},
      {"boost", [] { throw BoostOnly() << TagDetail("detail text"); }, kWrap, ""},
      {"int", [] { throw 7; }, kWrap, "Error: '...' exception" + std::string(",") + kEnding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    apiException* e = nullptr;
    convertErrors(&e, kWrap, c.body);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(apiException_code(e), c.code);
    const std::string text = apiException_what(e);
    if (c.text.empty()) {
      EXPECT_NE(text.find("detail text"), std::string::npos) << text;
      EXPECT_EQ(text.substr(text.size() - kEnding.size()), kEnding);
    } else {
      EXPECT_EQ(text, c.text);
    }
    apiObject_destructor(e);
  }
}

TEST(ConvertErrors, RaisedErrorsConvertAgainAsTheyFirstDid) {
  const std::string check = "Assertion 'x' failed, error code: 0x12345678.";
  const std::vector<Thrown> cases = {
      {"check", [&] { throw vud::utils::rassert::Error(0x12345678, check); }, 0x12345678, check},
      {"std", [] { throw std::runtime_error("x"); }, 0x0000abcd, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    apiException* inner = nullptr;
    convertErrors(&inner, kWrap, c.body);
    // Under another wrap code the outer object carries the first text once.
    apiException* outer = nullptr;
    convertErrors(&outer, 0x0000abcd, [&] { raiseError(inner, kWrap); });
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->code, c.code);
    EXPECT_EQ(outer->message, c.text + " wrap code: 0x0000abcd. sdk version: 3.22.2.");
    apiObject_destructor(outer);
  }
  EXPECT_NO_THROW(raiseError(nullptr, kWrap));
}

TEST(ConvertErrors, SuccessClearsAStalePointerAndNullOutParameterIsRaised) {
  apiException stale(1, "old");
  apiException* e = &stale;
  bool ran = false;
  convertErrors(&e, kWrap, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(e, nullptr);

  ran = false;
  try {
    convertErrors(nullptr, kWrap, [&] { ran = true; });
    FAIL() << "no throw";
  } catch (const vud::utils::rassert::Error& err) {
    EXPECT_EQ(err.code, 0xf5c088dbu);
    EXPECT_STREQ(err.what(), "Assertion 'out_exception' failed, error code: 0xf5c088db.");
  }
  EXPECT_FALSE(ran);
}

TEST(ConvertErrors, ErrorObjectIsNoStdException) {
  static_assert(!std::is_base_of_v<std::exception, apiException>);
  apiObject_destructor(nullptr);  // ignored
  apiObject_destructor(new apiObject);
}

TEST(FunctionalStreams, PassEveryCallThroughUnchanged) {
  std::vector<size_t> sizes;
  std::string bytes;
  struct Ctx {
    std::vector<size_t>* sizes;
    std::string* bytes;
  } ctx{&sizes, &bytes};
  FunctionalWrapOStream out(&ctx, [](void* c, const void* data, size_t size) {
    auto* x = static_cast<Ctx*>(c);
    x->sizes->push_back(size);
    x->bytes->append(static_cast<const char*>(data), size);
  });
  out.write("abcd", 4);
  out.write("", 0);
  out.write("123456789", 9);
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 0, 9}));
  EXPECT_EQ(bytes, "abcd123456789");

  size_t pos = 0;
  struct In {
    const std::string* src;
    size_t* pos;
  } in_ctx{&bytes, &pos};
  FunctionalWrapIStream in(&in_ctx, [](void* c, void* buffer, size_t size) {
    auto* x = static_cast<In*>(c);
    x->src->copy(static_cast<char*>(buffer), size, *x->pos);
    *x->pos += size;
  });
  char buf[5] = {};
  in.read(buf, 4);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_STREQ(kSdkVersion, "3.22.02");
}

}  // namespace
}  // namespace deze::facerec
