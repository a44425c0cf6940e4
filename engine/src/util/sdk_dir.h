// The engine root of a configuration file: every factory finds the engine's
// other files from the folder of the file it was given.
#pragma once

#include <string>

namespace deze::facerec {

// The path up to and including its last '/', followed by "../../", without
// normalisation ("/opt/engine/conf/facerec/capturer.xml" gives
// "/opt/engine/conf/facerec/../../"). A path without '/' throws the check
// error 0x9a9b427f.
std::string getSdkDir(std::string path);

}  // namespace deze::facerec
