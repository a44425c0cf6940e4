// Files of the engine's configuration folder named by settings. The names
// come from settings that the local HTTP API can change, so a name is
// opened only when it is a plain file name whose target, links followed,
// is a file of the folder itself.
#pragma once

#include <string>

namespace engine_config_file {

// The engine's configuration folder of a workspace.
std::string folderOf(const std::string& workspace);

// `name` + `suffix` when that is a plain name ([A-Za-z0-9_.-]+, not "." or
// "..") whose canonical path lies directly in `folder`. Otherwise throws
// std::runtime_error "<what> '<name>' is not a file name inside the engine
// configuration folder" (also for an empty `folder`), the name quoted with
// its control characters escaped (quotedName).
std::string checked(const std::string& folder, const std::string& what, const std::string& name,
                    const std::string& suffix);

}  // namespace engine_config_file
