/*
 * Reads a written output file back and compares it with what was meant to be in it. The piece
 * table is read first, out of turn, because the piece check needs it; then one pass goes through
 * the file in order, each chunk going into the PE checksum and then to the check for its region.
 * The stream's chunks go to a digest, to a zlib check on another thread and, if there is a table,
 * to the piece check. A fault ends the check with an error; otherwise the caller gets the
 * checksum.
 */
#include "written_check.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "stream_check.h"
#include "payload/stream_pieces.h"

namespace toravine::pack::detail {

Result<std::uint32_t> check_written(platform::TempFile& file, const MeantFile& meant, Progress& progress,
                                    ThreadStarter& starter) {
    const std::string where = file.path().string();
    const CarriedLayout& layout = meant.layout;
    const auto differs = [&](std::string_view what) {
        return fail(refusal(where, std::string(what) + " reads back differently"));
    };

    // The table first, which the piece check needs before the stream.
    std::vector<std::uint8_t> table(meant.table.size());
    const std::uint64_t stream_at = layout.raw_pointer + carried_header_size + meant.manifest.size();
    const std::uint64_t table_at = stream_at + meant.stream.size;
    if (auto read = file.read_at(table_at, table); !read) return fail(read.error());
    if (!std::ranges::equal(table, meant.table)) return differs("piece table");
    std::optional<PieceChecker> each;
    if (!table.empty()) {
        auto pieces = read_piece_table(table, meant.stream.size, meant.inflated_total);
        if (!pieces) return fail(refusal(where, pieces.error().message));
        // Equal bytes show that the table was stored intact; this shows that it also decodes to
        // the very pieces the stream was written with.
        if (pieces->pieces() != meant.stream.pieces) return differs("piece table");
        each.emplace(pieces->pieces(), meant.stream.entries);
    }

    PeChecksum checksum(layout.checksum_at());
    std::vector<std::uint8_t> chunk(chunk_size);
    std::uint64_t at = 0;
    // Reads the next `size` bytes of the file, in order, through `check`.
    const auto next = [&](std::uint64_t size, const auto& check) -> Status {
        const std::uint64_t end = at + size;
        while (at < end) {
            const auto part =
                std::span(chunk).first(static_cast<std::size_t>(std::min<std::uint64_t>(end - at, chunk.size())));
            if (auto read = file.read_at(at, part); !read) return read;
            // The checksum is summed along the way, so the bytes must pass here once and in file
            // order. That is why the table, already compared above, is read again after the
            // stream.
            checksum.update(part);
            if (auto checked = check(part); !checked) return checked;
            // Moved after the check, which thus sees the offset where its part begins. For a
            // region from 1000 read in chunks of 100, expect() compares the second part, at 1100,
            // with meant_bytes from 100 on.
            at += part.size();
        }
        return {};
    };
    // A region that must hold exactly `meant_bytes`.
    const auto expect = [&](std::span<const std::uint8_t> meant_bytes, std::string_view what) -> Status {
        const std::uint64_t from = at;
        return next(meant_bytes.size(), [&](std::span<const std::uint8_t> part) -> Status {
            if (!std::ranges::equal(part, meant_bytes.subspan(static_cast<std::size_t>(at - from), part.size())))
                return fail(refusal(where, std::string(what) + " reads back differently"));
            return {};
        });
    };
    const auto expect_zeros = [&](std::uint64_t size, std::string_view what) -> Status {
        return next(size, [&](std::span<const std::uint8_t> part) -> Status {
            if (std::ranges::any_of(part, [](std::uint8_t b) { return b != 0; }))
                return fail(refusal(where, std::string(what) + " reads back differently"));
            return {};
        });
    };

    if (auto head = expect(meant.head, "the launcher and its headers"); !head) return fail(head.error());
    // The subtraction is unsigned, so the head must not be longer than raw_pointer.
    if (auto padding = expect_zeros(layout.raw_pointer - meant.head.size(), "the padding before the payload section");
        !padding)
        return fail(padding.error());
    if (auto header = expect(meant.body_header, "the payload section's header"); !header) return fail(header.error());
    const std::span manifest(reinterpret_cast<const std::uint8_t*>(meant.manifest.data()), meant.manifest.size());
    if (auto text = expect(manifest, "the manifest"); !text) return fail(text.error());

    progress.begin("checking", meant.stream.entries.size(), meant.inflated_total);
    Sha256 digest;
    // zlib on a thread of its own: the slowest check, run beside the others.
    BackgroundInflateChecker whole(meant.stream.entries, progress, starter);
    const auto stream = next(meant.stream.size, [&](std::span<const std::uint8_t> part) -> Status {
        digest.update(part);
        if (auto fed = whole.feed(part); !fed) return fed;
        return each ? each->feed(part) : Status{};
    });
    // Waits for the thread even if the pass stopped early. The order below decides which fault is
    // told: one met during the pass, then a wrong digest, then what zlib found by its end, then
    // what the piece check finds at its own.
    const Status inflated = whole.finish();
    if (!stream) return fail(refusal(where, stream.error().message));
    if (digest.finish() != meant.stream.digest) return fail(refusal(where, "stream does not match its digest"));
    if (!inflated) return fail(refusal(where, inflated.error().message));
    if (each) {
        if (auto finished = each->finish(); !finished) return fail(refusal(where, finished.error().message));
    }

    if (auto rest = expect(meant.table, "piece table"); !rest) return fail(rest.error());
    if (auto padding = expect_zeros(layout.file_size() - at, "the padding after the payload section"); !padding)
        return fail(padding.error());
    return checksum.finish();
}

}  // namespace toravine::pack::detail
