// Whether the packer's error stream is a terminal, where a progress line
// redrawn in place can be shown. The one system call of the progress line.
#pragma once

namespace toravine::pack {

bool stderr_is_terminal();

}  // namespace toravine::pack
