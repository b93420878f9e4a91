// Recognising files and the machine installation: whether two paths name the
// same file, whether a path passes through a link, where a trusted
// installation folder is and whether the running executable is its
// Toravine.exe.
//
// The decisions live here and work on raw facts that an InstalledCopyReader
// returns (attribute bits, identities, the Program Files folder, the trust
// verdict), so that every one of them can be checked with facts that a test
// system cannot produce. The Windows reader is in app_start_win.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace toravine {

inline constexpr std::string_view installed_exe_name = "Toravine.exe";
inline constexpr std::string_view installation_folder_name = "Toravine";

// The attribute bits these decisions look at, with the values the file
// system reports them by.
inline constexpr std::uint32_t attribute_folder = 0x10;          // FILE_ATTRIBUTE_DIRECTORY
inline constexpr std::uint32_t attribute_reparse_point = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT

// Volume serial number and 128-bit file identifier of a file or folder.
struct FileIdentity {
    std::uint64_t volume_serial = 0;
    std::array<std::uint8_t, 16> file_id{};
    bool operator==(const FileIdentity&) const = default;
};

// What one open of an object tells: its attributes and its identity, both
// read through the same handle.
struct ObjectFacts {
    std::uint32_t attributes = 0;
    FileIdentity identity;
};

// Raw facts about the system, without any judgement.
class InstalledCopyReader {
public:
    virtual ~InstalledCopyReader() = default;

    // The attributes of the object at path itself: a link there is not
    // followed. A missing object is an error.
    virtual Result<std::uint32_t> attributes(std::string_view path) const = 0;
    // The object at path itself, opened without following a link there.
    virtual Result<ObjectFacts> object(std::string_view path) const = 0;
    // The Windows folder, opened through the system-root device path.
    virtual Result<ObjectFacts> system_root() const = 0;
    // The 64-bit Program Files folder; an empty answer is an error.
    virtual Result<std::string> program_files() const = 0;
    // The verdict of the machine-folder rule on the folder's stored owner
    // and DACL.
    virtual bool machine_folder_trusted(std::string_view folder) const = 0;
    // The full path of the running executable.
    virtual Result<std::string> running_exe() const = 0;
};

// The identity of the object at path; fails with "reparse point" when the
// object is a link, whatever its other attributes.
Result<FileIdentity> file_identity(const InstalledCopyReader& reader, std::string_view path);

// True when the path and every folder above it (the root excepted) exists
// and none is a link. Separators at the end belong to no component; a path
// with a "." or ".." component, or one that is not absolute, is never plain.
bool no_link_in_path(const InstalledCopyReader& reader, std::string_view path);

// Both paths plain (no_link_in_path) and naming the same object.
bool same_file(const InstalledCopyReader& reader, std::string_view a, std::string_view b);

// Program Files\Toravine when it is plain, lies on the volume of the Windows
// folder and is trusted; none on any failure.
std::optional<std::string> installation_folder(const InstalledCopyReader& reader);

// exe is folder\name, and exe's own folder is folder: a hard link to that
// file placed in another folder is not it.
bool is_exe_in(const InstalledCopyReader& reader, std::string_view exe, std::string_view folder, std::string_view name);

// The running executable (or exe) is Toravine.exe of the installation folder.
bool is_installed_exe(const InstalledCopyReader& reader);
bool is_installed_exe(const InstalledCopyReader& reader, std::string_view exe);

// Toravine.exe of the installation folder when it can be opened as itself.
std::optional<std::string> installed_exe_path(const InstalledCopyReader& reader);

// The running executable is the file at path (path's folder and name).
bool is_exe_at(const InstalledCopyReader& reader, std::string_view path);

}  // namespace toravine
