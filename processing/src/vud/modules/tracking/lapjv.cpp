#include "vud/modules/tracking/lapjv.h"

#include <new>
#include <vector>

namespace vud::modules {

namespace {

constexpr double kLarge = 1000000;

using Index = long;

// Column reduction and reduction transfer. Returns the number of rows left
// without a column; they are listed in `freeRows`.
Index _ccrrt_dense(Index n, double* const* cost, Index* freeRows, int* x, int* y, double* v) {
  for (Index i = 0; i < n; ++i) {
    x[i] = -1;
    v[i] = kLarge;
    y[i] = 0;
  }
  for (Index i = 0; i < n; ++i) {
    for (Index j = 0; j < n; ++j) {
      if (cost[i][j] < v[j]) {
        v[j] = cost[i][j];
        y[j] = static_cast<int>(i);
      }
    }
  }
  thread_local std::vector<bool> unique;
  unique.assign(static_cast<std::size_t>(n), true);
  for (Index j = n - 1; j >= 0; --j) {
    const int i = y[j];
    if (x[i] < 0) {
      x[i] = static_cast<int>(j);
    } else {
      unique[static_cast<std::size_t>(i)] = false;
      y[j] = -1;
    }
  }
  Index nFree = 0;
  for (Index i = 0; i < n; ++i) {
    if (x[i] < 0) {
      freeRows[nFree++] = i;
    } else if (unique[static_cast<std::size_t>(i)]) {
      const int j = x[i];
      double least = kLarge;
      for (Index k = 0; k < n; ++k) {
        if (k == j) continue;
        const double reduced = cost[i][k] - v[k];
        if (reduced < least) least = reduced;
      }
      v[j] -= least;
    }
  }
  return nFree;
}

// Augmenting row reduction over the free rows. Returns the number of rows
// still free, listed at the front of `freeRows`.
Index _carr_dense(Index n, double* const* cost, Index nFree, Index* freeRows, int* x, int* y,
                  double* v) {
  Index cursor = 0;
  Index newFree = 0;
  Index taken = 0;
  while (cursor < nFree) {
    ++taken;
    const Index row = freeRows[cursor++];
    // The smallest and second smallest reduced costs of the row.
    Index j1 = 0;
    double u1 = cost[row][0] - v[0];
    Index j2 = -1;
    double u2 = kLarge;
    for (Index j = 1; j < n; ++j) {
      const double h = cost[row][j] - v[j];
      if (h < u2) {
        if (h >= u1) {
          u2 = h;
          j2 = j;
        } else {
          u2 = u1;
          j2 = j1;
          u1 = h;
          j1 = j;
        }
      }
    }
    Index displaced = y[j1];
    const double lowered = v[j1] - (u2 - u1);
    const bool lowers = lowered < v[j1];
    if (taken < cursor * n) {
      if (lowers) {
        v[j1] = lowered;
      } else if (displaced >= 0 && j2 >= 0) {
        j1 = j2;
        displaced = y[j2];
      }
      if (displaced >= 0) {
        if (lowers) {
          freeRows[--cursor] = displaced;
        } else {
          freeRows[newFree++] = displaced;
        }
      }
    } else if (displaced >= 0) {
      freeRows[newFree++] = displaced;
    }
    x[row] = static_cast<int>(j1);
    y[j1] = static_cast<int>(row);
  }
  return newFree;
}

// Moves the to-do columns from `lo` on whose d is the smallest into
// [lo, result). `least` receives that smallest d.
Index _find_dense(Index n, Index lo, const double* d, Index* cols, double& least) {
  Index hi = lo + 1;
  least = d[cols[lo]];
  for (Index k = hi; k < n; ++k) {
    const Index j = cols[k];
    if (d[j] <= least) {
      if (d[j] < least) {
        hi = lo;
        least = d[j];
      }
      cols[k] = cols[hi];
      cols[hi++] = j;
    }
  }
  return hi;
}

// Scans the columns of [lo, hi), relaxing the to-do columns. Returns an
// unassigned column at the current smallest distance, or -1.
Index _scan_dense(Index n, double* const* cost, Index& lo, Index& hi, double* d, Index* cols,
                  Index* pred, const int* y, const double* v) {
  while (lo != hi) {
    Index j = cols[lo++];
    const int i = y[j];
    const double least = d[j];
    const double h = cost[i][j] - v[j] - least;
    for (Index k = hi; k < n; ++k) {
      j = cols[k];
      const double r = cost[i][j] - v[j] - h;
      if (r < d[j]) {
        d[j] = r;
        pred[j] = i;
        if (r == least) {
          if (y[j] < 0) return j;
          cols[k] = cols[hi];
          cols[hi++] = j;
        }
      }
    }
  }
  return -1;
}

// The shortest augmenting path from the free row `start`; returns its last
// (unassigned) column and updates the prices of the columns it settled.
Index find_path_dense(Index n, double* const* cost, Index start, const int* y, double* v,
                      Index* pred, Index* cols, double* d) {
  Index lo = 0;
  Index hi = 0;
  Index ready = 0;
  Index last = -1;
  double least = 0;
  for (Index j = 0; j < n; ++j) {
    cols[j] = j;
    pred[j] = start;
    d[j] = cost[start][j] - v[j];
  }
  while (last == -1) {
    if (lo == hi) {
      ready = lo;
      hi = _find_dense(n, lo, d, cols, least);
      for (Index k = lo; k < hi; ++k) {
        if (y[cols[k]] < 0) last = cols[k];
      }
    }
    if (last == -1) last = _scan_dense(n, cost, lo, hi, d, cols, pred, y, v);
  }
  for (Index k = 0; k < ready; ++k) v[cols[k]] += d[cols[k]] - least;
  return last;
}

// Augmentation: each free row in turn along its shortest path.
void _ca_dense(Index n, double* const* cost, Index nFree, const Index* freeRows, int* x, int* y,
               double* v) {
  thread_local std::vector<Index> pred;
  thread_local std::vector<Index> cols;
  thread_local std::vector<double> d;
  pred.resize(static_cast<std::size_t>(n));
  cols.resize(static_cast<std::size_t>(n));
  d.resize(static_cast<std::size_t>(n));
  for (Index f = 0; f < nFree; ++f) {
    const Index start = freeRows[f];
    Index j = find_path_dense(n, cost, start, y, v, pred.data(), cols.data(), d.data());
    Index i = -1;
    while (i != start) {
      i = pred[j];
      y[j] = static_cast<int>(i);
      const Index former = x[i];
      x[i] = static_cast<int>(j);
      j = former;
    }
  }
}

}  // namespace

int lapjv_internal(std::uint32_t n, double* const* cost, int* x, int* y) {
  try {
    const auto size = static_cast<Index>(n);
    // Working arrays are kept per thread between calls (see BYTETracker::lapjv).
    thread_local std::vector<Index> freeRows;
    thread_local std::vector<double> v;
    freeRows.resize(n);
    v.resize(n);
    Index nFree = _ccrrt_dense(size, cost, freeRows.data(), x, y, v.data());
    for (int round = 0; nFree > 0 && round < 2; ++round) {
      nFree = _carr_dense(size, cost, nFree, freeRows.data(), x, y, v.data());
    }
    if (nFree > 0) _ca_dense(size, cost, nFree, freeRows.data(), x, y, v.data());
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

}  // namespace vud::modules
