/*
 * Turns manifest text into a version and a list of entries, or into one error for the first rule
 * found broken. The text is walked once, line by line: the two header lines come first, then each
 * entry goes through its field, path, order, letter-case, reserved-name and limit checks before it
 * is stored, and the required files are looked up at the end. All parsing state is local to one
 * call. The strict byte order enforced on the way is what makes the later binary searches over the
 * entries valid.
 */
#include "payload/manifest.h"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/ascii.h"

namespace toravine {

namespace {

constexpr std::string_view version_prefix = "version ";

// Windows takes these names for devices whatever extension follows. They are refused for both
// layouts.
constexpr std::array<std::string_view, 22> device_names = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
};

constexpr std::array<std::string_view, 6> windows_required = {
    "Toravine.exe", "toravine_app.exe", "toravine_engine.dll", "flutter_windows.dll", "data/app.so", "data/icudtl.dat",
};

constexpr std::array<std::string_view, 5> linux_required = {
    "Toravine", "lib/libtoravine_engine.so", "lib/libflutter_linux_gtk.so", "lib/libapp.so", "data/icudtl.dat",
};

// Compared with the whole lowered path, so these must be spelled in lower case here, and
// "data/sha256sums.txt" is not caught.
constexpr std::array<std::string_view, 3> windows_reserved_paths = {
    "toravine-setup.exe",
    "sha256sums.txt",
    "toravine-uninstall.exe",
};

// Compared with a path's last component, letter case included: "lib/toravine" is refused while the
// required "Toravine" passes.
constexpr std::array<std::string_view, 4> linux_reserved_names = {
    "rd-cli",
    "toravine",
    "SHA256SUMS",
    "toravine-server",
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// A non-empty run of ASCII digits no greater than `limit`; leading zeros are fine.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t limit) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + digit against the limit without computing it, so nothing can wrap.
        // With the limit 4294967295 and value 429496729, digit 5 gives a bound of 429496729 and
        // passes; digit 6 gives 429496728 and is refused. The limit must be at least 9, or limit -
        // digit would wrap.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Capital hex digits are refused, so a digest has exactly one accepted spelling.
std::optional<Digest> parse_digest(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    Digest digest{};
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = text[i];
        unsigned value = 0;
        if (c >= '0' && c <= '9') {
            value = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value = static_cast<unsigned>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        // Each byte takes two digits, high half first: "a7" leaves 0x0a after the first and 0xa7
        // after the second. This relies on the digest starting zeroed.
        digest[i / 2] = static_cast<std::uint8_t>((digest[i / 2] << 4) | value);
    }
    return digest;
}

// ASCII only, so lowering ASCII letters is enough to find paths that differ just in case.
// Backslash, colon and space are refused with the rest.
bool is_path_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '+' || c == '-' || c == '.' ||
           c == '_';
}

bool is_device_name(std::string_view segment) {
    // Cut at the first dot, not the last: "con.tar.gz" gives "con" and is refused, "console.txt"
    // gives "console" and passes.
    const std::string_view stem = segment.substr(0, segment.find('.'));
    for (std::string_view device : device_names) {
        if (equals_ignoring_case(stem, device)) return true;
    }
    return false;
}

bool is_valid_segment(std::string_view segment) {
    if (segment.empty() || segment.back() == '.') return false;  // also refuses "." and ".."
    for (char c : segment) {
        if (!is_path_character(c)) return false;
    }
    return !is_device_name(segment);
}

// `lower` must be `path` in lower case. The two folder prefixes count only at the root and include
// the slash, so "data/server/x" and a file named "server" pass this first test.
bool is_reserved(std::string_view path, std::string_view lower, ManifestLayout layout) {
    if (lower.starts_with("server/") || lower.starts_with("engine/")) return true;
    if (layout == ManifestLayout::Windows) {
        for (std::string_view name : windows_reserved_paths) {
            if (lower == name) return true;
        }
        return false;
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (std::string_view name : linux_reserved_names) {
        if (last == name) return true;
    }
    return lower.ends_with(".exe") || lower.ends_with(".dll");
}

std::unexpected<ManifestError> failure(ManifestError::Kind kind, std::size_t line = 0, std::string name = {}) {
    return std::unexpected<ManifestError>(ManifestError{kind, line, std::move(name)});
}

}  // namespace

std::optional<Version> parse_version_numbers(std::string_view text) {
    std::array<std::uint32_t, 3> parts{};
    std::size_t start = 0;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const std::size_t dot = text.find('.', start);
        const bool last = index + 1 == parts.size();
        // The last part runs to the end and may hold no further dot; the
        // others must be followed by one.
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        const std::string_view part = text.substr(start, last ? std::string_view::npos : dot - start);
        const auto value = parse_decimal(part, 0xFFFFFFFFULL);
        if (!value) return std::nullopt;
        parts[index] = static_cast<std::uint32_t>(*value);
        // After the last part `dot` is npos and this wraps to 0, which is harmless because the
        // loop ends there.
        start = dot + 1;
    }
    return Version{parts[0], parts[1], parts[2]};
}

bool is_valid_manifest_path(std::string_view path) {
    if (path.empty() || path.size() > max_manifest_path_length) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // A leading, trailing or doubled slash leaves an empty segment, so "/a", "a/" and "a//b"
        // all fail here and an accepted path is always relative.
        if (!is_valid_segment(segment)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::expected<InstallManifest, ManifestError> parse_manifest(std::string_view text, ManifestLayout layout) {
    using Kind = ManifestError::Kind;

    if (text.empty() || text.back() != '\n' || text.find('\r') != std::string_view::npos) {
        return failure(Kind::Framing);
    }
    // Without the final LF the last line is not followed by an empty piece, so any empty piece met
    // later is a real blank line.
    const std::string_view body = text.substr(0, text.size() - 1);

    // Walks the pieces between LFs one at a time, empty pieces included.
    std::size_t cursor = 0;
    // The cursor alone cannot tell the end: a body that ends in LF still owes one empty piece,
    // with the cursor already at its size.
    bool pieces_left = true;
    auto next_piece = [&]() -> std::optional<std::string_view> {
        if (!pieces_left) return std::nullopt;
        const std::size_t lf = body.find('\n', cursor);
        if (lf == std::string_view::npos) {
            pieces_left = false;
            return body.substr(cursor);
        }
        const std::string_view piece = body.substr(cursor, lf - cursor);
        cursor = lf + 1;
        return piece;
    };

    if (next_piece() != manifest_magic) return failure(Kind::Magic);

    InstallManifest manifest;
    const auto version_line = next_piece();
    if (!version_line || !version_line->starts_with(version_prefix)) return failure(Kind::Version);
    const auto version = parse_version_numbers(version_line->substr(version_prefix.size()));
    if (!version) return failure(Kind::Version);
    manifest.version = *version;

    std::unordered_set<std::string> lower_paths;
    // Every folder the paths pass through, lowered, with its spelling: on a
    // file system that ignores case, "Data/a" and "data/b" share one folder.
    std::unordered_map<std::string, std::string_view> folders;
    std::uint64_t total_size = 0;
    std::size_t line = 2;
    while (const auto piece = next_piece()) {
        ++line;
        if (piece->empty()) return failure(Kind::Framing);

        const std::size_t first_space = piece->find(' ');
        const std::size_t second_space =
            first_space == std::string_view::npos ? std::string_view::npos : piece->find(' ', first_space + 1);
        // The path is everything after the second space. A further space therefore fails as Path,
        // while two spaces in a row give an empty size and fail as Entry.
        if (second_space == std::string_view::npos) return failure(Kind::Entry, line);
        const auto digest = parse_digest(piece->substr(0, first_space));
        const auto size =
            parse_decimal(piece->substr(first_space + 1, second_space - first_space - 1), 0xFFFFFFFFFFFFFFFFULL);
        if (!digest || !size) return failure(Kind::Entry, line);

        const std::string_view path = piece->substr(second_space + 1);
        if (!is_valid_manifest_path(path)) return failure(Kind::Path, line);
        // Strictly ascending, so an exact repeat is reported as Order, not CaseDuplicate. Capitals
        // sort before small letters: "Toravine.exe" comes before "data/app.so".
        if (!manifest.entries.empty() && !(std::string_view(manifest.entries.back().path) < path)) {
            return failure(Kind::Order, line);
        }
        std::string lower = ascii_lower(path);
        // The second test catches a file named like a folder already passed through, such as "a"
        // after "A/b".
        if (lower_paths.contains(lower) || folders.contains(lower)) return failure(Kind::CaseDuplicate, line);
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            const std::string_view folder = path.substr(0, slash);
            std::string lower_folder = lower.substr(0, slash);
            // The reverse case: "a/b" after a file "A". Lowering keeps the length, so the slash
            // position holds in both spellings.
            if (lower_paths.contains(lower_folder)) return failure(Kind::CaseDuplicate, line);
            // The stored spelling is a view into `text`, which outlives the map.
            const auto [known, added] = folders.try_emplace(std::move(lower_folder), folder);
            if (!added && known->second != folder) return failure(Kind::CaseDuplicate, line);
        }
        if (is_reserved(path, lower, layout)) return failure(Kind::Reserved, line);
        if (manifest.entries.size() == max_manifest_entries) return failure(Kind::EntryCount);
        // The total never exceeds the maximum, so the subtraction cannot wrap, whereas adding a
        // size near 2^64 could. At a total of 2147483000, a size of 648 still fits and 649 does
        // not.
        if (*size > max_manifest_total_size - total_size) return failure(Kind::TotalSize);

        total_size += *size;
        lower_paths.insert(std::move(lower));
        manifest.entries.push_back(ManifestEntry{std::string(path), *size, *digest});
    }

    if (manifest.entries.empty()) return failure(Kind::EntryCount);

    // The two lists differ in length, so the stated span return type is what lets one lambda
    // return either.
    const auto required = [&]() -> std::span<const std::string_view> {
        if (layout == ManifestLayout::Windows) return windows_required;
        return linux_required;
    }();
    // The entries are sorted by path bytes, so each lookup is a binary search.
    for (std::string_view name : required) {
        const auto found = std::lower_bound(
            manifest.entries.begin(), manifest.entries.end(), name,
            [](const ManifestEntry& entry, std::string_view wanted) { return std::string_view(entry.path) < wanted; });
        // The search gives the first path not below the name, which may be another path or the
        // end. Letter case counts, and the first absent name in list order is the one reported.
        if (found == manifest.entries.end() || found->path != name) {
            return failure(Kind::MissingRequired, 0, std::string(name));
        }
    }
    return manifest;
}

// Compares one component per round. "data/x" and "data/y" agree on "data", then part at the second
// level and do not meet; "Data/x" and "data/y" meet at the first.
bool paths_meet_ignoring_case(std::string_view a, std::string_view b) {
    for (;;) {
        const std::size_t a_end = a.find('/');
        const std::size_t b_end = b.find('/');
        const std::string_view a_name = a.substr(0, a_end);
        const std::string_view b_name = b.substr(0, b_end);
        if (ascii_lower(a_name) != ascii_lower(b_name)) return false;
        // Same name in other letters, or a file where the other has a folder.
        if (a_name != b_name) return true;
        // The names are identical here. If both paths end they are the same path, which also
        // counts as meeting; if one ends, its file stands where the other has a folder.
        if (a_end == std::string_view::npos || b_end == std::string_view::npos) return true;
        a.remove_prefix(a_end + 1);
        b.remove_prefix(b_end + 1);
    }
}

}  // namespace toravine
