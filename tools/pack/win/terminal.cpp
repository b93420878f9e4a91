#include "terminal.h"

#include "win/windows_api.h"

namespace toravine::pack {

bool stderr_is_terminal() {
    // A console answers GetConsoleMode; a pipe, a file or NUL does not.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace toravine::pack
