// toravine-pack.exe's entry point: the arguments arrive as UTF-16 and go on as
// UTF-8, so any path a Windows command line can carry reaches the packer;
// what it prints is UTF-8, with the same line ends as the host packer's.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pack_main.h"
#include "win/wide.h"
#include "win/windows_api.h"

int wmain(int argc, wchar_t** argv) {
    ::SetConsoleOutputCP(CP_UTF8);
    (void)::_setmode(::_fileno(stdout), _O_BINARY);
    (void)::_setmode(::_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.push_back(toravine::win::from_wide(argv[i]));
    std::vector<char*> pointers;
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    return toravine::pack::pack_main(argc, pointers.data());
}
