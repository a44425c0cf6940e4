// A face template made by the engine's recogniser, kept as an engine object.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

#include "deze/complex_object.h"
#include "deze/stl_wraps.h"

namespace deze {

// The bytes an entry of the form (object, stream, write_func, out) writes
// for `object`, as text; throws deze::Error on the entry's failure.
inline std::string writtenText(const ComplexObject& object,
                               void (*entry)(void*, void*, import::WriteFunc, void**)) {
  std::ostringstream text;
  stl_wraps::WrapOStreamImpl stream(text);
  void* exception = nullptr;
  entry(object.impl, static_cast<stl_wraps::WrapOStream*>(&stream),
        &stl_wraps::WrapOStream::write_func, &exception);
  checkException(exception, *object.dll_handle);
  return text.str();
}

// Made through light_shared_ptr<Template>::make(table, engine template).
// Each method calls one engine entry and throws deze::Error on its failure.
class Template : public ComplexObject, public object_with_ref_counter<Template> {
 public:
  using ComplexObject::ComplexObject;

  // The name of the recognition method that made the template.
  std::string getMethodName() const {
    return writtenText(*this, dll_handle->Template_getMethodName);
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
