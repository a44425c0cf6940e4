// Context: the tree value that carries settings, frames, detections, tasks
// and results between every module, node and handler.
//
// A Context is one of:
//   - empty (a fresh Context);
//   - an inline scalar: any copyable value of at most 8 bytes (numbers, bool,
//     enumerations, raw pointers, one-word handles), kept inside the Context
//     itself; it never allocates;
//   - one owned heap node: a map from string to Context (ordered by key), an
//     array of Context, a typed leaf holding one value of any copyable type
//     (std::string, cv::Mat, shared pointers, a whole Context, ...) or a lazy
//     leaf that makes its value on first use.
//
// Building trees: access by key on an empty Context makes it a map;
// push_back, reserve and non-constant index 0 on an empty Context make it an
// array. A copy is independent of its source: whatever is written through
// one is never seen through the other (a leaf copies its value with the
// value's copy constructor, so a cv::Mat or a shared pointer shares its
// data). Comparison is structural and type-exact: an int 1 never equals a
// long 1.
//
//   Context c;
//   c["name"] = "cam-1";                // std::string leaf
//   c["size"] = Context{640L, 480L};    // array of two inline longs
//   c["objects"].push_back(Context{{"score", 0.9}, {"class", "face"}});
//   double s = c["objects"][0]["score"].get<double>();  // exact type
//   long w = c.get_as<long>("width", 0);     // converting read with default
//
// Leaves that hold a whole Context, or a value of a class derived from
// Context (Queue::Task, RawBlobData, ImageBlobData, SharedSpanPtr), are
// looked through by every operation (tryRecastToContext): they behave like
// the Context they hold.
//
// Misuse raises std::runtime_error with a fixed text (listed with each
// operation); a missing key under at() raises std::out_of_range
// "map::at: no member \"" + key + "\"" (the standard map's text, then the
// key); an index outside an array the standard vector range error. The
// Context is unchanged after any failed operation.
//
// Copies are cheap where they can be: a copy shares the source's frozen
// nodes (see context_nodes.h) and a write through either copies only the
// nodes on the written path, one level at a time. A tree made by copying is
// frozen; one built by a caller is frozen by allowSharing(), as a queue
// does before it hands one task to several receivers. A write
// through a Context whose nodes are shared may move the written path to new
// nodes: a reference or iterator obtained through constant access before
// such a write goes on showing the value from before it, and is valid only
// while some copy still holds that value (mutable access never has this
// limit: it takes the Context's own nodes first).
//
// Memory (node_memory.h): trees are mostly built on one thread and freed on
// another, so a tree takes few heap blocks. A map keeps its members in
// slots of its own, an array made with a known size keeps its elements in
// its node's block, and the nodes of one copy share a few chunks. Never move
// a node's `items` out of it: they belong to the node.
//
// Not synchronised. Several threads may read one tree only while nobody
// changes it, and note that two reads do change a tree: the constant key
// operator[] inserts a missing member, and the first read of a lazy leaf
// makes its value. Copies that share nodes may be read and written on
// different threads at once. Trees cross threads as copies or by moving
// them.
//
// Files: soo_unique_ptr.h (the two-word holder and the per-type operation
// functions of inline values), node_memory.h, context_iterators.h, context_nodes.h (node
// kinds and ContextAdapter) and context_impl.h are parts of this header.
// None of them includes OpenCV: a leaf may hold a cv::Mat, and only code
// that stores or reads one needs the OpenCV headers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vud/data/node_memory.h"
#include "vud/data/soo_unique_ptr.h"

namespace vud::data::context::v2 {

// A list of candidate source types for Context::retype_as.
template <typename... Ts>
struct enumeration_types {};

class Context {
 public:
  // --- Nodes (defined in context_nodes.h) -----------------------------------
  class ContextBase;
  class MapContextBase;
  class VectorContextBase;
  template <typename T>
  class AnyContextBase;
  template <typename T>
  class LazyAnyContextBase;

  // --- Typed access layer ----------------------------------------------------
  template <typename T>
  struct ContextAdapter;

  // --- Iterators (defined in context_iterators.h) ---------------------------
  template <bool C>
  class ValueIteratorBase;
  template <typename Container, bool C>
  class ValueIterator;
  template <bool C>
  class KeyValueIterator;
  template <typename Derived, typename Base, bool C>
  class ContextIterator;
  template <bool C>
  class ValueContextIterator;
  template <bool C>
  class KeyValueContextIterator;
  template <bool C>
  class KeyValueRange;

  using Holder = SOOUniquePtr<ContextBase>;
  // A map node's tree nodes (the tree's four words, a key and a Context of
  // two words) live in slots of this size (checked in context_nodes.h).
  static constexpr std::size_t kMapSlot =
      node_memory::roundUp(sizeof(std::string) + 6 * sizeof(void*));
  using MapType =
      std::map<std::string, Context, std::less<std::string>,
               node_memory::SlotAllocator<std::pair<const std::string, Context>, kMapSlot>>;
  using VectorType = std::vector<Context, node_memory::RoomAllocator<Context>>;

  using iterator = ValueContextIterator<false>;
  using const_iterator = ValueContextIterator<true>;
  using kv_iterator = KeyValueContextIterator<false>;
  using const_kv_iterator = KeyValueContextIterator<true>;

  // Element of the array initializer list: anything a Context can be made
  // from. It is not constructible from a braced list, which is what keeps
  // Context{{"key", value}, ...} a map (write nested arrays as Context{...}).
  class ArrayElement;
  // Element of the map initializer list: a key and a value.
  struct KeyValuePair;

 private:
  template <typename T>
  using Decayed = std::remove_cv_t<std::remove_reference_t<T>>;

  // Types the value assignment leaves to the other overloads.
  template <typename D>
  static constexpr bool isSpecialArgument =
      std::is_same_v<D, Context> || std::is_same_v<D, Holder> ||
      std::is_same_v<D, ArrayElement> || std::is_same_v<D, KeyValuePair>;

 public:
  // Assignment takes every value but a Context; construction also leaves
  // classes derived from Context to the copy and move constructors, so that
  // a derived class's `Derived(const Derived& o) : Context(o)` copies its
  // Context part instead of wrapping (and recursively copying) itself.
  template <typename T>
  using EnableIfValue = std::enable_if_t<!isSpecialArgument<Decayed<T>>, int>;
  template <typename T>
  using EnableIfConstructibleValue =
      std::enable_if_t<!isSpecialArgument<Decayed<T>> && !std::is_base_of_v<Context, Decayed<T>>,
                       int>;

  // --- Construction, assignment, disposal -----------------------------------

  // Empty.
  Context() noexcept = default;
  // Deep copy.
  Context(const Context& other);
  // Takes over the other's value; the other becomes empty.
  Context(Context&& other) noexcept;
  // Deep copy into a temporary, then the old value is disposed. Assigning a
  // Context to itself, or a member of itself, is safe.
  Context& operator=(const Context& other);
  Context& operator=(Context&& other) noexcept;

  // From a value. A C string, a char array or a std::string_view becomes a
  // std::string leaf; a value of at most 8 bytes is stored inline (exactly
  // its type: an int stays an int); a ContextBase-derived node object becomes
  // this Context's node; any other type becomes a typed leaf holding the
  // value (moved or copied in). A value of a class derived from Context is
  // not taken here: constructing from it copies (or moves) its Context part.
  template <typename T, EnableIfConstructibleValue<T> = 0>
  Context(T&& value);  // NOLINT: implicit by design
  // Replaces whatever was held (never writes into a held Context), by the
  // rules of the value constructor, except that a value of a class derived
  // from Context (a task, a blob) becomes a typed leaf holding the whole
  // value, which every operation looks through. Inside a derived class, use
  // Context::operator=(static_cast<const Context&>(other)) to assign the
  // Context part alone.
  template <typename T, EnableIfValue<T> = 0>
  Context& operator=(T&& value);

  // An array of the listed values in order; Context({}) is an empty array.
  // Context{x} with a single Context x differs between compilers (clang
  // copies x, g++ makes a one-element array): write Context(x) for a copy
  // and push_back for a one-element array.
  Context(std::initializer_list<ArrayElement> elements);
  // A map; pairs are applied in order, so the last of two equal keys wins.
  template <typename KV = KeyValuePair,
            std::enable_if_t<std::is_same_v<KV, KeyValuePair>, int> = 0>
  Context(std::initializer_list<KV> pairs);
  // An array of inline numbers, each keeping the listed type.
  template <typename N, std::enable_if_t<std::is_arithmetic_v<N>, int> = 0>
  Context(std::initializer_list<N> numbers);

  // Adopts a holder as it is (the way to install a node made elsewhere).
  explicit Context(Holder&& adopted) noexcept : holder(std::move(adopted)) {}

  // A lazy leaf: `maker` is called on the first read and its result kept.
  // Copies made before that read call their own copy of the maker.
  template <typename T>
  static Context makeLazy(std::function<T()> maker);

  // Not virtual: a Context is a value, never deleted through a pointer to a
  // base, and a table pointer would add a word to every member of a tree.
  ~Context();

  // Disposes what is held; the Context becomes empty.
  void clear() noexcept;

  // Lets later copies share this tree's nodes: the caller promises that no
  // reference or iterator obtained from the tree before is used to change
  // it. Lazy leaves, and the nodes above them, stay unshared.
  void allowSharing();
  // Gives this tree its own copy of every node it shares, and thaws them
  // all, for code about to change the tree through pointers obtained by
  // constant access (paths, links). Returns where `inside` (a Context within
  // this tree, or null) lives afterwards.
  Context* makeExclusive(const Context* inside = nullptr);

  // --- Shape -----------------------------------------------------------------

  // True for an empty Context and for a map or array without members; false
  // for every scalar, including inline zeros and empty strings.
  bool empty() const;
  // True for an inline value and for a typed or lazy leaf.
  bool isScalar() const;
  // True for a map node (after looking through).
  bool isObject() const;
  // True for an array node (after looking through).
  bool isArray() const;
  // Member count of a map or array; 0 when empty. A scalar throws
  // "size() is not applicable for the scalar Context".
  std::size_t size() const;

  // Structural equality: same kind, same keys, equal values of exactly the
  // same types. An empty Context equals only an empty Context.
  bool compare(const Context& other) const;
  friend bool operator==(const Context& a, const Context& b) { return a.compare(b); }
  friend bool operator!=(const Context& a, const Context& b) { return !a.compare(b); }

  // The Context operations work on: the Context held by a leaf whose value
  // is a Context (or derived from one), else this Context itself. One level
  // only. Makes a lazy leaf's value. The mutable form first makes such a
  // leaf this Context's own (see Sharing in context_nodes.h).
  Context& tryRecastToContext();
  const Context& tryRecastToContext() const;

  // The held value's mangled type name; an empty Context, a map or an
  // array throws "nonscalar type".
  std::string get_contained_typename() const;

  // The holder itself, for tests of what this Context holds without looking
  // through (ContextAdapter<T>::isTypeMatch(c.getHolder())).
  const Holder& getHolder() const noexcept { return holder; }

  // --- Maps ------------------------------------------------------------------

  // The member under `key`, inserted empty when missing; an empty Context
  // first becomes a map. Inline: "Context has no item " + key; array or
  // leaf: "no item: " + key.
  Context& operator[](const std::string& key);
  // As above, and it too inserts a missing member into a map (use at() or
  // find() to read without changing the tree). An empty Context throws
  // "Context has no item " + key.
  const Context& operator[](const std::string& key) const;
  // The member; a missing key throws std::out_of_range
  // "map::at: no member \"" + key + "\"". Empty or inline: "Context has no
  // item " + key; array or leaf: "no item: " + key.
  Context& at(const std::string& key);
  const Context& at(const std::string& key) const;

  // Iterator at the member, or an iterator equal to end() when there is none
  // (also when this is not a map).
  iterator find(const std::string& key);
  const_iterator find(const std::string& key) const;
  const_iterator cfind(const std::string& key) const;
  // Key/value iterator at the member, or kvend(); maps only.
  kv_iterator kvfind(const std::string& key);
  const_kv_iterator kvcfind(const std::string& key) const;
  // The member, or null when the key is missing or this is not a map (after
  // looking through). Never inserts, never throws, never allocates.
  Context* findMember(const std::string& key);
  const Context* findMember(const std::string& key) const;

  // Whether a map has the key; false when empty; others throw
  // "contains() is not applicable for the called Context".
  bool contains(const std::string& key) const;
  // 1 or 0 for a map; 0 when empty; others throw
  // "count() is not applicable for the called Context".
  std::size_t count(const std::string& key) const;

  // Removes the member; returns 1 when it was there, else 0. Empty or
  // inline: "erase() is not valid for for the called Context"; array or
  // leaf: "erase() is not valid for the called Context".
  std::size_t erase(const std::string& key);
  // Removes the member or element at `pos`; the result stands at the next
  // member (map) or at the same index (array). Others throw
  // "erase() is not valid for the called Context".
  iterator erase(iterator pos);
  // Removes [first, last); the result stands at `last`'s position. Others
  // throw "erase() is not valid for for the called Context".
  iterator erase(iterator first, iterator last);
  // Map only; others throw "erase() is not valid for the called Context".
  kv_iterator erase(kv_iterator pos);
  // Map only; others throw "erase() is not valid for for the called Context".
  kv_iterator erase(kv_iterator first, kv_iterator last);

  // --- Arrays ----------------------------------------------------------------

  // The element; a negative index counts from the end; out of range throws
  // std::out_of_range. An empty Context at index 0 becomes an array of one
  // empty element (non-constant form only); otherwise empty or inline throws
  // "Context has no index " + index, a map or leaf "no index: " + index.
  Context& operator[](long index);
  const Context& operator[](long index) const;
  Context& at(long index);
  const Context& at(long index) const;

  // Appends. A Context (or a publicly derived value) is copied, or moved
  // from a temporary; any other value is first made into a Context as the
  // value constructor does. An empty Context first becomes an array; others
  // throw "push_back() is not applicable for the called Context".
  template <typename T>
  void push_back(T&& value);
  // Reserves room; an empty Context first becomes an array; others throw
  // "reserve() is not applicable for the called Context".
  void reserve(std::uint64_t n);

  // --- Typed reads -----------------------------------------------------------
  // Exact by type (no conversion) unless the name says "as". A mismatch
  // throws "Context type mismatch: " + mangled name of T + " was requested".
  // They look through a leaf holding a Context, except that a T derived
  // from Context (RawBlobData, SharedSpanPtr, ...) is first sought in the
  // leaf itself: c.is<RawBlobData>() is true for a RawBlobData leaf, while
  // c.is<std::string>() sees the members of the blob's tree.

  // Whether this holds exactly a T (inline or leaf). Never throws.
  template <typename T>
  bool is() const;
  // A copy of the held T.
  template <typename T>
  T get() const;
  // A reference to the held T; the mutable form changes it in place.
  template <typename T>
  const T& as() const;
  template <typename T>
  T& as();
  // The member's get<T>(), or `def` when the key is missing or this is not
  // a map.
  template <typename T>
  T get(const std::string& key, const T& def) const;
  std::string get(const std::string& key, const char* def) const;
  // The member converted to T (see get_as<T>()), or `def` when the key is
  // missing or this is not a map.
  template <typename T>
  T get_as(const std::string& key, const T& def) const;
  std::string get_as(const std::string& key, const char* def) const;
  // Converting read, by T:
  //   double, float: from any of the twelve built-in integral and floating
  //     types (bool and signed char excluded), through double;
  //   signed integral: the same sources, through long long;
  //   unsigned integral: the same sources, through unsigned long long (a
  //     negative value is reinterpreted in two's complement);
  //   bool: the same sources and bool, as "value != 0";
  //   std::string: a string leaf, an inline C string, or "true"/"false" for
  //     a bool; anything else throws "unknown context content type";
  //   any other T: exactly get<T>().
  // A value of no listed type (a bool read as a number, a string, a map)
  // throws "(retype_as): Bad conversion error!".
  template <typename T>
  T get_as() const;
  // Converts the held value to Target from the first listed type it holds
  // exactly; none throws "(retype_as): Bad conversion error!". Floating to
  // integral truncates toward zero (saturating; NaN gives 0); plain char is
  // read as unsigned.
  template <typename Target, typename... Ts>
  Target retype_as(enumeration_types<Ts...> candidates) const;
  // retype_as with the candidate list that get_as<Target> uses.
  template <typename Target>
  Target retype_as() const;

  // --- Iteration -------------------------------------------------------------
  // Value iteration visits a map's values in key order or an array's
  // elements in order; over an empty Context, a scalar or a leaf it runs
  // zero times. Key/value iteration is for maps only.

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const_iterator cbegin() const;
  const_iterator cend() const;
  // Others throw "kvbegin() is not applicable for the called Context" (and
  // "kvend() ..."); the constant forms use the "kvcbegin()"/"kvcend()" texts.
  kv_iterator kvbegin();
  kv_iterator kvend();
  const_kv_iterator kvbegin() const;
  const_kv_iterator kvend() const;
  const_kv_iterator kvcbegin() const;
  const_kv_iterator kvcend() const;
  // The key/value pairs of a map as a range: for (auto& [k, v] : c.items()).
  KeyValueRange<false> items();
  KeyValueRange<true> items() const;

 protected:
  // Empty, one inline value, or one node (shared with copies while frozen).
  Holder holder;

 private:
  template <typename T>
  static Holder makeHolder(T&& value);
  // The node, made this Context's own and thawed first (see Sharing in
  // context_nodes.h); null when empty or inline.
  ContextBase* ownNode() { return holder.ownNode(); }
  // Where `inside` is, as steps from this Context (makeExclusive).
  struct PathStep;
  bool findPath(const Context* inside, std::vector<PathStep>& steps) const;
  // The holder a typed read of T works on (see Typed reads).
  template <typename T>
  const Holder& readHolder() const;
  template <typename T>
  static T convertNumber(const Context& source);

  // For the one constant read that changes the tree: the constant key
  // operator[] inserting a missing member (see the file comment).
  Context& mutableSelf() const { return const_cast<Context&>(*this); }
};

// Element of the array initializer list (see Context::ArrayElement).
class Context::ArrayElement {
 public:
  template <typename T,
            std::enable_if_t<!std::is_same_v<Decayed<T>, ArrayElement> &&
                                 !std::is_same_v<Decayed<T>, KeyValuePair>,
                             int> = 0>
  ArrayElement(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  // Mutable so that the list constructor can move out of the (const)
  // initializer list.
  mutable Context value;
};

// Element of the map initializer list.
struct Context::KeyValuePair {
  KeyValuePair(std::string k, Context v) : key(std::move(k)), value(std::move(v)) {}
  std::string key;
  mutable Context value;
};

}  // namespace vud::data::context::v2

#define VUD_DATA_CONTEXT_H_INSIDE
#include "vud/data/context_iterators.h"
#include "vud/data/context_nodes.h"
#include "vud/data/context_impl.h"
#undef VUD_DATA_CONTEXT_H_INSIDE
