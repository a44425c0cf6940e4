#include "video_worker/worker_threads.h"

#include <string>

namespace deze::facerec::vardovideoworker {

void reportPassFailure(const ErrorSink& sink, const char* function,
                       const PassFailureCodes& codes) {
  using vud::utils::rassert::Error;
  if (!sink) return;
  const std::string name(function);
  try {
    throw;
  } catch (const Error& e) {
    sink(Error(e.code != 0 ? e.code : codes.check, "Error in " + name + ": " + e.message));
  } catch (const std::exception& e) {
    sink(Error(codes.standard, "std::exception in " + name + ": " + e.what()));
  } catch (...) {
    sink(Error(codes.other, "Error ... in " + name));
  }
}

}  // namespace deze::facerec::vardovideoworker
