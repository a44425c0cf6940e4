// The one way the face database writes a file: vud::utils::writeFileAtomically
// (the bytes and then the rename reach the disk), so a reader or a restart
// after a crash or a power cut finds the old content or the new one, never
// a part.
// Used for person files, the identifier map and the synchronisation state.
// Stateless; any thread (two writers of one file leave one of the contents).
#pragma once

#include <string>

namespace vud_db_utils {

// Replaces (or creates) `path` with `bytes`. The folder must exist. False when
// any step failed; then the old file is unchanged, no temporary is left and
// `error` (when given) says which step failed and why. A file of a workspace
// no longer in place is not written (utils::filesystem::
// requireLockedWorkspace). Never throws except std::bad_alloc.
bool writeFileAtomically(const std::string& path, const std::string& bytes,
                         std::string* error = nullptr);

}  // namespace vud_db_utils
