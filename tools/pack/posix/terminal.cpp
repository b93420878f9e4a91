#include "terminal.h"

#ifdef _WIN32
#include "win/windows_api.h"
#else
#include <unistd.h>
#endif

namespace toravine::pack {

bool stderr_is_terminal() {
#ifdef _WIN32
    // A console answers GetConsoleMode; a pipe, a file or NUL does not.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
#else
    return ::isatty(STDERR_FILENO) == 1;
#endif
}

}  // namespace toravine::pack
