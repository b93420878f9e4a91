// Paths as the packer hands them to Win32: absolute and in the "\\?\" form,
// so no MAX_PATH limit applies and nothing is trimmed; and the system's text
// for an error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "win/windows_api.h"

namespace toravine::pack::platform {

// None when the path cannot be made absolute or is not valid Unicode.
std::optional<std::wstring> system_path(const std::filesystem::path& path);

// The path the system keeps for the object behind `object`, in UTF-8
// ("\\?\C:\..."), as its names are on disk.
std::optional<std::string> final_path(HANDLE object);

}  // namespace toravine::pack::platform
