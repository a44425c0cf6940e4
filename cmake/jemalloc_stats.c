/* jemalloc's own figures, sampled while the program runs, for a soak that
 * must tell memory in use from pages the allocator keeps. Off unless
 * VUD_MALLOC_STATS_FILE names a file; then a thread of its own appends one
 * line every VUD_MALLOC_STATS_SECONDS (30):
 *
 *   <unix seconds> allocated=<bytes> active=... metadata=... resident=...
 *   mapped=... retained=... dirty=... muzzy=...
 *
 * (dirty and muzzy: freed pages the arenas keep for reuse, all arenas.)
 *
 * With jemalloc's profiling on (MALLOC_CONF=prof:true,prof_prefix:...),
 * VUD_MALLOC_PROF_SECONDS also dumps a heap profile at that interval, so
 * that two profiles hours apart show which call sites hold more.
 *
 * It reads through mallctl only: the allocator's behaviour is unchanged. */
#ifndef _POSIX_C_SOURCE
#define _POSIX_C_SOURCE 200809L /* nanosleep under a strict C standard */
#endif
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

static const char* stats_file;
static unsigned stats_seconds = 30;
static unsigned prof_seconds;

static size_t stat_of(const char* name) {
  size_t value = 0;
  size_t length = sizeof value;
  if (mallctl(name, &value, &length, NULL, 0) != 0) {
    return 0;
  }
  return value;
}

static void sample(void) {
  /* The totals are refreshed by advancing the epoch. */
  uint64_t epoch = 1;
  size_t length = sizeof epoch;
  mallctl("epoch", &epoch, &length, &epoch, length);
  FILE* out = fopen(stats_file, "a");
  if (!out) {
    return;
  }
  const size_t page = stat_of("arenas.page");
  fprintf(out,
          "%lld allocated=%zu active=%zu metadata=%zu resident=%zu mapped=%zu retained=%zu "
          "dirty=%zu muzzy=%zu\n",
          (long long)time(NULL), stat_of("stats.allocated"), stat_of("stats.active"),
          stat_of("stats.metadata"), stat_of("stats.resident"), stat_of("stats.mapped"),
          stat_of("stats.retained"), page * stat_of("stats.arenas.4096.pdirty"),
          page * stat_of("stats.arenas.4096.pmuzzy"));
  fclose(out);
}

static void* sampler(void* unused) {
  (void)unused;
  unsigned since_dump = 0;
  for (;;) {
    sample();
    struct timespec pause = {(time_t)stats_seconds, 0};
    nanosleep(&pause, NULL);
    since_dump += stats_seconds;
    if (prof_seconds && since_dump >= prof_seconds) {
      since_dump = 0;
      mallctl("prof.dump", NULL, NULL, NULL, 0);
    }
  }
  return NULL;
}

static unsigned seconds_of(const char* text, unsigned fallback) {
  if (!text) {
    return fallback;
  }
  char* end = NULL;
  unsigned long value = strtoul(text, &end, 10);
  return (end != text && *end == '\0' && value > 0 && value <= 86400) ? (unsigned)value : fallback;
}

__attribute__((constructor)) static void start_sampler(void) {
  stats_file = getenv("VUD_MALLOC_STATS_FILE");
  if (!stats_file || !*stats_file) {
    return;
  }
  stats_seconds = seconds_of(getenv("VUD_MALLOC_STATS_SECONDS"), 30);
  bool prof = false;
  size_t length = sizeof prof;
  if (mallctl("opt.prof", &prof, &length, NULL, 0) == 0 && prof) {
    prof_seconds = seconds_of(getenv("VUD_MALLOC_PROF_SECONDS"), 0);
  }
  pthread_t thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_create(&thread, &attributes, sampler, NULL);
  pthread_attr_destroy(&attributes);
}
