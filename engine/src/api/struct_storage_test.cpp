#include "api/struct_storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "vud/utils/rassert.h"

namespace deze::facerec {
namespace {

std::string rangeText(const char* code) {
  return std::string(
             "Assertion 'field_id >= 0 && field_id < deze::StructStorageFields::max_fields_count' "
             "failed, error code: ") +
         code + ".";
}

TEST(StructStorage, ReadsTheFirstAndLastSlotAsEachOperationsType) {
  const int first = 1, last = 2;
  StructStorage::Slots slots{};
  slots[0].integer = INT64_MIN;
  slots[46].integer = INT64_MAX;
  const StructStorage integers(slots);
  EXPECT_EQ(integers.getInt64(0), INT64_MIN);
  EXPECT_EQ(integers.getInt64(46), INT64_MAX);

  slots[0].real = -0.375;
  slots[46].real = 1e300;
  const StructStorage reals(slots);
  EXPECT_EQ(reals.getDouble(0), -0.375);
  EXPECT_EQ(reals.getDouble(46), 1e300);

  slots[0].pointer = &first;
  slots[46].pointer = &last;
  const StructStorage pointers(slots);
  EXPECT_EQ(pointers.getPointer(0), &first);
  EXPECT_EQ(pointers.getPointer(46), &last);

  const StructStorage fresh;
  EXPECT_EQ(fresh.getInt64(17), 0);
  EXPECT_EQ(fresh.getPointer(46), nullptr);
}

TEST(StructStorage, ASlotIsReadWithoutConversion) {
  StructStorage::Slots slots{};
  slots[6].real = 0.375;
  const StructStorage record(slots);
  // 0.375 = 1.5 * 2^-2: sign 0, exponent 1021 (0x3fd), fraction 0x8000000000000.
  EXPECT_EQ(record.getInt64(6), int64_t{0x3fd8000000000000});
  EXPECT_EQ(record.getDouble(6), 0.375);
}

TEST(StructStorage, ASlotOutsideTheRecordFailsWithTheOperationsOwnCheck) {
  const StructStorage record;
  struct Read {
    const char* op;
    std::function<void(int)> read;
    uint32_t code;
    const char* code_text;
  };
  const Read reads[] = {
      {"getInt64", [&](int f) { record.getInt64(f); }, 0x9fd23aa9, "0x9fd23aa9"},
      {"getDouble", [&](int f) { record.getDouble(f); }, 0xd56d796e, "0xd56d796e"},
      {"getPointer", [&](int f) { record.getPointer(f); }, 0x3a8aee5f, "0x3a8aee5f"},
  };
  for (const auto& r : reads) {
    for (const int field : {47, -1, INT32_MIN}) {
      SCOPED_TRACE(std::string(r.op) + " " + std::to_string(field));
      try {
        r.read(field);
        ADD_FAILURE() << "nothing thrown";
      } catch (const vud::utils::rassert::Error& e) {
        EXPECT_EQ(e.code, r.code);
        EXPECT_EQ(e.what(), rangeText(r.code_text));
      }
    }
  }
}

}  // namespace
}  // namespace deze::facerec
