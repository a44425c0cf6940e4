// The engine side of a test workspace: the engine's configuration folder
// <workspace>/conf/facerec/ with the committed files of
// agent/testing/face_engine_conf/ (not its modules_settings/: the face node
// kinds' default settings documents) and keys.json, and <workspace>/share, a
// link to the build's test engine root share/. The engine root of a
// configuration folder is the folder two levels up, so the workspace itself
// is the agent's engine root. Links only: no network is copied.
//
//   const std::string confDir = face_engine_workspace::layOut(workspace.path());
//   auto service = deze::RorurudAreravo::createService(library, confDir);
//
// Reads VUD_SOURCE_DIR and, for keys and share, VUD_ENGINE_TEST_ROOT (set by
// ctest).
#pragma once

#include <string>
#include <vector>

namespace face_engine_workspace {

struct Options {
  // Writes conf/facerec/keys.json (mode 0600) with the test key blocks the
  // test engine root's keyed files were made with.
  bool keys = true;
  // Links <workspace>/share to the test engine root's share/.
  bool share = true;
  // Copies the face node kinds' default settings documents into
  // <workspace>/modules_settings/.
  bool modulesSettings = false;
};

// Writes an engine configuration file at `path` whose `key` (for example
// "video_worker_impl_name") names the stand-in kind `kind`.
void writeStandinConfig(const std::string& path, const std::string& key, const std::string& kind);

// The committed default settings documents of the face node kinds
// (agent/testing/face_engine_conf/modules_settings).
std::string modulesSettings();

// Lays the folders out; returns the configuration folder, ending in "/".
// Throws std::runtime_error when a source is missing.
std::string layOut(const std::string& workspace, const Options& options = {});

// A saved template of the method of the committed recogniser file
// (method9v300): its labels round 272 bytes of `code`.
std::string templateRecord(char code);

// The same record round chosen features: the 512 four-bit elements of the
// full feature, then the 32 of the short one, two to a byte (element 2k in
// the low nibble of byte k). Throws std::invalid_argument unless
// `features` holds exactly those 272 bytes.
std::string templateRecordOf(const std::string& features);

// Feature bytes for templateRecordOf: `values` (each -7 ... 7) on the first
// full elements, 0 elsewhere, so that the distance from the all-zero
// features is the sum of their squares.
std::string featuresOf(const std::vector<int>& values);

// Feature bytes at distance `d` (at most 512 · 49) from the all-zero ones:
// as many elements of 7 as fit, the rest ones. Throws
// std::invalid_argument beyond that.
std::string featuresAtDistance(int d);

// The key file of the test engine root's keyed files: the landmark fitters'
// blocks and the recognition parts' blocks, never a processing module's.
std::string testKeysText();

}  // namespace face_engine_workspace
