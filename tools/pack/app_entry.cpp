/*
 * Turns facts the caller has already gathered into a verdict, and words the refusal when there is
 * one. Nothing here asks the system or keeps state, so an answer depends on the arguments alone
 * and the functions can be called in any order. The two checks that return an error build it
 * through one helper, which puts the path before the broken rule; the other two answer yes or no
 * and leave the consequence to the caller.
 */
#include "app_entry.h"

#include <algorithm>

#include "base/ascii.h"
#include "fs/winpath.h"

namespace toravine::pack {

namespace {

constexpr std::string_view only_files_and_folders = "; only regular files and folders can be packed";

Error refused(std::string_view where, std::string_view rule) {
    std::string text(where);
    text += ": ";
    text += rule;
    return Error::other(std::move(text));
}

// The tag only chooses the word for the message: an unknown tag is refused all the same, as a
// plain "reparse point".
std::string_view link_kind(std::uint32_t tag) {
    switch (tag) {
        case entry_bits::tag_mount_point:
            return "junction";
        case entry_bits::tag_symlink:
            return "symbolic link";
        default:
            return "reparse point";
    }
}

// ":extra:$DATA" is shown as "extra".
std::string stream_name(std::string_view stream) {
    if (stream.starts_with(':')) stream.remove_prefix(1);
    if (const auto type = stream.rfind(':'); type != std::string_view::npos) stream = stream.substr(0, type);
    return std::string(stream);
}

}  // namespace

Result<EntryKind> judge_entry(std::string_view shown, const EntryFacts& facts) {
    // Either reading is enough, so a link is refused even when the listing and the handle
    // disagree.
    if (((facts.attributes | facts.listed_attributes) & entry_bits::reparse_point) != 0)
        return fail(refused(shown, std::string(link_kind(facts.reparse_tag)) + std::string(only_files_and_folders)));
    if (!facts.name_is_utf16)
        return fail(refused(shown, "name is not valid UTF-16 (an unpaired surrogate); a package path cannot hold it"));
    // An empty list passes, and the first named stream found ends the search.
    for (const std::string& stream : facts.streams) {
        if (stream != unnamed_stream)
            return fail(refused(shown, "carries the named data stream \"" + stream_name(stream) +
                                           "\"; a package holds a file's own contents only, so the stream would be "
                                           "lost"));
    }
    if ((facts.attributes & entry_bits::device) != 0)
        return fail(refused(shown, std::string("device") + std::string(only_files_and_folders)));
    return (facts.attributes & entry_bits::directory) != 0 ? EntryKind::Folder : EntryKind::File;
}

bool streams_unsupported(std::uint32_t error) {
    constexpr std::uint32_t invalid_function = 1;
    constexpr std::uint32_t not_supported = 50;
    constexpr std::uint32_t invalid_parameter = 87;
    return error == invalid_function || error == not_supported || error == invalid_parameter;
}

Status check_folder_level(std::string_view shown, std::size_t level) {
    // Level 100 still passes. At level 101 a path needs at least 101 one-letter names, 101
    // separators and a file name, 203 bytes in all.
    if (level <= deepest_folder_level) return {};
    return fail(refused(shown, "folders nested more than " + std::to_string(deepest_folder_level) +
                                   " deep; no file there fits a package path of at most 200 bytes"));
}

bool folder_within(std::string_view folder, std::string_view outer) {
    const auto inner_parts = winpath::components(folder);
    const auto outer_parts = winpath::components(outer);
    // An empty outer path would match everything, as std::equal is true for an empty range.
    // Comparing whole components keeps C:\app2 out of C:\app, which a plain text prefix would let
    // in.
    if (outer_parts.empty() || outer_parts.size() > inner_parts.size()) return false;
    return std::equal(outer_parts.begin(), outer_parts.end(), inner_parts.begin(),
                      [](std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); });
}

}  // namespace toravine::pack
