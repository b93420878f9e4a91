// Prints the file version read from an executable's bytes as
// "major.minor.patch" (exit 0); "no version" or the reader's message goes to
// stderr (exit 1); an unreadable file gives exit 2.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "payload/pe_version.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pe_version_cli FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto version = toravine::read_exe_version(bytes);
    if (!version) {
        std::fprintf(stderr, "%s\n", version.error().c_str());
        return 1;
    }
    if (!*version) {
        std::fprintf(stderr, "no version\n");
        return 1;
    }
    std::printf("%s\n", (*version)->text().c_str());
    return 0;
}
