/*
 * Turns attribute bits and system error codes into decisions; callers bring what the system
 * answered and act on the result. The attribute decisions share kind_from_attributes, so the order
 * of its two tests settles what counts as a link for listing, renaming, hashing and removal alike.
 * Error codes are split by is_missing_object_error into "nothing there" and a real failure. No
 * state is kept, and mark_for_deletion alone causes an action, through the callable it is given.
 */
#include "fs/object_kind.h"

namespace toravine {

namespace {

constexpr std::uint32_t error_invalid_function = 1;
constexpr std::uint32_t error_not_supported = 50;
constexpr std::uint32_t error_invalid_parameter = 87;
constexpr std::uint32_t error_directory = 267;  // "The directory name is invalid."

const char* disposition_call(DeleteDisposition way) {
    switch (way) {
        case DeleteDisposition::Posix:
            return "SetFileInformationByHandle(FileDispositionInfoEx)";
        case DeleteDisposition::Legacy:
            break;
    }
    return "SetFileInformationByHandle(FileDispositionInfo)";
}

}  // namespace

PathKind kind_from_attributes(std::uint32_t attributes) {
    if ((attributes & attribute::reparse_point) != 0) return PathKind::Link;
    if ((attributes & attribute::directory) != 0) return PathKind::Folder;
    return PathKind::File;
}

bool is_plain_folder(std::uint32_t attributes) {
    return kind_from_attributes(attributes) == PathKind::Folder;
}

Result<PathKind> path_kind_from(const AttributesRead& read) {
    if (read) return kind_from_attributes(*read);
    // Code 2 (file not found) becomes Missing, while code 5 (access denied) stays an error, so a
    // caller does not mistake an unreadable object for an absent one.
    if (is_missing_object_error(read.error())) return PathKind::Missing;
    return fail(Error::win32(read.error(), "GetFileAttributesW"));
}

Status check_renamable(std::uint32_t attributes) {
    if (!is_plain_folder(attributes)) return fail(Error::other("not a plain folder"));
    return {};
}

bool worth_hashing(std::uint32_t attributes, std::uint64_t size, const ManifestEntry& entry) {
    // A file of another size cannot hold the entry's bytes, so the size test spares reading it.
    return kind_from_attributes(attributes) == PathKind::File && size == entry.size;
}

AncestorStep ancestor_step(const AttributesRead& read) {
    if (read) return AncestorStep::Present;
    return is_missing_object_error(read.error()) ? AncestorStep::Create : AncestorStep::Fail;
}

Status check_listable(std::uint32_t attributes) {
    switch (kind_from_attributes(attributes)) {
        case PathKind::Folder:
            return {};
        case PathKind::Link:
            return fail(Error::other("not a plain folder"));
        default:
            return fail(Error::win32(error_directory, "not a folder"));
    }
}

Status check_removal_inside(std::uint32_t attributes) {
    if (!is_plain_folder(attributes)) return fail(Error::other("not a plain folder"));
    return {};
}

Removal removal_of(std::uint32_t attributes) {
    switch (kind_from_attributes(attributes)) {
        case PathKind::Link:
            return Removal::AsLink;
        case PathKind::Folder:
            return Removal::AsFolder;
        default:
            return Removal::AsFile;
    }
}

std::optional<std::uint32_t> attributes_before_delete(std::uint32_t attributes) {
    if (removal_of(attributes) != Removal::AsFile || (attributes & attribute::read_only) == 0) return std::nullopt;
    const std::uint32_t cleared =
        attributes & ~(attribute::read_only | attribute::directory | attribute::reparse_point);
    // Read-only together with 0x20 (0x21) leaves 0x20; read-only alone (0x01) leaves 0 and is
    // replaced by 0x80.
    return cleared != 0 ? cleared : attribute::normal;
}

bool may_enter_folder(std::size_t level) {
    return level < deepest_removal_level;
}

bool open_failure_leaves_object(std::uint32_t error) {
    return !is_missing_object_error(error);
}

std::optional<DeleteDisposition> disposition_after(DeleteDisposition tried, std::uint32_t error) {
    // Legacy has no successor, which limits the loop in mark_for_deletion to two rounds.
    if (tried != DeleteDisposition::Posix) return std::nullopt;
    const bool refused_as_such =
        error == error_invalid_parameter || error == error_not_supported || error == error_invalid_function;
    if (!refused_as_such) return std::nullopt;
    return DeleteDisposition::Legacy;
}

Status mark_for_deletion(const std::function<std::uint32_t(DeleteDisposition)>& mark) {
    DeleteDisposition way = first_disposition;
    for (;;) {
        const std::uint32_t error = mark(way);
        if (error == 0) return {};
        const auto next = disposition_after(way, error);
        // The error is built before `way` moves on, so code and call name belong together. Posix
        // refused with 87 and then Legacy with 5 reports 5 under FileDispositionInfo; Posix
        // refused with 5 ends after one call.
        if (!next) return fail(Error::win32(error, disposition_call(way)));
        way = *next;
    }
}

}  // namespace toravine
