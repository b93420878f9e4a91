/*
 * Opens the object with no more than attribute access and asks the system for the name behind that
 * handle, so the answer describes the object opened, not the spelling passed in. The one handle
 * serves every retry and closes on each return.
 */
#include "final_path.h"

#include <vector>

#include "fs/winpath.h"
#include "handles.h"
#include "system_path.h"
#include "wide.h"
#include "windows_api.h"

namespace toravine::win {

Result<std::string> final_path_of(std::string_view path) {
    const auto wide = system_path(path);
    if (!wide) return fail(Error::other("path is not valid Unicode"));
    const UniqueFile file(::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return fail(Error::win32(::GetLastError(), "CreateFileW"));
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return fail(Error::win32(::GetLastError(), "GetFinalPathNameByHandleW"));
        // On success the length leaves out the terminator, so it stays below the buffer size. With
        // the initial 261 characters, a 300-character path returns 301, the buffer grows to 301
        // and the next call returns 300.
        if (length < buffer.size()) {
            bool valid = true;
            const std::string text = from_wide(std::wstring_view(buffer.data(), length), &valid);
            if (!valid) return fail(Error::other("final path is not valid UTF-16"));
            return winpath::from_final_form(text);
        }
        // Too small: the answer is the size needed, the terminator included.
        buffer.resize(length);
    }
}

}  // namespace toravine::win
