// The local face database's state as the frontend shows it: the face
// database's synchroniser reports it, the local HTTP server holds it and
// shows it as the status document's "database".
#pragma once

#include <cstdint>

namespace http_server {

// The local face database's state after the last synchronisation.
enum LocalDatabaseStatus : uint32_t {
  DATABASE_NOT_SYNCED = 0,
  DATABASE_SYNCED_EMPTY = 1,
  DATABASE_SYNC_FAILED = 2,
  DATABASE_SYNCED_WITH_PERSONS = 4,
};

}  // namespace http_server
