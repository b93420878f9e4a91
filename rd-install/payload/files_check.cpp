#include "payload/files_check.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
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
                if (!fs_.file_matches(join_manifest_path(folder_, entry.path), entry)) {
                    mismatch_.store(true, std::memory_order_relaxed);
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
    bool verdict() const {
        if (error_) std::rethrow_exception(error_);
        return !mismatch_.load(std::memory_order_relaxed);
    }

private:
    const FsOps& fs_;
    const std::string_view folder_;
    const std::span<const ManifestEntry> entries_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> mismatch_{false};
    std::mutex error_mutex_;
    std::exception_ptr error_;
};

}  // namespace

bool all_files_match(const FsOps& fs, std::string_view folder, std::span<const ManifestEntry> entries,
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
