// The payload's stream inflated on a thread of its own, ahead of the thread
// that writes the files, through a small fixed set of buffers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.h"
#include "payload/manifest.h"
#include "payload/payload.h"
#include "base/thread_starter.h"

namespace toravine {

// The inflating thread makes exactly the reads a writer with buffers of
// `chunk_size` bytes makes when it reads each entry to its end through a
// reader limited to the entry's size: at most min(chunk_size, what is left of
// the entry) bytes at a time, no read at all for an empty entry, and after
// the last entry a read of one byte that shows whether anything follows. It
// stops after a read that fails or gives nothing. A reader of this stream
// gets those reads' results in order, and ended(), exhausted() and
// input_used_up() as they were after the last read whose bytes it has begun
// to take; so for a writer of that kind everything, error positions
// included, is as if it had inflated the stream itself.
//
// At most `chunks` reads are inflated ahead; a buffer goes back to the
// inflater as soon as its last byte has been read out. The thread starts in the
// constructor, from `starter` (std::system_error when the system gives none),
// and is stopped and joined through the same starter by the destructor,
// wherever it is. An exception on the thread
// is thrown again by the read that reaches it.
class InflateAhead final : public InflatedStream {
public:
    InflateAhead(std::span<const std::uint8_t> input, std::span<const ManifestEntry> entries, std::size_t chunk_size,
                 std::size_t chunks, ThreadStarter& starter = system_threads());
    ~InflateAhead() override;
    InflateAhead(const InflateAhead&) = delete;
    InflateAhead& operator=(const InflateAhead&) = delete;

    Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
    bool ended() const override { return taken_.ended; }
    bool exhausted() const override { return taken_.exhausted; }
    bool input_used_up() const override { return taken_.input_used_up; }

private:
    struct Chunk {
        std::size_t buffer = 0;  // index into buffers_
        Result<std::size_t> count = 0;
        std::exception_ptr exception;
        bool ended = false;
        bool exhausted = false;
        bool input_used_up = false;
        bool last = false;  // nothing comes after this one
    };

    void inflate(std::stop_token stop) noexcept;
    // Waits for a free buffer; none when the thread is to stop.
    std::optional<std::size_t> free_buffer(const std::stop_token& stop);
    void publish(Chunk chunk);
    // Hands the buffer of the chunk being taken back to the inflater.
    void give_back();

    const std::span<const std::uint8_t> input_;
    const std::span<const ManifestEntry> entries_;
    const std::size_t chunk_size_;
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
    ThreadStarter& starter_;

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Chunk> ready_;
    std::vector<std::size_t> free_;

    // The reader's side: the chunk being taken and how far.
    Chunk taken_;
    bool holding_ = false;
    std::size_t offset_ = 0;

    std::jthread thread_;  // last: it starts once everything above exists
};

}  // namespace toravine
