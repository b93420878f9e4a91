// Measures install_machine on the host: the 44 MB reference app installed
// into a real Program Files folder with PosixFsOps and the in-memory
// MemoryMachine, fresh and over a trusted installation (the swap and the
// removal of the old folder). Prints its figures; never fails on one.
//
//   machine_bench [--reps N] [--work DIR]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "machine/machine_install.h"
#include "memory_machine.h"
#include "posix/fsops.h"
#include "reference_app.h"
#include "timing.h"

namespace toravine::bench {
namespace {

struct Options {
    int reps = 5;
    std::string work = "/tmp";
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reps" && i + 1 < argc) {
            options.reps = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--work" && i + 1 < argc) {
            options.work = argv[++i];
        } else {
            die("usage: machine_bench [--reps N] [--work DIR]");
        }
    }
    return options;
}

// One install into program_files; ends the process unless it installed.
double timed_install(const ReferenceApp& app, const std::string& program_files, const std::string& programs) {
    const MemoryMachine machine(program_files, programs, app.manifest.version);
    const PosixFsOps fs;
    const EmbeddedPayload payload = app.payload();
    const ProtectedFolderCheck trusted = [](std::string_view) { return true; };
    ResultCode code = code::internal;
    const double seconds = time_of([&] { code = install_machine(machine, fs, &payload, trusted); });
    if (code != code::success) die("install_machine ended with " + std::to_string(code));
    if (!machine.entry() || machine.rule_count() != 2 || !machine.has_shortcut()) {
        die("install_machine did not register the installation");
    }
    return seconds;
}

int run(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const ReferenceApp app = make_reference_app(1.0);
    Samples fresh;
    Samples over_trusted;
    for (int i = 0; i < options.reps; ++i) {
        const std::string root = make_temp_folder(options.work);
        const std::string program_files = root + "/Program Files";
        const std::string programs = root + "/Programs";
        make_folders(program_files);
        make_folders(programs);
        fresh.add(timed_install(app, program_files, programs));
        over_trusted.add(timed_install(app, program_files, programs));
        // The swap left the new installation alone: no old or staging folder.
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(program_files)) {
            names.push_back(item.path().filename().string());
        }
        if (names != std::vector<std::string>{"Toravine"}) die("the re-install left more than the installation");
        remove_everything(root);
    }
    std::printf("reference app: %zu files, %.1f MB, stream %.1f MB\n", app.files.size(),
                static_cast<double>(app.total_size) / 1e6, static_cast<double>(app.stream.size()) / 1e6);
    std::printf("install_machine, fresh: %.1f ms [median %.1f] (%d runs)\n", fresh.ms(), fresh.median_ms(),
                fresh.count());
    std::printf("install_machine over a trusted installation: %.1f ms [median %.1f] (%d runs)\n", over_trusted.ms(),
                over_trusted.median_ms(), over_trusted.count());
    return 0;
}

}  // namespace
}  // namespace toravine::bench

int main(int argc, char** argv) {
    return toravine::bench::run(argc, argv);
}
