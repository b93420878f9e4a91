/*
 * Opens and lists file-system objects relative to handles already open, so a folder renamed or
 * replaced at its path cannot redirect the work. open_relative makes each open through
 * NtCreateFile, because CreateFileW takes no parent handle. list_through uses it, by way of
 * reopen, to get a handle with listing rights, and list_open_folder turns the packed records read
 * through that handle into ListedEntry values. Failed system calls come back as Win32 codes, and a
 * partial listing is never returned.
 */
#include "folder_handle.h"

#include <winternl.h>

#include <cstddef>
#include <cstring>

namespace toravine::win {

namespace {

using NtCreateFileFunction = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                              PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using StatusToErrorFunction = ULONG(NTAPI*)(NTSTATUS);

// ntdll is mapped into every process before its first instruction runs, so
// it is looked up among the loaded modules and never searched for on disk.
template <class Fn>
Fn ntdll_function(const char* name) {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, name)));
}

constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The listing buffer: many entries per call, aligned for the records.
constexpr std::size_t listing_buffer_bytes = 64 * 1024;

}  // namespace

Result<UniqueFile> open_relative(HANDLE folder, std::wstring_view name, ACCESS_MASK access) {
    // Both lookups run once, on the first call, and their results, null included, are kept for the
    // life of the process.
    static const auto nt_create_file = ntdll_function<NtCreateFileFunction>("NtCreateFile");
    static const auto status_to_error = ntdll_function<StatusToErrorFunction>("RtlNtStatusToDosError");
    if (nt_create_file == nullptr || status_to_error == nullptr) {
        return fail(Error::other("NtCreateFile is not available"));
    }
    constexpr std::size_t longest_name = 0x7FFF;  // a UNICODE_STRING counts bytes in 16 bits
    // 32767 characters make 65534 bytes, which still fits; 32768 would wrap to a length of 0 and
    // open the folder itself instead of failing.
    if (name.size() > longest_name) return fail(Error::win32(ERROR_FILENAME_EXCED_RANGE, "NtCreateFile"));

    static wchar_t empty[] = L"";
    UNICODE_STRING object_name{};
    object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    // An empty view may carry a null pointer, so the buffer then points at a real empty string.
    object_name.Buffer = name.empty() ? empty : const_cast<wchar_t*>(name.data());

    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    // The name is resolved from this handle, not from a full path.
    attributes.RootDirectory = folder;
    attributes.ObjectName = &object_name;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;

    IO_STATUS_BLOCK io{};
    HANDLE raw = nullptr;
    // Synchronous I/O needs the SYNCHRONIZE right added here. No option demands a file or a
    // folder, so either kind opens.
    const NTSTATUS status = nt_create_file(
        &raw, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, share_all, FILE_OPEN,
        FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    // Translated so that callers can test the code just as they test one from CreateFileW.
    if (status < 0) return fail(Error::win32(status_to_error(status), "NtCreateFile"));
    return UniqueFile(raw);
}

Result<std::uint32_t> attributes_of(HANDLE object) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(object, FileBasicInfo, &basic, sizeof basic)) {
        return fail(Error::win32(::GetLastError(), "GetFileInformationByHandleEx(FileBasicInfo)"));
    }
    return basic.FileAttributes;
}

Result<std::vector<ListedEntry>> list_open_folder(HANDLE listing) {
    // Elements of 64 bits give the 8-byte alignment the records need: 65536 / 8 = 8192 of them.
    std::vector<std::uint64_t> storage(listing_buffer_bytes / sizeof(std::uint64_t));
    const auto* bytes = reinterpret_cast<const std::byte*>(storage.data());
    constexpr std::size_t name_offset = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);

    std::vector<ListedEntry> entries;
    // The first call starts from the beginning, whatever was read through
    // this handle before.
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    for (bool first = true;; first = false) {
        if (!::GetFileInformationByHandleEx(listing, request, storage.data(), listing_buffer_bytes)) {
            const DWORD error = ::GetLastError();
            // The end; or, on the first call, a folder without a single entry.
            if (error == ERROR_NO_MORE_FILES || (first && error == ERROR_FILE_NOT_FOUND)) return entries;
            return fail(Error::win32(error, "GetFileInformationByHandleEx(FileIdBothDirectoryInfo)"));
        }
        // Later calls continue where the last one stopped; restarting each time would return the
        // first batch forever.
        request = FileIdBothDirectoryInfo;
        for (std::size_t at = 0;;) {
            if (at + name_offset > listing_buffer_bytes)
                return fail(Error::invalid_data("listing record out of bounds"));
            FILE_ID_BOTH_DIR_INFO record;
            // Only the fixed part is copied; the name behind it has a variable length and is read
            // from the buffer once that length is checked.
            std::memcpy(&record, bytes + at, name_offset);
            const std::size_t name_bytes = record.FileNameLength;
            if (name_bytes % sizeof(wchar_t) != 0 || at + name_offset + name_bytes > listing_buffer_bytes) {
                return fail(Error::invalid_data("listing record out of bounds"));
            }
            std::wstring name(name_bytes / sizeof(wchar_t), L'\0');
            std::memcpy(name.data(), bytes + at + name_offset, name_bytes);
            if (name != L"." && name != L"..") entries.push_back({std::move(name), record.FileAttributes});
            // Zero marks the last record of this batch, not of the folder, so the outer loop asks
            // again.
            if (record.NextEntryOffset == 0) break;
            at += record.NextEntryOffset;
        }
    }
}

Result<std::vector<ListedEntry>> list_through(HANDLE folder) {
    // The caller's handle may lack the listing right, as one opened only for attributes does.
    auto listing = reopen(folder, FILE_LIST_DIRECTORY);
    if (!listing) return fail(listing.error());
    return list_open_folder(listing->get());
}

}  // namespace toravine::win
