// The accelerator runtime as the Sophgo session sees it: device handles,
// device memory and copies (the "bm_" calls) and the network runtime
// (the "bmrt_" calls). The vendor's libraries cannot be installed here, so
// this is a small runtime of our own behind the same calls:
//
// - device memory is host memory; PCIe copies and SoC mapping both work;
// - a model file is our own format (model_file.h) that carries an ONNX graph
//   with the network's description, and a launch runs that graph on ONNX
//   Runtime through OnnxRuntimeAdapter;
// - bm_control.h lets tests choose the mode and make calls fail.
//
// The plain runtime adapter is asked with "library_path" from the
// environment variable VUD_ACCEL_ONNXRUNTIME_DIR when it is set.
//
// Handles and runtime objects may be used from one thread at a time each.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef enum bm_status_e {
  BM_SUCCESS = 0,
  BM_ERR_FAILURE = 1,
  BM_ERR_NOMEM = 2,
  BM_ERR_PARAM = 3,
} bm_status_t;

struct bm_context;
typedef struct bm_context* bm_handle_t;

// A block of device memory; here `addr` is its host address. Sizes are
// 64-bit byte counts throughout: a tensor may pass 4 GiB.
typedef struct bm_device_mem_s {
  unsigned long long addr;
  unsigned long long size;
} bm_device_mem_t;

typedef enum bm_data_type_e {
  BM_FLOAT32 = 0,
  BM_FLOAT16 = 1,
  BM_INT8 = 2,
  BM_UINT8 = 3,
  BM_INT16 = 4,
  BM_UINT16 = 5,
  BM_INT32 = 6,
  BM_UINT32 = 7,
  BM_BFLOAT16 = 8,
  BM_INT4 = 9,
  BM_UINT4 = 10,
} bm_data_type_t;

#define BM_MAX_DIMS_NUM 8

typedef struct bm_shape_s {
  int num_dims;
  int dims[BM_MAX_DIMS_NUM];
} bm_shape_t;

typedef struct bm_tensor_s {
  bm_data_type_t dtype;
  bm_shape_t shape;
  bm_device_mem_t device_mem;
  int st_mode;
} bm_tensor_t;

// Shapes of one stage (one batch size) of a network: one per input, one per
// output.
typedef struct bm_stage_info_s {
  bm_shape_t* input_shapes;
  bm_shape_t* output_shapes;
} bm_stage_info_t;

// A network's description; owned by the runtime object.
typedef struct bm_net_info_s {
  const char* name;
  int input_num;
  const char** input_names;
  bm_data_type_t* input_dtypes;
  float* input_scales;
  int output_num;
  const char** output_names;
  bm_data_type_t* output_dtypes;
  float* output_scales;
  int stage_num;
  bm_stage_info_t* stages;
} bm_net_info_t;

struct bm_misc_info {
  int pcie_soc_mode;  // 0 PCIe, 1 SoC
  int chipid;
};

// --- Devices and memory ------------------------------------------------------
bm_status_t bm_dev_request(bm_handle_t* handle, int devid);
void bm_dev_free(bm_handle_t handle);
bm_status_t bm_get_misc_info(bm_handle_t handle, struct bm_misc_info* info);
bm_device_mem_t bm_mem_null(void);
bm_status_t bm_malloc_device_byte(bm_handle_t handle, bm_device_mem_t* mem,
                                  unsigned long long size);
void bm_free_device(bm_handle_t handle, bm_device_mem_t mem);
unsigned long long bm_mem_get_device_size(bm_device_mem_t mem);
// Copies the whole block from `src`.
bm_status_t bm_memcpy_s2d(bm_handle_t handle, bm_device_mem_t dst, void* src);
bm_status_t bm_memcpy_d2s_partial(bm_handle_t handle, void* dst, bm_device_mem_t src,
                                  unsigned long long size);
// SoC mode only: a host address through which the block can be read.
bm_status_t bm_mem_mmap_device_mem(bm_handle_t handle, bm_device_mem_t* mem,
                                   unsigned long long* vaddr);
bm_status_t bm_mem_invalidate_device_mem(bm_handle_t handle, bm_device_mem_t* mem);
bm_status_t bm_mem_unmap_device_mem(bm_handle_t handle, void* vaddr, unsigned long long size);
// Returns when every launch on the handle has finished; fails when one of
// them failed.
bm_status_t bm_thread_sync(bm_handle_t handle);

// --- Network runtime ---------------------------------------------------------
// A runtime object on the device, or null.
void* bmrt_create(bm_handle_t handle);
void bmrt_destroy(void* p_bmrt);
// False when the file cannot be read, is no model file, or holds a tensor
// larger than a block of device memory can be (see loadFailure below).
bool bmrt_load_bmodel(void* p_bmrt, const char* path);
int bmrt_get_network_number(void* p_bmrt);
// An array of the network names allocated with malloc; the caller frees the
// array (not the names, which belong to the runtime object).
void bmrt_get_network_names(void* p_bmrt, const char*** names);
void* bmrt_get_bm_handle(void* p_bmrt);
// Null for an unknown name.
const bm_net_info_t* bmrt_get_network_info(void* p_bmrt, const char* name);
uint64_t bmrt_shape_count(const bm_shape_t* shape);
int bmrt_data_type_size(bm_data_type_t type);
// Device memory for a tensor of that type and shape.
bool bmrt_tensor(bm_tensor_t* tensor, void* p_bmrt, bm_data_type_t dtype, bm_shape_t shape);
size_t bmrt_tensor_bytesize(const bm_tensor_t* tensor);
// Queues a run of the network on the inputs' shapes (one of its stages).
// With `user_mem` the outputs go into the output records' own device memory,
// else the runtime gives them memory. The run completes by bm_thread_sync;
// `sync` runs it at once. False when the launch is refused.
bool bmrt_launch_tensor_ex(void* p_bmrt, const char* net_name, const bm_tensor_t* input_tensors,
                           int input_num, bm_tensor_t* output_tensors, int output_num,
                           bool user_mem, bool sync);
}

namespace bmruntime {
// Bytes of one element (the same as bmrt_data_type_size).
size_t ByteSize(bm_data_type_t type);
}  // namespace bmruntime

namespace vud::bmruntime {
// Why the last bmrt_load_bmodel on the runtime object failed (empty after a
// success). Our runtime's own call: the vendor's only prints the reason.
const char* loadFailure(void* p_bmrt);
}  // namespace vud::bmruntime
