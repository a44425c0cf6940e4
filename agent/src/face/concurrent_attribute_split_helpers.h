// The bridge between promise slots planted in a face record and the
// processing block that computes their values.
//
// A request record lists, under one key, the paths of its promise slots
// (maps {"future", "promise"} over one waitless shared state of a Context).
// unwrapPromisesAndProcess collects the objects holding those slots, runs the
// block once on just those objects, puts them back where they were and
// fulfils each slot's promise with what the block left at the slot's place:
//
//   const cash::UnwrapSettings settings{"face_template_paths",
//                                       vud::data::ContextPath() / vud::data::ContextPath::__PreviousTag()};
//   cash::unwrapPromisesAndProcess(request, block.get(), settings);
//
// Runs on the caller's thread and touches the record alone; the slots'
// shared states are the only data shared with the futures' readers (lock
// order: the promise's mutex, then the state's; the value is published with
// the status store).
#pragma once

#include <string>

#include "vud/data/context.h"
#include "vud/data/context_path.h"
#include "vud/modules/processing_block.h"
#include "vud/utils/spoilable_future.h"

namespace cash {

// The slot types: waitless, copyable with the trees that carry them.
using ContextPromise =
    vud::spoilable_future::promise<vud::data::context::v2::Context, true, true, true>;
using ContextFuture =
    vud::spoilable_future::future<vud::data::context::v2::Context, true, true, true>;

struct UnwrapSettings {
  // The record member listing the slot paths.
  std::string key;
  // From a slot to the object the block must see (one step up: "..").
  vud::data::ContextPath path;
};

// Does nothing when the record is empty, not a map or lacks settings.key.
// Otherwise: the listed slots are emptied, their objects (each once, however
// many of its slots are listed; the first listed slot decides its place) are
// shown to `block` as the record's only "objects", put back, and every
// slot's promise gets a copy of the value the block left at the slot's path
// (none when that value is empty, so the slot spoils once its last promise
// copy goes); settings.key is erased.
//
// Failures are exceptions and leave the record as far as the steps got (the
// caller must not forward it): "Context type mismatch: ..." for a list
// element that is not a path or a slot without a promise, "Context has no
// index " + i when the block left fewer objects than it got, and whatever
// the block throws.
void unwrapPromisesAndProcess(vud::data::context::v2::Context& record,
                              vud::modules::ProcessingBlock* block, const UnwrapSettings& settings);

}  // namespace cash
