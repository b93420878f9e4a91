// The machine-wide lock file, held through its only handle.
#include "machine.h"

#include <memory>

#include "machine/machine_lock.h"
#include "machine/machine_rules.h"
#include "fs/object_kind.h"
#include "handle_lock.h"
#include "handles.h"
#include "sddl_attributes.h"
#include "system_path.h"

namespace toravine::win {

Result<std::unique_ptr<FileLock>> WinMachine::try_machine_lock(std::string_view lock_path) const {
    const auto wide = system_path(lock_path);
    if (!wide) return fail(Error::other("path is not valid Unicode"));
    auto attributes = SddlAttributes::from(machine_lock_sddl);
    if (!attributes) return fail(attributes.error());

    // A new file gets the descriptor. Whatever else is at the name (a link,
    // opened as itself; a folder, which the backup flag lets open) is refused
    // below rather than taken for a holder.
    UniqueFile file(::CreateFileW(wide->c_str(), GENERIC_READ | DELETE, 0, attributes->get(), OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        if (machine_lock_busy(error)) return std::unique_ptr<FileLock>();
        return fail(Error::win32(error, "CreateFileW(machine lock)"));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
        return fail(Error::win32(::GetLastError(), "GetFileInformationByHandle"));
    }
    if (kind_from_attributes(info.dwFileAttributes) != PathKind::File) return fail(Error::other("not a plain file"));

    // The file goes when this handle closes. The legacy disposition keeps
    // the name until then, so nobody can make a second lock file meanwhile
    // (the POSIX one would free the name at once). Should marking fail, the
    // lock holds all the same and only the file stays behind.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    (void)::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition);
    return std::make_unique<HandleLock>(std::move(file));
}

}  // namespace toravine::win
