// Pure helpers over Windows-form paths held as UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace toravine::winpath {

// a + '\' + b, without doubling a separator that a already ends with.
std::string join(std::string_view a, std::string_view b);
// The path without its last component; none for a root ("C:\", "\\server\share\")
// or a path with a single component.
std::optional<std::string> parent(std::string_view path);
// The last component; none when the path ends in a separator or is a root.
std::optional<std::string> file_name(std::string_view path);
// One name inside a folder: not empty, not "." or "..", and without a
// separator, a colon (which would name a stream) or a NUL.
bool is_single_name(std::string_view name);
// Components split at '\' and '/', empty pieces dropped.
std::vector<std::string_view> components(std::string_view path);
// Component by component, ASCII letters compared without case.
bool same_components(std::string_view a, std::string_view b);
// Drive letter + ':' + separator, or a UNC / device / "\\?\" prefix.
bool is_absolute(std::string_view path);
// The form in which Win32 takes a path as it is: no MAX_PATH limit, and no
// trimming of trailing dots and spaces. "C:\a\b" becomes "\\?\C:\a\b" and
// "\\server\share\a" becomes "\\?\UNC\server\share\a". Since the system
// then resolves nothing itself, '/' becomes '\', empty components are dropped
// and "." and ".." are resolved here as Win32 resolves them (".." never climbs
// above the drive or the share), and a trailing separator is dropped (a root
// keeps its own). A path already in "\\?\" form is returned unchanged, and so
// is everything that is not a drive or UNC path: a relative path, a
// drive-relative "C:x", a rooted "\x", a device path "\\.\...", and a UNC
// path without a share. Those are left to the system's own resolution.
std::string extended_form(std::string_view path);

// A path as the system reports it for an opened file ("\\?\C:\...",
// "\\?\UNC\server\share\...") in the form the path rules read: the drive
// letter path, or the UNC path; any other form is kept as it is, and no
// rule takes it for a local drive.
std::string from_final_form(std::string_view final_path);

}  // namespace toravine::winpath
