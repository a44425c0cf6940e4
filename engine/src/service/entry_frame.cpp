#include "service/entry_frame.h"

#include <string>

namespace deze::facerec::capi::frame {

NullArgument::NullArgument(const char* argument)
    : vud::utils::rassert::Error(kNullArgumentCode,
                                 std::string("Assertion '") + argument + "' failed, error code: " +
                                     vud::utils::rassert::codeText(kNullArgumentCode) + "."),
      argument(argument) {}

apiException* nullArgumentError(const char* entry, const NullArgument& null) {
  const std::string message = std::string("Error 'null ") + null.argument + " given to " + entry +
                              "', error code: " + vud::utils::rassert::codeText(kNullArgumentCode) +
                              ".";
  return detail::fromCheck(kNullArgumentCode, message, kNullArgumentCode);
}

}  // namespace deze::facerec::capi::frame
