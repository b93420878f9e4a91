// The paths named by a restart-time rename list (a REG_MULTI_SZ value as
// the system keeps it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace toravine {

// Splits `units` at every NUL. Each piece is converted to UTF-8 (unpaired
// surrogates replaced), loses all its leading "!" and then one leading
// "\??\"; what is left, when not empty, is a path. Sources and targets are
// therefore both listed, and an empty target (a deletion) adds nothing.
std::vector<std::string> pending_rename_paths(std::u16string_view units);

}  // namespace toravine
