#include "installed_copy.h"

#include "fs/winpath.h"

namespace toravine {

namespace {

bool is_link(std::uint32_t attributes) {
    return (attributes & attribute_reparse_point) != 0;
}

// "." and ".." name another folder than the text says, so a walk up such a
// path would examine the wrong objects.
bool has_dot_component(std::string_view path) {
    for (const std::string_view component : winpath::components(path)) {
        if (component == "." || component == "..") return true;
    }
    return false;
}

// An object opened as itself identifies itself only when it is no link.
Result<FileIdentity> identity_of(const Result<ObjectFacts>& facts) {
    if (!facts) return fail(facts.error());
    if (is_link(facts->attributes)) return fail(Error::other("reparse point"));
    return facts->identity;
}

}  // namespace

Result<FileIdentity> file_identity(const InstalledCopyReader& reader, std::string_view path) {
    return identity_of(reader.object(path));
}

bool no_link_in_path(const InstalledCopyReader& reader, std::string_view path) {
    if (!winpath::is_absolute(path) || has_dot_component(path)) return false;
    // "C:\a\b\" names b just as "C:\a\b" does: separators at the end belong
    // to no component, unless they are part of a root such as "C:\".
    std::string_view trimmed = path;
    while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.remove_suffix(1);
    if (trimmed.size() < path.size() && winpath::file_name(trimmed)) path = trimmed;

    std::optional<std::string> current{std::string(path)};
    while (current) {
        if (winpath::file_name(*current)) {
            const auto attributes = reader.attributes(*current);
            if (!attributes || is_link(*attributes)) return false;
        }
        current = winpath::parent(*current);
    }
    return true;
}

bool same_file(const InstalledCopyReader& reader, std::string_view a, std::string_view b) {
    if (!no_link_in_path(reader, a) || !no_link_in_path(reader, b)) return false;
    const auto first = file_identity(reader, a);
    const auto second = file_identity(reader, b);
    return first && second && *first == *second;
}

std::optional<std::string> installation_folder(const InstalledCopyReader& reader) {
    const auto program_files = reader.program_files();
    if (!program_files || program_files->empty()) return std::nullopt;
    std::string candidate = winpath::join(*program_files, installation_folder_name);
    if (!no_link_in_path(reader, candidate)) return std::nullopt;

    // The installation lies on the system volume: a folder on another
    // volume could be one that any user may attach.
    const auto folder_identity = file_identity(reader, candidate);
    if (!folder_identity) return std::nullopt;
    const auto system_identity = identity_of(reader.system_root());
    if (!system_identity || folder_identity->volume_serial != system_identity->volume_serial) return std::nullopt;

    if (!reader.machine_folder_trusted(candidate)) return std::nullopt;
    return candidate;
}

bool is_exe_in(const InstalledCopyReader& reader, std::string_view exe, std::string_view folder,
               std::string_view name) {
    const auto exe_folder = winpath::parent(exe);
    if (!exe_folder) return false;
    return same_file(reader, exe, winpath::join(folder, name)) && same_file(reader, *exe_folder, folder);
}

bool is_installed_exe(const InstalledCopyReader& reader) {
    const auto exe = reader.running_exe();
    return exe && is_installed_exe(reader, *exe);
}

bool is_installed_exe(const InstalledCopyReader& reader, std::string_view exe) {
    const auto folder = installation_folder(reader);
    return folder && is_exe_in(reader, exe, *folder, installed_exe_name);
}

std::optional<std::string> installed_exe_path(const InstalledCopyReader& reader) {
    const auto folder = installation_folder(reader);
    if (!folder) return std::nullopt;
    std::string candidate = winpath::join(*folder, installed_exe_name);
    if (!file_identity(reader, candidate)) return std::nullopt;
    return candidate;
}

bool is_exe_at(const InstalledCopyReader& reader, std::string_view path) {
    const auto exe = reader.running_exe();
    const auto folder = winpath::parent(path);
    const auto name = winpath::file_name(path);
    return exe && folder && name && is_exe_in(reader, *exe, *folder, *name);
}

}  // namespace toravine
