/* A caller of the exported interface that holds nothing but handles. */
#include "c_api_caller.h"

#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "capi/vud_c_api.h"

/* In a function with `eh`, `line` and a `done:` label: the first call that
 * leaves an error, or the first expectation that fails, ends the work. */
#define CALL(call)     \
  do {                 \
    call;              \
    if (eh != NULL) {  \
      line = __LINE__; \
      goto done;       \
    }                  \
  } while (0)
#define EXPECT(condition) \
  do {                    \
    if (!(condition)) {   \
      line = __LINE__;    \
      goto done;          \
    }                     \
  } while (0)

/* Moves the error of `*eh` (if any) into `failure`. */
static void keepFailure(CCallerFailure* failure, VUDException** eh) {
  if (*eh == NULL) return;
  failure->code = VUDException_getErrorCode(*eh);
  snprintf(failure->message, sizeof failure->message, "%s", VUDException_getMessage(*eh));
  VUDException_deleteException(*eh);
  *eh = NULL;
}

/* Destroys an owned handle; its failure (there is none to expect) is
 * reported at `line` unless an earlier one was. */
static int release(HContext owned, int line, int at, CCallerFailure* failure) {
  VUDException* eh = NULL;
  VUDContext_destroy(owned, &eh);
  if (eh == NULL) return line;
  if (line == 0) {
    keepFailure(failure, &eh);
    return at;
  }
  VUDException_deleteException(eh);
  return line;
}

/* The tree of cCallerBuildAndSave into `root`, which is none. */
static int build(HContext root, CCallerFailure* failure) {
  VUDException* eh = NULL;
  int line = 0;
  HContext item = NULL;
  HContext a = NULL;
  HContext list = NULL;
  HContext member = NULL;
  int64_t kept = 0;
  bool moved = false;
  CALL(a = VUDContext_getOrInsertByKey(root, "a", &eh));
  CALL(list = VUDContext_getOrInsertByKey(a, "list", &eh));
  CALL(item = VUDContext_create(&eh));
  /* Copied in, the item keeps its value; moved in, it is left none. */
  CALL(VUDContext_putLong(item, 1, &eh));
  CALL(VUDContext_pushBack(list, item, true, &eh));
  CALL(kept = VUDContext_getLong(item, &eh));
  EXPECT(kept == 1);
  CALL(VUDContext_putDouble(item, 2.5, &eh));
  CALL(VUDContext_pushBack(list, item, false, &eh));
  CALL(moved = VUDContext_isNone(item, &eh));
  EXPECT(moved);
  CALL(VUDContext_putBool(item, true, &eh));
  CALL(VUDContext_pushBack(list, item, false, &eh));
  CALL(member = VUDContext_getOrInsertByKey(a, "n", &eh));
  CALL(VUDContext_putLong(member, 5, &eh));
  CALL(member = VUDContext_getOrInsertByKey(a, "s", &eh));
  CALL(VUDContext_putStr(member, "text", &eh));
done:
  keepFailure(failure, &eh);
  return item != NULL ? release(item, line, __LINE__, failure) : line;
}

int cCallerBuildAndSave(const char* path, CCallerFailure* failure) {
  VUDException* eh = NULL;
  int line = 0;
  HContext root = NULL;
  CALL(root = VUDContext_create(&eh));
  line = build(root, failure);
  if (line != 0) goto done;
  CALL(VUDContext_saveToJsonFile(root, path, &eh));
done:
  keepFailure(failure, &eh);
  return root != NULL ? release(root, line, __LINE__, failure) : line;
}

/* Writes the keys of `a` and the text of its "s" into `reading`. */
static int readBack(HContext a, char* reading, size_t reading_size, CCallerFailure* failure) {
  VUDException* eh = NULL;
  int line = 0;
  uint64_t count = 0;
  char** keys = NULL;
  HContext s = NULL;
  char* text = NULL;
  CALL(count = VUDContext_getLength(a, &eh));
  CALL(keys = VUDContext_getKeys(a, count, &eh));
  reading[0] = '\0';
  for (uint64_t i = 0; i < count; ++i) {
    if (i > 0) strncat(reading, ",", reading_size - strlen(reading) - 1);
    strncat(reading, keys[i], reading_size - strlen(reading) - 1);
    VUDContext_freePtr(keys[i]);
  }
  VUDContext_freePtr(keys);
  CALL(s = VUDContext_getByKey(a, "s", &eh));
  CALL(text = VUDContext_getStr(s, NULL, &eh));
  strncat(reading, ":", reading_size - strlen(reading) - 1);
  strncat(reading, text, reading_size - strlen(reading) - 1);
  VUDContext_freePtr(text);
done:
  keepFailure(failure, &eh);
  return line;
}

int cCallerReload(const char* path, int* equal, int* equal_after_change, char* reading,
                  size_t reading_size, CCallerFailure* failure) {
  VUDException* eh = NULL;
  int line = 0;
  HContext loaded = NULL;
  HContext expected = NULL;
  HContext a = NULL;
  HContext n = NULL;
  CALL(loaded = VUDContext_createFromJsonFile(path, &eh));
  CALL(expected = VUDContext_create(&eh));
  line = build(expected, failure);
  if (line != 0) goto done;
  CALL(*equal = VUDContext_compare(loaded, expected, &eh));
  CALL(a = VUDContext_getByKey(loaded, "a", &eh));
  line = readBack(a, reading, reading_size, failure);
  if (line != 0) goto done;
  CALL(n = VUDContext_getByKey(a, "n", &eh));
  CALL(VUDContext_putLong(n, 6, &eh));
  CALL(*equal_after_change = VUDContext_compare(loaded, expected, &eh));
done:
  keepFailure(failure, &eh);
  if (expected != NULL) line = release(expected, line, __LINE__, failure);
  return loaded != NULL ? release(loaded, line, __LINE__, failure) : line;
}

int cCallerLoadMissing(const char* path, CCallerFailure* failure) {
  VUDException* eh = NULL;
  HContext loaded = VUDContext_createFromJsonFile(path, &eh);
  if (loaded != NULL) return release(loaded, __LINE__, __LINE__, failure);
  if (eh == NULL) return __LINE__;
  keepFailure(failure, &eh);
  return 0;
}
