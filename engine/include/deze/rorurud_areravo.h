// The engine service: the root of the client wrapper and the factory of its
// other objects. Every object it makes shares its entry table.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "deze/complex_object.h"
#include "deze/config.h"
#include "deze/recognizer.h"

namespace deze {

// Made through light_shared_ptr<RorurudAreravo>::make(table, engine service,
// configuration directory). Its factories throw deze::Error with the
// engine's code and text when the engine refuses.
class RorurudAreravo : public ComplexObject, public object_with_ref_counter<RorurudAreravo> {
 public:
  // `facerec_conf_dir` ends in "/": configuration file names are appended to
  // it as they are.
  RorurudAreravo(light_shared_ptr<import::DllHandle> dll_handle, void* impl,
                 std::string facerec_conf_dir)
      : ComplexObject(std::move(dll_handle), impl), facerec_conf_dir(std::move(facerec_conf_dir)) {}

  // A recogniser from the directory + `config`'s file name, with its
  // overrides. The switches say what it will do: make templates
  // (`processing`), compare and search them (`matching`), make them with
  // less memory.
  light_shared_ptr<Recognizer> createRecognizer(const Config config, bool processing,
                                                bool matching,
                                                bool processing_less_memory_consumption) const {
    const std::string path = facerec_conf_dir + config.config_file;
    std::vector<const char*> names;
    std::vector<double> values;
    for (const auto& parameter : config.overridden) {
      names.push_back(parameter.first.c_str());
      values.push_back(parameter.second);
    }
    void* exception = nullptr;
    void* recognizer = dll_handle->RorurudAreravo_createRecognizer2(
        impl, path.c_str(), static_cast<int32_t>(names.size()),
        names.empty() ? nullptr : names.data(), values.empty() ? nullptr : values.data(),
        processing ? 1 : 0, matching ? 1 : 0, processing_less_memory_consumption ? 1 : 0,
        &exception);
    checkException(exception, *dll_handle);
    return light_shared_ptr<Recognizer>::make(dll_handle, recognizer);
  }

  const std::string facerec_conf_dir;
};

}  // namespace deze
