// A face template made by the engine's recogniser, kept as an engine object.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

#include "deze/complex_object.h"
#include "deze/stl_wraps.h"

namespace deze {

// Made through light_shared_ptr<Template>::make(table, engine template).
// Each method calls one engine entry and throws deze::Error on its failure.
class Template : public ComplexObject, public object_with_ref_counter<Template> {
 public:
  using ComplexObject::ComplexObject;

  // The name of the recognition method that made the template.
  std::string getMethodName() const {
    std::ostringstream text;
    stl_wraps::WrapOStreamImpl stream(text);
    void* exception = nullptr;
    dll_handle->Template_getMethodName(impl, static_cast<stl_wraps::WrapOStream*>(&stream),
                                       &stl_wraps::WrapOStream::write_func, &exception);
    checkException(exception, *dll_handle);
    return text.str();
  }

  // Writes the template's bytes to `binary_stream`.
  void save(std::ostream& binary_stream) const {
    stl_wraps::WrapOStreamImpl stream(binary_stream);
    void* exception = nullptr;
    dll_handle->Template_save(impl, static_cast<stl_wraps::WrapOStream*>(&stream),
                              &stl_wraps::WrapOStream::write_func, &exception);
    checkException(exception, *dll_handle);
  }
};

}  // namespace deze
