// A stream written in independent pieces (stream_pieces.h), inflated a piece
// at a time on several threads and read back strictly in stream order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.h"
#include "payload/payload.h"
#include "payload/stream_pieces.h"
#include "base/thread_starter.h"

struct libdeflate_decompressor;

namespace toravine {

// The most threads that inflate pieces: beyond this the writer, which hashes
// and writes every byte, is the slower side anyway.
inline constexpr std::size_t max_piece_threads = 4;

// min(cores, max_piece_threads, pieces), at least 1.
std::size_t piece_threads(std::size_t pieces);

// One libdeflate decompressor; released by its destructor.
class PieceDecompressor {
public:
    PieceDecompressor();
    ~PieceDecompressor();
    PieceDecompressor(const PieceDecompressor&) = delete;
    PieceDecompressor& operator=(const PieceDecompressor&) = delete;
    libdeflate_decompressor* get() const { return state_; }

private:
    libdeflate_decompressor* state_;
};

// Inflates `piece` of `stream` into `out` (exactly piece.inflated bytes
// long). A piece that is not the last one ends the way a piece is cut (an
// empty stored block that is not final, so its last bytes are 00 00 FF FF):
// it is copied into `copy` (at least piece.length + 2 bytes) with an empty
// final block appended, and must inflate to exactly its size using exactly
// every byte of the copy. The last piece must inflate to exactly its size
// using exactly its bytes, up to the stream's end. Anything else is an
// InvalidData error naming the piece. Reads nothing outside the piece and the
// two buffers.
Status inflate_piece(const PieceDecompressor& decompressor, std::span<const std::uint8_t> stream,
                     const StreamPiece& piece, std::size_t index, bool last, std::span<std::uint8_t> copy,
                     std::span<std::uint8_t> out);

// The pieces' bytes in stream order. With `threads` above 0 that many threads
// from `starter` inflate the pieces, each into a buffer of its own, at most
// threads + 1 pieces ahead of the reader; a buffer goes back to them as soon
// as its last byte has been read out. With 0, or when the system gives no
// thread at all, the reader inflates each piece itself when it reaches it.
// Threads the system does not give are done without.
//
// A piece that does not inflate as the table says makes the read that reaches
// it (after every byte of the pieces before it) an InvalidData error, and
// every later read the same error; no piece after it is handed out. After
// the last piece's last byte, ended() and input_used_up() are true; the
// input never runs out early (the table accounts for all of it), so
// exhausted() is always false.
//
// Memory: threads + 1 buffers of the largest piece's inflated size, and per
// thread a decompressor and a buffer of the largest piece's compressed size
// (+2); nothing that grows with the stream but the table. The destructor
// stops the threads wherever they are and joins them through `starter`.
class PieceInflater final : public InflatedStream {
public:
    PieceInflater(std::span<const std::uint8_t> stream, std::vector<StreamPiece> pieces, std::size_t threads,
                  ThreadStarter& starter = system_threads());
    ~PieceInflater() override;
    PieceInflater(const PieceInflater&) = delete;
    PieceInflater& operator=(const PieceInflater&) = delete;

    Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
    bool ended() const override { return ended_; }
    bool exhausted() const override { return false; }
    bool input_used_up() const override { return ended_; }

    // How many threads inflate (0: the reader does).
    std::size_t threads() const { return threads_.size(); }

private:
    // An output buffer and the piece it holds or is being filled with.
    struct Slot {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t piece = 0;
        bool busy = false;  // given to a piece
        bool done = false;  // that piece is inflated (or failed)
        Status status;
    };
    // What one inflating thread (or the reader, inflating in line) owns.
    struct Worker {
        PieceDecompressor decompressor;
        std::unique_ptr<std::uint8_t[]> copy;
    };

    void work(std::stop_token stop, Worker& worker) noexcept;
    Status inflate_into(Worker& worker, std::size_t piece, Slot& slot) const;
    // The slot holding the piece the reader is at, once it is inflated.
    Slot& wait_for_next();
    void release(Slot& slot);

    const std::span<const std::uint8_t> stream_;
    const std::vector<StreamPiece> pieces_;
    ThreadStarter& starter_;
    std::size_t copy_size_ = 0;
    std::size_t out_size_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<Worker>> workers_;

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::size_t next_to_take_ = 0;  // the next piece a thread inflates
    std::size_t take_limit_ = 0;    // no piece from here on is taken: one before it failed

    // The reader's side.
    std::size_t next_to_read_ = 0;
    Slot* holding_ = nullptr;
    std::size_t offset_ = 0;
    std::optional<Error> failed_;
    bool ended_ = false;

    std::vector<std::jthread> threads_;  // last: they start once everything above exists
};

}  // namespace toravine
