// Checks of what a test action throws: the exact exception type and text.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

namespace vud::testing {

// Runs `action` and checks that it throws exactly an E (not a class derived
// from it) whose what() is `text`.
template <typename E>
void expectThrowText(const std::function<void()>& action, const std::string& text) {
  try {
    action();
    ADD_FAILURE() << "nothing thrown, expected: " << text;
  } catch (const std::exception& e) {
    EXPECT_EQ(typeid(e), typeid(E)) << "thrown " << typeid(e).name() << ": " << e.what();
    EXPECT_EQ(std::string(e.what()), text);
  }
}

// The text of the std::runtime_error (or derived) that `action` throws; ""
// when it throws none.
inline std::string runtimeErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace vud::testing
