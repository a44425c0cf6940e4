// Iterators of Context: value iteration over maps and arrays, key/value
// iteration over maps. Part of context.h; include that header instead.
//
// An outer iterator (ValueContextIterator, KeyValueContextIterator) owns one
// small implementation object that holds nothing but a position in the map
// or vector of a node, so one iterator type serves maps and arrays. The
// object lives inside the outer iterator, so making, copying and moving
// iterators never allocates; copying clones the object into the copy's own
// buffer. An iterator without an implementation object has no position: it
// is what empty, scalar and leaf Contexts yield, and such iterators are all
// equal to each other.
//
// Validity: map positions stay valid while their member exists; array
// positions are invalidated by growth of the capacity and by erasing at or
// before them; assigning, clearing or destroying the Context invalidates all.
#pragma once

#ifndef VUD_DATA_CONTEXT_H_INSIDE
#error "include vud/data/context.h instead"
#endif

namespace vud::data::context::v2 {

// Implementation object of a value iterator.
template <bool C>
class Context::ValueIteratorBase {
 public:
  using reference = std::conditional_t<C, const Context&, Context&>;

  explicit ValueIteratorBase(bool overMap) noexcept : overMap_(overMap) {}
  virtual ~ValueIteratorBase() = default;
  // Whether this is a map position (else an array position): lets the outer
  // iterator step and read without a virtual call.
  bool overMap() const noexcept { return overMap_; }
  virtual ValueIteratorBase& operator++() = 0;
  virtual ValueIteratorBase& operator--() = 0;
  virtual reference operator*() const = 0;
  // Copies this object into `where` (suitably sized and aligned storage).
  virtual ValueIteratorBase* cloneInto(void* where) const noexcept = 0;
  // Same position in the same container; std::bad_cast across kinds.
  virtual bool equalTo(const ValueIteratorBase& other) const = 0;
  virtual const std::string& key() const = 0;
  virtual reference value() const { return **this; }
  // Random access: arrays only.
  virtual long operator-(const ValueIteratorBase& other) const = 0;
  virtual bool operator<(const ValueIteratorBase& other) const = 0;
  virtual bool operator>(const ValueIteratorBase& other) const = 0;
  virtual void advance(long n) = 0;

 private:
  bool overMap_;
};

// Position in a map node's map (Container = MapType) or in an array node's
// vector (Container = VectorType).
template <typename Container, bool C>
class Context::ValueIterator final : public ValueIteratorBase<C> {
 public:
  using Position =
      std::conditional_t<C, typename Container::const_iterator, typename Container::iterator>;
  using typename ValueIteratorBase<C>::reference;
  static constexpr bool kIsMap = std::is_same_v<Container, MapType>;

  explicit ValueIterator(Position p) : ValueIteratorBase<C>(kIsMap), position(p) {}

  ValueIterator& operator++() override {
    ++position;
    return *this;
  }
  ValueIterator& operator--() override {
    --position;
    return *this;
  }
  reference operator*() const override {
    if constexpr (kIsMap) {
      return position->second;
    } else {
      return *position;
    }
  }
  ValueIterator* cloneInto(void* where) const noexcept override {
    return ::new (where) ValueIterator(position);
  }
  bool equalTo(const ValueIteratorBase<C>& other) const override {
    return position == same(other).position;
  }
  const std::string& key() const override {
    if constexpr (kIsMap) {
      return position->first;
    } else {
      throw std::runtime_error("no keys for non-associative container");
    }
  }
  long operator-(const ValueIteratorBase<C>& other) const override {
    const auto& o = same(other);
    if constexpr (kIsMap) {
      (void)o;
      throw std::runtime_error("no random access iterator for associative container");
    } else {
      return static_cast<long>(position - o.position);
    }
  }
  bool operator<(const ValueIteratorBase<C>& other) const override {
    const auto& o = same(other);
    if constexpr (kIsMap) {
      (void)o;
      throw std::runtime_error("no random access iterator for associative container");
    } else {
      return position < o.position;
    }
  }
  bool operator>(const ValueIteratorBase<C>& other) const override {
    const auto& o = same(other);
    if constexpr (kIsMap) {
      (void)o;
      throw std::runtime_error("no random access iterator for associative container");
    } else {
      return position > o.position;
    }
  }
  void advance(long n) override {
    if constexpr (kIsMap) {
      (void)n;
      throw std::runtime_error("no random access iterator for associative container");
    } else {
      position += n;
    }
  }

  Position position;

 private:
  // The other position as this class; std::bad_cast for another kind. The
  // class is final, so an exact type test is enough (and much cheaper than
  // a dynamic_cast on every comparison with end()).
  static const ValueIterator& same(const ValueIteratorBase<C>& other) {
    if (typeid(other) != typeid(ValueIterator)) throw std::bad_cast();
    return static_cast<const ValueIterator&>(other);
  }
};

// Implementation object of a key/value iterator: a position in a map.
template <bool C>
class Context::KeyValueIterator {
 public:
  using Position = std::conditional_t<C, MapType::const_iterator, MapType::iterator>;
  using reference = std::conditional_t<C, const MapType::value_type&, MapType::value_type&>;

  explicit KeyValueIterator(Position p) : position(p) {}
  KeyValueIterator& operator++() {
    ++position;
    return *this;
  }
  KeyValueIterator& operator--() {
    --position;
    return *this;
  }
  reference operator*() const { return *position; }
  // Copies this object into `where` (suitably sized and aligned storage).
  KeyValueIterator* cloneInto(void* where) const noexcept {
    return ::new (where) KeyValueIterator(position);
  }

  Position position;
};

// Storage needed by every implementation object of one outer iterator.
template <typename Base>
struct ContextIteratorStorage;
template <bool C>
struct ContextIteratorStorage<Context::ValueIteratorBase<C>> {
  using Map = Context::ValueIterator<Context::MapType, C>;
  using Vector = Context::ValueIterator<Context::VectorType, C>;
  static constexpr std::size_t kSize = std::max(sizeof(Map), sizeof(Vector));
  static constexpr std::size_t kAlign = std::max(alignof(Map), alignof(Vector));
};
template <bool C>
struct ContextIteratorStorage<Context::KeyValueIterator<C>> {
  static constexpr std::size_t kSize = sizeof(Context::KeyValueIterator<C>);
  static constexpr std::size_t kAlign = alignof(Context::KeyValueIterator<C>);
};

// Common base of the outer iterators: owns the implementation object, kept
// in an inline buffer (placement new, explicit destruction). `impl` points
// into this object's own buffer, so copies and moves clone the object over
// instead of copying the pointer.
template <typename Derived, typename Base, bool C>
class Context::ContextIterator {
 public:
  virtual ~ContextIterator() { reset(); }
  // The key of a map position.
  virtual const std::string& key() const = 0;

  // False for an iterator without a position.
  bool hasPosition() const noexcept { return impl != nullptr; }

 protected:
  ContextIterator() = default;
  ContextIterator(const ContextIterator& other) noexcept { copyFrom(other); }
  // A moved-from iterator has no position.
  ContextIterator(ContextIterator&& other) noexcept {
    copyFrom(other);
    other.reset();
  }
  ContextIterator& operator=(const ContextIterator& other) noexcept {
    if (this != &other) {
      reset();
      copyFrom(other);
    }
    return *this;
  }
  ContextIterator& operator=(ContextIterator&& other) noexcept {
    if (this != &other) {
      reset();
      copyFrom(other);
      other.reset();
    }
    return *this;
  }

  // Replaces the implementation object with an Impl made from `args`.
  template <typename Impl, typename... Args>
  void emplace(Args&&... args) {
    static_assert(std::is_base_of_v<Base, Impl>, "not an implementation of this iterator");
    static_assert(sizeof(Impl) <= kSize && alignof(Impl) <= kAlign,
                  "implementation object does not fit the iterator's buffer");
    reset();
    impl = ::new (static_cast<void*>(storage)) Impl(std::forward<Args>(args)...);
  }

  void reset() noexcept {
    if (impl != nullptr) {
      impl->~Base();
      impl = nullptr;
    }
  }

  Base* impl = nullptr;

 private:
  static constexpr std::size_t kSize = ContextIteratorStorage<Base>::kSize;
  static constexpr std::size_t kAlign = ContextIteratorStorage<Base>::kAlign;

  void copyFrom(const ContextIterator& other) noexcept {
    if (other.impl != nullptr) impl = other.impl->cloneInto(storage);
  }

  alignas(kAlign) unsigned char storage[kSize];
};

// The value iterator: a random-access iterator over Context values (map
// members in key order, array elements by index). Random-access operations
// on a map position throw "no random access iterator for associative
// container"; mixing map and array positions throws std::bad_cast.
template <bool C>
class Context::ValueContextIterator final
    : public ContextIterator<ValueContextIterator<C>, ValueIteratorBase<C>, C> {
  using Outer = ContextIterator<ValueContextIterator<C>, ValueIteratorBase<C>, C>;
  using MapPosition = typename ValueIterator<MapType, C>::Position;
  using VectorPosition = typename ValueIterator<VectorType, C>::Position;
  using Outer::impl;
  template <bool>
  friend class ValueContextIterator;

 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Context;
  using difference_type = long;
  using reference = std::conditional_t<C, const Context&, Context&>;
  using pointer = std::conditional_t<C, const Context*, Context*>;

  // No position.
  ValueContextIterator() = default;
  explicit ValueContextIterator(MapPosition p) {
    this->template emplace<ValueIterator<MapType, C>>(p);
  }
  explicit ValueContextIterator(VectorPosition p) {
    this->template emplace<ValueIterator<VectorType, C>>(p);
  }

  ValueContextIterator(const ValueContextIterator&) = default;
  ValueContextIterator(ValueContextIterator&&) noexcept = default;
  ValueContextIterator& operator=(const ValueContextIterator&) = default;
  ValueContextIterator& operator=(ValueContextIterator&&) noexcept = default;

  // A mutable iterator converts to a constant one.
  template <bool K = C, std::enable_if_t<K, int> = 0>
  ValueContextIterator(const ValueContextIterator<false>& other) {  // NOLINT: implicit by design
    convertFrom(other.impl);
  }

  reference operator*() const {
    if (impl->overMap()) return asMap(impl).position->second;
    return *asVector(impl).position;
  }
  pointer operator->() const { return &**this; }
  reference value() const { return impl->value(); }
  // The member's key; an array position throws "no keys for
  // non-associative container".
  const std::string& key() const override { return impl->key(); }

  ValueContextIterator& operator++() {
    if (impl->overMap()) {
      ++asMap(impl).position;
    } else {
      ++asVector(impl).position;
    }
    return *this;
  }
  ValueContextIterator operator++(int) {
    ValueContextIterator before(*this);
    ++*impl;
    return before;
  }
  ValueContextIterator& operator--() {
    --*impl;
    return *this;
  }
  ValueContextIterator operator--(int) {
    ValueContextIterator before(*this);
    --*impl;
    return before;
  }

  void advance(long n) { impl->advance(n); }
  ValueContextIterator& operator+=(long n) {
    impl->advance(n);
    return *this;
  }
  ValueContextIterator& operator-=(long n) {
    impl->advance(-n);
    return *this;
  }
  ValueContextIterator operator+(long n) const {
    ValueContextIterator moved(*this);
    moved.impl->advance(n);
    return moved;
  }
  friend ValueContextIterator operator+(long n, const ValueContextIterator& it) { return it + n; }
  ValueContextIterator operator-(long n) const { return *this + (-n); }
  long operator-(const ValueContextIterator& other) const { return *impl - *other.impl; }
  reference operator[](long n) const { return *(*this + n); }

  bool operator<(const ValueContextIterator& other) const { return *impl < *other.impl; }
  bool operator>(const ValueContextIterator& other) const { return *impl > *other.impl; }
  bool operator<=(const ValueContextIterator& other) const { return !(*impl > *other.impl); }
  bool operator>=(const ValueContextIterator& other) const { return !(*impl < *other.impl); }

  // True when `other` has no position (so every iterator equals an end
  // without a position), false when only this one has none, otherwise the
  // same position in the same container.
  bool operator==(const ValueContextIterator& other) const {
    if (!other.impl) return true;
    if (!impl) return false;
    if (impl->overMap() == other.impl->overMap()) {
      if (impl->overMap()) return asMap(impl).position == asMap(other.impl).position;
      return asVector(impl).position == asVector(other.impl).position;
    }
    return impl->equalTo(*other.impl);
  }
  bool operator!=(const ValueContextIterator& other) const { return !(*this == other); }

  // The position as the container's own iterator (Container: MapType or
  // VectorType). The wrong container throws std::bad_cast, no position
  // std::logic_error.
  template <typename Container>
  typename ValueIterator<Container, C>::Position getIterator() const {
    if (!impl) throw std::logic_error("iterator without a position");
    return dynamic_cast<const ValueIterator<Container, C>&>(*impl).position;
  }

 private:
  // The implementation object by its kind (overMap()); both classes are
  // final, and only they are ever placed in the buffer.
  static ValueIterator<MapType, C>& asMap(ValueIteratorBase<C>* i) {
    return static_cast<ValueIterator<MapType, C>&>(*i);
  }
  static ValueIterator<VectorType, C>& asVector(ValueIteratorBase<C>* i) {
    return static_cast<ValueIterator<VectorType, C>&>(*i);
  }

  void convertFrom(const ValueIteratorBase<false>* from) {
    if (from == nullptr) return;
    if (auto* m = dynamic_cast<const ValueIterator<MapType, false>*>(from)) {
      this->template emplace<ValueIterator<MapType, true>>(m->position);
      return;
    }
    auto& v = dynamic_cast<const ValueIterator<VectorType, false>&>(*from);
    this->template emplace<ValueIterator<VectorType, true>>(v.position);
  }
};

// The key/value iterator over a map: dereferences to the map's entry, a
// pair of the constant key and the Context value.
template <bool C>
class Context::KeyValueContextIterator final
    : public ContextIterator<KeyValueContextIterator<C>, KeyValueIterator<C>, C> {
  using Outer = ContextIterator<KeyValueContextIterator<C>, KeyValueIterator<C>, C>;
  using Outer::impl;

 public:
  using Position = typename KeyValueIterator<C>::Position;
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = MapType::value_type;
  using difference_type = long;
  using reference = std::conditional_t<C, const value_type&, value_type&>;
  using pointer = std::conditional_t<C, const value_type*, value_type*>;

  // No position.
  KeyValueContextIterator() = default;
  explicit KeyValueContextIterator(Position p) { this->template emplace<KeyValueIterator<C>>(p); }

  KeyValueContextIterator(const KeyValueContextIterator&) = default;
  KeyValueContextIterator(KeyValueContextIterator&&) noexcept = default;
  KeyValueContextIterator& operator=(const KeyValueContextIterator&) = default;
  KeyValueContextIterator& operator=(KeyValueContextIterator&&) noexcept = default;

  reference operator*() const { return **impl; }
  pointer operator->() const { return &**impl; }
  const std::string& key() const override { return (**impl).first; }

  KeyValueContextIterator& operator++() {
    ++*impl;
    return *this;
  }
  KeyValueContextIterator operator++(int) {
    KeyValueContextIterator before(*this);
    ++*impl;
    return before;
  }
  KeyValueContextIterator& operator--() {
    --*impl;
    return *this;
  }
  KeyValueContextIterator operator--(int) {
    KeyValueContextIterator before(*this);
    --*impl;
    return before;
  }

  // Compares the map positions; iterators without a position equal only
  // each other.
  bool operator==(const KeyValueContextIterator& other) const {
    if (!impl || !other.impl) return !impl && !other.impl;
    return impl->position == other.impl->position;
  }
  bool operator!=(const KeyValueContextIterator& other) const { return !(*this == other); }

  // The position as the map's own iterator; no position throws
  // std::logic_error.
  Position getIterator() const {
    if (!impl) throw std::logic_error("iterator without a position");
    return impl->position;
  }
};

// The key/value pairs of a map as a range for range loops.
template <bool C>
class Context::KeyValueRange {
 public:
  KeyValueRange(KeyValueContextIterator<C> b, KeyValueContextIterator<C> e)
      : first_(std::move(b)), last_(std::move(e)) {}
  const KeyValueContextIterator<C>& begin() const { return first_; }
  const KeyValueContextIterator<C>& end() const { return last_; }

 private:
  KeyValueContextIterator<C> first_;
  KeyValueContextIterator<C> last_;
};

}  // namespace vud::data::context::v2
