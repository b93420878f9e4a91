// A fresh path in the user's temporary folder for a test to create: the
// name, then the process id, the tick count and a counter, so that tests of
// one run and of runs side by side never meet.
#pragma once

#include <string>
#include <string_view>

#include "win/wide.h"
#include "win/windows_api.h"
#include "fs/winpath.h"

namespace toravine::test {

inline std::string unique_temp_path(std::string_view name) {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    static unsigned counter = 0;
    return winpath::join(win::from_wide(std::wstring_view(temp, length)),
                         std::string(name) + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(::GetTickCount64()) + "-" + std::to_string(++counter));
}

}  // namespace toravine::test
