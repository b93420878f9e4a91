// Test helper: behaves as a real-time scanner, indexer or backup agent does.
//
//   scanner.exe <ready marker> <stop marker> <count file> <status file> <folder>...
//
// Watches the folders (and everything below them) and opens every file that
// appears or changes for reading with no sharing at all, holds it for about
// half a second, and closes it: while it is held nobody else can open,
// delete or rename it. Looks every 20 ms. Creates the ready marker after its
// first look, stops once the stop marker exists, and then writes the number
// of files it held into the count file. After every look it rewrites the
// status file as "<looks> <files held or waiting> <files held so far>", so
// that a test can tell when everything it changed has been scanned and let
// go, and how many files a step of its own met held. Ends with 0; 2 for
// wrong arguments, 3 when the ready marker or the count file cannot be
// written.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "win/handles.h"
#include "win/windows_api.h"

namespace {

struct Seen {
    ULONGLONG size = 0;
    ULONGLONG written = 0;
};

struct Held {
    toravine::win::UniqueFile file;
    ULONGLONG until = 0;
};

constexpr ULONGLONG hold_ms = 500;

bool exists(const wchar_t* path) {
    return ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// Every plain file below folder, with its size and last write time.
void look(const std::wstring& folder, std::map<std::wstring, Seen>& found) {
    WIN32_FIND_DATAW data{};
    const HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + name;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            look(path, found);
            continue;
        }
        Seen seen;
        seen.size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        seen.written =
            (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
        found[path] = seen;
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
}

// Written whole in one call; a reader that meets it empty or cut reads again.
void write_status(const wchar_t* path, unsigned long looks, std::size_t busy, unsigned long total) {
    char text[96];
    const int length = std::snprintf(text, sizeof(text), "%lu %zu %lu\n", looks, busy, total);
    const toravine::win::UniqueFile file(::CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                       nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file || length <= 0) return;
    DWORD written = 0;
    (void)::WriteFile(file.get(), text, static_cast<DWORD>(length), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 6) return 2;
    const wchar_t* ready = argv[1];
    const wchar_t* stop = argv[2];
    const wchar_t* count_file = argv[3];
    const wchar_t* status_file = argv[4];
    std::vector<std::wstring> folders(argv + 5, argv + argc);

    std::map<std::wstring, Seen> known;
    for (const auto& folder : folders) look(folder, known);
    {
        const toravine::win::UniqueFile marker(
            ::CreateFileW(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!marker) return 3;
    }

    std::vector<Held> held;
    // A file that could not be opened yet (its writer still has it) is
    // tried again at the next look.
    std::map<std::wstring, Seen> pending;
    unsigned long total = 0;
    unsigned long looks = 0;
    while (!exists(stop)) {
        const ULONGLONG now = ::GetTickCount64();
        std::erase_if(held, [&](const Held& h) { return h.until <= now; });

        std::map<std::wstring, Seen> found;
        for (const auto& folder : folders) look(folder, found);
        for (const auto& [path, seen] : found) {
            const auto before = known.find(path);
            if (before == known.end() || before->second.size != seen.size || before->second.written != seen.written) {
                pending[path] = seen;
            }
        }
        known = std::move(found);
        for (auto it = pending.begin(); it != pending.end();) {
            toravine::win::UniqueFile file(::CreateFileW(it->first.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                                         FILE_ATTRIBUTE_NORMAL, nullptr));
            const DWORD error = file ? ERROR_SUCCESS : ::GetLastError();
            if (file) {
                held.push_back(Held{std::move(file), now + hold_ms});
                ++total;
            }
            // Held now, or gone: done with it. In use by its writer: later.
            if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        write_status(status_file, ++looks, held.size() + pending.size(), total);
        ::Sleep(20);
    }
    held.clear();

    FILE* out = ::_wfopen(count_file, L"w");
    if (out == nullptr) return 3;
    std::fprintf(out, "%lu\n", total);
    std::fclose(out);
    return 0;
}
