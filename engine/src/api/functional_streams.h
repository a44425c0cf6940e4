// The engine's byte sink and source over a caller's (context, function)
// pair, as the C interface's implementation functions hand them to engine
// objects. They live for one call and check nothing: a failing write
// function or a short read goes unnoticed here.
#pragma once

#include <cstddef>

#include "deze/stl_wraps.h"

namespace deze::facerec {

class FunctionalWrapOStream : public deze::stl_wraps::WrapOStream {
 public:
  using WriteFunc = void (*)(void* context, const void* data, size_t size);
  FunctionalWrapOStream(void* context, WriteFunc write_func)
      : context_(context), write_func_(write_func) {}
  void write(const char* data, size_t size) override { write_func_(context_, data, size); }

 private:
  void* context_;
  WriteFunc write_func_;
};

class FunctionalWrapIStream : public deze::stl_wraps::WrapIStream {
 public:
  using ReadFunc = void (*)(void* context, void* buffer, size_t size);
  FunctionalWrapIStream(void* context, ReadFunc read_func)
      : context_(context), read_func_(read_func) {}
  void read(char* buffer, size_t size) override { read_func_(context_, buffer, size); }

 private:
  void* context_;
  ReadFunc read_func_;
};

}  // namespace deze::facerec
