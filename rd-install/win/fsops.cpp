// The file-system operations on Windows. Every object is inspected or opened
// as itself (attributes first, FILE_FLAG_OPEN_REPARSE_POINT), and every
// handle, descriptor and buffer is held by an owner that releases it on
// every path.
#include "fsops.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "../checked_copy.h"
#include "../sha256.h"
#include "../winpath.h"
#include "delete_file.h"
#include "handles.h"
#include "wide.h"

#include <sddl.h>

namespace toravine::win {

namespace {

// The one buffer each streamed file costs.
constexpr std::size_t kBufferSize = 1024 * 1024;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error last_error(const char* call) { return Error::win32(::GetLastError(), call); }

Result<std::wstring> wide_path(std::string_view path) {
    auto wide = to_wide(path);
    if (!wide) return fail(Error::other("path is not valid Unicode"));
    return std::move(*wide);
}

// The reparse-point flag wins over the folder flag: a junction is a link.
PathKind kind_of(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return PathKind::Link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::Folder;
    return PathKind::File;
}

bool is_plain_folder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Creates `folder` and each missing ancestor with default security, so that
// they inherit from the folder they are made in. Existing folders are fine;
// something else at an ancestor's name shows when the file is created.
Status create_folders(const std::string& folder) {
    std::vector<std::wstring> missing;  // deepest first
    std::optional<std::string> current = folder;
    while (current) {
        auto wide = wide_path(*current);
        if (!wide) return fail(wide.error());
        if (::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES) break;
        const DWORD error = ::GetLastError();
        if (!is_missing_object_error(error)) return fail(Error::win32(error, "GetFileAttributesW"));
        missing.push_back(std::move(*wide));
        current = winpath::parent(*current);
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        // Another process may have made it meanwhile.
        if (!::CreateDirectoryW(level->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            return fail(last_error("CreateDirectoryW"));
        }
    }
    return {};
}

// Writes all of `bytes`, repeating for the part a write left over.
Status write_all(HANDLE file, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const auto request = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), request, &written, nullptr)) return fail(last_error("WriteFile"));
        if (written == 0) return fail(Error::other("failed to write whole buffer"));
        bytes = bytes.subspan(written);
    }
    return {};
}

// Streams the source into the new file through one buffer, hashing what is
// written, and judges the result against the entry.
WriteOutcome copy_and_check(ByteReader& source, HANDLE file, const ManifestEntry& entry) {
    std::vector<std::uint8_t> buffer(kBufferSize);
    return copy_checked(
        source, buffer, entry, [file](std::span<const std::uint8_t> chunk) { return write_all(file, chunk); },
        [file]() -> Status {
            if (!::FlushFileBuffers(file)) return fail(last_error("FlushFileBuffers"));
            return {};
        });
}

Result<std::vector<FolderItem>> list_items(std::string_view folder) {
    auto pattern = wide_path(winpath::join(folder, "*"));
    if (!pattern) return fail(pattern.error());
    WIN32_FIND_DATAW data{};
    UniqueFind find(::FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
    if (!find) return fail(last_error("FindFirstFileExW"));
    std::vector<FolderItem> items;
    do {
        const std::wstring_view name(data.cFileName);
        if (name == L"." || name == L"..") continue;
        FolderItem item;
        bool valid = true;
        item.name = from_wide(name, &valid);
        item.name_valid = valid;
        item.kind = kind_of(data.dwFileAttributes);
        items.push_back(std::move(item));
    } while (::FindNextFileW(find.get(), &data));
    if (::GetLastError() != ERROR_NO_MORE_FILES) return fail(last_error("FindNextFileW"));
    return items;
}

// Records a folder once: it may already have been recorded since
// `first_record` for an entry that could not be read.
void record_folder_once(std::vector<std::string>& left, std::size_t first_record, const std::string& folder) {
    const bool recorded = std::any_of(left.begin() + static_cast<std::ptrdiff_t>(first_record), left.end(),
                                      [&](const std::string& path) { return winpath::same_components(path, folder); });
    if (!recorded) left.push_back(folder);
}

void remove_at(const std::string& path, std::vector<std::string>& left);

void remove_folder(const std::string& path, const std::wstring& wide, std::vector<std::string>& left) {
    const std::size_t first_record = left.size();
    const auto items = list_items(path);
    if (!items) {
        left.push_back(path);
        return;
    }
    for (const FolderItem& item : *items) {
        // A name that does not survive the trip to UTF-8 cannot be reached again.
        if (!item.name_valid || !item.kind) {
            record_folder_once(left, first_record, path);
            continue;
        }
        remove_at(winpath::join(path, item.name), left);
    }
    if (!::RemoveDirectoryW(wide.c_str())) record_folder_once(left, first_record, path);
}

void remove_at(const std::string& path, std::vector<std::string>& left) {
    const auto wide = to_wide(path);
    if (!wide) {
        left.push_back(path);
        return;
    }
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (!is_missing_object_error(::GetLastError())) left.push_back(path);
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // The link goes, its target is never entered.
        const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(wide->c_str()) != 0
                                                                          : delete_file(*wide).has_value();
        if (!removed) left.push_back(path);
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        remove_folder(path, *wide, left);
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        const DWORD cleared =
            attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
        // No bits left is spelled FILE_ATTRIBUTE_NORMAL. A failure here shows in the delete.
        ::SetFileAttributesW(wide->c_str(), cleared != 0 ? cleared : FILE_ATTRIBUTE_NORMAL);
    }
    if (!delete_file(*wide)) left.push_back(path);
}

}  // namespace

Result<PathKind> WinFsOps::path_kind(std::string_view path) const {
    auto wide = wide_path(path);
    if (!wide) return fail(wide.error());
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (is_missing_object_error(error)) return PathKind::Missing;
        return fail(Error::win32(error, "GetFileAttributesW"));
    }
    return kind_of(attributes);
}

Status WinFsOps::create_folder(std::string_view path, std::string_view sddl) const {
    auto wide = wide_path(path);
    if (!wide) return fail(wide.error());
    const auto text = to_wide(sddl);
    if (!text) return fail(Error::other("security descriptor text is not valid Unicode"));
    UniqueLocal descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text->c_str(), SDDL_REVISION_1, descriptor.put(),
                                                               nullptr)) {
        return fail(Error::other("security descriptor text not accepted", ::GetLastError()));
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor.get();
    attributes.bInheritHandle = FALSE;
    if (!::CreateDirectoryW(wide->c_str(), &attributes)) return fail(last_error("CreateDirectoryW"));
    return {};
}

Status WinFsOps::create_plain_folder(std::string_view path) const {
    auto wide = wide_path(path);
    if (!wide) return fail(wide.error());
    if (!::CreateDirectoryW(wide->c_str(), nullptr)) return fail(last_error("CreateDirectoryW"));
    return {};
}

WriteOutcome WinFsOps::write_file(ByteReader& source, std::string_view path, const ManifestEntry& entry) const {
    auto wide = wide_path(path);
    if (!wide) return WriteOutcome::failed(std::move(wide.error()));
    if (const auto folder = winpath::parent(path)) {
        if (auto made = create_folders(*folder); !made) return WriteOutcome::failed(std::move(made.error()));
    }
    // CREATE_NEW with the link flag: whatever is at the name, even a dangling
    // link, makes the creation fail and stays as it was.
    UniqueFile file(::CreateFileW(wide->c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return WriteOutcome::failed(last_error("CreateFileW"));
    WriteOutcome outcome = copy_and_check(source, file.get(), entry);
    file.reset();
    if (outcome.kind != WriteOutcome::Kind::Written) (void)delete_file(*wide);
    return outcome;
}

bool WinFsOps::file_matches(std::string_view path, const ManifestEntry& entry) const {
    const auto wide = to_wide(path);
    if (!wide) return false;
    // Read sharing only: a file someone has open for writing does not open,
    // and nobody can start writing while it is read.
    UniqueFile file(::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return false;
    if (kind_of(info.dwFileAttributes) != PathKind::File) return false;
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size != entry.size) return false;

    std::vector<std::uint8_t> buffer(kBufferSize);
    Sha256 hash;
    std::uint64_t total = 0;
    for (;;) {
        DWORD count = 0;
        if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) return false;
        if (count == 0) break;
        total += count;
        hash.update(std::span<const std::uint8_t>(buffer.data(), count));
    }
    // A different total means the file changed under us.
    return total == entry.size && hash.finish() == entry.digest;
}

Status WinFsOps::move_path(std::string_view from, std::string_view to) const {
    auto source = wide_path(from);
    if (!source) return fail(source.error());
    auto target = wide_path(to);
    if (!target) return fail(target.error());
    // No flags: never replaces, never copies across volumes, never defers.
    if (!::MoveFileExW(source->c_str(), target->c_str(), 0)) return fail(last_error("MoveFileExW"));
    return {};
}

Status WinFsOps::rename_folder(std::string_view from, std::string_view to) const {
    auto source = wide_path(from);
    if (!source) return fail(source.error());
    auto target = wide_path(to);
    if (!target) return fail(target.error());

    // The handle that is examined is the handle that renames, so the folder
    // that passed the check is the folder that moves.
    UniqueFile folder(::CreateFileW(source->c_str(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder) return fail(last_error("CreateFileW"));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(folder.get(), &info)) return fail(last_error("GetFileInformationByHandle"));
    if (!is_plain_folder(info.dwFileAttributes)) return fail(Error::other("not a plain folder"));

    // The record takes a native object-manager path.
    std::wstring_view name = *target;
    if (name.starts_with(L"\\\\?\\")) name.remove_prefix(4);
    std::wstring native = L"\\??\\";
    native.append(name);

    static_assert(sizeof(FILE_RENAME_INFO) == 24, "the record's header is 24 bytes on x64");
    const std::size_t name_bytes = native.size() * sizeof(wchar_t);
    const std::size_t record_bytes = sizeof(FILE_RENAME_INFO) + name_bytes;
    // Zero-filled and aligned for the record; the name goes where FileName starts.
    std::vector<std::uint64_t> storage((record_bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto* record = ::new (storage.data()) FILE_RENAME_INFO{};
    record->ReplaceIfExists = FALSE;
    record->RootDirectory = nullptr;
    record->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(reinterpret_cast<std::byte*>(storage.data()) + offsetof(FILE_RENAME_INFO, FileName), native.data(),
                name_bytes);
    if (!::SetFileInformationByHandle(folder.get(), FileRenameInfo, record, static_cast<DWORD>(record_bytes))) {
        return fail(last_error("SetFileInformationByHandle(FileRenameInfo)"));
    }
    return {};
}

std::vector<std::string> WinFsOps::remove_tree(std::string_view path) const {
    std::vector<std::string> left;
    remove_at(std::string(path), left);
    return left;
}

Result<std::vector<FolderItem>> WinFsOps::list_folder(std::string_view path) const { return list_items(path); }

namespace {

// The lock is the handle itself: opened without any sharing, nobody else can
// open the file until it is closed, by us or by the system at process end.
class HandleLock final : public FileLock {
public:
    explicit HandleLock(UniqueFile file) : file_(std::move(file)) {}

private:
    UniqueFile file_;
};

}  // namespace

Result<std::unique_ptr<FileLock>> WinFsOps::try_lock_file(std::string_view path) const {
    auto wide = wide_path(path);
    if (!wide) return fail(wide.error());
    // Read access is enough to hold the file; asking for no write access also
    // keeps a read-only lock file usable.
    UniqueFile file(::CreateFileW(wide->c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION) return std::unique_ptr<FileLock>();
        return fail(Error::win32(error, "CreateFileW"));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return fail(last_error("GetFileInformationByHandle"));
    if (kind_of(info.dwFileAttributes) != PathKind::File) return fail(Error::other("not a plain file"));
    return std::make_unique<HandleLock>(std::move(file));
}

}  // namespace toravine::win
