// The context-handle entries and the exported family's error frame, called
// the way a C caller calls them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "capi/exported_frame.h"
#include "capi/vud_c_api.h"
#include "context_handles_test.h"
#include "vud/data/context.h"
#include "vud/utils/rassert.h"

namespace vud::capi {
namespace {

using engine_testing::Handles;
using engine_testing::Line;
using engine_testing::suffixOf;

// A leaf value whose copy fails: copying a tree that holds one fails.
struct CopyRefused {
  CopyRefused() = default;
  CopyRefused(CopyRefused&&) noexcept = default;
  CopyRefused(const CopyRefused&) { throw std::runtime_error("no copies"); }
};

// A class derived from Context, stored as a leaf that every entry looks
// through.
struct Wrapped : Context {
  explicit Wrapped(Context c) : Context(std::move(c)) {}
};

class ContextEntries : public Handles {};

// ---- the edge cases of the context entries

TEST_F(ContextEntries, EdgeCases) {
  const std::string range = "vector::_M_range_check: __n (which is ";
  const std::string long_text(65534, 'x');
  const std::string too_long(65535, 'x');
  struct Case {
    const char* why;
    std::function<std::string(Handles&)> calls;
    std::string expected;
  };
  const Case cases[] = {
      {"a new handle is none",
       [](Handles& t) {
         HContext h = t.none();
         return Line() << VUDContext_isNone(h, &t.eh) << VUDContext_getLength(h, &t.eh)
                       << VUDContext_empty(h, &t.eh) << VUDContext_contains(h, "k", &t.eh)
                       << t.error();
       },
       "true 0 true false "},
      {"insert-or-get on none makes an object of one none member",
       [](Handles& t) {
         HContext h = t.none();
         HContext member = VUDContext_getOrInsertByKey(h, "k", &t.eh);
         return Line() << VUDContext_isObject(h, &t.eh) << VUDContext_getLength(h, &t.eh)
                       << VUDContext_isNone(member, &t.eh) << VUDContext_contains(h, "k", &t.eh);
       },
       "true 1 true true"},
      {"get of an absent key fails and inserts nothing",
       [](Handles& t) {
         HContext h = t.holding(Context{{"k", 1L}});
         const bool null = VUDContext_getByKey(h, "x", &t.eh) == nullptr;
         return Line() << null << t.error() << VUDContext_getLength(h, &t.eh);
       },
       "true 0xb2a4ab43 map::at: no member \"x\" 1"},
      {"index -1 of three is the third",
       [](Handles& t) {
         return Line() << VUDContext_getLong(VUDContext_getByIndex(t.array({1, 2, 3}), -1, &t.eh),
                                             &t.eh);
       },
       "3"},
      {"index -4 of three names the adjusted index",
       [](Handles& t) {
         VUDContext_getByIndex(t.array({1, 2, 3}), -4, &t.eh);
         return t.error();
       },
       "0x6ba98764 " + range + "18446744073709551615) >= this->size() (which is 3)"},
      {"index 3 of three",
       [](Handles& t) {
         VUDContext_getByIndex(t.array({1, 2, 3}), 3, &t.eh);
         return t.error();
       },
       "0x6ba98764 " + range + "3) >= this->size() (which is 3)"},
      {"index 0 of none makes a one-element array",
       [](Handles& t) {
         HContext h = t.none();
         HContext element = VUDContext_getByIndex(h, 0, &t.eh);
         return Line() << VUDContext_isArray(h, &t.eh) << VUDContext_getLength(h, &t.eh)
                       << VUDContext_isNone(element, &t.eh);
       },
       "true 1 true"},
      {"index 1 of none fails and leaves none",
       [](Handles& t) {
         HContext h = t.none();
         VUDContext_getByIndex(h, 1, &t.eh);
         return Line() << t.error() << VUDContext_isNone(h, &t.eh);
       },
       "0x6ba98764 Context has no index 1 true"},
      {"a long is no double and no unsigned long",
       [](Handles& t) {
         HContext h = t.none();
         VUDContext_putLong(h, 5, &t.eh);
         VUDContext_getDouble(h, &t.eh);
         const std::string failed = t.error();
         return Line() << failed << VUDContext_isLong(h, &t.eh)
                       << VUDContext_isUnsignedLong(h, &t.eh);
       },
       "0xd4fbd56c Context type mismatch: d was requested true false"},
      {"a string into a buffer: exactly its bytes, no terminator",
       [](Handles& t) {
         HContext h = t.none();
         VUDContext_putStr(h, "text", &t.eh);
         char buffer[8];
         std::memset(buffer, '#', sizeof buffer);
         const uint64_t size = VUDContext_getStrSize(h, &t.eh);
         const bool same = VUDContext_getStr(h, buffer, &t.eh) == buffer;
         return Line() << size << same << std::string(buffer, sizeof buffer);
       },
       "4 true text####"},
      {"a string without a buffer: a terminated copy",
       [](Handles& t) {
         HContext h = t.none();
         VUDContext_putStr(h, "text", &t.eh);
         char* copy = VUDContext_getStr(h, nullptr, &t.eh);
         const std::string out = copy;
         VUDContext_freePtr(copy);
         return out;
       },
       "text"},
      {"more keys than the object has: refused, nothing handed out",
       [](Handles& t) {
         const bool null =
             VUDContext_getKeys(t.holding(Context{{"a", 1L}, {"b", 2L}}), 3, &t.eh) == nullptr;
         return Line() << null << t.error();
       },
       "true 0xd48f61aa length exceeds current size"},
      {"fewer keys: the first in byte order",
       [](Handles& t) {
         char** keys =
             VUDContext_getKeys(t.holding(Context{{"b", 1L}, {"a", 2L}, {"c", 3L}}), 2, &t.eh);
         const std::string out = Line() << keys[0] << keys[1];
         VUDContext_freePtr(keys[0]);
         VUDContext_freePtr(keys[1]);
         VUDContext_freePtr(keys);
         return out;
       },
       "a b"},
      {"no keys: an empty array, not null",
       [](Handles& t) {
         char** keys = VUDContext_getKeys(t.holding(Context{{"a", 1L}}), 0, &t.eh);
         const bool made = keys != nullptr;
         VUDContext_freePtr(keys);
         return Line() << made << t.error();
       },
       "true "},
      {"the keys of an array",
       [](Handles& t) {
         VUDContext_getKeys(t.array({1}), 0, &t.eh);
         return t.error();
       },
       "0xd48f61aa kvbegin() is not applicable for the called Context"},
      {"a string of 65534 characters is stored",
       [&long_text](Handles& t) {
         HContext h = t.none();
         VUDContext_putStr(h, long_text.c_str(), &t.eh);
         return Line() << t.error() << VUDContext_getStrSize(h, &t.eh);
       },
       " 65534"},
      {"a string of 65535 characters is refused, the value kept",
       [&too_long](Handles& t) {
         HContext h = t.holding(Context(7L));
         VUDContext_putStr(h, too_long.c_str(), &t.eh);
         return Line() << t.error() << VUDContext_getLong(h, &t.eh);
       },
       "0xaa600d43 arg is not null terminated c-string or longer then MAX_STR_SIZE 7"},
      {"a copy onto itself changes nothing",
       [](Handles& t) {
         HContext h = t.holding(Context{{"k", 1L}});
         VUDContext_copy(h, h, &t.eh);
         return Line() << t.error() << VUDContext_getLength(h, &t.eh)
                       << VUDContext_getLong(VUDContext_getByKey(h, "k", &t.eh), &t.eh);
       },
       " 1 1"},
      {"a copy of a member into its parent",
       [](Handles& t) {
         HContext h = t.holding(Context{{"k", Context{{"x", 2L}}}});
         VUDContext_copy(VUDContext_getByKey(h, "k", &t.eh), h, &t.eh);
         return Line() << t.error()
                       << VUDContext_getLong(VUDContext_getByKey(h, "x", &t.eh), &t.eh);
       },
       " 2"},
      {"appended without a copy, the data is left none",
       [](Handles& t) {
         HContext h = t.none();
         HContext data = t.holding(Context(3L));
         VUDContext_pushBack(h, data, false, &t.eh);
         return Line() << VUDContext_isNone(data, &t.eh)
                       << VUDContext_getLong(VUDContext_getByIndex(h, 0, &t.eh), &t.eh);
       },
       "true 3"},
      {"a refused append moves nothing",
       [](Handles& t) {
         HContext data = t.holding(Context(3L));
         VUDContext_pushBack(t.holding(Context(1L)), data, false, &t.eh);
         return Line() << t.error() << VUDContext_getLong(data, &t.eh);
       },
       "0x6b8d124a push_back() is not applicable for the called Context 3"},
      {"an array appended to itself gets a copy of what it was",
       [](Handles& t) {
         HContext h = t.array({1, 2});
         VUDContext_pushBack(h, h, true, &t.eh);
         return Line() << t.error() << VUDContext_getLength(h, &t.eh)
                       << VUDContext_getLength(VUDContext_getByIndex(h, 2, &t.eh), &t.eh);
       },
       " 3 2"},
      {"erasing an absent key is no failure",
       [](Handles& t) {
         HContext h = t.holding(Context{{"k", 1L}});
         VUDContext_erase(h, "x", &t.eh);
         return Line() << t.error() << VUDContext_getLength(h, &t.eh);
       },
       " 1"},
      {"erasing from none",
       [](Handles& t) {
         VUDContext_erase(t.none(), "k", &t.eh);
         return t.error();
       },
       "0x0d744c41 erase() is not valid for for the called Context"},
      {"reserving on none makes an empty array",
       [](Handles& t) {
         HContext h = t.none();
         VUDContext_reserve(h, 10, &t.eh);
         return Line() << VUDContext_isArray(h, &t.eh) << VUDContext_getLength(h, &t.eh);
       },
       "true 0"},
      {"reserving on a scalar",
       [](Handles& t) {
         VUDContext_reserve(t.holding(Context(1L)), 10, &t.eh);
         return t.error();
       },
       "0x261b9c3c reserve() is not applicable for the called Context"},
      {"the length of a scalar",
       [](Handles& t) {
         VUDContext_getLength(t.holding(Context(1L)), &t.eh);
         return t.error();
       },
       "0xd45f61aa size() is not applicable for the scalar Context"},
      {"two nones are equal",
       [](Handles& t) { return Line() << VUDContext_compare(t.none(), t.none(), &t.eh); }, "true"},
      {"a long 1 is no double 1.0",
       [](Handles& t) {
         return Line() << VUDContext_compare(t.holding(Context(1L)), t.holding(Context(1.0)),
                                             &t.eh);
       },
       "false"},
      {"objects built in different key orders are equal",
       [](Handles& t) {
         HContext a = t.none();
         HContext b = t.none();
         VUDContext_putLong(VUDContext_getOrInsertByKey(a, "x", &t.eh), 1, &t.eh);
         VUDContext_putStr(VUDContext_getOrInsertByKey(a, "y", &t.eh), "z", &t.eh);
         VUDContext_putStr(VUDContext_getOrInsertByKey(b, "y", &t.eh), "z", &t.eh);
         VUDContext_putLong(VUDContext_getOrInsertByKey(b, "x", &t.eh), 1, &t.eh);
         return Line() << VUDContext_compare(a, b, &t.eh);
       },
       "true"},
      {"a leaf holding a Context reads as that Context",
       [](Handles& t) {
         HContext h = t.none();
         contextOf(h) = Wrapped(Context{{"x", 4L}});
         char** keys = VUDContext_getKeys(h, 1, &t.eh);
         const std::string key = keys[0];
         VUDContext_freePtr(keys[0]);
         VUDContext_freePtr(keys);
         return Line() << VUDContext_isObject(h, &t.eh) << key
                       << VUDContext_getLong(VUDContext_getByKey(h, "x", &t.eh), &t.eh);
       },
       "true x 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.calls(*this), c.expected);
    EXPECT_EQ(error(), "");
  }
}

TEST_F(ContextEntries, AStringWithAZeroByteFromAJsonFileIsCopiedUpToIt) {
  const std::string file =
      writeFile("zero.json",
                engine_testing::Bytes{'"', 'a', 'b', '\\', 'u', '0', '0', '0', '0', 'c', 'd', '"'});
  HContext h = adopt(VUDContext_createFromJsonFile(file.c_str(), &eh));
  ASSERT_EQ(error(), "");
  ASSERT_EQ(VUDContext_getStrSize(h, &eh), 5u);
  char buffer[5];
  VUDContext_getStr(h, buffer, &eh);
  EXPECT_EQ(std::string(buffer, 5), std::string("ab\0cd", 5));
  char* copy = VUDContext_getStr(h, nullptr, &eh);
  EXPECT_STREQ(copy, "ab");
  VUDContext_freePtr(copy);
  EXPECT_EQ(error(), "");
}

TEST_F(ContextEntries, JsonFiles) {
  // Written compactly, non-ASCII unescaped, no line break; read back equal.
  HContext tree = holding(Context{{"b", Context{1L, 2.5, true}}, {"a", "\xc3\xa9t\xc3\xa9"}});
  const std::string file = path("tree.json");
  VUDContext_saveToJsonFile(tree, file.c_str(), &eh);
  ASSERT_EQ(error(), "");
  const auto bytes = readFile(file);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "{\"a\":\"\xc3\xa9t\xc3\xa9\",\"b\":[1,2.5,true]}");
  HContext back = adopt(VUDContext_createFromJsonFile(file.c_str(), &eh));
  EXPECT_TRUE(VUDContext_compare(tree, back, &eh));

  // A tree the writer refuses leaves the file as it was.
  HContext bad = holding(Context{{"s", std::string("\xff")}});
  VUDContext_saveToJsonFile(bad, file.c_str(), &eh);
  EXPECT_EQ(error().rfind("0x5470a78e [json.exception.type_error.316]", 0), 0u);
  EXPECT_EQ(readFile(file), bytes);

  // The file entries' own checks, under their shared wrap code.
  const std::string folder = path("no-folder/tree.json");
  VUDContext_saveToJsonFile(tree, folder.c_str(), &eh);
  EXPECT_EQ(error(), "0x5470a78e Assertion 'json_file.is_open()' failed (cant open " + folder +
                         " ), error code: 0x88190874.");
  EXPECT_EQ(VUDContext_createFromJsonFile(writeFile("bad.json", {'{', '1'}).c_str(), &eh), nullptr);
  EXPECT_EQ(error().rfind("0x5470a78e [json.exception.parse_error.101]", 0), 0u);
  HContext empty = adopt(VUDContext_createFromJsonFile(writeFile("empty.json", {}).c_str(), &eh));
  EXPECT_TRUE(VUDContext_isNone(empty, &eh));
  EXPECT_EQ(error(), "");

  // A folder is no document, not an empty one.
  const std::string here = path("");
  EXPECT_EQ(VUDContext_createFromJsonFile(here.c_str(), &eh), nullptr);
  EXPECT_EQ(error(), "0x5470a78e Assertion '!folder' failed (cant read " + here + ": it is a folder ), error code: 0x2aeb383c.");

  // A write that fails after the file opened, as on a full disk, is
  // reported: the caller must not believe the tree saved.
  if (std::filesystem::exists("/dev/full")) {
    VUDContext_saveToJsonFile(tree, "/dev/full", &eh);
    EXPECT_EQ(error(), "0x5470a78e Error 'cant write /dev/full: " + std::string(std::strerror(ENOSPC)) +
                           "', error code: 0x35a555d8.");
  }
}

// ---- the frame

TEST_F(ContextEntries, AFailingCallOfEveryEntryGivesItsWrapCode) {
  // create, destroy, clear and the put entries of numbers cannot fail;
  // putDataPtr and allocDataPtr only when the allocator does.
  struct Case {
    const char* entry;
    uint32_t wrap_code;
    std::function<bool(Handles&)> fails;  // true when the failure value came back
    std::string text;
  };
  const std::string nowhere = path("no-folder/x.json");
  const Case cases[] = {
      {"copy", 0x06e0b1ce,
       [](Handles& t) {
         VUDContext_copy(t.holding(CopyRefused()), t.none(), &t.eh);
         return true;
       },
       "no copies"},
      {"compare", 0xe9917e95,
       [](Handles& t) { return !VUDContext_compare(t.unmakeable(), t.none(), &t.eh); }, "not made"},
      {"empty", 0x1b8c0081, [](Handles& t) { return !VUDContext_empty(t.unmakeable(), &t.eh); },
       "not made"},
      {"getLength", 0xd45f61aa,
       [](Handles& t) { return VUDContext_getLength(t.holding(Context(1L)), &t.eh) == 0; },
       "size() is not applicable for the scalar Context"},
      {"reserve", 0x261b9c3c,
       [](Handles& t) {
         VUDContext_reserve(t.holding(Context(1L)), 1, &t.eh);
         return true;
       },
       "reserve() is not applicable for the called Context"},
      {"getKeys", 0xd48f61aa,
       [](Handles& t) { return VUDContext_getKeys(t.none(), 0, &t.eh) == nullptr; },
       "kvbegin() is not applicable for the called Context"},
      {"getByKey", 0xb2a4ab43,
       [](Handles& t) { return VUDContext_getByKey(t.none(), "k", &t.eh) == nullptr; },
       "Context has no item k"},
      {"getOrInsertByKey", 0xcb1ec66f,
       [](Handles& t) {
         return VUDContext_getOrInsertByKey(t.holding(Context(1L)), "k", &t.eh) == nullptr;
       },
       "Context has no item k"},
      {"contains", 0xcab1f006,
       [](Handles& t) { return !VUDContext_contains(t.holding(Context(1L)), "k", &t.eh); },
       "contains() is not applicable for the called Context"},
      {"erase", 0x0d744c41,
       [](Handles& t) {
         VUDContext_erase(t.holding(Context(1L)), "k", &t.eh);
         return true;
       },
       "erase() is not valid for for the called Context"},
      {"getByIndex", 0x6ba98764,
       [](Handles& t) {
         return VUDContext_getByIndex(t.holding(Context(1L)), 0, &t.eh) == nullptr;
       },
       "Context has no index 0"},
      {"pushBack", 0x6b8d124a,
       [](Handles& t) {
         VUDContext_pushBack(t.holding(Context{{"k", 1L}}), t.none(), true, &t.eh);
         return true;
       },
       "push_back() is not applicable for the called Context"},
      {"putStr", 0xaa600d43,
       [](Handles& t) {
         const std::string text(70000, 'x');
         VUDContext_putStr(t.none(), text.c_str(), &t.eh);
         return true;
       },
       "arg is not null terminated c-string or longer then MAX_STR_SIZE"},
      {"getStr", 0x9097d24a,
       [](Handles& t) {
         char buffer[4];
         return VUDContext_getStr(t.holding(Context(1L)), buffer, &t.eh) == buffer;
       },
       std::string("Context type mismatch: ") + typeid(std::string).name() + " was requested"},
      {"getStrSize", 0x8fc91369,
       [](Handles& t) { return VUDContext_getStrSize(t.holding(Context(1L)), &t.eh) == 0; },
       std::string("Context type mismatch: ") + typeid(std::string).name() + " was requested"},
      {"getLong", 0x2353ead7,
       [](Handles& t) { return VUDContext_getLong(t.holding(Context(true)), &t.eh) == 0; },
       "Context type mismatch: l was requested"},
      {"getUnsignedLong", 0x2353ead8,
       [](Handles& t) { return VUDContext_getUnsignedLong(t.holding(Context(1L)), &t.eh) == 0; },
       "Context type mismatch: m was requested"},
      {"getDouble", 0xd4fbd56c,
       [](Handles& t) { return VUDContext_getDouble(t.holding(Context(1L)), &t.eh) == 0.0; },
       "Context type mismatch: d was requested"},
      {"getBool", 0xfe8d07c6,
       [](Handles& t) { return !VUDContext_getBool(t.holding(Context(1L)), &t.eh); },
       "Context type mismatch: b was requested"},
      {"isNone", 0x96fac41a, [](Handles& t) { return !VUDContext_isNone(t.unmakeable(), &t.eh); },
       "not made"},
      {"isArray", 0x96fac41b, [](Handles& t) { return !VUDContext_isArray(t.unmakeable(), &t.eh); },
       "not made"},
      {"isObject", 0x96fac41c,
       [](Handles& t) { return !VUDContext_isObject(t.unmakeable(), &t.eh); }, "not made"},
      {"isBool", 0x96fac42c, [](Handles& t) { return !VUDContext_isBool(t.unmakeable(), &t.eh); },
       "not made"},
      {"isLong", 0x96fac43c, [](Handles& t) { return !VUDContext_isLong(t.unmakeable(), &t.eh); },
       "not made"},
      {"isUnsignedLong", 0x96fac43d,
       [](Handles& t) { return !VUDContext_isUnsignedLong(t.unmakeable(), &t.eh); }, "not made"},
      {"isDouble", 0x96fac44c,
       [](Handles& t) { return !VUDContext_isDouble(t.unmakeable(), &t.eh); }, "not made"},
      {"isString", 0x96fac45c,
       [](Handles& t) { return !VUDContext_isString(t.unmakeable(), &t.eh); }, "not made"},
      {"isDataPtr", 0x96fac46c,
       [](Handles& t) { return !VUDContext_isDataPtr(t.unmakeable(), &t.eh); }, "not made"},
      {"createFromJsonFile", 0x5470a78e,
       [&nowhere](Handles& t) {
         return VUDContext_createFromJsonFile(nowhere.c_str(), &t.eh) == nullptr;
       },
       "Assertion 'json_file.is_open()' failed (cant open " + nowhere +
           " ), error code: 0x5e6f5bbb."},
      {"saveToJsonFile", 0x5470a78e,
       [&nowhere](Handles& t) {
         VUDContext_saveToJsonFile(t.none(), nowhere.c_str(), &t.eh);
         return true;
       },
       "Assertion 'json_file.is_open()' failed (cant open " + nowhere +
           " ), error code: 0x88190874."},
      {"putConstDataPtr", 0x4c551e44,
       [](Handles& t) {
         const unsigned char byte = 1;
         return VUDContext_putConstDataPtr(t.none(), &byte, 0, &t.eh) == nullptr;
       },
       "const data should be copied but copy size is zero"},
      {"getDataPtr", 0x51228370,
       [](Handles& t) { return VUDContext_getDataPtr(t.holding(Context(1L)), &t.eh) == nullptr; },
       "Context type mismatch: St10shared_ptrIhE was requested"},
      {"createFromEncodedImage", 0x56234802,
       [](Handles& t) {
         const unsigned char byte = 0;
         return VUDContext_createFromEncodedImage(&byte, 0, &t.eh) == nullptr;
       },
       "Assertion 'data_size > 0' failed (Context::createFromEncodedImage: got wrong data size ), "
       "error code: 0xf5734ba8."},
      {"createFromFrame", 0x56234803,
       [](Handles& t) { return VUDContext_createFromFrame(nullptr, 2, 2, 1, 0, &t.eh) == nullptr; },
       "Assertion 'data != nullptr' failed (Context::createFromFrame: got NULL data pointer ), "
       "error code: 0xe4f58949."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_TRUE(c.fails(*this)) << "not the failure value";
    ASSERT_NE(eh, nullptr);
    EXPECT_EQ(VUDException_getErrorCode(eh), c.wrap_code);
    EXPECT_EQ(VUDException_getMessage(eh), c.text + suffixOf(c.wrap_code));
    EXPECT_EQ(eh->reserved, 0u);
    VUDException_deleteException(eh);
    eh = nullptr;
  }
}

TEST_F(ContextEntries, TheSuffixWritesLeadingZeros) {
  VUDContext_erase(none(), "k", &eh);
  EXPECT_EQ(error(), "0x0d744c41 erase() is not valid for for the called Context");
  VUDContext_copy(holding(CopyRefused()), none(), &eh);
  ASSERT_NE(eh, nullptr);
  EXPECT_STREQ(VUDException_getMessage(eh),
               "no copies wrap code: 0x06e0b1ce. sdk version: 3.22.2.");
}

TEST_F(ContextEntries, ASuccessClearsAStaleHandleAndANullOutParameterIsRaised) {
  HContext h = holding(Context{{"k", 1L}});
  VUDException* stale = newErrorHandle(1, "stale");
  eh = stale;
  EXPECT_EQ(VUDContext_getLength(h, &eh), 1u);
  EXPECT_EQ(eh, nullptr);
  VUDException_deleteException(stale);

  struct Case {
    const char* entry;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"putLong", [h] { VUDContext_putLong(h, 5, nullptr); }},
      {"getOrInsertByKey", [h] { VUDContext_getOrInsertByKey(h, "x", nullptr); }},
      {"erase", [h] { VUDContext_erase(h, "k", nullptr); }},
      {"clear", [h] { VUDContext_clear(h, nullptr); }},
      {"getLong", [h] { VUDContext_getLong(h, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    try {
      c.call();
      ADD_FAILURE() << "nothing raised";
    } catch (const utils::rassert::Error& e) {
      EXPECT_EQ(e.code, 0xf5c088dbu);
      EXPECT_STREQ(e.what(), "Assertion 'eh' failed, error code: 0xf5c088db.");
    }
    EXPECT_TRUE(contextOf(h) == (Context{{"k", 1L}}));
  }
}

TEST_F(ContextEntries, CloneHasAFrameOfItsOwn) {
  HContext h = holding(Context{{"k", 1L}});
  VUDException* stale = newErrorHandle(1, "stale");
  eh = stale;
  HContext copy = adopt(VUDContext_clone(h, &eh));
  EXPECT_EQ(eh, stale) << "a success leaves *eh as it was";
  VUDException_deleteException(stale);
  eh = nullptr;
  EXPECT_TRUE(contextOf(copy) == contextOf(h));
  EXPECT_NE(&contextOf(copy), &contextOf(h));

  HContext refused = holding(CopyRefused());
  EXPECT_EQ(VUDContext_clone(refused, &eh), nullptr);
  ASSERT_NE(eh, nullptr);
  EXPECT_EQ(VUDException_getErrorCode(eh), 0xf52416f4u);
  EXPECT_STREQ(VUDException_getMessage(eh), "no copies");
  VUDException_deleteException(eh);
  eh = nullptr;
  try {
    VUDContext_clone(refused, nullptr);
    ADD_FAILURE() << "nothing raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no copies");
  }
}

TEST_F(ContextEntries, NullHandlesAreRefusedUnderTheEntrysCode) {
  EXPECT_EQ(VUDContext_getLength(nullptr, &eh), 0u);
  EXPECT_EQ(error(), "0xd45f61aa null context handle");
  VUDContext_copy(none(), nullptr, &eh);
  EXPECT_EQ(error(), "0x06e0b1ce null context handle");
  EXPECT_EQ(VUDContext_getByKey(nullptr, "k", &eh), nullptr);
  EXPECT_NE(error(), "");
  // Like free(), destroying nothing is no failure.
  VUDContext_destroy(nullptr, &eh);
  EXPECT_EQ(error(), "");
}

TEST(VudException, NullHandlesAndHandlesWithoutAnError) {
  for (VUDException* e : {static_cast<VUDException*>(nullptr), new VUDException{nullptr, 0}}) {
    SCOPED_TRACE(e == nullptr ? "null" : "no error object");
    try {
      VUDException_getMessage(e);
      ADD_FAILURE() << "nothing raised";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "nullptr error handler");
    }
    try {
      VUDException_getErrorCode(e);
      ADD_FAILURE() << "nothing raised";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "nullptr error handler");
    }
    // Null is nothing to do; a handle without an object is freed alone.
    VUDException_deleteException(e);
  }
}

}  // namespace
}  // namespace vud::capi
