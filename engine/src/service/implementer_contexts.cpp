// The forwarders of the exported family: context handles, data buffers and
// images, error handles, the processing-block entries and the face attribute
// block's maker; each calls the exported function of the same name.
#include <cstdint>

#include "capi/vud_c_api.h"
#include "estimators/face_attributes_estimator.h"
#include "service/implementer.h"

namespace deze::facerec::capi {

namespace {

// The table's untyped pointers as the exported family's types.
inline HContext contextHandle(const void* handle) {
  // The exported family has one handle type for reading and writing, so the const of entries such
  // as clone or getLength ends here. A const in an entry's signature is therefore a promise that
  // only the exported function can keep.
  return static_cast<HContext>(const_cast<void*>(handle));
}
// Keeps the address and changes only the type, so the exported function writes straight into the
// caller's own slot. A null slot arrives there as null, because nothing is checked on the way.
inline VUDException** errorOut(void** eh) { return reinterpret_cast<VUDException**>(eh); }

}  // namespace

// The block is already untyped on both sides and needs no cast; only the context and the error
// slot are converted.
void Implementer::VUDProcessingBlock_processContext(void* block, void* context, void** eh) {
  ::VUDProcessingBlock_processContext(block, contextHandle(context), errorOut(eh));
}

void Implementer::VUDProcessingBlock_destroyBlock(void* block, void** eh) {
  ::VUDProcessingBlock_destroyBlock(block, errorOut(eh));
}

// The leading :: matters most where the argument types are identical, as here: without it the name
// would find this member first and the function would call itself without end.
void* Implementer::VUDProcessingBlock_getException(void* handle) {
  return ::VUDProcessingBlock_getException(handle);
}

// Has no error slot, so the returned pointer is all the caller gets from this call.
void* Implementer::VUDFaceAttributesEstimator_createByConfig(const char* json) {
  return ::VUDFaceAttributesEstimator_createByConfig(json);
}

void* Implementer::VUDContext_create(void** eh) { return ::VUDContext_create(errorOut(eh)); }

void Implementer::VUDContext_destroy(void* context, void** eh) {
  ::VUDContext_destroy(contextHandle(context), errorOut(eh));
}

// The size stays a signed 32-bit number all the way; a negative one is not stopped here.
void* Implementer::VUDContext_createFromEncodedImage(const void* data, int32_t size, void** eh) {
  return ::VUDContext_createFromEncodedImage(data, size, errorOut(eh));
}

// Four int32_t values stand side by side, so a swapped pair would compile without a warning. The
// order is width, height, format, base angle.
void* Implementer::VUDContext_createFromFrame(const void* data, int32_t width, int32_t height,
                                              int32_t format, int32_t base_angle, void** eh) {
  return ::VUDContext_createFromFrame(data, width, height, format, base_angle, errorOut(eh));
}

// The index is passed on without a range check, so the exported function decides what an index
// outside the array means.
void* Implementer::VUDContext_getByIndex(void* context, int32_t index, void** eh) {
  return ::VUDContext_getByIndex(contextHandle(context), index, errorOut(eh));
}

void* Implementer::VUDContext_getByKey(void* context, const char* key, void** eh) {
  return ::VUDContext_getByKey(contextHandle(context), key, errorOut(eh));
}

// Same arguments as getByKey; the choice between looking up and inserting lies only in which
// exported function is called.
void* Implementer::VUDContext_getOrInsertByKey(void* context, const char* key, void** eh) {
  return ::VUDContext_getOrInsertByKey(contextHandle(context), key, errorOut(eh));
}

// Both handles become the same type, so the compiler no longer tells source from destination. Only
// the argument order does.
void Implementer::VUDContext_copy(const void* source, void* destination, void** eh) {
  ::VUDContext_copy(contextHandle(source), contextHandle(destination), errorOut(eh));
}

void* Implementer::VUDContext_clone(const void* context, void** eh) {
  return ::VUDContext_clone(contextHandle(context), errorOut(eh));
}

void Implementer::VUDContext_clear(void* context, void** eh) {
  ::VUDContext_clear(contextHandle(context), errorOut(eh));
}

void Implementer::VUDContext_putStr(void* context, const char* text, void** eh) {
  ::VUDContext_putStr(contextHandle(context), text, errorOut(eh));
}

void Implementer::VUDContext_putLong(void* context, int64_t value, void** eh) {
  ::VUDContext_putLong(contextHandle(context), value, errorOut(eh));
}

void Implementer::VUDContext_putDouble(void* context, double value, void** eh) {
  ::VUDContext_putDouble(contextHandle(context), value, errorOut(eh));
}

void Implementer::VUDContext_putBool(void* context, bool value, void** eh) {
  ::VUDContext_putBool(contextHandle(context), value, errorOut(eh));
}

// The returned pointer is the exported function's own; this layer neither copies nor keeps it.
unsigned char* Implementer::VUDContext_allocDataPtr(void* context, uint64_t size, void** eh) {
  return ::VUDContext_allocDataPtr(contextHandle(context), size, errorOut(eh));
}

unsigned char* Implementer::VUDContext_putDataPtr(void* context, unsigned char* data, uint64_t size,
                                                  void** eh) {
  return ::VUDContext_putDataPtr(contextHandle(context), data, size, errorOut(eh));
}

// Keeps the const on the incoming bytes, unlike putDataPtr, yet the returned pointer is writable
// in both forms.
unsigned char* Implementer::VUDContext_putConstDataPtr(void* context, const unsigned char* data,
                                                       uint64_t size, void** eh) {
  return ::VUDContext_putConstDataPtr(contextHandle(context), data, size, errorOut(eh));
}

// Despite its plain name and type, data is converted as a context handle and not as raw bytes: the
// element to append has to be a context itself.
void Implementer::VUDContext_pushBack(void* context, const void* data, bool copy, void** eh) {
  ::VUDContext_pushBack(contextHandle(context), contextHandle(data), copy, errorOut(eh));
}

uint64_t Implementer::VUDContext_getLength(const void* context, void** eh) {
  return ::VUDContext_getLength(contextHandle(context), errorOut(eh));
}

// The count is the caller's and goes on unchecked. The returned array is not copied, so its
// ownership rules are those of the exported function.
char** Implementer::VUDContext_getKeys(const void* context, uint64_t count, void** eh) {
  return ::VUDContext_getKeys(contextHandle(context), count, errorOut(eh));
}

// The type tests from here to isDataPtr give back the exported function's bool unchanged, with any
// error going to eh. Read eh before trusting a false.
bool Implementer::VUDContext_isNone(const void* context, void** eh) {
  return ::VUDContext_isNone(contextHandle(context), errorOut(eh));
}

bool Implementer::VUDContext_isArray(const void* context, void** eh) {
  return ::VUDContext_isArray(contextHandle(context), errorOut(eh));
}

bool Implementer::VUDContext_isObject(const void* context, void** eh) {
  return ::VUDContext_isObject(contextHandle(context), errorOut(eh));
}

bool Implementer::VUDContext_isBool(const void* context, void** eh) {
  return ::VUDContext_isBool(contextHandle(context), errorOut(eh));
}

bool Implementer::VUDContext_isLong(const void* context, void** eh) {
  return ::VUDContext_isLong(contextHandle(context), errorOut(eh));
}

bool Implementer::VUDContext_isDouble(const void* context, void** eh) {
  return ::VUDContext_isDouble(contextHandle(context), errorOut(eh));
}

bool Implementer::VUDContext_isString(const void* context, void** eh) {
  return ::VUDContext_isString(contextHandle(context), errorOut(eh));
}

bool Implementer::VUDContext_isDataPtr(const void* context, void** eh) {
  return ::VUDContext_isDataPtr(contextHandle(context), errorOut(eh));
}

// The buffer goes on without a length, so its size cannot be checked from this call.
char* Implementer::VUDContext_getStr(const void* context, char* buffer, void** eh) {
  return ::VUDContext_getStr(contextHandle(context), buffer, errorOut(eh));
}

uint64_t Implementer::VUDContext_getStrSize(const void* context, void** eh) {
  return ::VUDContext_getStrSize(contextHandle(context), errorOut(eh));
}

// Identical signatures again, so the global qualifier is what keeps this from recursing.
void Implementer::VUDContext_freePtr(void* pointer) { ::VUDContext_freePtr(pointer); }

int64_t Implementer::VUDContext_getLong(const void* context, void** eh) {
  return ::VUDContext_getLong(contextHandle(context), errorOut(eh));
}

double Implementer::VUDContext_getDouble(const void* context, void** eh) {
  return ::VUDContext_getDouble(contextHandle(context), errorOut(eh));
}

bool Implementer::VUDContext_getBool(const void* context, void** eh) {
  return ::VUDContext_getBool(contextHandle(context), errorOut(eh));
}

unsigned char* Implementer::VUDContext_getDataPtr(const void* context, void** eh) {
  return ::VUDContext_getDataPtr(contextHandle(context), errorOut(eh));
}

// The pointer must be exactly what an entry stored through its error slot: static_cast from void*
// restores the type and checks nothing.
const char* Implementer::VUDException_getMessage(void* exception) {
  return ::VUDException_getMessage(static_cast<VUDException*>(exception));
}

uint32_t Implementer::VUDException_getErrorCode(void* exception) {
  return ::VUDException_getErrorCode(static_cast<VUDException*>(exception));
}

// After this call the handle must not be used again, and neither should text obtained from it
// through getMessage.
void Implementer::VUDException_deleteException(void* exception) {
  ::VUDException_deleteException(static_cast<VUDException*>(exception));
}

}  // namespace deze::facerec::capi
