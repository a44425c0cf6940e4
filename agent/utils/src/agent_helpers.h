// Free helpers shared by the agent's handlers: process uptime, exception
// text, URL query strings, recogniser names and a file-opening probe.
// Stateless apart from the start time point; callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

namespace vud::data::context::v2 {
class Context;
}

// The steady clock's reading while static data was initialised, before main.
extern const std::chrono::steady_clock::time_point STATIC_INIT_TIMESTAMP;

// Milliseconds from `from` to now, truncated toward zero.
int64_t millisecondsFrom(std::chrono::steady_clock::time_point from);

// One line per level, "exception: " + what(), indented by the nesting depth;
// an inner exception that is not a std::exception reads "%UNKNOWN%".
std::string formatException(const std::exception& e, int depth = 0);

// "a=1&b=x=y&c" gives a map of string members a="1", b="x=y", c="". Keys
// and values are percent-decoded, "+" read as a space (as browsers send
// them: "stream_id=Eingang%20S%C3%BCd"); nothing is trimmed; a repeated key
// keeps its last value.
vud::data::context::v2::Context queryStringToContext(const std::string& query);

// "template9v30" gives "method9v30_recognizer.xml". Throws std::out_of_range
// for a name shorter than "template", and std::invalid_argument for a method
// code that would make the file name a path.
std::string templateNameToMethodRecognizerFilename(const std::string& templateName);

// "Method_9.30" gives "template9v30". Throws std::out_of_range for a name
// shorter than "Method_" or without "." after it.
std::string recognizerMethodNameToTemplateName(const std::string& methodName);

// Writes to std::clog whether the file opens through Qt with a local-8-bit
// name, through Qt with a UTF-8 name, and through std::ifstream (1 or 0).
void openFileExperiment(std::string& path);
