// A stream written in independent pieces (stream_pieces.h), inflated a piece
// at a time on several threads and read back strictly in stream order; and
// the one rule that says whether bytes are a piece.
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
#include "base/thread_starter.h"
#include "payload/payload.h"
#include "payload/raw_inflate.h"
#include "payload/stream_pieces.h"

namespace toravine {

// The most threads that inflate pieces: beyond this the writer, which hashes
// and writes every byte, is the slower side anyway.
inline constexpr std::size_t max_piece_threads = 4;

// What the piece inflater may hold: piece_memory_base for its first thread
// and the reader's buffer (what a start's 8 MiB leave beside the stream copy,
// the write buffer and the process itself), and one mebibyte for every thread
// after the first.
inline constexpr std::uint64_t piece_memory_base = std::uint64_t{1} << 20;
inline constexpr std::uint64_t piece_memory_per_extra_thread = std::uint64_t{1} << 20;
// What one decompressor holds besides the pieces' buffers: zlib's state and
// its 32 KiB window, with room to spare.
inline constexpr std::uint64_t piece_decompressor_memory = std::uint64_t{48} << 10;

// The buffers a PieceInflater holds with `threads` threads (0: the reader
// inflates) for pieces inflating to at most `largest_inflated` bytes.
std::uint64_t piece_inflater_memory(std::size_t threads, std::uint64_t largest_inflated);

// The threads to inflate `table` with: min(cores, max_piece_threads, pieces),
// at least 1, and no more than keep piece_inflater_memory within
// piece_memory_base + piece_memory_per_extra_thread for each after the first.
std::size_t piece_threads(const PieceTable& table, std::size_t cores);
std::size_t piece_threads(const PieceTable& table);

// zlib's raw inflater, reset for each piece it inflates.
class PieceDecompressor {
public:
    RawInflater& inflater() { return inflater_; }

private:
    RawInflater inflater_;
};

// Whether `piece` is a piece, and what it inflates to: the one rule for the
// launcher and the packer's checks. Inflated alone from a fresh state with
// the same decompressor a one-pass reading uses, the piece must give exactly
// out.size() bytes into `out` and use exactly its bytes: the last piece ends
// the stream with its last byte; any other ends with an empty stored block
// that is not final (last bytes 00 00 FF FF), the decompressor stopping there
// on a byte boundary, between blocks, with the stream not ended. A one-pass
// reading then stops at the same place with the same bytes, since the piece
// refers to nothing before it. Anything else is an InvalidData error naming
// the piece (`index` counts from 0). Reads nothing outside `piece` and `out`.
Status inflate_piece(PieceDecompressor& decompressor, std::span<const std::uint8_t> piece, std::size_t index,
                     bool last, std::span<std::uint8_t> out);

// The same for a piece of the table, checked against the stream it lies in.
Status inflate_piece(PieceDecompressor& decompressor, std::span<const std::uint8_t> stream, const StreamPiece& piece,
                     std::size_t index, bool last, std::span<std::uint8_t> out);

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
// Memory: piece_inflater_memory(threads, the table's largest inflated size);
// nothing that grows with the stream or the table. The destructor stops the
// threads wherever they are and joins them through `starter`.
class PieceInflater final : public InflatedStream {
public:
    PieceInflater(std::span<const std::uint8_t> stream, PieceTable pieces, std::size_t threads,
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

    void work(std::stop_token stop, PieceDecompressor& decompressor) noexcept;
    Status inflate_into(PieceDecompressor& decompressor, std::size_t piece, Slot& slot) const;
    // The slot holding the piece the reader is at, once it is inflated.
    Slot& wait_for_next();
    void release(Slot& slot);

    const std::span<const std::uint8_t> stream_;
    const PieceTable pieces_;
    ThreadStarter& starter_;
    std::size_t out_size_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<PieceDecompressor>> decompressors_;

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
