// The face template and the searchable index of templates as engine objects
// of the C interface. Both are abstract: the public operations report every
// failure of the implementation through their last argument (convertErrors,
// each with its own wrap code) and call the protected implementation
// operation of the same name, which a template store overrides. An
// implementation brings the public operations back into its scope
// (`using Template::getMethodName;`), since its overrides hide them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "api/api_object.h"

namespace deze::stl_wraps {
class WrapOStream;
}  // namespace deze::stl_wraps

namespace deze::facerec {

class TemplateImpl : public apiObject {};

// A template of one recognition method. Owned by whoever it was handed to;
// it adds no locking to what the implementation allows.
class Template : public TemplateImpl {
 public:
  // The method's name in one write, without a terminator.
  virtual void getMethodName(deze::stl_wraps::WrapOStream& stream,
                             apiException** out_exception) const;
  // The template in its stored form.
  virtual void save(deze::stl_wraps::WrapOStream& stream, apiException** out_exception) const;

 protected:
  virtual std::string getMethodName() const = 0;
  virtual void save(deze::stl_wraps::WrapOStream& stream) const = 0;
};

class TemplatesIndexImpl : public apiObject {};

// An index of templates of one method for nearest-neighbour search. One
// search at a time, as the implementation allows.
class TemplatesIndex : public TemplatesIndexImpl {
 public:
  // Checks, in this order, that there are search threads and templates, and
  // throws the engine's check error otherwise; it keeps none of its
  // arguments (the implementation does).
  TemplatesIndex(const std::string& method_name, int search_threads_count, bool acceleration,
                 int index_size);

  virtual void getMethodName(deze::stl_wraps::WrapOStream& stream,
                             apiException** out_exception) const;
  // 0 after a failure.
  virtual int64_t size(apiException** out_exception) const;
  // A new template that shares the index's data, owned by the caller; null
  // after a failure. The index goes to the implementation as unsigned, so a
  // negative one fails its range check.
  virtual Template* at(int64_t index, apiException** out_exception) const;
  // Prepares search buffers for that many queries.
  virtual void reserveSearchMemory(int64_t queries_count, apiException** out_exception) const;

  // Held by the one recogniser search that runs on the index, taken by one
  // atomic exchange.
  mutable std::atomic<bool> search_busy{false};

 protected:
  virtual std::string getMethodName() const = 0;
  virtual int64_t size() const = 0;
  virtual Template* at(uint64_t index) const = 0;
  virtual void reserveSearchMemory(int64_t queries_count) const = 0;
};

}  // namespace deze::facerec
