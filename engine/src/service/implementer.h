// The implementation side of the engine's C interface: one static function
// per entry, which the entry branches to. Here the service's constructors,
// the version entry and the service's engine root.
#pragma once

#include <cstddef>
#include <string>

namespace deze::facerec::capi {

class Implementer {
 public:
  using WriteFunc = void (*)(void* stream, const void* data, size_t size);

  // A new service for the configuration directory, as an opaque handle the
  // caller destroys through apiObject_destructor; null with the error in
  // *out_exception. `dll_path` (or null) names a file in ONNX Runtime's
  // folder; the second text and the context are accepted and not used. The
  // four differ only in their wrap codes. A null out_exception is raised.
  static void* RorurudAreravo_constructor2(const char* conf_dir, const char* second,
                                           const char* dll_path, void** out_exception);
  static void* RorurudAreravo_constructor3(void* context, const char* conf_dir,
                                           const char* second, const char* dll_path,
                                           void** out_exception);
  static void* RorurudAreravo_constructor4(const char* conf_dir, const char* second,
                                           const char* dll_path, void** out_exception);
  static void* RorurudAreravo_constructor5(void* context, const char* conf_dir,
                                           const char* second, const char* dll_path,
                                           void** out_exception);

  // Writes "3.22.02" (7 bytes, no terminating zero) with one call.
  static void get_version(void* stream, WriteFunc write_func, void** out_exception);

  // The engine root of a service handle ("<conf_dir>/../../").
  static std::string RorurudAreravo_engineRoot(const void* service);
};

}  // namespace deze::facerec::capi
