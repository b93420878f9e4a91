/*
 * Writes manifest files under a selectable flush policy and buffer size and records where the time
 * goes. write_file creates the parent folders and a new file, then copy_checked streams the source
 * into it while hashing, and anything but a full match is deleted again. Under BeforeMove the
 * finished paths collect in unflushed_, and move_path flushes them before it passes the move to
 * base_. The TimedFsOps methods forward to an inner FsOps and add up the time by kind of
 * operation.
 */
#include "variant_fsops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "files.h"
#include "sha256.h"
#include "timing.h"

namespace toravine::bench {

namespace {

Error errno_error(std::string_view what) {
    return Error::other(std::string(what) + ": " + std::strerror(errno), static_cast<std::uint32_t>(errno));
}

// Creates the folders above file, trying the nearest one first and going up only when mkdir
// reports ENOENT. For /a/b/c/f with only /a present, mkdir of /a/b/c fails, the recursive call
// makes /a/b, and the second mkdir makes /a/b/c. A path without a folder part, or directly under
// the root, needs nothing.
Status make_parents(const std::string& file) {
    const std::size_t slash = file.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return {};
    const std::string parent = file.substr(0, slash);
    if (::mkdir(parent.c_str(), 0777) == 0) return {};
    if (errno == EEXIST) return {};
    if (errno != ENOENT) return fail(errno_error("mkdir"));
    if (auto made = make_parents(parent); !made) return made;
    // EEXIST is fine here too, since another process may have made the folder in the meantime.
    if (::mkdir(parent.c_str(), 0777) == 0 || errno == EEXIST) return {};
    return fail(errno_error("mkdir"));
}

// write may take only part of the data, so the span shrinks by what was accepted: after 600 of
// 1000 bytes, the next call offers the last 400. An interrupted call is repeated with the same
// span.
Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return fail(errno_error("write"));
        bytes = bytes.subspan(static_cast<std::size_t>(wrote));
    }
    return {};
}

// The result is stored and returned, so call must return a value.
template <class F>
auto timed_into(double& seconds, F&& call) {
    const auto start = Clock::now();
    auto result = call();
    seconds += seconds_since(start);
    return result;
}

// Copies source to fd and compares size and digest with entry. I/O errors give failed, wrong
// content gives mismatch; fd stays open for the caller to close in either case.
WriteOutcome copy_checked(ByteReader& source, int fd, const ManifestEntry& entry, const WriteOptions& options,
                          WriteTimes& times) {
    std::vector<std::uint8_t> buffer(options.buffer_size);
    Sha256 hasher;
    std::uint64_t total = 0;
    for (;;) {
        const auto got = timed_into(times.source_read, [&] { return source.read(buffer); });
        if (!got) return WriteOutcome::failed(got.error());
        // A read of zero bytes marks the end of the source.
        if (*got == 0) break;
        const std::span<const std::uint8_t> chunk(buffer.data(), *got);
        // Checked before writing, so the file never grows past its manifest size: with size 100
        // and 80 bytes written, a chunk of 30 ends the copy as a mismatch.
        if (total + *got > entry.size) return WriteOutcome::mismatch();
        if (auto wrote = timed_into(times.write, [&] { return write_all(fd, chunk); }); !wrote) {
            return WriteOutcome::failed(wrote.error());
        }
        if (options.flush == FlushPolicy::EarlyWriteback) {
            // Hand the chunk to the disk now, without waiting; the fsync at
            // the end then finds most of the file already on its way.
            timed_into(times.flush, [&] {
                return ::sync_file_range(fd, static_cast<off_t>(total), static_cast<off_t>(*got),
                                         SYNC_FILE_RANGE_WRITE);
            });
        }
        // Advanced only after the writeback request above, which needs the chunk's starting
        // offset.
        total += *got;
        timed_into(times.hash, [&] {
            hasher.update(chunk);
            return 0;
        });
    }
    // BeforeMove is left out because move_path does its fsync later.
    if (options.flush == FlushPolicy::PerFile || options.flush == FlushPolicy::EarlyWriteback) {
        if (timed_into(times.flush, [&] { return ::fsync(fd); }) != 0)
            return WriteOutcome::failed(errno_error("fsync"));
    }
    // Only a source that ended early gets here with a different total, as longer ones stopped in
    // the loop.
    if (total != entry.size) return WriteOutcome::mismatch();
    const Digest digest = timed_into(times.hash, [&] { return hasher.finish(); });
    return digest == entry.digest ? WriteOutcome::written() : WriteOutcome::mismatch();
}

// Forwards reads and adds up the time spent in them.
class TimedReader final : public ByteReader {
public:
    TimedReader(ByteReader& inner, double& seconds) : inner_(inner), seconds_(seconds) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        const auto start = Clock::now();
        auto got = inner_.read(buffer);
        seconds_ += seconds_since(start);
        return got;
    }

private:
    ByteReader& inner_;
    double& seconds_;
};

}  // namespace

WriteOutcome VariantFsOps::write_file(ByteReader& source, std::string_view path, const ManifestEntry& entry) const {
    const std::string native = posix_path(path);
    const auto start = Clock::now();
    if (auto made = make_parents(native); !made) return WriteOutcome::failed(made.error());
    // O_EXCL refuses an existing file, so the unlink below can only follow a file created by this
    // call.
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return WriteOutcome::failed(errno_error("open"));
    // The open figure also covers making the parent folders, and the close is added to it further
    // down.
    times_.open += seconds_since(start);
    WriteOutcome outcome = copy_checked(source, fd, entry, options_, times_);
    const auto closing = Clock::now();
    ::close(fd);
    times_.open += seconds_since(closing);
    // A failed or mismatched file is removed, so only checked content stays on disk or is queued
    // for flushing.
    if (outcome.kind != WriteOutcome::Kind::Written) {
        (void)::unlink(native.c_str());
    } else if (options_.flush == FlushPolicy::BeforeMove) {
        unflushed_.push_back(native);
    }
    return outcome;
}

// Must come after the writes it is to cover. If a flush fails, nothing is moved and unflushed_
// keeps its paths.
Status VariantFsOps::move_path(std::string_view from, std::string_view to) const {
    const auto start = Clock::now();
    // The files are reopened by the paths they were written under, so this has to happen before
    // the move changes them. fsync works on the file, not on the descriptor that wrote it, so a
    // read-only one will do.
    for (const std::string& file : unflushed_) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const bool flushed = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!flushed) return fail(errno_error("fsync"));
    }
    unflushed_.clear();
    times_.flush += seconds_since(start);
    return base_.move_path(from, to);
}

Result<PathKind> TimedFsOps::path_kind(std::string_view path) const {
    return timed_into(times_.other_ops, [&] { return inner_.path_kind(path); });
}
Status TimedFsOps::create_folder(std::string_view path, std::string_view sddl) const {
    return timed_into(times_.other_ops, [&] { return inner_.create_folder(path, sddl); });
}
Status TimedFsOps::create_plain_folder(std::string_view path) const {
    return timed_into(times_.other_ops, [&] { return inner_.create_plain_folder(path); });
}
// The source's reads are timed through the wrapper and are also part of the write_file total.
WriteOutcome TimedFsOps::write_file(ByteReader& source, std::string_view path, const ManifestEntry& entry) const {
    TimedReader timed(source, times_.source_read);
    return timed_into(times_.write_file, [&] { return inner_.write_file(timed, path, entry); });
}
bool TimedFsOps::file_matches(std::string_view path, const ManifestEntry& entry) const {
    return timed_into(times_.file_matches, [&] { return inner_.file_matches(path, entry); });
}
// When inner_ is a VariantFsOps with BeforeMove, the delayed fsyncs count here as other_ops.
Status TimedFsOps::move_path(std::string_view from, std::string_view to) const {
    return timed_into(times_.other_ops, [&] { return inner_.move_path(from, to); });
}
Status TimedFsOps::rename_folder(std::string_view from, std::string_view to) const {
    return timed_into(times_.other_ops, [&] { return inner_.rename_folder(from, to); });
}
std::vector<std::string> TimedFsOps::remove_tree(std::string_view path) const {
    return timed_into(times_.other_ops, [&] { return inner_.remove_tree(path); });
}
Result<std::vector<FolderItem>> TimedFsOps::list_folder(std::string_view path) const {
    return timed_into(times_.other_ops, [&] { return inner_.list_folder(path); });
}

}  // namespace toravine::bench
