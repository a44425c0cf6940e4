/* The engine's exported C interface over Context trees: context handles,
 * data buffers and images in them, error handles, and running a processing
 * block on a tree. Compiles as C11 and as C++.
 *
 * Error handles. Every entry that takes `VUDException** eh` (last) stores
 * null in *eh first. When its work fails it stores a new error handle there
 * and returns its failure value: null for handles and pointers, 0 for
 * counts and numbers, false for predicates (VUDContext_getStr returns its
 * buffer argument). The handle's code is the entry's own 32-bit wrap code
 * and its message ends with " wrap code: 0x<8 hex digits>. sdk version:
 * 3.22.2."; the caller reads them with VUDException_getMessage and
 * VUDException_getErrorCode and releases the handle with
 * VUDException_deleteException. A failing entry does not look at what *eh
 * held before: delete a handle before reusing its out-parameter. A null
 * `eh` is the one failure raised to a C++ caller as an exception (check
 * code 0xf5c088db); the entry then does nothing. VUDContext_clone differs:
 * see there.
 *
 * Context handles. A handle points to a Context value: none, an inline
 * long / unsigned long / double / bool, an object (keys in ascending byte
 * order), an array, or a leaf (a string, a data buffer, or an engine
 * value). Owned handles (from VUDContext_create, _clone,
 * _createFromJsonFile, _createFromEncodedImage, _createFromFrame) are
 * released once with VUDContext_destroy. Borrowed handles (from
 * _getByKey, _getOrInsertByKey, _getByIndex) point into their parent's
 * tree and are never destroyed; they end when their element goes: the key
 * erased, the parent's value replaced (clear, a put entry, copy into it),
 * or, for an array element, any growth of that array (pushBack, reserve).
 * No entry checks a handle, a string or a key for null or for life.
 *
 * Nothing here is synchronised: one thread at a time per tree. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VUD_C_API __attribute__((visibility("default")))
#else
#define VUD_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A context handle: the address of a Context. */
typedef struct VUDContextValue* HContext;
/* An error handle: owns the error object of one failed call. */
typedef struct VUDException VUDException;

/* --- Error handles -------------------------------------------------------
 * A null handle (or one without an error object) is raised to a C++ caller
 * as std::invalid_argument "nullptr error handler". */

/* The message; valid until the handle is deleted. */
VUD_C_API const char* VUDException_getMessage(VUDException* e);
VUD_C_API uint32_t VUDException_getErrorCode(VUDException* e);
/* Releases the error object and the handle; null is ignored. */
VUD_C_API void VUDException_deleteException(VUDException* e);

/* --- Handles and whole values -------------------------------------------- */

/* A new owned handle whose value is none. */
VUD_C_API HContext VUDContext_create(VUDException** eh);
/* Destroys an owned handle; null is ignored. */
VUD_C_API void VUDContext_destroy(HContext ctx, VUDException** eh);
/* A new owned handle holding a deep copy (data buffers are shared, not
 * copied). Its own error rule: `eh` is neither checked nor cleared; on
 * failure a non-null `eh` gets a handle with code 0xf52416f4 and the bare
 * message (no wrap suffix), and with a null `eh` the failure is raised. */
VUD_C_API HContext VUDContext_clone(HContext ctx, VUDException** eh);
/* `dst` becomes a deep copy of `src` and keeps its own identity (owned
 * stays owned, borrowed stays borrowed); the same handle twice does
 * nothing. */
VUD_C_API void VUDContext_copy(HContext src, HContext dst, VUDException** eh);
/* The value becomes none. */
VUD_C_API void VUDContext_clear(HContext ctx, VUDException** eh);
/* Structural equality, type-exact: a long 1 never equals a double 1.0. */
VUD_C_API bool VUDContext_compare(HContext a, HContext b, VUDException** eh);
/* True for none and for an object or array without elements. */
VUD_C_API bool VUDContext_empty(HContext ctx, VUDException** eh);
/* Elements of an object or array; 0 for none; fails on a scalar or leaf. */
VUD_C_API uint64_t VUDContext_getLength(HContext ctx, VUDException** eh);
/* Room for `count` elements of an array; none first becomes an array. */
VUD_C_API void VUDContext_reserve(HContext ctx, uint64_t count, VUDException** eh);
/* Releases a text, key or key array the entries handed out; null is
 * ignored. Never for a data-buffer address. */
VUD_C_API void VUDContext_freePtr(void* ptr);

/* --- Objects and arrays -------------------------------------------------- */

/* The first `count` keys of an object in ascending order: a new array of
 * new texts; release each key, then the array, with VUDContext_freePtr.
 * `count` above the number of keys fails ("length exceeds current size")
 * and hands out nothing. */
VUD_C_API char** VUDContext_getKeys(HContext ctx, uint64_t count, VUDException** eh);
/* Borrowed handle of an existing member; nothing is inserted. */
VUD_C_API HContext VUDContext_getByKey(HContext ctx, const char* key, VUDException** eh);
/* Borrowed handle of a member, inserted as none when absent; none first
 * becomes an object. */
VUD_C_API HContext VUDContext_getOrInsertByKey(HContext ctx, const char* key, VUDException** eh);
/* Whether an object has the key; false for none. */
VUD_C_API bool VUDContext_contains(HContext ctx, const char* key, VUDException** eh);
/* Removes the key of an object; an absent key is no failure. */
VUD_C_API void VUDContext_erase(HContext ctx, const char* key, VUDException** eh);
/* Borrowed handle of an array element; a negative index counts from the
 * end. On none, index 0 makes a one-element array and returns its element. */
VUD_C_API HContext VUDContext_getByIndex(HContext ctx, int32_t index, VUDException** eh);
/* Appends `data`'s value to an array (none first becomes one): a deep copy
 * with `copy`, otherwise the value moves and `data` becomes none. */
VUD_C_API void VUDContext_pushBack(HContext ctx, HContext data, bool copy, VUDException** eh);

/* --- Scalars and strings ------------------------------------------------- */
/* A put entry replaces the whole value, whatever it was. Reads are
 * type-exact: a long is not read as a double, a bool not as a long. */

/* A string leaf holding a copy of `str`, which must end within its first
 * 65535 bytes (at most 65534 characters). */
VUD_C_API void VUDContext_putStr(HContext ctx, const char* str, VUDException** eh);
VUD_C_API void VUDContext_putLong(HContext ctx, int64_t value, VUDException** eh);
VUD_C_API void VUDContext_putDouble(HContext ctx, double value, VUDException** eh);
VUD_C_API void VUDContext_putBool(HContext ctx, bool value, VUDException** eh);
/* With a buffer: writes exactly VUDContext_getStrSize bytes into it, no
 * terminator, and returns it. With null: returns a new terminated copy
 * (up to a zero byte the string may hold), released with
 * VUDContext_freePtr. */
VUD_C_API char* VUDContext_getStr(HContext ctx, char* buffer, VUDException** eh);
/* The string's length in bytes, without terminator. */
VUD_C_API uint64_t VUDContext_getStrSize(HContext ctx, VUDException** eh);
VUD_C_API int64_t VUDContext_getLong(HContext ctx, VUDException** eh);
VUD_C_API uint64_t VUDContext_getUnsignedLong(HContext ctx, VUDException** eh);
VUD_C_API double VUDContext_getDouble(HContext ctx, VUDException** eh);
VUD_C_API bool VUDContext_getBool(HContext ctx, VUDException** eh);

/* --- Predicates ---------------------------------------------------------- */

VUD_C_API bool VUDContext_isNone(HContext ctx, VUDException** eh);
VUD_C_API bool VUDContext_isArray(HContext ctx, VUDException** eh);
VUD_C_API bool VUDContext_isObject(HContext ctx, VUDException** eh);
VUD_C_API bool VUDContext_isBool(HContext ctx, VUDException** eh);
VUD_C_API bool VUDContext_isLong(HContext ctx, VUDException** eh);
VUD_C_API bool VUDContext_isUnsignedLong(HContext ctx, VUDException** eh);
VUD_C_API bool VUDContext_isDouble(HContext ctx, VUDException** eh);
VUD_C_API bool VUDContext_isString(HContext ctx, VUDException** eh);
/* A data-buffer leaf, also the "blob" of an image a block wrote. */
VUD_C_API bool VUDContext_isDataPtr(HContext ctx, VUDException** eh);

/* --- Files --------------------------------------------------------------- */

/* A new owned handle holding the tree of a JSON file (an empty file gives
 * none). */
VUD_C_API HContext VUDContext_createFromJsonFile(const char* path, VUDException** eh);
/* Writes the tree as compact JSON (non-ASCII unescaped, no final line
 * break), replacing the file; data buffers are left out. A tree that
 * cannot be written leaves the file untouched. */
VUD_C_API void VUDContext_saveToJsonFile(HContext ctx, const char* path, VUDException** eh);

/* --- Data buffers ----------------------------------------------------------
 * A data-buffer leaf holds bytes without their size. Copies of a tree
 * share its buffers; a buffer the entries allocated is freed after the last
 * holder drops it, a caller's own buffer (putDataPtr with size 0) stays the
 * caller's, who keeps it alive and unchanged while any tree refers to it.
 * Returned addresses stay valid as long as some tree holds the buffer;
 * never pass them to VUDContext_freePtr. */

/* With `size` non-zero: a copy of `size` bytes of `data`, returned. With
 * `size` 0: `data` itself, not owned, returned. Null `data`: nothing
 * changes, null is returned. */
VUD_C_API unsigned char* VUDContext_putDataPtr(HContext ctx, unsigned char* data, uint64_t size,
                                               VUDException** eh);
/* As putDataPtr, but always a copy: `size` 0 fails. */
VUD_C_API unsigned char* VUDContext_putConstDataPtr(HContext ctx, const unsigned char* data,
                                                    uint64_t size, VUDException** eh);
/* A new uninitialised buffer of `size` bytes for the caller to fill; `size`
 * 0 changes nothing and returns null. */
VUD_C_API unsigned char* VUDContext_allocDataPtr(HContext ctx, uint64_t size, VUDException** eh);
/* The address a data-buffer leaf holds. */
VUD_C_API unsigned char* VUDContext_getDataPtr(HContext ctx, VUDException** eh);

/* --- Images ----------------------------------------------------------------
 * Both return a new owned handle in the image form every block reads:
 *   "image": {"blob": rows x columns x 3 bytes (a copy), "dtype": "uint8_t",
 *             "format": "NDARRAY", "shape": [rows, columns, 3]},
 *   "objects": none. */

/* A PNG, JPEG, ... picture in memory, decoded to red, green, blue; a grey
 * picture fails. */
VUD_C_API HContext VUDContext_createFromEncodedImage(const void* data, int32_t size,
                                                     VUDException** eh);
/* A camera frame of width x height pixels, rows without gaps, by format:
 *   0 blue-green-red, 1 red-green-blue, 2 blue-green-red-alpha: out red,
 *     green, blue;
 *   3 NV21, 4 NV12: out blue, green, red; 5 NV21: out red, green, blue
 *   (NV21/NV12: width x height luma bytes, then the interleaved chroma
 *   rows; width and height even);
 * then turned by base angle 0 (none), 1 (90 degrees clockwise), 2 (90
 * counter-clockwise) or 3 (180). The frame is only read. */
VUD_C_API HContext VUDContext_createFromFrame(const void* data, int32_t width, int32_t height,
                                              int32_t format, int32_t base_angle,
                                              VUDException** eh);

/* --- Processing blocks ---------------------------------------------------- */

/* Runs the block (a block pointer as the service's block factory hands it
 * out) on the tree, which it changes in place. */
VUD_C_API void VUDProcessingBlock_processContext(void* block, HContext ctx, VUDException** eh);
/* Destroys a block pointer of the block factory; null is ignored. */
VUD_C_API void VUDProcessingBlock_destroyBlock(void* block, VUDException** eh);
/* The error a wrapped block (a handle of _vud_ProcessingBlock_wrap)
 * recorded, or null: an engine error object of the block's own, valid until
 * the block records another or is destroyed; never released by the caller.
 * Null for blocks that record no errors. */
VUD_C_API void* VUDProcessingBlock_getException(void* handle);

#ifdef __cplusplus
} /* extern "C" */
#endif
