// The private heap copy of the carried stream, made the first time a flow
// asks for the stream: a start that reuses its folder never reads the
// stream's pages at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace toravine {

class LazyStreamCopy {
public:
    // Told each range of the source once it has been copied, so that the
    // system can drop those pages from memory (the source is never read again).
    using CopiedRange = std::function<void(std::span<const std::uint8_t> range)>;

    // The copy is made in pieces of this size, each ending on a multiple of
    // it in the address space, so that every piece but the first and the last
    // covers whole pages.
    static constexpr std::size_t piece_size = 1024 * 1024;

    explicit LazyStreamCopy(std::span<const std::uint8_t> source, CopiedRange copied = {});
    LazyStreamCopy(const LazyStreamCopy&) = delete;
    LazyStreamCopy& operator=(const LazyStreamCopy&) = delete;

    // The copy, made on the first call. Not for several threads at once.
    std::span<const std::uint8_t> bytes() const;
    bool made() const { return made_; }

private:
    std::span<const std::uint8_t> source_;
    CopiedRange copied_;
    mutable std::unique_ptr<std::uint8_t[]> copy_;
    mutable bool made_ = false;
};

}  // namespace toravine
