// The elevated machine-wide installation into Program Files\Toravine: every
// refusing check first, then a protected staging folder, verified
// extraction, a swap that never replaces a target, registration with its
// undo, and the disposal of the previous installation.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/codes.h"
#include "fs/fsops.h"
#include "base/lock.h"
#include "machine/machine.h"
#include "payload/payload.h"

namespace toravine {

// Whether a folder may serve as the machine installation folder.
using ProtectedFolderCheck = std::function<bool(std::string_view folder)>;

// Textual containment: path equals folder or lies below it. Separators are
// unified, one "\\?\" prefix and trailing separators dropped, ASCII letters
// compared without case; links are not looked at.
bool path_is_within(std::string_view path, std::string_view folder);

// The exit code of --install-machine (0 and 1 mean installed).
// Waits up to `wait.limit` for the machine-wide lock (30 when another run
// keeps it).
ResultCode install_machine(const Machine& machine, const FsOps& fs, const EmbeddedPayload* payload,
                           const ProtectedFolderCheck& protected_folder, const LockWait& wait = {});

}  // namespace toravine
