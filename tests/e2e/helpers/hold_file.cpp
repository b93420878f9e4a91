// Test helper: keeps a file of another program in use until told to let go.
//
//   hold_file.exe mapped|locked <file> <ready marker> <release marker>
//
// mapped: as a process that loaded a DLL keeps it: open for reading with
//         read and delete sharing, and mapped into memory. Such a file
//         cannot be deleted, but it can be renamed.
// locked: open for reading without delete sharing: it can be neither
//         deleted nor renamed.
// Creates the ready marker once the file is held, then waits until the
// release marker exists. Ends with 0; 2 for wrong arguments, 3 to 5 when
// the file cannot be opened, mapped or viewed.
#include <cwchar>

#include "win/handles.h"
#include "win/windows_api.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) return 2;
    const bool mapped = std::wcscmp(argv[1], L"mapped") == 0;
    if (!mapped && std::wcscmp(argv[1], L"locked") != 0) return 2;
    const DWORD sharing = mapped ? FILE_SHARE_READ | FILE_SHARE_DELETE : FILE_SHARE_READ;
    const toravine::win::UniqueFile held(
        ::CreateFileW(argv[2], GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!held) return 3;
    toravine::win::UniqueHandle mapping;
    const void* view = nullptr;
    if (mapped) {
        mapping.reset(::CreateFileMappingW(held.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
        if (!mapping) return 4;
        view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
        if (view == nullptr) return 5;
    }
    int result = 2;
    {
        const toravine::win::UniqueFile ready(
            ::CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (ready) result = 0;
    }
    if (result == 0) {
        while (::GetFileAttributesW(argv[4]) == INVALID_FILE_ATTRIBUTES) ::Sleep(50);
    }
    if (view != nullptr) ::UnmapViewOfFile(view);
    return result;
}
