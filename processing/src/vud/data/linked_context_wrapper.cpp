#include "vud/data/linked_context_wrapper.h"

#include <deque>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vud/data/context_path_serializer.h"

namespace vud::data {

namespace linked_context_wrapper_details {

using context::v2::Context;

// Counts link targets visited by one rendering and stops a runaway fan-out.
void countTargets(std::uint64_t& rendered, std::uint64_t n) {
  rendered += n;
  if (rendered > LinkedContextWrapper::kMaxRenderedTargets) {
    throw std::runtime_error("LinkedContextWrapper: links expand to more than " +
                             std::to_string(LinkedContextWrapper::kMaxRenderedTargets) +
                             " targets");
  }
}

// Whether `tree` is one of `writing`, or holds one of `writing` or of
// `others` below it.
bool overlaps(const Context& tree, const std::unordered_set<const Context*>& writing,
              const std::unordered_set<const Context*>& others, bool top = true) {
  for (const Context* node : {&tree, &tree.tryRecastToContext()}) {
    if (writing.count(node) != 0 || (!top && others.count(node) != 0)) return true;
  }
  for (const Context& child : tree) {
    if (overlaps(child, writing, others, false)) return true;
  }
  return false;
}

// The element or member at position `index` of `node`.
Context* nthMember(Context& node, std::size_t index) {
  if (node.isArray()) return &node.at(static_cast<long>(index));
  auto it = node.begin();
  for (std::size_t i = 0; i < index; ++i) ++it;
  return &*it;
}

// Erases the members of `node` from position `index` to the end.
void eraseFrom(Context& node, std::size_t index) {
  auto first = node.begin();
  if (node.isArray()) {
    first += static_cast<long>(index);
  } else {
    for (std::size_t i = 0; i < index; ++i) ++first;
  }
  node.erase(std::move(first), node.end());
}

}  // namespace linked_context_wrapper_details

// --- Iterator -----------------------------------------------------------------------------

LinkedContextWrapper::TrivialPseudoIterator::TrivialPseudoIterator(
    Context::const_iterator p, std::shared_ptr<Context> r)
    : position(std::move(p)), root(std::move(r)) {}

LinkedContextWrapper LinkedContextWrapper::TrivialPseudoIterator::operator*() const {
  return LinkedContextWrapper(root, const_cast<Context*>(&*position));
}

LinkedContextWrapper::TrivialPseudoIterator&
LinkedContextWrapper::TrivialPseudoIterator::operator++() {
  ++position;
  return *this;
}

bool LinkedContextWrapper::TrivialPseudoIterator::operator==(
    const TrivialPseudoIterator& other) const {
  return position == other.position;
}

// --- Wrapper ------------------------------------------------------------------------------

LinkedContextWrapper::LinkedContextWrapper(std::shared_ptr<Context> tree)
    : root(std::move(tree)), current(root.get()) {}

LinkedContextWrapper::LinkedContextWrapper(std::shared_ptr<Context> tree, Context* node)
    : root(std::move(tree)), current(node) {}

LinkedContextWrapper::TrivialPseudoIterator LinkedContextWrapper::begin() const {
  return TrivialPseudoIterator(static_cast<const Context&>(*current).begin(), root);
}

LinkedContextWrapper::TrivialPseudoIterator LinkedContextWrapper::end() const {
  return TrivialPseudoIterator(static_cast<const Context&>(*current).end(), root);
}

LinkedContextWrapper::TrivialPseudoIterator LinkedContextWrapper::find(std::string key) const {
  if (current == nullptr) return TrivialPseudoIterator(Context::const_iterator(), root);
  return TrivialPseudoIterator(static_cast<const Context&>(*current).find(key), root);
}

LinkedContextWrapper LinkedContextWrapper::deepClone() const {
  return LinkedContextWrapper(std::make_shared<Context>(*root));
}

LinkedContextWrapper LinkedContextWrapper::makeShallowCopy() const {
  return LinkedContextWrapper(root, nullptr);
}

ContextPath::SmallVector<const LinkedContextWrapper::Context*>
LinkedContextWrapper::getAllLinkedContexts(const Context* node, bool& notLink) const {
  return linkTargets(node, notLink, nullptr);
}

ContextPath::SmallVector<const LinkedContextWrapper::Context*> LinkedContextWrapper::linkTargets(
    const Context* node, bool& notLink, RenderState* state) const {
  const Context* ref = node != nullptr ? node->findMember("$ref") : nullptr;
  if (ref == nullptr) {
    notLink = true;
    return {};
  }
  if (ref->is<std::string>()) {
    const std::string& text = ref->as<std::string>();
    if (state == nullptr) {
      ContextPath path = ContextPathSerializer::deserialize(text);
      path.__setRootContext(root);
      return path.getAllMatching(*node);
    }
    auto known = state->paths.find(text);
    if (known == state->paths.end()) {
      ContextPath path = ContextPathSerializer::deserialize(text);
      path.__setRootContext(root);
      known = state->paths.emplace(text, std::move(path)).first;
    }
    return known->second.getAllMatching(*node);
  }
  if (ref->is<ContextPath>()) {
    ContextPath path = ref->as<ContextPath>();
    path.__setRootContext(root);
    return path.getAllMatching(*node);
  }
  notLink = false;
  return {};
}

LinkedContextWrapper::Context LinkedContextWrapper::renderAsLinkedContext() const {
  Context out;
  RenderState state;
  (void)tallyNode(current, 0, state);
  state.nodeTallies.clear();
  state.spreadTallies.clear();
  cloneAndCheckForLinks__recursive(out, 0, true, state);
  return out;
}

void LinkedContextWrapper::RenderTally::add(const RenderTally& part) {
  // Both sides are within the limits, so the sums cannot wrap.
  values += part.values;
  linked_context_wrapper_details::countTargets(targets, part.targets);
  if (values > kMaxRenderedValues) {
    throw std::runtime_error("LinkedContextWrapper: links expand to more than " +
                             std::to_string(kMaxRenderedValues) + " rendered values");
  }
}

// The three tallies mirror cloneAndCheckForLinks__recursive step by step.
LinkedContextWrapper::RenderTally LinkedContextWrapper::tallyNode(const Context* node,
                                                                  std::uint64_t depth,
                                                                  RenderState& state) const {
  if (depth > kMaxLinkDepth || node == nullptr || node->isScalar()) return {1, 0};
  const TallyKey key(node, depth);
  if (const auto known = state.nodeTallies.find(key); known != state.nodeTallies.end()) {
    return known->second;
  }
  RenderTally tally{1, 0};
  for (const Context& member : *node) tally.add(tallyMember(&member, depth, state));
  state.nodeTallies.emplace(key, tally);
  return tally;
}

LinkedContextWrapper::RenderTally LinkedContextWrapper::tallyMember(const Context* member,
                                                                    std::uint64_t depth,
                                                                    RenderState& state) const {
  bool notLink = false;
  const auto targets = linkTargets(member, notLink, &state);
  if (notLink) return tallyNode(member, depth, state);

  bool asArray = false;
  if (const Context* flag = member->findMember("$as_array")) asArray = flag->as<bool>();
  if (asArray) {
    RenderTally tally{1, 0};
    tally.add({0, targets.size()});
    for (const Context* t : targets) tally.add(tallySpread(t, depth, state));
    return tally;
  }
  if (targets.empty()) return {1, 0};
  RenderTally tally{0, 1};
  const Context* t = targets.front();
  std::uint64_t reached = depth;
  do {
    bool targetNotLink = false;
    const auto next = linkTargets(t, targetNotLink, &state);
    ++reached;
    if (next.empty()) break;
    tally.add({0, 1});
    t = next.front();
  } while (reached < kMaxLinkDepth);
  tally.add(tallyNode(t, reached, state));
  return tally;
}

LinkedContextWrapper::RenderTally LinkedContextWrapper::tallySpread(const Context* target,
                                                                    std::uint64_t hop,
                                                                    RenderState& state) const {
  const TallyKey key(target, hop);
  if (const auto known = state.spreadTallies.find(key); known != state.spreadTallies.end()) {
    return known->second;
  }
  bool notLink = false;
  const auto next = linkTargets(target, notLink, &state);
  RenderTally tally;
  if (hop < kMaxLinkDepth && !next.empty()) {
    tally.add({0, next.size()});
    for (const Context* n : next) tally.add(tallySpread(n, hop + 1, state));
  } else {
    tally = tallyNode(target, hop + 1, state);
  }
  state.spreadTallies.emplace(key, tally);
  return tally;
}

void LinkedContextWrapper::cloneAndCheckForLinks__recursive(Context& out, std::uint64_t depth,
                                                            bool copy,
                                                            RenderState& state) const {
  namespace d = linked_context_wrapper_details;
  if (depth > kMaxLinkDepth) {
    out = TooDeepLinkLoop{};
    return;
  }
  if (current == nullptr) {
    out = Context();
    return;
  }
  if (current->isScalar() && !out.isScalar()) {
    out = *current;
    return;
  }
  if (copy) out = *current;

  // `out` now mirrors current member by member; replace the links in it.
  auto member = begin();
  const auto memberEnd = end();
  auto outMember = out.begin();
  const auto outEnd = out.end();
  for (; member != memberEnd && outMember != outEnd; ++member, ++outMember) {
    const LinkedContextWrapper source = *member;
    Context& target = *outMember;
    bool notLink = false;
    const auto targets = linkTargets(source.current, notLink, &state);
    if (notLink) {
      source.cloneAndCheckForLinks__recursive(target, depth, false, state);
      continue;
    }

    bool asArray = false;
    if (const Context* flag = source.current->findMember("$as_array")) asArray = flag->as<bool>();
    target = Context();
    LinkedContextWrapper cursor = makeShallowCopy();

    if (asArray) {
      // Targets that are links themselves give way to their own targets,
      // queued behind those already pending.
      target = Context({});
      std::deque<std::pair<const Context*, std::uint64_t>> pending;
      d::countTargets(state.rendered, targets.size());
      for (const Context* t : targets) pending.emplace_back(t, depth);
      while (!pending.empty()) {
        const auto [t, hop] = pending.front();
        pending.pop_front();
        bool targetNotLink = false;
        const auto next = linkTargets(t, targetNotLink, &state);
        if (hop < kMaxLinkDepth && !next.empty()) {
          d::countTargets(state.rendered, next.size());
          for (const Context* n : next) pending.emplace_back(n, hop + 1);
        } else {
          cursor.current = const_cast<Context*>(t);
          Context piece;
          cursor.cloneAndCheckForLinks__recursive(piece, hop + 1, true, state);
          target.push_back(std::move(piece));
        }
      }
    } else if (!targets.empty()) {
      // Follow a chain of single links to its end, within the depth limit.
      // Every link goes at least one level deeper, so a link met at the
      // limit itself renders as the marker.
      const Context* t = targets.front();
      std::uint64_t reached = depth;
      d::countTargets(state.rendered, 1);
      do {
        bool targetNotLink = false;
        const auto next = linkTargets(t, targetNotLink, &state);
        ++reached;
        if (next.empty()) break;
        d::countTargets(state.rendered, 1);
        t = next.front();
      } while (reached < kMaxLinkDepth);
      cursor.current = const_cast<Context*>(t);
      cursor.cloneAndCheckForLinks__recursive(target, reached, true, state);
    }
  }
}

void LinkedContextWrapper::applyRenderedContextDiff(const Context& diff, bool skipLinks) {
  // Link targets are found by constant reads and written through: the tree
  // must not share any node with its copies while that happens.
  if (root != nullptr && current != nullptr) {
    if (Context* moved = root->makeExclusive(current)) current = moved;
  }
  bool ignored = false;
  std::vector<const Context*> chain;
  applyRenderedContextDiff__internal(diff, ignored, skipLinks, 0, chain);
}

void LinkedContextWrapper::applyRenderedContextDiff__internal(const Context& diff, bool& remove,
                                                              bool skipLinks, std::uint64_t hops,
                                                              std::vector<const Context*>& chain) {
  namespace d = linked_context_wrapper_details;
  if (current == nullptr) return;

  bool notLink = false;
  const auto targets = getAllLinkedContexts(current, notLink);

  if (!notLink) {
    // An empty diff changes nothing, wherever the link leads.
    if (skipLinks || diff.empty()) return;
    if (hops >= kMaxLinkDepth) {
      throw std::runtime_error("LinkedContextWrapper: writing back follows more than " +
                               std::to_string(kMaxLinkDepth) + " links (a \"$ref\" cycle?)");
    }
    const bool asArray = current->get_as<bool>("$as_array", false);
    std::size_t count = targets.empty() ? 0 : 1;
    if (asArray) {
      count = 0;
      for (auto part = diff.begin(), partEnd = diff.end(); part != partEnd && count < targets.size();
           ++part) {
        ++count;
      }
    }
    // A write into a target that holds a node being written (a link back
    // into its own ancestors), or another target still to be written, could
    // free that node under our feet.
    chain.push_back(current);
    const std::unordered_set<const Context*> writing(chain.begin(), chain.end());
    const std::unordered_set<const Context*> written(targets.begin(),
                                                     targets.begin() + static_cast<long>(count));
    for (std::size_t i = 0; i < count; ++i) {
      if (d::overlaps(*targets[i], writing, written)) {
        throw std::runtime_error(
            "LinkedContextWrapper: a \"$ref\" leads back into the part being written (a link cycle?)");
      }
    }
    LinkedContextWrapper cursor = makeShallowCopy();
    const auto applyTo = [&](const Context* target, const Context& part) {
      cursor.current = const_cast<Context*>(target);
      bool removed = false;
      cursor.applyRenderedContextDiff__internal(part, removed, false, hops + 1, chain);
      if (removed) cursor.current->clear();
    };
    if (asArray) {
      std::size_t i = 0;
      for (auto part = diff.begin(), partEnd = diff.end(); part != partEnd && i < count;
           ++part, ++i) {
        applyTo(targets[i], *part);
      }
    } else if (count == 1) {
      applyTo(targets.front(), diff);
    }
    chain.pop_back();
    return;  // a link is never removed from its parent by writing back
  }

  if (diff.empty()) return;
  if (diff.isScalar()) {
    *current = diff;
    return;
  }

  chain.push_back(current);
  if (diff.isArray()) {
    // Grows current as push_back does (a scalar refuses with its error).
    const auto sizeOf = [](const Context& c) { return c.isScalar() ? 0 : c.size(); };
    while (sizeOf(*current) < diff.size()) current->push_back(Context());
    std::size_t i = 0;
    for (auto part = diff.begin(), partEnd = diff.end(); part != partEnd; ++part, ++i) {
      if (i >= current->size()) break;
      LinkedContextWrapper element(root, d::nthMember(*current, i));
      bool removed = false;
      element.applyRenderedContextDiff__internal(*part, removed, skipLinks, hops, chain);
      if (removed) {
        d::eraseFrom(*current, i);
        break;
      }
    }
  } else if (diff.isObject()) {
    if (const Context* replacement = diff.findMember("+")) {
      *current = *replacement;
    } else if (diff.findMember("-") != nullptr) {
      remove = true;
    } else {
      for (auto part = diff.kvcbegin(), partEnd = diff.kvcend(); part != partEnd; ++part) {
        const std::string& key = part->first;
        Context* child = current->findMember(key);
        if (child == nullptr) child = &(*current)[key];
        LinkedContextWrapper member(root, child);
        bool removed = false;
        member.applyRenderedContextDiff__internal(part->second, removed, skipLinks, hops, chain);
        if (removed) current->erase(key);
      }
    }
  }
  chain.pop_back();
}

}  // namespace vud::data
