// One machine-wide run at a time: --install-machine and --uninstall-machine
// hold this lock from their first look at the machine to their last change,
// so two of them never work on the same folders and registration at once.
//
// The lock is a file directly in the Program Files folder, where only
// administrators and the system may create anything. It is held by opening
// it for data access with no sharing, as itself (a link at the name is
// refused, never followed). Its descriptor lets nobody but SYSTEM and the
// administrators open it for anything that takes part in a sharing check,
// and an existing file's owner and DACL are checked through the handle held
// and put right when they are not that. The file is never deleted: a name
// left pending deletion would refuse every open for as long as anybody,
// even a user who may only read its attributes, kept a handle to it. So a
// normal user can neither make it beforehand nor hold it, and a crashed
// holder's handle goes with its process.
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
