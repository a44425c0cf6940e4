// A fixed-size array with checked indexes, made once with its size; the
// video worker keeps its per-stream and per-thread state in such arrays.
// Elements that can be neither copied nor moved (mutexes, threads, atomics)
// are built in place. The array itself is never copied, moved or resized,
// and has no lock: its elements carry their own synchronisation.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>

#include "vud/utils/rassert.h"

namespace deze::facerec {

template <typename T>
class farray {
 public:
  // max(count, 0) value-initialised elements; the count is kept as given,
  // so a negative one rejects every index.
  explicit farray(int32_t count) : n(count), _data(new T[count > 0 ? count : 0]()) {}
  // Each element then set to `value` (an int for long elements, a bool for
  // atomic flags, stored through the element's own assignment).
  template <typename V>
  farray(int32_t count, const V& value) : farray(count) {
    for (int32_t i = 0; i < n; ++i) _data[i] = value;
  }
  ~farray() {
    if constexpr (std::is_same_v<T, std::thread>) {
      // A thread that could not be stopped is left to run rather than end
      // the process.
      for (int32_t i = 0; i < n; ++i)
        if (_data[i].joinable()) _data[i].detach();
    }
  }
  farray(const farray&) = delete;
  farray& operator=(const farray&) = delete;

  T& operator[](int32_t i) {
    RASSERT(i >= 0 && i < n, 0x9b61637f);
    return _data[i];
  }
  const T& operator[](int32_t i) const {
    RASSERT(i >= 0 && i < n, 0x41874803);
    return _data[i];
  }
  // The count as given to the constructor, negative included.
  int32_t size() const { return n; }

 private:
  int32_t n;
  // delete[] destroys the elements from the last to the first.
  std::unique_ptr<T[]> _data;
};

}  // namespace deze::facerec
