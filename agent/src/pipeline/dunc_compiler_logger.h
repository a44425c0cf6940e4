// The pipeline compiler's report lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// The compiler's report: one line per finding, "L", "W" or "E", the time in
// UTC between brackets, then the message:
//   "W[2024-05-01T10:00:00.123000+00:00]: Presets nesting too deep"
// The prefix before the message is always kPrefixLength characters, which the
// settings store strips before logging the line under its own name.
// Owned by one compiler; called only from the thread running the compile.
class DUNCCompilerLogger {
 public:
  // Receives each finished line; an empty sink drops the lines.
  using Sink = std::function<void(std::string)>;

  static constexpr std::size_t kPrefixLength = 37;

  DUNCCompilerLogger() = default;
  explicit DUNCCompilerLogger(Sink sink);
  virtual ~DUNCCompilerLogger();

  virtual void log(std::string message) const;
  virtual void warn(std::string message) const;
  virtual void error(std::string message) const;

 private:
  void write(char letter, std::string message) const;

  Sink _sink;
};
