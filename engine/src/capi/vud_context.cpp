// The context-handle entries: whole values, objects and arrays, scalars and
// strings, predicates and JSON files. The Context operations raise the
// failure texts themselves; the entries add the few of their own.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "capi/exported_frame.h"
#include "vud/data/json_serializer.h"

using vud::capi::Context;
using vud::capi::contextOf;
using vud::capi::guarded;
using vud::capi::handleOf;
using vud::capi::readOf;

static_assert(std::is_same_v<int64_t, long> && std::is_same_v<uint64_t, unsigned long>,
              "the entries' 64-bit integers are the Context's long and unsigned long");

namespace {

// putStr's limit: the terminator within this many bytes.
constexpr size_t kMaxStrSize = 65535;

// A key array under construction: on failure it frees the keys made so far
// and the array.
class KeyArray {
 public:
  explicit KeyArray(uint64_t count) {
    // One slot at least, so that an empty result is not null.
    keys_ = static_cast<char**>(std::calloc(count == 0 ? 1 : count, sizeof(char*)));
    if (keys_ == nullptr) throw std::bad_alloc();
  }
  KeyArray(const KeyArray&) = delete;
  KeyArray& operator=(const KeyArray&) = delete;
  ~KeyArray() {
    if (keys_ == nullptr) return;
    for (uint64_t i = 0; i < filled_; ++i) std::free(keys_[i]);
    std::free(keys_);
  }

  void add(const std::string& key) {
    auto* text = static_cast<char*>(std::malloc(key.size() + 1));
    if (text == nullptr) throw std::bad_alloc();
    std::memcpy(text, key.c_str(), key.size() + 1);
    keys_[filled_++] = text;
  }
  char** release() { return std::exchange(keys_, nullptr); }

 private:
  char** keys_ = nullptr;
  uint64_t filled_ = 0;
};

}  // namespace

// --- Handles and whole values ---------------------------------------------

HContext VUDContext_create(VUDException** eh) {
  return guarded(eh, 0x56234801, [] { return handleOf(new Context()); });
}

void VUDContext_destroy(HContext ctx, VUDException** eh) {
  // Like free(), nothing to do for a null handle.
  guarded(eh, 0x2dc17586, [&] { delete reinterpret_cast<Context*>(ctx); });
}

HContext VUDContext_clone(HContext ctx, VUDException** eh) {
  try {
    return handleOf(new Context(readOf(ctx)));
  } catch (const std::exception& e) {
    if (eh == nullptr) throw;
    *eh = vud::capi::newErrorHandle(0xf52416f4, e.what());
    return nullptr;
  }
}

void VUDContext_copy(HContext src, HContext dst, VUDException** eh) {
  guarded(eh, 0x06e0b1ce, [&] {
    // Copy-assignment copies before it replaces, so `src` may lie inside
    // `dst`.
    if (src != dst) contextOf(dst) = readOf(src);
  });
}

void VUDContext_clear(HContext ctx, VUDException** eh) {
  guarded(eh, 0xe1c280d4, [&] { contextOf(ctx).clear(); });
}

bool VUDContext_compare(HContext a, HContext b, VUDException** eh) {
  return guarded(eh, 0xe9917e95, [&] { return readOf(a).compare(readOf(b)); });
}

bool VUDContext_empty(HContext ctx, VUDException** eh) {
  return guarded(eh, 0x1b8c0081, [&] { return readOf(ctx).empty(); });
}

uint64_t VUDContext_getLength(HContext ctx, VUDException** eh) {
  return guarded(eh, 0xd45f61aa, [&]() -> uint64_t { return readOf(ctx).size(); });
}

void VUDContext_reserve(HContext ctx, uint64_t count, VUDException** eh) {
  guarded(eh, 0x261b9c3c, [&] { contextOf(ctx).reserve(count); });
}

void VUDContext_freePtr(void* ptr) { std::free(ptr); }

// --- Objects and arrays ---------------------------------------------------

char** VUDContext_getKeys(HContext ctx, uint64_t count, VUDException** eh) {
  return guarded(eh, 0xd48f61aa, [&] {
    const Context& object = readOf(ctx).tryRecastToContext();
    if (!object.isObject())
      throw std::runtime_error("kvbegin() is not applicable for the called Context");
    // Checked before anything is allocated, so a refusal hands out nothing.
    if (count > object.size()) throw std::runtime_error("length exceeds current size");
    KeyArray keys(count);
    uint64_t taken = 0;
    for (auto it = object.kvcbegin(); taken < count; ++it, ++taken) keys.add(it->first);
    return keys.release();
  });
}

HContext VUDContext_getByKey(HContext ctx, const char* key, VUDException** eh) {
  return guarded(eh, 0xb2a4ab43, [&] { return handleOf(&contextOf(ctx).at(std::string(key))); });
}

HContext VUDContext_getOrInsertByKey(HContext ctx, const char* key, VUDException** eh) {
  return guarded(eh, 0xcb1ec66f, [&] { return handleOf(&contextOf(ctx)[std::string(key)]); });
}

bool VUDContext_contains(HContext ctx, const char* key, VUDException** eh) {
  return guarded(eh, 0xcab1f006, [&] { return readOf(ctx).contains(std::string(key)); });
}

void VUDContext_erase(HContext ctx, const char* key, VUDException** eh) {
  guarded(eh, 0x0d744c41, [&] { contextOf(ctx).erase(std::string(key)); });
}

HContext VUDContext_getByIndex(HContext ctx, int32_t index, VUDException** eh) {
  return guarded(eh, 0x6ba98764,
                 [&] { return handleOf(&contextOf(ctx)[static_cast<long>(index)]); });
}

void VUDContext_pushBack(HContext ctx, HContext data, bool copy, VUDException** eh) {
  guarded(eh, 0x6b8d124a, [&] {
    Context& target = contextOf(ctx);
    // The append makes its element before the array changes, so `data` may
    // be an element of the array that grows.
    if (copy) {
      target.push_back(readOf(data));
      return;
    }
    // Refused before the value moves out: a refusal loses nothing.
    const Context& array = readOf(ctx).tryRecastToContext();
    if (!array.getHolder().isEmpty() && !array.isArray())
      throw std::runtime_error("push_back() is not applicable for the called Context");
    target.push_back(std::move(contextOf(data)));
  });
}

// --- Scalars and strings ----------------------------------------------------

void VUDContext_putStr(HContext ctx, const char* str, VUDException** eh) {
  guarded(eh, 0xaa600d43, [&] {
    const size_t length = strnlen(str, kMaxStrSize);
    if (length == kMaxStrSize)
      throw std::runtime_error("arg is not null terminated c-string or longer then MAX_STR_SIZE");
    contextOf(ctx) = std::string(str, length);
  });
}

void VUDContext_putLong(HContext ctx, int64_t value, VUDException** eh) {
  guarded(eh, 0x88df0572, [&] { contextOf(ctx) = value; });
}

void VUDContext_putDouble(HContext ctx, double value, VUDException** eh) {
  guarded(eh, 0x75a049e2, [&] { contextOf(ctx) = value; });
}

void VUDContext_putBool(HContext ctx, bool value, VUDException** eh) {
  guarded(eh, 0xccc7e754, [&] { contextOf(ctx) = value; });
}

char* VUDContext_getStr(HContext ctx, char* buffer, VUDException** eh) {
  char* out = guarded(eh, 0x9097d24a, [&] {
    const std::string& text = readOf(ctx).as<std::string>();
    if (buffer != nullptr) {
      std::memcpy(buffer, text.data(), text.size());
      return buffer;
    }
    // A zero byte inside the string ends the copy, as it ends a C text.
    const size_t length = std::strlen(text.c_str());
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), length + 1);
    return copy;
  });
  return *eh != nullptr ? buffer : out;
}

uint64_t VUDContext_getStrSize(HContext ctx, VUDException** eh) {
  return guarded(eh, 0x8fc91369,
                 [&]() -> uint64_t { return readOf(ctx).as<std::string>().size(); });
}

int64_t VUDContext_getLong(HContext ctx, VUDException** eh) {
  return guarded(eh, 0x2353ead7, [&] { return readOf(ctx).get<long>(); });
}

uint64_t VUDContext_getUnsignedLong(HContext ctx, VUDException** eh) {
  return guarded(eh, 0x2353ead8, [&] { return readOf(ctx).get<unsigned long>(); });
}

double VUDContext_getDouble(HContext ctx, VUDException** eh) {
  return guarded(eh, 0xd4fbd56c, [&] { return readOf(ctx).get<double>(); });
}

bool VUDContext_getBool(HContext ctx, VUDException** eh) {
  return guarded(eh, 0xfe8d07c6, [&] { return readOf(ctx).get<bool>(); });
}

// --- Predicates -------------------------------------------------------------

bool VUDContext_isNone(HContext ctx, VUDException** eh) {
  return guarded(eh, 0x96fac41a,
                 [&] { return readOf(ctx).tryRecastToContext().getHolder().isEmpty(); });
}

bool VUDContext_isArray(HContext ctx, VUDException** eh) {
  return guarded(eh, 0x96fac41b, [&] { return readOf(ctx).isArray(); });
}

bool VUDContext_isObject(HContext ctx, VUDException** eh) {
  return guarded(eh, 0x96fac41c, [&] { return readOf(ctx).isObject(); });
}

bool VUDContext_isBool(HContext ctx, VUDException** eh) {
  return guarded(eh, 0x96fac42c, [&] { return readOf(ctx).is<bool>(); });
}

bool VUDContext_isLong(HContext ctx, VUDException** eh) {
  return guarded(eh, 0x96fac43c, [&] { return readOf(ctx).is<long>(); });
}

bool VUDContext_isUnsignedLong(HContext ctx, VUDException** eh) {
  return guarded(eh, 0x96fac43d, [&] { return readOf(ctx).is<unsigned long>(); });
}

bool VUDContext_isDouble(HContext ctx, VUDException** eh) {
  return guarded(eh, 0x96fac44c, [&] { return readOf(ctx).is<double>(); });
}

bool VUDContext_isString(HContext ctx, VUDException** eh) {
  return guarded(eh, 0x96fac45c, [&] { return readOf(ctx).is<std::string>(); });
}

bool VUDContext_isDataPtr(HContext ctx, VUDException** eh) {
  return guarded(eh, 0x96fac46c, [&] { return readOf(ctx).is<std::shared_ptr<unsigned char>>(); });
}

// --- Files ------------------------------------------------------------------

HContext VUDContext_createFromJsonFile(const char* path, VUDException** eh) {
  return guarded(eh, 0x5470a78e, [&] {
    std::ifstream json_file(path, std::ios::binary);
    RASSERT_HINT(json_file.is_open(), 0x5e6f5bbb, std::string("cant open ") + path, "");
    // A folder opens like a file here and reads as nothing, which would be
    // taken for an empty document.
    std::error_code ignored;
    const bool folder = std::filesystem::is_directory(path, ignored);
    RASSERT_HINT(!folder, 0x2aeb383c, std::string("cant read ") + path + ": it is a folder", "");
    std::string text;
    char chunk[1 << 16];
    while (json_file.read(chunk, sizeof chunk) || json_file.gcount() > 0)
      text.append(chunk, static_cast<size_t>(json_file.gcount()));
    RASSERT_HINT(!json_file.bad(), 0x2aeb383c, std::string("cant read ") + path, "");
    return handleOf(new Context(vud::data::JSONSerializer::deserialize(text)));
  });
}

void VUDContext_saveToJsonFile(HContext ctx, const char* path, VUDException** eh) {
  guarded(eh, 0x5470a78e, [&] {
    // Written out before the file is opened: a tree that cannot be written
    // leaves the file as it was.
    const std::string text = vud::data::JSONSerializer::serialize(readOf(ctx), -1, ' ', false);
    std::ofstream json_file(path, std::ios::binary | std::ios::trunc);
    RASSERT_HINT(json_file.is_open(), 0x88190874, std::string("cant open ") + path, "");
    json_file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // A full disk or a failing device shows only here: the bytes are
    // buffered until the file is closed.
    errno = 0;
    json_file.close();
    if (json_file.fail()) {
      const int error = errno;
      RERROR(0x35a555d8, std::string("cant write ") + path +
                             (error != 0 ? std::string(": ") + std::strerror(error) : ""));
    }
  });
}
