// The wide kernels, written once over a vector traits type T and compiled
// once per instruction set (wide_avx2.cpp, wide_avx512.cpp). Everything here
// stays in an anonymous namespace and uses no library templates, so that no
// function compiled for a wider instruction set can stand in for a shared
// inline copy elsewhere in the program.
//
// T gives: a vector type V of L floats; load, store, zero, splat, fma (a × b
// + c, rounded once), max, min, add, sub, mul; loadPart/storePart for the
// first n lanes; sum (the lanes in a fixed order); kMaxVectors, the
// output-channel vectors of a convolution block, and pixelsFor(v), its
// pixels; kDotRows, the rows of one dotRows pass.

namespace {

// Loops over a block's pixels and vectors unrolled in full, so that its
// accumulators live in registers, not on the stack.
#if defined(__clang__)
#define VUD_UNROLLED _Pragma("unroll")
#else
#define VUD_UNROLLED _Pragma("GCC unroll 32")
#endif

template <class T>
inline int vectorsFor(int channels) {
  return (channels + T::L - 1) / T::L;
}

inline int lowest(int a, int b) { return a < b ? a : b; }

// P output pixels side by side (input columns ix0, ix0 + sw, ...) times V
// vectors of output channels from oc0 on; `valid` of them are stored. With
// Edge, taps left or right of the input are skipped one by one; without,
// the caller vouches that every tap column lies inside.
template <class T, int P, int V, bool Edge>
inline void convBlock(const ConvJob& j, int iy0, int ix0, int oc0, int valid, float* out) {
  using Vec = typename T::V;
  Vec acc[P][V];
  VUD_UNROLLED
  for (int v = 0; v < V; ++v) {
    const Vec b = j.bias != nullptr ? T::load(j.bias + oc0 + v * T::L) : T::zero();
    VUD_UNROLLED
    for (int p = 0; p < P; ++p) acc[p][v] = b;
  }
  const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(j.sw) * j.in_px;
  for (int ky = 0; ky < j.kh; ++ky) {
    const int iy = iy0 + ky * j.dh;
    if (iy < 0 || iy >= j.H) continue;
    const float* row = j.in + iy * j.in_row;
    for (int kx = 0; kx < j.kw; ++kx) {
      const int ix = ix0 + kx * j.dw;
      if (Edge && (ix < 0 || ix >= j.W)) continue;
      const float* x = row + ix * j.in_px;
      const float* w =
          j.weights + static_cast<std::ptrdiff_t>((ky * j.kw + kx) * j.C) * j.ocp + oc0;
      for (int c = 0; c < j.C; ++c, w += j.ocp) {
        Vec wv[V];
        VUD_UNROLLED
        for (int v = 0; v < V; ++v) wv[v] = T::load(w + v * T::L);
        VUD_UNROLLED
        for (int p = 0; p < P; ++p) {
          const Vec xv = T::splat(x[p * step + c]);
          VUD_UNROLLED
          for (int v = 0; v < V; ++v) acc[p][v] = T::fma(xv, wv[v], acc[p][v]);
        }
      }
    }
  }
  const Vec lo = T::splat(j.lo), hi = T::splat(j.hi);
  VUD_UNROLLED
  for (int p = 0; p < P; ++p) {
    float* o = out + p * j.out_px;
    VUD_UNROLLED
    for (int v = 0; v < V; ++v) {
      const Vec r = T::min(T::max(acc[p][v], lo), hi);
      const int n = valid - v * T::L;
      if (n >= T::L) {
        T::store(o + v * T::L, r);
      } else if (n > 0) {
        T::storePart(o + v * T::L, r, n);
      }
    }
  }
}

template <class T, int V>
void convRows(const ConvJob& j, int row_begin, int row_end, int oc0) {
  constexpr int P = T::pixelsFor(V);
  const int valid = lowest(V * T::L, j.OC - oc0);
  // Output columns [first, end) have every tap column inside the input.
  int first = (j.pad_left + j.sw - 1) / j.sw;
  if (first > j.OW) first = j.OW;
  const int reach = j.W - 1 + j.pad_left - (j.kw - 1) * j.dw;
  int end = reach < 0 ? 0 : reach / j.sw + 1;
  if (end > j.OW) end = j.OW;
  if (end < first) end = first;
  for (int oy = row_begin; oy < row_end; ++oy) {
    const int iy0 = oy * j.sh - j.pad_top;
    float* out = j.out + oy * j.out_row + oc0;
    auto at = [&](int ox) { return out + ox * j.out_px; };
    auto left = [&](int ox) { return ox * j.sw - j.pad_left; };
    int ox = 0;
    for (; ox < first; ++ox) convBlock<T, 1, V, true>(j, iy0, left(ox), oc0, valid, at(ox));
    for (; ox + P <= end; ox += P) convBlock<T, P, V, false>(j, iy0, left(ox), oc0, valid, at(ox));
    constexpr int half = P / 2;
    for (; ox + half <= end; ox += half)
      convBlock<T, half, V, false>(j, iy0, left(ox), oc0, valid, at(ox));
    for (; ox < end; ++ox) convBlock<T, 1, V, false>(j, iy0, left(ox), oc0, valid, at(ox));
    for (; ox < j.OW; ++ox) convBlock<T, 1, V, true>(j, iy0, left(ox), oc0, valid, at(ox));
  }
}

template <class T>
void conv(const ConvJob& given, int row_begin, int row_end) {
  ConvJob j = given;
  if (j.kh == 1 && j.kw == 1 && j.sh == 1 && j.sw == 1 && j.pad_top == 0 && j.pad_left == 0 &&
      j.OW == j.W && j.in_row == j.W * j.in_px && j.out_row == j.OW * j.out_px) {
    // A matrix product: the rows side by side as one, so that pixel blocks
    // run on across row ends.
    j.in += row_begin * j.in_row;
    j.out += row_begin * j.out_row;
    j.W = j.OW = (row_end - row_begin) * j.W;
    j.H = 1;
    j.in_row = j.W * j.in_px;
    j.out_row = j.OW * j.out_px;
    row_begin = 0;
    row_end = 1;
  }
  // Rows outside, channel blocks inside: a row's input stays in the cache
  // while every block of output channels reads it.
  for (int oy = row_begin; oy < row_end; ++oy) {
    for (int oc0 = 0; oc0 < j.OC; oc0 += T::kMaxVectors * T::L) {
      const int vectors = lowest(T::kMaxVectors, vectorsFor<T>(j.OC - oc0));
      switch (vectors) {
        case 4: convRows<T, 4>(j, oy, oy + 1, oc0); break;
        case 3: convRows<T, 3>(j, oy, oy + 1, oc0); break;
        case 2: convRows<T, 2>(j, oy, oy + 1, oc0); break;
        default: convRows<T, 1>(j, oy, oy + 1, oc0); break;
      }
    }
  }
}

// The taps k (0 ≤ k < count) whose position start + k × step lies in
// [0, size), as [*first, *last).
inline void tapRange(int start, int step, int count, int size, int* first, int* last) {
  int f = 0;
  while (f < count && start + f * step < 0) ++f;
  int l = count;
  while (l > f && start + (l - 1) * step >= size) --l;
  *first = f;
  *last = l;
}

// V vectors of channels from c0 on for P output pixels side by side over
// the taps [ky0, ky1) × [kx0, kx1), which all P share; with Part, one
// vector of its first n lanes. Each weight load serves the P pixels.
template <class T, int P, int V, bool Part>
inline void depthwiseChannels(const DepthwiseJob& j, int iy0, int ix0, int ky0, int ky1, int kx0,
                              int kx1, int c0, int n, float* out) {
  using Vec = typename T::V;
  auto get = [&](const float* p) { return Part ? T::loadPart(p, n) : T::load(p); };
  Vec acc[P][V];
  VUD_UNROLLED
  for (int v = 0; v < V; ++v) {
    const Vec b = j.bias != nullptr ? get(j.bias + c0 + v * T::L) : T::zero();
    VUD_UNROLLED
    for (int p = 0; p < P; ++p) acc[p][v] = b;
  }
  const std::ptrdiff_t x_step = static_cast<std::ptrdiff_t>(j.dw) * j.C;
  const std::ptrdiff_t p_step = static_cast<std::ptrdiff_t>(j.sw) * j.C;
  for (int ky = ky0; ky < ky1; ++ky) {
    const int iy = iy0 + ky * j.dh;
    const float* x = j.in + (static_cast<std::ptrdiff_t>(iy) * j.W + ix0 + kx0 * j.dw) * j.C + c0;
    const float* w = j.weights + static_cast<std::ptrdiff_t>(ky * j.kw + kx0) * j.C + c0;
    for (int kx = kx0; kx < kx1; ++kx, x += x_step, w += j.C) {
      VUD_UNROLLED
      for (int v = 0; v < V; ++v) {
        const Vec wv = get(w + v * T::L);
        VUD_UNROLLED
        for (int p = 0; p < P; ++p) acc[p][v] = T::fma(get(x + p * p_step + v * T::L), wv, acc[p][v]);
      }
    }
  }
  const Vec lo = T::splat(j.lo), hi = T::splat(j.hi);
  VUD_UNROLLED
  for (int p = 0; p < P; ++p) {
    VUD_UNROLLED
    for (int v = 0; v < V; ++v) {
      const Vec r = T::min(T::max(acc[p][v], lo), hi);
      if (Part) {
        T::storePart(out + p * j.C + c0, r, n);
      } else {
        T::store(out + p * j.C + c0 + v * T::L, r);
      }
    }
  }
}

// All channels of P pixels from output column ox on.
template <class T, int P>
inline void depthwisePixels(const DepthwiseJob& j, int iy0, int ky0, int ky1, int ox,
                            float* out) {
  const int ix0 = ox * j.sw - j.pad_left;
  int kx0, kx1;
  tapRange(ix0, j.dw, j.kw, j.W, &kx0, &kx1);
  int c = 0;
  for (; c + 2 * T::L <= j.C; c += 2 * T::L)
    depthwiseChannels<T, P, 2, false>(j, iy0, ix0, ky0, ky1, kx0, kx1, c, 0, out);
  for (; c + T::L <= j.C; c += T::L)
    depthwiseChannels<T, P, 1, false>(j, iy0, ix0, ky0, ky1, kx0, kx1, c, 0, out);
  if (c < j.C) depthwiseChannels<T, P, 1, true>(j, iy0, ix0, ky0, ky1, kx0, kx1, c, j.C - c, out);
}

template <class T>
void depthwise(const DepthwiseJob& j, int row_begin, int row_end) {
  // Output columns [first, end) have every tap column inside the input.
  int first = (j.pad_left + j.sw - 1) / j.sw;
  if (first > j.OW) first = j.OW;
  const int reach = j.W - 1 + j.pad_left - (j.kw - 1) * j.dw;
  int end = reach < 0 ? 0 : reach / j.sw + 1;
  if (end > j.OW) end = j.OW;
  if (end < first) end = first;
  constexpr int P = 4;
  for (int oy = row_begin; oy < row_end; ++oy) {
    const int iy0 = oy * j.sh - j.pad_top;
    int ky0, ky1;
    tapRange(iy0, j.dh, j.kh, j.H, &ky0, &ky1);
    float* row = j.out + static_cast<std::ptrdiff_t>(oy) * j.OW * j.C;
    int ox = 0;
    for (; ox < first; ++ox) depthwisePixels<T, 1>(j, iy0, ky0, ky1, ox, row + ox * j.C);
    for (; ox + P <= end; ox += P) depthwisePixels<T, P>(j, iy0, ky0, ky1, ox, row + ox * j.C);
    for (; ox < j.OW; ++ox) depthwisePixels<T, 1>(j, iy0, ky0, ky1, ox, row + ox * j.C);
  }
}

template <class T>
float dot(const float* a, const float* b, std::int64_t n) {
  using Vec = typename T::V;
  Vec s0 = T::zero(), s1 = T::zero(), s2 = T::zero(), s3 = T::zero();
  std::int64_t i = 0;
  for (; i + 4 * T::L <= n; i += 4 * T::L) {
    s0 = T::fma(T::load(a + i), T::load(b + i), s0);
    s1 = T::fma(T::load(a + i + T::L), T::load(b + i + T::L), s1);
    s2 = T::fma(T::load(a + i + 2 * T::L), T::load(b + i + 2 * T::L), s2);
    s3 = T::fma(T::load(a + i + 3 * T::L), T::load(b + i + 3 * T::L), s3);
  }
  for (; i + T::L <= n; i += T::L) s0 = T::fma(T::load(a + i), T::load(b + i), s0);
  float sum = T::sum(T::add(T::add(s0, s1), T::add(s2, s3)));
  for (; i < n; ++i) sum = __builtin_fmaf(a[i], b[i], sum);
  return sum;
}

// R rows at once, each summed as dot sums it: four accumulators over
// blocks of 4 × L, the remaining whole vectors into the first, then the
// scalar tail.
template <class T, int R>
inline void dotBlock(const float* w, std::ptrdiff_t stride, const float* x, std::int64_t n,
                     float* y) {
  using Vec = typename T::V;
  Vec s[R][4];
  VUD_UNROLLED
  for (int r = 0; r < R; ++r) {
    VUD_UNROLLED
    for (int a = 0; a < 4; ++a) s[r][a] = T::zero();
  }
  std::int64_t i = 0;
  for (; i + 4 * T::L <= n; i += 4 * T::L) {
    Vec xv[4];
    VUD_UNROLLED
    for (int a = 0; a < 4; ++a) xv[a] = T::load(x + i + a * T::L);
    VUD_UNROLLED
    for (int r = 0; r < R; ++r) {
      VUD_UNROLLED
      for (int a = 0; a < 4; ++a) s[r][a] = T::fma(T::load(w + r * stride + i + a * T::L), xv[a], s[r][a]);
    }
  }
  for (; i + T::L <= n; i += T::L) {
    const Vec xv = T::load(x + i);
    VUD_UNROLLED
    for (int r = 0; r < R; ++r) s[r][0] = T::fma(T::load(w + r * stride + i), xv, s[r][0]);
  }
  VUD_UNROLLED
  for (int r = 0; r < R; ++r) {
    float sum = T::sum(T::add(T::add(s[r][0], s[r][1]), T::add(s[r][2], s[r][3])));
    for (std::int64_t k = i; k < n; ++k) sum = __builtin_fmaf(w[r * stride + k], x[k], sum);
    y[r] = sum;
  }
}

template <class T>
void dotRows(const float* w, std::ptrdiff_t stride, const float* x, std::int64_t n, float* y,
             std::int64_t rows) {
  std::int64_t r = 0;
  for (; r + T::kDotRows <= rows; r += T::kDotRows) dotBlock<T, T::kDotRows>(w + r * stride, stride, x, n, y + r);
  for (; r < rows; ++r) dotBlock<T, 1>(w + r * stride, stride, x, n, y + r);
}

template <class T>
void maxInto(float* acc, const float* x, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + T::L <= n; i += T::L) T::store(acc + i, T::max(T::load(acc + i), T::load(x + i)));
  for (; i < n; ++i) acc[i] = acc[i] < x[i] ? x[i] : acc[i];
}

template <class T>
void addInto(float* acc, const float* x, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + T::L <= n; i += T::L) T::store(acc + i, T::add(T::load(acc + i), T::load(x + i)));
  for (; i < n; ++i) acc[i] += x[i];
}

template <class T>
void scaleClamp(float* v, std::int64_t n, float scale, float lo, float hi) {
  const typename T::V s = T::splat(scale), l = T::splat(lo), h = T::splat(hi);
  std::int64_t i = 0;
  for (; i + T::L <= n; i += T::L) T::store(v + i, T::min(T::max(T::mul(T::load(v + i), s), l), h));
  for (; i < n; ++i) {
    const float r = v[i] * scale;
    v[i] = r < lo ? lo : (r > hi ? hi : r);
  }
}

template <class T, bool Max>
void poolWindowAs(const PoolJob& j) {
  using Vec = typename T::V;
  const Vec first = T::splat(j.start), s = T::splat(j.scale), l = T::splat(j.lo),
            h = T::splat(j.hi);
  int c = 0;
  for (; c + T::L <= j.C; c += T::L) {
    Vec acc = first;
    for (int y = 0; y < j.rows; ++y) {
      const float* cell = j.in + y * j.row_step + c;
      for (int x = 0; x < j.cols; ++x, cell += j.px_step)
        acc = Max ? T::max(acc, T::load(cell)) : T::add(acc, T::load(cell));
    }
    if (j.scaled) acc = T::min(T::max(T::mul(acc, s), l), h);
    T::store(j.out + c, acc);
  }
  for (; c < j.C; ++c) {
    float acc = j.start;
    for (int y = 0; y < j.rows; ++y)
      for (int x = 0; x < j.cols; ++x) {
        const float v = j.in[y * j.row_step + x * j.px_step + c];
        acc = Max ? (acc < v ? v : acc) : acc + v;
      }
    if (j.scaled) {
      const float r = acc * j.scale;
      acc = r < j.lo ? j.lo : (r > j.hi ? j.hi : r);
    }
    j.out[c] = acc;
  }
}

template <class T>
void poolWindow(const PoolJob& j) {
  if (j.max) {
    poolWindowAs<T, true>(j);
  } else {
    poolWindowAs<T, false>(j);
  }
}

// Bᵀ and Aᵀ of F(M, K).
template <int M, int K>
struct TileTables;
template <>
struct TileTables<2, 3> {
  static constexpr const float* Bt = tile_tables::kBt4;
  static constexpr const float* At = tile_tables::kAt23;
};
template <>
struct TileTables<4, 3> {
  static constexpr const float* Bt = tile_tables::kBt6;
  static constexpr const float* At = tile_tables::kAt43;
};
template <>
struct TileTables<6, 3> {
  static constexpr const float* Bt = tile_tables::kBt8;
  static constexpr const float* At = tile_tables::kAt63;
};
template <>
struct TileTables<2, 5> {
  static constexpr const float* Bt = tile_tables::kBt6;
  static constexpr const float* At = tile_tables::kAt25;
};
template <>
struct TileTables<4, 5> {
  static constexpr const float* Bt = tile_tables::kBt8;
  static constexpr const float* At = tile_tables::kAt45;
};

// One vector of channels from c on (with Part, its first n lanes) of one
// tile: V = Bᵀ d B, first down the window's columns, then along the rows.
// `window` holds the α × α pixel pointers, null outside the map.
template <class T, int M, int K, bool Part>
inline void tileInputChannels(const float* const* window, int c, int n, std::ptrdiff_t plane_row,
                              int C, float* block) {
  constexpr int A = M + K - 1;
  using Vec = typename T::V;
  const float* Bt = TileTables<M, K>::Bt;
  Vec t[A][A];
  VUD_UNROLLED
  for (int b = 0; b < A; ++b) {
    Vec d[A];
    VUD_UNROLLED
    for (int a = 0; a < A; ++a) {
      const float* p = window[a * A + b];
      if (p == nullptr) {
        d[a] = T::zero();
      } else {
        d[a] = Part ? T::loadPart(p + c, n) : T::load(p + c);
      }
    }
    VUD_UNROLLED
    for (int u = 0; u < A; ++u) {
      Vec acc = T::zero();
      VUD_UNROLLED
      for (int a = 0; a < A; ++a) {
        const float coefficient = Bt[u * A + a];
        if (coefficient != 0.0f) acc = T::fma(T::splat(coefficient), d[a], acc);
      }
      t[u][b] = acc;
    }
  }
  VUD_UNROLLED
  for (int u = 0; u < A; ++u) {
    VUD_UNROLLED
    for (int v = 0; v < A; ++v) {
      Vec acc = T::zero();
      VUD_UNROLLED
      for (int b = 0; b < A; ++b) {
        const float coefficient = Bt[v * A + b];
        if (coefficient != 0.0f) acc = T::fma(T::splat(coefficient), t[u][b], acc);
      }
      float* o = block + u * plane_row + v * C + c;
      if (Part) {
        T::storePart(o, acc, n);
      } else {
        T::store(o, acc);
      }
    }
  }
}

template <class T, int M, int K>
void tileInputPair(const TileJob& j) {
  constexpr int A = M + K - 1;
  const std::ptrdiff_t C = j.C;
  const std::ptrdiff_t plane_row = static_cast<std::ptrdiff_t>(j.tiles) * A * C;
  for (int ti = 0; ti < j.tiles; ++ti) {
    for (int tj = 0; tj < j.tiles; ++tj) {
      const int y0 = ti * M - j.padding, x0 = tj * M - j.padding;
      const float* window[A * A];
      for (int a = 0; a < A; ++a) {
        for (int b = 0; b < A; ++b) {
          const int y = y0 + a, x = x0 + b;
          window[a * A + b] = y < 0 || y >= j.n || x < 0 || x >= j.n
                                  ? nullptr
                                  : j.in + (static_cast<std::ptrdiff_t>(y) * j.n + x) * C;
        }
      }
      float* block = j.out + ti * A * plane_row + tj * A * C;
      int c = 0;
      for (; c + T::L <= j.C; c += T::L)
        tileInputChannels<T, M, K, false>(window, c, 0, plane_row, j.C, block);
      if (c < j.C) tileInputChannels<T, M, K, true>(window, c, j.C - c, plane_row, j.C, block);
    }
  }
}

// One vector of channels of one tile: Y = bias + Aᵀ M A, first down the
// columns, then along the rows; only rows × cols pixels are stored.
template <class T, int M, int K, bool Part>
inline void tileOutputChannels(const float* block, std::ptrdiff_t plane_row, int C, int c, int n,
                               const float* bias, int rows, int cols, float* out,
                               std::ptrdiff_t out_row) {
  constexpr int A = M + K - 1;
  using Vec = typename T::V;
  const float* At = TileTables<M, K>::At;
  auto get = [&](const float* p) { return Part ? T::loadPart(p, n) : T::load(p); };
  Vec t[M][A];
  VUD_UNROLLED
  for (int v = 0; v < A; ++v) {
    Vec column[A];
    VUD_UNROLLED
    for (int u = 0; u < A; ++u) column[u] = get(block + u * plane_row + v * C + c);
    VUD_UNROLLED
    for (int p = 0; p < M; ++p) {
      Vec acc = T::zero();
      VUD_UNROLLED
      for (int u = 0; u < A; ++u) {
        const float coefficient = At[p * A + u];
        if (coefficient != 0.0f) acc = T::fma(T::splat(coefficient), column[u], acc);
      }
      t[p][v] = acc;
    }
  }
  const Vec start = bias != nullptr ? get(bias + c) : T::zero();
  VUD_UNROLLED
  for (int p = 0; p < M; ++p) {
    VUD_UNROLLED
    for (int q = 0; q < M; ++q) {
      if (p >= rows || q >= cols) continue;
      Vec acc = start;
      VUD_UNROLLED
      for (int v = 0; v < A; ++v) {
        const float coefficient = At[q * A + v];
        if (coefficient != 0.0f) acc = T::fma(T::splat(coefficient), t[p][v], acc);
      }
      float* o = out + p * out_row + q * C + c;
      if (Part) {
        T::storePart(o, acc, n);
      } else {
        T::store(o, acc);
      }
    }
  }
}

template <class T, int M, int K>
void tileOutputPair(const TileJob& j) {
  constexpr int A = M + K - 1;
  const std::ptrdiff_t C = j.C;
  const std::ptrdiff_t plane_row = static_cast<std::ptrdiff_t>(j.tiles) * A * C;
  const std::ptrdiff_t out_row = static_cast<std::ptrdiff_t>(j.n) * C;
  for (int ti = 0; ti < j.tiles; ++ti) {
    const int rows = lowest(M, j.n - ti * M);
    for (int tj = 0; tj < j.tiles; ++tj) {
      const int cols = lowest(M, j.n - tj * M);
      if (rows <= 0 || cols <= 0) continue;
      const float* block = j.in + ti * A * plane_row + tj * A * C;
      float* out = j.out + (static_cast<std::ptrdiff_t>(ti) * M * j.n + tj * M) * C;
      int c = 0;
      for (; c + T::L <= j.C; c += T::L)
        tileOutputChannels<T, M, K, false>(block, plane_row, j.C, c, 0, j.bias, rows, cols, out,
                                           out_row);
      if (c < j.C)
        tileOutputChannels<T, M, K, true>(block, plane_row, j.C, c, j.C - c, j.bias, rows, cols,
                                          out, out_row);
    }
  }
}

template <class T>
bool tileInput(const TileJob& j) {
  switch (1000 * j.m + j.k) {
    case 2003: tileInputPair<T, 2, 3>(j); return true;
    case 4003: tileInputPair<T, 4, 3>(j); return true;
    case 6003: tileInputPair<T, 6, 3>(j); return true;
    case 2005: tileInputPair<T, 2, 5>(j); return true;
    case 4005: tileInputPair<T, 4, 5>(j); return true;
    default: return false;
  }
}

template <class T>
bool tileOutput(const TileJob& j) {
  switch (1000 * j.m + j.k) {
    case 2003: tileOutputPair<T, 2, 3>(j); return true;
    case 4003: tileOutputPair<T, 4, 3>(j); return true;
    case 6003: tileOutputPair<T, 6, 3>(j); return true;
    case 2005: tileOutputPair<T, 2, 5>(j); return true;
    case 4005: tileOutputPair<T, 4, 5>(j); return true;
    default: return false;
  }
}

// P outputs of the spectra products: each load of the input spectra
// serves them all. A channel's term is formed with one fused step and added
// to its lane, as the four-lane kernel does; the lanes are then summed in
// the traits' fixed order, so each value depends only on the channel count.
template <class T, int P>
inline void spectrumBlock(const SpectrumJob& j, int o0) {
  using Vec = typename T::V;
  const std::ptrdiff_t C = j.C;
  const int whole = j.C / T::L * T::L;
  const int rest = j.C - whole;
  for (std::int64_t b = 0; b < j.bins; ++b) {
    const float* xr = j.x + 2 * b * C;
    const float* xi = xr + C;
    Vec re[P], im[P];
    VUD_UNROLLED
    for (int p = 0; p < P; ++p) re[p] = im[p] = T::zero();
    auto step = [&](int c, auto get) {
      const Vec ar = get(xr + c), ai = get(xi + c);
      VUD_UNROLLED
      for (int p = 0; p < P; ++p) {
        const float* kr = j.kernels[o0 + p] + 2 * b * C + c;
        const Vec br = get(kr), bi = get(kr + C);
        re[p] = T::add(re[p], T::fma(ar, br, T::sub(T::zero(), T::mul(ai, bi))));
        im[p] = T::add(im[p], T::fma(ar, bi, T::mul(ai, br)));
      }
    };
    for (int c = 0; c < whole; c += T::L) step(c, [](const float* q) { return T::load(q); });
    // Lanes past the channels hold zeros and add nothing.
    if (rest > 0) step(whole, [rest](const float* q) { return T::loadPart(q, rest); });
    VUD_UNROLLED
    for (int p = 0; p < P; ++p) {
      float* out = j.products[o0 + p] + 2 * b;
      out[0] = T::sum(re[p]);
      out[1] = T::sum(im[p]);
    }
  }
}

template <class T>
void spectrumProducts(const SpectrumJob& j) {
  int o = 0;
  for (; o + 4 <= j.outputs; o += 4) spectrumBlock<T, 4>(j, o);
  for (; o < j.outputs; ++o) spectrumBlock<T, 1>(j, o);
}

template <class T>
constexpr Kernels kernelsOf(Level level) {
  return Kernels{level,           &conv<T>,       &depthwise<T>,  &dot<T>,
                 &dotRows<T>,     &maxInto<T>,    &addInto<T>,    &scaleClamp<T>,
                 &poolWindow<T>,  &tileInput<T>,  &tileOutput<T>, &spectrumProducts<T>};
}

#undef VUD_UNROLLED

}  // namespace
