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
// Components split at '\' and '/', empty pieces dropped.
std::vector<std::string_view> components(std::string_view path);
// Component by component, ASCII letters compared without case.
bool same_components(std::string_view a, std::string_view b);
// Drive letter + ':' + separator, or a UNC / device / "\\?\" prefix.
bool is_absolute(std::string_view path);
// The form that the system takes as written, with no MAX_PATH limit and no
// trimming of trailing dots and spaces: "C:\a" becomes "\\?\C:\a" and
// "\\server\share\a" becomes "\\?\UNC\server\share\a". Separators are
// written as single backslashes, as the system would have read them. Any
// other path (relative, drive-relative, rooted without a drive, already in a
// device or "\\?\" form) comes back unchanged. "." and ".." components are
// kept, so such a path names nothing in this form.
std::string extended_form(std::string_view path);

}  // namespace toravine::winpath
