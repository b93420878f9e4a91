/*
 * Compresses a stream's pieces in parallel while the sink still sees them in index order. add()
 * queues a job in jobs_, a worker moves it through compress_ into the map done_, and
 * hand_over_next() takes out index handed_ on the caller's thread. One mutex guards the queue, the
 * map and the two flags; added_, handed_ and spare_ belong to the caller's thread and need no
 * lock. finish() must follow the last add(), since destruction drops what is still queued.
 */
#include "piece_compressor.h"

#include <libdeflate.h>

#include <algorithm>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "piece_stream.h"

namespace toravine::pack {

unsigned default_piece_threads() {
    // hardware_concurrency() may return 0 when the count is unknown, which becomes 1; 16 becomes
    // 8.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

Result<std::unique_ptr<PieceCompressor>> PieceCompressor::start(unsigned threads, Sink sink, ThreadStarter& starter) {
    return start(threads, std::move(sink), starter, compress_piece);
}

Result<std::unique_ptr<PieceCompressor>> PieceCompressor::start(unsigned threads, Sink sink, ThreadStarter& starter,
                                                                Compress compress) {
    if (threads == 0) threads = default_piece_threads();
    std::unique_ptr<PieceCompressor> compressor(new PieceCompressor(std::move(sink), starter, std::move(compress)));
    for (unsigned i = 0; i < threads; ++i) {
        libdeflate_compressor* c = libdeflate_alloc_compressor(12);
        if (c == nullptr) return fail(Error::other("libdeflate: cannot allocate the compressor"));
        compressor->compressors_.push_back(c);
    }
    // Reserved up front so that push_back cannot throw once a thread runs: work() ignores its stop
    // token, so unwinding would join a worker nobody has told to stop.
    compressor->workers_.reserve(compressor->compressors_.size());
    for (libdeflate_compressor* c : compressor->compressors_) {
        try {
            compressor->workers_.push_back(
                starter.start([self = compressor.get(), c](std::stop_token) { self->work(*c); }));
        } catch (const std::system_error& error) {
            // The destructor stops and joins the workers already started.
            return fail(Error::other("cannot start a compressing thread: " + std::string(error.what())));
        }
    }
    return compressor;
}

PieceCompressor::PieceCompressor(Sink sink, ThreadStarter& starter, Compress compress)
    : sink_(std::move(sink)), starter_(starter), compress_(std::move(compress)) {}

PieceCompressor::~PieceCompressor() {
    {
        // Set under the mutex, so a worker between testing the condition and going to sleep cannot
        // miss the wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::jthread& worker : workers_) {
        if (worker.joinable()) starter_.join(worker);
    }
    // Only after the joins, as a running worker still uses its compressor.
    for (libdeflate_compressor* c : compressors_) libdeflate_free_compressor(c);
}

void PieceCompressor::work(libdeflate_compressor& c) noexcept {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Out of memory here, the worker says so without allocating and
        // stops; the caller turns it into an error.
        try {
            // Runs without the lock, so workers compress side by side. A failed result is stored
            // too and surfaces when its index is due.
            auto piece = compress_(c, job.input, job.last);
            std::lock_guard lock(mutex_);
            done_.emplace(job.index, Done{std::move(job.input), std::move(piece)});
        } catch (const std::bad_alloc&) {
            {
                std::lock_guard lock(mutex_);
                out_of_memory_ = true;
            }
            piece_done_.notify_all();
            return;
        }
        piece_done_.notify_all();
    }
}

std::vector<std::uint8_t> PieceCompressor::buffer() {
    std::vector<std::uint8_t> input;
    if (!spare_.empty()) {
        input = std::move(spare_.back());
        spare_.pop_back();
    }
    // Clearing keeps the capacity, so a recycled buffer seldom allocates again.
    input.clear();
    input.reserve(piece_size);
    return input;
}

Status PieceCompressor::add(std::vector<std::uint8_t> input, bool last) {
    const std::uint64_t in_flight = 2 * std::uint64_t{threads()};
    // With 4 threads the limit is 8: the ninth add() first waits for piece 0 and hands it over.
    while (added_ - handed_ >= in_flight) {
        if (auto handed = hand_over_next(); !handed) return handed;
    }
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({added_, std::move(input), last});
    }
    ++added_;
    work_ready_.notify_one();
    return {};
}

Status PieceCompressor::finish() {
    while (handed_ < added_) {
        if (auto handed = hand_over_next(); !handed) return handed;
    }
    return {};
}

Status PieceCompressor::hand_over_next() {
    Done done;
    {
        std::unique_lock lock(mutex_);
        piece_done_.wait(lock, [&] { return done_.contains(handed_) || out_of_memory_; });
        // A piece already finished is still handed over after a worker ran out of memory; only a
        // missing one is an error.
        if (!done_.contains(handed_)) return fail(Error::other("out of memory compressing the pieces"));
        auto node = done_.extract(handed_);
        done = std::move(node.mapped());
    }
    if (!done.piece) return fail(done.piece.error());
    const std::uint64_t inflated = done.input.size();
    if (auto sunk = sink_(handed_, inflated, *done.piece); !sunk) return sunk;
    spare_.push_back(std::move(done.input));
    ++handed_;
    return {};
}

}  // namespace toravine::pack
