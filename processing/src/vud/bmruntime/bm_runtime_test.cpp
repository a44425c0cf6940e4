#include "vud/bmruntime/bm_runtime.h"

#include <gtest/gtest.h>

#include "vud/bmruntime/bm_control.h"

namespace vud::bmruntime {
namespace {

// A device and a runtime object for one test.
struct Device {
  bm_handle_t handle = nullptr;
  void* runtime = nullptr;
  Device() {
    resetControl();
    if (bm_dev_request(&handle, 0) == BM_SUCCESS) runtime = bmrt_create(handle);
  }
  ~Device() {
    if (runtime != nullptr) bmrt_destroy(runtime);
    if (handle != nullptr) bm_dev_free(handle);
  }
};

TEST(BmRuntimeTest, DeviceBlocksPastFourGibibytes) {
  Device device;
  ASSERT_NE(device.runtime, nullptr);
  // 4,295,229,440 bytes: 2^32 + 262,144, which 32 bits would cut to the
  // remainder.
  const bm_shape_t shape{3, {1, 16384, 65540}};
  bm_tensor_t tensor{};
  ASSERT_TRUE(bmrt_tensor(&tensor, device.runtime, BM_FLOAT32, shape));
  constexpr unsigned long long kBytes = 4295229440ULL;
  EXPECT_EQ(bm_mem_get_device_size(tensor.device_mem), kBytes);
  EXPECT_EQ(bmrt_tensor_bytesize(&tensor), kBytes);
  // The whole block is there: its last byte is the tensor's.
  auto* block = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(tensor.device_mem.addr));
  block[kBytes - 1] = 7;
  EXPECT_EQ(block[kBytes - 1], 7);
  bm_free_device(device.handle, tensor.device_mem);

  // A shape whose byte count passes 63 bits gets no memory.
  const bm_shape_t huge{4, {65536, 65536, 65536, 65536}};
  bm_tensor_t refused{};
  EXPECT_FALSE(bmrt_tensor(&refused, device.runtime, BM_FLOAT32, huge));
  bm_device_mem_t memory{};
  EXPECT_NE(bm_malloc_device_byte(device.handle, &memory, 1ULL << 63), BM_SUCCESS);
}

}  // namespace
}  // namespace vud::bmruntime
