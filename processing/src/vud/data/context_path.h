// ContextPath: the address of a place, or of a set of places, inside a
// Context tree. A path is a sequence of steps ("entries"); each step maps
// the context it is applied to onto one child, onto several children or
// onto the root of the tree.
//
//   using namespace vud::data::literals;
//   auto p = "#/pipelines/*:{*/id=\"n1\"}/settings"_ctxpath;
//   p.__setRootContext(tree);                  // "#" then means *tree
//   const Context& s = p[std::as_const(*tree)];  // throws when missing
//   for (const Context* m : p.getAllMatching(*tree)) { ... }
//
// Paths are built with operator/ or read from text (context_path_serializer.h,
// which also gives every step's written form). Condition steps select
// children by the value under a sub-path (SubpathIsSetToValueEntry) or by a
// predicate (ConditionalEntry).
//
// A path is a plain value owned by its holder; resolution never changes it.
// The only change after building is the root binding (__setRootContext),
// which keeps a weak reference: the path never keeps a tree alive. Not
// synchronised: one thread at a time, like the trees it walks.
//
// Failures are std::runtime_error with fixed texts (listed per step kind
// below), except the std::out_of_range of a missing map key or an array
// index out of range on the read-only resolution. Nothing is rolled back:
// members created by a mutable resolution before a failing step stay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "vud/data/context.h"

namespace vud::data {

class ContextPath {
 public:
  using Context = context::v2::Context;

  // A vector with room for two elements inside the object: the common
  // single-match steps allocate nothing.
  template <typename T>
  using SmallVector = boost::container::small_vector<T, 2>;

  // Tags for operator/.
  struct __RootTag {};
  struct __PreviousTag {};
  struct __UnidentifiedValue {};

  class Entry;
  class IntegerEntry;
  class StringEntry;
  class RootEntry;
  class PreviousEntry;
  template <typename F>
  class ConditionalEntry;
  class SubpathIsSetToValueEntry;
  class SetOfPathsSetToValues;
  class UnidentifiedValue;

  using Predicate = std::function<bool(const Context&)>;

  // --- Building and copying -------------------------------------------------

  ContextPath() = default;
  // Deep copy; a copied root step keeps its binding.
  ContextPath(const ContextPath& other);
  ContextPath& operator=(const ContextPath& other);
  ContextPath(ContextPath&&) noexcept = default;
  ContextPath& operator=(ContextPath&&) noexcept = default;
  ~ContextPath();

  std::uint64_t size() const { return entries.size(); }

  // The step at `index` (0 is the first), for callers that look for a step
  // of a given kind, such as an open any-child step to set. Out of range
  // throws std::out_of_range.
  Entry& entry(std::size_t index) { return *entries.at(index); }
  const Entry& entry(std::size_t index) const { return *entries.at(index); }

  // Appends a step (the path takes ownership; null is ignored).
  void append(std::unique_ptr<Entry> step);

  // Appending. The && forms consume the left path, the const& forms copy it.
  ContextPath operator/(__RootTag) &&;
  ContextPath operator/(__UnidentifiedValue) &&;
  ContextPath operator/(const IntegerEntry& index) &&;
  ContextPath operator/(const StringEntry& key) &&;
  ContextPath operator/(const StringEntry& key) const&;
  // Drops the last step; on an empty path appends a PreviousEntry.
  ContextPath operator/(__PreviousTag) &&;
  ContextPath operator/(__PreviousTag) const&;
  // Moves the right path's steps over; a PreviousEntry among them drops the
  // last step of the result instead (or is kept when the result is empty).
  ContextPath operator/(ContextPath&& right) &&;
  ContextPath operator/(ContextPath&& right) const&;

  // Binds every root step of this path (not those inside condition
  // sub-paths) to `root` through a weak reference. Rebinding replaces the
  // previous binding.
  void __setRootContext(const std::shared_ptr<Context>& root);

  // --- Resolution -----------------------------------------------------------

  // Single resolution. The mutable form creates missing map members (and
  // index 0 of an empty context); the constant form never creates and
  // throws for a missing member. The empty path returns `context`.
  Context& operator[](Context& context) const;
  const Context& operator[](const Context& context) const;

  // Whether the single place exists. An open any-child step throws
  // "UnidentifiedValue was not set to use 'exists' function".
  bool exists(const Context& context) const;

  // Whether at least one match exists; any-child steps allowed. Condition
  // steps follow their first passing child only.
  bool existsAny(const Context& context) const;
  bool existsAnyRecursive(const Context& context, std::size_t index) const;

  // Removes what the path addresses. True when it was there; through an
  // any-child step, when every child had it (all children are visited; a
  // last any-child step empties the container). Missing keys met on the way
  // are created, as the mutable resolution does; emptied containers stay. A
  // root step after an any-child step throws (it would change the tree being
  // walked).
  bool remove(Context& context) const;
  bool removeRecursive(Context& context, std::size_t index) const;

  // Every match, depth first: at every step but the last the matches are
  // explored from the last to the first, and the matches of the last step
  // keep their order. Duplicates are kept. The empty path gives `context`.
  // The pointers stay valid while the tree is not changed.
  template <typename Result = SmallVector<const Context*>>
  Result getAllMatching(const Context& context) const;

  // Non-throwing single resolution of the first `steps` steps (all steps
  // when negative). When a step finds nothing, `missing` is flipped and the
  // result is null with the number of steps that succeeded; otherwise the
  // context reached and the number of steps applied. A previous step throws.
  std::pair<const Context*, std::int32_t> applyAndGetNthEntry(const Context& context, bool& missing,
                                                              std::int32_t steps) const;

  // The written form (see context_path_serializer.h).
  std::string stringify() const;

  // Conditions made of a sub-path and an expected value.
  static SubpathIsSetToValueEntry makeSinglePathSetToValue(ContextPath&& subpath,
                                                           const IntegerEntry& value);
  static SubpathIsSetToValueEntry makeSinglePathSetToValue(ContextPath&& subpath,
                                                           const StringEntry& value);
  static SubpathIsSetToValueEntry makeSinglePathSetToValue(ContextPath&& subpath,
                                                           const UnidentifiedValue& value);

 private:
  // Appends `right`'s steps with the PreviousEntry rule of operator/.
  void join(ContextPath&& right);
  // Whether the step is an any-child step without an inner step.
  static bool isOpenAnyChild(const Entry& step);

  std::deque<std::unique_ptr<Entry>> entries;
};

// --- Steps ----------------------------------------------------------------------
// Every operation is const: a step never changes after construction, except
// the root binding of a RootEntry and the inner step of an UnidentifiedValue.

class ContextPath::Entry {
 public:
  Entry() = default;
  Entry(const Entry&) = default;
  Entry& operator=(const Entry&) = default;
  virtual ~Entry();
  // The single context this step leads to; the mutable form may create it.
  virtual Context& apply(Context& context) const = 0;
  virtual const Context& apply(const Context& context) const = 0;
  // The same, or null when there is none; never throws for a missing member.
  virtual Context* try_apply(Context& context) const = 0;
  virtual const Context* try_apply(const Context& context) const = 0;
  // Every context this step selects, in a fixed order.
  virtual SmallVector<const Context*> all(const Context& context) const = 0;
  // The entry-type code: 1 index, 2 key, 3 root, 4 previous, 5 predicate
  // condition, 6 sub-path condition, 7 condition set, 8 any child.
  virtual std::int32_t type() const = 0;
  virtual bool exists(const Context& context) const = 0;
  // A deep copy, owned by the caller.
  virtual Entry* make_copy() const = 0;
  virtual std::string stringify() const = 0;
  // Removes what this step leads to from `context`.
  virtual bool remove(Context& context) const = 0;
};

// The element at an index of an array. A negative index counts from the end
// in apply only; every other operation treats it as absent.
class ContextPath::IntegerEntry final : public Entry {
 public:
  explicit IntegerEntry(std::int64_t i) : index(i) {}
  Context& apply(Context& context) const override;
  const Context& apply(const Context& context) const override;
  Context* try_apply(Context& context) const override;
  const Context* try_apply(const Context& context) const override;
  SmallVector<const Context*> all(const Context& context) const override;
  std::int32_t type() const override { return 1; }
  bool exists(const Context& context) const override;
  Entry* make_copy() const override { return new IntegerEntry(index); }
  // Signed decimal.
  std::string stringify() const override;
  bool remove(Context& context) const override;

  std::int64_t getIndex() const { return index; }

 private:
  std::int64_t index;
};

// The member under a key of a map.
class ContextPath::StringEntry final : public Entry {
 public:
  explicit StringEntry(std::string k) : key(std::move(k)) {}
  // Mutable: inserts a missing member (an empty context becomes a map).
  Context& apply(Context& context) const override;
  // Read-only: "Context has no item " + key on an empty or inline context,
  // std::out_of_range on a map without the key.
  const Context& apply(const Context& context) const override;
  Context* try_apply(Context& context) const override;
  const Context* try_apply(const Context& context) const override;
  SmallVector<const Context*> all(const Context& context) const override;
  std::int32_t type() const override { return 2; }
  bool exists(const Context& context) const override;
  Entry* make_copy() const override { return new StringEntry(key); }
  // The key between double quotes, nothing escaped.
  std::string stringify() const override;
  bool remove(Context& context) const override;

  const std::string& getKey() const { return key; }

 private:
  std::string key;
};

// The root of the tree: what the bound getter returns, or the context the
// step is applied to when unbound or when the bound root is gone.
class ContextPath::RootEntry final : public Entry {
 public:
  using RootGetter = std::function<Context*()>;

  RootEntry() = default;
  explicit RootEntry(RootGetter getter) : rootGetter(std::move(getter)) {}
  Context& apply(Context& context) const override { return root(context); }
  const Context& apply(const Context& context) const override {
    return root(const_cast<Context&>(context));
  }
  Context* try_apply(Context& context) const override { return &root(context); }
  const Context* try_apply(const Context& context) const override {
    return &root(const_cast<Context&>(context));
  }
  SmallVector<const Context*> all(const Context& context) const override;
  std::int32_t type() const override { return 3; }
  bool exists(const Context&) const override { return true; }
  Entry* make_copy() const override { return new RootEntry(rootGetter); }
  std::string stringify() const override { return "#"; }
  // Clears the root so that it becomes empty; always true.
  bool remove(Context& context) const override;

  void setRootGetter(RootGetter getter) { rootGetter = std::move(getter); }

 private:
  Context& root(Context& context) const;

  RootGetter rootGetter;
};

// One level up. Survives only at the start of a path and never resolves:
// apply, try_apply, exists and remove throw
// "PreviousEntry cannot be used in ContextPath"; all gives the context.
class ContextPath::PreviousEntry final : public Entry {
 public:
  Context& apply(Context& context) const override;
  const Context& apply(const Context& context) const override;
  Context* try_apply(Context& context) const override;
  const Context* try_apply(const Context& context) const override;
  SmallVector<const Context*> all(const Context& context) const override;
  std::int32_t type() const override { return 4; }
  bool exists(const Context& context) const override;
  Entry* make_copy() const override { return new PreviousEntry(); }
  std::string stringify() const override { return ".."; }
  bool remove(Context& context) const override;
};

// Any child: every member of a map (ascending key) or element of an array.
//
// An inner step may be set (the settings slicer sets an index step once it
// knows where a node's entry is); from then on every operation acts as that
// inner step and the path operations treat this step as an ordinary one.
// Setting it again replaces it. While it is open (no inner step): apply
// throws "UnidentifiedValue was not set to use 'apply' function", exists
// "UnidentifiedValue was not set to use 'exists' function", remove
// "UnidentifiedValue cannot be used in 'remove' function"; try_apply gives
// null. Inside a condition it stands for "any value".
class ContextPath::UnidentifiedValue final : public Entry {
 public:
  UnidentifiedValue() = default;
  UnidentifiedValue(const UnidentifiedValue& other);
  UnidentifiedValue& operator=(const UnidentifiedValue& other);
  ~UnidentifiedValue() override;

  Context& apply(Context& context) const override;
  const Context& apply(const Context& context) const override;
  Context* try_apply(Context& context) const override;
  const Context* try_apply(const Context& context) const override;
  SmallVector<const Context*> all(const Context& context) const override;
  std::int32_t type() const override { return 8; }
  bool exists(const Context& context) const override;
  Entry* make_copy() const override { return new UnidentifiedValue(*this); }
  // "*" while open, the inner step's form once set.
  std::string stringify() const override;
  bool remove(Context& context) const override;

  // Sets (or replaces) the inner step with a copy of `inner`.
  void set(const Entry& inner);
  // Back to an open any-child step.
  void unset() { innerEntry.reset(); }
  // The inner step, or null while open.
  const Entry* getInner() const { return innerEntry.get(); }
  bool isSet() const { return innerEntry != nullptr; }

  // existsAny at an open any-child step: with a next step, whether any child
  // has a match from `nextIndex` on; as the last step, true.
  bool existsAny(const Context& context, const Entry* next, const ContextPath& path,
                 std::size_t nextIndex) const;
  // Removal through an open any-child step with steps after it: every child
  // is visited; true when every child's removal answered true.
  bool removeAll(Context& context, const Entry* next, const ContextPath& path,
                 std::size_t nextIndex) const;

 private:
  std::unique_ptr<Entry> innerEntry;
};

// A condition step: selects the direct children (map members in key order,
// array elements in order) for which the predicate holds. Nothing is ever
// created; apply with no passing child throws
// "Could not find specified conditional value".
template <typename F>
class ContextPath::ConditionalEntry : public Entry {
 public:
  explicit ConditionalEntry(F p) : predicate(std::move(p)) {}

  // The first passing child, or the context's end iterator.
  Context::iterator lookupCondition(Context& context) const {
    auto e = context.end();
    for (auto it = context.begin(); it != e; ++it) {
      if (predicate(*it)) return it;
    }
    return e;
  }
  Context::const_iterator lookupCondition(const Context& context) const {
    auto e = context.cend();
    for (auto it = context.cbegin(); it != e; ++it) {
      if (predicate(*it)) return it;
    }
    return e;
  }

  Context& apply(Context& context) const override {
    Context* found = try_apply(context);
    if (found == nullptr) throw std::runtime_error("Could not find specified conditional value");
    return *found;
  }
  const Context& apply(const Context& context) const override {
    const Context* found = try_apply(context);
    if (found == nullptr) throw std::runtime_error("Could not find specified conditional value");
    return *found;
  }
  Context* try_apply(Context& context) const override {
    auto it = lookupCondition(context);
    return it == context.end() ? nullptr : &*it;
  }
  const Context* try_apply(const Context& context) const override {
    auto it = lookupCondition(context);
    return it == context.cend() ? nullptr : &*it;
  }
  SmallVector<const Context*> all(const Context& context) const override {
    SmallVector<const Context*> out;
    for (const Context& child : context) {
      if (predicate(child)) out.push_back(&child);
    }
    return out;
  }
  std::int32_t type() const override { return 5; }
  bool exists(const Context& context) const override { return try_apply(context) != nullptr; }
  Entry* make_copy() const override { return new ConditionalEntry(predicate); }
  std::string stringify() const override { return "*:{??F??}"; }
  // Erases the first passing child only.
  bool remove(Context& context) const override {
    auto it = lookupCondition(context);
    if (it == context.end()) return false;
    context.erase(std::move(it));
    return true;
  }

 protected:
  F predicate;
};

// A condition: the value under `sub-path` of the child equals the value
// entry. A StringEntry matches a std::string leaf with the same bytes; an
// IntegerEntry matches any number equal to it as a 64-bit value (a target
// that is not a number throws "(retype_as): Bad conversion error!"); an
// UnidentifiedValue matches whenever the sub-path exists. A sub-path that
// leads nowhere never matches. The sub-path's root steps are never bound.
class ContextPath::SubpathIsSetToValueEntry final : public ConditionalEntry<Predicate> {
 public:
  // Copies `value` (the caller keeps its own).
  SubpathIsSetToValueEntry(ContextPath subpath, const Entry* value);
  // Copying and moving are deep copies: the predicate is always bound to
  // the object itself.
  SubpathIsSetToValueEntry(const SubpathIsSetToValueEntry& other);
  SubpathIsSetToValueEntry(SubpathIsSetToValueEntry&& other);
  SubpathIsSetToValueEntry& operator=(const SubpathIsSetToValueEntry& other);
  ~SubpathIsSetToValueEntry() override;

  std::int32_t type() const override { return 6; }
  Entry* make_copy() const override { return new SubpathIsSetToValueEntry(*this); }
  // "*:{*/" + internals + "}".
  std::string stringify() const override;
  // The sub-path's form, "=", then the value's form; a sub-path that ends
  // in "*" or "#" is followed by "/" so that the reader takes it back.
  std::string stringifyInternals() const;

  bool __checkElementCompliance(const Context& child) const;
  // Where the sub-path leads in `child`, or null.
  const Context* __applyImpl(const Context& child) const;

 private:
  static Predicate bindTo(const SubpathIsSetToValueEntry* self);

  std::unique_ptr<ContextPath> subpath;
  std::unique_ptr<Entry> value;
};

// A set of conditions that must all hold, in the order they were added (the
// test stops at the first that fails). An empty set passes every child.
class ContextPath::SetOfPathsSetToValues final : public Entry {
 public:
  SetOfPathsSetToValues() = default;

  SetOfPathsSetToValues& operator|=(const SubpathIsSetToValueEntry& condition);
  SetOfPathsSetToValues& operator|=(SubpathIsSetToValueEntry&& condition);

  bool __all(const Context& child) const;
  Context::iterator lookupCondition(Context& context) const;
  Context::const_iterator lookupCondition(const Context& context) const;
  SmallVector<Context::const_iterator> batchLookupCondition(const Context& context) const;

  Context& apply(Context& context) const override;
  const Context& apply(const Context& context) const override;
  Context* try_apply(Context& context) const override;
  const Context* try_apply(const Context& context) const override;
  SmallVector<const Context*> all(const Context& context) const override;
  std::int32_t type() const override { return 7; }
  bool exists(const Context& context) const override;
  Entry* make_copy() const override { return new SetOfPathsSetToValues(*this); }
  // "*:{" + "*/" + internals for each pair, joined by "&", + "}".
  std::string stringify() const override;
  bool remove(Context& context) const override;

  std::size_t conditionCount() const { return conditions.size(); }

 private:
  std::deque<SubpathIsSetToValueEntry> conditions;
};

// --- Template members -------------------------------------------------------------

template <typename Result>
Result ContextPath::getAllMatching(const Context& context) const {
  Result result;
  if (entries.empty()) {
    result.push_back(&context);
    return result;
  }
  // An explicit stack of (context, next step) instead of recursion.
  std::deque<std::pair<const Context*, std::size_t>> pending;
  const Context* current = &context;
  std::size_t index = 0;
  for (;;) {
    SmallVector<const Context*> matches = entries[index]->all(*current);
    ++index;
    if (index == entries.size()) {
      for (const Context* m : matches) result.push_back(m);
    } else {
      for (const Context* m : matches) pending.emplace_back(m, index);
    }
    if (pending.empty()) return result;
    current = pending.back().first;
    index = pending.back().second;
    pending.pop_back();
  }
}

}  // namespace vud::data
