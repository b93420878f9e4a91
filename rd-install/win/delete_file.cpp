#include "delete_file.h"

#include <cstdint>
#include <string>

#include "fs/object_kind.h"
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

// Sets one disposition on the object: 0, or the system's error code.
std::uint32_t set_disposition(HANDLE object, DeleteDisposition way) {
    BOOL done = FALSE;
    switch (way) {
        case DeleteDisposition::Posix: {
            DispositionInfoEx info{disposition_delete | disposition_posix_semantics | disposition_ignore_read_only};
            done = ::SetFileInformationByHandle(object, file_disposition_info_ex, &info, sizeof info);
            break;
        }
        case DeleteDisposition::Legacy: {
            FILE_DISPOSITION_INFO info{};
            info.DeleteFile = TRUE;
            done = ::SetFileInformationByHandle(object, FileDispositionInfo, &info, sizeof info);
            break;
        }
    }
    return done ? 0 : static_cast<std::uint32_t>(::GetLastError());
}

}  // namespace

Status delete_file(std::string_view path) {
    const auto wide = system_path(path);
    if (!wide) return fail(Error::other("path is not valid Unicode"));
    return delete_file(std::wstring_view(*wide));
}

Status delete_file(std::wstring_view path) {
    const std::wstring name(path);
    // The object itself, never a link's target. Without backup semantics
    // only what is not a folder opens.
    UniqueFile file(::CreateFileW(name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return fail(Error::win32(::GetLastError(), "CreateFileW(DELETE)"));
    return delete_open_object(file.get());
}

Status delete_open_object(HANDLE object) {
    return mark_for_deletion([object](DeleteDisposition way) { return set_disposition(object, way); });
}

}  // namespace toravine::win
