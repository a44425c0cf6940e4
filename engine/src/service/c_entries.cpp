// The entries of the engine's C interface: one static function per built row
// of deze/c_entries.h, named "__" + build tag + "_facerec_v3_" + the entry's
// name, each a call to the implementation function of the same name in the
// entries' frame (a null handle comes back as an error naming the entry).
// They are internal to the program: the wrapper's table is filled with their
// addresses (fillEntryTable), nothing looks them up by name.
#include "deze/c_entries.h"
#include "deze/dll_handle.h"
#include "service/entry_frame.h"
#include "service/implementer.h"

#ifndef DEZE_BUILD_TAG
#error "DEZE_BUILD_TAG (the first 32 hexadecimal digits of the entry list's SHA-256) is not set"
#endif

using deze::facerec::capi::Implementer;
using deze::import::FloatsFunc;
using deze::import::MatchFoundFunc;
using deze::import::ReadFunc;
using deze::import::SamplesFunc;
using deze::import::StiPersonOutdatedFunc;
using deze::import::TrackingFunc;
using deze::import::WriteFunc;

// "(T1, ..., Tn)" -> "(T1 a1, ..., Tn an)" and "(a1, ..., an)".
#define DEZE_COUNT_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, \
                    _18, _19, _20, _21, _22, _23, _24, n, ...)                                  \
  n
#define DEZE_COUNT(...)                                                                            \
  DEZE_COUNT_(__VA_ARGS__, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, \
              5, 4, 3, 2, 1)
#define DEZE_CAT_(a, b) a##b
#define DEZE_CAT(a, b) DEZE_CAT_(a, b)
#define DEZE_NAMED(...) (DEZE_CAT(DEZE_NAMED_, DEZE_COUNT(__VA_ARGS__))(__VA_ARGS__))
#define DEZE_ARGS(...) (DEZE_CAT(DEZE_ARGS_, DEZE_COUNT(__VA_ARGS__)))
#define DEZE_NAMED_1(t) t a1
#define DEZE_NAMED_2(t, ...) t a2, DEZE_NAMED_1(__VA_ARGS__)
#define DEZE_NAMED_3(t, ...) t a3, DEZE_NAMED_2(__VA_ARGS__)
#define DEZE_NAMED_4(t, ...) t a4, DEZE_NAMED_3(__VA_ARGS__)
#define DEZE_NAMED_5(t, ...) t a5, DEZE_NAMED_4(__VA_ARGS__)
#define DEZE_NAMED_6(t, ...) t a6, DEZE_NAMED_5(__VA_ARGS__)
#define DEZE_NAMED_7(t, ...) t a7, DEZE_NAMED_6(__VA_ARGS__)
#define DEZE_NAMED_8(t, ...) t a8, DEZE_NAMED_7(__VA_ARGS__)
#define DEZE_NAMED_9(t, ...) t a9, DEZE_NAMED_8(__VA_ARGS__)
#define DEZE_NAMED_10(t, ...) t a10, DEZE_NAMED_9(__VA_ARGS__)
#define DEZE_NAMED_11(t, ...) t a11, DEZE_NAMED_10(__VA_ARGS__)
#define DEZE_NAMED_12(t, ...) t a12, DEZE_NAMED_11(__VA_ARGS__)
#define DEZE_NAMED_13(t, ...) t a13, DEZE_NAMED_12(__VA_ARGS__)
#define DEZE_NAMED_14(t, ...) t a14, DEZE_NAMED_13(__VA_ARGS__)
#define DEZE_NAMED_15(t, ...) t a15, DEZE_NAMED_14(__VA_ARGS__)
#define DEZE_NAMED_16(t, ...) t a16, DEZE_NAMED_15(__VA_ARGS__)
#define DEZE_NAMED_17(t, ...) t a17, DEZE_NAMED_16(__VA_ARGS__)
#define DEZE_NAMED_18(t, ...) t a18, DEZE_NAMED_17(__VA_ARGS__)
#define DEZE_NAMED_19(t, ...) t a19, DEZE_NAMED_18(__VA_ARGS__)
#define DEZE_NAMED_20(t, ...) t a20, DEZE_NAMED_19(__VA_ARGS__)
#define DEZE_NAMED_21(t, ...) t a21, DEZE_NAMED_20(__VA_ARGS__)
#define DEZE_NAMED_22(t, ...) t a22, DEZE_NAMED_21(__VA_ARGS__)
#define DEZE_NAMED_23(t, ...) t a23, DEZE_NAMED_22(__VA_ARGS__)
#define DEZE_NAMED_24(t, ...) t a24, DEZE_NAMED_23(__VA_ARGS__)
#define DEZE_ARGS_1 a1
#define DEZE_ARGS_2 a2, DEZE_ARGS_1
#define DEZE_ARGS_3 a3, DEZE_ARGS_2
#define DEZE_ARGS_4 a4, DEZE_ARGS_3
#define DEZE_ARGS_5 a5, DEZE_ARGS_4
#define DEZE_ARGS_6 a6, DEZE_ARGS_5
#define DEZE_ARGS_7 a7, DEZE_ARGS_6
#define DEZE_ARGS_8 a8, DEZE_ARGS_7
#define DEZE_ARGS_9 a9, DEZE_ARGS_8
#define DEZE_ARGS_10 a10, DEZE_ARGS_9
#define DEZE_ARGS_11 a11, DEZE_ARGS_10
#define DEZE_ARGS_12 a12, DEZE_ARGS_11
#define DEZE_ARGS_13 a13, DEZE_ARGS_12
#define DEZE_ARGS_14 a14, DEZE_ARGS_13
#define DEZE_ARGS_15 a15, DEZE_ARGS_14
#define DEZE_ARGS_16 a16, DEZE_ARGS_15
#define DEZE_ARGS_17 a17, DEZE_ARGS_16
#define DEZE_ARGS_18 a18, DEZE_ARGS_17
#define DEZE_ARGS_19 a19, DEZE_ARGS_18
#define DEZE_ARGS_20 a20, DEZE_ARGS_19
#define DEZE_ARGS_21 a21, DEZE_ARGS_20
#define DEZE_ARGS_22 a22, DEZE_ARGS_21
#define DEZE_ARGS_23 a23, DEZE_ARGS_22
#define DEZE_ARGS_24 a24, DEZE_ARGS_23

#define DEZE_ENTRY_NAME_(tag, name) __##tag##_facerec_v3_##name
#define DEZE_ENTRY_NAME(tag, name) DEZE_ENTRY_NAME_(tag, name)

#define DEZE_STR_(x) #x
#define DEZE_STR(x) DEZE_STR_(x)

// The symbol is the plain name (no C++ mangling); `static` keeps it out of
// the program's dynamic symbol table.
#define DEZE_ENTRY(name, result, params)                                                        \
  static result DEZE_ENTRY_NAME(DEZE_BUILD_TAG, name)                                           \
  DEZE_NAMED params __asm__(DEZE_STR(DEZE_ENTRY_NAME(DEZE_BUILD_TAG, name)));                   \
  static result DEZE_ENTRY_NAME(DEZE_BUILD_TAG, name)                                           \
  DEZE_NAMED params {                                                                           \
    return deze::facerec::capi::frame::Entry<decltype(&Implementer::name), &Implementer::name>{ \
        #name} DEZE_ARGS params;                                                                \
  }
#define DEZE_NO_ENTRY(name, result, params)

// clang-format off
DEZE_C_ENTRIES(DEZE_ENTRY, DEZE_NO_ENTRY)
// clang-format on

namespace deze::import {

void fillEntryTable(DllHandle& table) {
#define DEZE_FILL(name, result, params) table.name = &DEZE_ENTRY_NAME(DEZE_BUILD_TAG, name);
  DEZE_C_ENTRIES(DEZE_FILL, DEZE_NO_ENTRY)
#undef DEZE_FILL
}

}  // namespace deze::import
