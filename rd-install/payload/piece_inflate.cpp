#include "payload/piece_inflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

namespace toravine {

namespace {

// An allocation failure ends the process through its out-of-memory policy,
// as everywhere else; abort when no policy is installed.
[[noreturn]] void allocation_failed() {
    if (const std::new_handler handler = std::get_new_handler()) handler();
    std::abort();
}

// Where a piece that is not the last one ends: an empty stored block that
// is not final (its length 0 and the length's complement).
constexpr std::array<std::uint8_t, 4> piece_end = {0x00, 0x00, 0xFF, 0xFF};
// An empty final block: fixed Huffman codes, nothing but the end-of-block
// code. After a piece's last block it ends the stream there.
constexpr std::array<std::uint8_t, 2> final_empty_block = {0x03, 0x00};

Error lie(std::size_t index, const std::string& what) {
    return Error::invalid_data("inflate: piece " + std::to_string(index + 1) + " " + what);
}

}  // namespace

std::size_t piece_threads(std::size_t pieces) {
    const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    return std::max<std::size_t>(std::min({cores, max_piece_threads, pieces}), 1);
}

PieceDecompressor::PieceDecompressor() : state_(libdeflate_alloc_decompressor()) {
    if (state_ == nullptr) allocation_failed();
}

PieceDecompressor::~PieceDecompressor() {
    libdeflate_free_decompressor(state_);
}

Status inflate_piece(const PieceDecompressor& decompressor, std::span<const std::uint8_t> stream,
                     const StreamPiece& piece, std::size_t index, bool last, std::span<std::uint8_t> copy,
                     std::span<std::uint8_t> out) {
    // The table was checked against the stream; a piece handed in otherwise
    // is refused rather than read past.
    if (piece.offset > stream.size() || piece.length > stream.size() - piece.offset || piece.inflated != out.size())
        return fail(lie(index, "lies outside the stream or its buffer"));
    std::span<const std::uint8_t> input = stream.subspan(static_cast<std::size_t>(piece.offset),
                                                         static_cast<std::size_t>(piece.length));
    if (!last) {
        if (input.size() < piece_end.size() || !std::ranges::equal(input.last(piece_end.size()), piece_end))
            return fail(lie(index, "does not end where a piece may end"));
        if (copy.size() < input.size() + final_empty_block.size())
            return fail(lie(index, "is longer than its copy buffer"));
        std::memcpy(copy.data(), input.data(), input.size());
        std::memcpy(copy.data() + input.size(), final_empty_block.data(), final_empty_block.size());
        input = copy.first(input.size() + final_empty_block.size());
    }
    std::size_t used = 0;
    std::size_t produced = 0;
    const libdeflate_result result = libdeflate_deflate_decompress_ex(
        decompressor.get(), input.data(), input.size(), out.data(), out.size(), &used, &produced);
    if (result != LIBDEFLATE_SUCCESS) return fail(lie(index, "is not a DEFLATE stream of its size on its own"));
    if (produced != out.size()) return fail(lie(index, "inflates to fewer bytes than the table says"));
    if (used != input.size()) return fail(lie(index, "ends before its last byte"));
    return {};
}

PieceInflater::PieceInflater(std::span<const std::uint8_t> stream, std::vector<StreamPiece> pieces,
                             std::size_t threads, ThreadStarter& starter)
    : stream_(stream), pieces_(std::move(pieces)), starter_(starter), take_limit_(pieces_.size()) {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        out_size_ = std::max(out_size_, static_cast<std::size_t>(pieces_[i].inflated));
        if (i + 1 < pieces_.size())
            copy_size_ = std::max(copy_size_, static_cast<std::size_t>(pieces_[i].length) + final_empty_block.size());
    }
    threads = std::min(threads, pieces_.size());
    slots_.resize(threads + 1);
    for (Slot& slot : slots_) slot.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(out_size_);

    const auto new_worker = [&] {
        auto worker = std::make_unique<Worker>();
        worker->copy = std::make_unique_for_overwrite<std::uint8_t[]>(copy_size_);
        return worker;
    };
    for (std::size_t i = 0; i < threads; ++i) {
        workers_.push_back(new_worker());
        Worker* worker = workers_.back().get();
        try {
            threads_.push_back(
                starter_.start([this, worker](std::stop_token stop) { work(std::move(stop), *worker); }));
        } catch (const std::system_error&) {
            // Fewer threads than asked for: those that started do the work.
            workers_.pop_back();
            break;
        }
    }
    if (threads_.empty()) {
        // No thread at all: the reader inflates each piece when it reaches it.
        slots_.resize(1);
        workers_.clear();
        workers_.push_back(new_worker());
    }
}

PieceInflater::~PieceInflater() {
    for (std::jthread& thread : threads_) thread.request_stop();
    changed_.notify_all();
    for (std::jthread& thread : threads_) {
        if (thread.joinable()) starter_.join(thread);
    }
}

Status PieceInflater::inflate_into(Worker& worker, std::size_t piece, Slot& slot) const {
    return inflate_piece(worker.decompressor, stream_, pieces_[piece], piece, piece + 1 == pieces_.size(),
                         {worker.copy.get(), copy_size_},
                         {slot.bytes.get(), static_cast<std::size_t>(pieces_[piece].inflated)});
}

void PieceInflater::work(std::stop_token stop, Worker& worker) noexcept {
    while (true) {
        Slot* slot = nullptr;
        std::size_t piece = 0;
        {
            std::unique_lock lock(mutex_);
            const auto free_slot = [&] {
                const auto found = std::ranges::find_if(slots_, [](const Slot& s) { return !s.busy; });
                return found == slots_.end() ? nullptr : &*found;
            };
            changed_.wait(lock, stop, [&] { return next_to_take_ >= take_limit_ || free_slot() != nullptr; });
            // Told to stop, or nothing left to inflate.
            if (stop.stop_requested() || next_to_take_ >= take_limit_) return;
            slot = free_slot();
            piece = next_to_take_++;
            slot->busy = true;
            slot->done = false;
            slot->piece = piece;
        }
        Status status = inflate_into(worker, piece, *slot);
        {
            const std::lock_guard lock(mutex_);
            // Nothing after a piece that lies is inflated: it is never read.
            if (!status) take_limit_ = std::min(take_limit_, piece + 1);
            slot->status = std::move(status);
            slot->done = true;
        }
        changed_.notify_all();
    }
}

PieceInflater::Slot& PieceInflater::wait_for_next() {
    if (threads_.empty()) {
        Slot& slot = slots_.front();
        slot.piece = next_to_read_;
        slot.busy = true;
        slot.status = inflate_into(*workers_.front(), next_to_read_, slot);
        slot.done = true;
        return slot;
    }
    std::unique_lock lock(mutex_);
    Slot* found = nullptr;
    changed_.wait(lock, [&] {
        const auto at = std::ranges::find_if(
            slots_, [&](const Slot& s) { return s.busy && s.done && s.piece == next_to_read_; });
        found = at == slots_.end() ? nullptr : &*at;
        return found != nullptr;
    });
    return *found;
}

void PieceInflater::release(Slot& slot) {
    {
        const std::lock_guard lock(mutex_);
        slot.busy = false;
        slot.done = false;
    }
    changed_.notify_all();
}

Result<std::size_t> PieceInflater::read(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) return 0;
    if (failed_) return fail(*failed_);
    while (true) {
        if (holding_ != nullptr) {
            const auto size = static_cast<std::size_t>(pieces_[holding_->piece].inflated);
            const std::size_t count = std::min(buffer.size(), size - offset_);
            if (count != 0) std::memcpy(buffer.data(), holding_->bytes.get() + offset_, count);
            offset_ += count;
            if (offset_ == size) {
                // Every byte of this piece is out: its buffer may take the
                // next one while the caller works on these.
                release(*holding_);
                holding_ = nullptr;
                ++next_to_read_;
                ended_ = next_to_read_ == pieces_.size();
            }
            if (count != 0) return count;
            continue;  // a piece of no bytes
        }
        if (next_to_read_ == pieces_.size()) {
            ended_ = true;
            return 0;
        }
        Slot& slot = wait_for_next();
        if (!slot.status) {
            failed_ = slot.status.error();
            release(slot);
            return fail(*failed_);
        }
        holding_ = &slot;
        offset_ = 0;
    }
}

}  // namespace toravine
