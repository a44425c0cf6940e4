// The table of the engine's C entry points through which every wrapper call
// goes, and the check that turns an engine error object into deze::Error.
//
// One table per engine service, shared (counted) by every wrapper object of
// that service. The engine's entries are linked into the same program: the
// table is filled from their addresses, nothing is looked up by name.
//
// Calling convention of the entries: the engine object first (an opaque
// pointer), the arguments in C form, and last the error out-parameter, which
// the entry sets to null or to a new error object that the caller owns and
// releases with apiObject_destructor. Byte output goes through a (stream
// pointer, write function) pair, see stl_wraps.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "deze/error.h"
#include "deze/light_shared_ptr.h"

namespace deze::import {

// void(stream pointer, bytes, byte count): one chunk of an entry's output.
using WriteFunc = void (*)(void* stream, const void* data, size_t size);
// void(stream pointer, buffer, byte count): fills the buffer with the next
// bytes of an entry's input.
using ReadFunc = void (*)(void* stream, void* data, size_t size);
// void(user pointer, values, value count): a list of floats an entry hands
// over once, valid during the call.
using FloatsFunc = void (*)(void* user_data, const float* values, int count);

class DllHandle : public object_with_ref_counter<DllHandle> {
 public:
  // The entries, in the order of the engine's C interface. A slot is null
  // until the table is filled.

  // Writes the name of the recognition method that made the template.
  void (*Template_getMethodName)(void* templ, void* stream, WriteFunc write_func,
                                 void** out_exception) = nullptr;
  // Writes the template's bytes.
  void (*Template_save)(void* templ, void* stream, WriteFunc write_func,
                        void** out_exception) = nullptr;
  // Reads one stored template through read_func; returns the new template.
  void* (*Recognizer_loadTemplate)(void* recognizer, void* stream, ReadFunc read_func,
                                   void** out_exception) = nullptr;
  // The ROC curve's point for a false acceptance rate, a false rejection rate
  // or a score threshold: its distance threshold, FAR, FRR and score.
  void (*Recognizer_getROCCurvePointByFAR_v2)(void* recognizer, double value, double* distance,
                                              double* fa_r, double* fr_r, double* score,
                                              void** out_exception) = nullptr;
  void (*Recognizer_getROCCurvePointByFRR_v2)(void* recognizer, double value, double* distance,
                                              double* fa_r, double* fr_r, double* score,
                                              void** out_exception) = nullptr;
  void (*Recognizer_getROCCurvePointByScoreThreshold)(void* recognizer, double value,
                                                      double* distance, double* fa_r,
                                                      double* fr_r, double* score,
                                                      void** out_exception) = nullptr;
  // Hands the sample's landmarks to `callback` once, as x, y, z of each point
  // (3 floats a point; `count` is the number of floats).
  void (*RawSample_getLandmarks)(void* sample, void* user_data, FloatsFunc callback,
                                 void** out_exception) = nullptr;
  // Writes the face sample's record without its image; coordinates are
  // translated by (x, y) and scaled by `space_scale`.
  void (*RawSample_save_without_image)(void* sample, void* stream, WriteFunc write_func,
                                       double space_translation_x, double space_translation_y,
                                       double space_scale, void** out_exception) = nullptr;
  // Writes the face cut in `image_format` (-1: raw pixels) and `color_model`
  // (an IRawImage::Format) for `cut_type` (a RawSample::FaceCutType); sets
  // its width and height.
  void (*RawSample_cutFaceImage)(void* sample, void* stream, WriteFunc write_func, int* width,
                                 int* height, int image_format, int color_model, int cut_type,
                                 void** out_exception) = nullptr;
  // Makes a recogniser from the configuration file `ini_file` with
  // `overrides_count` parameters overridden (names and values; null when 0)
  // and the three switches (0 or 1): processing, matching, processing with
  // less memory. Returns the new recogniser.
  void* (*RorurudAreravo_createRecognizer2)(void* service, const char* ini_file,
                                            int32_t overrides_count,
                                            const char* const* override_names,
                                            const double* override_values, int processing,
                                            int matching, int processing_less_memory,
                                            void** out_exception) = nullptr;
  // The code of an error object.
  uint32_t (*apiException_code)(void* exception) = nullptr;
  // The text of an error object, valid while the object lives.
  const char* (*apiException_what)(void* exception) = nullptr;
  // Destroys any engine object handed out (error objects included); null is
  // ignored.
  void (*apiObject_destructor)(void* object) = nullptr;

 private:
  friend class object_with_ref_counter<DllHandle>;
  friend class light_shared_ptr<DllHandle>;
  DllHandle() = default;
  ~DllHandle() = default;
};

}  // namespace deze::import

namespace deze {

// Returns when `exception` is null; otherwise releases the engine's error
// object (exactly once, whatever fails on the way) and throws deze::Error
// with the engine's code and text, unchanged.
inline void checkException(void* exception, import::DllHandle& dll_handle) {
  if (exception == nullptr) return;
  struct Release {
    import::DllHandle& dll;
    void* object;
    ~Release() { dll.apiObject_destructor(object); }
  } release{dll_handle, exception};
  std::string message(dll_handle.apiException_what(exception));
  const uint32_t code = dll_handle.apiException_code(exception);
  throw Error(code, std::move(message));
}

}  // namespace deze
