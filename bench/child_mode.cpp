/*
 * Runs one payload operation in a child process and prints that process's peak memory, so that
 * ways of holding the compressed stream can be compared. The parent side, write_payload_files,
 * lays the inputs out in a folder, and child_main reads them back under the same names, so the two
 * must change together. The mode decides whether the stream is read into memory or mapped and
 * copied lazily, and whether the payload is then only loaded, verified or deployed.
 */
#include "child_mode.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "files.h"
#include "user/portable.h"
#include "posix/fsops.h"
#include "process.h"
#include "payload/stream_copy.h"

namespace toravine::bench {

void drop_mapped_pages(std::span<const std::uint8_t> range) {
    // Only the pages the range covers whole: a page it shares with the next
    // range is still to be read.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds the start up and the end down. With 4096-byte pages, a range from 100 to 9000 gives
    // 4096 to 8192, so one page is dropped; a range inside a single page gives an end that is not
    // above the start, and nothing is dropped.
    const auto begin = (reinterpret_cast<std::uintptr_t>(range.data()) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(range.data() + range.size())) / page * page;
    // The mapping itself stays valid: a dropped page is read from the file again if touched. A
    // failure is ignored because it changes only the memory use, not the data.
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

namespace {

// Owns the whole stream in heap memory. In the image modes it stays empty and the lazy copy is
// used instead.
struct StreamCopy {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};

std::size_t file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) die("cannot stat the stream");
    return static_cast<std::size_t>(st.st_size);
}

StreamCopy read_exact(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + path);
    StreamCopy copy;
    copy.size = file_size(fd);
    // Left uninitialized because the loop below fills it all; zeroing it first would be wasted
    // work.
    copy.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(copy.size);
    std::size_t at = 0;
    while (at < copy.size) {
        const ssize_t got = ::read(fd, copy.bytes.get() + at, copy.size - at);
        if (got < 0 && errno == EINTR) continue;
        // A result of 0 before the full size means the file ended early, which counts as a
        // failure. Short reads simply continue from at.
        if (got <= 0) die("cannot read " + path);
        at += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return copy;
}

}  // namespace

// The launcher's constant lives in its mapped image: mapped here the same
// way, and kept mapped for the whole run, as the image is.
std::span<const std::uint8_t> map_stream(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + path);
    const std::size_t size = file_size(fd);
    // mmap refuses a length of zero, so an empty file gives an empty span. A successful mapping
    // outlives the descriptor closed below.
    void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) die("cannot map " + path);
    return {static_cast<const std::uint8_t*>(mapped), size};
}

// The piece files are written only for the variants the app has: a count of 0 leaves that set out,
// and the matching deploy-pieces mode then has no input.
void write_payload_files(const ReferenceApp& app, const std::string& folder) {
    make_folders(folder);
    const auto* text = reinterpret_cast<const std::uint8_t*>(app.manifest_text.data());
    write_bytes(folder + "/manifest.txt", {text, app.manifest_text.size()});
    write_bytes(folder + "/stream.deflate", app.stream);
    write_bytes(folder + "/digest.bin", app.digest);
    if (app.pieced.count != 0) {
        write_bytes(folder + "/pieces.deflate", app.pieced.stream);
        write_bytes(folder + "/pieces.table", app.pieced.table);
        write_bytes(folder + "/pieces-digest.bin", app.pieced.digest);
    }
    if (app.pieced_large.count != 0) {
        write_bytes(folder + "/pieces-large.deflate", app.pieced_large.stream);
        write_bytes(folder + "/pieces-large.table", app.pieced_large.table);
        write_bytes(folder + "/pieces-large-digest.bin", app.pieced_large.digest);
    }
}

// Returns 0 on success, 1 for a failed verification, or the deploy error as a number.
// local_app_data is used only by the modes that deploy.
int child_main(std::string_view mode, const std::string& input_folder, const std::string& local_app_data) {
    const auto text_bytes = read_bytes(input_folder + "/manifest.txt");
    const std::string text(text_bytes.begin(), text_bytes.end());
    const auto manifest = parse_manifest(text, ManifestLayout::Windows);
    if (!manifest) die("the manifest does not parse");
    // The stream written in pieces, with its table, or the single stream.
    const bool large = mode == "deploy-pieces-large";
    // The large variant is also a pieces mode, so it shares the path below and differs only in the
    // file names: deploy-pieces-large reads /pieces-large.deflate, its table and its digest.
    const bool pieces = mode == "deploy-pieces" || large;
    const std::string pieces_name = large ? "/pieces-large" : "/pieces";
    const auto digest_bytes = read_bytes(input_folder + (pieces ? pieces_name + "-digest.bin" : "/digest.bin"));
    // Checked before the copy below, which would otherwise write past the end of digest or leave
    // part of it zero.
    if (digest_bytes.size() != sizeof(Digest)) die("the digest file is not 32 bytes");
    Digest digest{};
    std::copy(digest_bytes.begin(), digest_bytes.end(), digest.begin());
    const std::vector<std::uint8_t> table =
        pieces ? read_bytes(input_folder + pieces_name + ".table") : std::vector<std::uint8_t>{};

    const std::string stream_path = input_folder + (pieces ? pieces_name + ".deflate" : "/stream.deflate");
    // Both holders are declared before payload and so outlive it, whichever of them the mode
    // fills.
    StreamCopy copy;
    std::optional<LazyStreamCopy> lazy;
    if (mode == "load" || mode == "verify" || mode == "deploy" || pieces) {
        copy = read_exact(stream_path);
    } else if (mode == "image" || mode == "image-drop") {
        // The launcher's own lazy copy; with image-drop each copied range of
        // the mapping leaves the resident set as it does the working set.
        lazy.emplace(map_stream(stream_path),
                     mode == "image-drop" ? LazyStreamCopy::CopiedRange(drop_mapped_pages) : nullptr);
    } else {
        die("unknown child mode");
    }
    int result = 0;
    // The lazy form is given no table; for a single stream read into memory the table is empty.
    const EmbeddedPayload payload = lazy ? EmbeddedPayload{*manifest, *lazy, digest}
                                         : EmbeddedPayload{*manifest, {copy.bytes.get(), copy.size}, digest, table};
    if (mode == "verify") {
        // A load run skips both branches, so its peak covers reading the inputs and building the
        // payload, without verification or deployment.
        result = verify_payload(payload) ? 0 : 1;
    } else if (mode != "load") {
        // Reached by the deploy and image modes alike, so their peaks differ by how the stream is
        // held, not by the operation asked for.
        const auto deployed =
            deploy_portable(PosixFsOps(), local_app_data, payload, [](std::string_view) { return true; });
        result = deployed ? 0 : static_cast<int>(deployed.error());
    }
    // The parent reads the peak from our output.
    std::printf("%ld\n", peak_resident_kib());
    return result;
}

}  // namespace toravine::bench
