// Test helper: keeps a file in use the way a process that loaded a DLL keeps
// it: open for reading with read and delete sharing, and mapped into memory.
// Such a file cannot be deleted, but it can be renamed.
//
//   hold_file.exe <file> <ready marker> <release marker>
// Creates the ready marker once the file is mapped, then waits until the
// release marker exists. Ends with 0, or 2 when the file cannot be held.
#include "win/handles.h"
#include "win/windows_api.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 2;
    const toravine::win::UniqueFile held(::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!held) return 2;
    const toravine::win::UniqueHandle mapping(::CreateFileMappingW(held.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping) return 2;
    const void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) return 2;
    int result = 2;
    {
        const toravine::win::UniqueFile ready(::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                            FILE_ATTRIBUTE_NORMAL, nullptr));
        if (ready) result = 0;
    }
    if (result == 0) {
        while (::GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES) ::Sleep(50);
    }
    ::UnmapViewOfFile(view);
    return result;
}
