// Member definitions of Context. Part of context.h; include that header
// instead.
#pragma once

#ifndef VUD_DATA_CONTEXT_H_INSIDE
#error "include vud/data/context.h instead"
#endif

#include <limits>

namespace vud::data::context::v2 {

namespace context_details {

// makeHolder tests for this because an initializer_list does not own its elements: kept as a typed
// leaf it would refer to an array that is already gone, so the elements are copied into an array
// node instead.
template <typename T>
struct IsInitializerList : std::false_type {};
template <typename E>
struct IsInitializerList<std::initializer_list<E>> : std::true_type {};

// remove_cv_t lets the element type of a const char[N] match. signed char and unsigned char are
// separate types and give false, so arrays of them are not taken as text.
template <typename T>
inline constexpr bool isCharType = std::is_same_v<std::remove_cv_t<T>, char>;

// The candidate lists of the converting reads, in the order they are tried.
using FloatingCandidates =
    enumeration_types<double, float, unsigned long long, long long, unsigned long, long,
                      unsigned int, int, unsigned short, short, unsigned char, char>;
using SignedCandidates =
    enumeration_types<long long, long, int, short, char, unsigned long long, unsigned long,
                      unsigned int, unsigned short, unsigned char, double, float>;
using UnsignedCandidates =
    enumeration_types<unsigned long long, unsigned long, unsigned int, unsigned short,
                      unsigned char, long long, long, int, short, char, double, float>;
using BoolCandidates =
    enumeration_types<bool, unsigned long long, long long, unsigned long, long, unsigned int, int,
                      unsigned short, short, unsigned char, char, double, float>;

// Floating to integral, truncating toward zero. Out-of-range values
// saturate and NaN gives 0 (what the target's conversion instruction does)
// instead of the language's undefined behaviour.
template <typename Target, typename S>
Target floatingToIntegral(S v) {
  using Limits = std::numeric_limits<Target>;
  // NaN is the one value that differs from itself. It has to leave here, because both range tests
  // below are false for it and the cast at the end would be undefined.
  if (v != v) return 0;
  // The comparison is >= because the limit can round up when converted to S: for long long and
  // double, 2^63 - 1 becomes 2^63, which itself does not fit. So 9223372036854775808.0 gives
  // 9223372036854775807.
  if (v >= static_cast<S>(Limits::max())) return Limits::max();
  // For an unsigned Target min() is 0, so -3.5 gives 0; for int, -3.5 passes both tests and is
  // truncated to -3.
  if (v <= static_cast<S>(Limits::min())) return Limits::min();
  return static_cast<Target>(v);
}

// The ordinary conversion of an arithmetic value, with two fixed choices:
// plain char reads as unsigned (as on the target platform, whatever the
// build host does), and floating-to-integral is floatingToIntegral.
template <typename Target, typename S>
Target numericCast(S v) {
  // bool also counts as integral, so this test must come before the floating branch. There -2.0
  // would saturate to false and NaN would give false; here both give true.
  if constexpr (std::is_same_v<Target, bool>) {
    return v != 0;
  } else if constexpr (isCharType<S>) {
    // The byte 0xFF therefore converts to 255 and never to -1. The recursion ends after one step,
    // since unsigned char is not matched by isCharType.
    return numericCast<Target>(static_cast<unsigned char>(v));
  } else if constexpr (std::is_floating_point_v<S> && std::is_integral_v<Target>) {
    return floatingToIntegral<Target>(v);
  } else {
    return static_cast<Target>(v);
  }
}

// Tries one candidate type S against the held type hash; on a match
// converts the value into `out`.
template <typename S, typename Target>
bool tryCandidate(const Context::Holder& h, std::uint64_t heldHash, Target& out) {
  using Adapter = Context::ContextAdapter<S>;
  // Storage kind and type hash must both agree before repr() reads the holder as an S. On a
  // mismatch `out` is left untouched, so the next candidate can be tried with the same variable.
  const bool kindFits = Adapter::kInline ? h.isInline() : h.isHeap();
  if (!kindFits || heldHash != Adapter::getTypeID()) return false;
  out = numericCast<Target>(Adapter::repr(h));
  return true;
}

}  // namespace context_details

// --- Construction -------------------------------------------------------------

inline Context::Context(const Context& other) : holder(other.holder.clone()) {}

inline Context::Context(Context&& other) noexcept : holder(std::move(other.holder)) {}

inline Context& Context::operator=(const Context& other) {
  // The clone is complete before the old value is replaced, so this Context keeps its value if
  // copying throws.
  if (this != &other) holder = other.holder.clone();
  return *this;
}

inline Context& Context::operator=(Context&& other) noexcept {
  holder = std::move(other.holder);
  return *this;
}

// Defined here and not in the class body because ContextBase is only declared there; at this point
// the node header has been included and the holder can dispose a complete type.
inline Context::~Context() = default;

inline void Context::clear() noexcept { holder.dispose(); }

inline void Context::allowSharing() {
  ContextBase* node = holder.get();
  // A thawed node has one holder; a frozen one has only frozen nodes below.
  if (node == nullptr || node->frozen()) return;
  // Members go first: a frozen node may have only frozen nodes below it, so whether this node can
  // freeze is known only after its members were tried. The early return above relies on the same
  // rule.
  node->freezeMembers();
  node->freezeIfPossible();
}

// One step from a Context to a Context directly inside it. Steps are keys and indexes, not
// pointers, because they must still lead to the right place after the nodes have been replaced by
// copies. `key` matters only for kKey and `index` only for kIndex.
struct Context::PathStep {
  enum Kind { kKey, kIndex, kLookThrough } kind;
  std::string key;
  std::size_t index;
};

// Depth-first search by address, not by value. `steps` works as a stack: on success it holds the
// route from this Context to `inside`, on failure it is as it was on entry. For the address of
// c["objects"][0]["score"] it ends as key "objects", index 0, key "score".
inline bool Context::findPath(const Context* inside, std::vector<PathStep>& steps) const {
  if (this == inside) return true;
  ContextBase* node = holder.get();
  if (node == nullptr) return false;
  if (const auto* map = context_details::nodeAs<const MapContextBase>(node)) {
    for (const auto& [key, member] : map->items) {
      steps.push_back({PathStep::kKey, key, 0});
      if (member.findPath(inside, steps)) return true;
      steps.pop_back();
    }
  } else if (const auto* array = context_details::nodeAs<const VectorContextBase>(node)) {
    for (std::size_t i = 0; i < array->items.size(); ++i) {
      steps.push_back({PathStep::kIndex, std::string(), i});
      if (array->items[i].findPath(inside, steps)) return true;
      steps.pop_back();
    }
  } else if (const Context* held = node->__try_cast_to_context()) {
    // Looking through a leaf counts as a step of its own, so the held Context and everything below
    // it can be found too. A leaf that holds no Context ends this branch of the search.
    steps.push_back({PathStep::kLookThrough, std::string(), 0});
    if (held->findPath(inside, steps)) return true;
    steps.pop_back();
  }
  return false;
}

inline Context* Context::makeExclusive(const Context* inside) {
  std::vector<PathStep> steps;
  // The route must be recorded before any node is taken over: afterwards `inside` may point into a
  // node that belongs to some other copy, and searching for its address here would fail.
  const bool tracked = inside != nullptr && findPath(inside, steps);
  // Empty and inline values have no node and nothing to own. Otherwise the top node is made this
  // Context's own first, and ownMembers() goes on from there to the nodes below.
  if (holder.get() != nullptr) holder.ownNode()->ownMembers();
  // Null comes back both for a null `inside` and for one that is not in this tree; the tree has
  // been made exclusive in either case.
  if (!tracked) return nullptr;
  // The same steps lead through the tree's own nodes now.
  Context* at = this;
  // Copying a node keeps its kind, keys and order, so the casts hold and each lookup succeeds
  // without a check. With no steps, `inside` was this Context itself and `this` is returned.
  for (const PathStep& step : steps) {
    ContextBase* node = at->holder.get();
    switch (step.kind) {
      case PathStep::kKey:
        at = &static_cast<MapContextBase*>(node)->items.find(step.key)->second;
        break;
      case PathStep::kIndex:
        at = &static_cast<VectorContextBase*>(node)->items[step.index];
        break;
      case PathStep::kLookThrough:
        at = node->__try_cast_to_context();
        break;
    }
  }
  return at;
}

template <typename T>
Context::Holder Context::makeHolder(T&& value) {
  using Raw = std::remove_reference_t<T>;
  using D = std::decay_t<T>;
  // Tested on Raw, because decay has already turned an array into a pointer in D. The text
  // branches must also precede the inline one: a const char* would fit into the holder and be
  // stored as a bare pointer to text owned by someone else.
  if constexpr (std::is_array_v<Raw> && context_details::isCharType<std::remove_extent_t<Raw>>) {
    // Text in a char array: up to the first NUL, like a C string.
    return Holder::adopt(new AnyContextBase<std::string>(std::string(value)));
  } else if constexpr (std::is_same_v<D, const char*>) {
    // The pointer must lead to NUL-terminated text, since std::string reads up to the NUL.
    return Holder::adopt(new AnyContextBase<std::string>(std::string(value)));
  } else if constexpr (std::is_same_v<D, std::string_view>) {
    // A view would dangle once the text it shows is gone.
    return Holder::adopt(new AnyContextBase<std::string>(std::string(value)));
  } else if constexpr (std::is_base_of_v<ContextBase, D>) {
    // The node object is moved or copied to the heap under its own class and becomes the node
    // directly; it is not wrapped in a typed leaf.
    return Holder::adopt(new D(std::forward<T>(value)));
  } else if constexpr (context_details::IsInitializerList<D>::value) {
    // The unique_ptr owns the node until release(), so an element whose copy throws does not leak
    // it. Elements are copied, as an initializer_list gives only constant access to them.
    std::unique_ptr<VectorContextBase> node(VectorContextBase::withRoom(value.size()));
    node->items.reserve(value.size());
    for (const auto& element : value) node->items.emplace_back(element);
    return Holder::adopt(node.release());
  } else if constexpr (soo_details::is_soo_type_v<D>) {
    // D is passed explicitly, so the stored type is exactly the argument's type without const or
    // reference; later exact reads depend on it.
    return Holder::makeInline<D>(std::forward<T>(value));
  } else {
    return Holder::adopt(new AnyContextBase<D>(std::forward<T>(value)));
  }
}

template <typename T, Context::EnableIfConstructibleValue<T>>
Context::Context(T&& value) : holder(makeHolder(std::forward<T>(value))) {}

template <typename T, Context::EnableIfValue<T>>
Context& Context::operator=(T&& value) {
  // Built completely before it replaces the old value, so a value read from
  // this very tree is safe to assign.
  holder = makeHolder(std::forward<T>(value));
  return *this;
}

inline Context::Context(std::initializer_list<ArrayElement> elements) {
  // withRoom() and reserve() both get the final count, so the push_backs below never have to
  // reallocate.
  std::unique_ptr<VectorContextBase> node(VectorContextBase::withRoom(elements.size()));
  node->items.reserve(elements.size());
  for (const ArrayElement& e : elements) node->items.push_back(std::move(e.value));
  holder = Holder::adopt(node.release());
}

// A nested braced pair gives the compiler nothing to deduce KV from, so its default, KeyValuePair,
// applies.
template <typename KV, std::enable_if_t<std::is_same_v<KV, Context::KeyValuePair>, int>>
Context::Context(std::initializer_list<KV> pairs) {
  auto node = std::make_unique<MapContextBase>();
  // Assigning through operator[] lets a later pair overwrite an earlier one: {{"a", 1}, {"a", 2}}
  // makes a map of size 1 whose "a" is 2. The key is copied, since only `value` is mutable in the
  // list.
  for (const KeyValuePair& p : pairs) node->items[p.key] = std::move(p.value);
  holder = Holder::adopt(node.release());
}

// Chosen only when all listed numbers have one type. {1, 2.5} gives no single N and goes to the
// ArrayElement constructor, where each element still keeps its own type.
template <typename N, std::enable_if_t<std::is_arithmetic_v<N>, int>>
Context::Context(std::initializer_list<N> numbers) {
  std::unique_ptr<VectorContextBase> node(VectorContextBase::withRoom(numbers.size()));
  node->items.reserve(numbers.size());
  for (N n : numbers) node->items.emplace_back(n);
  holder = Holder::adopt(node.release());
}

// T must be written out when a lambda is passed, as in makeLazy<int>(...), because it cannot be
// deduced through std::function.
template <typename T>
Context Context::makeLazy(std::function<T()> maker) {
  return Context(Holder::adopt(new LazyAnyContextBase<T>(std::move(maker))));
}

// --- Shape ----------------------------------------------------------------------

inline Context& Context::tryRecastToContext() {
  ContextBase* node = holder.get();
  if (node == nullptr || !node->looksThrough()) return *this;
  // Asked of the node as it stands, before ownership is taken, so a leaf that turns out to hold no
  // Context is not copied for nothing.
  Context* held = node->__try_cast_to_context();
  if (held == nullptr) return *this;
  // The caller may change the held Context: the leaf must be ours alone.
  if (!node->exclusive() || node->frozen()) held = holder.ownNode()->__try_cast_to_context();
  // When ownNode() had to run, `held` was read again from its result: the earlier pointer may lead
  // into a node that other copies still use.
  return *held;
}

inline const Context& Context::tryRecastToContext() const {
  // Only a lazy leaf changes here (it makes its value), and lazy leaves are
  // never shared.
  ContextBase* node = holder.get();
  if (node == nullptr || !node->looksThrough()) return *this;
  if (Context* held = node->__try_cast_to_context()) return *held;
  return *this;
}

inline bool Context::empty() const {
  const Context& t = tryRecastToContext();
  if (t.holder.isEmpty()) return true;
  const ContextBase* node = t.holder.get();
  if (node == nullptr) return false;  // inline
  // The kind is tested first because size() throws for a leaf. Only maps and arrays carry
  // kStructuredType, so a leaf with an empty string is not empty.
  return node->typeId() == ContextBase::kStructuredType && node->size() == 0;
}

inline bool Context::isScalar() const {
  const Context& t = tryRecastToContext();
  // get() returns null for an inline value just as for an empty one, so inline has to be asked for
  // separately.
  if (t.holder.isInline()) return true;
  const ContextBase* node = t.holder.get();
  return node != nullptr && node->typeId() != ContextBase::kStructuredType;
}

inline bool Context::isObject() const {
  return context_details::nodeAs<const MapContextBase>(tryRecastToContext().holder.get()) != nullptr;
}

inline bool Context::isArray() const {
  return context_details::nodeAs<const VectorContextBase>(tryRecastToContext().holder.get()) !=
         nullptr;
}

inline std::size_t Context::size() const {
  const Context& t = tryRecastToContext();
  if (t.holder.isInline()) {
    throw std::runtime_error("size() is not applicable for the scalar Context");
  }
  const ContextBase* node = t.holder.get();
  return node == nullptr ? 0 : node->size();
}

inline bool Context::compare(const Context& other) const {
  if (holder.isEmpty()) return other.holder.isEmpty();
  if (holder.isInline()) {
    // The right operand is not looked through, and no numeric promotion is
    // made: an int 1 and a long 1 differ.
    if (!other.holder.isInline()) return false;
    // The same per-type function proves the same type, but different functions do not prove
    // different types; only the hash may then answer false. inlineEquals() must not be reached
    // with two different types.
    if (holder.mfunc() != other.holder.mfunc() &&
        holder.inlineTypeHash() != other.holder.inlineTypeHash()) {
      return false;
    }
    return holder.inlineEquals(other.holder);
  }
  const Context& left = tryRecastToContext();
  // A leaf may hold a Context that is itself inline or empty and so has no node to call. The
  // comparison then starts again from that Context: a leaf holding Context(5) compared with an
  // inline 5 ends in inlineEquals() and is true.
  if (&left != this && !left.holder.isHeap()) return left.compare(other);
  return left.holder.get()->compare(other);
}

inline std::string Context::get_contained_typename() const {
  const Context& t = tryRecastToContext();
  if (t.holder.isInline()) return t.holder.inlineTypeName();
  if (const ContextBase* node = t.holder.get()) return node->get_contained_typename();
  // Only an empty Context gets here; maps and arrays answer through their node's own method above.
  throw std::runtime_error("nonscalar type");
}

// --- Maps -------------------------------------------------------------------------

inline Context& Context::operator[](const std::string& key) {
  Context& t = tryRecastToContext();
  if (t.holder.isInline()) throw std::runtime_error("Context has no item " + key);
  if (t.holder.isEmpty()) {
    auto node = std::make_unique<MapContextBase>();
    // The member is inserted before the node is adopted, so a failed allocation leaves this
    // Context empty. The reference stays valid, since adopting hands over the node's pointer and
    // moves no member.
    Context& member = node->items[key];
    t.holder = Holder::adopt(node.release());
    return member;
  }
  // ownNode() must come before the lookup: the caller may write through the returned reference,
  // and in a shared node that write would show up in other copies.
  return (*t.ownNode())[key];
}

// The constant reads below answer the texts of the mutable forms for nodes
// that are not of the kind asked for; those node operations only throw.

inline const Context& Context::operator[](const std::string& key) const {
  const Context& t = tryRecastToContext();
  ContextBase* node = t.holder.get();
  if (node == nullptr) throw std::runtime_error("Context has no item " + key);
  if (const auto* map = context_details::nodeAs<const MapContextBase>(node)) {
    // Looked up in the node as it is, so reading an existing member does not copy a shared node.
    auto it = map->items.find(key);
    if (it != map->items.end()) return it->second;
    return mutableSelf()[key];  // inserts, as documented
  }
  return (*node)[key];
}

inline Context& Context::at(const std::string& key) {
  // Ownership is taken before the key is looked up, so even a call that ends in out_of_range may
  // have given this Context its own copy of the top node. Its value is the same.
  ContextBase* node = tryRecastToContext().ownNode();
  if (node == nullptr) throw std::runtime_error("Context has no item " + key);
  return node->at(key);
}

inline const Context& Context::at(const std::string& key) const {
  ContextBase* node = tryRecastToContext().holder.get();
  if (node == nullptr) throw std::runtime_error("Context has no item " + key);
  if (const auto* map = context_details::nodeAs<const MapContextBase>(node)) {
    return map->at(key);
  }
  return node->at(key);
}

inline Context* Context::findMember(const std::string& key) {
  Context& t = tryRecastToContext();
  auto* map = context_details::nodeAs<MapContextBase>(t.holder.get());
  // A missing member changes nothing, so the node stays shared.
  if (map == nullptr || map->items.find(key) == map->items.end()) return nullptr;
  // ownNode() may have switched to a new node, so both the map pointer and the lookup are
  // repeated; the first result would point into the shared node.
  map = static_cast<MapContextBase*>(t.ownNode());
  return &map->items.find(key)->second;
}

inline const Context* Context::findMember(const std::string& key) const {
  const auto* map = context_details::nodeAs<const MapContextBase>(tryRecastToContext().holder.get());
  if (map == nullptr) return nullptr;
  auto it = map->items.find(key);
  return it == map->items.end() ? nullptr : &it->second;
}

inline Context::iterator Context::find(const std::string& key) {
  Context& t = tryRecastToContext();
  ContextBase* node = t.ownNode();
  // An empty or inline Context answers a default iterator, and end() does the same for it, so the
  // usual comparison with end() works.
  if (node == nullptr) return iterator();
  iterator it = node->find(key);
  // Only maps find; every other node answers its own end.
  return it.hasPosition() ? it : node->end();
}

inline Context::const_iterator Context::find(const std::string& key) const {
  const ContextBase* node = tryRecastToContext().holder.get();
  if (node == nullptr) return const_iterator();
  const_iterator it = node->cfind(key);
  return it.hasPosition() ? it : node->cend();
}

inline Context::const_iterator Context::cfind(const std::string& key) const { return find(key); }

inline Context::kv_iterator Context::kvfind(const std::string& key) {
  ContextBase* node = tryRecastToContext().ownNode();
  // Unlike find(), which answers end() here, the key/value form throws for an empty Context as
  // well.
  if (node == nullptr) throw std::runtime_error("kvfind() is not applicable for the called Context");
  return node->kvfind(key);
}

inline Context::const_kv_iterator Context::kvcfind(const std::string& key) const {
  const ContextBase* node = tryRecastToContext().holder.get();
  if (node == nullptr) {
    throw std::runtime_error("kvcfind() is not applicable for the called Context");
  }
  return node->kvcfind(key);
}

inline bool Context::contains(const std::string& key) const {
  const Context& t = tryRecastToContext();
  if (t.holder.isEmpty()) return false;
  if (t.holder.isInline()) {
    throw std::runtime_error("contains() is not applicable for the called Context");
  }
  return t.holder.get()->contains(key);
}

inline std::size_t Context::count(const std::string& key) const {
  const Context& t = tryRecastToContext();
  if (t.holder.isEmpty()) return 0;
  if (t.holder.isInline()) {
    throw std::runtime_error("count() is not applicable for the called Context");
  }
  return t.holder.get()->count(key);
}

inline std::size_t Context::erase(const std::string& key) {
  ContextBase* node = tryRecastToContext().ownNode();
  // The doubled "for for" belongs to the text documented for this overload; the overloads differ
  // in it, so keep each one as it is.
  if (node == nullptr) throw std::runtime_error("erase() is not valid for for the called Context");
  return node->erase(key);
}

inline Context::iterator Context::erase(iterator pos) {
  // `pos` must come from mutable access made after the nodes were last shared. If a copy has
  // shared them since, ownNode() switches to a new node that `pos` does not point into.
  ContextBase* node = tryRecastToContext().ownNode();
  if (node == nullptr) throw std::runtime_error("erase() is not valid for the called Context");
  return node->erase(std::move(pos));
}

inline Context::iterator Context::erase(iterator first, iterator last) {
  ContextBase* node = tryRecastToContext().ownNode();
  if (node == nullptr) throw std::runtime_error("erase() is not valid for for the called Context");
  return node->erase(std::move(first), std::move(last));
}

inline Context::kv_iterator Context::erase(kv_iterator pos) {
  ContextBase* node = tryRecastToContext().ownNode();
  if (node == nullptr) throw std::runtime_error("erase() is not valid for the called Context");
  return node->erase(std::move(pos));
}

inline Context::kv_iterator Context::erase(kv_iterator first, kv_iterator last) {
  ContextBase* node = tryRecastToContext().ownNode();
  if (node == nullptr) throw std::runtime_error("erase() is not valid for for the called Context");
  return node->erase(std::move(first), std::move(last));
}

// --- Arrays ------------------------------------------------------------------------

inline Context& Context::operator[](long index) {
  Context& t = tryRecastToContext();
  // Only index 0 creates an element: on an empty Context, index 1 or -1 falls through and throws
  // "Context has no index". An inline value is not empty and throws even for 0.
  if (t.holder.isEmpty() && index == 0) {
    auto node = std::make_unique<VectorContextBase>();
    // The reference lasts only until the array grows: a later push_back may move the elements.
    Context& element = node->items.emplace_back();
    t.holder = Holder::adopt(node.release());
    return element;
  }
  ContextBase* node = t.ownNode();
  if (node == nullptr) throw std::runtime_error("Context has no index " + std::to_string(index));
  return (*node)[index];
}

// Goes through the constant at(), so reading index 0 of an empty constant Context throws and
// creates nothing.
inline const Context& Context::operator[](long index) const { return at(index); }

inline Context& Context::at(long index) {
  // Unlike operator[], this never turns an empty Context into an array, not even for index 0.
  ContextBase* node = tryRecastToContext().ownNode();
  if (node == nullptr) throw std::runtime_error("Context has no index " + std::to_string(index));
  return node->at(index);
}

inline const Context& Context::at(long index) const {
  ContextBase* node = tryRecastToContext().holder.get();
  if (node == nullptr) throw std::runtime_error("Context has no index " + std::to_string(index));
  if (const auto* array = context_details::nodeAs<const VectorContextBase>(node)) {
    return array->at(index);
  }
  return node->at(index);
}

template <typename T>
void Context::push_back(T&& value) {
  using D = Decayed<T>;
  // A Context, or a value that is publicly one, goes in as a plain Context
  // (a derived value keeps only its Context part); anything else is first
  // made into a Context. The element is complete before this tree changes.
  Context element = [&]() -> Context {
    // The pointer conversion holds only for a public, unambiguous base, which is what the casts
    // below need; is_base_of would also accept private inheritance.
    if constexpr (std::is_same_v<D, Context> || std::is_convertible_v<D*, Context*>) {
      if constexpr (std::is_lvalue_reference_v<T>) {
        return Context(static_cast<const Context&>(value));
      } else {
        return Context(static_cast<Context&&>(value));
      }
    } else {
      // makeHolder is called directly because the value constructor refuses every class derived
      // from Context. A value derived non-publicly thus becomes a leaf holding the whole value.
      return Context(makeHolder(std::forward<T>(value)));
    }
  }();
  // Reached only once the element is complete, so c.push_back(c) appends the old value: [1, 2]
  // becomes [1, 2, [1, 2]].
  Context& t = tryRecastToContext();
  if (t.holder.isInline()) {
    throw std::runtime_error("push_back() is not applicable for the called Context");
  }
  if (t.holder.isEmpty()) {
    auto node = std::make_unique<VectorContextBase>();
    node->items.push_back(std::move(element));
    t.holder = Holder::adopt(node.release());
    return;
  }
  t.ownNode()->push_back(std::move(element));
}

inline void Context::reserve(std::uint64_t n) {
  Context& t = tryRecastToContext();
  if (t.holder.isInline()) {
    throw std::runtime_error("reserve() is not applicable for the called Context");
  }
  if (t.holder.isEmpty()) {
    // Even n = 0 turns an empty Context into an array: empty() stays true, but isArray() becomes
    // true as well.
    std::unique_ptr<VectorContextBase> node(VectorContextBase::withRoom(n));
    node->items.reserve(n);
    t.holder = Holder::adopt(node.release());
    return;
  }
  t.ownNode()->reserve(n);
}

// --- Typed reads --------------------------------------------------------------------

template <typename T>
const Context::Holder& Context::readHolder() const {
  // Looking through first would lose the answer: it leads to the Context part of the held value,
  // whose holder shows that part's content and no longer the derived type T.
  if constexpr (context_details::isContextLike<T>) {
    if (ContextAdapter<T>::isTypeMatch(holder)) return holder;
  }
  return tryRecastToContext().holder;
}

template <typename T>
bool Context::is() const {
  return ContextAdapter<T>::isTypeMatch(readHolder<T>());
}

template <typename T>
T Context::get() const {
  return ContextAdapter<T>::repr(readHolder<T>());
}

template <typename T>
const T& Context::as() const {
  // For an inline T the reference points into the Context itself, so it must not outlive this
  // Context or its current value.
  return ContextAdapter<T>::repr(readHolder<T>());
}

template <typename T>
T& Context::as() {
  Holder* h = nullptr;
  if constexpr (context_details::isContextLike<T>) {
    if (ContextAdapter<T>::isTypeMatch(holder)) h = &holder;
  }
  if (h == nullptr) h = &tryRecastToContext().holder;
  // The caller may change the value in place: the leaf must be ours alone.
  if constexpr (!ContextAdapter<T>::kInline) {
    // The type is checked before ownership is taken, so a wrong T reaches the throw in repr()
    // without copying a shared leaf. repr() has to run after ownNode(), which may replace the
    // node.
    if (ContextAdapter<T>::isTypeMatch(*h)) h->ownNode();
  }
  return ContextAdapter<T>::repr(*h);
}

template <typename T>
T Context::get(const std::string& key, const T& def) const {
  const Context* member = findMember(key);
  // `def` covers only a missing key or a non-map. A member of another type throws: with a long 640
  // under "width", get("width", 0) asks for an int and throws, while get_as("width", 0) gives 640.
  return member == nullptr ? def : member->get<T>();
}

// Lets a string literal serve as the default: the template would deduce a char array as T, which a
// function cannot return. `def` must not be null if the key can be missing.
inline std::string Context::get(const std::string& key, const char* def) const {
  const Context* member = findMember(key);
  return member == nullptr ? std::string(def) : member->get<std::string>();
}

template <typename T>
T Context::get_as(const std::string& key, const T& def) const {
  const Context* member = findMember(key);
  // A member that is present but cannot be converted throws; it does not fall back to `def`.
  return member == nullptr ? def : member->get_as<T>();
}

inline std::string Context::get_as(const std::string& key, const char* def) const {
  const Context* member = findMember(key);
  return member == nullptr ? std::string(def) : member->get_as<std::string>();
}

template <typename T>
T Context::convertNumber(const Context& source) {
  namespace cd = context_details;
  if constexpr (std::is_same_v<T, bool>) {
    return source.retype_as<bool>(cd::BoolCandidates{});
  } else if constexpr (std::is_floating_point_v<T>) {
    // Every source passes through double, so 64-bit integers beyond 2^53 may be rounded, even when
    // T is wider than double.
    return static_cast<T>(source.retype_as<double>(cd::FloatingCandidates{}));
  } else if constexpr (std::is_signed_v<T>) {
    // Saturation happens at long long; the cast to a narrower T then keeps the low bits. A double
    // 1e10 read as int passes through 10000000000 and gives 1410065408.
    return static_cast<T>(source.retype_as<long long>(cd::SignedCandidates{}));
  } else {
    // An int -1 read as unsigned int first becomes 2^64 - 1 and is then cut to 4294967295. In the
    // same way 300 read as unsigned char gives 44.
    return static_cast<T>(source.retype_as<unsigned long long>(cd::UnsignedCandidates{}));
  }
}

template <typename T>
T Context::get_as() const {
  if constexpr (std::is_arithmetic_v<T>) {
    return convertNumber<T>(*this);
  } else if constexpr (std::is_same_v<T, std::string>) {
    const Context& t = tryRecastToContext();
    if (ContextAdapter<std::string>::isTypeMatch(t.holder)) {
      return ContextAdapter<std::string>::repr(t.holder);
    }
    if (ContextAdapter<const char*>::isTypeMatch(t.holder)) {
      const char* text = ContextAdapter<const char*>::repr(t.holder);
      return text == nullptr ? std::string() : std::string(text);
    }
    // makeHolder copies text from a const char* but keeps a char* as an inline pointer, so the
    // text must still exist when it is read here. A null pointer gives an empty string.
    if (ContextAdapter<char*>::isTypeMatch(t.holder)) {
      const char* text = ContextAdapter<char*>::repr(t.holder);
      return text == nullptr ? std::string() : std::string(text);
    }
    if (ContextAdapter<bool>::isTypeMatch(t.holder)) {
      return ContextAdapter<bool>::repr(t.holder) ? "true" : "false";
    }
    throw std::runtime_error("unknown context content type");
  } else {
    return get<T>();
  }
}

template <typename Target, typename... Ts>
Target Context::retype_as(enumeration_types<Ts...>) const {
  const Holder& h = tryRecastToContext().holder;
  // The held type is asked once; each candidate then costs one comparison.
  std::uint64_t heldHash = 0;
  if (h.isInline()) {
    heldHash = h.inlineTypeHash();
  } else if (const ContextBase* node = h.get()) {
    heldHash = node->type();
  } else {
    throw std::runtime_error("(retype_as): Bad conversion error!");
  }
  Target out{};
  // The fold stops at the first candidate that matches. An inline int 7 read as double fails the
  // hash test for each type listed before int, then sets `out` to 7.0. A map or string matches
  // none, and the zero in `out` is never returned.
  const bool converted = (context_details::tryCandidate<Ts>(h, heldHash, out) || ...);
  if (!converted) throw std::runtime_error("(retype_as): Bad conversion error!");
  return out;
}

template <typename Target>
Target Context::retype_as() const {
  // convertNumber sends everything that is not bool, floating or signed to its unsigned branch, so
  // without this check an enumeration would be converted silently.
  static_assert(std::is_arithmetic_v<Target>, "retype_as converts between arithmetic types");
  return convertNumber<Target>(*this);
}

// --- Iteration -------------------------------------------------------------------------

inline Context::iterator Context::begin() {
  // Mutable iteration takes ownership of the node, which copies it when it is shared, even if the
  // loop only reads. Use cbegin() and cend() for plain reading.
  ContextBase* node = tryRecastToContext().ownNode();
  return node == nullptr ? iterator() : node->begin();
}

inline Context::iterator Context::end() {
  // Once begin() has taken the node, ownNode() finds it already owned, so both iterators belong to
  // one node. Copying the tree between the two calls could break that.
  ContextBase* node = tryRecastToContext().ownNode();
  return node == nullptr ? iterator() : node->end();
}

inline Context::const_iterator Context::begin() const { return cbegin(); }
inline Context::const_iterator Context::end() const { return cend(); }

inline Context::const_iterator Context::cbegin() const {
  const ContextBase* node = tryRecastToContext().holder.get();
  // Nothing is copied here: the iterator walks the node even while it is shared. Empty and inline
  // values give two equal default iterators, so a loop runs zero times.
  return node == nullptr ? const_iterator() : node->cbegin();
}

inline Context::const_iterator Context::cend() const {
  const ContextBase* node = tryRecastToContext().holder.get();
  return node == nullptr ? const_iterator() : node->cend();
}

inline Context::kv_iterator Context::kvbegin() {
  ContextBase* node = tryRecastToContext().ownNode();
  // Unlike begin(), an empty Context throws here instead of giving an empty range.
  if (node == nullptr) throw std::runtime_error("kvbegin() is not applicable for the called Context");
  return node->kvbegin();
}

inline Context::kv_iterator Context::kvend() {
  ContextBase* node = tryRecastToContext().ownNode();
  if (node == nullptr) throw std::runtime_error("kvend() is not applicable for the called Context");
  return node->kvend();
}

inline Context::const_kv_iterator Context::kvbegin() const { return kvcbegin(); }
inline Context::const_kv_iterator Context::kvend() const { return kvcend(); }

inline Context::const_kv_iterator Context::kvcbegin() const {
  const ContextBase* node = tryRecastToContext().holder.get();
  if (node == nullptr) {
    throw std::runtime_error("kvcbegin() is not applicable for the called Context");
  }
  return node->kvcbegin();
}

inline Context::const_kv_iterator Context::kvcend() const {
  const ContextBase* node = tryRecastToContext().holder.get();
  if (node == nullptr) throw std::runtime_error("kvcend() is not applicable for the called Context");
  return node->kvcend();
}

// An empty Context throws too, so check isObject() before looping over one that may never have
// been filled. The braces evaluate left to right, so the error carries the kvbegin() text.
inline Context::KeyValueRange<false> Context::items() { return {kvbegin(), kvend()}; }
inline Context::KeyValueRange<true> Context::items() const { return {kvcbegin(), kvcend()}; }

}  // namespace vud::data::context::v2
