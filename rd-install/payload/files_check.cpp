#include "payload/files_check.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "payload/extract.h"

namespace toravine {

unsigned check_thread_count() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, max_check_threads);
}

namespace {

// The work the threads share: the next file to take, whether a file failed,
// and the first exception a thread ran into.
class SharedCheck {
public:
    SharedCheck(const FsOps& fs, std::string_view folder, std::span<const ManifestEntry> entries)
        : fs_(fs), folder_(folder), entries_(entries) {}

    void work() noexcept {
        try {
            while (!stop_.load(std::memory_order_relaxed)) {
                const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
                if (index >= entries_.size()) return;
                const ManifestEntry& entry = entries_[index];
                const std::string path = join_manifest_path(folder_, entry.path);
                const Result<bool> same = fs_.compare_file(path, entry);
                if (!same || !*same) {
                    record(index, same ? FolderCheck::differs(path) : FolderCheck::unreadable(path, same.error()));
                    stop_.store(true, std::memory_order_relaxed);
                }
            }
        } catch (...) {
            const std::lock_guard lock(error_mutex_);
            if (!error_) error_ = std::current_exception();
            stop_.store(true, std::memory_order_relaxed);
        }
    }

    // After every thread has been joined.
    FolderCheck verdict() const {
        if (error_) std::rethrow_exception(error_);
        return failure_.value_or(FolderCheck{});
    }

private:
    // Keeps the failure of the file that comes first in the manifest.
    void record(std::size_t index, FolderCheck failure) {
        const std::lock_guard lock(error_mutex_);
        if (failure_ && failed_index_ < index) return;
        failed_index_ = index;
        failure_ = std::move(failure);
    }

    const FsOps& fs_;
    const std::string_view folder_;
    const std::span<const ManifestEntry> entries_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex error_mutex_;
    std::exception_ptr error_;
    std::size_t failed_index_ = 0;         // under error_mutex_
    std::optional<FolderCheck> failure_;  // under error_mutex_
};

}  // namespace

bool all_files_match(const FsOps& fs, std::string_view folder, std::span<const ManifestEntry> entries,
                     unsigned threads, ThreadStarter& starter) {
    return check_all_files(fs, folder, entries, threads, starter).matches();
}

FolderCheck check_all_files(const FsOps& fs, std::string_view folder, std::span<const ManifestEntry> entries,
                            unsigned threads, ThreadStarter& starter) {
    SharedCheck check(fs, folder, entries);
    const std::size_t wanted = std::min<std::size_t>(std::max(threads, 1u), entries.size());
    const std::size_t helpers = wanted > 1 ? wanted - 1 : 0;
    {
        // Every thread started here is joined through the starter when this
        // block is left, however it is left.
        struct Started {
            ThreadStarter& starter;
            std::vector<std::jthread> threads;
            ~Started() {
                for (std::jthread& thread : threads) starter.join(thread);
            }
        } started{starter, {}};
        started.threads.reserve(helpers);
        for (std::size_t i = 0; i < helpers; ++i) {
            // A thread the system will not give just leaves more files to the
            // threads that did start.
            try {
                started.threads.push_back(starter.start([&check](std::stop_token) { check.work(); }));
            } catch (const std::system_error&) {
                break;
            }
        }
        check.work();
    }
    return check.verdict();
}

}  // namespace toravine
