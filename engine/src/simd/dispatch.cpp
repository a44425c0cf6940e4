/*
 * Chooses which table of wide kernels the callers get and keeps the level in use in one
 * process-wide atomic. The first use of the level checks the processor, applies the environment
 * override and stores the result; later reads are a single relaxed load. A switch changes only
 * that stored number, so a table pointer fetched earlier still belongs to the old level. Neither
 * the environment nor a switch can raise the level past the processor's best.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "simd/wide.h"

namespace vud::simd {

#if defined(__x86_64__)
// Defined in files compiled for their own instruction sets; called only
// where the processor has them.
const Kernels& avx2Kernels();
const Kernels& avx512Kernels();
#endif

namespace {

Level detect() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  // Requiring avx2 here keeps the levels nested, so comparing their numbers is enough to tell
  // whether one can run.
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512vl");
  return avx512 ? Level::avx512 : avx2 ? Level::avx2 : Level::lanes4;
#else
  return Level::lanes4;
#endif
}

const Kernels* tableOf(Level level) {
#if defined(__x86_64__)
  if (level == Level::avx512) return &avx512Kernels();
  if (level == Level::avx2) return &avx2Kernels();
#endif
  (void) level;
  return nullptr;
}

bool parse(const char* text, Level* level) {
  static const struct {
    const char* name;
    Level level;
  } names[] = {{"lanes4", Level::lanes4}, {"avx2", Level::avx2}, {"avx512", Level::avx512}};
  for (const auto& n : names) {
    if (std::strcmp(text, n.name) == 0) {
      *level = n.level;
      return true;
    }
  }
  return false;
}

// The start level: the processor's best, or a lower one from the environment.
Level startLevel() {
  const Level best = bestLevel();
  const char* forced = std::getenv("VUD_SIMD_LEVEL");
  if (forced == nullptr || *forced == '\0') return best;
  Level wanted;
  if (!parse(forced, &wanted)) {
    std::fprintf(stderr, "VUD_SIMD_LEVEL=%s is not lanes4, avx2 or avx512; using %s\n", forced,
                 levelName(best));
    return best;
  }
  // With avx512 (2) forced on a processor whose best is avx2 (1), 2 > 1 and the level stays avx2.
  if (static_cast<int>(wanted) > static_cast<int>(best)) {
    std::fprintf(stderr, "VUD_SIMD_LEVEL=%s: this processor has only %s\n", forced,
                 levelName(best));
    return best;
  }
  return wanted;
}

std::atomic<int>& current() {
  // Initialised once, at the first call, even when several threads arrive together.
  static std::atomic<int> value{static_cast<int>(startLevel())};
  return value;
}

}  // namespace

Level bestLevel() {
  static const Level best = detect();
  return best;
}

Level level() { return static_cast<Level>(current().load(std::memory_order_relaxed)); }

const Kernels* wide() { return tableOf(level()); }

const char* levelName(Level level) {
  switch (level) {
    case Level::avx512: return "avx512";
    case Level::avx2: return "avx2";
    case Level::lanes4: break;
  }
  return "lanes4";
}

bool selectLevel(Level wanted) {
  if (static_cast<int>(wanted) > static_cast<int>(bestLevel())) return false;
  // Relaxed order is enough because the number publishes no other data.
  current().store(static_cast<int>(wanted), std::memory_order_relaxed);
  return true;
}

}  // namespace vud::simd
