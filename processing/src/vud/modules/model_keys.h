// Model keys: the process-wide table of 128-byte key blocks that enciphered
// model files are read with, and the row of every network module class that
// says which block serves which model version.
//
// The table is empty until a key file is loaded; a deployment whose models
// are plain needs none. Key file: one JSON object, block name -> the
// standard base64 text (with padding) of its 128 bytes:
//   {"uld_cnn_detector": "AAEC...", "face_recognizer_back[0]": "..."}
// Recogniser tables are blocks named "NAME[i]". Key bytes never appear in
// an error text or a log line.
//
// Load the table before any module is built: a block pointer handed out
// stays valid until the table is loaded again or cleared.
// The engine's network loaders keep only a block's address and length and
// read the bytes while a load runs: the agent loads the table once at
// start-up, before any engine object exists.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace vud::modules::model_keys {

constexpr std::size_t kBlockSize = 128;
using Block = std::array<unsigned char, kBlockSize>;

// Replaces the whole table with the blocks of the file; on any error the
// table is unchanged and std::runtime_error names the file and the block
// (or the byte offset of a syntax error, or a number out of a double's
// range), never key material.
void loadFile(const std::string& path);
// Adds or replaces one block.
void setBlock(const std::string& name, const Block& key);
void clear();
// The block's bytes, or null when the table has no such block.
const unsigned char* findBlock(const std::string& name);

// The block name for a class and model version from the classes' rows, or
// "" when the class uses no key for that version (or is unknown).
std::string blockFor(const std::string& moduleClass, int variant);

// The accessor form the processing server calls: sets size 128 and the
// block when the class's row names a block the table holds; otherwise
// leaves both as they are. Classes whose models are never enciphered set 0
// and null.
void provide(const std::string& moduleClass, long& size, const unsigned char*& data, int variant);

}  // namespace vud::modules::model_keys

// Declares a class's static key accessor over its row of the table.
#define VUD_MODEL_KEY_ACCESSOR(Class)                                                    \
  static void getEncriptionKey(long& size, const unsigned char*& data, int variant) {   \
    ::vud::modules::model_keys::provide(#Class, size, data, variant);                   \
  }
