/*
 * Inflates a packed stream as it is fed and compares the result, file by file in manifest order,
 * with each entry's size and SHA-256 digest. EntryChecker is the shared core and takes inflated
 * bytes in chunks of any length. InflateChecker puts zlib in front of it for the stream as a
 * whole, and BackgroundInflateChecker runs that on another thread behind a short queue.
 * PieceChecker instead collects one piece at a time and inflates it by itself. Callers feed the
 * bytes in order and then call finish(), which finds a stream that stops too early.
 */
#include "stream_check.h"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "packer_detail.h"

namespace toravine::pack::detail {

// Prepares the first file, so that consume() finds a hasher ready. An empty list gets none, and
// then any byte at all is too many.
EntryChecker::EntryChecker(const std::vector<ManifestEntry>& entries) : entries_(entries) {
    start();
}

// For files of 3 and 5 bytes, a chunk of 6 gives 3 to the first, whose digest is then compared,
// and 3 to the second, which still wants 2. Settling comes before the test for empty bytes, so a
// file completed by a chunk's last byte is judged in the same call.
Status EntryChecker::consume(std::span<const std::uint8_t> bytes) {
    for (;;) {
        if (auto settled = settle(); !settled) return settled;
        if (bytes.empty()) return {};
        if (index_ == entries_.size()) return fail(Error::other("stream: inflates to more than the files"));
        // The minimum is taken in 64 bits, so a large remaining_ is not cut where size_t is
        // narrower; the result is at most bytes.size() and fits.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        hasher_->update(bytes.first(take));
        remaining_ -= take;
        bytes = bytes.subspan(take);
    }
}

Status EntryChecker::finish() {
    // Empty files need no bytes, so they may still be waiting here if consume() was never called.
    if (auto settled = settle(); !settled) return settled;
    if (index_ != entries_.size())
        return fail(refusal(entries_[index_].path, "stream ends before this file is complete"));
    return {};
}

// Past the last entry it leaves hasher_ and remaining_ as they were, so index_ must be tested
// before either is used.
void EntryChecker::start() {
    if (index_ < entries_.size()) {
        hasher_ = std::make_unique<Sha256>();
        remaining_ = entries_[index_].size;
    }
}

Status EntryChecker::settle() {
    // A loop, because an empty file is complete the moment it starts: several in a row are settled
    // in one call, each against the digest of no bytes.
    while (index_ < entries_.size() && remaining_ == 0) {
        if (hasher_->finish() != entries_[index_].digest)
            return fail(refusal(entries_[index_].path, "inflated content differs from the file"));
        ++index_;
        start();
    }
    return {};
}

// zlib's inner state points back to its z_stream, so z must keep its address; holding State by
// pointer sees to that. inflateEnd() runs only after a successful start.
struct InflateChecker::State {
    z_stream z{};
    bool started = false;
    bool ended = false;
    ~State() {
        if (started) inflateEnd(&z);
    }
};

InflateChecker::InflateChecker(const std::vector<ManifestEntry>& entries, Progress& progress)
    : state_(std::make_unique<State>()), checker_(entries), progress_(progress), out_(chunk_size) {
    // Negative window bits select raw DEFLATE, without zlib header or checksum, with a window of
    // 2^15 bytes. A constructor cannot return a Status, so a failed start is only noted here and
    // reported by feed() or finish().
    state_->started = inflateInit2(&state_->z, -15) == Z_OK;
}

InflateChecker::~InflateChecker() = default;

Status InflateChecker::feed(std::span<const std::uint8_t> bytes) {
    State& s = *state_;
    if (!s.started) return fail(Error::other("stream: cannot start zlib"));
    if (bytes.empty()) return {};
    if (s.ended) return fail(Error::other("stream: bytes follow the final block"));
    // zlib's field is not const by default, but inflate() only reads its input.
    s.z.next_in = const_cast<Bytef*>(bytes.data());
    s.z.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
        s.z.next_out = out_.data();
        s.z.avail_out = static_cast<uInt>(out_.size());
        const int rc = inflate(&s.z, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that no progress was possible. It can follow a round that used up
        // the input and filled the output exactly: the loop goes round once more in case zlib
        // holds further bytes, and finds none.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return fail(Error::other(std::string("stream: inflate failed: ") + (s.z.msg ? s.z.msg : "unknown")));
        const std::size_t produced = out_.size() - s.z.avail_out;
        // One buffer of output may complete several files or none, so the number to report is the
        // difference in checked() across the call.
        const std::size_t checked_before = checker_.checked();
        if (auto consumed = checker_.consume(std::span(out_).first(produced)); !consumed) return consumed;
        progress_.advance(checker_.checked() - checked_before, produced);
        if (rc == Z_STREAM_END) {
            s.ended = true;
            // Catches extra bytes that arrive in the same call as the final block; those of a
            // later call are refused at the top of feed().
            if (s.z.avail_in != 0) return fail(Error::other("stream: bytes follow the final block"));
            return {};
        }
        // All input taken and the output not full: zlib holds nothing more.
        if (s.z.avail_in == 0 && s.z.avail_out != 0) return {};
        if (rc == Z_BUF_ERROR && produced == 0) return {};
    }
}

Status InflateChecker::finish() {
    if (!state_->started) return fail(Error::other("stream: cannot start zlib"));
    // Asked before the files are, so a stream that was cut off is reported as such and not as an
    // incomplete file.
    if (!state_->ended) return fail(Error::other("stream: ends before its final block"));
    const std::size_t checked_before = checker_.checked();
    if (auto finished = checker_.finish(); !finished) return finished;
    progress_.advance(checker_.checked() - checked_before, 0);
    return {};
}

namespace {
// Limits the memory held when checking is slower than feeding: at most four chunks wait, besides
// the one being inflated.
constexpr std::size_t background_chunks = 4;
}

BackgroundInflateChecker::BackgroundInflateChecker(const std::vector<ManifestEntry>& entries, Progress& progress,
                                                   ThreadStarter& starter)
    : checker_(entries, progress), starter_(starter) {
    try {
        thread_ = starter_.start([this](std::stop_token) { run(); });
    } catch (const std::system_error& error) {
        // The failure is kept as the result and done_ is set, so feed() returns it at once and
        // finish() does not wait for a thread that never ran.
        result_ = fail(Error::other("cannot start the checking thread: " + std::string(error.what())));
        done_ = true;
    }
}

// Setting ended_ does not cancel anything: the thread first works through the chunks still queued,
// and the join waits for that.
BackgroundInflateChecker::~BackgroundInflateChecker() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) starter_.join(thread_);
}

// Takes a chunk under the lock but inflates it outside, so feed() can queue the next one
// meanwhile. ended_ alone does not stop the loop; the queue must be empty too.
void BackgroundInflateChecker::run() {
    for (;;) {
        std::vector<std::uint8_t> chunk;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return ended_ || !chunks_.empty(); });
            if (chunks_.empty()) {
                // Ended with nothing left: the stream's end is checked, unless
                // a fault came first.
                if (result_) result_ = checker_.finish();
                done_ = true;
                changed_.notify_all();
                return;
            }
            chunk = std::move(chunks_.front());
            chunks_.pop_front();
        }
        // Wakes a feed() that waits for room in the queue.
        changed_.notify_all();
        // Read without the lock, since once the thread runs it is the only one that writes
        // result_.
        if (!result_) continue;  // after a fault the rest is only drained
        Status fed = checker_.feed(chunk);
        if (!fed) {
            std::lock_guard lock(mutex_);
            result_ = std::move(fed);
        }
    }
}

// Returns before the bytes are checked, so a fault shows in a later feed() or in finish(). The
// bytes are copied, and the caller may reuse its buffer. Not to be called after finish(): the
// thread has ended by then and nothing empties the queue.
Status BackgroundInflateChecker::feed(std::span<const std::uint8_t> bytes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return chunks_.size() < background_chunks || !result_; });
    if (!result_) return result_;
    chunks_.emplace_back(bytes.begin(), bytes.end());
    // Unlocked before the notification, so the woken thread does not run straight into a held
    // mutex.
    lock.unlock();
    changed_.notify_all();
    return {};
}

// Waits until the queue is worked off, then returns the first fault or else the verdict on the
// stream's end.
Status BackgroundInflateChecker::finish() {
    std::unique_lock lock(mutex_);
    ended_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_; });
    return result_;
}

// Both buffers get their largest size once and are reused for each piece.
PieceChecker::PieceChecker(std::vector<StreamPiece> pieces, const std::vector<ManifestEntry>& entries)
    : pieces_(std::move(pieces)), out_(static_cast<std::size_t>(max_piece_inflated)), checker_(entries) {
    piece_.reserve(static_cast<std::size_t>(max_piece_length));
}

// With pieces of 10 and 6 bytes, feeding 12 completes and checks the first and keeps 2 for the
// second, which waits for 4 more. piece_ is emptied after each checked piece, so the subtraction
// below does not go under zero.
Status PieceChecker::feed(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        if (index_ == pieces_.size()) return fail(Error::other("pieces: the stream goes on after its last piece"));
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(pieces_[index_].length - piece_.size(), bytes.size()));
        piece_.insert(piece_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (piece_.size() == pieces_[index_].length) {
            if (auto checked = check_piece(); !checked) return checked;
        }
    }
    return {};
}

Status PieceChecker::finish() {
    // A last piece of no bytes is never completed by feed(); the table
    // reader refuses one, so this names a stream cut short.
    if (index_ != pieces_.size())
        return fail(Error::other("pieces: the stream ends inside piece " + std::to_string(index_ + 1)));
    // Whole pieces are not enough: they may inflate to fewer bytes than the files need.
    if (auto finished = checker_.finish(); !finished) return fail(Error::other("pieces: " + finished.error().message));
    return {};
}

Status PieceChecker::check_piece() {
    const StreamPiece& piece = pieces_[index_];
    // Must come before first(), which requires a count no larger than out_.
    if (piece.inflated > out_.size())
        return fail(Error::other("pieces: piece " + std::to_string(index_ + 1) + " inflates to more than a piece may"));
    const auto out = std::span(out_).first(static_cast<std::size_t>(piece.inflated));
    if (auto inflated = inflate_piece(decompressor_, piece_, index_, index_ + 1 == pieces_.size(), out); !inflated) {
        // "inflate: piece N <what>" as the launcher says it, with where the piece is.
        const std::string name = "piece " + std::to_string(index_ + 1);
        std::string what = inflated.error().message;
        // Cuts everything up to and including the name, so that the piece is not named twice. The
        // space in the search keeps "piece 1" from matching "piece 12"; if the name is not found,
        // the whole message stays.
        if (const auto at = what.find(name + " "); at != std::string::npos) what.erase(0, at + name.size() + 1);
        return fail(
            Error::other("pieces: " + name + " (at stream offset " + std::to_string(piece.offset) + ") " + what));
    }
    if (auto consumed = checker_.consume(out); !consumed)
        return fail(Error::other("pieces: " + consumed.error().message));
    // Only a piece that passed is dropped and counted. clear() keeps the capacity for the next
    // one.
    piece_.clear();
    ++index_;
    return {};
}

}  // namespace toravine::pack::detail
