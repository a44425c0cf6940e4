// Fuzz target: engine configuration files as every engine factory opens
// them (openConfigFile), then read through the overridden configuration.
// Each input is one file in any of OpenCV's three text forms (XML, YAML,
// JSON; the seeds hold each). It opens, or is refused with a reason; an opened
// file is read as the factories read one: names by number, text and node,
// with an overridden value beside the file's, and every top-level node walked
// a few levels down. A broken rule aborts; the sanitizers catch the rest.
// Built with -fsanitize=fuzzer (VUD_FUZZ=ON, clang) it is a libFuzzer
// program; otherwise corpus_runner.cpp feeds it the files named once, as
// the plain test does with its seeds and the committed configuration files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>

#include "fuzz_scratch.h"
#include "util/config_front.h"
#include "util/overridden_config.h"

namespace config_file_fuzz {

constexpr int kWalkDepth = 4;
constexpr size_t kWalkNodes = 64;

[[noreturn]] void fail(const std::string& what) { fuzz_scratch::fail("config_file_fuzz", what); }

const std::string& scratchFile() { return fuzz_scratch::scratchFile("config_file_fuzz"); }

// Reads what a factory could read of a node: its value and its children
// (with their names, in a map), a few levels and nodes deep.
void walk(const cv::FileNode& node, int depth, size_t& seen) {
  if (depth > kWalkDepth || ++seen > kWalkNodes) return;
  (void)node.type();
  if (node.isReal() || node.isInt()) (void)node.real();
  if (node.isString()) (void)node.string();
  if (!node.isSeq() && !node.isMap()) return;
  for (const cv::FileNode& child : node) {
    if (node.isMap()) (void)child.name();
    walk(child, depth + 1, seen);
  }
}

void checkOne(const std::string& bytes) {
  std::ofstream(scratchFile(), std::ios::binary | std::ios::trunc) << bytes;
  cv::FileStorage file;
  const std::string failure = deze::facerec::openConfigFile(scratchFile(), file);
  if (!failure.empty()) {
    if (file.isOpened()) fail("a refused file is left open: " + failure);
    return;
  }
  if (!file.isOpened()) fail("an accepted file is not open");
  const char* names[] = {"version"};
  const double values[] = {2};
  deze::facerec::OverriddenConfig config(file, 1, names, values);
  for (const char* name : {"version", "capturer_impl_name", "recognizer_impl_name", "min_size",
                           "cascade", "roc", "opencv_storage"}) {
    (void)config.getDouble(name);
    (void)config.getInt(name);
    (void)config.getString(name);
    (void)config.isEmpty(name);
    size_t seen = 0;
    walk(config.getNode(name), 0, seen);
  }
  if (config.getDouble("version") != 2) fail("an override lost to the file");
  size_t seen = 0;
  walk(file.root(), 0, seen);
}

}  // namespace config_file_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  config_file_fuzz::checkOne(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
