// A fixed-size array with checked indexes, made once with its size.
#pragma once

#include <cstdint>
#include <thread>
#include <type_traits>

#include "vud/utils/rassert.h"

namespace deze::facerec {

template <typename T>
class farray {
 public:
  explicit farray(int32_t count) : n(count), _data(new T[count > 0 ? count : 0]()) {}
  ~farray() {
    if constexpr (std::is_same_v<T, std::thread>) {
      // A thread that could not be stopped is left to run rather than end
      // the process.
      for (int32_t i = 0; i < n; ++i)
        if (_data[i].joinable()) _data[i].detach();
    }
    delete[] _data;
  }
  farray(const farray&) = delete;
  farray& operator=(const farray&) = delete;

  T& operator[](int32_t i) {
    RASSERT(i >= 0 && i < n, 0x9b61637f);
    return _data[i];
  }
  const T& operator[](int32_t i) const {
    RASSERT(i >= 0 && i < n, 0x9b61637f);
    return _data[i];
  }
  int32_t size() const { return n; }

 private:
  int32_t n;
  T* _data;
};

}  // namespace deze::facerec
