// Calls of the exported interface (capi/vud_c_api.h) the way a C caller
// makes them: owned handles the fixture releases, the error out-parameter,
// and the outcome of calls as one comparable line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "capi/exported_frame.h"
#include "capi/vud_c_api.h"
#include "engine_test_files.h"
#include "vud/data/context.h"
#include "vud/utils/rassert.h"

namespace engine_testing {

using vud::capi::Context;
using vud::capi::contextOf;

// The wrap suffix every message of an entry with wrap code `code` ends with.
inline std::string suffixOf(uint32_t code) {
  return " wrap code: " + vud::utils::rassert::codeText(code) + ". sdk version: 3.22.2.";
}

// Values and errors in call order, as one line: bools as true/false.
class Line {
 public:
  template <typename V>
  Line& operator<<(const V& value) {
    text_ += gap_;
    gap_ = " ";
    if constexpr (std::is_same_v<V, bool>) {
      text_ += value ? "true" : "false";
    } else {
      std::ostringstream out;
      out << value;
      text_ += out.str();
    }
    return *this;
  }
  operator std::string() const { return text_; }  // NOLINT: implicit by design

 private:
  std::string text_;
  const char* gap_ = "";
};

// Owned handles released at the end, and the error out-parameter; public,
// for the tables of calls.
class Handles : public TempDirTest {
 public:
  void TearDown() override {
    for (HContext h : owned_) {
      VUDException* e = nullptr;
      VUDContext_destroy(h, &e);
      EXPECT_EQ(e, nullptr);
    }
    VUDException_deleteException(eh);
    TempDirTest::TearDown();
  }

  HContext adopt(HContext h) {
    owned_.push_back(h);
    return h;
  }
  HContext none() {
    VUDException* e = nullptr;
    return adopt(VUDContext_create(&e));
  }
  HContext holding(Context value) {
    HContext h = none();
    contextOf(h) = std::move(value);
    return h;
  }
  HContext array(std::initializer_list<long> values) {
    HContext h = none();
    for (long v : values) contextOf(h).push_back(v);
    return h;
  }
  // A lazy leaf whose value cannot be made: every read of it fails.
  HContext unmakeable() {
    return holding(Context::makeLazy<long>([]() -> long { throw std::runtime_error("not made"); }));
  }

  // The error of the last call, released: "0x........ text", the wrap
  // suffix checked and cut off; "" when there is none.
  std::string error() {
    if (eh == nullptr) return "";
    const uint32_t code = VUDException_getErrorCode(eh);
    std::string text = VUDException_getMessage(eh);
    VUDException_deleteException(eh);
    eh = nullptr;
    const std::string suffix = suffixOf(code);
    if (text.size() >= suffix.size() &&
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
      text.resize(text.size() - suffix.size());
    else
      text += " [without the wrap suffix]";
    return vud::utils::rassert::codeText(code) + " " + text;
  }

  VUDException* eh = nullptr;
  std::vector<HContext> owned_;
};

}  // namespace engine_testing
