// The base of every wrapper of an engine object: the entry table of the
// service that made it and the engine object itself.
//
// A wrapper class T derives from ComplexObject and from
// object_with_ref_counter<T>, and lives in a block made by
// light_shared_ptr<T>::make(table, engine object). When the last handle
// goes, the engine object is released through the table, then the table
// reference, so a sample can outlive the service handle that made it.
#pragma once

#include <utility>

#include "deze/dll_handle.h"
#include "deze/light_shared_ptr.h"

namespace deze {

class ComplexObject {
 public:
  ComplexObject(light_shared_ptr<import::DllHandle> dll_handle, void* impl)
      : dll_handle(std::move(dll_handle)), impl(impl) {}
  ComplexObject(const ComplexObject&) = delete;
  ComplexObject& operator=(const ComplexObject&) = delete;

  ~ComplexObject() {
    // Made by `make` the table is never empty; a half-built object may
    // have no engine object yet.
    if (impl != nullptr && dll_handle) dll_handle.get()->apiObject_destructor(impl);
  }

  light_shared_ptr<import::DllHandle> dll_handle;
  void* impl;
};

}  // namespace deze
