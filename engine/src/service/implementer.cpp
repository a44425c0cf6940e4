/*
 * Creates the service for the four constructor entries, writes the version text and reads the
 * engine root back from a handle. Fallible work runs through inFrame, which collects a failure in
 * a local and then stores it through the caller's out-parameter. construct adds ownership on top:
 * the new service belongs to a unique_ptr until it is released as an untyped handle. That handle
 * carries the address of the apiObject base, and engineRoot relies on this when it casts back.
 */
#include "service/implementer.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "api/convert_errors.h"
#include "api/version.h"
#include "service/rorurud_areravo.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::capi {

namespace {

// The C interface's frame over an untyped out-parameter.
template <typename Body>
void inFrame(void** out_exception, uint32_t wrap_code, Body&& body) {
  // The store at the end dereferences out_exception, so this call must leave by raising and not
  // return here.
  if (!out_exception) detail::nullOutException();
  apiException* error = nullptr;
  convertErrors(&error, wrap_code, std::forward<Body>(body));
  *out_exception = error;
}

template <typename... Flag>
void* construct(void** out_exception, uint32_t wrap_code, const char* conf_dir,
                const char* dll_path, Flag... flag) {
  // Stays null when the body fails, so release() below then yields a null handle beside the stored
  // error.
  std::unique_ptr<RorurudAreravo> service;
  inFrame(out_exception, wrap_code,
          [&] { service = std::make_unique<RorurudAreravo>(conf_dir, dll_path, flag...); });
  // The upcast comes before the conversion to void*, since the base may sit at another address
  // than the whole object.
  return static_cast<apiObject*>(service.release());
}

}  // namespace

void* Implementer::RorurudAreravo_constructor2(const char* conf_dir, const char* /*second*/,
                                               const char* dll_path, void** out_exception) {
  return construct(out_exception, 0x3a41b0f0, conf_dir, dll_path);
}

void* Implementer::RorurudAreravo_constructor3(void* /*context*/, const char* conf_dir,
                                               const char* /*second*/, const char* dll_path,
                                               void** out_exception) {
  return construct(out_exception, 0x2c55e162, conf_dir, dll_path);
}

void* Implementer::RorurudAreravo_constructor4(const char* conf_dir, const char* /*second*/,
                                               const char* dll_path, void** out_exception) {
  // The trailing true travels through the flag pack to the service's own constructor; constructors
  // 2 and 3 pass no flag.
  return construct(out_exception, 0xc9529453, conf_dir, dll_path, true);
}

void* Implementer::RorurudAreravo_constructor5(void* /*context*/, const char* conf_dir,
                                               const char* /*second*/, const char* dll_path,
                                               void** out_exception) {
  return construct(out_exception, 0x0f307b2a, conf_dir, dll_path, true);
}

void Implementer::get_version(void* stream, WriteFunc write_func, void** out_exception) {
  inFrame(out_exception, 0x790d5848, [&] {
    // Both checks run inside the frame, so their errors carry this entry's wrap code.
    RASSERT(stream, 0xd3d44e52);
    RASSERT(write_func, 0x419bd3eb);
    write_func(stream, kSdkVersion, sizeof(kSdkVersion) - 1);
  });
}

std::string Implementer::RorurudAreravo_engineRoot(const void* service) {
  return static_cast<const RorurudAreravo*>(static_cast<const apiObject*>(service))->engineRoot();
}

}  // namespace deze::facerec::capi
