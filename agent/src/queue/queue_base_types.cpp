#include "queue/queue_base_types.h"

#include <utility>

namespace QueueBaseTypes {

ContentType::ContentType(std::string name) {
  datas.insert(BaseTypeWrapper{std::move(name), false});
}

std::string ContentType::toString() const {
  return datas.empty() ? std::string() : datas.begin()->name;
}

bool ContentType::has(const ContentType& other) const {
  for (const BaseTypeWrapper& entry : datas) {
    if (other.datas.find(entry) == other.datas.end()) return false;
  }
  return true;
}

void ContentType::mergeDatas(const BaseTypeSet& entries) {
  for (const BaseTypeWrapper& entry : entries) {
    auto found = datas.find(entry);
    if (found == datas.end()) {
      datas.insert(entry);
    } else if (found->starred && !entry.starred) {
      // The flag takes no part in the order, so the entry may be changed in
      // place.
      const_cast<BaseTypeWrapper&>(*found).starred = false;
    }
  }
}

void ContentType::apply(ContentType&& other) {
  if (!other.overrides) {
    mergeDatas(other.datas);
    return;
  }
  overrides = false;
  datas = std::move(other.datas);
  other.datas.clear();
}

void ContentType::apply(const ContentType& other) { apply(ContentType(other)); }

ContentType ContentType::operator|(ContentType other) const& {
  ContentType result(*this);
  result.mergeDatas(other.datas);
  return result;
}

ContentType ContentType::operator|(ContentType other) && {
  mergeDatas(other.datas);
  return *this;
}

ContentType ContentType::operator!() const {
  ContentType result(*this);
  result.overrides = true;
  return result;
}

ContentType ContentType::operator*() const {
  ContentType result;
  result.overrides = overrides;
  for (const BaseTypeWrapper& entry : datas) result.datas.insert(BaseTypeWrapper{entry.name, true});
  return result;
}

}  // namespace QueueBaseTypes

QueueBaseTypes::ContentType operator"" _qct(const char* text, std::size_t length) {
  return QueueBaseTypes::ContentType(std::string(text, length));
}
