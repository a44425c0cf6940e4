// Settings-tree utilities: completing settings with defaults, the difference
// of two trees, name-based identifiers and byte blobs.
//
// The difference form (getDifference(old, new)):
//   empty                       no change
//   {"+": new, "-": old}        the value was replaced (or changed kind)
//   {"k": d, ...}               two maps: one difference per differing key;
//                               {"-": old} for a removed key, {"+": new} for
//                               an added one
//   [d0, d1, ..., {"-": o}, {"+": n}]
//                               two arrays: one difference per common index
//                               (empty where equal), then the removed and the
//                               added trailing elements
// LinkedContextWrapper::applyRenderedContextDiff applies this form.
//
// All functions are reentrant and may run on any thread.
#pragma once

#include <string>

#include "vud/data/context.h"

namespace vud::data {

// A copy of `settings` completed with the members of `defaults` that it
// lacks, recursively where both hold a map; the settings always win, arrays
// are never merged element by element. Defaults that are a scalar or an
// array with members throw "kvcbegin() is not applicable for the called
// Context".
context::v2::Context mergeSettingsContext(const context::v2::Context& settings,
                                          const context::v2::Context& defaults);

// The difference from `before` to `after` in the form above. Two empty
// values are equal: their difference is empty.
context::v2::Context getDifference(const context::v2::Context& before,
                                   const context::v2::Context& after);

// The version-5 (SHA-1, name-based) UUID of `name` under the system's fixed
// namespace, as 36 lowercase characters. The same name gives the same UUID
// on every run and machine.
std::string deterministicUUID(const std::string& name);

// A Context holding a std::shared_ptr<std::vector<unsigned char>> leaf with
// every byte of `bytes` (embedded zeros included). Copies of the Context
// share the vector; two blobs compare equal only when they share it.
context::v2::Context makeBLOB(const std::string& bytes);

}  // namespace vud::data
