#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "util/kinds.h"
#include "util/sdk_dir.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {
namespace {

TEST(GetSdkDir, FolderOfThePathThenTwoUp) {
  struct Case {
    const char* path;
    const char* root;  // null: refused
  };
  const Case cases[] = {
      {"/opt/engine/conf/facerec/capturer.xml", "/opt/engine/conf/facerec/../../"},
      {"/a/b/conf/depth.xml", "/a/b/conf/../../"},
      {"/a.xml", "/../../"},
      {"conf/x.xml", "conf/../../"},
      {"conf//x.xml", "conf//../../"},
      {"capturer.xml", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.root) {
      EXPECT_EQ(getSdkDir(c.path), c.root);
      continue;
    }
    try {
      getSdkDir(c.path);
      ADD_FAILURE() << "no error";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, 0x9a9b427fu);
      EXPECT_STREQ(e.what(),
                   "Assertion 'index >= 0' failed (no slash in the ini file path ), error code: "
                   "0x9a9b427f.");
    }
  }
}

using Maker = std::function<int()>;

TEST(KindRegistry, GuardOwnsTheNameAndListedNamesAreRefused) {
  kinds::Registry<Maker> registry({"the_one"});
  EXPECT_THROW(registry.install("the_one", [] { return 1; }), std::invalid_argument);
  EXPECT_THROW(registry.install("empty", Maker()), std::invalid_argument);
  {
    kinds::Scoped guard = registry.install("test", [] { return 2; });
    EXPECT_THROW(registry.install("test", [] { return 3; }), std::invalid_argument);
    // A moved guard keeps the kind; the moved-from one releases nothing.
    kinds::Scoped moved = std::move(guard);
    guard.reset();
    ASSERT_NE(registry.find("test"), nullptr);
    EXPECT_EQ((*registry.find("test"))(), 2);
  }
  EXPECT_EQ(registry.find("test"), nullptr);
  const kinds::Scoped again = registry.install("test", [] { return 4; });
  EXPECT_EQ((*registry.dispatch("test", "Thing", 1, "wrong"))(), 4);
}

TEST(KindRegistry, BuiltKindsAnswerTheirNamesAndStayTheEngines) {
  kinds::Registry<Maker> registry({"the_one", "version_2.0"}, {{"version_2.0", [] { return 7; }}});
  EXPECT_EQ((*registry.dispatch("version_2.0", "Thing", 1, "wrong"))(), 7);
  EXPECT_THROW(registry.install("version_2.0", [] { return 8; }), std::invalid_argument);
  EXPECT_THROW(registry.dispatch("the_one", "Thing", 1, "wrong"), std::runtime_error);
  // A built maker under a name the front does not list is a mistake of the
  // engine's own source.
  EXPECT_THROW(kinds::Registry<Maker>({"the_one"}, {{"other", [] { return 1; }}}),
               std::logic_error);
}

TEST(KindRegistry, NamelessTestKindStandsInForTheBuiltOneWhileItsGuardLives) {
  kinds::Registry<Maker> registry({}, {{kinds::kNameless, [] { return 1; }}});
  const auto made = [&] { return (*registry.dispatch(kinds::kNameless, "Thing", 0, "", true))(); };
  EXPECT_EQ(made(), 1);
  {
    const kinds::Scoped guard = registry.install(kinds::kNameless, [] { return 2; });
    EXPECT_EQ(made(), 2);
  }
  EXPECT_EQ(made(), 1);
}

TEST(KindRegistry, DispatchOrder) {
  kinds::Registry<Maker> registry({"the_one"});
  try {
    registry.dispatch("the_one", "Thing", 0xabcdef01, "error creating Thing: wrong name");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Thing implementation 'the_one' is not in this build");
  }
  try {
    registry.dispatch("other", "Thing", 0xabcdef01, "error creating Thing: wrong name");
    ADD_FAILURE();
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0xabcdef01u);
    EXPECT_STREQ(e.what(),
                 "Assertion failed (error creating Thing: wrong name), error code: 0xabcdef01.");
  }
}

}  // namespace
}  // namespace deze::facerec
