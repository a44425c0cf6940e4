// LinkedContextWrapper: a view of one shared Context tree in which an object
// with a "$ref" member is a link to other places of the same tree.
//
//   {"cams": [{"id": "c1"}, {"id": "c2"}],
//    "first": {"$ref": "#/cams/0"},                      -> {"id": "c1"}
//    "all":   {"$ref": "#/cams/*", "$as_array": true}}   -> [{"id": "c1"}, {"id": "c2"}]
//
// "$ref" holds a path text (context_path_serializer.h) or a ContextPath leaf;
// it is resolved from the link object itself ("#" is the root of the whole
// tree). Without "$as_array" (or with false) a link stands for its first
// target; with true, for all of them as an array. Other members of a link
// object take no part.
//
// The wrapper renders the tree with links resolved (renderAsLinkedContext),
// and writes a difference of the rendered tree (getDifference,
// zelkit_utils.h) back through the links to their targets
// (applyRenderedContextDiff). Links lead at most kMaxLinkDepth levels deep:
// below that rendering puts a TooDeepLinkLoop marker, and writing back
// throws. Member lookup and iteration do not resolve links.
//
// A wrapper, its iterators and the wrappers they produce share ownership of
// the tree. Rendering never changes it; writing back changes it in place and
// may leave a partly applied change when it throws, so callers that need the
// old tree work on a deepClone. Not synchronised: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vud/data/context.h"
#include "vud/data/context_path.h"

namespace vud::data {

class LinkedContextWrapper {
 public:
  using Context = context::v2::Context;

  // How many levels deep links are followed.
  static constexpr std::uint64_t kMaxLinkDepth = 10;
  // How many link targets one rendering may visit; links that fan out to
  // more (a few kilobytes of "$as_array" links can name billions) fail.
  static constexpr std::uint64_t kMaxRenderedTargets = 100000;
  // How many values (maps, arrays, scalars) one rendering may produce.
  // Links that copy each other's expanded subtrees multiply what they copy
  // at every level: a few kilobytes of settings can render to gigabytes.
  static constexpr std::uint64_t kMaxRenderedValues = 1000000;

  // Stands in a rendered tree where links lead deeper than kMaxLinkDepth.
  // Stored inline; all markers compare equal.
  struct TooDeepLinkLoop {
    friend bool operator==(TooDeepLinkLoop, TooDeepLinkLoop) { return true; }
  };

  // Iterates the members of a node (values of a map in key order, elements
  // of an array); dereferencing gives a wrapper at the member, a link member
  // as the link object.
  class TrivialPseudoIterator {
   public:
    TrivialPseudoIterator(Context::const_iterator position, std::shared_ptr<Context> root);
    LinkedContextWrapper operator*() const;
    TrivialPseudoIterator& operator++();
    // Equal positions; an iterator without a position (the end of an empty
    // or scalar node) equals every iterator.
    bool operator==(const TrivialPseudoIterator& other) const;
    bool operator!=(const TrivialPseudoIterator& other) const { return !(*this == other); }

   private:
    Context::const_iterator position;
    std::shared_ptr<Context> root;
  };

  // A wrapper at the root of `tree`, sharing it.
  explicit LinkedContextWrapper(std::shared_ptr<Context> tree);

  // The members of the current node; it must not be null.
  TrivialPseudoIterator begin() const;
  TrivialPseudoIterator end() const;
  // The member under `key`, or end() when there is none.
  TrivialPseudoIterator find(std::string key) const;

  // A wrapper over a deep copy of the whole tree, at its root.
  LinkedContextWrapper deepClone() const;
  // A wrapper over the same tree with no current node (a cursor).
  LinkedContextWrapper makeShallowCopy() const;

  // The targets of `node` when it is a link. `notLink` is set true when node
  // is no link; it is left alone for a link (callers set it false first). A
  // "$ref" that is neither a text nor a path makes a link without targets.
  // Throws the path reader's errors for a malformed text.
  ContextPath::SmallVector<const Context*> getAllLinkedContexts(const Context* node,
                                                                bool& notLink) const;

  // The current node with every link replaced by a copy of what it stands
  // for. Throws std::runtime_error, before anything is copied, when the
  // links fan out to more than kMaxRenderedTargets targets or the result
  // would hold more than kMaxRenderedValues values, and the typed read's
  // mismatch error for an "$as_array" that is not a boolean.
  Context renderAsLinkedContext() const;

  // Applies `diff` (the difference form of getDifference) to the current
  // node in place. Changes inside rendered links land on the links'
  // targets; links themselves are never replaced or removed (a removed link
  // member clears its target). With skipLinks, links and what is reached
  // only through them are left untouched. Throws std::runtime_error when it
  // would follow links more than kMaxLinkDepth deep (a "$ref" cycle), or
  // write through a link whose target holds a node being written (a link
  // back into its own ancestors, or overlapping "$as_array" targets).
  void applyRenderedContextDiff(const Context& diff, bool skipLinks);

  // The node this wrapper stands for (null for a cursor) and the tree.
  Context* get() const { return current; }
  const std::shared_ptr<Context>& getRoot() const { return root; }

 private:
  LinkedContextWrapper(std::shared_ptr<Context> tree, Context* node);

  // What a rendering makes: values in the result and link targets visited.
  struct RenderTally {
    std::uint64_t values = 0;
    std::uint64_t targets = 0;
    // Adds `part`; throws when a limit is passed.
    void add(const RenderTally& part);
  };
  using TallyKey = std::pair<const Context*, std::uint64_t>;

  // What one rendering carries along: the number of link targets visited,
  // the paths read so far, by their text (settings repeat their links), and
  // the tallies of nodes at a depth and of "$as_array" targets at a hop.
  struct RenderState {
    std::uint64_t rendered = 0;
    std::map<std::string, ContextPath> paths;
    std::map<TallyKey, RenderTally> nodeTallies;
    std::map<TallyKey, RenderTally> spreadTallies;
  };

  // getAllLinkedContexts, reading path texts through `state` when given.
  ContextPath::SmallVector<const Context*> linkTargets(const Context* node, bool& notLink,
                                                       RenderState* state) const;
  // What cloneAndCheckForLinks__recursive makes of `node` at `depth`, of a
  // member of a node rendered at `depth`, and of an "$as_array" target
  // reached at `hop`; counted without copying anything, each node once per
  // depth, so that a runaway rendering is refused before it starts.
  RenderTally tallyNode(const Context* node, std::uint64_t depth, RenderState& state) const;
  RenderTally tallyMember(const Context* member, std::uint64_t depth, RenderState& state) const;
  RenderTally tallySpread(const Context* target, std::uint64_t hop, RenderState& state) const;
  // Renders current into `out` at link depth `depth`, copying current first
  // when `copy` is set.
  void cloneAndCheckForLinks__recursive(Context& out, std::uint64_t depth, bool copy,
                                        RenderState& state) const;
  // Applies `diff` to current; sets `remove` when the diff removes current.
  // `hops` is the number of links followed to reach current; `chain` holds
  // the nodes being written, from the first one down to current's parent.
  void applyRenderedContextDiff__internal(const Context& diff, bool& remove, bool skipLinks,
                                          std::uint64_t hops, std::vector<const Context*>& chain);

  std::shared_ptr<Context> root;
  Context* current;
};

}  // namespace vud::data
