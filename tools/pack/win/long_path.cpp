/*
 * Turns paths into the form the Win32 calls take, asks the system for the path behind a handle,
 * and words its error codes. The functions share no state. The two that give paths report failure
 * by an empty optional, while error_text has some text for whatever code it gets.
 */
#include "long_path.h"

#include <string_view>
#include <system_error>

#include "pack_platform.h"
#include "win/handles.h"
#include "win/wide.h"
#include "fs/winpath.h"

namespace toravine::pack::platform {
namespace fs = std::filesystem;

std::optional<std::wstring> system_path(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return std::nullopt;
    // Malformed UTF-16 is refused, since a path altered in conversion would name something else.
    bool valid = true;
    const std::string text = win::from_wide(absolute.native(), &valid);
    if (!valid) return std::nullopt;
    return win::to_wide(winpath::extended_form(text));
}

std::optional<std::string> final_path(HANDLE object) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(object, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::nullopt;
        // On success n leaves out the terminator, otherwise it includes it: a path of 300
        // characters first returns 301, then 300 in a buffer of 301.
        if (n < buffer.size()) {
            buffer.resize(n);
            return win::from_wide(buffer);
        }
        buffer.resize(n);  // the size needed, terminator included
    }
}

std::string error_text(int error) {
    const auto code = static_cast<DWORD>(error);
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const win::UniqueLocal owner(buffer);
    std::string text = n != 0 ? win::from_wide(std::wstring_view(buffer, n)) : std::string();
    // The system's "Access is denied.\r\n" for code 5 ends up as "Access is denied (error 5)".
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = "system error";
    return text + " (error " + std::to_string(code) + ")";
}

}  // namespace toravine::pack::platform
