// The shape of a network's first output before any call: what the modules
// that index a table by output position check at construction.
#pragma once

#include "vud/inference/inference_session.h"
#include "vud/inference/processing_server.h"

namespace vud::modules {

// The first output shape of the server's session. The runtime tells output
// shapes only after a run, so a session that has not run yet runs once on
// zeros. Empty when an input has an open dimension (nothing can be run
// without data) or the model has no output.
vud::inference::Shape firstOutputShape(ProcessingServerWrapper& server);

}  // namespace vud::modules
