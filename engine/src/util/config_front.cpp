#include "util/config_front.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include <expat.h>
#include <yaml.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "util/overridden_config.h"
#include "util/sdk_dir.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

constexpr char kNotConfiguration[] = "not a configuration file";
// Far above any configuration; a path to a video or a disk image is not
// read whole.
constexpr size_t kMaxConfigBytes = size_t{64} << 20;

// The whole file into `bytes`; empty when it was read, else why not: the
// system's description (asked before OpenCV, which says nothing of the
// reason and logs its own complaint) or, past the size limit, no
// configuration file.
std::string readWhole(const std::string& path, std::string& bytes) {
  errno = 0;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return std::strerror(errno);
  char chunk[1 << 16];
  size_t got = 0;
  while (bytes.size() <= kMaxConfigBytes && (got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    bytes.append(chunk, got);
  }
  const int error = std::ferror(in) != 0 ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(in);
  if (error != 0) return std::strerror(error);
  return bytes.size() > kMaxConfigBytes ? kNotConfiguration : "";
}

// Far above any configuration (a few levels deep): OpenCV's readers recurse
// once a level, and a file nested deep enough overflows the stack.
constexpr int kMaxDepth = 64;

bool startsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

struct XmlDepth {
  XML_Parser parser;
  int depth = 0;
};

void XMLCALL enterElement(void* data, const XML_Char*, const XML_Char**) {
  auto* state = static_cast<XmlDepth*>(data);
  if (++state->depth > kMaxDepth) XML_StopParser(state->parser, XML_FALSE);
}

void XMLCALL leaveElement(void* data, const XML_Char*) { --static_cast<XmlDepth*>(data)->depth; }

bool screenedXml(std::string_view text) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) throw std::bad_alloc();
  XmlDepth state{parser};
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, enterElement, leaveElement);
  // Expat takes an int length: long texts go in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  bool well_formed = true;
  do {
    const std::string_view piece = text.substr(0, kPiece);
    text.remove_prefix(piece.size());
    well_formed = XML_Parse(parser, piece.data(), static_cast<int>(piece.size()),
                            text.empty() ? XML_TRUE : XML_FALSE) == XML_STATUS_OK;
  } while (well_formed && !text.empty());
  XML_ParserFree(parser);
  return well_formed;
}

// OpenCV's YAML reader takes the end of the top-level map for the end of a
// document and, unless the file ends there, steps three characters on to
// the next one's "---"; a '-' there that does not begin "---" turns it in
// its loop for ever. Its map ends early at a line that begins with "..." or
// at a key it reads otherwise than a YAML parser does (a flow collection,
// a quoted text), and a top-level map indented or not a map at all ends
// where the indentation drops. So only the part of YAML that OpenCV writes
// goes on: its "%YAML:1.x" line, then one document whose top level is a
// block map at the left margin, keys as OpenCV writes them (a letter or
// '_', then letters, digits, '_', '-' and spaces), "---" and "..." only as
// markers alone on their lines, no anchors or aliases (OpenCV has none, and
// they multiply a small file), no tags but OpenCV's "!!name" ones (no
// "!!binary", whose base64 reader is no configuration's) and no depth past
// the bound.
constexpr char kYamlTagPrefix[] = "tag:yaml.org,2002:";

bool yamlHeader(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!startsWith(line, "%YAML:1.") && !startsWith(line, "%YAML 1.")) return false;
  line.remove_prefix(8);
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits == 0) return false;
  return line.find_first_not_of(' ', digits) == std::string_view::npos;
}

bool yamlLinesKept(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A lone carriage return ends a line for the YAML parser, not for OpenCV.
    if (line.find('\r') != std::string_view::npos) return false;
    if (startsWith(line, "---") || startsWith(line, "...")) {
      const size_t after = line.find_first_not_of(' ', 3);
      if (after == 3 || (after != std::string_view::npos && line[after] != '#')) return false;
    }
  }
  return true;
}

bool yamlKey(const yaml_event_t& event) {
  if (event.type != YAML_SCALAR_EVENT) return false;
  const auto& scalar = event.data.scalar;
  if (scalar.style != YAML_PLAIN_SCALAR_STYLE || scalar.tag != nullptr || scalar.length == 0)
    return false;
  const std::string_view key(reinterpret_cast<const char*>(scalar.value), scalar.length);
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(key[0]) && key[0] != '_') return false;
  for (const char c : key) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-' && c != ' ') return false;
  }
  return true;
}

bool yamlTag(const yaml_char_t* tag) {
  if (tag == nullptr) return true;
  const std::string_view name(reinterpret_cast<const char*>(tag));
  return startsWith(name, kYamlTagPrefix) && name.size() > sizeof kYamlTagPrefix - 1 &&
         name != std::string(kYamlTagPrefix) + "binary";
}

// An open collection of the YAML document: a map knows whether its next
// node is a key.
struct YamlLevel {
  bool map;
  bool key_next;
};

// One event of the document against the rules above.
bool yamlEventKept(const yaml_event_t& event, std::vector<YamlLevel>& levels, int& documents) {
  switch (event.type) {
    case YAML_STREAM_START_EVENT:
    case YAML_STREAM_END_EVENT:
    case YAML_DOCUMENT_END_EVENT:
      return true;
    case YAML_DOCUMENT_START_EVENT:
      return ++documents == 1 && event.data.document_start.version_directive == nullptr &&
             event.data.document_start.tag_directives.start ==
                 event.data.document_start.tag_directives.end;
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      levels.pop_back();
      return true;
    case YAML_SCALAR_EVENT:
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT:
      break;
    default:  // an alias
      return false;
  }
  if (levels.empty()) {
    if (event.type != YAML_MAPPING_START_EVENT ||
        event.data.mapping_start.style != YAML_BLOCK_MAPPING_STYLE || event.start_mark.column != 0)
      return false;
  } else if (levels.back().map) {
    if (levels.back().key_next && !yamlKey(event)) return false;
    levels.back().key_next = !levels.back().key_next;
  }
  if (event.type == YAML_SCALAR_EVENT)
    return event.data.scalar.anchor == nullptr && yamlTag(event.data.scalar.tag);
  const bool map = event.type == YAML_MAPPING_START_EVENT;
  const yaml_char_t* anchor =
      map ? event.data.mapping_start.anchor : event.data.sequence_start.anchor;
  if (anchor != nullptr ||
      !yamlTag(map ? event.data.mapping_start.tag : event.data.sequence_start.tag))
    return false;
  levels.push_back({map, true});
  return levels.size() <= kMaxDepth;
}

bool screenedYaml(std::string_view text) {
  const size_t header_end = text.find('\n');
  if (header_end == std::string_view::npos || !yamlHeader(text.substr(0, header_end))) return false;
  // The YAML parser knows no "%YAML:" line: it reads from the next one, whose
  // columns are the same.
  const std::string_view document = text.substr(header_end + 1);
  if (!yamlLinesKept(document)) return false;
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) throw std::bad_alloc();
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(document.data()),
                               document.size());
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  std::vector<YamlLevel> levels;
  int documents = 0;
  bool kept = true;
  bool ended = false;
  while (kept && !ended) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      kept = false;
      break;
    }
    ended = event.type == YAML_STREAM_END_EVENT;
    kept = yamlEventKept(event, levels, documents);
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return kept && documents == 1;
}

// OpenCV's JSON reader takes a text beginning "$base64$" for base64 data,
// which no configuration holds; everything else is plain JSON whose top
// level is an object, within the depth bound.
class JsonScreen : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& text) override { return !startsWith(text, "$base64$"); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return _depth > 0 && enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  bool enter() { return ++_depth <= kMaxDepth; }
  bool leave() {
    --_depth;
    return true;
  }
  int _depth = 0;
};

bool screenedJson(std::string_view text) {
  JsonScreen screen;
  return nlohmann::json::sax_parse(text, &screen);
}

// Each of OpenCV's three forms passes its own parser first. OpenCV tells
// them by the first bytes after a UTF-8 byte order mark ("%YAML", "{",
// else XML, which it reads only after "<?xml"), and reads a text in memory
// up to its first NUL only. Its XML reader dereferences null on a document
// cut short right after an attribute's '=' (a file cut by a full disk looks
// like that); its YAML reader loops for ever on some files.
bool screened(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  std::string_view body = text;
  if (startsWith(body, "\xEF\xBB\xBF")) body.remove_prefix(3);
  if (startsWith(body, "%YAML")) return screenedYaml(body);
  if (startsWith(body, "{")) return screenedJson(body);
  return screenedXml(text);
}

}  // namespace

std::string screenOpenCvFile(const std::string& path) {
  std::string bytes;
  const std::string failure = readWhole(path, bytes);
  if (!failure.empty()) return failure;
  return screened(bytes) ? "" : kNotConfiguration;
}

std::string openConfigFile(const std::string& path, cv::FileStorage& file) {
  std::string bytes;
  const std::string failure = readWhole(path, bytes);
  if (!failure.empty()) return failure;
  if (!screened(bytes)) return kNotConfiguration;
  // OpenCV parses the very bytes that were screened, not the file again.
  try {
    if (!file.open(bytes, cv::FileStorage::READ | cv::FileStorage::MEMORY)) {
      return kNotConfiguration;
    }
  } catch (const cv::Exception&) {
    return kNotConfiguration;
  }
  // Every read asks the top level by name, which OpenCV answers with an
  // exception unless it is a map (or nothing at all); its XML reader gives
  // nothing else today, and the readers must not depend on that.
  const cv::FileNode root = file.root();
  if (!root.isMap() && !root.isNone()) {
    file.release();
    return kNotConfiguration;
  }
  return "";
}

ConfigFront::ConfigFront(const char* path, int overrides_count, const char* const* override_names,
                         const double* override_values, uint32_t null_code, const char* null_text,
                         uint32_t open_code, const char* prefix, Checks checks)
    : _overrides_count(overrides_count),
      _override_names(override_names),
      _override_values(override_values) {
  const bool capturer = checks == Checks::kCapturer;
  if (capturer && path == nullptr)
    vud::utils::rassert::failHint("ini_file != __null", null_text, "", null_code);
  RASSERT_MSG(path, null_code, null_text);
  _path = path;
  if (capturer) _sdk_dir = getSdkDir(_path);
  _file = std::make_unique<cv::FileStorage>();
  const std::string failure = openConfigFile(_path, *_file);
  const std::string not_opened = std::string(prefix) + "ini file '" + _path +
                                 "' not opened. System error description: " + failure;
  if (capturer && !failure.empty())
    vud::utils::rassert::failHint("file_storage.isOpened()", not_opened, "", open_code);
  RASSERT_MSG(failure.empty(), open_code, not_opened);
  if (!capturer) _sdk_dir = getSdkDir(_path);
  _config =
      std::make_unique<OverriddenConfig>(*_file, overrides_count, override_names, override_values);
}

ConfigFront::~ConfigFront() = default;

std::string ConfigFront::getString(const std::string& key) const { return _config->getString(key); }

kinds::ConfigArgs ConfigFront::args() const {
  return {_path, *_file, _sdk_dir, *_config, _overrides_count, _override_names, _override_values};
}

}  // namespace deze::facerec
