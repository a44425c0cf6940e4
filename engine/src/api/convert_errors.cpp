#include "api/convert_errors.h"

#include <memory>
#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include "api/version.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::detail {

std::string wrapEnding(uint32_t wrap_code) {
  return " wrap code: " + vud::utils::rassert::codeText(wrap_code) + ". sdk version: " +
         kSdkErrorVersion + ".";
}

apiException* fromCheck(uint32_t code, const std::string& message, uint32_t wrap_code) {
  // A caller takes code 0 for success; checks without a code of their own
  // report the operation's.
  return new apiException(code != 0 ? code : wrap_code, message + wrapEnding(wrap_code));
}

apiException* fromStd(const std::exception& e, uint32_t wrap_code) {
  return new apiException(wrap_code, e.what() + wrapEnding(wrap_code));
}

apiException* fromCurrentBoost(uint32_t wrap_code) {
  std::string text;
  try {
    throw;
  } catch (const boost::exception& e) {
    text = boost::diagnostic_information(e);
  } catch (...) {
  }
  return new apiException(wrap_code, text + wrapEnding(wrap_code));
}

apiException* fromUnknown(uint32_t wrap_code) {
  return new apiException(wrap_code, "Error: '...' exception," + wrapEnding(wrap_code));
}

void nullOutException() {
  throw vud::utils::rassert::Error(0xf5c088db,
                                   "Assertion 'out_exception' failed, error code: 0xf5c088db.");
}

bool isRassertError(const std::exception& e, uint32_t* code) {
  if (const auto* r = dynamic_cast<const vud::utils::rassert::Error*>(&e)) {
    *code = r->code;
    return true;
  }
  return false;
}

bool currentIsBoost() {
  try {
    throw;
  } catch (const boost::exception&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace deze::facerec::detail

namespace deze::facerec {

void raiseError(apiException* e, uint32_t wrap_code) {
  if (!e) return;
  const std::unique_ptr<apiException> owned(e);
  std::string text = e->message;
  const std::string ending = detail::wrapEnding(wrap_code);
  if (text.size() >= ending.size() &&
      text.compare(text.size() - ending.size(), ending.size(), ending) == 0)
    text.resize(text.size() - ending.size());
  if (e->code == wrap_code) throw std::runtime_error(text);
  throw vud::utils::rassert::Error(e->code, text);
}

}  // namespace deze::facerec
