// Writes the small payload-less launcher of version 0.4.0 that the packer's
// host tests pack (a PE image with a version resource, no code to run), so
// that tests of the toravine-pack program need no Windows build.
#include <cstdio>
#include <fstream>

#include "pe_image_writer.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_test_launcher FILE\n");
        return 2;
    }
    const auto bytes = toravine::test::linked_exe(0x00000004, 0x00000000).build();
    std::ofstream out(argv[1], std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
