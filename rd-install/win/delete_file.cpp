#include "delete_file.h"

#include <string>

#include "../object_kind.h"
#include "handles.h"
#include "system_path.h"

namespace toravine::win {

namespace {

// FileDispositionInfoEx and its flags, spelled out here because the class
// and the record are newer than some of the headers we build with.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD disposition_delete = 0x1;
constexpr DWORD disposition_posix_semantics = 0x2;
constexpr DWORD disposition_ignore_read_only = 0x10;

struct DispositionInfoEx {
    DWORD flags;
};

// The POSIX disposition removes the name at once, and does not care about
// the read-only bit.
Status posix_delete(HANDLE object) {
    DispositionInfoEx info{disposition_delete | disposition_posix_semantics | disposition_ignore_read_only};
    if (!::SetFileInformationByHandle(object, file_disposition_info_ex, &info, sizeof info)) {
        return fail(Error::win32(::GetLastError(), "SetFileInformationByHandle(FileDispositionInfoEx)"));
    }
    return {};
}

}  // namespace

Status delete_file(std::string_view path) {
    const auto wide = system_path(path);
    if (!wide) return fail(Error::other("path is not valid Unicode"));
    return delete_file(std::wstring_view(*wide));
}

Status delete_file(std::wstring_view path) {
    const std::wstring name(path);
    if (::DeleteFileW(name.c_str())) return {};
    const DWORD error = ::GetLastError();
    if (!retry_with_posix_delete(error)) return fail(Error::win32(error, "DeleteFileW"));

    // Access denied covers a read-only file and a file whose name is still
    // held by a pending delete. The link itself is opened, never its target.
    UniqueFile file(::CreateFileW(name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return fail(Error::win32(::GetLastError(), "CreateFileW(DELETE)"));
    return posix_delete(file.get());
}

Status delete_open_object(HANDLE object) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = TRUE;
    if (::SetFileInformationByHandle(object, FileDispositionInfo, &info, sizeof info)) return {};
    const DWORD error = ::GetLastError();
    if (!retry_with_posix_delete(error)) {
        return fail(Error::win32(error, "SetFileInformationByHandle(FileDispositionInfo)"));
    }
    return posix_delete(object);
}

}  // namespace toravine::win
