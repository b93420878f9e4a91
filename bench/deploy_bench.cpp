// Benchmark of the per-user deployment: deploy_portable on real files with
// the host FsOps, against the least work the same result needs. Prints the
// figures as ratios measured in one run, each time the best of several runs;
// the figures are reported, never asserted.
//
//   deploy_bench [--reps N] [--max-reps M] [--scale S] [--work DIR] [--no-breakdown] [--keep] [--shapes-only]
//   deploy_bench --prepare DIR [--scale S]     write a payload for --child
//   deploy_bench --child MODE INPUT LOCALAPPDATA   (see child_mode.h)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "fs/checked_copy.h"
#include "child_mode.h"
#include "files.h"
#include "payload/extract.h"
#include "payload/files_check.h"
#include "payload/folder_match.h"
#include "payload/payload.h"
#include "payload/piece_inflate.h"
#include "piece_stream.h"
#include "user/portable.h"
#include "posix/fsops.h"
#include "process.h"
#include "reference_app.h"
#include "base/sha256.h"
#include "payload/stream_copy.h"
#include "timed_fsops.h"
#include "timing.h"

namespace toravine::bench {

namespace {

// Times deploy_portable on cold and warm starts next to simpler work on the same bytes, and prints
// ratios of the best times. run_main builds the apps in memory, packs their streams in pieces and
// hands them to Bench, whose run() writes the payload folders, leaves warm folders with recorded
// identities, and then collects times in interleaved rounds. Memory figures come from running this
// program again with --child on those payload folders, so the folders have to exist first. The
// Samples members are shared: print_breakdown adds to them, so it runs before print_figures reads
// them. A failed check ends the run through die.
constexpr double mib = 1024.0 * 1024.0;

// Filled by run_main and then only read. work_root has no default here because it depends on
// TMPDIR, and a max_reps of 0 is replaced by a real limit before Bench sees it.
struct Options {
    int reps = 7;      // rounds at least
    int max_reps = 0;  // and at most (0: four times reps)
    // Above 0 and at most 1; run_main rejects other values before an app is generated.
    double scale = 1.0;
    std::string work_root;
    bool breakdown = true;
    bool keep = false;
    bool shapes_only = false;  // only the two shapes side by side
};

// Passed as the last argument of every deploy_portable call here. It answers true whatever string
// it gets, so this question neither stops a run nor adds work to a timing.
bool always_trusted(std::string_view) {
    return true;
}

// The piece table the benchmark's own packer wrote.
PieceTable table_of(const PiecedStream& pieced) {
    // The table is read against the stream's size and the total, so a table that does not fit its
    // stream ends the benchmark here instead of giving a wrong thread count in the printed memory
    // targets.
    auto table = read_piece_table(pieced.table, pieced.stream.size(), pieced.total);
    if (!table) die("the benchmark's piece table: " + table.error().message);
    return *table;
}

// ---------------------------------------------------------------- baselines

// Reads and hashes the deployed files with one reused buffer: the least a
// reuse check can do.
bool hash_files_from_disk(const std::string& folder, const InstallManifest& manifest,
                          std::vector<std::uint8_t>& buffer) {
    // A mismatch is remembered, not returned at once, so the remaining files are still read and
    // fed to a hasher and the time covers the whole folder.
    bool all_match = true;
    for (const ManifestEntry& entry : manifest.entries) {
        const std::string path = folder + "/" + entry.path;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) die("cannot open " + path);
        Sha256 hasher;
        // Short reads are fine, since just the bytes received are hashed. A file of two and a half
        // buffers takes at least four reads: two full ones, the half, and the 0 that ends the
        // loop. The buffer must not be empty, or the first read would return 0 and look like the
        // end of the file.
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0) die("cannot read " + path);
            if (got == 0) break;
            hasher.update({buffer.data(), static_cast<std::size_t>(got)});
        }
        ::close(fd);
        all_match = all_match && hasher.finish() == entry.digest;
    }
    return all_match;
}

// SHA-256 of the compressed stream, then the whole stream inflated through
// the flow's reader into a buffer of the flow's size; with hash_files, also
// each file's SHA-256 over its inflated bytes.
bool inflate_in_memory(const EmbeddedPayload& payload, std::vector<std::uint8_t>& buffer, bool hash_files) {
    // The digest check is part of the time measured by callers, because the deploy pays for it
    // too. A payload that fails it is not inflated at all.
    if (!verify_payload(payload)) return false;
    PayloadReader reader(payload.data);
    bool all_match = true;
    if (!hash_files) {
        for (;;) {
            const auto got = reader.read(buffer);
            if (!got) return false;
            if (*got == 0) break;
        }
        // A read of 0 bytes ends the loop but does not say why; ended() decides whether the stream
        // really came to its end, so a truncated stream gives false.
        return reader.ended();
    }
    // The files lie one after another in a single stream and the reader keeps its position between
    // them, so the entries have to be walked in manifest order.
    for (const ManifestEntry& entry : payload.manifest.entries) {
        Sha256 hasher;
        std::uint64_t remaining = entry.size;
        while (remaining > 0) {
            // Capped at what is left of this file, so that no byte of the next one gets into its
            // hash. With a 1 MiB buffer, a 2.5 MiB file asks for 1, 1 and 0.5 MiB. An entry of
            // size 0 skips the loop and is compared with the digest of no bytes.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
            const auto got = reader.read({buffer.data(), want});
            // Reading 0 bytes while some of the file remains means the stream is shorter than the
            // manifest says. Without this test the loop would not end, as remaining would stop
            // falling.
            if (!got || *got == 0) return false;
            hasher.update({buffer.data(), *got});
            remaining -= *got;
        }
        all_match = all_match && hasher.finish() == entry.digest;
    }
    return all_match;
}

// SHA-256 of the uncompressed files without disk or inflating, which gives the breakdown its pure
// hashing speed. files[i] and manifest.entries[i] have to describe the same file, since they are
// paired by index.
bool hash_in_memory(const ReferenceApp& app) {
    bool all_match = true;
    for (std::size_t i = 0; i < app.files.size(); ++i) {
        Sha256 hasher;
        const auto& bytes = app.files[i].bytes;
        // Hashes in slices of the flow's buffer size, the last one cut to what remains: with
        // slices of 4 bytes, 10 bytes go in as 4, 4 and 2. An empty file makes no update, and its
        // digest is that of no bytes.
        for (std::size_t at = 0; at < bytes.size(); at += copy_buffer_size) {
            hasher.update({bytes.data() + at, std::min(copy_buffer_size, bytes.size() - at)});
        }
        all_match = all_match && hasher.finish() == app.manifest.entries[i].digest;
    }
    return all_match;
}

// --------------------------------------------------------------- the runs

class Bench {
public:
    // The payloads are made here from the apps' streams, so app.pieced, app.pieced_large and
    // many.pieced must be packed before a Bench is constructed; run_main does it in that order.
    // The many-file app has just its pieced payload here, because the two shapes are compared in
    // the packer's form.
    Bench(const Options& options, const ReferenceApp& app, const ReferenceApp& many, std::string work)
        : options_(options),
          app_(app),
          many_(many),
          payload_(app.payload()),
          pieced_payload_(app.pieced_payload()),
          many_payload_(many.pieced_payload()),
          pieced_large_payload_(app.pieced_large_payload()),
          work_(std::move(work)),
          buffer_(copy_buffer_size) {}

    void run();

private:
    // The folder a deploy is expected to return, once posix_path has converted the result. The
    // version comes from app_, so code that handles either app builds the path from the payload's
    // own manifest, as warm_deploy does.
    std::string version_folder(const std::string& local_app_data) const {
        return local_app_data + "/Toravine/app/" + app_.manifest.version.text();
    }

    // One cold start into a new, empty LocalAppData on a disk with nothing
    // else waiting to be written; the folder is removed afterwards.
    double cold_deploy(const FsOps& fs, const std::string& name) { return cold_deploy(fs, name, payload_); }
    double cold_deploy(const FsOps& fs, const std::string& name, const EmbeddedPayload& payload) {
        const std::string local_app_data = work_ + "/" + name;
        // Making the folder, syncing, checking the result and removing the folder all stay outside
        // the timed call. The removal at the end also lets the next round use the same name and
        // again start from nothing.
        make_folders(local_app_data);
        ::sync();
        std::expected<std::string, ResultCode> deployed;
        const double seconds =
            time_of([&] { deployed = deploy_portable(fs, local_app_data, payload, always_trusted); });
        if (!deployed) die("cold deploy_portable failed with code " + std::to_string(deployed.error()));
        // version_folder takes the version from app_, yet many_payload_ passes through here too,
        // so both apps must carry the same version text for this comparison to hold.
        if (posix_path(*deployed) != version_folder(local_app_data)) die("cold deploy_portable returned " + *deployed);
        remove_everything(local_app_data);
        return seconds;
    }

    double unzip_and_flush(const std::string& zip) {
        const std::string folder = work_ + "/unzip";
        make_folders(folder);
        ::sync();
        // The time includes starting the unzip process, and the flush is inside it as well.
        // Leaving the flush out would compare a deploy that waits for the disk with an unzip that
        // does not.
        const double seconds = time_of([&] {
            const auto run = run_child({"unzip", "-q", "-o", zip, "-d", folder});
            if (!run || run->exit_code != 0) die("unzip failed");
            // The same durability the flow pays for: one syncfs of the file
            // system holding the extracted files, as `sync -f FOLDER` does.
            sync_file_system(folder);
        });
        remove_everything(folder);
        return seconds;
    }

    std::string make_zip() {
        const std::string source = work_ + "/source";
        for (const AppFile& file : app_.files) {
            const std::string path = source + "/" + file.path;
            // Cuts the path at its last slash to get the parent: source/a/b.txt needs source/a.
            // The slash is always found, because the path was joined with one just above.
            make_folders(path.substr(0, path.find_last_of('/')));
            write_bytes(path, file.bytes);
        }
        // The shell receives the two paths as $0 and $1 instead of as part of the script text, so
        // spaces or quotes in them need no escaping.
        const std::string zip = work_ + "/app.zip";
        // zip stores paths relative to the current folder: run it in source.
        const auto run = run_child({"sh", "-c", "cd \"$0\" && zip -9 -q -r \"$1\" .", source, zip});
        if (!run || run->exit_code != 0) die("zip failed (is zip installed?)");
        remove_everything(source);
        return zip;
    }

    // The peak resident size of a process does not go down again, so each figure needs a child of
    // its own; measured in this process it would include the generated apps. input names a folder
    // under work_ that write_payload_files has already filled.
    double peak_rss_mib(std::string_view mode, const std::vector<std::string>& env = {},
                        const std::string& input = "input") {
        long best = 0;
        // The peak is nearly deterministic; the smallest of two runs drops a
        // stray page-cache or allocator effect.
        for (int i = 0; i < 2; ++i) {
            const std::string local_app_data = work_ + "/memory";
            make_folders(local_app_data);
            const auto run = run_child(
                {own_executable(), "--child", std::string(mode), work_ + "/" + input, local_app_data}, true, env);
            if (!run || run->exit_code != 0) die("the child run (" + std::string(mode) + ") failed");
            remove_everything(local_app_data);
            // The child prints its peak as a number in KiB. strtol gives 0 for output that does
            // not start with a number, and the next line treats that as a failed run.
            const long kib = std::strtol(run->output.c_str(), nullptr, 10);
            if (kib <= 0) die("the child run did not report its peak");
            // 0 stands for no result yet, which works because values of 0 or less have just been
            // refused. Peaks of 51200 and 51300 KiB give 51200, returned as 50.0 MiB.
            if (best == 0 || kib < best) best = kib;
        }
        return static_cast<double>(best) / 1024.0;
    }

    // The launcher's heap copy of the stream, taken from a mapping of it as
    // from the executable's image; made when a start has to extract.
    double image_copy() {
        // Maps the file anew on each call, so the faults of first touching the mapping are paid
        // inside the timed copy every time, as they would be in a newly started process. Needs the
        // input folder that run() writes.
        const std::string path = work_ + "/input/stream.deflate";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) die("cannot open " + path);
        const std::size_t size = app_.stream.size();
        // The length comes from the stream in memory, which is what was written to this file. The
        // mapping stays valid after the descriptor is closed.
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (mapped == MAP_FAILED) die("cannot map " + path);
        std::unique_ptr<std::uint8_t[]> copy;
        const double seconds = time_of([&] {
            // The allocation is timed along with the copy. The for_overwrite form leaves the bytes
            // unset, so no zero fill is added to the figure.
            copy = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            std::memcpy(copy.get(), mapped, size);
        });
        ::munmap(mapped, size);
        // One byte from the middle is compared after the clock has stopped. It is a cheap check of
        // the result, and it also makes the copy something the program uses.
        if (copy[size / 2] != app_.stream[size / 2]) die("copy differs");
        return seconds;
    }

    // deploy_portable as the launcher runs it: over a lazy copy of the stream
    // mapped as its image constant is, each copied range dropped from memory;
    // or with the copy made at entry, as the launcher did before.
    std::expected<std::string, ResultCode> launcher_start(const std::string& local_app_data, bool copy_at_entry) {
        // A new lazy copy for each start, so made() speaks of this start alone. It is declared
        // before the payload that is built from it and therefore outlives it. image_ has to be
        // mapped by then.
        const LazyStreamCopy copy(image_, drop_mapped_pages);
        // Called for its effect: asking for the bytes makes the copy now, and the result is
        // dropped. The deploy below then finds it already made.
        if (copy_at_entry) (void)copy.bytes();
        const EmbeddedPayload payload{app_.manifest, copy, app_.digest};
        auto result = deploy_portable(fs_, local_app_data, payload, always_trusted);
        // Reusing a folder takes only the manifest and the files on disk, so a start that returned
        // the warm folder must not have touched the stream. Without this check, a copy creeping
        // into the warm path would show only as a slower figure. Starts that copy at entry are
        // exempt, as their copy is intended.
        if (!copy_at_entry && copy.made() && result && posix_path(*result) == version_folder(work_ + "/warm")) {
            die("a warm start copied the stream");
        }
        return result;
    }

    // A warm start that found the folder wanting would replace it and still
    // return its path: only the folder's identity tells a reuse apart.
    void check_reused(const std::expected<std::string, ResultCode>& reused) const {
        const std::string folder = version_folder(work_ + "/warm");
        if (!reused || posix_path(*reused) != folder || folder_identity(folder) != warm_identity_) {
            die("the warm deploy_portable did not reuse the folder");
        }
    }

    // The same start of either shape, with the stream as the packer writes
    // it (in pieces), reusing the folder a first start left.
    double warm_deploy(const EmbeddedPayload& payload, const std::string& root, const FolderIdentity& identity) {
        std::expected<std::string, ResultCode> reused;
        const double seconds = time_of([&] { reused = deploy_portable(fs_, root, payload, always_trusted); });
        // Built from the payload's own version, not from app_, so the same method serves both
        // shapes. The comparison comes after the timed call and does not count.
        const std::string folder = root + "/Toravine/app/" + payload.manifest.version.text();
        if (!reused || posix_path(*reused) != folder || folder_identity(folder) != identity) {
            die("the warm deploy_portable did not reuse the folder");
        }
        return seconds;
    }

    void print_figures();
    void print_shapes();
    void print_per_file_costs();
    void print_breakdown();

    // These three are borrowed. run_main declares the objects before the Bench, so they live until
    // it is gone.
    const Options& options_;
    const ReferenceApp& app_;
    const ReferenceApp& many_;  // the same bytes in about 2,000 files
    const EmbeddedPayload payload_;
    const EmbeddedPayload pieced_payload_;  // the same files in pieces, with the table
    const EmbeddedPayload many_payload_;          // the many files in pieces, with the table
    const EmbeddedPayload pieced_large_payload_;  // in pieces of the largest size a piece may have
    const std::string work_;
    // One scratch buffer for the disk, inflate and per-file measurements, allocated once so that
    // no timing pays for it. Its contents mean nothing between calls, and it is used from one
    // thread.
    std::vector<std::uint8_t> buffer_;
    const PosixFsOps fs_;

    // Empty until run() maps the stream file; launcher_start depends on it. The mapping is kept
    // until the process ends, so the span stays valid through all rounds.
    std::span<const std::uint8_t> image_;
    // Times in seconds, gathered by run() and, for several of them, again by print_breakdown. With
    // shapes_only these stay empty, and so print_figures is not called then.
    Samples warm_, warm_copied_, warm_hash_, cold_, in_memory_, in_memory_full_, unzip_;
    Samples cold_pieces_, in_memory_pieces_, cold_pieces_large_;
    // Together with cold_pieces_, the samples that print_shapes needs; they are filled in every
    // mode.
    Samples few_warm_, many_warm_, many_cold_;
    FolderIdentity few_identity_, many_identity_;
    std::string zip_;
    double zip_size_ = 0;
    FolderIdentity warm_identity_;
    // In MiB, and 0 until measured. With shapes_only just peak_pieces_ and peak_many_ are set.
    double peak_ = 0, peak_pieces_ = 0, peak_pieces_large_ = 0, peak_load_ = 0, peak_verify_ = 0, peak_image_ = 0,
           peak_image_drop_ = 0, peak_fixed_threshold_ = 0, peak_many_ = 0;
};

// The order matters: payload folders and warm folders come first because the rounds and the child
// runs read them, then the timed rounds, then the memory runs, and the printing last.
void Bench::run() {
    // This folder serves three readers: the child processes, the mapping behind image_, and
    // image_copy.
    write_payload_files(app_, work_ + "/input");
    zip_ = make_zip();
    zip_size_ = static_cast<double>(read_bytes(zip_).size());

    // The warm start reuses a folder that a cold start left.
    const std::string warm_root = work_ + "/warm";
    make_folders(warm_root);
    // Not timed, as it is a cold start that prepares the warm ones. The identity is taken right
    // after it, and each later warm start is compared with that value.
    if (!deploy_portable(fs_, warm_root, payload_, always_trusted)) die("the first deploy_portable failed");
    const std::string warm_folder = version_folder(warm_root);
    warm_identity_ = folder_identity(warm_folder);

    // The stream as the launcher's image holds it, for the warm starts.
    image_ = map_stream(work_ + "/input/stream.deflate");

    // Both shapes reuse folders that a first start of the pieced payloads left.
    write_payload_files(many_, work_ + "/input-many");
    // The payload and the identity travel as pointers, so the loop copies no payload and writes
    // each identity straight into its member.
    for (const auto& [root, payload, identity] :
         {std::tuple{work_ + "/warm-few", &pieced_payload_, &few_identity_},
          std::tuple{work_ + "/warm-many", &many_payload_, &many_identity_}}) {
        make_folders(root);
        if (!deploy_portable(fs_, root, *payload, always_trusted)) die("the first deploy_portable failed");
        *identity = folder_identity(root + "/Toravine/app/" + payload->manifest.version.text());
    }

    // Interleaved, so that a busy moment of the machine hits the two sides
    // of a ratio alike rather than one of them.
    const std::initializer_list<const Samples*> watched = {
        &warm_,        &warm_copied_,      &warm_hash_,         &cold_,     &in_memory_, &unzip_,
        &cold_pieces_, &in_memory_pieces_, &cold_pieces_large_, &few_warm_, &many_warm_, &many_cold_};
    // By default this means at least 7 and at most 28 rounds. The watched list holds every sample
    // set that the body below fills.
    run_rounds(options_.reps, options_.max_reps, watched, [&] {
        // These four come first because they are all that print_shapes compares, and a shapes_only
        // run has to have them before it leaves the round.
        few_warm_.add(warm_deploy(pieced_payload_, work_ + "/warm-few", few_identity_));
        many_warm_.add(warm_deploy(many_payload_, work_ + "/warm-many", many_identity_));
        many_cold_.add(cold_deploy(fs_, "cold-many", many_payload_));
        cold_pieces_.add(cold_deploy(fs_, "cold-pieces", pieced_payload_));
        // Leaves this round, not run(): the next round still follows.
        if (options_.shapes_only) return;
        // Declared outside the timed lambdas so that the result can be checked once the clock has
        // stopped; reading the folder's identity must not count as part of a start.
        std::expected<std::string, ResultCode> reused;
        warm_.add(time_of([&] { reused = launcher_start(warm_root, false); }));
        check_reused(reused);
        warm_copied_.add(time_of([&] { reused = launcher_start(warm_root, true); }));
        check_reused(reused);
        bool matched = false;
        warm_hash_.add(time_of([&] { matched = hash_files_from_disk(warm_folder, app_.manifest, buffer_); }));
        if (!matched) die("the deployed files do not match");

        cold_.add(cold_deploy(fs_, "cold"));
        bool inflated = false;
        in_memory_.add(time_of([&] { inflated = inflate_in_memory(payload_, buffer_, false); }));
        // The && carries a failure of the first inflate forward, so the one check below covers
        // both. If the first failed, the second does not run, and its meaningless time is of no
        // matter because the run ends.
        in_memory_full_.add(time_of([&] { inflated = inflated && inflate_in_memory(payload_, buffer_, true); }));
        if (!inflated) die("the in-memory inflate failed");
        unzip_.add(unzip_and_flush(zip_));
        in_memory_pieces_.add(time_of([&] { inflated = inflate_in_memory(pieced_payload_, buffer_, false); }));
        if (!inflated) die("the in-memory inflate of the stream in pieces failed");
        cold_pieces_large_.add(cold_deploy(fs_, "cold-pieces-large", pieced_large_payload_));
    });
    // Measured before the shapes_only branch because print_shapes prints both of these peaks in
    // either mode.
    peak_pieces_ = peak_rss_mib("deploy-pieces");
    peak_many_ = peak_rss_mib("deploy-pieces", {}, "input-many");
    if (options_.shapes_only) {
        print_shapes();
        print_per_file_costs();
        return;
    }
    peak_ = peak_rss_mib("deploy");
    peak_pieces_large_ = peak_rss_mib("deploy-pieces-large");
    peak_load_ = peak_rss_mib("load");
    peak_verify_ = peak_rss_mib("verify");
    peak_image_ = peak_rss_mib("image");
    peak_image_drop_ = peak_rss_mib("image-drop");
    // With glibc's mmap threshold fixed, every 1 MiB block is mapped and
    // unmapped on its own: the same peak as above shows that it does not
    // depend on where the heap happens to place the flow's buffers.
    peak_fixed_threshold_ = peak_rss_mib("deploy", {"GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072"});

    // The breakdown runs the figures' measurements again between its own,
    // so the figures printed last rest on every round of the run.
    if (options_.breakdown) print_breakdown();
    print_figures();
    print_shapes();
    print_per_file_costs();
}

// Where a warm start's time goes for each small file of the many-file app
// (those under 5 KB, the assets), on one thread with the files in the page
// cache: the system calls the check makes for a file, added one at a time,
// then the whole check (FsOps::file_matches, which also converts the path,
// borrows the buffer and hashes), then hashing the same bytes in memory.
// Each the best of several passes over all those files.
void Bench::print_per_file_costs() {
    // The version folder as the flow names it, from one more warm start.
    const auto reused = deploy_portable(fs_, work_ + "/warm-many", many_payload_, always_trusted);
    // The warm-many folder was left by run(), so this method works only after the setup there.
    if (!reused) die("the warm start of the many-file app failed");
    const std::string& many_folder = *reused;
    constexpr std::uint64_t small = 5000;
    std::vector<const ManifestEntry*> entries;
    std::vector<const AppFile*> files;
    std::vector<std::string> paths;
    std::vector<std::string> flow_paths;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < many_.manifest.entries.size(); ++i) {
        const ManifestEntry& entry = many_.manifest.entries[i];
        // 4999 bytes is in, 5000 is out. Small files are where the fixed cost per file outweighs
        // the hashing, and each of them fits in one read.
        if (entry.size >= small) continue;
        entries.push_back(&entry);
        files.push_back(&many_.files[i]);
        // Two spellings of the same path are kept: the flow's own for calls through fs_, and the
        // host's for direct system calls. The four vectors grow together, so one index names the
        // same file in all of them.
        flow_paths.push_back(join_manifest_path(many_folder, entry.path));
        paths.push_back(posix_path(flow_paths.back()));
        bytes += entry.size;
    }
    // Times a whole pass over the small files and divides the best pass by their number, since one
    // open is too short to time well. A best pass of 2 ms over 1,000 files gives 2 us each. The
    // heading printed below names the 7 passes in its text, so the two must change together.
    const auto per_file_us = [&](const std::function<void(std::size_t)>& one) {
        Samples passes;
        for (int pass = 0; pass < 7; ++pass) {
            passes.add(time_of([&] {
                for (std::size_t i = 0; i < entries.size(); ++i) one(i);
            }));
        }
        return passes.seconds() * 1e6 / static_cast<double>(entries.size());
    };
    // The caller owns the descriptor and closes it. O_NOFOLLOW refuses a symbolic link as the last
    // part of the path, and O_NONBLOCK keeps the open from waiting on something like a FIFO.
    const auto open_file = [&](std::size_t i) {
        const int fd = ::open(paths[i].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) die("cannot open " + paths[i]);
        return fd;
    };
    // Each of these three measurements repeats the calls of the one before and adds one, so the
    // cost of a call is a difference: if open and close take 4 us and adding fstat makes 4.5 us,
    // fstat costs 0.5 us.
    const double open_close = per_file_us([&](std::size_t i) { ::close(open_file(i)); });
    const double with_fstat = per_file_us([&](std::size_t i) {
        const int fd = open_file(i);
        struct stat st {};
        if (::fstat(fd, &st) != 0) die("cannot fstat " + paths[i]);
        ::close(fd);
    });
    const double with_read = per_file_us([&](std::size_t i) {
        const int fd = open_file(i);
        struct stat st {};
        if (::fstat(fd, &st) != 0) die("cannot fstat " + paths[i]);
        // One read has to return the whole file. That holds as long as the buffer is at least as
        // large as the small files; with a smaller one this would report a read error on an intact
        // file.
        if (::read(fd, buffer_.data(), buffer_.size()) != st.st_size) die("cannot read " + paths[i]);
        ::close(fd);
    });
    const double whole = per_file_us([&](std::size_t i) {
        if (!fs_.file_matches(flow_paths[i], *entries[i])) die("a file of the many-file app does not match");
    });
    // The digests are compared for their own sake, and the comparison also makes each hash a
    // result that is used, so the work being timed cannot be left out.
    const double hashing = per_file_us([&](std::size_t i) {
        if (sha256(files[i]->bytes) != entries[i]->digest) die("the many-file app's digests are wrong");
    });
    std::printf(
        "\n=== a warm start's cost per file, for the %zu files under 5 KB of the %zu-file app (mean %.0f bytes; one\n"
        "    thread, files in the page cache; each the best of 7 passes)\n",
        entries.size(), many_.files.size(), static_cast<double>(bytes) / static_cast<double>(entries.size()));
    std::printf("open + close %.2f us; with fstat %.2f us; with its one read %.2f us\n", open_close, with_fstat,
                with_read);
    std::printf("SHA-256 of its bytes in memory %.2f us\n", hashing);
    // With 12 us for the whole check, 7 us for the system calls and 3 us for the hash, 2 us
    // remain. The three are best times from separate passes, so noise can push a very small
    // remainder below zero.
    std::printf("the whole check (file_matches) %.2f us: %.2f us beyond the system calls and the hash\n", whole,
                whole - with_read - hashing);

    // Before any file is hashed, the start lists the folder's tree against
    // the manifest; then the files are hashed on the check's threads.
    Samples tree, files_checked;
    // The two parts alternate within a pass, so a slow moment of the machine does not fall on all
    // the passes of one of them.
    for (int pass = 0; pass < 7; ++pass) {
        tree.add(time_of([&] {
            if (!tree_matches_manifest(fs_, many_folder, "", many_.manifest)) die("the many-file tree differs");
        }));
        files_checked.add(time_of([&] {
            if (!all_files_match(fs_, many_folder, many_.manifest.entries, check_thread_count())) {
                die("the many-file app's files differ");
            }
        }));
    }
    std::printf("the warm start's parts for all %zu files: the tree listed against the manifest %.2f ms; every file\n"
                "    checked on %u threads %.2f ms\n",
                many_.files.size(), tree.ms(), check_thread_count(), files_checked.ms());
}

void Bench::print_shapes() {
    std::printf(
        "\n=== the same bytes in %zu files against %zu (best of %d to %d runs; median in brackets; the stream in\n"
        "    pieces as the packer writes it, on %s)\n",
        many_.files.size(), app_.files.size(), std::min({few_warm_.count(), many_warm_.count(), cold_pieces_.count()}),
        std::max({few_warm_.count(), many_warm_.count(), cold_pieces_.count()}), work_.c_str());
    // Both sides use the stream in pieces, which is why the smaller app is represented by
    // cold_pieces_ and not by cold_. A value above 1 means the many files are slower: 130 ms
    // against 100 ms prints 1.300.
    std::printf("cold start, %zu files against %zu: %.3f (target <= 1.3)\n", many_.files.size(), app_.files.size(),
                many_cold_.seconds() / cold_pieces_.seconds());
    std::printf("    %.1f ms [%.1f] against %.1f ms [%.1f]\n", many_cold_.ms(), many_cold_.median_ms(),
                cold_pieces_.ms(), cold_pieces_.median_ms());
    std::printf("warm start, %zu files against %zu: %.3f (target <= 1.3)\n", many_.files.size(), app_.files.size(),
                many_warm_.seconds() / few_warm_.seconds());
    std::printf("    %.1f ms [%.1f] against %.1f ms [%.1f]\n", many_warm_.ms(), many_warm_.median_ms(), few_warm_.ms(),
                few_warm_.median_ms());
    const double many_mib = static_cast<double>(many_.pieced.stream.size()) / mib;
    // The thread count comes from the app's own piece table, as the memory target grows with it: a
    // 20 MiB stream on 4 threads may use 20 + 8 + 3 = 31 MiB. The count must be at least 1,
    // because threads - 1 is unsigned and would wrap.
    const std::size_t threads = piece_threads(table_of(many_.pieced));
    std::printf(
        "peak memory of the %zu-file cold start: %.1f MiB (of the %zu-file one: %.1f MiB; target <= %.1f MiB)\n",
        many_.files.size(), peak_many_, app_.files.size(), peak_pieces_,
        many_mib + 8.0 + static_cast<double>(threads - 1));
}

void Bench::print_figures() {
    const double compressed_mib = static_cast<double>(app_.stream.size()) / mib;
    std::printf(
        "\n=== figures (each time the best of %d to %d runs interleaved over the whole run; median in brackets)\n",
        std::min({warm_.count(), cold_.count(), unzip_.count()}),
        std::max({warm_.count(), cold_.count(), unzip_.count()}));
    std::printf("warm start: %.3f (target <= 0.65 on 2 cores)\n", warm_.seconds() / warm_hash_.seconds());
    std::printf(
        "    deploy_portable reusing the folder, the stream never copied, %.1f ms [%.1f]; SHA-256 of the same %zu\n"
        "    files read from disk on one thread %.1f ms [%.1f]\n",
        warm_.ms(), warm_.median_ms(), app_.files.size(), warm_hash_.ms(), warm_hash_.median_ms());
    std::printf("    reuse check threads: %u (min(cores, %u); cores: %u)\n", check_thread_count(), max_check_threads,
                std::thread::hardware_concurrency());
    std::printf("warm start with the stream copied at entry (the launcher before): %.3f\n",
                warm_copied_.seconds() / warm_hash_.seconds());
    std::printf("    the same start, the stream copied from its mapping first: %.1f ms [%.1f]\n", warm_copied_.ms(),
                warm_copied_.median_ms());
    // The baseline in in_memory_ includes the payload's digest check, because inflate_in_memory
    // begins with it. The ratio therefore shows what writing, hashing the files and flushing add.
    std::printf("cold start: %.3f (target <= 1.10)\n", cold_.seconds() / in_memory_.seconds());
    std::printf(
        "    deploy_portable into an empty LocalAppData %.1f ms [%.1f]; inflate + SHA-256 of the stream in memory "
        "%.1f ms [%.1f]\n",
        cold_.ms(), cold_.median_ms(), in_memory_.ms(), in_memory_.median_ms());
    std::printf(
        "    (against inflate + SHA-256 of the stream + SHA-256 of every inflated file, %.1f ms [%.1f]: %.3f)\n",
        in_memory_full_.ms(), in_memory_full_.median_ms(), cold_.seconds() / in_memory_full_.seconds());
    const double pieced_mib = static_cast<double>(app_.pieced.stream.size()) / mib;
    const std::size_t threads = piece_threads(table_of(app_.pieced));
    const std::size_t threads_large = piece_threads(table_of(app_.pieced_large));
    const double pieced_large_mib = static_cast<double>(app_.pieced_large.stream.size()) / mib;
    // Divided by the one-stream baseline, the same divisor as the cold start figure above, so the
    // two ratios can be compared directly. The ratio to inflating the pieced stream itself follows
    // in the details.
    std::printf("cold start with pieces: %.3f (target <= 0.75)\n", cold_pieces_.seconds() / in_memory_.seconds());
    std::printf(
        "    deploy_portable of the app as the packer writes it, in %zu pieces of %zu KiB (libdeflate level 12\n"
        "    each, %zu bytes), inflated by zlib on %zu threads, %.1f ms [%.1f]; one-thread zlib inflate +\n"
        "    SHA-256 of the one-stream payload above in memory %.1f ms [%.1f] (of the pieced stream: %.1f ms [%.1f],\n"
        "    %.3f)\n",
        app_.pieced.count, pack::piece_size / 1024, app_.pieced.stream.size(), threads, cold_pieces_.ms(),
        cold_pieces_.median_ms(), in_memory_.ms(), in_memory_.median_ms(), in_memory_pieces_.ms(),
        in_memory_pieces_.median_ms(), cold_pieces_.seconds() / in_memory_pieces_.seconds());
    std::printf(
        "    the cold start of one stream against the same baseline: %.3f; with pieces against one stream: %.3f\n",
        cold_.seconds() / in_memory_pieces_.seconds(), cold_pieces_.seconds() / cold_.seconds());
    std::printf("cold start with the largest pieces: %.3f (target <= 0.75)\n",
                cold_pieces_large_.seconds() / in_memory_.seconds());
    std::printf(
        "    the same app in %zu pieces of %zu KiB, the largest a piece may be (%zu bytes), on %zu threads,\n"
        "    %.1f ms [%.1f]\n",
        app_.pieced_large.count, static_cast<std::size_t>(max_piece_inflated / 1024), app_.pieced_large.stream.size(),
        threads_large, cold_pieces_large_.ms(), cold_pieces_large_.median_ms());
    std::printf("cold start vs unzip: %.3f (target <= 1.0)\n", cold_.seconds() / unzip_.seconds());
    std::printf("cold start with pieces vs unzip: %.3f (target <= 1.0)\n", cold_pieces_.seconds() / unzip_.seconds());
    std::printf(
        "    unzip -q -o of a zip -9 -r of the same files (%.0f bytes) into an empty folder, then one syncfs\n"
        "    of its file system as `sync -f FOLDER` does: %.1f ms [%.1f]\n",
        zip_size_, unzip_.ms(), unzip_.median_ms());
    std::printf("peak memory: %.1f MiB (target <= %.1f MiB = compressed %.1f MiB + 8 MiB)\n", peak_,
                compressed_mib + 8.0, compressed_mib);
    std::printf(
        "    VmHWM of a child process doing one cold start with the stream read into an exact-size heap copy;\n"
        "    the same child only loading the payload: %.1f MiB; loading it and checking its digest: %.1f MiB;\n"
        "    the cold start with glibc's mmap threshold fixed at 128 KiB (each 1 MiB buffer unmapped when\n"
        "    freed): %.1f MiB\n",
        peak_load_, peak_verify_, peak_fixed_threshold_);
    // The same allowance as in print_shapes, here for this app's stream: compressed size, 8 MiB,
    // and 1 MiB for each thread after the first. One thread adds nothing.
    const double pieces_allowed = pieced_mib + 8.0 + static_cast<double>(threads - 1);
    std::printf(
        "peak memory with pieces: %.1f MiB (target <= %.1f MiB = compressed %.1f MiB + 8 MiB + 1 MiB for each of\n"
        "    %zu threads past the first)\n",
        peak_pieces_, pieces_allowed, pieced_mib, threads - 1);
    std::printf(
        "    the same child, the stream in pieces with its table: %zu threads, each with a decompressor,\n"
        "    and %zu inflated pieces of at most %zu KiB\n",
        threads, threads + 1, pack::piece_size / 1024);
    const double large_allowed = pieced_large_mib + 8.0 + static_cast<double>(threads_large - 1);
    std::printf("peak memory with the largest pieces (%zu KiB): %.1f MiB (target <= %.1f MiB = compressed %.1f MiB +\n"
                "    8 MiB + 1 MiB for each of %zu threads past the first)\n",
                static_cast<std::size_t>(max_piece_inflated / 1024), peak_pieces_large_, large_allowed,
                pieced_large_mib, threads_large - 1);
    // The figure with the pages released is held against the target; the one without the release
    // is printed below it to show how much the mapped stream itself weighs.
    std::printf("peak memory copied out of the image: %.1f MiB (target <= %.1f MiB)\n", peak_image_drop_,
                compressed_mib + 8.0);
    std::printf(
        "    the launcher's lazy copy taken from a mapping of the stream, each copied range of the mapping\n"
        "    released from the resident set as the copy goes on; without the release: %.1f MiB\n",
        peak_image_);
}

void Bench::print_breakdown() {
    std::printf("\n== where the time goes (ms, best [median])\n");

    const std::string warm_root = work_ + "/warm";
    const std::string warm_folder = version_folder(warm_root);
    Samples timed_warm, copy;
    OpTimes warm_times;
    // copy gets a sample in each round too but is not in the watched list.
    run_rounds(options_.reps, options_.max_reps, {&timed_warm, &warm_, &warm_hash_}, [&] {
        std::expected<std::string, ResultCode> reused;
        warm_.add(time_of([&] { reused = launcher_start(warm_root, false); }));
        check_reused(reused);
        // A new wrapper for each round, so its times belong to one start and do not add up over
        // the rounds.
        const TimedFsOps timed(fs_);
        const double seconds = time_of([&] { reused = deploy_portable(timed, warm_root, payload_, always_trusted); });
        check_reused(reused);
        // Keeps the split of the fastest run, so that the parts printed below belong to the total
        // printed above them. With runs of 52, 50 and 51 ms, the split of the second is kept. The
        // comparison has to come before add(): once this time is among the samples it can no
        // longer be below the best.
        if (seconds < timed_warm.seconds()) warm_times = timed.times();
        timed_warm.add(seconds);
        warm_hash_.add(time_of([&] { (void)hash_files_from_disk(warm_folder, app_.manifest, buffer_); }));
        copy.add(image_copy());
    });
    std::printf("  warm deploy_portable, fastest timed run %.1f [%.1f] (SHA-256 of the files %.1f [%.1f]):\n",
                timed_warm.ms(), timed_warm.median_ms(), warm_hash_.ms(), warm_hash_.median_ms());
    std::printf("    file_matches of the %zu files: %.1f\n", app_.files.size(), warm_times.file_matches * 1000.0);
    std::printf("    other FsOps calls (kinds, listings of the tree check and the clean-up): %.1f\n",
                warm_times.other_ops * 1000.0);
    std::printf("    outside FsOps: %.1f\n",
                (timed_warm.seconds() - warm_times.file_matches - warm_times.other_ops) * 1000.0);
    std::printf(
        "  the launcher's heap copy of the stream from its image, now made on a cold start only: %.1f [%.1f] "
        "(%.0f%% of the warm baseline)\n",
        copy.ms(), copy.median_ms(), 100.0 * copy.seconds() / warm_hash_.seconds());

    Samples sha_stream, inflate_only, sha_files, timed_cold;
    OpTimes cold_times;
    // The figures' cold start and its baselines run in these rounds too, so
    // that every figure rests on rounds from the whole run.
    run_rounds(options_.reps, options_.max_reps, {&sha_stream, &inflate_only, &sha_files, &timed_cold, &cold_}, [&] {
        sha_stream.add(time_of([&] { (void)verify_payload(payload_); }));
        // Inflating alone, without the digest check that inflate_in_memory starts with. Setting up
        // the reader is inside the timing, as each deploy needs one too.
        inflate_only.add(time_of([&] {
            PayloadReader reader(payload_.data);
            while (true) {
                const auto got = reader.read(buffer_);
                if (!got || *got == 0) break;
            }
        }));
        sha_files.add(time_of([&] { (void)hash_in_memory(app_); }));
        const TimedFsOps timed(fs_);
        // The wrapper sees just the calls that deploy_portable makes. cold_deploy creates and
        // removes its folder by other helpers, so neither the returned time nor the wrapper's
        // split contains them.
        const double seconds = cold_deploy(timed, "timed");
        if (seconds < timed_cold.seconds()) cold_times = timed.times();
        timed_cold.add(seconds);

        cold_.add(cold_deploy(fs_, "cold"));
        in_memory_.add(time_of([&] { (void)inflate_in_memory(payload_, buffer_, false); }));
        in_memory_full_.add(time_of([&] { (void)inflate_in_memory(payload_, buffer_, true); }));
        unzip_.add(unzip_and_flush(zip_));
        cold_pieces_.add(cold_deploy(fs_, "cold-pieces", pieced_payload_));
        in_memory_pieces_.add(time_of([&] { (void)inflate_in_memory(pieced_payload_, buffer_, false); }));
    });
    // Speeds are in millions of bytes per second, unlike the memory figures, which use MiB: 50 MB
    // in 0.1 s prints as 500 MB/s.
    const double stream_mb = static_cast<double>(app_.stream.size()) / 1e6;
    const double total_mb = static_cast<double>(app_.total_size) / 1e6;
    std::printf(
        "  SHA-256 of the compressed stream (%.1f MB): %.1f [%.1f] (%.0f MB/s); the cold flow computes it once\n",
        stream_mb, sha_stream.ms(), sha_stream.median_ms(), stream_mb / sha_stream.seconds());
    std::printf("  inflate of the stream into 1 MiB buffers: %.1f [%.1f] (%.0f MB/s of output)\n", inflate_only.ms(),
                inflate_only.median_ms(), total_mb / inflate_only.seconds());
    std::printf("  SHA-256 of the %.1f MB of files in memory: %.1f [%.1f] (%.0f MB/s)\n", total_mb, sha_files.ms(),
                sha_files.median_ms(), total_mb / sha_files.seconds());

    const OpTimes& t = cold_times;
    // Reading the source, writing, hashing and write-out happen within write_file, so they are not
    // subtracted a second time. With 400 ms in all, 300 in write_file, 20 in other calls and 60 in
    // the flush, 20 ms lie outside.
    const double outside = timed_cold.seconds() - t.write_file - t.file_matches - t.other_ops - t.device_flush;
    std::printf("  cold deploy_portable, fastest timed run %.1f [%.1f]:\n", timed_cold.ms(), timed_cold.median_ms());
    std::printf("    write_file of the %zu files: %.1f, of which\n", app_.files.size(), t.write_file * 1000.0);
    std::printf("      inflating (the reads write_file makes from the payload): %.1f\n", t.source_read * 1000.0);
    std::printf("      write(2): %.1f\n", t.write * 1000.0);
    std::printf("      SHA-256 of the written bytes: %.1f\n", t.hash * 1000.0);
    std::printf("      write-out (sync_file_range after each chunk and at each file's end): %.1f\n", t.flush * 1000.0);
    std::printf("      the rest (folders, open, close): %.1f\n",
                (t.write_file - t.source_read - t.write - t.hash - t.flush) * 1000.0);
    std::printf("    flush_written_files, the one flush of the disk's cache before the rename (syncfs): %.1f\n",
                t.device_flush * 1000.0);
    // file_matches is added in here because a cold start has no line of its own for it; otherwise
    // the printed parts would not add up to the total.
    std::printf("    other FsOps calls (kinds, folders, move, listing, clean-up): %.1f\n",
                (t.other_ops + t.file_matches) * 1000.0);
    std::printf("    outside FsOps (the payload digest check, end-of-stream check): %.1f\n", outside * 1000.0);
}

// ------------------------------------------------------------ command line

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: deploy_bench [--reps N] [--max-reps M] [--scale S] [--work DIR] [--no-breakdown] [--keep]\n"
                 "                    [--shapes-only]\n"
                 "       deploy_bench --prepare DIR [--scale S]\n"
                 "       deploy_bench --child load|verify|deploy|deploy-pieces|image|image-drop INPUT LOCALAPPDATA\n");
    std::exit(2);
}

// The progress line goes to stderr and the app's figures to stdout, so redirected results hold no
// progress text. The app comes back with its one stream; the caller packs the pieced ones.
ReferenceApp generate(double scale) {
    std::fprintf(stderr, "generating the reference app...\n");
    ReferenceApp app = make_reference_app(scale);
    std::printf(
        "reference app: %zu files, %llu bytes; one raw DEFLATE stream at zlib level 9: %zu bytes "
        "(compressed/original %.3f)\n",
        app.files.size(), static_cast<unsigned long long>(app.total_size), app.stream.size(), app.ratio());
    return app;
}

int run_main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    // Handled before anything is printed or generated. The parent reads the child's output as a
    // number from its first character, and a generated app in memory would swamp the peak being
    // measured.
    if (!args.empty() && args[0] == "--child") {
        if (args.size() != 4) usage();
        return child_main(args[1], std::string(args[2]), std::string(args[3]));
    }

    Options options;
    // An empty TMPDIR counts as unset; otherwise the work folder would be made relative to
    // nothing.
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
        options.work_root = tmp;
    } else {
        options.work_root = "/tmp";
    }
    std::string prepare;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Takes the argument after the option and moves the loop's own index onto it, so the loop
        // does not see the value as an option. For --reps 5 at index 0, i becomes 1 here and 2 at
        // the next turn. Each option may call it once, and an option at the end of the line leads
        // to the usage text.
        const auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) usage();
            return std::string(args[++i]);
        };
        if (args[i] == "--reps") {
            // atoi gives 0 for text that is not a number, and that becomes 1, as do negative
            // counts.
            options.reps = std::max(1, std::atoi(value().c_str()));
        } else if (args[i] == "--max-reps") {
            options.max_reps = std::max(1, std::atoi(value().c_str()));
        } else if (args[i] == "--scale") {
            options.scale = std::atof(value().c_str());
            // Written as a negated range so that NaN is refused too, since every comparison with
            // it is false. Text that is not a number reads as 0 and is refused as well.
            if (!(options.scale > 0.0 && options.scale <= 1.0)) usage();
        } else if (args[i] == "--work") {
            options.work_root = value();
        } else if (args[i] == "--no-breakdown") {
            options.breakdown = false;
        } else if (args[i] == "--keep") {
            options.keep = true;
        } else if (args[i] == "--shapes-only") {
            options.shapes_only = true;
        } else if (args[i] == "--prepare") {
            prepare = value();
        } else {
            usage();
        }
    }

    // 0 can only mean that the option was not given, because a given value is raised to at least
    // 1. With 7 reps, an unset limit becomes 28, a limit of 3 is lifted to 7, and a limit of 10
    // stays.
    if (options.max_reps < options.reps) options.max_reps = options.max_reps == 0 ? 4 * options.reps : options.reps;
    ReferenceApp app = generate(options.scale);
    // Both packings are made before the --prepare branch, so that a prepared folder can serve the
    // child modes that deploy pieces.
    app.pieced = pack_pieces(app.files);
    app.pieced_large = pack_pieces(app.files, static_cast<std::size_t>(max_piece_inflated));
    std::printf("the same files as the packer writes them, in pieces of %zu KiB (libdeflate level 12): %zu bytes\n",
                pack::piece_size / 1024, app.pieced.stream.size());
    if (!prepare.empty()) {
        write_payload_files(app, prepare);
        return 0;
    }
    ReferenceApp many = make_many_file_app(app);
    // Has to be done before the Bench is constructed, which takes this app's pieced payload in its
    // constructor.
    many.pieced = pack_pieces(many.files);
    std::printf("the same bytes as %zu files (%zu of them under 5 KB); in pieces: %zu bytes\n", many.files.size(),
                static_cast<std::size_t>(std::count_if(many.files.begin(), many.files.end(),
                                                       [](const AppFile& f) { return f.bytes.size() < 5000; })),
                many.pieced.stream.size());
    make_folders(options.work_root);
    // A new folder inside the work root, so the removal at the end takes away this run's files and
    // leaves the rest of the root alone.
    const std::string work = make_temp_folder(options.work_root);
    std::printf("work folder: %s\n", work.c_str());
    // When stdout is a pipe or a file its text is buffered, and without the flush the folder's
    // name could stay unseen for the whole of a long run.
    std::fflush(stdout);
    Bench bench(options, app, many, work);
    bench.run();
    if (!options.keep) remove_everything(work);
    return 0;
}

}  // namespace

}  // namespace toravine::bench

int main(int argc, char** argv) {
    return toravine::bench::run_main(argc, argv);
}
