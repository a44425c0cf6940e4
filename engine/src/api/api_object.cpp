#include "api/api_object.h"

namespace deze::facerec {

uint32_t apiException_code(const apiException* e) { return e->code; }

const char* apiException_what(const apiException* e) { return e->message.c_str(); }

void apiObject_destructor(apiObject* object) { delete object; }

}  // namespace deze::facerec
