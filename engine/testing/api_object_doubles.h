// A template and a template index of the tests' own behind the engine's API
// objects: they answer what the test set, keep the text of every
// implementation call ("at(2)") and, when the test gives them a fault, run
// it first (so it throws whatever the test needs). The index refuses what
// the engine's own index refuses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/template.h"
#include "deze/stl_wraps.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::doubles {

class Calls {
 public:
  std::function<void()> fault;
  mutable std::vector<std::string> calls;

 protected:
  void enter(std::string call) const {
    calls.push_back(std::move(call));
    if (fault) fault();
  }
};

class TestTemplate : public Template, public Calls {
 public:
  using Template::getMethodName;
  using Template::save;

  std::string name = "Method_6";
  std::string bytes = "template bytes";

 private:
  std::string getMethodName() const override {
    enter("getMethodName()");
    return name;
  }
  void save(deze::stl_wraps::WrapOStream& stream) const override {
    enter("save()");
    stream.write(bytes.data(), bytes.size());
  }
};

// Template i stores "template i".
class TestIndex : public TemplatesIndex, public Calls {
 public:
  explicit TestIndex(int size, int search_threads = 1)
      : TemplatesIndex("Method_6", search_threads, false, size), size_(size) {}
  using TemplatesIndex::at;
  using TemplatesIndex::getMethodName;
  using TemplatesIndex::reserveSearchMemory;
  using TemplatesIndex::size;

 private:
  std::string getMethodName() const override {
    enter("getMethodName()");
    return "Method_6";
  }
  int64_t size() const override {
    enter("size()");
    return size_;
  }
  Template* at(uint64_t index) const override {
    enter("at(" + std::to_string(index) + ")");
    if (index >= static_cast<uint64_t>(size_))
      vud::utils::rassert::failPlain("index < size()", 0xa5a7e1d6);
    auto* made = new TestTemplate;
    made->bytes = "template " + std::to_string(index);
    return made;
  }
  void reserveSearchMemory(int64_t queries_count) const override {
    enter("reserveSearchMemory(" + std::to_string(queries_count) + ")");
    RASSERT(queries_count >= 0, 0x43231da3);
  }

  const int64_t size_;
};

}  // namespace deze::facerec::doubles
