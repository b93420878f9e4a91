// The independent checks of a written stream, fed with its bytes in chunks
// of any size, so that a stream far larger than memory is checked as it is
// read back: the whole stream inflated with zlib (not the compressor's code)
// against every entry's size and digest, and each piece of the piece table
// inflated on its own with libdeflate, giving the same files again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "base/thread_starter.h"
#include "payload/manifest.h"
#include "payload/piece_inflate.h"
#include "payload/stream_pieces.h"
#include "progress.h"

namespace toravine::pack::detail {

// Follows inflated bytes file by file and compares each file's length and
// digest with its manifest entry.
class EntryChecker {
public:
    explicit EntryChecker(const std::vector<ManifestEntry>& entries);
    Status consume(std::span<const std::uint8_t> bytes);
    // The inflated bytes ended: every file must be complete.
    Status finish();
    // How many files were found sound so far.
    std::size_t checked() const { return index_; }

private:
    void start();
    Status settle();

    const std::vector<ManifestEntry>& entries_;
    std::size_t index_ = 0;
    std::uint64_t remaining_ = 0;
    std::unique_ptr<Sha256> hasher_;
};

// The stream inflated with zlib as one raw DEFLATE stream: it must reproduce
// every entry and end exactly with its last byte. Reports the bytes inflated
// and the files found sound to progress.
class InflateChecker {
public:
    InflateChecker(const std::vector<ManifestEntry>& entries, Progress& progress);
    ~InflateChecker();
    InflateChecker(const InflateChecker&) = delete;
    InflateChecker& operator=(const InflateChecker&) = delete;

    // The next bytes of the stream.
    Status feed(std::span<const std::uint8_t> bytes);
    // The stream ended: its final block must have been seen.
    Status finish();

    struct State;

private:
    std::unique_ptr<State> state_;
    EntryChecker checker_;
    Progress& progress_;
    std::vector<std::uint8_t> out_;
};

// An InflateChecker on a thread of its own from `starter`, fed copies of the
// chunks, so that zlib's inflation runs beside the caller's other checks. At
// most a few chunks wait for it. A thread that cannot be started makes
// feed() and finish() an error saying so.
class BackgroundInflateChecker {
public:
    BackgroundInflateChecker(const std::vector<ManifestEntry>& entries, Progress& progress,
                             ThreadStarter& starter = system_threads());
    ~BackgroundInflateChecker();
    BackgroundInflateChecker(const BackgroundInflateChecker&) = delete;
    BackgroundInflateChecker& operator=(const BackgroundInflateChecker&) = delete;

    // The next bytes of the stream; an error as soon as the thread found one.
    Status feed(std::span<const std::uint8_t> bytes);
    // Waits for the thread: the first fault it found, or the end's.
    Status finish();

private:
    void run();

    InflateChecker checker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> chunks_;
    bool ended_ = false;  // no more chunks
    bool done_ = false;   // the thread finished
    Status result_;
    ThreadStarter& starter_;
    std::jthread thread_;
};

// Each piece of the table judged by the launcher's own rule (inflate_piece):
// it must inflate on its own to exactly its size, end as a piece may, and all
// of them in turn must give every entry again.
class PieceChecker {
public:
    PieceChecker(std::vector<StreamPiece> pieces, const std::vector<ManifestEntry>& entries);
    PieceChecker(const PieceChecker&) = delete;
    PieceChecker(PieceChecker&&) = delete;
    PieceChecker& operator=(const PieceChecker&) = delete;

    // The next bytes of the stream.
    Status feed(std::span<const std::uint8_t> bytes);
    // The stream ended: every piece must have been seen.
    Status finish();

private:
    Status check_piece();

    std::vector<StreamPiece> pieces_;
    std::size_t index_ = 0;
    std::vector<std::uint8_t> piece_;
    std::vector<std::uint8_t> out_;
    PieceDecompressor decompressor_;
    EntryChecker checker_;
};

}  // namespace toravine::pack::detail
