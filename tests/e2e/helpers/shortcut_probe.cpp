// Test helper: reads a shell link back through IShellLinkW and prints its
// target, working folder and arguments, one per line, as UTF-8.
//
//   shortcut_probe.exe <file.lnk>
// Ends with 0 when the link was read, else with 2.
#include <string>

#include "win/com.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace {

void print_line(const wchar_t* text) {
    std::string line = toravine::win::from_wide(text) + "\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

int probe(const wchar_t* path) {
    IShellLinkW* link = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&link)))) {
        return 2;
    }
    int result = 2;
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        wchar_t target[2048] = {};
        wchar_t folder[2048] = {};
        wchar_t arguments[2048] = {};
        if (SUCCEEDED(file->Load(path, STGM_READ)) && SUCCEEDED(link->GetPath(target, 2048, nullptr, SLGP_RAWPATH)) &&
            SUCCEEDED(link->GetWorkingDirectory(folder, 2048)) && SUCCEEDED(link->GetArguments(arguments, 2048))) {
            print_line(target);
            print_line(folder);
            print_line(arguments);
            result = 0;
        }
        file->Release();
    }
    link->Release();
    return result;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    return probe(argv[1]);
}
