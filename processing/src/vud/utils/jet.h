// A number that carries its first derivatives with respect to N parameters
// (forward-mode automatic differentiation): enough arithmetic for the head
// angle search, sums, differences and products.
#pragma once

#include <cstddef>

namespace miniceres {

template <typename T, std::size_t N>
struct Jet {
  T a{};     // value
  T v[N]{};  // partial derivatives

  Jet() = default;
  explicit Jet(T value) : a(value) {}
  // `value` with derivative `derivative` in slot `slot` and zeros elsewhere.
  Jet(T value, std::size_t slot, T derivative) : a(value) { v[slot] = derivative; }
};

template <typename T, std::size_t N>
Jet<T, N> operator+(const Jet<T, N>& x, const Jet<T, N>& y) {
  Jet<T, N> r(x.a + y.a);
  for (std::size_t i = 0; i < N; ++i) r.v[i] = x.v[i] + y.v[i];
  return r;
}

template <typename T, std::size_t N>
Jet<T, N> operator-(const Jet<T, N>& x, const Jet<T, N>& y) {
  Jet<T, N> r(x.a - y.a);
  for (std::size_t i = 0; i < N; ++i) r.v[i] = x.v[i] - y.v[i];
  return r;
}

template <typename T, std::size_t N>
Jet<T, N> operator-(const Jet<T, N>& x) {
  Jet<T, N> r(-x.a);
  for (std::size_t i = 0; i < N; ++i) r.v[i] = -x.v[i];
  return r;
}

template <typename T, std::size_t N>
Jet<T, N> operator*(const Jet<T, N>& x, const Jet<T, N>& y) {
  Jet<T, N> r(x.a * y.a);
  for (std::size_t i = 0; i < N; ++i) r.v[i] = x.a * y.v[i] + x.v[i] * y.a;
  return r;
}

// A constant factor.
template <typename T, std::size_t N>
Jet<T, N> operator*(T s, const Jet<T, N>& x) {
  Jet<T, N> r(s * x.a);
  for (std::size_t i = 0; i < N; ++i) r.v[i] = s * x.v[i];
  return r;
}

}  // namespace miniceres
