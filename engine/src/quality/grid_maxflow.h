// Maximum flow on a 4-connected pixel grid by the Boykov–Kolmogorov search:
// two trees grown from the source and the sink over edges with remaining
// capacity, augmentation along each path found, adoption of the orphans.
// Capacities are 32-bit and non-negative; the flow total is 64-bit. A graph
// is built, cut once and read by one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace vud::graphcut {

class GridGraph_2D_4C {
 public:
  // A width × height grid, every capacity 0.
  GridGraph_2D_4C(int width, int height);

  int node_id(int x, int y) const { return y * _width + x; }

  // Replaces the node's capacities from the source and to the sink.
  void set_terminal_cap(int node, int32_t cap_source, int32_t cap_sink);
  // The capacity of the edge from `node` to the neighbour at (x + offset_x,
  // y + offset_y); one offset is 0, the other −1 or +1, and the neighbour
  // lies inside the grid.
  void set_neighbor_cap(int node, int offset_x, int offset_y, int32_t cap);

  // Runs once; returns the flow's value.
  int64_t compute_maxflow();
  // 1 when the node can still reach the sink through edges with remaining
  // capacity after the cut, 0 otherwise.
  int get_segment(int node) const;

 private:
  enum : uint8_t { kFree = 0, kSource = 1, kSink = 2 };
  // Parent links besides the four directions.
  enum : uint8_t { kTerminal = 4, kOrphan = 5, kNone = 6 };

  int neighbour(int node, int direction) const;
  bool hasNeighbour(int node, int direction) const;
  // The remaining capacity that lets `tree` grow from `node` to its
  // neighbour in `direction` (out of it for the source tree, into it for
  // the sink tree).
  int32_t growCap(int node, int direction, uint8_t tree) const;
  void activate(int node);
  // Returns the edge (source-tree node, direction) that joins the trees, or
  // -1 when `node` has no way to the other tree.
  int grow(int node, int& direction);
  // Pushes the path's bottleneck and returns it; saturated tree links
  // leave orphans.
  int32_t augment(int from, int direction);
  void adopt();
  void adoptOne(int node);

  int _width;
  int _height;
  std::vector<int32_t> _source_cap;  // capacity from the source
  std::vector<int32_t> _sink_cap;    // capacity to the sink
  std::vector<int32_t> _residual;    // 4 per node: left, right, up, down
  std::vector<int32_t> _terminal;    // source minus sink residual, during the cut
  std::vector<uint8_t> _tree;
  std::vector<uint8_t> _parent;    // direction towards the tree's root
  std::vector<int32_t> _stamp;     // time of the last distance check
  std::vector<int32_t> _distance;  // to the root, valid at _stamp
  std::vector<uint8_t> _queued;
  std::deque<int> _active;
  std::vector<int> _orphans;
  int32_t _time = 0;
};

}  // namespace vud::graphcut
