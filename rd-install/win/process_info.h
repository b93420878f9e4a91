// Facts about the running process and the user's folders, shared by every
// platform interface that needs them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "windows_api.h"

#include <shtypes.h>

namespace toravine::win {

// Full path of the running executable. The buffer starts at 512 UTF-16
// units and doubles while the result fills it.
Result<std::string> module_path();

// A known folder's path (e.g. FOLDERID_LocalAppData). A failing lookup is an
// Other error wrapping the HRESULT; an empty answer is "empty known folder".
Result<std::string> known_folder_path(const KNOWNFOLDERID& id);

// A warning event of the source "Toravine" (category 0, event id 1, one
// string). Nothing is reported back: a log that cannot be written is ignored.
void report_warning_event(std::string_view message);

}  // namespace toravine::win
