// The version of an executable on disk: its size is checked before anything
// is read, then the whole file goes to the version reader.
#include <algorithm>
#include <vector>

#include "machine/machine_rules.h"
#include "payload/pe_version.h"
#include "handles.h"
#include "machine.h"
#include "wide.h"

namespace toravine::win {

namespace {

// The file's bytes, read through one handle to the object at the path
// itself (a link is opened as the link): the object measured is the object
// read. A file that shrinks meanwhile gives fewer bytes, one that grows no
// more than were measured.
Result<std::vector<std::uint8_t>> read_installed_exe(std::string_view path) {
    const auto wide = to_wide(path);
    if (!wide) return fail(Error::invalid_data("path is not valid UTF-8"));
    const UniqueFile file(::CreateFileW(wide->c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return fail(Error::win32(::GetLastError(), "open installed exe"));

    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard)) {
        return fail(Error::win32(::GetLastError(), "read installed exe size"));
    }
    const auto size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    if (standard.EndOfFile.QuadPart < 0 || !installed_exe_size_acceptable(size)) {
        return fail(Error::other(std::string(installed_exe_too_large)));
    }

    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - filled, 1u << 20));
        DWORD got = 0;
        if (!::ReadFile(file.get(), bytes.data() + filled, wanted, &got, nullptr)) {
            return fail(Error::win32(::GetLastError(), "read installed exe"));
        }
        if (got == 0) break;
        filled += got;
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace

Result<std::optional<Version>> WinMachine::exe_version(std::string_view path) const {
    const auto bytes = read_installed_exe(path);
    if (!bytes) return fail(bytes.error());
    auto version = read_exe_version(*bytes);
    if (!version) return fail(Error::other(std::move(version.error())));
    return *version;
}

}  // namespace toravine::win
