// This process's error modes (see error_mode.h), as Windows keeps them.
#pragma once

#include "error_mode.h"

namespace toravine::win {

// The one record of the mode the entry point replaced, for this process.
LauncherErrorMode& launcher_error_mode();

}  // namespace toravine::win
