/*
 * Walks a Context tree along a stored list of steps to find, test, create or delete the places
 * they lead to. ContextPath keeps the steps in order and hands each one the context reached by the
 * step before it; the virtual methods of Entry decide where to go next. An open any-child step
 * leads to several children, so existsAny and remove branch into UnidentifiedValue, which calls
 * back into the path's recursive methods for those children. Condition steps run a sub-path,
 * itself a ContextPath, against the children and compare what it reaches with an expected value.
 * Root steps stay on the context they are given until __setRootContext binds them.
 */
#include "vud/data/context_path.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace vud::data {

namespace context_path_details {

constexpr const char* kPreviousMessage = "PreviousEntry cannot be used in ContextPath";
// Shared by emptyContainer and removeAll, so an open any-child step fails with the same text
// whether it is the last step of a removal or has steps after it.
constexpr const char* kNotContainerMessage = "kvbegin() is not applicable for the called Context";

// The noreturn mark lets the PreviousEntry overrides call this as their whole body although they
// have to return a reference, pointer or bool.
[[noreturn]] void throwPrevious() { throw std::runtime_error(kPreviousMessage); }

// Erases every member of a map or element of an array, from the front.
void emptyContainer(ContextPath::Context& context) {
  if (!context.isArray() && !context.isObject()) throw std::runtime_error(kNotContainerMessage);
  context.erase(context.begin(), context.end());
}

}  // namespace context_path_details

// --- ContextPath: building ------------------------------------------------------------

ContextPath::ContextPath(const ContextPath& other) {
  // make_copy is virtual, so each step keeps its concrete kind, and the new path shares no step
  // object with the source.
  for (const auto& e : other.entries) entries.emplace_back(e->make_copy());
}

ContextPath& ContextPath::operator=(const ContextPath& other) {
  if (this != &other) {
    // The copy is finished before this path is touched: if copying a step throws, the old steps
    // are still in place. The move that follows is noexcept.
    ContextPath copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Defined here because Entry is only declared at the point where the class is defined in the
// header, and unique_ptr can delete only a complete type.
ContextPath::~ContextPath() = default;

void ContextPath::append(std::unique_ptr<Entry> step) {
  if (step) entries.push_back(std::move(step));
}

ContextPath ContextPath::operator/(__RootTag) && {
  ContextPath result(std::move(*this));
  result.entries.push_back(std::make_unique<RootEntry>());
  return result;
}

ContextPath ContextPath::operator/(__UnidentifiedValue) && {
  ContextPath result(std::move(*this));
  result.entries.push_back(std::make_unique<UnidentifiedValue>());
  return result;
}

ContextPath ContextPath::operator/(const IntegerEntry& index) && {
  ContextPath result(std::move(*this));
  result.entries.push_back(std::make_unique<IntegerEntry>(index.getIndex()));
  return result;
}

ContextPath ContextPath::operator/(const StringEntry& key) && {
  ContextPath result(std::move(*this));
  result.entries.push_back(std::make_unique<StringEntry>(key.getKey()));
  return result;
}

ContextPath ContextPath::operator/(const StringEntry& key) const& {
  // The temporary copy is an rvalue, so this picks the && overload, which does the appending.
  // Calling it on *this directly would select this same const& overload again and never end.
  return ContextPath(*this) / key;
}

ContextPath ContextPath::operator/(__PreviousTag) && {
  ContextPath result(std::move(*this));
  if (result.entries.empty()) {
    result.entries.push_back(std::make_unique<PreviousEntry>());
  } else {
    result.entries.pop_back();
  }
  return result;
}

ContextPath ContextPath::operator/(__PreviousTag tag) const& { return ContextPath(*this) / tag; }

ContextPath ContextPath::operator/(ContextPath&& right) && {
  ContextPath result(std::move(*this));
  result.join(std::move(right));
  return result;
}

ContextPath ContextPath::operator/(ContextPath&& right) const& {
  return ContextPath(*this) / std::move(right);
}

// Steps are taken one at a time against the result so far, so several leading previous steps each
// drop one. Joining ../../"b" onto "a"/"x"/"y" drops "y", then "x", then appends "b", giving
// "a"/"b". Taken steps leave null pointers behind in the right path, which is why it is cleared at
// the end.
void ContextPath::join(ContextPath&& right) {
  for (auto& e : right.entries) {
    if (dynamic_cast<const PreviousEntry*>(e.get()) != nullptr && !entries.empty()) {
      entries.pop_back();
    } else {
      entries.push_back(std::move(e));
    }
  }
  right.entries.clear();
}

bool ContextPath::isOpenAnyChild(const Entry& step) {
  const auto* any = dynamic_cast<const UnidentifiedValue*>(&step);
  return any != nullptr && !any->isSet();
}

void ContextPath::__setRootContext(const std::shared_ptr<Context>& root) {
  std::weak_ptr<Context> weak = root;
  for (auto& e : entries) {
    if (auto* r = dynamic_cast<RootEntry*>(e.get())) {
      // The shared_ptr made by lock() ends with the lambda, so the raw pointer is good only while
      // somebody else owns the tree. Callers must hold the root for the whole resolution and for
      // as long as they use its result. Once the tree is gone the getter gives null, and
      // RootEntry::root falls back to the context at hand.
      r->setRootGetter([weak]() -> Context* { return weak.lock().get(); });
    }
  }
}

// Passing the address of value is enough even for a temporary, since the constructor copies the
// entry before this call returns. The same holds for the two overloads below.
ContextPath::SubpathIsSetToValueEntry ContextPath::makeSinglePathSetToValue(
    ContextPath&& subpath, const IntegerEntry& value) {
  return SubpathIsSetToValueEntry(std::move(subpath), &value);
}

ContextPath::SubpathIsSetToValueEntry ContextPath::makeSinglePathSetToValue(
    ContextPath&& subpath, const StringEntry& value) {
  return SubpathIsSetToValueEntry(std::move(subpath), &value);
}

ContextPath::SubpathIsSetToValueEntry ContextPath::makeSinglePathSetToValue(
    ContextPath&& subpath, const UnidentifiedValue& value) {
  return SubpathIsSetToValueEntry(std::move(subpath), &value);
}

// --- ContextPath: resolution ------------------------------------------------------------

ContextPath::Context& ContextPath::operator[](Context& context) const {
  Context* current = &context;
  // Each step sees only the context the previous one returned. A bound root step therefore
  // discards the position reached so far, and the steps after it start again from the root.
  for (const auto& e : entries) current = &e->apply(*current);
  return *current;
}

const ContextPath::Context& ContextPath::operator[](const Context& context) const {
  const Context* current = &context;
  for (const auto& e : entries) current = &e->apply(*current);
  return *current;
}

bool ContextPath::exists(const Context& context) const {
  const Context* current = &context;
  for (const auto& e : entries) {
    // The test comes before apply because the constant apply throws for a missing place. Together
    // they stop at the first step that finds nothing and create no members. A condition step
    // searches the children twice here, once for each call.
    if (!e->exists(*current)) return false;
    current = &e->apply(*current);
  }
  return true;
}

bool ContextPath::existsAny(const Context& context) const { return existsAnyRecursive(context, 0); }

// Recurses with UnidentifiedValue::existsAny: an open any-child step hands over to it, and it
// comes back here for the children with the index of the following step. Running out of steps
// means that every step on this branch matched.
bool ContextPath::existsAnyRecursive(const Context& context, std::size_t index) const {
  if (index >= entries.size()) return true;
  const Entry& step = *entries[index];
  if (isOpenAnyChild(step)) {
    const std::size_t next = index + 1;
    const Entry* nextStep = next < entries.size() ? entries[next].get() : nullptr;
    // The static_cast relies on isOpenAnyChild having just checked the dynamic type. A step with
    // an inner step set does not come this way and is followed below like any single step.
    return static_cast<const UnidentifiedValue&>(step).existsAny(context, nextStep, *this, next);
  }
  if (!step.exists(context)) return false;
  return existsAnyRecursive(step.apply(context), index + 1);
}

bool ContextPath::remove(Context& context) const { return removeRecursive(context, 0); }

// Emptied containers are left in place and do not change the answer: the
// callers need only the addressed members gone.
bool ContextPath::removeRecursive(Context& context, std::size_t index) const {
  // An empty path addresses the context itself, which cannot be taken out of its parent from here,
  // so nothing is removed and the answer is false.
  if (index >= entries.size()) return false;
  const Entry& step = *entries[index];
  const bool last = index + 1 == entries.size();
  // The last step has to be applied to the container that holds the target, so the walk stops one
  // step early and calls remove instead of apply. For "a"/"b", apply moves to the member "a", and
  // the step "b" then erases its key from that member.
  if (last) {
    if (isOpenAnyChild(step)) {
      context_path_details::emptyContainer(context);
      return true;
    }
    return step.remove(context);
  }
  if (isOpenAnyChild(step)) {
    return static_cast<const UnidentifiedValue&>(step).removeAll(context, entries[index + 1].get(),
                                                                 *this, index + 1);
  }
  // This is the mutable apply, so a missing key on the way is inserted before the last step gets
  // to report that it found nothing to remove.
  return removeRecursive(step.apply(context), index + 1);
}

std::pair<const ContextPath::Context*, std::int32_t> ContextPath::applyAndGetNthEntry(
    const Context& context, bool& missing, std::int32_t steps) const {
  // A negative count is handled before the cast, which would otherwise turn it into a huge number.
  // With three entries, steps of -1 or 5 both give a limit of 3, and steps of 2 gives 2.
  const std::size_t limit =
      steps < 0 ? entries.size() : std::min<std::size_t>(entries.size(), static_cast<std::size_t>(steps));
  const Context* current = &context;
  std::int32_t count = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    const Context* next = entries[i]->try_apply(*current);
    if (next == nullptr) {
      // The flag is toggled, not set, so a caller must know its value beforehand to read it. If
      // the second of three steps finds nothing, the result is null with a count of 1.
      missing = !missing;
      return {nullptr, count};
    }
    current = next;
    ++count;
  }
  return {current, count};
}

std::string ContextPath::stringify() const {
  std::string out;
  for (const auto& e : entries) {
    out += e->stringify();
    out += '/';
  }
  // Each step adds its own separator, so one is left over at the end. A key a followed by index 0
  // builds "a"/0/ and becomes "a"/0; an empty path gives an empty string.
  if (!out.empty()) out.pop_back();
  return out;
}

// --- Entry ----------------------------------------------------------------------------------

ContextPath::Entry::~Entry() = default;

// --- IntegerEntry ---------------------------------------------------------------------------

ContextPath::Context& ContextPath::IntegerEntry::apply(Context& context) const {
  return context[static_cast<long>(index)];
}

const ContextPath::Context& ContextPath::IntegerEntry::apply(const Context& context) const {
  return context.at(static_cast<long>(index));
}

ContextPath::Context* ContextPath::IntegerEntry::try_apply(Context& context) const {
  // The cast to unsigned covers both bounds in one comparison: -1 becomes 18446744073709551615,
  // which is not below any real size, so negative indexes count as absent.
  if (!context.isArray() || static_cast<std::uint64_t>(index) >= context.size()) return nullptr;
  return &context.at(static_cast<long>(index));
}

const ContextPath::Context* ContextPath::IntegerEntry::try_apply(const Context& context) const {
  // A constant read: the mutable form would take the tree's own copy of
  // nodes that it shares with other copies.
  if (!context.isArray() || static_cast<std::uint64_t>(index) >= context.size()) return nullptr;
  return &context.at(static_cast<long>(index));
}

ContextPath::SmallVector<const ContextPath::Context*> ContextPath::IntegerEntry::all(
    const Context& context) const {
  SmallVector<const Context*> out;
  if (const Context* element = try_apply(context)) out.push_back(element);
  return out;
}

bool ContextPath::IntegerEntry::exists(const Context& context) const {
  return try_apply(context) != nullptr;
}

std::string ContextPath::IntegerEntry::stringify() const { return std::to_string(index); }

bool ContextPath::IntegerEntry::remove(Context& context) const {
  if (!context.isArray() || static_cast<std::uint64_t>(index) >= context.size()) return false;
  // The range check above must come first, since the iterator is advanced without a bound of its
  // own.
  auto position = context.begin();
  position += static_cast<long>(index);
  context.erase(std::move(position));
  return true;
}

// --- StringEntry ----------------------------------------------------------------------------

ContextPath::Context& ContextPath::StringEntry::apply(Context& context) const { return context[key]; }

const ContextPath::Context& ContextPath::StringEntry::apply(const Context& context) const {
  return context.at(key);
}

ContextPath::Context* ContextPath::StringEntry::try_apply(Context& context) const {
  return context.findMember(key);
}

const ContextPath::Context* ContextPath::StringEntry::try_apply(const Context& context) const {
  return context.findMember(key);
}

ContextPath::SmallVector<const ContextPath::Context*> ContextPath::StringEntry::all(
    const Context& context) const {
  SmallVector<const Context*> out;
  if (const Context* member = context.findMember(key)) out.push_back(member);
  return out;
}

bool ContextPath::StringEntry::exists(const Context& context) const {
  return context.findMember(key) != nullptr;
}

std::string ContextPath::StringEntry::stringify() const { return "\"" + key + "\""; }

bool ContextPath::StringEntry::remove(Context& context) const {
  // Looked up first so that a missing key answers false; the result of erase is not used.
  if (context.findMember(key) == nullptr) return false;
  context.erase(key);
  return true;
}

// --- RootEntry ------------------------------------------------------------------------------

ContextPath::Context& ContextPath::RootEntry::root(Context& context) const {
  if (rootGetter) {
    // The getter can be set and still return null, when the bound tree has been destroyed, so both
    // cases end at the given context.
    if (Context* bound = rootGetter()) return *bound;
  }
  return context;
}

ContextPath::SmallVector<const ContextPath::Context*> ContextPath::RootEntry::all(
    const Context& context) const {
  SmallVector<const Context*> out;
  out.push_back(&apply(context));
  return out;
}

bool ContextPath::RootEntry::remove(Context& context) const {
  root(context).clear();
  return true;
}

// --- PreviousEntry --------------------------------------------------------------------------

ContextPath::Context& ContextPath::PreviousEntry::apply(Context&) const { context_path_details::throwPrevious(); }
const ContextPath::Context& ContextPath::PreviousEntry::apply(const Context&) const { context_path_details::throwPrevious(); }
ContextPath::Context* ContextPath::PreviousEntry::try_apply(Context&) const { context_path_details::throwPrevious(); }
const ContextPath::Context* ContextPath::PreviousEntry::try_apply(const Context&) const {
  context_path_details::throwPrevious();
}
bool ContextPath::PreviousEntry::exists(const Context&) const { context_path_details::throwPrevious(); }
bool ContextPath::PreviousEntry::remove(Context&) const { context_path_details::throwPrevious(); }

// Unlike the other operations this one does not throw. It passes the context on unchanged, so
// getAllMatching steps over a leading previous step: ../"a" gives the same matches as "a".
ContextPath::SmallVector<const ContextPath::Context*> ContextPath::PreviousEntry::all(
    const Context& context) const {
  SmallVector<const Context*> out;
  out.push_back(&context);
  return out;
}

// --- UnidentifiedValue ----------------------------------------------------------------------

ContextPath::UnidentifiedValue::UnidentifiedValue(const UnidentifiedValue& other)
    : Entry(other),
      innerEntry(other.innerEntry ? std::unique_ptr<Entry>(other.innerEntry->make_copy())
                                  : nullptr) {}

ContextPath::UnidentifiedValue& ContextPath::UnidentifiedValue::operator=(
    const UnidentifiedValue& other) {
  if (this != &other) {
    // The copy is made before reset deletes the old inner step, so the assignment works even when
    // other lives inside that inner step.
    innerEntry.reset(other.innerEntry ? other.innerEntry->make_copy() : nullptr);
  }
  return *this;
}

ContextPath::UnidentifiedValue::~UnidentifiedValue() = default;

void ContextPath::UnidentifiedValue::set(const Entry& inner) {
  // Copied before the old step goes, so setting a step from itself is safe.
  std::unique_ptr<Entry> copy(inner.make_copy());
  innerEntry = std::move(copy);
}

ContextPath::Context& ContextPath::UnidentifiedValue::apply(Context& context) const {
  if (!innerEntry) throw std::runtime_error("UnidentifiedValue was not set to use 'apply' function");
  return innerEntry->apply(context);
}

const ContextPath::Context& ContextPath::UnidentifiedValue::apply(const Context& context) const {
  if (!innerEntry) throw std::runtime_error("UnidentifiedValue was not set to use 'apply' function");
  return innerEntry->apply(context);
}

ContextPath::Context* ContextPath::UnidentifiedValue::try_apply(Context& context) const {
  return innerEntry ? innerEntry->try_apply(context) : nullptr;
}

const ContextPath::Context* ContextPath::UnidentifiedValue::try_apply(const Context& context) const {
  return innerEntry ? innerEntry->try_apply(context) : nullptr;
}

ContextPath::SmallVector<const ContextPath::Context*> ContextPath::UnidentifiedValue::all(
    const Context& context) const {
  if (innerEntry) return innerEntry->all(context);
  SmallVector<const Context*> out;
  for (const Context& child : context) out.push_back(&child);
  return out;
}

bool ContextPath::UnidentifiedValue::exists(const Context& context) const {
  // Reached through ContextPath::exists, which treats every step as leading to one place.
  // existsAny checks for an open step first and so does not end here.
  if (!innerEntry) {
    throw std::runtime_error("UnidentifiedValue was not set to use 'exists' function");
  }
  return innerEntry->exists(context);
}

std::string ContextPath::UnidentifiedValue::stringify() const {
  return innerEntry ? innerEntry->stringify() : "*";
}

bool ContextPath::UnidentifiedValue::remove(Context& context) const {
  if (!innerEntry) throw std::runtime_error("UnidentifiedValue cannot be used in 'remove' function");
  return innerEntry->remove(context);
}

bool ContextPath::UnidentifiedValue::existsAny(const Context& context, const Entry* next,
                                               const ContextPath& path,
                                               std::size_t nextIndex) const {
  if (next == nullptr) return true;
  for (const Context& child : context) {
    if (path.existsAnyRecursive(child, nextIndex)) return true;
  }
  return false;
}

bool ContextPath::UnidentifiedValue::removeAll(Context& context, const Entry* next,
                                               const ContextPath& path,
                                               std::size_t nextIndex) const {
  (void)next;
  // A bound root step further on would clear or cut the tree that holds the
  // children being walked here, under the walk's feet.
  for (std::size_t i = nextIndex; i < path.size(); ++i) {
    if (dynamic_cast<const RootEntry*>(&path.entry(i)) != nullptr) {
      throw std::runtime_error("RootEntry after UnidentifiedValue cannot be used in 'remove' function");
    }
  }
  if (!context.isArray() && !context.isObject()) {
    throw std::runtime_error(context_path_details::kNotContainerMessage);
  }
  bool allRemoved = true;
  for (Context& child : context) {
    if (!path.removeRecursive(child, nextIndex)) allRemoved = false;
  }
  return allRemoved;
}

// --- SubpathIsSetToValueEntry -----------------------------------------------------------------

ContextPath::Predicate ContextPath::SubpathIsSetToValueEntry::bindTo(
    const SubpathIsSetToValueEntry* self) {
  // The lambda holds a plain pointer to its owner. Each object must therefore bind its own
  // predicate; one copied from another object would test that object's sub-path and dangle once it
  // is destroyed.
  return [self](const Context& child) { return self->__checkElementCompliance(child); };
}

ContextPath::SubpathIsSetToValueEntry::SubpathIsSetToValueEntry(ContextPath path,
                                                                const Entry* expected)
    : ConditionalEntry<Predicate>(Predicate()),
      subpath(std::make_unique<ContextPath>(std::move(path))),
      value(expected != nullptr ? expected->make_copy() : nullptr) {
  // The base class is built first with an empty predicate, and the real one is bound once the
  // sub-path and value it reads exist. The lookup methods inherited from ConditionalEntry all go
  // through it.
  predicate = bindTo(this);
}

ContextPath::SubpathIsSetToValueEntry::SubpathIsSetToValueEntry(
    const SubpathIsSetToValueEntry& other)
    : ConditionalEntry<Predicate>(Predicate()),
      subpath(std::make_unique<ContextPath>(*other.subpath)),
      value(other.value ? other.value->make_copy() : nullptr) {
  predicate = bindTo(this);
}

// A deep copy: the source stays usable.
ContextPath::SubpathIsSetToValueEntry::SubpathIsSetToValueEntry(SubpathIsSetToValueEntry&& other)
    : SubpathIsSetToValueEntry(static_cast<const SubpathIsSetToValueEntry&>(other)) {}

ContextPath::SubpathIsSetToValueEntry& ContextPath::SubpathIsSetToValueEntry::operator=(
    const SubpathIsSetToValueEntry& other) {
  if (this != &other) {
    // Both copies are made before either member is replaced, so a throw leaves the old condition
    // whole. The predicate is left alone because it already points to this object and reads the
    // new members through it.
    auto path = std::make_unique<ContextPath>(*other.subpath);
    std::unique_ptr<Entry> expected(other.value ? other.value->make_copy() : nullptr);
    subpath = std::move(path);
    value = std::move(expected);
  }
  return *this;
}

ContextPath::SubpathIsSetToValueEntry::~SubpathIsSetToValueEntry() = default;

std::string ContextPath::SubpathIsSetToValueEntry::stringify() const {
  return "*:{*/" + stringifyInternals() + "}";
}

std::string ContextPath::SubpathIsSetToValueEntry::stringifyInternals() const {
  std::string out = subpath->stringify();
  // The reader wants "/" (or the end) after "*" and "#"; a "/" before "="
  // is skipped.
  if (!out.empty() && (out.back() == '*' || out.back() == '#')) out += '/';
  out += '=';
  if (value) out += value->stringify();
  return out;
}

const ContextPath::Context* ContextPath::SubpathIsSetToValueEntry::__applyImpl(const Context& child) const {
  bool missing = false;
  // The null pointer already says that nothing was found, so the flag is ignored. An empty
  // sub-path yields the child itself, which lets a condition test the child's own value. An open
  // any-child step in the sub-path gives null, so such a condition does not match.
  return subpath->applyAndGetNthEntry(child, missing, -1).first;
}

// The number 0 is matched like any other number.
bool ContextPath::SubpathIsSetToValueEntry::__checkElementCompliance(const Context& child) const {
  const Context* target = __applyImpl(child);
  if (target == nullptr || !value) return false;
  if (const auto* text = dynamic_cast<const StringEntry*>(value.get())) {
    // The type is checked before the value is read, so a target of another type is a mismatch and
    // not an error. The number branch below has no such check and lets the conversion throw.
    return target->is<std::string>() && target->as<std::string>() == text->getKey();
  }
  if (const auto* number = dynamic_cast<const IntegerEntry*>(value.get())) {
    // Both sides are compared as unsigned 64-bit values, so an expected -1 is compared as
    // 18446744073709551615.
    return target->retype_as<std::uint64_t>() == static_cast<std::uint64_t>(number->getIndex());
  }
  return dynamic_cast<const UnidentifiedValue*>(value.get()) != nullptr;
}

// --- SetOfPathsSetToValues --------------------------------------------------------------------

ContextPath::SetOfPathsSetToValues& ContextPath::SetOfPathsSetToValues::operator|=(
    const SubpathIsSetToValueEntry& condition) {
  // The copy constructor runs for the stored element and binds its predicate to the element, not
  // to the caller's object.
  conditions.push_back(condition);
  return *this;
}

ContextPath::SetOfPathsSetToValues& ContextPath::SetOfPathsSetToValues::operator|=(
    SubpathIsSetToValueEntry&& condition) {
  conditions.push_back(std::move(condition));
  return *this;
}

bool ContextPath::SetOfPathsSetToValues::__all(const Context& child) const {
  for (const auto& c : conditions) {
    // Calls the compliance test directly, without the stored predicate. Order matters: a later
    // number condition may throw on a target that is not a number, and an earlier condition that
    // fails keeps it from being evaluated.
    if (!c.__checkElementCompliance(child)) return false;
  }
  return true;
}

ContextPath::Context::iterator ContextPath::SetOfPathsSetToValues::lookupCondition(Context& context) const {
  auto e = context.end();
  for (auto it = context.begin(); it != e; ++it) {
    if (__all(*it)) return it;
  }
  return e;
}

ContextPath::Context::const_iterator ContextPath::SetOfPathsSetToValues::lookupCondition(
    const Context& context) const {
  auto e = context.cend();
  for (auto it = context.cbegin(); it != e; ++it) {
    if (__all(*it)) return it;
  }
  return e;
}

ContextPath::SmallVector<ContextPath::Context::const_iterator>
ContextPath::SetOfPathsSetToValues::batchLookupCondition(const Context& context) const {
  // Collects every passing child where lookupCondition stops at the first. The iterators point
  // into context, so they must be used before it is changed.
  SmallVector<Context::const_iterator> out;
  auto e = context.cend();
  for (auto it = context.cbegin(); it != e; ++it) {
    if (__all(*it)) out.push_back(it);
  }
  return out;
}

ContextPath::Context& ContextPath::SetOfPathsSetToValues::apply(Context& context) const {
  Context* found = try_apply(context);
  if (found == nullptr) throw std::runtime_error("Could not find specified conditional value");
  return *found;
}

const ContextPath::Context& ContextPath::SetOfPathsSetToValues::apply(const Context& context) const {
  const Context* found = try_apply(context);
  if (found == nullptr) throw std::runtime_error("Could not find specified conditional value");
  return *found;
}

ContextPath::Context* ContextPath::SetOfPathsSetToValues::try_apply(Context& context) const {
  auto it = lookupCondition(context);
  // The end iterator stands for no match and must not be dereferenced, so it is turned into null
  // here; apply and exists both build on that null.
  return it == context.end() ? nullptr : &*it;
}

const ContextPath::Context* ContextPath::SetOfPathsSetToValues::try_apply(const Context& context) const {
  auto it = lookupCondition(context);
  return it == context.cend() ? nullptr : &*it;
}

ContextPath::SmallVector<const ContextPath::Context*> ContextPath::SetOfPathsSetToValues::all(
    const Context& context) const {
  SmallVector<const Context*> out;
  for (const auto& it : batchLookupCondition(context)) out.push_back(&*it);
  return out;
}

bool ContextPath::SetOfPathsSetToValues::exists(const Context& context) const {
  return try_apply(context) != nullptr;
}

std::string ContextPath::SetOfPathsSetToValues::stringify() const {
  std::string out = "*:{";
  for (const auto& c : conditions) {
    out += "*/";
    out += c.stringifyInternals();
    out += '&';
  }
  out.back() = '}';
  return out;
}

bool ContextPath::SetOfPathsSetToValues::remove(Context& context) const {
  // Only the first passing child goes. Removing id=1 from [{id: 1}, {id: 2}, {id: 1}] leaves [{id:
  // 2}, {id: 1}], so a caller who wants all of them gone has to repeat the call until it returns
  // false.
  auto it = lookupCondition(context);
  if (it == context.end()) return false;
  context.erase(std::move(it));
  return true;
}

}  // namespace vud::data
