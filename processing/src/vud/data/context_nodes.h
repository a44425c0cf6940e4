// The heap nodes of Context and its typed access layer. Part of context.h;
// include that header instead.
//
// A node is owned by the Contexts that hold it (through their holders) and
// deleted with the last one; a map or array node owns its members.
//
// Sharing. A copy of a Context shares a node instead of copying it when the
// node is frozen: nobody holds a mutable reference or iterator into it, and
// every node below it is frozen too. A node shared by several holders is
// never changed; an operation that changes a node or hands out mutable
// access into it first takes the holder's own copy of it (one level: the
// members of the copy share their nodes in turn) and thaws it (Context's
// ownNode). Nodes made by copying are frozen when all their members are;
// nodes built by callers are thawed until Context::allowSharing. Lazy leaves
// and node kinds that do not say otherwise (canFreeze) are never frozen,
// and neither is anything above them, so they are copied as before.
//
// Code outside this family may add node kinds by deriving from ContextBase
// and implementing at least deep_copy_ptr, size and compare (and type, data,
// get_contained_typename for a leaf); such a node is installed with
// Context(T&&) or Context(Holder).
#pragma once

#ifndef VUD_DATA_CONTEXT_H_INSIDE
#error "include vud/data/context.h instead"
#endif

namespace vud::data::context::v2 {

// The abstract node. The base behaviour of each operation is what a node
// kind that does not support it answers; every text is a std::runtime_error.
class Context::ContextBase {
 public:
  // type() of map and array nodes.
  static constexpr std::uint64_t kStructuredType = ~std::uint64_t{0};

  // What a node is, for exact tests without run-time type information.
  enum class Kind : unsigned char { other, map, array };

  ContextBase() = default;
  // A copy is a new node: one holder, thawed.
  ContextBase(const ContextBase& other) noexcept
      : knownType_(other.knownType_), looksThrough_(other.looksThrough_), kind_(other.kind_) {}
  ContextBase& operator=(const ContextBase&) noexcept { return *this; }
  virtual ~ContextBase() = default;

  // A new holder owning a copy of this node; members share their frozen
  // nodes. The copy is frozen when it can be (canFreeze).
  virtual Holder deep_copy_ptr() const = 0;

  // --- Sharing (see the file comment) ---
  // Whether this node may be frozen now: its kind allows it and every node
  // it holds is frozen. Unknown kinds answer false and are always copied.
  virtual bool canFreeze() const { return false; }
  // Freezes the nodes this node holds, where they can be (allowSharing).
  virtual void freezeMembers() {}
  // Makes the nodes this node holds exclusively this tree's (makeExclusive).
  virtual void ownMembers() {}

  // Whether __try_cast_to_context may answer a Context (or make a lazy
  // value); false spares every operation that virtual call.
  bool looksThrough() const noexcept { return looksThrough_; }
  // Map and array nodes say so; every other kind is `other`.
  Kind kind() const noexcept { return kind_; }

  bool shareable() const noexcept { return frozen_; }
  bool frozen() const noexcept { return frozen_; }
  void addRef() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // The acquire makes the other holders' reads of the node happen before
  // whatever the last one does with it (delete it, or change it in place).
  bool releaseRef() const noexcept {
    return refs_.load(std::memory_order_acquire) == 1 ||
           refs_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }
  bool exclusive() const noexcept { return refs_.load(std::memory_order_acquire) == 1; }
  void thaw() noexcept { frozen_ = false; }
  // Freezes this node when canFreeze(); only for a node with one holder.
  void freezeIfPossible() {
    if (!frozen_ && canFreeze()) frozen_ = true;
  }
  // The held value's type hash; all ones for maps and arrays.
  virtual std::uint64_t type() const { return kStructuredType; }
  // type() without the virtual call where the node kind recorded it.
  std::uint64_t typeId() const { return knownType_ != 0 ? knownType_ : type(); }
  // Address of the held value; null for maps and arrays.
  virtual void* data() { return nullptr; }
  virtual std::size_t size() const = 0;

  virtual Context& operator[](const std::string& key) { return at(key); }
  virtual Context& operator[](long index) { return at(index); }
  virtual const Context& operator[](const std::string& key) const { return at(key); }
  virtual const Context& operator[](long index) const { return at(index); }
  virtual Context& at(const std::string& key) { throw std::runtime_error("no item: " + key); }
  virtual Context& at(long index) {
    throw std::runtime_error("no index: " + std::to_string(index));
  }
  virtual const Context& at(const std::string& key) const {
    throw std::runtime_error("Context has no item " + key);
  }
  virtual const Context& at(long index) const {
    throw std::runtime_error("Context has no index " + std::to_string(index));
  }

  // Structural equality with `other` (this node is the left operand).
  virtual bool compare(const Context& other) const = 0;

  virtual void push_back(const Context& /*value*/) {
    throw std::runtime_error("push_back() is not applicable for the called Context");
  }
  virtual void push_back(Context&& /*value*/) {
    throw std::runtime_error("push_back() is not applicable for the called Context");
  }
  virtual void reserve(std::uint64_t /*n*/) {
    throw std::runtime_error("reserve() is not applicable for the called Context");
  }
  virtual bool contains(const std::string& /*key*/) const {
    throw std::runtime_error("contains() is not applicable for the called Context");
  }
  virtual std::size_t count(const std::string& /*key*/) const {
    throw std::runtime_error("count() is not applicable for the called Context");
  }

  virtual ValueContextIterator<false> begin() { return ValueContextIterator<false>(); }
  virtual ValueContextIterator<false> end() { return ValueContextIterator<false>(); }
  virtual KeyValueContextIterator<false> kvbegin() {
    throw std::runtime_error("kvbegin() is not applicable for the called Context");
  }
  virtual KeyValueContextIterator<false> kvend() {
    throw std::runtime_error("kvend() is not applicable for the called Context");
  }
  virtual ValueContextIterator<true> cbegin() const { return ValueContextIterator<true>(); }
  virtual ValueContextIterator<true> cend() const { return ValueContextIterator<true>(); }
  virtual KeyValueContextIterator<true> kvcbegin() const {
    throw std::runtime_error("kvcbegin() is not applicable for the called Context");
  }
  virtual KeyValueContextIterator<true> kvcend() const {
    throw std::runtime_error("kvcend() is not applicable for the called Context");
  }
  virtual ValueContextIterator<false> find(const std::string& /*key*/) {
    return ValueContextIterator<false>();
  }
  virtual ValueContextIterator<true> cfind(const std::string& /*key*/) const {
    return ValueContextIterator<true>();
  }
  virtual KeyValueContextIterator<false> kvfind(const std::string& /*key*/) {
    throw std::runtime_error("kvfind() is not applicable for the called Context");
  }
  virtual KeyValueContextIterator<true> kvcfind(const std::string& /*key*/) const {
    throw std::runtime_error("kvcfind() is not applicable for the called Context");
  }

  virtual ValueContextIterator<false> erase(ValueContextIterator<false> /*pos*/) {
    throw std::runtime_error("erase() is not valid for the called Context");
  }
  virtual ValueContextIterator<false> erase(ValueContextIterator<false> /*first*/,
                                            ValueContextIterator<false> /*last*/) {
    throw std::runtime_error("erase() is not valid for for the called Context");
  }
  virtual KeyValueContextIterator<false> erase(KeyValueContextIterator<false> /*pos*/) {
    throw std::runtime_error("erase() is not valid for the called Context");
  }
  virtual KeyValueContextIterator<false> erase(KeyValueContextIterator<false> /*first*/,
                                               KeyValueContextIterator<false> /*last*/) {
    throw std::runtime_error("erase() is not valid for for the called Context");
  }
  virtual std::size_t erase(const std::string& /*key*/) {
    throw std::runtime_error("erase() is not valid for the called Context");
  }

  // The Context this node stands for when it holds a whole Context (or a
  // value derived from Context); null otherwise.
  virtual Context* __try_cast_to_context() { return nullptr; }
  // The mangled type name of the held value.
  virtual std::string get_contained_typename() const {
    throw std::runtime_error("nonscalar type");
  }

 protected:
  // For kinds that know whether they hold a Context (see looksThrough).
  explicit ContextBase(bool looksThrough, Kind kind = Kind::other,
                       std::uint64_t knownType = 0) noexcept
      : knownType_(knownType), looksThrough_(looksThrough), kind_(kind) {}
  std::uint64_t knownType() const noexcept { return knownType_; }

 private:
  // What type() answers, when the kind knows it for good; 0: ask type().
  std::uint64_t knownType_ = 0;
  // Holders of this node.
  mutable std::atomic<std::uint32_t> refs_{1};
  // Unknown kinds are asked.
  bool looksThrough_ = true;
  // Copies may share this node; written only while it has one holder.
  bool frozen_ = false;
  Kind kind_ = Kind::other;
};

// Per-type access: type identity, type test and reference to the held value
// of a holder, for inline types (is_soo_type) and leaf types alike. Never
// looks through.
template <typename T>
struct Context::ContextAdapter {
  static constexpr bool kInline = soo_details::is_soo_type_v<T>;

  // The type hash of T, computed once. An atomic so that the first racing
  // fills (all of the same value) are not a data race.
  static std::uint64_t getTypeID() noexcept {
    static std::atomic<std::uint64_t> hash_code{~std::uint64_t{0}};
    std::uint64_t h = hash_code.load(std::memory_order_relaxed);
    if (h == ~std::uint64_t{0}) {
      h = soo_details::typeHash<T>();
      hash_code.store(h, std::memory_order_relaxed);
    }
    return h;
  }

  // Whether the holder holds exactly a T: inline for inline types, a node
  // whose type() is T's hash for the others.
  static bool isTypeMatch(const Holder& h) {
    if constexpr (kInline) {
      const soo_details::MultiFunction f = h.mfunc();
      if (f == &soo_details::multiFunctional<T>) return true;
      return f != nullptr && isInlineMatch(h);
    } else {
      const ContextBase* node = h.get();
      return node != nullptr && node->typeId() == getTypeID();
    }
  }

  // The slow half of isTypeMatch (an inline value held through another
  // operation function), apart so that the fast half stays small.
  static bool isInlineMatch(const Holder& h) {
    return !soo_details::surelyOtherType<T>(h.mfunc()) && h.inlineTypeHash() == getTypeID();
  }

  // The held T; otherwise "Context type mismatch: " + name + " was requested".
  static T& repr(Holder& h) { return const_cast<T&>(repr(static_cast<const Holder&>(h))); }
  static const T& repr(const Holder& h) {
    if (!isTypeMatch(h)) throwMismatch();
    if constexpr (kInline) {
      return *std::launder(reinterpret_cast<const T*>(h.storage()));
    } else {
      return *static_cast<const T*>(h.get()->data());
    }
  }

  [[noreturn]] static void throwMismatch() {
    throw std::runtime_error(std::string("Context type mismatch: ") + soo_details::typeName<T>() +
                             " was requested");
  }
};

namespace context_details {

// Throws std::out_of_range "map::at: no member \"" + key + "\"": the
// standard map's text first, so that a reader matching it still does, then
// the key the caller missed.
[[noreturn]] void throwNoMember(const std::string& key);

// Whether T is Context or derived from it (publicly or not).
template <typename T>
inline constexpr bool isContextLike = std::is_base_of_v<Context, T>;

// The Context part of a Context-derived value. A C-style cast, because the
// blobs derive from Context non-publicly and still must be looked through.
template <typename T>
Context* contextPart(T* value) {
  return (Context*)value;  // NOLINT: reaches an inaccessible base on purpose
}

// The T held by the node of `c` whose type() is T's hash; null when it has
// no node or no value.
template <typename T>
const T* heldValue(const Context& c) {
  Context::ContextBase* node = c.getHolder().get();
  if (node == nullptr || node->typeId() != Context::ContextAdapter<T>::getTypeID()) return nullptr;
  return static_cast<const T*>(node->data());
}

// Where a node's trailing room starts: after the node, aligned.
template <typename N>
unsigned char* trailingRoom(N* node) {
  return reinterpret_cast<unsigned char*>(node) + node_memory::roundUp(sizeof(N));
}

// Whether the member's node (if any) may be shared by copies.
inline bool memberFrozen(const Context& member) {
  const Context::ContextBase* node = member.getHolder().get();
  return node == nullptr || node->frozen();
}

// A holder owning `node`, frozen when it can be: what deep_copy_ptr answers.
template <typename N>
Context::Holder adoptCopy(N* node) {
  node->freezeIfPossible();
  return Context::Holder::adopt(node);
}

// The node as the map or array node class N, or null when it is another
// kind. Only those final classes carry their kind, so the tag is exact.
template <typename N, typename B>
N* nodeAs(B* node) {
  static_assert(std::is_final_v<N>, "an exact type test needs a final class");
  if (node == nullptr || node->kind() != std::remove_const_t<N>::kKind) return nullptr;
  return static_cast<N*>(node);
}

// Equality of two map keys (see soo_details::sameText).
inline bool sameKey(const std::string& a, const std::string& b) noexcept {
  return soo_details::sameText(a, b);
}

// a.compare(b), with two inline values of one type compared in place
// (most members of a tree are numbers).
inline bool sameValue(const Context& a, const Context& b) {
  const Context::Holder& left = a.getHolder();
  const Context::Holder& right = b.getHolder();
  if (left.isInline() && left.mfunc() == right.mfunc()) return left.inlineEquals(right);
  return a.compare(b);
}

}  // namespace context_details

// Class allocation of the map, array and leaf nodes (node_memory): a node
// may be made with room after it (Trailing), and while a copy is made its
// nodes share a few chunks. Leaves of over-aligned types get blocks of their
// own from the aligned global forms.
#define VUD_CONTEXT_NODE_MEMORY                                                                    \
  static void* operator new(std::size_t size, std::align_val_t a) {                                \
    return ::operator new(size, a);                                                                \
  }                                                                                                \
  static void operator delete(void* p, std::align_val_t a) noexcept {                              \
    ::operator delete(p, a);                                                                       \
  }                                                                                                \
  static void* operator new(std::size_t size) { return node_memory::allocateNode(size); }          \
  static void* operator new(std::size_t size, node_memory::Trailing room) {                        \
    return node_memory::allocateNode(node_memory::roundUp(size) + room.bytes);                     \
  }                                                                                                \
  static void operator delete(void* p) noexcept { node_memory::freeNode(p); }                      \
  static void operator delete(void* p, node_memory::Trailing) noexcept {                           \
    node_memory::freeNode(p);                                                                      \
  }

// A map node: members ordered by std::string's ordering (bytewise).
class Context::MapContextBase final : public ContextBase {
 public:
  using ContextBase::at;
  using ContextBase::operator[];

  static constexpr Kind kKind = Kind::map;

  MapContextBase()
      : ContextBase(false, kKind, kStructuredType), items(MapType::allocator_type(&pool)) {}
  explicit MapContextBase(MapType m)
      : ContextBase(false, kKind, kStructuredType),
        items(std::move(m), MapType::allocator_type(&pool)) {}
  MapContextBase(const MapContextBase& other)
      : ContextBase(other), items(other.items, MapType::allocator_type(&pool)) {}
  MapContextBase(MapContextBase&& other)
      : ContextBase(other), items(std::move(other.items), MapType::allocator_type(&pool)) {}
  MapContextBase& operator=(const MapContextBase&) = delete;
  ~MapContextBase() override { pool.close(); }

  // The members' slots of a copy follow the node in its own block. The node
  // a copy was asked of gets one to spare (a copy on write is mostly made to
  // add a member); the maps below it, copied along, get none.
  Holder deep_copy_ptr() const override {
    node_memory::CopyScope scope;
    const std::size_t count = items.size() + (scope.outermost() ? 1 : 0);
    return context_details::adoptCopy(new (node_memory::Trailing{count * kMapSlot})
                                          MapContextBase(items, count));
  }
  bool canFreeze() const override {
    for (const auto& member : items) {
      if (!context_details::memberFrozen(member.second)) return false;
    }
    return true;
  }
  void freezeMembers() override {
    for (auto& member : items) member.second.allowSharing();
  }
  void ownMembers() override {
    for (auto& member : items) member.second.makeExclusive();
  }
  std::size_t size() const override { return items.size(); }

  // Both insert a missing member as an empty Context.
  Context& operator[](const std::string& key) override { return items[key]; }
  const Context& operator[](const std::string& key) const override {
    return const_cast<MapType&>(items)[key];
  }
  // A missing key throws std::out_of_range naming it (throwNoMember).
  Context& at(const std::string& key) override {
    auto it = items.find(key);
    if (it == items.end()) context_details::throwNoMember(key);
    return it->second;
  }
  const Context& at(const std::string& key) const override {
    auto it = items.find(key);
    if (it == items.end()) context_details::throwNoMember(key);
    return it->second;
  }

  bool compare(const Context& other) const override {
    if (!other.holder.isHeap()) return false;
    const Context& o = other.tryRecastToContext();
    const auto* m = context_details::nodeAs<const MapContextBase>(o.holder.get());
    if (m == nullptr || m->items.size() != items.size()) return false;
    auto b = m->items.begin();
    for (auto a = items.begin(); a != items.end(); ++a, ++b) {
      if (!context_details::sameKey(a->first, b->first) ||
          !context_details::sameValue(a->second, b->second)) {
        return false;
      }
    }
    return true;
  }

  bool contains(const std::string& key) const override { return items.count(key) != 0; }
  std::size_t count(const std::string& key) const override { return items.count(key); }

  ValueContextIterator<false> begin() override { return ValueContextIterator<false>(items.begin()); }
  ValueContextIterator<false> end() override { return ValueContextIterator<false>(items.end()); }
  KeyValueContextIterator<false> kvbegin() override {
    return KeyValueContextIterator<false>(items.begin());
  }
  KeyValueContextIterator<false> kvend() override {
    return KeyValueContextIterator<false>(items.end());
  }
  ValueContextIterator<true> cbegin() const override {
    return ValueContextIterator<true>(items.cbegin());
  }
  ValueContextIterator<true> cend() const override {
    return ValueContextIterator<true>(items.cend());
  }
  KeyValueContextIterator<true> kvcbegin() const override {
    return KeyValueContextIterator<true>(items.cbegin());
  }
  KeyValueContextIterator<true> kvcend() const override {
    return KeyValueContextIterator<true>(items.cend());
  }
  ValueContextIterator<false> find(const std::string& key) override {
    return ValueContextIterator<false>(items.find(key));
  }
  ValueContextIterator<true> cfind(const std::string& key) const override {
    return ValueContextIterator<true>(items.find(key));
  }
  KeyValueContextIterator<false> kvfind(const std::string& key) override {
    return KeyValueContextIterator<false>(items.find(key));
  }
  KeyValueContextIterator<true> kvcfind(const std::string& key) const override {
    return KeyValueContextIterator<true>(items.find(key));
  }

  ValueContextIterator<false> erase(ValueContextIterator<false> pos) override {
    return ValueContextIterator<false>(items.erase(pos.getIterator<MapType>()));
  }
  ValueContextIterator<false> erase(ValueContextIterator<false> first,
                                    ValueContextIterator<false> last) override {
    return ValueContextIterator<false>(
        items.erase(first.getIterator<MapType>(), last.getIterator<MapType>()));
  }
  KeyValueContextIterator<false> erase(KeyValueContextIterator<false> pos) override {
    return KeyValueContextIterator<false>(items.erase(pos.getIterator()));
  }
  KeyValueContextIterator<false> erase(KeyValueContextIterator<false> first,
                                       KeyValueContextIterator<false> last) override {
    return KeyValueContextIterator<false>(items.erase(first.getIterator(), last.getIterator()));
  }
  std::size_t erase(const std::string& key) override { return items.erase(key); }

  VUD_CONTEXT_NODE_MEMORY

 private:
  MapContextBase(const MapType& source, std::size_t slotCount)
      : ContextBase(false, kKind, kStructuredType),
        pool(kMapSlot, context_details::trailingRoom(this), slotCount),
        items(source, MapType::allocator_type(&pool)) {}

  // Before items: it outlives them.
  node_memory::SlotPool pool{kMapSlot, nullptr, 0};

 public:
  // The members; owned.
  MapType items;
};

// An array node.
class Context::VectorContextBase final : public ContextBase {
 public:
  using ContextBase::at;
  using ContextBase::erase;
  using ContextBase::push_back;

  static constexpr Kind kKind = Kind::array;

  VectorContextBase()
      : ContextBase(false, kKind, kStructuredType), items(VectorType::allocator_type(&room)) {}
  explicit VectorContextBase(VectorType v)
      : ContextBase(false, kKind, kStructuredType),
        items(std::move(v), VectorType::allocator_type(&room)) {}
  VectorContextBase(const VectorContextBase& other)
      : ContextBase(other), items(other.items, VectorType::allocator_type(&room)) {}
  VectorContextBase(VectorContextBase&& other)
      : ContextBase(other), items(std::move(other.items), VectorType::allocator_type(&room)) {}
  VectorContextBase& operator=(const VectorContextBase&) = delete;
  // An array of inline values in list order.
  template <typename N, std::enable_if_t<soo_details::is_soo_type_v<N>, int> = 0>
  VectorContextBase(std::initializer_list<N> values) : VectorContextBase() {
    items.reserve(values.size());
    for (const N& v : values) items.emplace_back(v);
  }

  // An empty array node with room for `n` elements in its own block (none
  // beyond kMaxRoom: a reserve that large is not worth a block of its own).
  static VectorContextBase* withRoom(std::size_t n) {
    if (n == 0 || n > kMaxRoom) return new VectorContextBase();
    return new (node_memory::Trailing{n * sizeof(Context)}) VectorContextBase(n);
  }

  // The elements of a copy live in the node's own block.
  Holder deep_copy_ptr() const override {
    node_memory::CopyScope scope;
    const std::size_t n = items.size();
    if (n == 0 || n > kMaxRoom) return context_details::adoptCopy(new VectorContextBase(*this));
    return context_details::adoptCopy(new (node_memory::Trailing{n * sizeof(Context)})
                                          VectorContextBase(items, n));
  }
  bool canFreeze() const override {
    for (const Context& element : items) {
      if (!context_details::memberFrozen(element)) return false;
    }
    return true;
  }
  void freezeMembers() override {
    for (Context& element : items) element.allowSharing();
  }
  void ownMembers() override {
    for (Context& element : items) element.makeExclusive();
  }
  std::size_t size() const override { return items.size(); }

  // A negative index counts from the end; out of range throws the vector's
  // std::out_of_range.
  Context& at(long index) override { return items.at(position(index)); }
  const Context& at(long index) const override { return items.at(position(index)); }

  bool compare(const Context& other) const override {
    if (!other.holder.isHeap()) return false;
    const Context& o = other.tryRecastToContext();
    const auto* v = context_details::nodeAs<const VectorContextBase>(o.holder.get());
    if (v == nullptr || v->items.size() != items.size()) return false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!context_details::sameValue(items[i], v->items[i])) return false;
    }
    return true;
  }

  void push_back(const Context& value) override { items.push_back(value); }
  void push_back(Context&& value) override { items.push_back(std::move(value)); }
  void reserve(std::uint64_t n) override { items.reserve(n); }

  ValueContextIterator<false> begin() override { return ValueContextIterator<false>(items.begin()); }
  ValueContextIterator<false> end() override { return ValueContextIterator<false>(items.end()); }
  ValueContextIterator<true> cbegin() const override {
    return ValueContextIterator<true>(items.cbegin());
  }
  ValueContextIterator<true> cend() const override {
    return ValueContextIterator<true>(items.cend());
  }

  ValueContextIterator<false> erase(ValueContextIterator<false> pos) override {
    return ValueContextIterator<false>(items.erase(pos.getIterator<VectorType>()));
  }
  ValueContextIterator<false> erase(ValueContextIterator<false> first,
                                    ValueContextIterator<false> last) override {
    return ValueContextIterator<false>(
        items.erase(first.getIterator<VectorType>(), last.getIterator<VectorType>()));
  }

  VUD_CONTEXT_NODE_MEMORY

 private:
  static constexpr std::size_t kMaxRoom = 4096;

  explicit VectorContextBase(std::size_t n)
      : ContextBase(false, kKind, kStructuredType),
        room{context_details::trailingRoom(this), n * sizeof(Context)},
        items(VectorType::allocator_type(&room)) {}
  VectorContextBase(const VectorType& source, std::size_t n)
      : ContextBase(false, kKind, kStructuredType),
        room{context_details::trailingRoom(this), n * sizeof(Context)},
        items(source, VectorType::allocator_type(&room)) {}

  // Before items: it outlives them.
  node_memory::Room room;

 public:
  // The elements; owned.
  VectorType items;

 private:
  // The unsigned position for the vector's bounds check.
  std::size_t position(long index) const {
    if (index < 0) index += static_cast<long>(items.size());
    return static_cast<std::size_t>(index);
  }
};

// A typed leaf: one value of type T (any copyable type).
template <typename T>
class Context::AnyContextBase : public ContextBase {
  static_assert(std::is_copy_constructible_v<T>, "a Context leaf needs a copyable type");
  static_assert(!std::is_reference_v<T> && !std::is_const_v<T>, "a leaf holds a plain value type");

 public:
  explicit AnyContextBase(const T& v)
      : ContextBase(context_details::isContextLike<T>, Kind::other, ContextAdapter<T>::getTypeID()),
        value(v) {}
  explicit AnyContextBase(T&& v)
      : ContextBase(context_details::isContextLike<T>, Kind::other, ContextAdapter<T>::getTypeID()),
        value(std::move(v)) {}
  AnyContextBase(const T& v, std::uint64_t hash)
      : ContextBase(context_details::isContextLike<T>, Kind::other, hash), value(v) {}

  // Copies the value with T's copy constructor: a cv::Mat or a shared
  // pointer shares its data, a Context is copied as a Context is.
  Holder deep_copy_ptr() const override {
    return context_details::adoptCopy(new AnyContextBase(value, knownType()));
  }
  // A leaf is changed only through mutable access (as<T>, looking through),
  // which takes its own copy first; a held Context must be frozen itself.
  bool canFreeze() const override {
    if constexpr (context_details::isContextLike<T>) {
      return context_details::memberFrozen(*context_details::contextPart(&value));
    } else {
      return true;
    }
  }
  void freezeMembers() override {
    if constexpr (context_details::isContextLike<T>) {
      context_details::contextPart(&value)->allowSharing();
    }
  }
  void ownMembers() override {
    if constexpr (context_details::isContextLike<T>) {
      context_details::contextPart(&value)->makeExclusive();
    }
  }
  std::uint64_t type() const override { return knownType(); }
  void* data() override { return std::addressof(value); }
  std::size_t size() const override {
    throw std::runtime_error("size() is not applicable for the scalar Context");
  }

  // Equal when `other` holds a leaf of the same type with an equal value by
  // T's equality (never equal for types without one, and for cv::Mat). A
  // leaf of a Context-like T is reached here only when leaves are nested;
  // it then compares the held Context structurally.
  bool compare(const Context& other) const override {
    ContextBase* right = other.holder.get();
    if (right == nullptr || right->typeId() != typeId()) return false;
    if constexpr (!context_details::isContextLike<T>) {
      if (!right->looksThrough()) {
        return soo_details::EqualityTrait<T>::equal(value, *static_cast<const T*>(right->data()));
      }
    }
    const Context& o = other.tryRecastToContext();
    if constexpr (context_details::isContextLike<T>) {
      return context_details::contextPart(&value)->compare(o);
    } else {
      const T* right = context_details::heldValue<T>(o);
      return right != nullptr && soo_details::EqualityTrait<T>::equal(value, *right);
    }
  }

  Context* __try_cast_to_context() override {
    if constexpr (context_details::isContextLike<T>) {
      return context_details::contextPart(&value);
    } else {
      return nullptr;
    }
  }
  std::string get_contained_typename() const override { return soo_details::typeName<T>(); }

  VUD_CONTEXT_NODE_MEMORY

  // The held value; owned.
  T value;
};

// A lazy leaf: makes its T with `maker` on the first data() or
// __try_cast_to_context() (every read, comparison, iteration or looking
// through does one) and keeps it. Copying an unmade leaf copies the maker;
// copying a made one gives an ordinary typed leaf. Making writes into the
// leaf, so concurrent first reads of one leaf race.
template <typename T>
class Context::LazyAnyContextBase : public ContextBase {
  static_assert(std::is_copy_constructible_v<T>, "a Context leaf needs a copyable type");

 public:
  explicit LazyAnyContextBase(std::function<T()> m) : maker(std::move(m)) {}

  Holder deep_copy_ptr() const override {
    if (made) {
      return context_details::adoptCopy(new AnyContextBase<T>(*made, ContextAdapter<T>::getTypeID()));
    }
    return Holder::adopt(new LazyAnyContextBase(maker));
  }
  std::uint64_t type() const override { return ContextAdapter<T>::getTypeID(); }
  // An empty maker throws std::bad_function_call; whatever the maker throws
  // propagates and the leaf stays unmade.
  void* data() override { return std::addressof(value()); }
  std::size_t size() const override {
    throw std::runtime_error("size() is not applicable for the scalar Context");
  }
  bool compare(const Context& other) const override {
    if (!other.holder.isHeap() || other.holder.get()->typeId() != type()) return false;
    const Context& o = other.tryRecastToContext();
    T& left = const_cast<LazyAnyContextBase*>(this)->value();
    if constexpr (context_details::isContextLike<T>) {
      return context_details::contextPart(&left)->compare(o);
    } else {
      const T* right = context_details::heldValue<T>(o);
      return right != nullptr && soo_details::EqualityTrait<T>::equal(left, *right);
    }
  }
  Context* __try_cast_to_context() override {
    T& v = value();
    if constexpr (context_details::isContextLike<T>) {
      return context_details::contextPart(&v);
    } else {
      (void)v;
      return nullptr;
    }
  }
  std::string get_contained_typename() const override { return soo_details::typeName<T>(); }

  bool isMade() const noexcept { return made != nullptr; }
  // Never frozen: making the value writes into the leaf.
  void ownMembers() override {
    if constexpr (context_details::isContextLike<T>) {
      if (made) context_details::contextPart(made.get())->makeExclusive();
    }
  }

  // The value once made; owned.
  std::unique_ptr<T> made;
  // Makes the value.
  std::function<T()> maker;

 private:
  T& value() {
    if (!made) made = std::make_unique<T>(maker());
    return *made;
  }
};

#undef VUD_CONTEXT_NODE_MEMORY

static_assert(4 * sizeof(void*) + sizeof(Context::MapType::value_type) <= Context::kMapSlot,
              "a map's tree node must fit its slot");

}  // namespace vud::data::context::v2
