// The machine-wide lock file, held through its only data handle.
#include "machine.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <optional>
#include <string>

#include "fs/acl.h"
#include "fs/object_kind.h"
#include "handle_lock.h"
#include "handles.h"
#include "machine/machine_lock.h"
#include "machine/machine_rules.h"
#include "sddl_attributes.h"
#include "system_path.h"
#include "wide.h"

namespace toravine::win {

namespace {

constexpr SECURITY_INFORMATION owner_and_dacl = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// The owner and DACL of the object behind the handle, as SDDL; none when
// they cannot be read. A null DACL reads as "O:", which no rule accepts.
std::optional<std::string> handle_sddl(HANDLE handle) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
    const DWORD status =
        ::GetSecurityInfo(handle, SE_FILE_OBJECT, owner_and_dacl, nullptr, nullptr, &dacl, nullptr, &raw_descriptor);
    const UniqueLocal descriptor(raw_descriptor);
    if (status != ERROR_SUCCESS || raw_descriptor == nullptr) return std::nullopt;
    if (dacl == nullptr) return std::string("O:");
    LPWSTR raw_text = nullptr;
    const BOOL converted = ::ConvertSecurityDescriptorToStringSecurityDescriptorW(raw_descriptor, SDDL_REVISION_1,
                                                                                  owner_and_dacl, &raw_text, nullptr);
    const UniqueLocal text(raw_text);
    if (!converted || raw_text == nullptr) return std::nullopt;
    bool valid = true;
    std::string utf8 = from_wide(raw_text, &valid);
    if (!valid) return std::nullopt;
    return utf8;
}

// Gives the object behind the handle the lock's owner and protected DACL.
// The handle must carry WRITE_DAC and WRITE_OWNER; neither takes part in a
// sharing check, so this works beside any other handle.
Status give_lock_descriptor(HANDLE handle, const SddlAttributes& lock_attributes) {
    const auto parts = lock_attributes.owner_and_dacl();
    if (!parts) return fail(parts.error());
    const DWORD status = ::SetSecurityInfo(handle, SE_FILE_OBJECT, owner_and_dacl | PROTECTED_DACL_SECURITY_INFORMATION,
                                           parts->owner, nullptr, parts->dacl, nullptr);
    if (status != ERROR_SUCCESS) return fail(Error::win32(status, "SetSecurityInfo(machine lock)"));
    return {};
}

// Another handle keeps the data open. When the file's descriptor would let
// a normal user open it, that holder may be anyone: the descriptor is put
// right through a handle that needs no sharing, so no new such holder can
// come, and the one there keeps the lock only while its process lives.
void shut_out_untrusted_holders(const std::wstring& path, const SddlAttributes& lock_attributes) {
    UniqueFile file(::CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return;
    const auto sddl = handle_sddl(file.get());
    if (sddl && lock_sddl_trusted(*sddl)) return;
    (void)give_lock_descriptor(file.get(), lock_attributes);
}

}  // namespace

Result<std::unique_ptr<FileLock>> WinMachine::try_machine_lock(std::string_view lock_path) const {
    const auto wide = system_path(lock_path);
    if (!wide) return fail(Error::other("path is not valid Unicode"));
    auto attributes = SddlAttributes::from(machine_lock_sddl);
    if (!attributes) return fail(attributes.error());

    // Data access without any sharing: every other open for data access
    // fails while this handle lives, and one for attributes alone, which
    // anyone who may list the folder gets, does not keep anybody out,
    // because the file is never deleted and so its name is never left
    // pending. A new file gets the lock's descriptor at once. Whatever else
    // is at the name (a link, opened as itself; a folder, which the backup
    // flag lets open) is refused below rather than taken for a holder.
    UniqueFile file(::CreateFileW(
        wide->c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC | WRITE_OWNER, 0, attributes->get(),
        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        if (!machine_lock_busy(error)) return fail(Error::win32(error, "CreateFileW(machine lock)"));
        if (error == ERROR_SHARING_VIOLATION) shut_out_untrusted_holders(*wide, *attributes);
        return std::unique_ptr<FileLock>();
    }
    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
        return fail(Error::win32(::GetLastError(), "GetFileInformationByHandle"));
    }
    if (kind_from_attributes(info.dwFileAttributes) != PathKind::File) return fail(Error::other("not a plain file"));

    // A file left by a crash or an older release has our descriptor; one
    // made by anything else may not. It is judged through this handle, so
    // the file judged is the file held, and put right while nobody else can
    // hold it for data.
    if (existed) {
        const auto sddl = handle_sddl(file.get());
        if (!sddl || !lock_sddl_trusted(*sddl)) {
            if (auto given = give_lock_descriptor(file.get(), *attributes); !given) return fail(given.error());
        }
    }
    return std::make_unique<HandleLock>(std::move(file));
}

}  // namespace toravine::win
