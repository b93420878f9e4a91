// Test helper: makes the objects an app folder may hold that the packer
// refuses and that only Win32 can make, the way Windows makes them.
//
//   make_entry.exe junction <link> <target folder>   a mount point (FSCTL_SET_REPARSE_POINT)
//   make_entry.exe symlink <link> <target file>      CreateSymbolicLinkW
//   make_entry.exe stream <file> <name>              a named data stream of the file, written
//   make_entry.exe bad-name <folder>                 <folder>\x<U+D800>.dll, an unpaired surrogate
//
// Ends with 0 when the object is there as asked (a link reads back as a
// reparse point, a stream is listed among the file's streams); otherwise
// prints the step and the system's error and ends with 1; 2 for wrong
// arguments.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "win/handles.h"
#include "win/windows_api.h"

#include <winioctl.h>

namespace {

int failed(const char* step) {
    std::fprintf(stderr, "make_entry: %s failed with %lu\n", step, ::GetLastError());
    return 1;
}

// The link reads back as a reparse point through a handle to itself.
int check_reparse_point(const wchar_t* link) {
    const toravine::win::UniqueFile object(::CreateFileW(link, FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                                         nullptr));
    if (!object) return failed("opening the link");
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(object.get(), FileAttributeTagInfo, &tag, sizeof tag))
        return failed("reading the link's attributes");
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        std::fprintf(stderr, "make_entry: the link reads back as attributes 0x%lx, no reparse point\n",
                     tag.FileAttributes);
        return 1;
    }
    return 0;
}

int junction(const wchar_t* link, const wchar_t* target) {
    if (!::CreateDirectoryW(link, nullptr)) return failed("CreateDirectoryW");
    const toravine::win::UniqueFile folder(::CreateFileW(link, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                                         nullptr));
    if (!folder) return failed("opening the new folder");
    // The mount-point record: the NT path to substitute, then the path to print.
    const std::wstring substitute = std::wstring(L"\\??\\") + target;
    const std::wstring print = target;
    const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<unsigned char> record(8 + 8 + names);
    auto put16 = [&](std::size_t at, std::size_t value) {
        const auto v = static_cast<WORD>(value);
        std::memcpy(record.data() + at, &v, sizeof v);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(record.data(), &tag, sizeof tag);
    put16(4, 8 + names);
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(record.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(record.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    if (!::DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, record.data(), static_cast<DWORD>(record.size()),
                           nullptr, 0, &returned, nullptr))
        return failed("FSCTL_SET_REPARSE_POINT");
    return check_reparse_point(link);
}

int symlink(const wchar_t* link, const wchar_t* target) {
    if (!::CreateSymbolicLinkW(link, target, SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        return failed("CreateSymbolicLinkW");
    return check_reparse_point(link);
}

int stream(const wchar_t* file, const wchar_t* name) {
    const std::wstring full = std::wstring(file) + L":" + name;
    {
        const toravine::win::UniqueFile writer(
            ::CreateFileW(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!writer) return failed("creating the stream");
        DWORD written = 0;
        if (!::WriteFile(writer.get(), "extra", 5, &written, nullptr)) return failed("writing the stream");
    }
    // A file system without streams may have taken the whole text as a name.
    const toravine::win::UniqueFile base(
        ::CreateFileW(file, FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!base) return failed("opening the file");
    std::vector<std::uint64_t> storage(8192);
    if (!::GetFileInformationByHandleEx(base.get(), FileStreamInfo, storage.data(),
                                        static_cast<DWORD>(storage.size() * sizeof(std::uint64_t))))
        return failed("listing the file's streams");
    const std::wstring wanted = L":" + std::wstring(name) + L":$DATA";
    const auto* bytes = reinterpret_cast<const unsigned char*>(storage.data());
    for (std::size_t at = 0;;) {
        const auto* info = reinterpret_cast<const FILE_STREAM_INFO*>(bytes + at);
        if (std::wstring(info->StreamName, info->StreamNameLength / sizeof(wchar_t)) == wanted) return 0;
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
    }
    std::fprintf(stderr, "make_entry: the stream is not among the file's streams\n");
    return 1;
}

int bad_name(const wchar_t* folder) {
    std::wstring name = std::wstring(folder) + L"\\x";
    name += static_cast<wchar_t>(0xD800);
    name += L".dll";
    const toravine::win::UniqueFile file(
        ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return failed("creating the file");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && std::wcscmp(argv[1], L"junction") == 0) return junction(argv[2], argv[3]);
    if (argc == 4 && std::wcscmp(argv[1], L"symlink") == 0) return symlink(argv[2], argv[3]);
    if (argc == 4 && std::wcscmp(argv[1], L"stream") == 0) return stream(argv[2], argv[3]);
    if (argc == 3 && std::wcscmp(argv[1], L"bad-name") == 0) return bad_name(argv[2]);
    return 2;
}
