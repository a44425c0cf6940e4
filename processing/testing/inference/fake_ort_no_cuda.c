/* An ONNX Runtime without the exported CUDA provider function: it hands out
 * the real library's function table, opened at run time so that a lookup in
 * this library does not find the real one's exports. */
#include <dlfcn.h>
#include <stddef.h>

const void* OrtGetApiBase(void) {
  static const void* (*real)(void) = NULL;
  if (real == NULL) {
    void* handle = dlopen(REAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) return NULL;
    real = (const void* (*)(void))dlsym(handle, "OrtGetApiBase");
    if (real == NULL) return NULL;
  }
  return real();
}
