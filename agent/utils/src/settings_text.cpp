#include "settings_text.h"

#include <nlohmann/json.hpp>

#include "vud/data/json_serializer.h"

namespace settings_text {

using Context = vud::data::context::v2::Context;

namespace {

// Records where the parser stopped; builds nothing.
class FaultFinder : public nlohmann::json::json_sax_t {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    at = position;
    failed = true;
    return false;
  }

  std::size_t at = 0;
  bool failed = false;
};

}  // namespace

Context parseSettingsText(const std::string& text, const std::string& what) {
  try {
    return vud::data::JSONSerializer::deserialize(text);
  } catch (const std::exception&) {
    // The parser's text quotes what it read last: only the place is told.
  }
  const std::size_t nul = text.find('\0');
  FaultFinder finder;
  try {
    nlohmann::json::sax_parse(nul == std::string::npos ? text : text.substr(0, nul), &finder,
                              nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    finder.failed = true;
  }
  if (finder.failed) {
    // The parser counts the byte after the fault.
    const std::size_t at = finder.at > 0 ? finder.at - 1 : 0;
    throw SettingsRefusal(what + ": not valid JSON (error at byte " + std::to_string(at) + ")");
  }
  if (nul != std::string::npos) {
    throw SettingsRefusal(what + ": not valid JSON (a NUL byte at byte " + std::to_string(nul) +
                          ")");
  }
  throw SettingsRefusal(what + ": not valid JSON (nested deeper than " +
                        std::to_string(vud::data::JSONSerializer::kMaxDepth) + " levels)");
}

}  // namespace settings_text
