// Whether a path lies on a local fixed drive: the rule every flow that is
// about to trust or elevate a file on disk applies to its path.
#pragma once

#include <string_view>

namespace toravine::win {

// True exactly when the path names a drive letter's root ("C:\", also
// behind "\\?\") that the system reports as a fixed drive; UNC, device and
// relative paths, network, removable and unmapped drives are not.
bool on_local_fixed_drive(std::string_view path);

}  // namespace toravine::win
