// toravine-pack: packs an app folder into the payload the distributed
// Toravine.exe carries. Exit codes: 0 packed, 1 refused or failed, 2 usage.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "packer.h"

namespace {

constexpr const char* usage_text =
    "usage: toravine-pack --version X.Y.Z --out <dir> <app-folder>\n"
    "\n"
    "Packs every regular file of <app-folder> (its sub-folders included) into\n"
    "the payload that the distributed Toravine.exe carries, and writes to <dir>:\n"
    "  manifest.txt    the install manifest: version X.Y.Z, and per file its\n"
    "                  SHA-256, size and '/'-separated path, sorted by path bytes\n"
    "  stream.deflate  the files concatenated in manifest order, as one raw\n"
    "                  DEFLATE stream\n"
    "  digest.bin      the SHA-256 of stream.deflate (32 bytes)\n"
    "  payload.S       GNU assembly (x86_64 MinGW) placing the three in .rdata;\n"
    "                  assemble it with -I <dir> so that it finds them\n"
    "\n"
    "The folder is refused, and nothing is written, if it holds a link, device,\n"
    "FIFO, socket or other special file, a name the manifest cannot carry, a\n"
    "reserved name, or lacks a required file (Toravine.exe, toravine_app.exe,\n"
    "toravine_engine.dll, flutter_windows.dll, data/app.so, data/icudtl.dat).\n"
    "The same folder and version always give byte-identical output, whatever\n"
    "<dir> is.\n"
    "\n"
    "  --help  show this text\n";

int usage_error(std::string_view message) {
    std::fprintf(stderr, "toravine-pack: %.*s\n\n%s", static_cast<int>(message.size()), message.data(), usage_text);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> version;
    std::optional<std::string> out;
    std::optional<std::string> app;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (arg == "--version" || arg == "--out") {
            if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
            auto& slot = arg == "--version" ? version : out;
            if (slot) return usage_error(std::string(arg) + " given twice");
            slot = argv[++i];
        } else if (arg.starts_with("-") && arg != "-") {
            return usage_error("unknown option " + std::string(arg));
        } else {
            if (app) return usage_error("only one app folder can be packed");
            app = std::string(arg);
        }
    }
    if (!version) return usage_error("--version is required");
    if (!out) return usage_error("--out is required");
    if (!app) return usage_error("the app folder is required");

    const auto packed = toravine::pack::pack({*version, *app, *out});
    if (!packed) {
        std::fprintf(stderr, "toravine-pack: %s\n", packed.error().message.c_str());
        return 1;
    }
    std::printf("toravine-pack: %zu entries, %llu input bytes, %llu stream bytes -> %s\n", packed->entries,
                static_cast<unsigned long long>(packed->input_bytes),
                static_cast<unsigned long long>(packed->stream_bytes), packed->out_dir.c_str());
    return 0;
}
