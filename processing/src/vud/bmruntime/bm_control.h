// Test control of our accelerator runtime (bm_runtime.h): the mode that
// devices report, and calls made to fail. Process-wide; safe from any
// thread.
#pragma once

namespace vud::bmruntime {

enum class DeviceMode { kPcie, kSoc };

// The mode reported by bm_get_misc_info of devices requested from now on.
void setDeviceMode(DeviceMode mode);

enum class Call {
  kDeviceRequest,  // bm_dev_request
  kCreate,         // bmrt_create
  kLoad,           // bmrt_load_bmodel
  kAllocate,       // bm_malloc_device_byte and bmrt_tensor
  kCopyToDevice,   // bm_memcpy_s2d
  kLaunch,         // bmrt_launch_tensor_ex
  kSync,           // bm_thread_sync
};

// After `after` more calls of that kind, the next `count` fail.
void failNext(Call call, int count = 1, int after = 0);

// PCIe mode, no failures pending.
void resetControl();

}  // namespace vud::bmruntime
