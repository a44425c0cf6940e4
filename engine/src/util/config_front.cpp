#include "util/config_front.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include <expat.h>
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

bool wellFormedXml(std::string_view text) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) throw std::bad_alloc();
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

// Only well-formed XML reaches OpenCV. Its XML reader dereferences null on
// a document cut short right after an attribute's '=' (a file cut by a
// full disk looks like that), and its YAML reader loops for ever on some
// damaged files; the engine's configuration files are XML.
bool screened(std::string_view text) { return wellFormedXml(text); }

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
