/*
 * Tells whether standard error is a terminal, by asking isatty().
 */
#include "terminal.h"

#include <unistd.h>

namespace toravine::pack {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace toravine::pack
