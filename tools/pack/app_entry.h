// Decisions about what the packer meets, made from facts the system
// reported: what one entry of the app folder is (a file or a folder to pack,
// or refused with the rule it breaks), when the output lies inside the app
// folder, and how deep a walk goes. The Windows walk reads the facts through
// a handle to each entry and these functions decide, so that facts no test
// system makes on demand (a junction, a named data stream, a name that is
// not UTF-16) are tried on the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace toravine::pack {

// The attribute bits and reparse tags the decisions read, with the values
// Windows gives them.
namespace entry_bits {
inline constexpr std::uint32_t directory = 0x00000010;
inline constexpr std::uint32_t device = 0x00000040;
inline constexpr std::uint32_t reparse_point = 0x00000400;
inline constexpr std::uint32_t tag_mount_point = 0xA0000003;  // a junction
inline constexpr std::uint32_t tag_symlink = 0xA000000C;
}  // namespace entry_bits

// The unnamed data stream, the one every file has, as a stream query names it.
inline constexpr std::string_view unnamed_stream = "::$DATA";

struct EntryFacts {
    std::uint32_t attributes = 0;         // read through the entry's own handle
    std::uint32_t listed_attributes = 0;  // as the listing of its folder gave them
    std::uint32_t reparse_tag = 0;        // read through the entry's own handle
    bool name_is_utf16 = true;            // the name reached UTF-8 with nothing replaced
    std::vector<std::string> streams;     // the data streams, "::$DATA", ":extra:$DATA", ...
};

enum class EntryKind { File, Folder };

// A link of any kind (a reparse point by either attribute read) is refused
// first, as it is never entered; then a name that is not UTF-16, a named
// data stream (a package holds a file's own contents only, so the stream
// would be lost) and a device. Everything else is a folder or a file.
// `shown` is the entry's path as the user knows it; every refusal names it.
Result<EntryKind> judge_entry(std::string_view shown, const EntryFacts& facts);

// Whether a stream query refused with this system error means the file
// system keeps no named streams: a file system without them (FAT, exFAT,
// some network shares) rejects the query itself as an unknown request.
bool streams_unsupported(std::uint32_t error);

// A folder deeper than this below the app folder is refused rather than
// entered: every file there would have a path longer than a package path can
// be, and a walk through handles knows no path length to stop it.
inline constexpr std::size_t deepest_folder_level = 100;
Status check_folder_level(std::string_view shown, std::size_t level);

// Whether `folder` is `outer` or lies inside it, both absolute paths in the
// system's final form, compared component by component (ASCII letters
// without case).
bool folder_within(std::string_view folder, std::string_view outer);

}  // namespace toravine::pack
