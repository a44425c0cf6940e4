// Our own declarations of the ONNX Runtime C function table: opaque handle
// types, the table as an array of function pointers by slot, and the enum
// values we pass. The runtime is loaded at run time (OnnxRuntimeAdapter), so
// no header of it is included anywhere.
//
// The table only grows at its end, so a slot number never changes. Every
// entry uses the plain C calling convention; C enums travel as int. An
// entry that returns OrtStatus* returns null on success; a non-null status
// belongs to the caller, who releases it with ReleaseStatus.
#pragma once

#include <cstddef>
#include <cstdint>

// Opaque handles, only ever used through pointers.
struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtMemoryInfo;
struct OrtAllocator;

namespace vud::inference::ort {

// Element types (the ONNX file format's data-type numbers).
enum ElementType : int {
  kUndefined = 0,
  kFloat = 1,
  kUint8 = 2,
  kInt8 = 3,
  kUint16 = 4,
  kInt16 = 5,
  kInt32 = 6,
  kInt64 = 7,
  kString = 8,
  kBool = 9,
  kFloat16 = 10,
  kDouble = 11,
  kUint32 = 12,
  kUint64 = 13,
  kBfloat16 = 16,
};

// Kinds of values.
constexpr int kValueTensor = 1;
// Logging levels.
constexpr int kLogVerbose = 0;
constexpr int kLogError = 3;
// Graph optimisation: everything.
constexpr int kOptimizeAll = 99;
// Memory info for CPU buffers: arena allocator, default memory type.
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;
// The table version we ask for; slots 0-126 are promised by it.
constexpr std::uint32_t kApiVersion = 4;

}  // namespace vud::inference::ort

// The function table of a loaded library. The object lives inside the
// library; we only ever hold a pointer to it. Each named entry calls the
// function pointer at its slot.
struct OrtApi {
  using Entry = void (*)();
  // Declared up to the end of API version 6; slots beyond 126 exist only in
  // libraries whose GetApi serves that version, so check before calling.
  static constexpr std::size_t kSlots = 158;
  Entry slot[kSlots];

  template <typename Fn>
  Fn at(std::size_t index) const {
    return reinterpret_cast<Fn>(slot[index]);
  }

  const char* GetErrorMessage(const OrtStatus* s) const {
    return at<const char* (*)(const OrtStatus*)>(2)(s);
  }
  int GetErrorCode(const OrtStatus* s) const { return at<int (*)(const OrtStatus*)>(1)(s); }
  OrtStatus* CreateEnv(int level, const char* logId, OrtEnv** out) const {
    return at<OrtStatus* (*)(int, const char*, OrtEnv**)>(3)(level, logId, out);
  }
  OrtStatus* CreateSessionFromArray(const OrtEnv* env, const void* model, std::size_t size,
                                    const OrtSessionOptions* options, OrtSession** out) const {
    return at<OrtStatus* (*)(const OrtEnv*, const void*, std::size_t, const OrtSessionOptions*,
                             OrtSession**)>(8)(env, model, size, options, out);
  }
  OrtStatus* Run(OrtSession* session, const OrtRunOptions* runOptions,
                 const char* const* inputNames, const OrtValue* const* inputs,
                 std::size_t inputCount, const char* const* outputNames,
                 std::size_t outputCount, OrtValue** outputs) const {
    return at<OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*,
                             const OrtValue* const*, std::size_t, const char* const*,
                             std::size_t, OrtValue**)>(9)(
        session, runOptions, inputNames, inputs, inputCount, outputNames, outputCount, outputs);
  }
  OrtStatus* CreateSessionOptions(OrtSessionOptions** out) const {
    return at<OrtStatus* (*)(OrtSessionOptions**)>(10)(out);
  }
  OrtStatus* SetSessionExecutionMode(OrtSessionOptions* o, int mode) const {
    return at<OrtStatus* (*)(OrtSessionOptions*, int)>(13)(o, mode);
  }
  OrtStatus* EnableProfiling(OrtSessionOptions* o, const char* prefix) const {
    return at<OrtStatus* (*)(OrtSessionOptions*, const char*)>(14)(o, prefix);
  }
  OrtStatus* SetSessionLogId(OrtSessionOptions* o, const char* id) const {
    return at<OrtStatus* (*)(OrtSessionOptions*, const char*)>(20)(o, id);
  }
  OrtStatus* SetSessionLogVerbosityLevel(OrtSessionOptions* o, int level) const {
    return at<OrtStatus* (*)(OrtSessionOptions*, int)>(21)(o, level);
  }
  OrtStatus* SetSessionLogSeverityLevel(OrtSessionOptions* o, int level) const {
    return at<OrtStatus* (*)(OrtSessionOptions*, int)>(22)(o, level);
  }
  OrtStatus* SetSessionGraphOptimizationLevel(OrtSessionOptions* o, int level) const {
    return at<OrtStatus* (*)(OrtSessionOptions*, int)>(23)(o, level);
  }
  OrtStatus* SetIntraOpNumThreads(OrtSessionOptions* o, int n) const {
    return at<OrtStatus* (*)(OrtSessionOptions*, int)>(24)(o, n);
  }
  OrtStatus* SetInterOpNumThreads(OrtSessionOptions* o, int n) const {
    return at<OrtStatus* (*)(OrtSessionOptions*, int)>(25)(o, n);
  }
  OrtStatus* SessionGetInputCount(const OrtSession* s, std::size_t* out) const {
    return at<OrtStatus* (*)(const OrtSession*, std::size_t*)>(30)(s, out);
  }
  OrtStatus* SessionGetOutputCount(const OrtSession* s, std::size_t* out) const {
    return at<OrtStatus* (*)(const OrtSession*, std::size_t*)>(31)(s, out);
  }
  OrtStatus* SessionGetInputTypeInfo(const OrtSession* s, std::size_t i, OrtTypeInfo** out) const {
    return at<OrtStatus* (*)(const OrtSession*, std::size_t, OrtTypeInfo**)>(33)(s, i, out);
  }
  OrtStatus* SessionGetOutputTypeInfo(const OrtSession* s, std::size_t i,
                                      OrtTypeInfo** out) const {
    return at<OrtStatus* (*)(const OrtSession*, std::size_t, OrtTypeInfo**)>(34)(s, i, out);
  }
  OrtStatus* SessionGetInputName(const OrtSession* s, std::size_t i, OrtAllocator* a,
                                 char** out) const {
    return at<OrtStatus* (*)(const OrtSession*, std::size_t, OrtAllocator*, char**)>(36)(s, i, a,
                                                                                       out);
  }
  OrtStatus* SessionGetOutputName(const OrtSession* s, std::size_t i, OrtAllocator* a,
                                  char** out) const {
    return at<OrtStatus* (*)(const OrtSession*, std::size_t, OrtAllocator*, char**)>(37)(s, i, a,
                                                                                       out);
  }
  OrtStatus* CreateRunOptions(OrtRunOptions** out) const {
    return at<OrtStatus* (*)(OrtRunOptions**)>(39)(out);
  }
  // Slots 40 and 41 take the run's log verbosity and severity; we only ever
  // set both to the same value.
  OrtStatus* RunOptionsSetRunLogVerbosityLevel(OrtRunOptions* o, int level) const {
    return at<OrtStatus* (*)(OrtRunOptions*, int)>(40)(o, level);
  }
  OrtStatus* RunOptionsSetRunLogSeverityLevel(OrtRunOptions* o, int level) const {
    return at<OrtStatus* (*)(OrtRunOptions*, int)>(41)(o, level);
  }
  OrtStatus* RunOptionsSetRunTag(OrtRunOptions* o, const char* tag) const {
    return at<OrtStatus* (*)(OrtRunOptions*, const char*)>(42)(o, tag);
  }
  OrtStatus* CreateTensorWithDataAsOrtValue(const OrtMemoryInfo* info, void* data,
                                            std::size_t bytes, const int64_t* shape,
                                            std::size_t dims, int type, OrtValue** out) const {
    return at<OrtStatus* (*)(const OrtMemoryInfo*, void*, std::size_t, const int64_t*,
                             std::size_t, int, OrtValue**)>(49)(info, data, bytes, shape, dims,
                                                                type, out);
  }
  OrtStatus* IsTensor(const OrtValue* v, int* out) const {
    return at<OrtStatus* (*)(const OrtValue*, int*)>(50)(v, out);
  }
  OrtStatus* GetTensorMutableData(OrtValue* v, void** out) const {
    return at<OrtStatus* (*)(OrtValue*, void**)>(51)(v, out);
  }
  // The result belongs to the type info; never release it.
  OrtStatus* CastTypeInfoToTensorInfo(const OrtTypeInfo* t,
                                      const OrtTensorTypeAndShapeInfo** out) const {
    return at<OrtStatus* (*)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo**)>(55)(t, out);
  }
  OrtStatus* GetOnnxTypeFromTypeInfo(const OrtTypeInfo* t, int* out) const {
    return at<OrtStatus* (*)(const OrtTypeInfo*, int*)>(56)(t, out);
  }
  OrtStatus* GetTensorElementType(const OrtTensorTypeAndShapeInfo* i, int* out) const {
    return at<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*)>(60)(i, out);
  }
  OrtStatus* GetDimensionsCount(const OrtTensorTypeAndShapeInfo* i, std::size_t* out) const {
    return at<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(61)(i, out);
  }
  // Open (symbolic or unknown) dimensions read as -1.
  OrtStatus* GetDimensions(const OrtTensorTypeAndShapeInfo* i, int64_t* out,
                           std::size_t count) const {
    return at<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int64_t*, std::size_t)>(62)(
        i, out, count);
  }
  OrtStatus* GetTensorTypeAndShape(const OrtValue* v, OrtTensorTypeAndShapeInfo** out) const {
    return at<OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>(65)(v, out);
  }
  OrtStatus* CreateCpuMemoryInfo(int allocator, int memType, OrtMemoryInfo** out) const {
    return at<OrtStatus* (*)(int, int, OrtMemoryInfo**)>(69)(allocator, memType, out);
  }
  OrtStatus* AllocatorFree(OrtAllocator* a, void* p) const {
    return at<OrtStatus* (*)(OrtAllocator*, void*)>(76)(a, p);
  }
  // The process-wide CPU allocator; never released.
  OrtStatus* GetAllocatorWithDefaultOptions(OrtAllocator** out) const {
    return at<OrtStatus* (*)(OrtAllocator**)>(78)(out);
  }
  // The release entries accept null.
  void ReleaseEnv(OrtEnv* p) const { at<void (*)(OrtEnv*)>(92)(p); }
  void ReleaseStatus(OrtStatus* p) const { at<void (*)(OrtStatus*)>(93)(p); }
  void ReleaseMemoryInfo(OrtMemoryInfo* p) const { at<void (*)(OrtMemoryInfo*)>(94)(p); }
  void ReleaseSession(OrtSession* p) const { at<void (*)(OrtSession*)>(95)(p); }
  void ReleaseValue(OrtValue* p) const { at<void (*)(OrtValue*)>(96)(p); }
  void ReleaseRunOptions(OrtRunOptions* p) const { at<void (*)(OrtRunOptions*)>(97)(p); }
  void ReleaseTypeInfo(OrtTypeInfo* p) const { at<void (*)(OrtTypeInfo*)>(98)(p); }
  // Only for infos from GetTensorTypeAndShape, never for CastTypeInfoToTensorInfo's.
  void ReleaseTensorTypeAndShapeInfo(OrtTensorTypeAndShapeInfo* p) const {
    at<void (*)(OrtTensorTypeAndShapeInfo*)>(99)(p);
  }
  void ReleaseSessionOptions(OrtSessionOptions* p) const {
    at<void (*)(OrtSessionOptions*)>(100)(p);
  }
  // API version 6 or later only.
  OrtStatus* SessionOptionsAppendExecutionProvider_CUDA(
      OrtSessionOptions* o, const struct OrtCUDAProviderOptions* cuda) const {
    return at<OrtStatus* (*)(OrtSessionOptions*, const OrtCUDAProviderOptions*)>(152)(o, cuda);
  }
};

// The CUDA settings record of slot 152. Later libraries read the three
// tunable-op fields too, so the record is declared whole and must be
// zero-filled before its fields are set.
struct OrtCUDAProviderOptions {
  int device_id;
  int cudnn_conv_algo_search;
  std::size_t gpu_mem_limit;
  int arena_extend_strategy;
  int do_copy_in_default_stream;
  int has_user_compute_stream;
  void* user_compute_stream;
  void* default_memory_arena_cfg;
  int tunable_op_enable;
  int tunable_op_tuning_enable;
  int tunable_op_max_tuning_duration_ms;
};
static_assert(sizeof(void*) != 8 || sizeof(OrtCUDAProviderOptions) == 64,
              "the CUDA settings record is 64 bytes on 64-bit targets");

namespace vud::inference::ort {
// The API version that has the table's CUDA entry (slot 152).
constexpr std::uint32_t kApiVersionCuda = 6;
}  // namespace vud::inference::ort

// What the library's exported OrtGetApiBase returns.
struct OrtApiBase {
  // Null for a version the library does not support.
  const OrtApi* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};
