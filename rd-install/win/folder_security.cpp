// Giving an existing folder and its contents a security descriptor.
#include "fsops.h"

#include <aclapi.h>

#include "fs/object_kind.h"
#include "handles.h"
#include "sddl_attributes.h"
#include "system_path.h"

namespace toravine::win {

Status WinFsOps::set_folder_security(std::string_view path, std::string_view sddl) const {
    const auto wide = system_path(path);
    if (!wide) return fail(Error::other("path is not valid Unicode"));
    auto attributes = SddlAttributes::from(sddl);
    if (!attributes) return fail(attributes.error());

    // Held without delete sharing while the descriptor is set, so the folder
    // that was found plain is the one that gets it: nobody can move it away
    // or put something else at its name meanwhile.
    UniqueFile folder(::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder) return fail(Error::win32(::GetLastError(), "CreateFileW"));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(folder.get(), &info)) {
        return fail(Error::win32(::GetLastError(), "GetFileInformationByHandle"));
    }
    if (kind_from_attributes(info.dwFileAttributes) != PathKind::Folder)
        return fail(Error::other("not a plain folder"));

    const auto parts = attributes->owner_and_dacl();
    if (!parts) return fail(parts.error());
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    if (parts->owner != nullptr) what |= OWNER_SECURITY_INFORMATION;
    // By name, because only the named form passes the inheritable entries
    // on to what is inside; the folder is held, so the name is the folder.
    const DWORD status = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(wide->c_str()), SE_FILE_OBJECT, what,
                                                 parts->owner, nullptr, parts->dacl, nullptr);
    if (status != ERROR_SUCCESS) return fail(Error::win32(status, "SetNamedSecurityInfoW"));
    return {};
}

}  // namespace toravine::win
