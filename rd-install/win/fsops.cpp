// The file-system operations on Windows. Every object is inspected or opened
// as itself (FILE_FLAG_OPEN_REPARSE_POINT), every absolute path is handed to
// the system in its "\\?\" form, a tree is walked through handles to its
// folders, and every handle, descriptor and buffer is held by an owner that
// releases it on every path. What to do with an object is decided from the
// facts read about it by the portable functions of object_kind.
#include "fsops.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "fs/checked_copy.h"
#include "fs/object_kind.h"
#include "base/sha256.h"
#include "fs/winpath.h"
#include "delete_file.h"
#include "folder_handle.h"
#include "handle_lock.h"
#include "handles.h"
#include "sddl_attributes.h"
#include "system_path.h"
#include "tree_removal.h"
#include "wide.h"
#include "write_out.h"

namespace toravine::win {

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

static_assert(attribute::read_only == FILE_ATTRIBUTE_READONLY && attribute::directory == FILE_ATTRIBUTE_DIRECTORY &&
              attribute::normal == FILE_ATTRIBUTE_NORMAL && attribute::reparse_point == FILE_ATTRIBUTE_REPARSE_POINT);

Error last_error(const char* call) {
    return Error::win32(::GetLastError(), call);
}

Result<std::wstring> wide_path(std::string_view path) {
    auto wide = system_path(path);
    if (!wide) return fail(Error::other("path is not valid Unicode"));
    return std::move(*wide);
}

AttributesRead read_attributes(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(static_cast<std::uint32_t>(::GetLastError()));
    return attributes;
}

// The object at `path` itself, opened to read its attributes only: an open
// that no sharing mode of another process stands in the way of.
UniqueFile open_object(const std::wstring& path) {
    return UniqueFile(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, share_all, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Creates `folder` and each missing ancestor with default security, so that
// they inherit from the folder they are made in.
Status create_folders(const std::string& folder) {
    std::vector<std::wstring> missing;  // deepest first
    std::optional<std::string> current = folder;
    while (current) {
        auto wide = wide_path(*current);
        if (!wide) return fail(wide.error());
        const AttributesRead read = read_attributes(*wide);
        const AncestorStep step = ancestor_step(read);
        if (step == AncestorStep::Present) break;
        if (step == AncestorStep::Fail) return fail(Error::win32(read.error(), "GetFileAttributesW"));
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

// Streams the source into the new file through a borrowed buffer, hashing
// what is written, writes the data out to the disk (the disk's cache
// is flushed once for the whole folder, by flush_written_files) and judges
// the result against the entry.
WriteOutcome copy_and_check(ByteReader& source, HANDLE file, const ManifestEntry& entry) {
    StreamScratch scratch;
    return copy_checked(
        source, scratch.buffer(), scratch.hasher(), entry,
        [file](std::span<const std::uint8_t> chunk) { return write_all(file, chunk); },
        [file] { return write_out_file(file); });
}

// CREATE_NEW with the link flag: whatever is at the name, even a dangling
// link, makes the creation fail and stays as it was. DELETE lets the file
// be removed again through this handle, never by its name.
UniqueFile create_new_file(const std::wstring& path) {
    return UniqueFile(::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, share_all, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

Result<std::vector<FolderItem>> list_items(std::string_view folder) {
    auto wide = wide_path(folder);
    if (!wide) return fail(wide.error());
    const UniqueFile object = open_object(*wide);
    if (!object) return fail(last_error("CreateFileW"));
    const auto attributes = attributes_of(object.get());
    if (!attributes) return fail(attributes.error());
    if (auto listable = check_listable(*attributes); !listable) return fail(listable.error());
    auto entries = list_through(object.get());
    if (!entries) return fail(entries.error());

    std::vector<FolderItem> items;
    items.reserve(entries->size());
    for (const ListedEntry& entry : *entries) {
        FolderItem item;
        bool valid = true;
        item.name = from_wide(entry.name, &valid);
        item.name_valid = valid;
        item.kind = kind_from_attributes(entry.attributes);
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace

Result<PathKind> WinFsOps::path_kind(std::string_view path) const {
    auto wide = wide_path(path);
    if (!wide) return fail(wide.error());
    return path_kind_from(read_attributes(*wide));
}

Status WinFsOps::create_folder(std::string_view path, std::string_view sddl) const {
    auto wide = wide_path(path);
    if (!wide) return fail(wide.error());
    auto attributes = SddlAttributes::from(sddl);
    if (!attributes) return fail(attributes.error());
    if (!::CreateDirectoryW(wide->c_str(), attributes->get())) return fail(last_error("CreateDirectoryW"));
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
    // The parent folders are looked at only when the creation says one is
    // missing: most files go into a folder an earlier file already needed.
    UniqueFile file = create_new_file(*wide);
    if (!file && ::GetLastError() == ERROR_PATH_NOT_FOUND) {
        if (const auto folder = winpath::parent(path)) {
            if (auto made = create_folders(*folder); !made) return WriteOutcome::failed(std::move(made.error()));
            file = create_new_file(*wide);
        }
    }
    if (!file) return WriteOutcome::failed(last_error("CreateFileW"));
    WriteOutcome outcome = copy_and_check(source, file.get(), entry);
    if (outcome.kind != WriteOutcome::Kind::Written) (void)delete_open_object(file.get());
    return outcome;
}

bool WinFsOps::file_matches(std::string_view path, const ManifestEntry& entry) const {
    return compare_file(path, entry).value_or(false);
}

Result<bool> WinFsOps::compare_file(std::string_view path, const ManifestEntry& entry) const {
    const auto wide = system_path(path);
    if (!wide) return fail(Error::other("path is not valid Unicode"));
    // Read sharing only: a file someone has open for writing does not open,
    // and nobody can start writing while it is read.
    UniqueFile file(::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        // Nothing there differs; anything else could not be read.
        if (is_missing_object_error(error)) return false;
        return fail(Error::win32(error, "CreateFileW"));
    }
    // What the file is and its size, asked of the file alone: the volume's
    // serial number and the file's index, which GetFileInformationByHandle
    // adds, cost a query of the volume for every file and are never used.
    FILE_ATTRIBUTE_TAG_INFO kind{};
    if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &kind, sizeof(kind))) {
        return fail(last_error("GetFileInformationByHandleEx(FileAttributeTagInfo)"));
    }
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof(standard))) {
        return fail(last_error("GetFileInformationByHandleEx(FileStandardInfo)"));
    }
    const auto size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    if (!worth_hashing(kind.FileAttributes, size, entry)) return false;

    StreamScratch scratch;
    const std::span<std::uint8_t> buffer = scratch.buffer();
    Sha256& hash = scratch.hasher();
    std::uint64_t total = 0;
    for (;;) {
        DWORD count = 0;
        if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) {
            return fail(last_error("ReadFile"));
        }
        if (count == 0) break;
        total += count;
        hash.update(std::span<const std::uint8_t>(buffer.data(), count));
        // A read of a file comes back short only at its end: no read more is
        // needed to see it (most small files take a single read).
        if (count < buffer.size()) break;
    }
    // A different total means the file changed under us.
    return total == entry.size && hash.finish() == entry.digest;
}

Status WinFsOps::flush_written_files(std::string_view folder) const {
    auto wide = wide_path(folder);
    if (!wide) return fail(wide.error());
    // Write access is what a flush asks of the handle; the folder is opened
    // as itself, never through a link.
    const UniqueFile opened(::CreateFileW(wide->c_str(), GENERIC_WRITE | SYNCHRONIZE, share_all, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr));
    if (!opened) return fail(last_error("CreateFileW"));
    return flush_through_folder(opened.get());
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
    UniqueFile folder(::CreateFileW(source->c_str(), DELETE | SYNCHRONIZE | FILE_READ_ATTRIBUTES, share_all, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder) return fail(last_error("CreateFileW"));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(folder.get(), &info)) return fail(last_error("GetFileInformationByHandle"));
    if (auto renamable = check_renamable(info.dwFileAttributes); !renamable) return fail(renamable.error());

    // The record takes a native object-manager path: "\\?\" becomes "\??\",
    // which also turns "\\?\UNC\" into the native "\??\UNC\".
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
    const std::string shown(path);
    const auto wide = system_path(path);
    if (!wide) {
        left.push_back(shown);
        return left;
    }
    const UniqueFile object = open_object(*wide);
    if (!object) {
        if (open_failure_leaves_object(::GetLastError())) left.push_back(shown);
        return left;
    }
    remove_opened_tree(object.get(), shown, left);
    return left;
}

Result<std::vector<std::string>> WinFsOps::remove_tree_inside(std::string_view folder, std::string_view name) const {
    if (!winpath::is_single_name(name)) return fail(Error::other("not a single name"));
    auto wide_folder = wide_path(folder);
    if (!wide_folder) return fail(wide_folder.error());
    const auto wide_name = to_wide(name);
    if (!wide_name) return fail(Error::other("name is not valid Unicode"));

    // The folder is opened once; the check and everything after it go
    // through this handle, never through the folder's name again.
    const UniqueFile opened = open_object(*wide_folder);
    if (!opened) {
        const DWORD error = ::GetLastError();
        if (is_missing_object_error(error)) return std::vector<std::string>{};
        return fail(Error::win32(error, "CreateFileW"));
    }
    const auto attributes = attributes_of(opened.get());
    if (!attributes) return fail(attributes.error());
    if (auto plain = check_removal_inside(*attributes); !plain) return fail(plain.error());

    std::vector<std::string> left;
    const std::string shown = winpath::join(folder, name);
    auto object = open_relative(opened.get(), *wide_name, FILE_READ_ATTRIBUTES);
    if (!object) {
        if (open_failure_leaves_object(object.error().code)) left.push_back(shown);
        return left;
    }
    remove_opened_tree(object->get(), shown, left);
    return left;
}

Result<std::vector<FolderItem>> WinFsOps::list_folder(std::string_view path) const {
    return list_items(path);
}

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
    if (kind_from_attributes(info.dwFileAttributes) != PathKind::File) return fail(Error::other("not a plain file"));
    return std::make_unique<HandleLock>(std::move(file));
}

}  // namespace toravine::win
