/*
 * Takes Windows paths apart and rebuilds them purely as text, without asking the system whether
 * anything exists. root_length finds the prefix that must stay whole, and parent and file_name
 * scan back from the end no further than that. Comparing and extended_form work on components,
 * whose views point into the caller's text, so that text must outlive them. Letter case is folded
 * for ASCII only.
 */
#include "fs/winpath.h"

#include <cstddef>

#include "base/ascii.h"

namespace toravine::winpath {

namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool has_drive(std::string_view path, std::size_t at) {
    return path.size() >= at + 2 && is_ascii_letter(path[at]) && path[at + 1] == ':';
}

// Index of the first separator at or after `from`, or the end.
std::size_t skip_component(std::string_view path, std::size_t from) {
    while (from < path.size() && !is_separator(path[from])) ++from;
    return from;
}

std::size_t skip_separators(std::string_view path, std::size_t from) {
    while (from < path.size() && is_separator(path[from])) ++from;
    return from;
}

// Length of the root prefix, including the separator that follows it when
// there is one: "C:\", "C:", "\", "\\server\share\", "\\?\C:\",
// "\\?\UNC\server\share\", "\\.\device\". 0 for a relative path.
std::size_t root_length(std::string_view path) {
    if (has_drive(path, 0)) {
        // "C:\x" gives 3 and "C:x" gives 2, so the separator belongs to the root only where it is
        // present.
        return (path.size() > 2 && is_separator(path[2])) ? 3 : 2;
    }
    if (path.empty() || !is_separator(path[0])) return 0;
    if (path.size() < 2 || !is_separator(path[1])) return 1;

    std::size_t at = 2;
    // The separator at index 3 is required; without it the text after the two separators is read
    // as a server name.
    const bool device_prefix = path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_separator(path[3]);
    if (device_prefix) {
        at = 4;
        if (has_drive(path, at)) {
            at += 2;
            return (at < path.size() && is_separator(path[at])) ? at + 1 : at;
        }
        const std::size_t end = skip_component(path, at);
        const std::string_view first = path.substr(at, end - at);
        const bool unc = first.size() == 3 && ascii_lower(first[0]) == 'u' && ascii_lower(first[1]) == 'n' &&
                         ascii_lower(first[2]) == 'c';
        if (!unc) {
            // A device or volume name such as "\\.\pipe\" or "\\?\Volume{...}\".
            return (end < path.size()) ? end + 1 : end;
        }
        // In "\\?\UNC\srv\share\a" the word UNC ends at 7, so `at` becomes 8, the start of the
        // server, and the scan below serves both UNC spellings.
        at = (end < path.size()) ? end + 1 : end;
    }
    // Server and share.
    std::size_t end = skip_component(path, at);
    // A server without a share is all root, so parent finds nothing to cut from it.
    if (end >= path.size()) return end;
    end = skip_component(path, end + 1);
    // For "\\srv\share\a" the server ends at 5 and the share at 11, which gives 12.
    return (end < path.size()) ? end + 1 : end;
}

}  // namespace

std::string join(std::string_view a, std::string_view b) {
    std::string out;
    // Adding a separator after an empty `a` would turn the relative "x" into the rooted "\x".
    if (a.empty()) {
        out.assign(b);
        return out;
    }
    out.reserve(a.size() + 1 + b.size());
    out.append(a);
    if (!is_separator(a.back())) out.push_back('\\');
    out.append(b);
    return out;
}

std::optional<std::string> parent(std::string_view path) {
    const std::size_t root = root_length(path);
    // For "C:\a\b\" the root is 3, `end` drops to 6 and `cut` to 5, then to 4, leaving "C:\a".
    std::size_t end = path.size();
    while (end > root && is_separator(path[end - 1])) --end;
    if (end == root) return std::nullopt;  // a root, or nothing at all
    std::size_t cut = end;
    while (cut > root && !is_separator(path[cut - 1])) --cut;
    if (cut == root) {
        if (root == 0) return std::nullopt;  // a single relative component
        // The root keeps its separator: the parent of "C:\a" is "C:\", since a bare "C:" means the
        // current folder on that drive.
        return std::string(path.substr(0, root));
    }
    while (cut > root && is_separator(path[cut - 1])) --cut;
    return std::string(path.substr(0, cut));
}

std::optional<std::string> file_name(std::string_view path) {
    if (path.empty() || is_separator(path.back())) return std::nullopt;
    const std::size_t root = root_length(path);
    // Catches roots that do not end in a separator, such as "C:" or "\\server\share"; "C:x" passes
    // and gives "x".
    if (root >= path.size()) return std::nullopt;
    std::size_t start = path.size();
    while (start > root && !is_separator(path[start - 1])) --start;
    return std::string(path.substr(start));
}

bool is_single_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 4 keeps the NUL in the set; built from the literal alone, the view would
    // stop before it.
    return name.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    // Leading separators leave no trace, so "\a" and "a" both give one component; "." and ".." are
    // kept as ordinary pieces.
    std::size_t at = skip_separators(path, 0);
    while (at < path.size()) {
        const std::size_t end = skip_component(path, at);
        out.push_back(path.substr(at, end - at));
        at = skip_separators(path, end);
    }
    return out;
}

bool same_components(std::string_view a, std::string_view b) {
    const auto left = components(a);
    const auto right = components(b);
    // Equal counts here, and equal lengths below, keep the shared indexes in range for both sides.
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i].size() != right[i].size()) return false;
        for (std::size_t k = 0; k < left[i].size(); ++k) {
            if (ascii_lower(left[i][k]) != ascii_lower(right[i][k])) return false;
        }
    }
    return true;
}

bool is_absolute(std::string_view path) {
    // "C:x" and "\x" fail both tests, because the system completes them from the current folder or
    // drive.
    if (path.size() >= 3 && has_drive(path, 0) && is_separator(path[2])) return true;
    return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

std::string from_final_form(std::string_view final_path) {
    constexpr std::string_view unc = "\\\\?\\UNC\\";
    constexpr std::string_view local = "\\\\?\\";
    // Tested before the shorter prefix, which also matches this form and would leave "UNC\..."
    // behind.
    if (final_path.starts_with(unc)) return "\\\\" + std::string(final_path.substr(unc.size()));
    if (final_path.starts_with(local)) {
        const std::string_view rest = final_path.substr(local.size());
        // A volume name such as "\\?\Volume{...}\" fails this test and keeps its prefix, without
        // which it would read as a relative path.
        if (rest.size() >= 3 && has_drive(rest, 0) && rest[2] == '\\') return std::string(rest);
    }
    return std::string(final_path);
}

std::string extended_form(std::string_view path) {
    std::string root;
    std::string_view rest;
    if (path.size() >= 3 && has_drive(path, 0) && is_separator(path[2])) {
        root = "\\\\?\\";
        // The root is stored without a closing separator, because the end of the function puts one
        // before each kept part.
        root.append(path.substr(0, 2));
        rest = path.substr(3);
    } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        // "\\?\..." is taken as it is; "\\.\..." names a device.
        if (path.size() >= 3 && (path[2] == '?' || path[2] == '.')) return std::string(path);
        const auto parts = components(path);
        if (parts.size() < 2) return std::string(path);
        root = "\\\\?\\UNC\\";
        root.append(parts[0]);
        root.push_back('\\');
        root.append(parts[1]);
        // Everything after the share: skip the two components in the text.
        std::size_t at = skip_separators(path, 0);
        // In "\\srv\share\a" `at` goes from 2 to 6 and then to 11, so `rest` is "\a".
        at = skip_separators(path, skip_component(path, at));
        at = skip_component(path, at);
        rest = path.substr(at);
    } else {
        return std::string(path);
    }

    std::vector<std::string_view> kept;
    for (std::string_view part : components(rest)) {
        if (part == ".") continue;
        if (part == "..") {
            // "C:\a\..\..\b" drops "a" at the first ".."; the second finds nothing to drop, and
            // the result is "\\?\C:\b".
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string out = std::move(root);
    // Reached by "C:\" and also by "C:\a\..", which both become "\\?\C:\".
    if (kept.empty()) {
        out.push_back('\\');
        return out;
    }
    for (std::string_view part : kept) {
        out.push_back('\\');
        out.append(part);
    }
    return out;
}

}  // namespace toravine::winpath
