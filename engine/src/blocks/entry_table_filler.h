// How a block that reaches the engine through the client wrapper gets its
// entry table: the creator of blocks (the service, or a test over the fake
// engine) passes a function that fills one. The entries live in the service
// library, above this one; taking the filler keeps the libraries acyclic.
#pragma once

namespace deze::import {
class DllHandle;
}

namespace deze::facerec::kel {

using EntryTableFiller = void (*)(deze::import::DllHandle& table);

}  // namespace deze::facerec::kel
