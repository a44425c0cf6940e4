// Whole-file reading and writing and JSON text through Qt, for settings
// documents and HTTP answers. Stateless; callable from any thread. A failed
// read shows only as an empty result: callers treat a missing document and an
// empty one alike.
#pragma once

#include <string>

class QJsonObject;

namespace QJsonFunctions {

// The file's bytes, read in text mode; empty when it cannot be opened.
std::string getFileContents(const std::string& path);

// Replaces the file's content with `text` (creates it when missing) so that a
// reader or a restart sees the old text or the new one, never a part
// (utils::filesystem::replaceFileContents). Throws std::system_error naming
// the path when it cannot be written; the old text then stays.
void setFileContents(const std::string& path, const std::string& text);

// The object as indented JSON, UTF-8.
std::string qjson2string(const QJsonObject& object);

}  // namespace QJsonFunctions
