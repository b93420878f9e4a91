// Test-only replacement for launcher/win/system_root.cpp, linked only into the
// Wine build of Toravine.exe (see DEVELOPERS.md). Wine opens nothing through
// "\\?\GLOBALROOT\SystemRoot", so the system volume is read from the Windows
// folder by its drive path instead: the same object, the same facts.
#include "win/system_root.h"

#include <string>

#include "app_start_win.h"
#include "win/wide.h"
#include "win/windows_api.h"

namespace toravine::win {

Result<ObjectFacts> read_system_root() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT length = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return fail(Error::win32(::GetLastError(), "Windows folder"));
    bool valid = true;
    const std::string folder = from_wide(buffer, &valid);
    if (!valid) return fail(Error::other("Windows folder is not valid UTF-16"));
    return read_object_facts(folder);
}

}  // namespace toravine::win
