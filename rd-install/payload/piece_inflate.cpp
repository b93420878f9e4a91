#include "payload/piece_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>

namespace toravine {

namespace {

// The empty stored block that is not final, as a piece before the last ends:
// its length 0 and the length's complement.
constexpr std::array<std::uint8_t, 4> piece_end = {0x00, 0x00, 0xFF, 0xFF};

Error lie(std::size_t index, const std::string& what) {
    return Error::invalid_data("inflate: piece " + std::to_string(index + 1) + " " + what);
}

// zlib's data_type after a step: the bits of the last byte it took that are
// still unused, 64 while in the stream's final block, 128 between blocks.
constexpr int unused_bits_mask = 7;
constexpr int in_final_block = 64;
constexpr int between_blocks = 128;

}  // namespace

std::uint64_t piece_inflater_memory(std::size_t threads, std::uint64_t largest_inflated) {
    const std::uint64_t slots = threads == 0 ? 1 : threads + 1;
    const std::uint64_t decompressors = std::max<std::size_t>(threads, 1);
    return slots * largest_inflated + decompressors * piece_decompressor_memory;
}

std::size_t piece_threads(const PieceTable& table, std::size_t cores) {
    std::size_t threads = std::max<std::size_t>(std::min({std::max<std::size_t>(cores, 1), max_piece_threads,
                                                          table.size()}),
                                                1);
    const auto budget = [](std::size_t n) { return piece_memory_base + (n - 1) * piece_memory_per_extra_thread; };
    while (threads > 1 && piece_inflater_memory(threads, table.largest_inflated()) > budget(threads)) --threads;
    return threads;
}

std::size_t piece_threads(const PieceTable& table) {
    return piece_threads(table, std::thread::hardware_concurrency());
}

Status inflate_piece(PieceDecompressor& decompressor, std::span<const std::uint8_t> piece, std::size_t index,
                     bool last, std::span<std::uint8_t> out) {
    RawInflater& inflater = decompressor.inflater();
    if (inflater.init_result() != Z_OK)
        return fail(Error::invalid_data("inflate: " + zlib_error_name(inflater.init_result())));
    if (piece.size() > UINT_MAX || out.size() > UINT_MAX) return fail(lie(index, "is larger than a piece may be"));
    if (!last && (piece.size() < min_piece_length_not_last || !std::ranges::equal(piece.last(4), piece_end)))
        return fail(lie(index, "does not end where a piece may end"));
    inflater.reset();
    z_stream& z = inflater.stream();
    std::uint8_t none = 0;  // zlib wants somewhere to write even when nothing is to be written
    z.next_in = const_cast<Bytef*>(piece.data());
    z.avail_in = static_cast<uInt>(piece.size());
    z.next_out = out.empty() ? &none : out.data();
    z.avail_out = static_cast<uInt>(out.size());
    while (true) {
        // Block by block, so that the step after the piece's last block
        // says whether it stopped between blocks.
        const int result = inflate(&z, Z_BLOCK);
        const std::size_t produced = out.size() - z.avail_out;
        if (result == Z_STREAM_END) {
            if (!last) return fail(lie(index, "ends the stream before the last piece"));
            if (z.avail_in != 0) return fail(lie(index, "ends before its last byte"));
            if (produced != out.size()) return fail(lie(index, "inflates to fewer bytes than the table says"));
            return {};
        }
        if (result == Z_BUF_ERROR) {
            // No progress: the output is full with input left, or the input
            // ran out inside a block.
            if (z.avail_out == 0 && z.avail_in != 0)
                return fail(lie(index, "inflates to more bytes than the table says"));
            return fail(lie(index, last ? "ends before the stream does" : "does not end where a piece may end"));
        }
        if (result != Z_OK) return fail(lie(index, "is not a DEFLATE stream on its own"));
        if (!last && z.avail_in == 0 && (z.data_type & between_blocks) != 0 &&
            (z.data_type & (unused_bits_mask | in_final_block)) == 0) {
            if (produced != out.size()) return fail(lie(index, "inflates to fewer bytes than the table says"));
            return {};
        }
    }
}

Status inflate_piece(PieceDecompressor& decompressor, std::span<const std::uint8_t> stream, const StreamPiece& piece,
                     std::size_t index, bool last, std::span<std::uint8_t> out) {
    // The table was checked against the stream; a piece handed in otherwise
    // is refused rather than read past.
    if (piece.offset > stream.size() || piece.length > stream.size() - piece.offset || piece.inflated != out.size())
        return fail(lie(index, "lies outside the stream or its buffer"));
    return inflate_piece(decompressor,
                         stream.subspan(static_cast<std::size_t>(piece.offset), static_cast<std::size_t>(piece.length)),
                         index, last, out);
}

PieceInflater::PieceInflater(std::span<const std::uint8_t> stream, PieceTable pieces, std::size_t threads,
                             ThreadStarter& starter)
    : stream_(stream), pieces_(pieces), starter_(starter), take_limit_(pieces_.size()) {
    out_size_ = static_cast<std::size_t>(pieces_.largest_inflated());
    threads = std::min(threads, pieces_.size());
    for (std::size_t i = 0; i < threads; ++i) {
        decompressors_.push_back(std::make_unique<PieceDecompressor>());
        PieceDecompressor* decompressor = decompressors_.back().get();
        try {
            threads_.push_back(
                starter_.start([this, decompressor](std::stop_token stop) { work(std::move(stop), *decompressor); }));
        } catch (const std::system_error&) {
            // Fewer threads than asked for: those that started do the work.
            decompressors_.pop_back();
            break;
        }
    }
    // No thread at all: the reader inflates each piece when it reaches it.
    if (threads_.empty()) decompressors_.push_back(std::make_unique<PieceDecompressor>());
    // One buffer per thread that started and one for the reader; the threads
    // wait for them.
    std::vector<Slot> slots(threads_.size() + 1);
    for (Slot& slot : slots) slot.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(out_size_);
    {
        const std::lock_guard lock(mutex_);
        slots_ = std::move(slots);
    }
    changed_.notify_all();
}

PieceInflater::~PieceInflater() {
    for (std::jthread& thread : threads_) thread.request_stop();
    changed_.notify_all();
    for (std::jthread& thread : threads_) {
        if (thread.joinable()) starter_.join(thread);
    }
}

Status PieceInflater::inflate_into(PieceDecompressor& decompressor, std::size_t piece, Slot& slot) const {
    const StreamPiece at = pieces_[piece];
    return inflate_piece(decompressor, stream_, at, piece, piece + 1 == pieces_.size(),
                         {slot.bytes.get(), static_cast<std::size_t>(at.inflated)});
}

void PieceInflater::work(std::stop_token stop, PieceDecompressor& decompressor) noexcept {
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
        Status status = inflate_into(decompressor, piece, *slot);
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
        slot.status = inflate_into(*decompressors_.front(), next_to_read_, slot);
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
