#include "payload/inflate_ahead.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace toravine {

InflateAhead::InflateAhead(std::span<const std::uint8_t> input, std::span<const ManifestEntry> entries,
                           std::size_t chunk_size, std::size_t chunks, ThreadStarter& starter)
    : input_(input), entries_(entries), chunk_size_(std::max<std::size_t>(chunk_size, 1)), starter_(starter) {
    chunks = std::max<std::size_t>(chunks, 1);
    for (std::size_t i = 0; i < chunks; ++i) {
        buffers_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size_));
        free_.push_back(chunks - 1 - i);
    }
    thread_ = starter_.start([this](std::stop_token stop) { inflate(std::move(stop)); });
}

InflateAhead::~InflateAhead() {
    thread_.request_stop();
    changed_.notify_all();
    if (thread_.joinable()) starter_.join(thread_);
}

std::optional<std::size_t> InflateAhead::free_buffer(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [&] { return !free_.empty(); })) return std::nullopt;
    const std::size_t index = free_.back();
    free_.pop_back();
    return index;
}

void InflateAhead::publish(Chunk chunk) {
    {
        const std::lock_guard lock(mutex_);
        ready_.push_back(std::move(chunk));
    }
    changed_.notify_all();
}

void InflateAhead::inflate(std::stop_token stop) noexcept {
    // The buffer of the read under way; none (an index past the end) outside one.
    const std::size_t none = buffers_.size();
    std::size_t buffer = none;
    try {
        PayloadReader reader(input_);
        // One read into a free buffer, handed to the reader; the count of
        // bytes it gave, or none when nothing may follow it.
        const auto read_one = [&](std::size_t size, bool probe) -> std::optional<std::size_t> {
            const auto free = free_buffer(stop);
            if (!free) return std::nullopt;
            buffer = *free;
            Chunk chunk;
            chunk.buffer = buffer;
            chunk.count = reader.read({buffers_[buffer].get(), size});
            chunk.ended = reader.ended();
            chunk.exhausted = reader.exhausted();
            chunk.input_used_up = reader.input_used_up();
            chunk.last = probe || !chunk.count || *chunk.count == 0;
            const std::optional<std::size_t> produced =
                chunk.last ? std::nullopt : std::optional<std::size_t>(*chunk.count);
            buffer = none;
            publish(std::move(chunk));
            return produced;
        };
        for (const ManifestEntry& entry : entries_) {
            std::uint64_t remaining = entry.size;
            while (remaining > 0) {
                const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size_, remaining));
                const auto produced = read_one(size, false);
                if (!produced) return;
                remaining -= *produced;
            }
        }
        (void)read_one(1, true);
    } catch (...) {
        Chunk failed;
        failed.exception = std::current_exception();
        failed.last = true;
        // The buffer of the read that threw goes with the failure, if any.
        failed.buffer = buffer;
        publish(std::move(failed));
    }
}

void InflateAhead::give_back() {
    if (taken_.buffer >= buffers_.size()) return;
    {
        const std::lock_guard lock(mutex_);
        free_.push_back(taken_.buffer);
    }
    taken_.buffer = buffers_.size();
    changed_.notify_all();
}

Result<std::size_t> InflateAhead::read(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) return 0;
    const bool used_up = !holding_ || !taken_.count || offset_ == *taken_.count;
    if (used_up && holding_ && taken_.last) {
        // The inflater stopped here: the same answer again, as the
        // decompressor would give it.
        if (taken_.exception) std::rethrow_exception(taken_.exception);
        if (!taken_.count) return fail(taken_.count.error());
        return 0;
    }
    if (used_up) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !ready_.empty(); });
        taken_ = std::move(ready_.front());
        ready_.pop_front();
        holding_ = true;
        offset_ = 0;
    }
    if (taken_.exception || !taken_.count) {
        give_back();
        if (taken_.exception) std::rethrow_exception(taken_.exception);
        return fail(taken_.count.error());
    }
    const std::size_t count = std::min(buffer.size(), *taken_.count - offset_);
    if (count != 0) std::memcpy(buffer.data(), buffers_[taken_.buffer].get() + offset_, count);
    offset_ += count;
    // Every byte of this read is out: the inflater may fill its buffer again
    // while the caller works on them.
    if (offset_ == *taken_.count) give_back();
    return count;
}

}  // namespace toravine
