// The document switches of one process handler, shared by every process and
// event record that handler makes.
#pragma once

#include <atomic>

namespace vud::data::events::details {

// The owning handler writes the switches (settings fetch, and the verbose
// switch per frame); any thread that builds documents reads them without a
// lock, one atomic read per switch and document. Records without a settings
// object are documented as if every switch were false.
struct UniversalContextualizeSettings {
  // The engine's face cut types (its RawSample::FaceCutType).
  static constexpr int kFaceCutFullFrontal = 1;
  static constexpr int kFaceCutTokenFrontal = 2;

  // No "best_shot" in process documents.
  std::atomic<bool> anonymous_mode{true};
  // Face documents carry "embeddings".
  std::atomic<bool> send_templates{true};
  // "numerical_id" and "source_name".
  std::atomic<bool> verbose_frame{false};
  // "frame_interval".
  std::atomic<bool> extra_verbose_processes_output{false};
  // "numerical_id".
  std::atomic<bool> numeric_ids_allowed_in_processes{false};
  // Event documents carry "original_image".
  std::atomic<bool> enable_original_frame{true};
  // The cut of face crops; nobody changes it.
  std::atomic<int> face_cut_type{kFaceCutFullFrontal};
};

}  // namespace vud::data::events::details
