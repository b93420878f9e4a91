/*
 * Names the lock file under Program Files and waits for it, turning the outcome into either the
 * held lock or an exit code.
 */
#include "machine/machine_lock.h"

#include "fs/winpath.h"

namespace toravine {

std::string machine_lock_path(std::string_view program_files) {
    return winpath::join(program_files, machine_lock_file_name);
}

std::expected<std::unique_ptr<FileLock>, ResultCode> take_machine_lock(const Machine& machine,
                                                                       std::string_view program_files,
                                                                       const LockWait& wait) {
    const std::string path = machine_lock_path(program_files);
    auto lock = wait_for_lock([&] { return machine.try_machine_lock(path); }, wait);
    if (!lock) return std::unexpected(code::internal);
    // Null is no error: another run still held the lock when the waiting ended.
    if (!*lock) return std::unexpected(code::another_machine_run);
    return std::move(*lock);
}

}  // namespace toravine
