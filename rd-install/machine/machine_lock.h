// One machine-wide run at a time: --install-machine and --uninstall-machine
// hold this lock from their first look at the machine to their last change,
// so two of them never work on the same folders and registration at once.
//
// The lock is a file directly in the Program Files folder, where only
// administrators and the system may create anything. The file is made with a
// descriptor that lets nobody but SYSTEM and the administrators open it, is
// opened as itself (a link at the name is refused, never followed) and
// without sharing, and goes when its holder lets go or ends. A normal user
// can therefore neither make it beforehand nor open it to hold it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/codes.h"
#include "base/lock.h"
#include "machine/machine.h"

namespace toravine {

inline constexpr std::string_view machine_lock_file_name = "Toravine.lock";

// Owner Administrators; SYSTEM and Administrators alone may open it.
inline constexpr std::string_view machine_lock_sddl = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

std::string machine_lock_path(std::string_view program_files);

// The held lock; 30 when another run held it for the whole wait, 99 when it
// cannot be taken at all.
std::expected<std::unique_ptr<FileLock>, ResultCode> take_machine_lock(const Machine& machine,
                                                                       std::string_view program_files,
                                                                       const LockWait& wait);

}  // namespace toravine
