#include "pipeline/dunc_compiler_logger.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "vud/utils/timestamp.h"

DUNCCompilerLogger::DUNCCompilerLogger(Sink sink) : _sink(std::move(sink)) {}

DUNCCompilerLogger::~DUNCCompilerLogger() = default;

void DUNCCompilerLogger::log(std::string message) const { write('L', std::move(message)); }

void DUNCCompilerLogger::warn(std::string message) const { write('W', std::move(message)); }

void DUNCCompilerLogger::error(std::string message) const { write('E', std::move(message)); }

void DUNCCompilerLogger::write(char letter, std::string message) const {
  if (!_sink) return;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::string line(1, letter);
  line.reserve(kPrefixLength + message.size());
  line += '[';
  line +=
      vud::utils::timestamp::timestamp_to_iso_8601(static_cast<std::uint64_t>(now.count()), true);
  line += "]: ";
  line += message;
  _sink(std::move(line));
}
