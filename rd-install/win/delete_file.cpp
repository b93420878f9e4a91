#include "delete_file.h"

#include <string>

#include "handles.h"

namespace toravine::win {

namespace {

// FileDispositionInfoEx and its flags, spelled out here because the class
// and the record are newer than some of the headers we build with.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;

struct DispositionInfoEx {
    DWORD flags;
};

}  // namespace

Status delete_file(std::wstring_view path) {
    const std::wstring name(path);
    if (::DeleteFileW(name.c_str())) return {};
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED) return fail(Error::win32(error, "DeleteFileW"));

    // Access denied covers a read-only file and a file whose name is still
    // held by a pending delete: the POSIX disposition removes the name at
    // once and does not care about the read-only bit. The link itself is
    // opened, never its target.
    UniqueFile file(::CreateFileW(name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return fail(Error::win32(::GetLastError(), "CreateFileW(DELETE)"));
    DispositionInfoEx info{kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly};
    if (!::SetFileInformationByHandle(file.get(), kFileDispositionInfoEx, &info, sizeof info)) {
        return fail(Error::win32(::GetLastError(), "SetFileInformationByHandle(FileDispositionInfoEx)"));
    }
    return {};
}

}  // namespace toravine::win
