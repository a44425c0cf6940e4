// Fuzz target: the model key file (model_keys::loadFile) as the agent reads
// it at start-up. Each input is one file, loaded over a table that holds a
// block of the target's own. Rules:
//   - loading gives a std::runtime_error or nothing, never another exception;
//   - a refusal names the file and leaves the table as it was;
//   - a loaded file is the whole table: each of its blocks under its name,
//     with the bytes of its base64 text, and nothing else;
//   - a refusal never shows a key of the file (a long text that no name
//     holds).
// A broken rule aborts. Built with -fsanitize=fuzzer (VUD_FUZZ=ON, clang) it
// is a libFuzzer program; otherwise corpus_runner.cpp feeds it the files of
// its seed corpus once, as the plain test does.
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_scratch.h"
#include "vud/modules/model_keys.h"
#include "vud/utils/base64.h"

namespace model_key_file_fuzz {

namespace model_keys = vud::modules::model_keys;

[[noreturn]] void fail(const std::string& what) { fuzz_scratch::fail("model_key_file_fuzz", what); }

const std::string& scratchFile() { return fuzz_scratch::scratchFile("model_key_file_fuzz"); }

constexpr char kOwnBlock[] = "model_key_file_fuzz own block";

model_keys::Block ownBlock() {
  model_keys::Block block;
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 7 + 1);
  return block;
}

bool holdsOwnBlock() {
  const unsigned char* found = model_keys::findBlock(kOwnBlock);
  return found != nullptr && std::memcmp(found, ownBlock().data(), model_keys::kBlockSize) == 0;
}

// The file as a JSON object, or null when it is none (then it must have been
// refused).
nlohmann::json parsed(const std::string& bytes) {
  try {
    nlohmann::json document = nlohmann::json::parse(bytes);
    return document.is_object() ? document : nlohmann::json();
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json();
  }
}

void checkLoaded(const nlohmann::json& document) {
  if (document.is_null()) fail("a file that is no JSON object was loaded");
  if (document.count(kOwnBlock) == 0 && model_keys::findBlock(kOwnBlock) != nullptr)
    fail("a block that the file does not hold is left in the table");
  for (const auto& [name, value] : document.items()) {
    const unsigned char* found = model_keys::findBlock(name);
    if (found == nullptr) fail("block \"" + name + "\" of the file is not in the table");
    if (!value.is_string()) fail("block \"" + name + "\" was loaded from a value that is no text");
    if (vud::utils::base64_encode(found, model_keys::kBlockSize, false) != value.get<std::string>())
      fail("block \"" + name + "\" does not hold the bytes of its text");
  }
}

void checkRefused(const std::string& error, const nlohmann::json& document) {
  if (error.find(scratchFile()) == std::string::npos) fail("a refusal without the file: " + error);
  if (!holdsOwnBlock()) fail("a refusal changed the table: " + error);
  if (document.is_null()) return;
  std::vector<std::string> names;
  for (const auto& [name, value] : document.items()) names.push_back(name);
  for (const auto& [name, value] : document.items()) {
    if (!value.is_string()) continue;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() < 16 || error.find(text) == std::string::npos) continue;
    bool named = false;
    for (const std::string& other : names) named = named || other.find(text) != std::string::npos;
    if (!named) fail("a refusal shows a key: " + error);
  }
}

void checkOne(const std::string& bytes) {
  std::ofstream(scratchFile(), std::ios::binary | std::ios::trunc) << bytes;
  model_keys::clear();
  model_keys::setBlock(kOwnBlock, ownBlock());
  const nlohmann::json document = parsed(bytes);
  try {
    model_keys::loadFile(scratchFile());
  } catch (const std::runtime_error& e) {
    checkRefused(e.what(), document);
    return;
  } catch (const std::exception& e) {
    fail(std::string("not a std::runtime_error: ") + e.what());
  }
  checkLoaded(document);
}

}  // namespace model_key_file_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  model_key_file_fuzz::checkOne(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
