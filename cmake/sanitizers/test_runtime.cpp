// Linked into every test binary of a sanitizer build (vud_add_test), and
// into lantrix, which the command-line tests run: the
// runtime options the binaries run with whoever starts them (ctest, a
// script or a developer; the environment still overrides them), the
// ThreadSanitizer and LeakSanitizer suppressions, and a wait at exit for a
// report that is still being written.
//
// A sanitizer ends the process only once its report is complete, and
// symbolising the report's stack takes seconds. A report made on another
// thread while the main thread finished its tests was cut off by the normal
// exit: no stack, no summary, and the exit code of the tests that passed.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vud_sanitizer_runtime {

std::atomic<bool> reportBegun{false};

// The seconds the exit waits for a report to end the process.
constexpr unsigned kReportPatience = 600;

void waitForReport() {
  if (!reportBegun.load()) return;
  std::fputs("A sanitizer report is being written; the exit waits for it.\n", stderr);
  // The reporting thread ends the process with the sanitizer's exit code
  // when its report is done; only a report that lets the process go on
  // would come back here.
  for (unsigned second = 0; second < kReportPatience; ++second) sleep(1);
  std::_Exit(1);
}

// Registered before main, so it runs after the handlers registered later.
struct ExitWait {
  ExitWait() { std::atexit(waitForReport); }
} exitWait;

}  // namespace vud_sanitizer_runtime

extern "C" {

// No watch on __tls_get_addr: clang 14's runtime takes a dynamic TLS block
// that begins 16 bytes into a page for an old glibc layout and reads its
// bounds from the 16 bytes before it, and the leak check at exit then
// scans that made-up range and dies of a segmentation fault (about one run
// in ten of a loaded machine). Glibc allocates those blocks with malloc
// and keeps them in the thread's vector, so the leak check still reaches
// whatever they point to.
const char* __asan_default_options() {
  return "detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0";
}
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// Called when a report begins, before its stack is printed.
void __asan_on_error() { vud_sanitizer_runtime::reportBegun.store(true); }
void __ubsan_on_report() { vud_sanitizer_runtime::reportBegun.store(true); }

const char* __tsan_default_suppressions() {
  return
#include "tsan_suppressions.inc"
      ;
}

const char* __lsan_default_suppressions() {
  return
#include "lsan_suppressions.inc"
      ;
}

}  // extern "C"
