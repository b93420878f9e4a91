#include "fs/checked_copy.h"

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace toravine {

struct StreamScratch::Pair {
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(copy_buffer_size);
    Sha256 hasher;
};

namespace {

// The pairs not lent out at the moment. At most as many exist as were ever
// lent at once.
class ScratchShelf {
public:
    std::unique_ptr<StreamScratch::Pair> take() {
        {
            const std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                std::unique_ptr<StreamScratch::Pair> pair = std::move(spare_.back());
                spare_.pop_back();
                return pair;
            }
        }
        return std::make_unique<StreamScratch::Pair>();
    }

    void give_back(std::unique_ptr<StreamScratch::Pair> pair) {
        pair->hasher.restart();
        const std::lock_guard lock(mutex_);
        spare_.push_back(std::move(pair));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<StreamScratch::Pair>> spare_;
};

// Never destroyed: leases may end until the process does, and the hash
// objects it keeps must not be freed after the crypto library has cleaned
// up at exit.
ScratchShelf& shelf() {
    static ScratchShelf* const kept = new ScratchShelf;
    return *kept;
}

}  // namespace

StreamScratch::StreamScratch() : pair_(shelf().take()) {}

StreamScratch::~StreamScratch() { shelf().give_back(std::move(pair_)); }

std::span<std::uint8_t> StreamScratch::buffer() { return pair_->buffer; }

Sha256& StreamScratch::hasher() { return pair_->hasher; }

WriteOutcome copy_checked(ByteReader& source, std::span<std::uint8_t> buffer, Sha256& hasher,
                          const ManifestEntry& entry, const ChunkWriter& write_chunk, const WriteOut& write_out) {
    hasher.restart();
    std::uint64_t total = 0;
    for (;;) {
        auto count = source.read(buffer);
        if (!count) return WriteOutcome::failed(std::move(count.error()));
        if (*count == 0) break;
        if (*count > buffer.size()) std::terminate();  // a reader that overran the buffer it was given
        if (*count > entry.size - total) return WriteOutcome::mismatch();
        total += *count;
        const std::span<const std::uint8_t> chunk = buffer.first(*count);
        if (auto written = write_chunk(chunk); !written) return WriteOutcome::failed(std::move(written.error()));
        hasher.update(chunk);
    }
    if (auto done = write_out(); !done) return WriteOutcome::failed(std::move(done.error()));
    if (total != entry.size) return WriteOutcome::mismatch();
    return hasher.finish() == entry.digest ? WriteOutcome::written() : WriteOutcome::mismatch();
}

}  // namespace toravine
