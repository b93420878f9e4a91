// The one fact about the system volume that the installation lookups need.
// Kept alone in its own source file so that it can be replaced as a whole.
#pragma once

#include "base/error.h"
#include "installed_copy.h"

namespace toravine::win {

// The Windows folder, opened as itself through the system-root device path
// "\\?\GLOBALROOT\SystemRoot", which names it whatever drive letters exist.
Result<ObjectFacts> read_system_root();

}  // namespace toravine::win
