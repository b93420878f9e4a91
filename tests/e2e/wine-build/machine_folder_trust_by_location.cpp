// Test-only replacement for the machine-folder trust reader of
// rd-install/win/acl_readers.cpp, linked only into the Wine build of
// Toravine.exe (see DEVELOPERS.md). Wine stores no security descriptors: it
// reports every object as owned by the user, with a DACL made up from unix
// mode bits, so no folder ever passes the machine-folder rule there.
//
// The other readers of that file (read_security, user_sid) stay the
// product's own code: the file is compiled here with its machine-folder
// predicate renamed, and the predicate below takes its place.
//
// In its place: a plain folder (no reparse point) inside the 64-bit Program
// Files folder is judged with the descriptor the installation gives such a
// folder (owner Administrators); anything else is judged from the
// descriptor the system reports, as the product does.
#define machine_folder_trusted stored_descriptor_machine_folder_trusted
#include "win/acl_readers.cpp"
#undef machine_folder_trusted

#include <knownfolders.h>

#include "machine/machine_install.h"
#include "win/process_info.h"

namespace toravine {

bool machine_folder_trusted(std::string_view path) {
    const auto program_files = win::known_folder_path(FOLDERID_ProgramFilesX64);
    const auto wide = win::system_path(path);
    if (!program_files || !wide) return false;
    if (!path_is_within(path, *program_files)) return stored_descriptor_machine_folder_trusted(path);

    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    return machine_sddl_trusted(machine_folder_sddl);
}

}  // namespace toravine
