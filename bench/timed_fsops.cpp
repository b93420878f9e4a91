/*
 * Forwards file-system operations to an inner FsOps and adds each call's duration to a total for
 * its kind. The write, flush and hash calls made deep inside write_file can't be reached from
 * here, so linker-wrapped functions add their time to the process-wide call_times instead.
 * write_file copies those counters before the inner call and adds only their growth to times_. The
 * counters are plain doubles without locking, so the split holds only while no other thread
 * writes, flushes or hashes.
 */
#include "timed_fsops.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "timing.h"

namespace toravine::bench {

namespace {

// Time spent in the wrapped calls since the process started, whoever made
// them; TimedFsOps takes the difference across each write_file.
struct CallTimes {
    double write = 0;
    // Both fsync and sync_file_range add to this.
    double flush = 0;
    double hash = 0;
};
// Global because the wrappers must keep the C signatures of the calls they replace and so have no
// object to add to.
CallTimes call_times;

// Adds the call's duration to seconds; errno is left as the call set it.
template <class F>
auto timed_into(double& seconds, F&& call) {
    const auto start = Clock::now();
    auto result = call();
    // Saved before the clock is read again, since code behind a wrapper reads errno after a result
    // of -1 and must see the value of its own call.
    const int err = errno;
    seconds += seconds_since(start);
    errno = err;
    return result;
}

// Forwards reads and adds up the time spent in them.
class TimedReader final : public ByteReader {
public:
    // Keeps references only, so the source and the counter must outlive the reader; write_file
    // makes one for a single call.
    TimedReader(ByteReader& inner, double& seconds) : inner_(inner), seconds_(seconds) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        return timed_into(seconds_, [&] { return inner_.read(buffer); });
    }

private:
    ByteReader& inner_;
    double& seconds_;
};

}  // namespace

}  // namespace toravine::bench

// With --wrap=NAME the linker sends every call to NAME in the executable's
// own objects (the product's static libraries included) to __wrap_NAME, and
// __real_NAME to the library's NAME.
extern "C" {

// C linkage keeps these names unmangled, as the linker's wrapping matches plain symbol names.
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_fsync(int fd);
int __real_sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags);
int __real_EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t size);

ssize_t __wrap_write(int fd, const void* data, size_t size) {
    using toravine::bench::call_times;
    return toravine::bench::timed_into(call_times.write, [&] { return __real_write(fd, data, size); });
}

int __wrap_fsync(int fd) {
    using toravine::bench::call_times;
    return toravine::bench::timed_into(call_times.flush, [&] { return __real_fsync(fd); });
}

// Shares the flush total with fsync: two ranges of 0.01 s and an fsync of 0.05 s add 0.07 s.
int __wrap_sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
    using toravine::bench::call_times;
    return toravine::bench::timed_into(call_times.flush,
                                       [&] { return __real_sync_file_range(fd, offset, count, flags); });
}

// Only updates count as hashing; setting up and finishing a digest are not timed here.
int __wrap_EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t size) {
    using toravine::bench::call_times;
    return toravine::bench::timed_into(call_times.hash, [&] { return __real_EVP_DigestUpdate(context, data, size); });
}

}  // extern "C"

namespace toravine::bench {

// The forwarding methods are const like the interface, which is why times_ is mutable.
Result<PathKind> TimedFsOps::path_kind(std::string_view path) const {
    return timed_into(times_.other_ops, [&] { return inner_.path_kind(path); });
}
Status TimedFsOps::set_folder_security(std::string_view path, std::string_view sddl) const {
    return timed_into(times_.other_ops, [&] { return inner_.set_folder_security(path, sddl); });
}

Status TimedFsOps::create_folder(std::string_view path, std::string_view sddl) const {
    return timed_into(times_.other_ops, [&] { return inner_.create_folder(path, sddl); });
}
Status TimedFsOps::create_plain_folder(std::string_view path) const {
    return timed_into(times_.other_ops, [&] { return inner_.create_plain_folder(path); });
}
WriteOutcome TimedFsOps::write_file(ByteReader& source, std::string_view path, const ManifestEntry& entry) const {
    TimedReader timed(source, times_.source_read);
    // The counters never go back to zero, so a copy marks the start: write at 2.0 s before and 2.3
    // s after adds 0.3 s to times_.write.
    const CallTimes before = call_times;
    // This total includes the reads, writes, flushes and hashing, so those are shares of it and
    // must not be added to it.
    WriteOutcome outcome = timed_into(times_.write_file, [&] { return inner_.write_file(timed, path, entry); });
    times_.write += call_times.write - before.write;
    times_.flush += call_times.flush - before.flush;
    times_.hash += call_times.hash - before.hash;
    return outcome;
}
// Hashing done in here raises call_times.hash but not times_.hash, as no difference is taken
// around this call.
bool TimedFsOps::file_matches(std::string_view path, const ManifestEntry& entry) const {
    return timed_into(times_.file_matches, [&] { return inner_.file_matches(path, entry); });
}
Status TimedFsOps::flush_written_files(std::string_view folder) const {
    return timed_into(times_.device_flush, [&] { return inner_.flush_written_files(folder); });
}
Status TimedFsOps::move_path(std::string_view from, std::string_view to) const {
    return timed_into(times_.other_ops, [&] { return inner_.move_path(from, to); });
}
Status TimedFsOps::rename_folder(std::string_view from, std::string_view to) const {
    return timed_into(times_.other_ops, [&] { return inner_.rename_folder(from, to); });
}
std::vector<std::string> TimedFsOps::remove_tree(std::string_view path) const {
    return timed_into(times_.other_ops, [&] { return inner_.remove_tree(path); });
}
Result<std::vector<std::string>> TimedFsOps::remove_tree_inside(std::string_view folder, std::string_view name) const {
    return timed_into(times_.other_ops, [&] { return inner_.remove_tree_inside(folder, name); });
}
Result<std::vector<FolderItem>> TimedFsOps::list_folder(std::string_view path) const {
    return timed_into(times_.other_ops, [&] { return inner_.list_folder(path); });
}

Result<std::unique_ptr<FileLock>> TimedFsOps::try_lock_file(std::string_view path) const {
    return timed_into(times_.other_ops, [&] { return inner_.try_lock_file(path); });
}

}  // namespace toravine::bench
