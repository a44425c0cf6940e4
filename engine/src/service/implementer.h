// The implementation side of the engine's C interface: one static function
// per entry, which the entry branches to.
#pragma once

#include <cstddef>
#include <string>

#include "deze/c_entries.h"

namespace deze::facerec::capi {

class Implementer {
 public:
  using WriteFunc = deze::import::WriteFunc;
  using ReadFunc = deze::import::ReadFunc;
  using FloatsFunc = deze::import::FloatsFunc;
  using SamplesFunc = deze::import::SamplesFunc;
  using TrackingFunc = deze::import::TrackingFunc;
  using MatchFoundFunc = deze::import::MatchFoundFunc;
  using StiPersonOutdatedFunc = deze::import::StiPersonOutdatedFunc;

  // One function per entry the engine has, with the entry's own signature
  // (deze/c_entries.h). Stream pairs are checked first (context, then
  // function) and their refusals raised; then a null out_exception is
  // raised; then the object's operation runs, which reports its failures
  // through out_exception.
  //
  // The service's constructors: a new service for the configuration
  // directory, as an opaque handle the caller destroys through
  // apiObject_destructor; null with the error in *out_exception. `dll_path`
  // (or null) names a file in ONNX Runtime's folder; the second text and the
  // context are accepted and not used. The four differ only in their wrap
  // codes. get_version writes "3.22.02" (7 bytes, no terminating zero) with
  // one call.
#define DEZE_IMPLEMENTER_FUNCTION(name, result, params) static result name params;
#define DEZE_IMPLEMENTER_NONE(name, result, params)
  DEZE_C_ENTRIES(DEZE_IMPLEMENTER_FUNCTION, DEZE_IMPLEMENTER_NONE)
#undef DEZE_IMPLEMENTER_FUNCTION
#undef DEZE_IMPLEMENTER_NONE

  // The engine root of a service handle ("<conf_dir>/../../").
  static std::string RorurudAreravo_engineRoot(const void* service);
};

}  // namespace deze::facerec::capi
