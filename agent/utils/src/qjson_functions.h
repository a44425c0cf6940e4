// Whole-file reading and writing and JSON text through Qt, for settings
// documents and HTTP answers. Stateless; callable from any thread. Failures
// show only as an empty result: callers treat a missing document and an empty
// one alike.
#pragma once

#include <string>

class QJsonObject;

namespace QJsonFunctions {

// The file's bytes, read in text mode; empty when it cannot be opened.
std::string getFileContents(const std::string& path);

// Creates or truncates the file and writes `text`. Reports nothing.
void setFileContents(const std::string& path, const std::string& text);

// The object as indented JSON, UTF-8.
std::string qjson2string(const QJsonObject& object);

}  // namespace QJsonFunctions
