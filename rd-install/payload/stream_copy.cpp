/*
 * Copies the source range to the heap on the first request, reporting each chunk once copied, and
 * hands out that same copy afterwards.
 */
#include "payload/stream_copy.h"

#include <algorithm>
#include <cstring>

namespace toravine {

LazyStreamCopy::LazyStreamCopy(std::span<const std::uint8_t> source, CopiedRange copied)
    : source_(source), copied_(std::move(copied)) {}

std::span<const std::uint8_t> LazyStreamCopy::bytes() const {
    if (!made_) {
        copy_ = std::make_unique_for_overwrite<std::uint8_t[]>(source_.size());
        std::size_t at = 0;
        while (at < source_.size()) {
            const auto address = reinterpret_cast<std::uintptr_t>(source_.data() + at);
            // From an address 0x1000 past a boundary the first chunk is 0xFF000 bytes; later ones
            // are the full 0x100000 until the tail.
            const std::size_t to_boundary = piece_size - static_cast<std::size_t>(address % piece_size);
            const std::size_t length = std::min(to_boundary, source_.size() - at);
            std::memcpy(copy_.get() + at, source_.data() + at, length);
            if (copied_) copied_(source_.subspan(at, length));
            at += length;
        }
        made_ = true;
    }
    return {copy_.get(), source_.size()};
}

}  // namespace toravine
