// The engine's generic processing block: built from a configuration that
// names a unit type (and optionally a modification and a version), it owns
// exactly one processing module and runs data through it in place.
//
//   Context config;
//   config["unit_type"] = std::string("FACE_DETECTOR");
//   config["modification"] = std::string("uld");
//   kel::ProcessingBlock block(config, engine_root, fill);
//   block(data);  // "objects" in data
//
// Construction checks the names against fixed tables, completes a working
// copy of the configuration (model paths under the engine root, back-end
// settings, per-unit keys) and builds the module from it; the caller's
// configuration is never changed. A failure builds nothing.
//
// "@sdk_path" in a configuration replaces the engine root for every model
// path the factory writes: a caller must not copy outside input into block
// configurations unfiltered, or that input chooses which files are loaded.
//
// A block refuses a second run while one is under way on the same object
// (the caller gets a check error at once, it does not wait); `process`
// skips that guard and is for one caller at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blocks/entry_table_filler.h"
#include "vud/data/context.h"
#include "vud/modules/processing_block.h"

namespace deze::facerec::kel {

// The busy flag of an object that runs one call at a time.
template <typename Derived>
class SingularProcessor {
 protected:
  SingularProcessor() = default;
  ~SingularProcessor() = default;
  SingularProcessor(const SingularProcessor&) = delete;
  SingularProcessor& operator=(const SingularProcessor&) = delete;

  // Takes the flag; false, and the flag untouched, when a call holds it.
  bool enter() noexcept { return !busy_.exchange(true, std::memory_order_acq_rel); }
  void leave() noexcept { busy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> busy_{false};
};

// The fixed tables, built before main and only read afterwards.
// Unit type -> the lower-case name its models are stored under.
extern const std::unordered_map<std::string, std::string> type_to_unit_type;
extern const std::vector<std::string> recognition_unit_types;
// Stored name -> (modifications, the highest version of each); the first
// modification and its highest version are the defaults.
extern const std::map<std::string, std::pair<std::vector<std::string>, std::vector<int32_t>>>
    type_to_path_models;
extern const std::string default_path_pb;  // "/share/processing_block/"
extern const std::map<std::string, std::string> backend_name_to_model_ext;
extern const std::string default_pb_backend;  // "ONNXRuntime"

// The working copy a block's module is built from: `config` checked and
// completed with model paths under `engine_root` (or "@sdk_path"), the
// back-end, "model_version", the ONNX Runtime folder and the unit's own
// keys. Throws the check errors of unknown unit types, modifications and
// versions, and the Context's errors for a missing or mistyped
// "unit_type".
vud::data::context::v2::Context completeBlockConfiguration(
    const vud::data::context::v2::Context& config, const std::string& engine_root);

class ProcessingBlock : public vud::modules::ProcessingBlock,
                        public SingularProcessor<ProcessingBlock> {
 public:
  // `fill` fills the entry table of the engine service the liveness block
  // creates.
  ProcessingBlock(const vud::data::context::v2::Context& config, const std::string& engine_root,
                  EntryTableFiller fill);
  // For tests only: a block over a module of the test's own.
  ProcessingBlock(std::string unit_type, std::unique_ptr<vud::modules::ProcessingBlock> module);
  ~ProcessingBlock() override;

  // Runs the module on `data`. A std::exception of the module comes out as
  // std::runtime_error with its text; anything else passes unchanged.
  void operator()(vud::data::context::v2::Context& data) override;
  // The same without the busy flag.
  void process(vud::data::context::v2::Context& data);

  const std::string& unitType() const { return unit_type_; }

 private:
  std::string unit_type_;
  std::unique_ptr<vud::modules::ProcessingBlock> module_;
};

}  // namespace deze::facerec::kel
