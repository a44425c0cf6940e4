// An exact solver of the square dense linear assignment problem: the
// Jonker-Volgenant shortest augmenting path algorithm (column reduction,
// reduction transfer, two rounds of augmenting row reduction, then
// augmentation along Dijkstra-like shortest paths).
#pragma once

#include <cstdint>

namespace vud::modules {

// Minimises the sum of cost[i][x[i]] over a complete assignment of the n
// rows to the n columns. `cost` is n row pointers of n doubles, each well
// below 1e6. Writes the column of each row into x and the row of each column
// into y (both n long). Returns 0, or -1 when working memory is not
// available.
int lapjv_internal(std::uint32_t n, double* const* cost, int* x, int* y);

}  // namespace vud::modules
