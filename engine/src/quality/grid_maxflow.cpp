/*
 * Computes a maximum flow on a four-connected grid by growing one search tree from the source and
 * one from the sink. Where the trees touch, grow reports the joining edge, augment pushes flow
 * along the path through it, and adopt repairs the branches that this cut off; compute_maxflow
 * repeats this until no active node is left. Parents are stored as directions and residual
 * capacities as four entries per node. Capacities must be set before the run, which uses up the
 * neighbour capacities in place, and get_segment reads the trees it leaves behind.
 */
#include "quality/grid_maxflow.h"

#include <algorithm>
#include <limits>

#include "vud/utils/rassert.h"

namespace vud::graphcut {

namespace {

constexpr int32_t kFar = std::numeric_limits<int32_t>::max();

// Directions 0 … 3: left, right, up, down; d ^ 1 is the opposite one.
int opposite(int direction) { return direction ^ 1; }

// Expects one of the four unit offsets; a diagonal one would be taken as vertical.
int directionOf(int offset_x, int offset_y) {
  if (offset_y == 0) return offset_x < 0 ? 0 : 1;
  return offset_y < 0 ? 2 : 3;
}

}  // namespace

GridGraph_2D_4C::GridGraph_2D_4C(int width, int height)
    : _width(width),
      _height(height),
      _source_cap(static_cast<size_t>(width) * height),
      _sink_cap(_source_cap.size()),
      _residual(_source_cap.size() * 4) {}

// Replaces earlier values rather than adding to them.
void GridGraph_2D_4C::set_terminal_cap(int node, int32_t cap_source, int32_t cap_sink) {
  _source_cap[node] = cap_source;
  _sink_cap[node] = cap_sink;
}

// Sets the outgoing direction only; the way back is a separate entry, owned by the neighbour.
void GridGraph_2D_4C::set_neighbor_cap(int node, int offset_x, int offset_y, int32_t cap) {
  _residual[node * 4 + directionOf(offset_x, offset_y)] = cap;
}

// Does no border check: left of column 0 would be the last node of the row above, so callers ask
// hasNeighbour first or follow a stored parent.
int GridGraph_2D_4C::neighbour(int node, int direction) const {
  switch (direction) {
    case 0:
      return node - 1;
    case 1:
      return node + 1;
    case 2:
      return node - _width;
    default:
      return node + _width;
  }
}

bool GridGraph_2D_4C::hasNeighbour(int node, int direction) const {
  switch (direction) {
    case 0:
      return node % _width != 0;
    case 1:
      return node % _width != _width - 1;
    case 2:
      return node >= _width;
    default:
      return node < (_height - 1) * _width;
  }
}

// The source tree grows along the flow and needs capacity out of the node. The sink tree grows
// against it and needs capacity from the neighbour into the node.
int32_t GridGraph_2D_4C::growCap(int node, int direction, uint8_t tree) const {
  if (tree == kSource) return _residual[node * 4 + direction];
  return _residual[neighbour(node, direction) * 4 + opposite(direction)];
}

// The flag keeps a node from standing in the queue twice.
void GridGraph_2D_4C::activate(int node) {
  if (_queued[node]) return;
  _queued[node] = 1;
  _active.push_back(node);
}

int64_t GridGraph_2D_4C::compute_maxflow() {
  const size_t n = _source_cap.size();
  _terminal.assign(n, 0);
  _tree.assign(n, kFree);
  _parent.assign(n, kNone);
  _stamp.assign(n, 0);
  _distance.assign(n, 0);
  _queued.assign(n, 0);
  _active.clear();
  _orphans.clear();
  _time = 0;

  // What both terminals carry flows straight through the node.
  int64_t flow = 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t through = std::min(_source_cap[i], _sink_cap[i]);
    flow += through;
    // The sign tells the terminal: source 10 and sink 3 pass 3 and leave +7, source 3 and sink 10
    // leave -7. At 0 the node starts free.
    _terminal[i] = (_source_cap[i] - through) - (_sink_cap[i] - through);
    if (_terminal[i] != 0) {
      _tree[i] = _terminal[i] > 0 ? kSource : kSink;
      _parent[i] = kTerminal;
      _distance[i] = 1;
      activate(static_cast<int>(i));
    }
  }

  int current = -1;
  while (true) {
    // After an augmentation the same node is examined again, since grow stopped at its first
    // contact and others may follow. It is dropped if the repair has freed it.
    if (current < 0 || _tree[current] == kFree) {
      current = -1;
      while (!_active.empty()) {
        const int next = _active.front();
        _active.pop_front();
        _queued[next] = 0;
        // A node may have lost its tree while it waited in the queue; such entries are skipped.
        if (_tree[next] != kFree) {
          current = next;
          break;
        }
      }
      if (current < 0) break;
    }
    int direction = 0;
    const int from = grow(current, direction);
    if (from < 0) {
      current = -1;
      continue;
    }
    // A new time makes all earlier distance stamps stale, because the augmentation may cut the
    // paths they were measured on.
    ++_time;
    flow += augment(from, direction);
    adopt();
  }
  return flow;
}

// Claims free neighbours for the node's tree until it meets the other tree. Whichever tree the
// node is in, the result is the source-side end of the joining edge, with the direction pointing
// to the sink side; -1 means no contact.
int GridGraph_2D_4C::grow(int node, int& direction) {
  const uint8_t tree = _tree[node];
  for (int d = 0; d < 4; ++d) {
    if (!hasNeighbour(node, d) || growCap(node, d, tree) == 0) continue;
    const int q = neighbour(node, d);
    if (_tree[q] == kFree) {
      _tree[q] = tree;
      _parent[q] = static_cast<uint8_t>(opposite(d));
      // The child copies the stamp along with the distance, so its distance counts as no fresher
      // than the parent's.
      _stamp[q] = _stamp[node];
      _distance[q] = _distance[node] + 1;
      activate(q);
    } else if (_tree[q] != tree) {
      if (tree == kSource) {
        direction = d;
        return node;
      }
      direction = opposite(d);
      return q;
    }
  }
  return -1;
}

// Needs an edge with capacity left that runs from the source tree to the sink tree, as grow
// returns it. At least one link on the path is filled, so each call makes progress.
int32_t GridGraph_2D_4C::augment(int from, int direction) {
  const int to = neighbour(from, direction);
  // The bottleneck: the joining edge, then each tree's path to its root.
  int32_t bottleneck = _residual[from * 4 + direction];
  int node = from;
  while (_parent[node] != kTerminal) {
    const int p = neighbour(node, _parent[node]);
    // On the source side flow runs from parent to child, so the parent's entry counts; on the sink
    // side below it is the child's own.
    bottleneck = std::min(bottleneck, _residual[p * 4 + opposite(_parent[node])]);
    node = p;
  }
  bottleneck = std::min(bottleneck, _terminal[node]);
  node = to;
  while (_parent[node] != kTerminal) {
    bottleneck = std::min(bottleneck, _residual[node * 4 + _parent[node]]);
    node = neighbour(node, _parent[node]);
  }
  // Sink capacities are stored as negative numbers, hence the changed sign.
  bottleneck = std::min(bottleneck, -_terminal[node]);

  _residual[from * 4 + direction] -= bottleneck;
  _residual[to * 4 + opposite(direction)] += bottleneck;
  node = from;
  while (_parent[node] != kTerminal) {
    // Direction and parent are read before the link may be overwritten with kOrphan, or the walk
    // could not go on.
    const int d = _parent[node];
    const int p = neighbour(node, d);
    _residual[node * 4 + d] += bottleneck;
    int32_t& down = _residual[p * 4 + opposite(d)];
    down -= bottleneck;
    if (down == 0) {
      _parent[node] = kOrphan;
      _orphans.push_back(node);
    }
    node = p;
  }
  _terminal[node] -= bottleneck;
  // A root whose terminal capacity is used up has lost its link to the terminal and needs a new
  // parent like any other node.
  if (_terminal[node] == 0) {
    _parent[node] = kOrphan;
    _orphans.push_back(node);
  }
  node = to;
  while (_parent[node] != kTerminal) {
    const int d = _parent[node];
    const int p = neighbour(node, d);
    _residual[p * 4 + opposite(d)] += bottleneck;
    int32_t& up = _residual[node * 4 + d];
    up -= bottleneck;
    if (up == 0) {
      _parent[node] = kOrphan;
      _orphans.push_back(node);
    }
    node = p;
  }
  _terminal[node] += bottleneck;
  if (_terminal[node] == 0) {
    _parent[node] = kOrphan;
    _orphans.push_back(node);
  }
  return bottleneck;
}

// adoptOne may push further orphans, so this runs until the stack is empty; growth must not resume
// while a parent link is broken.
void GridGraph_2D_4C::adopt() {
  while (!_orphans.empty()) {
    const int node = _orphans.back();
    _orphans.pop_back();
    adoptOne(node);
  }
}

void GridGraph_2D_4C::adoptOne(int node) {
  const uint8_t tree = _tree[node];
  // A new parent in the same tree whose own path still reaches the root;
  // the closest one wins. Distances found on the way are stamped with the
  // current time so that later checks stop early.
  int best = -1;
  int32_t best_distance = kFar;
  for (int d = 0; d < 4; ++d) {
    if (!hasNeighbour(node, d)) continue;
    const int q = neighbour(node, d);
    if (_tree[q] != tree) continue;
    // Capacity must remain in the direction of flow: from the new parent to the node in the source
    // tree, from the node to the parent in the sink tree.
    const int32_t cap = tree == kSource ? _residual[q * 4 + opposite(d)] : _residual[node * 4 + d];
    if (cap == 0) continue;
    int32_t length = 0;
    int j = q;
    while (true) {
      if (_stamp[j] == _time) {
        length += _distance[j];
        break;
      }
      ++length;
      if (_parent[j] == kTerminal) {
        _stamp[j] = _time;
        _distance[j] = 1;
        break;
      }
      // The path ends at an orphan, possibly the node itself, so a descendant is not accepted as
      // parent and no loop can form.
      if (_parent[j] == kOrphan) {
        length = kFar;
        break;
      }
      j = neighbour(j, _parent[j]);
    }
    if (length == kFar) continue;
    if (length < best_distance) {
      best = d;
      best_distance = length;
    }
    // A second walk writes the distances, falling by one per step: with length 3 the neighbour
    // gets 3 and its parent 2, and the walk stops at the root, already stamped with 1.
    for (j = q; _stamp[j] != _time; j = neighbour(j, _parent[j])) {
      _stamp[j] = _time;
      _distance[j] = length--;
    }
  }
  if (best >= 0) {
    _parent[node] = static_cast<uint8_t>(best);
    _stamp[node] = _time;
    _distance[node] = best_distance + 1;
    return;
  }
  // No way back: the node leaves its tree; its children become orphans and
  // the neighbours that could grow into it become active again.
  for (int d = 0; d < 4; ++d) {
    if (!hasNeighbour(node, d)) continue;
    const int q = neighbour(node, d);
    if (_tree[q] != tree) continue;
    const int32_t cap = tree == kSource ? _residual[q * 4 + opposite(d)] : _residual[node * 4 + d];
    if (cap > 0) activate(q);
    // The neighbour's parent link points back here, for example a right neighbour (1) whose parent
    // is to its left (0).
    if (_parent[q] == opposite(d)) {
      _parent[q] = kOrphan;
      _orphans.push_back(q);
    }
  }
  _tree[node] = kFree;
  _parent[node] = kNone;
}

// Free nodes count as source side, so 1 marks just the nodes that can still reach the sink. Before
// the first run the answer is 0.
int GridGraph_2D_4C::get_segment(int node) const {
  return _tree.empty() ? 0 : _tree[node] == kSink;
}

}  // namespace vud::graphcut
