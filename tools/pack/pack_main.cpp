// toravine-pack (toravine-pack.exe on Windows): writes the distributed Toravine.exe from the payload-less
// launcher and an app folder, and inspects or verifies a finished one.
// Exit codes: 0 done (packed, inspected, verified), 1 refused, failed or a
// fault found, 2 usage.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "json_report.h"
#include "pack_main.h"
#include "packer.h"
#include "packer_detail.h"
#include "progress.h"
#include "terminal.h"

namespace {

using toravine::pack::detail::utf8_path;

constexpr const char* usage_text =
    "usage: toravine-pack --launcher <Toravine.exe> --out <file.exe> [--version X.Y.Z] <app-folder>\n"
    "       toravine-pack inspect [--json] <Toravine.exe>\n"
    "       toravine-pack verify [--json] <Toravine.exe>\n"
    "\n"
    "Writes the finished executable <file.exe>: the given launcher, built\n"
    "without a payload, with one section appended that carries the payload of\n"
    "<app-folder>'s files plus the launcher itself as Toravine.exe (so\n"
    "<app-folder> must not hold a Toravine.exe). The version is the launcher's\n"
    "file version; --version, if given, must equal it. The checksum is\n"
    "recomputed; sign the result afterwards, never before. The file is written\n"
    "beside <file.exe>, read back and checked, then renamed over it. --out\n"
    "names a file: an existing folder is refused.\n"
    "\n"
    "The stream is written in independent pieces of 384 KiB of the files'\n"
    "bytes, compressed on up to 8 threads; the section carries their table\n"
    "(format 2) when the launcher's formats marker says it reads format 2. A\n"
    "launcher without the marker (from an earlier release) reads format 1\n"
    "only: it gets the same stream without the table.\n"
    "\n"
    "inspect prints what an executable carries: the version, the payload\n"
    "format, the formats its launcher reads, each file with its size and\n"
    "SHA-256, the stream size and whether the stream matches its digest (exit\n"
    "1 if not, or if the payload section or its piece table is malformed), then\n"
    "the pieces: offset, compressed and inflated size of each. An executable\n"
    "without the section \"carries no payload\" (exit 0); the formats its\n"
    "launcher reads follow.\n"
    "\n"
    "verify checks an executable as the launcher does: the payload section,\n"
    "the manifest, the stream's digest, and every file inflated (never to\n"
    "disk) against its size and digest, and that the stream ends right after\n"
    "the last file; and that each piece of the table inflates on its own to\n"
    "its size. Exit 0 when all is well; otherwise exit 1 and the first fault,\n"
    "naming the file or piece to blame.\n"
    "\n"
    "With --json, inspect and verify print one JSON document instead (the\n"
    "schema is in the README), with the same exit codes.\n"
    "\n"
    "The app folder is refused, and nothing is written, if it holds a link,\n"
    "device, FIFO, socket or other special file, a name the manifest cannot\n"
    "carry, a reserved name, or lacks a required file (toravine_app.exe,\n"
    "toravine_engine.dll, flutter_windows.dll, data/app.so, data/icudtl.dat;\n"
    "Toravine.exe is the launcher).\n"
    "The same inputs always give byte-identical output, wherever it is written.\n"
    "\n"
    "When the error stream is a terminal, packing and verify show one progress\n"
    "line there (files, bytes, rate, time left), blanked before the result.\n"
    "\n"
    "  --help  show this text\n";

// The precision in %.*s is needed because a string_view need not end in a null byte, and it has to
// be an int. The returned 2 is the exit code for usage mistakes, which pack_main passes on
// unchanged.
int usage_error(std::string_view message) {
    std::fprintf(stderr, "toravine-pack: %.*s\n\n%s", static_cast<int>(message.size()), message.data(), usage_text);
    return 2;
}

// The progress line of one packing or verification, on stderr when it is a
// terminal; it is blanked when the run ends, before the result is printed.
toravine::pack::ProgressLine terminal_progress() {
    // The first argument says whether stderr is a terminal; the second is the sink that receives
    // the text to show.
    return toravine::pack::ProgressLine(toravine::pack::stderr_is_terminal(), [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        // Flushed at once so that a line without a line break appears even where stderr is
        // buffered.
        std::fflush(stderr);
    });
}

int failed(const toravine::Error& error) {
    std::fprintf(stderr, "toravine-pack: %s\n", error.message.c_str());
    return 1;
}

// Which payload formats the executable's launcher reads, from its marker.
void print_formats_read(const toravine::pack::Inspection& inspection) {
    std::string list;
    // formats_read is a bit set in which bit f stands for format f. The value 6 has bits 1 and 2
    // set and prints as "1, 2".
    for (unsigned f = 0; f < 32; ++f) {
        if ((inspection.formats_read >> f & 1u) == 0) continue;
        list += list.empty() ? "" : ", ";
        list += std::to_string(f);
    }
    // The list comes from formats_read in both cases; the marker only changes the wording, so a
    // reader can tell a declared set from an assumed one.
    if (inspection.has_formats_marker)
        std::printf("launcher reads payload formats %s\n", list.c_str());
    else
        std::printf("launcher reads payload format %s (it has no formats marker)\n", list.c_str());
}

// Prints the plain-text inspection. A digest mismatch does not cut the output short: everything is
// still listed, and only the summary line and the exit code show it.
int inspect(const char* exe) {
    const auto inspection = toravine::pack::inspect_exe(utf8_path(exe));
    if (!inspection) return failed(inspection.error());
    // Carrying no payload is a valid answer and not a failure, hence the 0. The launcher's formats
    // are still worth printing, as they are known without a payload.
    if (!inspection->carries_payload) {
        std::printf("%s carries no payload\n", exe);
        print_formats_read(*inspection);
        return 0;
    }
    std::printf("version %s\n", inspection->version.c_str());
    std::printf("payload format %u\n", static_cast<unsigned>(inspection->format));
    print_formats_read(*inspection);
    for (const auto& entry : inspection->entries) {
        // The size is padded to twelve columns so that paths line up. The cast matches %llu on
        // platforms where the 64-bit type is unsigned long. The temporary string from hex_lower
        // lives until the call ends, which keeps its c_str() valid.
        std::printf("%s %12llu %s\n", toravine::hex_lower(entry.digest).c_str(),
                    static_cast<unsigned long long>(entry.size), entry.path.c_str());
    }
    std::printf("%zu files, stream %llu bytes, digest %s\n", inspection->entries.size(),
                static_cast<unsigned long long>(inspection->stream_bytes),
                inspection->digest_matches ? "matches" : "DOES NOT MATCH");
    if (!inspection->pieces.empty()) {
        std::printf("pieces: %zu (offset in the stream, compressed bytes, inflated bytes)\n",
                    inspection->pieces.size());
        for (std::size_t i = 0; i < inspection->pieces.size(); ++i) {
            const auto& piece = inspection->pieces[i];
            // Pieces are numbered from 1 here, while the JSON report gives them by position in the
            // array without a number.
            std::printf("piece %zu at %llu: %llu -> %llu\n", i + 1, static_cast<unsigned long long>(piece.offset),
                        static_cast<unsigned long long>(piece.length), static_cast<unsigned long long>(piece.inflated));
        }
    }
    return inspection->digest_matches ? 0 : 1;
}

// Success and failure both print a document on stdout, so a script reads one stream and finds the
// error inside it.
int inspect_json(const char* exe) {
    const auto inspection = toravine::pack::inspect_exe(utf8_path(exe));
    std::fputs(toravine::pack::inspection_json(exe, inspection).c_str(), stdout);
    // && and || bind tighter than ?:, so the whole condition picks the code. A failed inspection
    // gives 1, an executable without a payload gives 0 whatever digest_matches holds, and a
    // payload gives 0 only if its digest matches.
    return inspection && (!inspection->carries_payload || inspection->digest_matches) ? 0 : 1;
}

int verify_json(const char* exe) {
    // The lambda ends the progress line's life as soon as verify_exe returns, so the terminal line
    // is gone before the document is printed. Holding `line` in the function itself would keep it
    // until after the output.
    const auto verified = [&] {
        auto line = terminal_progress();
        return toravine::pack::verify_exe(utf8_path(exe), line.progress());
    }();
    // verify_exe gives back only a status, so a second pass over the file supplies the carried
    // fields, also when verification failed. The exit code ignores this pass.
    const auto inspection = toravine::pack::inspect_exe(utf8_path(exe));
    std::fputs(toravine::pack::verification_json(exe, inspection, verified).c_str(), stdout);
    return verified ? 0 : 1;
}

int verify(const char* exe) {
    const auto verified = [&] {
        auto line = terminal_progress();
        return toravine::pack::verify_exe(utf8_path(exe), line.progress());
    }();
    // A fault goes to stderr in text mode and leaves stdout empty, unlike verify_json, which
    // reports it on stdout.
    if (!verified) return failed(verified.error());
    std::printf("%s: payload verified\n", exe);
    return 0;
}

}  // namespace

// Picks one of two grammars by the first argument and returns the process's exit code. Parsing
// finishes before any file is touched, so a usage mistake never leaves output behind.
int toravine::pack::pack_main(int argc, char** argv) {
    // The words count only in first place. An app folder named inspect can still be packed if an
    // option comes before it, or if it is written as ./inspect.
    if (argc >= 2 && (std::string_view(argv[1]) == "inspect" || std::string_view(argv[1]) == "verify")) {
        const bool is_inspect = std::string_view(argv[1]) == "inspect";
        bool json = false;
        const char* exe = nullptr;
        // --json may stand before or after the executable.
        for (int i = 2; i < argc; ++i) {
            if (std::string_view(argv[i]) == "--json") {
                if (json) return usage_error("--json given twice");
                json = true;
            } else if (exe == nullptr) {
                exe = argv[i];
            } else {
                return usage_error(std::string(argv[1]) + " takes exactly one executable");
            }
        }
        if (exe == nullptr) return usage_error(std::string(argv[1]) + " takes exactly one executable");
        if (json) return is_inspect ? inspect_json(exe) : verify_json(exe);
        return is_inspect ? inspect(exe) : verify(exe);
    }
    // An optional tells an option that was not given from one given with an empty value; that
    // serves the checks for duplicates and for required arguments. An absent version is handed to
    // pack_exe as absent.
    std::optional<std::string> version;
    std::optional<std::string> out;
    std::optional<std::string> launcher;
    std::optional<std::string> app;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Help is answered as soon as it is reached, before the required options are checked. A
        // mistake further left still wins: an unknown option followed by --help returns 2.
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (arg == "--version" || arg == "--out" || arg == "--launcher") {
            // Keeps the ++i below inside argv.
            if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
            // A reference, so that the assignment below sets the chosen variable itself. The
            // condition above leaves only --launcher for the last branch.
            auto& slot = arg == "--version" ? version : arg == "--out" ? out : launcher;
            if (slot) return usage_error(std::string(arg) + " given twice");
            // Stepping over the value keeps it from being parsed as an argument, so a value may
            // begin with a dash.
            slot = argv[++i];
        } else if (arg.starts_with("-") && arg != "-") {
            return usage_error("unknown option " + std::string(arg));
        } else {
            if (app) return usage_error("only one app folder can be packed");
            app = std::string(arg);
        }
    }
    if (!out) return usage_error("--out is required");
    if (!app) return usage_error("the app folder is required");
    if (!launcher) return usage_error("--launcher is required");
    // As in verify, the lambda ends the progress line before the result or the error is printed.
    const auto packed = [&] {
        auto line = terminal_progress();
        // The fields are filled by position: launcher, version, app folder, output. Three of them
        // are paths, so swapping two would still compile.
        return toravine::pack::pack_exe({utf8_path(*launcher), version, utf8_path(*app), utf8_path(*out)},
                                        line.progress());
    }();
    if (!packed) return failed(packed.error());
    std::printf(
        "toravine-pack: version %s, %zu entries, %llu input bytes, %llu stream bytes, payload format %u -> %s\n",
        packed->version.c_str(), packed->entries, static_cast<unsigned long long>(packed->input_bytes),
        static_cast<unsigned long long>(packed->stream_bytes), static_cast<unsigned>(packed->format),
        packed->out_file.string().c_str());
    return 0;
}
