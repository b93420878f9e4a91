// The pieces of a stream compressed on several threads and handed back in
// order: the caller (one thread) gives the pieces' inputs one after the
// other, each worker compresses with a compressor of its own, and finished
// pieces reach the caller's sink in stream order as soon as every piece
// before them is done. At most two pieces per worker are in flight, so the
// memory held does not grow with the stream.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_starter.h"

struct libdeflate_compressor;

namespace toravine::pack {

// min(the hardware's threads, 8), at least 1.
unsigned default_piece_threads();

class PieceCompressor {
public:
    // A finished piece: its index, how many bytes it inflates to, its bytes.
    using Sink =
        std::function<Status(std::uint64_t index, std::uint64_t inflated, std::span<const std::uint8_t> piece)>;

    // How a worker compresses one piece's input (compress_piece).
    using Compress = std::function<Result<std::vector<std::uint8_t>>(libdeflate_compressor& compressor,
                                                                     std::span<const std::uint8_t> input, bool last)>;

    // threads 0 means default_piece_threads(); sink is called on the thread
    // that calls add() and finish(). The workers come from `starter`; one
    // that cannot be started is an error naming it, and so is a compressor
    // that cannot be allocated. A worker that runs out of memory makes the
    // piece it was compressing an error; nothing is thrown past a worker.
    static Result<std::unique_ptr<PieceCompressor>> start(unsigned threads, Sink sink,
                                                          ThreadStarter& starter = system_threads());
    static Result<std::unique_ptr<PieceCompressor>> start(unsigned threads, Sink sink, ThreadStarter& starter,
                                                          Compress compress);
    ~PieceCompressor();
    PieceCompressor(const PieceCompressor&) = delete;
    PieceCompressor& operator=(const PieceCompressor&) = delete;

    // A buffer for the next piece's input (reused from pieces already done),
    // empty, with room for a whole piece.
    std::vector<std::uint8_t> buffer();
    // The next piece's input; `last` for the piece that ends the stream.
    // Waits, handing finished pieces to the sink, while too many are in flight.
    Status add(std::vector<std::uint8_t> input, bool last);
    // Waits for every piece and hands the rest to the sink.
    Status finish();

    unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

private:
    struct Job {
        std::uint64_t index = 0;
        std::vector<std::uint8_t> input;
        bool last = false;
    };
    struct Done {
        std::vector<std::uint8_t> input;
        Result<std::vector<std::uint8_t>> piece;
    };

    PieceCompressor(Sink sink, ThreadStarter& starter, Compress compress);
    void work(libdeflate_compressor& compressor) noexcept;
    Status hand_over_next();

    Sink sink_;
    ThreadStarter& starter_;
    Compress compress_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable piece_done_;
    std::deque<Job> jobs_;
    std::map<std::uint64_t, Done> done_;
    bool stopping_ = false;
    bool out_of_memory_ = false;  // a worker could not record what it did
    std::uint64_t added_ = 0;
    std::uint64_t handed_ = 0;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::vector<libdeflate_compressor*> compressors_;
    std::vector<std::jthread> workers_;
};

}  // namespace toravine::pack
