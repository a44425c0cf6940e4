// SOOUniquePtr: an owning pointer with room for one small value inside it,
// and the per-type machinery (soo_details) that lets it copy, compare and
// destroy that value without knowing its type.
//
// The holder is two words. Either it holds a reference to a heap object
// derived from `Base` (first word: its address, second word: null), or it
// holds a value of at most 8 bytes in its first word and the address of that
// value's operation function in its second word, or both words are zero
// (empty). An inline value whose bits are all zero (false, 0, 0.0) is still
// "inline", never "empty": the second word tells them apart.
//
// Heap objects are reference counted so that copies may share them (copy on
// write). Base decides what may be shared and offers:
//   bool shareable() const          copies may take a reference instead of a copy
//   void addRef() const             one more holder
//   bool releaseRef() const         one holder less; true when it was the last
//   bool exclusive() const          this holder is the only one
//   void thaw()                     the exclusive holder hands out mutable access
//   SOOUniquePtr deep_copy_ptr() const
// An object shared by several holders is never changed: a holder that is
// about to hand out mutable access first makes its own copy (ownNode).
//
// Not synchronised: one thread at a time per holder, like any value type;
// holders that share an object may live on different threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

// Only the names are needed here (the equality rule below); the complete
// OpenCV types are needed only by code that actually stores a matrix.
namespace cv {
class Mat;
template <typename _Tp>
class Mat_;
}  // namespace cv

namespace vud::data::context::v2 {

namespace soo_details {

// Operation codes of an inline value's operation function. Bit 1 is tested
// before bit 0.
enum class adjMfOps : int {
  copy = 0,   // other null: destroy self; other not null: copy-construct self into other
  equal = 1,  // compare self with other: 1 when equal, else 0
  name = 2,   // write the type name into the const char* that self points to
};

// The operation function of an inline value type. Always returns the type's
// hash; see adjMfOps for what else it does. A null `self` only asks the hash.
using MultiFunction = std::uint64_t (*)(void* self, void* other, adjMfOps op);

// Type identity of the whole family: the 64-bit std::type_info::hash_code.
template <typename T>
std::uint64_t typeHash() noexcept {
  return static_cast<std::uint64_t>(typeid(T).hash_code());
}

// The mangled run-time type name of T ("i", "d", "N2cv3MatE", ...) without
// the leading '*' that some platforms put on local types. Never allocates.
template <typename T>
const char* typeName() noexcept {
  const char* name = typeid(T).name();
  return name[0] == '*' ? name + 1 : name;
}

// ---------------------------------------------------------------------------
// Equality of held values.
//
// EqualityTrait<T>::comparable tells whether T has an equality operator that
// yields a truth value; equal() uses it, and answers false for types without
// one ("never equal", for example std::function or cv::Mat). Specialise it
// for a type whose operator== exists but must not be used.
//
// The standard containers below get their own rule because their operator==
// is declared for every element type and fails to compile, instead of being
// absent, when the element type has no equality.

template <typename T, typename = void>
struct HasBoolEquality : std::false_type {};
template <typename T>
struct HasBoolEquality<
    T, std::enable_if_t<std::is_convertible_v<
           decltype(std::declval<const T&>() == std::declval<const T&>()), bool>>>
    : std::true_type {};

template <typename T, typename = void>
struct EqualityTrait {
  static constexpr bool comparable = HasBoolEquality<T>::value;
  static bool equal(const T& a, const T& b) {
    if constexpr (comparable) {
      return static_cast<bool>(a == b);
    } else {
      (void)a;
      (void)b;
      return false;
    }
  }
};

// Equality of two strings: sizes first, then short texts (keys, labels) by
// a few word loads instead of a library call.
inline bool sameText(const std::string& a, const std::string& b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= sizeof(std::uint64_t) && n <= 2 * sizeof(std::uint64_t)) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, p, sizeof x);
    std::memcpy(&y, q, sizeof y);
    if (x != y) return false;
    std::memcpy(&x, p + n - sizeof x, sizeof x);
    std::memcpy(&y, q + n - sizeof y, sizeof y);
    return x == y;
  }
  if (n >= sizeof(std::uint32_t) && n < sizeof(std::uint64_t)) {
    std::uint32_t x;
    std::uint32_t y;
    std::memcpy(&x, p, sizeof x);
    std::memcpy(&y, q, sizeof y);
    if (x != y) return false;
    std::memcpy(&x, p + n - sizeof x, sizeof x);
    std::memcpy(&y, q + n - sizeof y, sizeof y);
    return x == y;
  }
  if (n < sizeof(std::uint32_t)) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != q[i]) return false;
    }
    return true;
  }
  return std::memcmp(p, q, n) == 0;
}

template <>
struct EqualityTrait<std::string> {
  static constexpr bool comparable = true;
  static bool equal(const std::string& a, const std::string& b) { return sameText(a, b); }
};

// Image matrices never compare equal, not even with themselves: their
// operator== builds a per-element mask, not a truth value.
template <>
struct EqualityTrait<cv::Mat> {
  static constexpr bool comparable = false;
  static bool equal(const cv::Mat&, const cv::Mat&) { return false; }
};
template <typename U>
struct EqualityTrait<cv::Mat_<U>> {
  static constexpr bool comparable = false;
  static bool equal(const cv::Mat_<U>&, const cv::Mat_<U>&) { return false; }
};

template <typename Seq>
struct SequenceEquality {
  using Elem = typename Seq::value_type;
  static constexpr bool comparable = EqualityTrait<Elem>::comparable;
  static bool equal(const Seq& a, const Seq& b) {
    if constexpr (comparable) {
      if (a.size() != b.size()) return false;
      auto ib = b.begin();
      for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
        if (!EqualityTrait<Elem>::equal(*ia, *ib)) return false;
      }
      return true;
    } else {
      (void)a;
      (void)b;
      return false;
    }
  }
};

template <typename U, typename A>
struct EqualityTrait<std::vector<U, A>> : SequenceEquality<std::vector<U, A>> {};
template <typename U, typename A>
struct EqualityTrait<std::deque<U, A>> : SequenceEquality<std::deque<U, A>> {};

template <typename K, typename V, typename C, typename A>
struct EqualityTrait<std::map<K, V, C, A>> {
  static constexpr bool comparable =
      EqualityTrait<K>::comparable && EqualityTrait<V>::comparable;
  static bool equal(const std::map<K, V, C, A>& a, const std::map<K, V, C, A>& b) {
    if constexpr (comparable) {
      if (a.size() != b.size()) return false;
      auto ib = b.begin();
      for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
        if (!EqualityTrait<K>::equal(ia->first, ib->first) ||
            !EqualityTrait<V>::equal(ia->second, ib->second)) {
          return false;
        }
      }
      return true;
    } else {
      (void)a;
      (void)b;
      return false;
    }
  }
};

template <typename A, typename B>
struct EqualityTrait<std::pair<A, B>> {
  static constexpr bool comparable = EqualityTrait<A>::comparable && EqualityTrait<B>::comparable;
  static bool equal(const std::pair<A, B>& a, const std::pair<A, B>& b) {
    if constexpr (comparable) {
      return EqualityTrait<A>::equal(a.first, b.first) &&
             EqualityTrait<B>::equal(a.second, b.second);
    } else {
      (void)a;
      (void)b;
      return false;
    }
  }
};

template <typename... Ts>
struct EqualityTrait<std::tuple<Ts...>> {
  static constexpr bool comparable = (EqualityTrait<Ts>::comparable && ...);
  static bool equal(const std::tuple<Ts...>& a, const std::tuple<Ts...>& b) {
    if constexpr (comparable) {
      return equalFrom(a, b, std::index_sequence_for<Ts...>{});
    } else {
      (void)a;
      (void)b;
      return false;
    }
  }

 private:
  template <std::size_t... I>
  static bool equalFrom(const std::tuple<Ts...>& a, const std::tuple<Ts...>& b,
                        std::index_sequence<I...>) {
    return (EqualityTrait<Ts>::equal(std::get<I>(a), std::get<I>(b)) && ...);
  }
};

template <typename U>
struct EqualityTrait<std::optional<U>> {
  static constexpr bool comparable = EqualityTrait<U>::comparable;
  static bool equal(const std::optional<U>& a, const std::optional<U>& b) {
    if constexpr (comparable) {
      if (a.has_value() != b.has_value()) return false;
      return !a.has_value() || EqualityTrait<U>::equal(*a, *b);
    } else {
      (void)a;
      (void)b;
      return false;
    }
  }
};

// ---------------------------------------------------------------------------
// Which types live inline.
//
// A type is stored inline when it fits one 8-byte word, is copyable and can
// be relocated by copying its bytes (the holder moves by copying its two
// words). Every type of at most 8 bytes is assumed relocatable; a small type
// that keeps a pointer to itself must specialise is_soo_type to false.
template <typename T>
struct is_soo_type
    : std::bool_constant<!std::is_array_v<T> && !std::is_reference_v<T> &&
                         sizeof(T) <= sizeof(std::uint64_t) &&
                         alignof(T) <= alignof(std::uint64_t) &&
                         std::is_copy_constructible_v<T> &&
                         std::is_nothrow_destructible_v<T>> {};

template <typename T>
inline constexpr bool is_soo_type_v = is_soo_type<T>::value;

// The operation function of the inline type T (see adjMfOps). Its address
// is what an inline holder keeps in its second word.
template <typename T>
std::uint64_t multiFunctional(void* self, void* other, adjMfOps op) {
  // Computed once per type (thread-safe static initialisation).
  static const std::uint64_t hashCode = typeHash<T>();
  static const char* const typeName = soo_details::typeName<T>();

  if (self == nullptr) return hashCode;
  const int bits = static_cast<int>(op);
  if (bits & static_cast<int>(adjMfOps::name)) {
    *static_cast<const char**>(self) = typeName;
    return hashCode;
  }
  if (other == nullptr && bits == 0) {
    std::launder(static_cast<T*>(self))->~T();
    return hashCode;
  }
  if (bits & static_cast<int>(adjMfOps::equal)) {
    return EqualityTrait<T>::equal(*std::launder(static_cast<const T*>(self)),
                                   *std::launder(static_cast<const T*>(other)))
               ? 1
               : 0;
  }
  ::new (other) T(*std::launder(static_cast<const T*>(self)));
  return hashCode;
}

// True when `f` is the operation function of one of the commonest inline
// types other than T, which a type test can then reject without asking the
// hash (a function's address names its type; only a T's function from
// another copy of this code needs the hash).
template <typename T>
bool surelyOtherType(MultiFunction f) noexcept {
  return (!std::is_same_v<T, double> && f == &multiFunctional<double>) ||
         (!std::is_same_v<T, long> && f == &multiFunctional<long>) ||
         (!std::is_same_v<T, int> && f == &multiFunctional<int>) ||
         (!std::is_same_v<T, bool> && f == &multiFunctional<bool>);
}

// True when `f` is the operation function of one of the commonest inline
// types, all trivially copied and destroyed: their words are copied and
// dropped as they are, without the call.
inline bool plainWords(MultiFunction f) noexcept {
  static_assert(std::is_trivially_copyable_v<double> && std::is_trivially_copyable_v<long> &&
                std::is_trivially_copyable_v<int> && std::is_trivially_copyable_v<bool>);
  return f == &multiFunctional<double> || f == &multiFunctional<long> ||
         f == &multiFunctional<int> || f == &multiFunctional<bool>;
}

}  // namespace soo_details

// SOOUniquePtr<Base>: see the file comment. Owns (a share of) what it
// holds; move-only, copied with clone().
template <typename Base>
class SOOUniquePtr {
 public:
  SOOUniquePtr() noexcept = default;

  // Takes over one reference of `node` (a new object comes with one); null
  // gives an empty holder.
  static SOOUniquePtr adopt(Base* node) noexcept {
    SOOUniquePtr h;
    std::memcpy(h.storage_, &node, sizeof node);
    return h;
  }

  // Builds a T inline (T must satisfy soo_details::is_soo_type).
  template <typename T, typename... Args>
  static SOOUniquePtr makeInline(Args&&... args) {
    static_assert(soo_details::is_soo_type_v<T>, "type does not fit the inline storage");
    SOOUniquePtr h;
    ::new (static_cast<void*>(h.storage_)) T(std::forward<Args>(args)...);
    h.mfunc_ = &soo_details::multiFunctional<T>;
    return h;
  }

  SOOUniquePtr(SOOUniquePtr&& other) noexcept {
    std::memcpy(storage_, other.storage_, sizeof storage_);
    mfunc_ = other.mfunc_;
    other.zero();
  }

  // Takes the other's words first and disposes the old value afterwards, so
  // moving a value that the old value owns (a member of it) is safe.
  SOOUniquePtr& operator=(SOOUniquePtr&& other) noexcept {
    if (this == &other) return *this;
    SOOUniquePtr old;
    old.takeWords(*this);
    takeWords(other);
    return *this;  // `old` disposes the previous value here
  }

  SOOUniquePtr(const SOOUniquePtr&) = delete;
  SOOUniquePtr& operator=(const SOOUniquePtr&) = delete;

  // Leaves its words as they are: a tree is mostly freed on another thread
  // than the one that built it, and writing into every holder on the way
  // would pull each line of the tree over for nothing.
  ~SOOUniquePtr() { release(); }

  // A copy: inline values through their operation function; a shareable
  // heap object by one more reference, any other through
  // Base::deep_copy_ptr().
  SOOUniquePtr clone() const {
    if (mfunc_ != nullptr) {
      SOOUniquePtr h;
      if (soo_details::plainWords(mfunc_)) {
        std::memcpy(h.storage_, storage_, sizeof storage_);
        h.mfunc_ = mfunc_;
        return h;
      }
      mfunc_(const_cast<unsigned char*>(storage_), h.storage_, soo_details::adjMfOps::copy);
      h.mfunc_ = mfunc_;
      return h;
    }
    if (Base* node = get()) {
      if (node->shareable()) {
        node->addRef();
        return adopt(node);
      }
      return node->deep_copy_ptr();
    }
    return SOOUniquePtr();
  }

  // The heap object, made this holder's own first (copied when shared) and
  // thawed, for a caller about to hand out mutable access to it; null for
  // an empty or inline holder.
  Base* ownNode() {
    Base* node = get();
    if (node == nullptr) return nullptr;
    if (!node->exclusive()) {
      *this = node->deep_copy_ptr();
      node = get();
    }
    node->thaw();
    return node;
  }

  bool isEmpty() const noexcept { return mfunc_ == nullptr && rawPointer() == nullptr; }
  bool isInline() const noexcept { return mfunc_ != nullptr; }
  bool isHeap() const noexcept { return mfunc_ == nullptr && rawPointer() != nullptr; }

  // The heap object, or null for an empty or inline holder. Shallow const,
  // like std::unique_ptr; change it only through ownNode(), since it may be
  // shared.
  Base* get() const noexcept { return mfunc_ == nullptr ? rawPointer() : nullptr; }
  Base* operator->() const noexcept { return get(); }

  // The inline value's operation function, or null.
  soo_details::MultiFunction mfunc() const noexcept { return mfunc_; }

  // The first word, where an inline value lives.
  void* storage() noexcept { return storage_; }
  const void* storage() const noexcept { return storage_; }

  // Type hash and type name of the inline value; the holder must be inline.
  std::uint64_t inlineTypeHash() const noexcept { return mfunc_(nullptr, nullptr, soo_details::adjMfOps::copy); }
  const char* inlineTypeName() const noexcept {
    const char* name = nullptr;
    mfunc_(&name, nullptr, soo_details::adjMfOps::name);
    return name;
  }

  // Equality of two inline values of the same type (the caller checks the
  // types first).
  // The commonest types are compared here, sparing the operation call.
  bool inlineEquals(const SOOUniquePtr& other) const noexcept {
    if (mfunc_ == &soo_details::multiFunctional<double>) return equalAs<double>(other);
    if (mfunc_ == &soo_details::multiFunctional<long>) return equalAs<long>(other);
    if (mfunc_ == &soo_details::multiFunctional<int>) return equalAs<int>(other);
    if (mfunc_ == &soo_details::multiFunctional<bool>) return equalAs<bool>(other);
    return mfunc_(const_cast<unsigned char*>(storage_), const_cast<unsigned char*>(other.storage_),
                  soo_details::adjMfOps::equal) != 0;
  }

  // Destroys what is held; the holder becomes empty.
  void dispose() noexcept {
    release();
    zero();
  }

 private:
  void release() noexcept {
    if (mfunc_ != nullptr) {
      if (!soo_details::plainWords(mfunc_)) mfunc_(storage_, nullptr, soo_details::adjMfOps::copy);
    } else if (Base* node = rawPointer()) {
      if (node->releaseRef()) delete node;
    }
  }

  Base* rawPointer() const noexcept {
    Base* p;
    std::memcpy(&p, storage_, sizeof p);
    return p;
  }
  template <typename T>
  bool equalAs(const SOOUniquePtr& other) const noexcept {
    return *std::launder(reinterpret_cast<const T*>(storage_)) ==
           *std::launder(reinterpret_cast<const T*>(other.storage_));
  }
  void zero() noexcept {
    std::memset(storage_, 0, sizeof storage_);
    mfunc_ = nullptr;
  }
  // Copies the other's words and leaves the other empty without disposing.
  void takeWords(SOOUniquePtr& other) noexcept {
    std::memcpy(storage_, other.storage_, sizeof storage_);
    mfunc_ = other.mfunc_;
    other.zero();
  }

  alignas(std::uint64_t) unsigned char storage_[sizeof(std::uint64_t)] = {};
  soo_details::MultiFunction mfunc_ = nullptr;
};

}  // namespace vud::data::context::v2
