// The error handles of the exported entries and the pieces of their frame.
#include <memory>
#include <stdexcept>
#include <utility>

#include "api/convert_errors.h"
#include "capi/exported_frame.h"

static_assert(sizeof(VUDException) == 16, "an error handle is two 64-bit words");

namespace vud::capi {

VUDException* newErrorHandle(uint32_t code, std::string message) {
  auto error = std::make_unique<utils::rassert::Error>(code, std::move(message));
  auto* handle = new VUDException{error.get(), 0};
  error.release();
  return handle;
}

void nullErrorHandle() {
  throw utils::rassert::Error(0xf5c088db, "Assertion 'eh' failed, error code: 0xf5c088db.");
}

VUDException* wrappedErrorHandle(const std::exception& e, uint32_t wrap_code) {
  return newErrorHandle(wrap_code, e.what() + deze::facerec::detail::wrapEnding(wrap_code));
}

}  // namespace vud::capi

namespace {

const vud::utils::rassert::Error& errorOf(const VUDException* e) {
  if (e == nullptr || e->error == nullptr) throw std::invalid_argument("nullptr error handler");
  return *e->error;
}

}  // namespace

const char* VUDException_getMessage(VUDException* e) { return errorOf(e).what(); }

uint32_t VUDException_getErrorCode(VUDException* e) { return errorOf(e).code; }

void VUDException_deleteException(VUDException* e) {
  if (e == nullptr) return;
  delete e->error;
  delete e;
}
