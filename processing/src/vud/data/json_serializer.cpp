#include "vud/data/json_serializer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vud::data {

using context::v2::Context;

namespace json_serializer_internal {

using Json = nlohmann::json;
using MapNode = Context::MapContextBase;
using ArrayNode = Context::VectorContextBase;

[[noreturn]] void throwTooDeep(const char* what) {
  throw std::runtime_error(std::string(what) + "nesting deeper than " +
                           std::to_string(JSONSerializer::kMaxDepth) + " levels");
}

// The held types that have a JSON form.
enum class Scalar {
  kNone,  // left out
  kDouble,
  kFloat,
  kLong,
  kLongLong,
  kInt,
  kShort,
  kULong,
  kULongLong,
  kUInt,
  kUShort,
  kUChar,
  kChar,
  kString,
  kBool,
  kJson,
  kNull,
};

// What a looked-through node is, for writing.
struct NodeKind {
  enum { kEmpty, kMap, kArray, kScalar } shape;
  Scalar scalar;
  // Whether it has a JSON form; members and elements without one are left
  // out.
  bool written() const { return shape != kScalar || scalar != Scalar::kNone; }
};

template <typename T>
bool holds(std::uint64_t hash) {
  return hash == Context::ContextAdapter<T>::getTypeID();
}

Scalar inlineScalar(const Context::Holder& h) {
  // The held type is asked once; each candidate is then one comparison.
  const std::uint64_t hash = h.inlineTypeHash();
  if (holds<double>(hash)) return Scalar::kDouble;
  if (holds<long>(hash)) return Scalar::kLong;
  if (holds<bool>(hash)) return Scalar::kBool;
  if (holds<int>(hash)) return Scalar::kInt;
  if (holds<float>(hash)) return Scalar::kFloat;
  if (holds<unsigned long>(hash)) return Scalar::kULong;
  if (holds<long long>(hash)) return Scalar::kLongLong;
  if (holds<unsigned long long>(hash)) return Scalar::kULongLong;
  if (holds<unsigned int>(hash)) return Scalar::kUInt;
  if (holds<short>(hash)) return Scalar::kShort;
  if (holds<unsigned short>(hash)) return Scalar::kUShort;
  if (holds<unsigned char>(hash)) return Scalar::kUChar;
  if (holds<char>(hash)) return Scalar::kChar;
  if (holds<std::nullptr_t>(hash)) return Scalar::kNull;
  return Scalar::kNone;
}

NodeKind kindOf(const Context& t) {
  const Context::Holder& h = t.getHolder();
  if (h.isEmpty()) return {NodeKind::kEmpty, Scalar::kNone};
  if (h.isInline()) return {NodeKind::kScalar, inlineScalar(h)};
  Context::ContextBase* node = h.get();
  const std::uint64_t hash = node->type();
  if (hash == Context::ContextBase::kStructuredType) {
    if (typeid(*node) == typeid(MapNode)) return {NodeKind::kMap, Scalar::kNone};
    if (typeid(*node) == typeid(ArrayNode)) return {NodeKind::kArray, Scalar::kNone};
    return {NodeKind::kScalar, Scalar::kNone};
  }
  if (holds<std::string>(hash)) return {NodeKind::kScalar, Scalar::kString};
  if (holds<Json>(hash)) return {NodeKind::kScalar, Scalar::kJson};
  return {NodeKind::kScalar, Scalar::kNone};
}

const MapNode& mapOf(const Context& t) { return static_cast<const MapNode&>(*t.getHolder().get()); }
const ArrayNode& arrayOf(const Context& t) {
  return static_cast<const ArrayNode&>(*t.getHolder().get());
}

// The held T of a node whose kind said it holds one.
template <typename T>
const T& held(const Context& t) {
  return Context::ContextAdapter<T>::repr(t.getHolder());
}

// ---------------------------------------------------------------------------
// Writing text directly from the tree. The output is byte for byte what
// nlohmann's dump prints for the JSON value of the tree (jsonifyContext),
// without building that second tree first.

// Appends the text of one tree to a caller's string. Made and used by one
// serialize call, on its thread.
class JsonTextWriter {
 public:
  JsonTextWriter(std::string& out, int indent, char indentChar, bool ensureAscii)
      : out_(out),
        pretty_(indent >= 0),
        indent_(indent >= 0 ? static_cast<std::size_t>(indent) : 0),
        indentChar_(indentChar),
        ensureAscii_(ensureAscii) {}

  void writeRoot(const Context& c) {
    const Context& t = c.tryRecastToContext();
    const NodeKind kind = kindOf(t);
    if (kind.shape == NodeKind::kEmpty || !kind.written()) {
      out_ += "null";
      return;
    }
    write(t, kind, 1);
  }

 private:
  // Writes a value that has a JSON form; `level` is the nesting level it
  // has when it is an object or an array (the root's is 1).
  void write(const Context& t, NodeKind kind, int level) {
    switch (kind.shape) {
      case NodeKind::kEmpty:
        if (level > JSONSerializer::kMaxDepth) throwTooDeep("JSON write error: ");
        out_ += "{}";
        return;
      case NodeKind::kMap: writeMap(mapOf(t), level); return;
      case NodeKind::kArray: writeArray(arrayOf(t), level); return;
      case NodeKind::kScalar: writeScalar(t, kind.scalar, level); return;
    }
  }

  void writeMap(const MapNode& map, int level) {
    if (level > JSONSerializer::kMaxDepth) throwTooDeep("JSON write error: ");
    bool any = false;
    for (const auto& [key, member] : map.items) {
      const Context& v = member.tryRecastToContext();
      const NodeKind kind = kindOf(v);
      if (!kind.written()) continue;
      openOrSeparate(any, '{', level);
      writeString(key);
      if (pretty_) {
        out_.append("\": ", 3);
      } else {
        out_.append("\":", 2);
      }
      write(v, kind, level + 1);
    }
    close(any, '}', "{}", level);
  }

  void writeArray(const ArrayNode& array, int level) {
    if (level > JSONSerializer::kMaxDepth) throwTooDeep("JSON write error: ");
    bool any = false;
    for (const Context& element : array.items) {
      const Context& v = element.tryRecastToContext();
      const NodeKind kind = kindOf(v);
      if (!kind.written()) continue;
      openOrSeparate(any, '[', level);
      write(v, kind, level + 1);
    }
    close(any, ']', "[]", level);
  }

  // Before a member or element: the opening bracket for the first one, the
  // separator for the others, then the indentation. A member's key follows
  // after its opening quote.
  void openOrSeparate(bool& any, char open, int level) {
    if (!any) {
      out_ += open;
      any = true;
    } else {
      out_ += ',';
    }
    if (pretty_) {
      out_ += '\n';
      out_.append(indent_ * static_cast<std::size_t>(level), indentChar_);
    }
    if (open == '{') out_ += '"';
  }

  void close(bool any, char closing, const char* empty, int level) {
    if (!any) {
      out_.append(empty, 2);
      return;
    }
    if (pretty_) {
      out_ += '\n';
      out_.append(indent_ * static_cast<std::size_t>(level - 1), indentChar_);
    }
    out_ += closing;
  }

  void writeScalar(const Context& t, Scalar scalar, int level) {
    switch (scalar) {
      case Scalar::kDouble: writeDouble(held<double>(t)); return;
      case Scalar::kFloat: writeDouble(static_cast<double>(held<float>(t))); return;
      case Scalar::kLong: writeInteger(held<long>(t)); return;
      case Scalar::kLongLong: writeInteger(held<long long>(t)); return;
      case Scalar::kInt: writeInteger(held<int>(t)); return;
      case Scalar::kShort: writeInteger(held<short>(t)); return;
      case Scalar::kULong: writeInteger(held<unsigned long>(t)); return;
      case Scalar::kULongLong: writeInteger(held<unsigned long long>(t)); return;
      case Scalar::kUInt: writeInteger(held<unsigned int>(t)); return;
      case Scalar::kUShort: writeInteger(held<unsigned short>(t)); return;
      case Scalar::kUChar: writeInteger(held<unsigned char>(t)); return;
      // The byte value, never a one-character string.
      case Scalar::kChar: writeInteger(static_cast<unsigned char>(held<char>(t))); return;
      case Scalar::kString:
        out_ += '"';
        writeString(held<std::string>(t));
        out_ += '"';
        return;
      case Scalar::kBool:
        if (held<bool>(t)) {
          out_.append("true", 4);
        } else {
          out_.append("false", 5);
        }
        return;
      case Scalar::kJson: writeJson(held<Json>(t), level); return;
      case Scalar::kNull: out_.append("null", 4); return;
      case Scalar::kNone: return;
    }
  }

  template <typename I>
  void writeInteger(I value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
  }

  void writeDouble(double value) {
    if (!std::isfinite(value)) {
      out_.append("null", 4);
      return;
    }
    char buffer[64];
    // nlohmann's own shortest round-trip form, so numbers print as dump
    // prints them ("1.0", "1e+100", "0.10000000149011612").
    const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, static_cast<std::size_t>(end - buffer));
  }

  // The characters between the quotes. Plain printable ASCII is copied;
  // anything else goes through nlohmann's escaping, which also rejects
  // invalid UTF-8 with its type error 316.
  void writeString(const std::string& s) {
    for (const char c : s) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
        const std::string escaped = Json(s).dump(-1, ' ', ensureAscii_, Json::error_handler_t::strict);
        out_.append(escaped, 1, escaped.size() - 2);
        return;
      }
    }
    out_ += s;
  }

  // A JSON value held as a leaf, indented as if it were part of the tree
  // (its text has no line breaks but the ones indentation makes).
  void writeJson(const Json& value, int level) {
    const std::string text =
        value.dump(pretty_ ? static_cast<int>(indent_) : -1, indentChar_, ensureAscii_,
                   Json::error_handler_t::strict);
    if (!pretty_ || level <= 1) {
      out_ += text;
      return;
    }
    const std::size_t extra = indent_ * static_cast<std::size_t>(level - 1);
    for (const char c : text) {
      out_ += c;
      if (c == '\n') out_.append(extra, indentChar_);
    }
  }

  std::string& out_;
  const bool pretty_;
  const std::size_t indent_;
  const char indentChar_;
  const bool ensureAscii_;
};

// ---------------------------------------------------------------------------
// The JSON value of a tree.

// Fills `slot` with the value of `t` (looked through, of a kind that is
// written); `level` as for JsonTextWriter::write.
void fillJson(const Context& t, NodeKind kind, Json& slot, int level) {
  switch (kind.shape) {
    case NodeKind::kEmpty:
      if (level > JSONSerializer::kMaxDepth) throwTooDeep("JSON write error: ");
      slot = Json::object();
      return;
    case NodeKind::kMap: {
      if (level > JSONSerializer::kMaxDepth) throwTooDeep("JSON write error: ");
      slot = Json::object();
      for (const auto& [key, member] : mapOf(t).items) {
        const Context& v = member.tryRecastToContext();
        const NodeKind k = kindOf(v);
        if (k.written()) fillJson(v, k, slot[key], level + 1);
      }
      return;
    }
    case NodeKind::kArray: {
      if (level > JSONSerializer::kMaxDepth) throwTooDeep("JSON write error: ");
      slot = Json::array();
      for (const Context& element : arrayOf(t).items) {
        const Context& v = element.tryRecastToContext();
        const NodeKind k = kindOf(v);
        if (!k.written()) continue;
        Json value;
        fillJson(v, k, value, level + 1);
        slot.push_back(std::move(value));
      }
      return;
    }
    case NodeKind::kScalar: break;
  }
  switch (kind.scalar) {
    case Scalar::kDouble: slot = held<double>(t); return;
    case Scalar::kFloat: slot = static_cast<double>(held<float>(t)); return;
    case Scalar::kLong: slot = static_cast<std::int64_t>(held<long>(t)); return;
    case Scalar::kLongLong: slot = static_cast<std::int64_t>(held<long long>(t)); return;
    case Scalar::kInt: slot = static_cast<std::int64_t>(held<int>(t)); return;
    case Scalar::kShort: slot = static_cast<std::int64_t>(held<short>(t)); return;
    case Scalar::kULong: slot = static_cast<std::uint64_t>(held<unsigned long>(t)); return;
    case Scalar::kULongLong: slot = static_cast<std::uint64_t>(held<unsigned long long>(t)); return;
    case Scalar::kUInt: slot = static_cast<std::uint64_t>(held<unsigned int>(t)); return;
    case Scalar::kUShort: slot = static_cast<std::uint64_t>(held<unsigned short>(t)); return;
    case Scalar::kUChar: slot = static_cast<std::uint64_t>(held<unsigned char>(t)); return;
    case Scalar::kChar: slot = static_cast<std::uint64_t>(static_cast<unsigned char>(held<char>(t))); return;
    case Scalar::kString: slot = held<std::string>(t); return;
    case Scalar::kBool: slot = held<bool>(t); return;
    case Scalar::kJson: slot = held<Json>(t); return;
    case Scalar::kNull: slot = nullptr; return;
    case Scalar::kNone: return;
  }
}

// ---------------------------------------------------------------------------
// Reading: nlohmann's parser feeds its events straight into the tree, with
// no intermediate JSON value.

// Builds the tree of one text into the caller's root, keeping one frame per
// open object or array and refusing to open more than kMaxDepth. Made and
// used by one deserialize call, on its thread.
class ContextSaxBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit ContextSaxBuilder(Context& root) : root_(root) {}

  bool null() override {
    if (frames_.empty()) return true;  // the whole text: an empty Context
    if (frames_.back().array == nullptr) {
      pending_->clear();  // a member that holds nothing
    } else {
      frames_.back().array->emplace_back(nullptr);
    }
    return true;
  }
  bool boolean(bool value) override { return place(Context(value)); }
  // Unsigned values above LONG_MAX wrap to negative longs.
  bool number_integer(number_integer_t value) override {
    return place(Context(static_cast<long>(value)));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return place(Context(static_cast<long>(value)));
  }
  bool number_float(number_float_t value, const string_t&) override {
    return place(Context(static_cast<double>(value)));
  }
  // Copied, not moved: the lexer keeps reusing its buffer's capacity.
  bool string(string_t& value) override { return place(Context(value)); }
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override {
    auto* node = new MapNode();
    open(Context(Context::Holder::adopt(node)));
    frames_.push_back({&node->items, nullptr});
    return true;
  }
  bool key(string_t& key) override {
    pending_ = &(*frames_.back().map)[key];
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    auto* node = new ArrayNode();
    open(Context(Context::Holder::adopt(node)));
    frames_.push_back({nullptr, &node->items});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw std::runtime_error(e.what());
  }

 private:
  struct Frame {
    Context::MapType* map;
    Context::VectorType* array;
  };

  bool place(Context&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
    } else if (frames_.back().array == nullptr) {
      *pending_ = std::move(value);
    } else {
      frames_.back().array->push_back(std::move(value));
    }
    return true;
  }

  // Places a new container; it is filled through the frame pushed next
  // (map members keep their address, and an array gets no other element
  // while its last one is being filled).
  void open(Context&& container) {
    if (frames_.size() >= static_cast<std::size_t>(JSONSerializer::kMaxDepth)) {
      throwTooDeep("JSON parse error: ");
    }
    place(std::move(container));
  }

  Context& root_;
  std::vector<Frame> frames_;
  // The member that the next value of the innermost object goes into.
  Context* pending_ = nullptr;
};

Context contextOfJson(const Json& value, int level) {
  switch (value.type()) {
    case Json::value_t::object: {
      if (level > JSONSerializer::kMaxDepth) throwTooDeep("JSON read error: ");
      auto* node = new MapNode();
      Context result(Context::Holder::adopt(node));
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (member.is_null()) {
          node->items[key].clear();
        } else if (!member.is_binary()) {
          node->items[key] = contextOfJson(member, level + 1);
        }
      }
      return result;
    }
    case Json::value_t::array: {
      if (level > JSONSerializer::kMaxDepth) throwTooDeep("JSON read error: ");
      auto* node = new ArrayNode();
      Context result(Context::Holder::adopt(node));
      node->items.reserve(value.size());
      for (const Json& element : value) {
        if (element.is_null()) {
          node->items.emplace_back(nullptr);
        } else if (!element.is_binary()) {
          node->items.push_back(contextOfJson(element, level + 1));
        }
      }
      return result;
    }
    case Json::value_t::string: return Context(value.get_ref<const std::string&>());
    case Json::value_t::boolean: return Context(value.get<bool>());
    case Json::value_t::number_integer: return Context(static_cast<long>(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
      return Context(static_cast<long>(value.get<std::uint64_t>()));
    case Json::value_t::number_float: return Context(value.get<double>());
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded: return Context();
  }
  return Context();
}

// nlohmann's lexer takes a NUL byte for the end of the input, so a text
// that goes on after one (a value, blanks, a NUL, anything) parses as the
// value alone. A NUL inside a value is refused by the parser itself; one
// that the parser took for the end stands where only whitespace may follow
// the value. The error is the one the parser gives for any other stray
// control character there, naming the NUL.
[[noreturn]] void throwNulAfterValue(std::string_view text, std::size_t nul) {
  std::string probe(text.substr(0, nul + 1));
  probe.back() = '\x01';
  try {
    Context ignored;
    ContextSaxBuilder builder(ignored);
    nlohmann::json::sax_parse(probe, &builder, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    std::string message = e.what();
    const std::string shown = "<U+0001>";
    const std::size_t at = message.rfind(shown);
    if (at != std::string::npos) message.replace(at, shown.size(), "<U+0000>");
    throw std::runtime_error(message);
  }
  throw std::runtime_error("JSON parse error: a NUL byte after the value");
}

}  // namespace json_serializer_internal

namespace jsi = json_serializer_internal;

std::string JSONSerializer::serialize(const Context& c, int indent, char indentChar,
                                      bool ensureAscii) {
  std::string out;
  jsi::JsonTextWriter(out, indent, indentChar, ensureAscii).writeRoot(c);
  return out;
}

Context JSONSerializer::deserialize(std::string_view text) {
  Context result;
  if (text.empty()) return result;
  jsi::ContextSaxBuilder builder(result);
  try {
    nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                              nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(e.what());
  }
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) jsi::throwNulAfterValue(text, nul);
  return result;
}

void jsonifyContext(const Context& c, nlohmann::json& target) {
  const Context& t = c.tryRecastToContext();
  const jsi::NodeKind kind = jsi::kindOf(t);
  if (kind.shape == jsi::NodeKind::kEmpty || !kind.written()) return;
  jsi::fillJson(t, kind, target, 1);
}

Context constructContextFromNJson(const nlohmann::json& value) {
  return jsi::contextOfJson(value, 1);
}

}  // namespace vud::data
