// Runs an executable through the shell's "runas" verb and waits for it
// without a time limit.
#pragma once

#include <string_view>

#include "elevated_run.h"

namespace toravine::win {

// parameters is handed to the child unchanged (e.g. "--install-machine").
ElevatedRun run_elevated(std::string_view exe, std::string_view parameters);

}  // namespace toravine::win
