// The finished executable: packing the payload into a section of the
// payload-less launcher, and inspecting and verifying such an executable.
#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "payload/carried_section.h"
#include "payload/extract.h"
#include "pack_platform.h"
#include "packer.h"
#include "packer_detail.h"
#include "payload/payload.h"
#include "payload/pe_version.h"
#include "payload/section_format.h"
#include "stream_check.h"
#include "payload/stream_pieces.h"
#include "written_check.h"

namespace toravine::pack {
namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr std::size_t hash_buffer_size = std::size_t{1} << 20;

// Words a manifest error for the user. The line number is added only to the kinds that concern a
// single line. The switch has no default, so a compiler can warn when a new kind is left out, and
// the last return serves a value outside the enumeration.
std::string describe(const ManifestError& error) {
    using Kind = ManifestError::Kind;
    const std::string line = " at line " + std::to_string(error.line);
    switch (error.kind) {
        case Kind::Framing:
            return "bad framing (line ends, empty lines)";
        case Kind::Magic:
            return "bad first line";
        case Kind::Version:
            return "bad version line";
        case Kind::Entry:
            return "bad entry" + line;
        case Kind::Path:
            return "bad path" + line;
        case Kind::Order:
            return "path out of order" + line;
        case Kind::CaseDuplicate:
            return "path meets an earlier one where letter case is ignored" + line;
        case Kind::Reserved:
            return "reserved path" + line;
        case Kind::MissingRequired:
            return "required file " + error.name + " missing";
        case Kind::EntryCount:
            return "no entries, or more than 4096";
        case Kind::TotalSize:
            return "files total more than 2147483648 bytes";
    }
    return "rejected";
}

// The launcher's version, checked against --version when one was given.
Result<std::string> launcher_version(const fs::path& launcher, std::span<const std::uint8_t> bytes,
                                     const std::optional<std::string>& requested) {
    // Two levels of answer: an error means the version could not be read, while success with an
    // empty optional means the launcher has no version resource.
    const auto version = read_exe_version(bytes);
    if (!version) return fail(refusal(launcher.string(), "cannot read its version: " + version.error()));
    if (!*version)
        return fail(refusal(launcher.string(), "has no version resource; the package takes its version from it"));
    const std::string own = (*version)->text();
    // The option can confirm the launcher's version but not replace it: the numbers must be equal,
    // and the launcher's own text is returned either way.
    if (requested) {
        const auto given = parse_version_numbers(*requested);
        if (!given)
            return fail(
                refusal("--version " + *requested, "not three dot-separated decimal numbers of at most 32 bits each"));
        if (*given != **version)
            return fail(refusal("--version " + *requested, "differs from the launcher's own version " + own));
    }
    return own;
}

// Move this, do not copy it: moving the vector hands over its storage and the views stay valid,
// while the views in a copy would still point into the original's bytes.
struct ReadPayload {
    std::vector<std::uint8_t> bytes;  // the whole executable; the views point into it
    std::optional<CarriedPayload> carried;
};

Result<ReadPayload> read_carried(const fs::path& exe) {
    auto bytes = platform::read_whole(exe);
    if (!bytes) return fail(bytes.error());
    ReadPayload read{std::move(*bytes), std::nullopt};
    // The search runs on the vector already inside the result, so the views it gives point into
    // storage that leaves with the caller.
    auto carried = find_carried_payload(read.bytes, ImageLayout::File);
    if (!carried) return fail(refusal(exe.string(), carried.error().message));
    read.carried = *carried;
    return read;
}

// The executable's bytes before its payload section's body: the launcher's
// own, where its formats marker is (a payload may hold anything).
std::span<const std::uint8_t> launcher_part(const ReadPayload& read) {
    if (!read.carried) return read.bytes;
    // The manifest directly follows the body's header, so going back by the header's size from its
    // first byte finds the start of the body. The subtraction on the next line holds only while
    // the manifest view points into read.bytes.
    const auto* body = reinterpret_cast<const std::uint8_t*>(read.carried->manifest.data()) - carried_header_size;
    return std::span(read.bytes).first(static_cast<std::size_t>(body - read.bytes.data()));
}

std::uint64_t inflated_total(const std::vector<ManifestEntry>& entries) {
    std::uint64_t total = 0;
    for (const ManifestEntry& e : entries) total += e.size;  // bounded by the manifest's rules
    return total;
}

Result<InstallManifest> carried_manifest(const fs::path& exe, const CarriedPayload& carried) {
    // Both inspection and verification get their entries through this parse, so neither works with
    // sizes or paths that break the manifest's rules.
    auto manifest = parse_manifest(carried.manifest, ManifestLayout::Windows);
    if (!manifest) return fail(refusal(exe.string(), "carried manifest rejected: " + describe(manifest.error())));
    return std::move(*manifest);
}

void put_u32(std::span<std::uint8_t> bytes, std::uint64_t at, std::uint32_t value) {
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01. The caller makes sure that four
    // bytes are there from `at` on.
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(at) + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Zeros written after what was written so far.
Status write_zeros(platform::TempFile& file, std::uint64_t count) {
    // The buffer is never larger than chunk_size, however long the run of zeros, and the loop
    // writes it as often as needed. A count of 0 writes nothing and succeeds.
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk_size)));
    while (count > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
        if (auto written = file.write(std::span(zeros).first(n)); !written) return written;
        count -= n;
    }
    return {};
}

// "1, 2" for the formats of a bit set.
std::string format_list(std::uint32_t formats) {
    std::string list;
    for (std::uint32_t f = 0; f < 32; ++f) {
        if ((formats & format_bit(f)) == 0) continue;
        if (!list.empty()) list += ", ";
        list += std::to_string(f);
    }
    return list.empty() ? "none" : list;
}

// Declared ahead because pack_exe, which turns exceptions into errors, is defined before it.
Result<PackExeSummary> pack_exe_checked(const PackExeOptions& options, Progress& progress);

}  // namespace

// Finds the record in which a launcher states the payload formats it reads: the magic, then at
// offset 8 a 32-bit set of formats and at offset 12 its complement, both lowest byte first. The
// first record whose halves agree wins; with none, the callers assume the formats read before the
// marker existed.
std::optional<std::uint32_t> formats_marked_in(std::span<const std::uint8_t> launcher) {
    const std::string_view bytes(reinterpret_cast<const char*>(launcher.data()), launcher.size());
    // After a false hit the search goes on one byte later, so a true record that begins inside the
    // rejected bytes is still found.
    for (std::size_t at = bytes.find(formats_marker_magic); at != std::string_view::npos;
         at = bytes.find(formats_marker_magic, at + 1)) {
        // Any later hit would have even fewer bytes after it, so the search can end here.
        if (launcher.size() - at < formats_marker_size) break;
        std::uint32_t formats = 0;
        std::uint32_t complement = 0;
        // The index runs from 3 down to 0, so the highest byte is shifted in first. The bytes 06
        // 00 00 00 give 6, F9 FF FF FF give 0xFFFFFFF9, and the two together have every bit set,
        // so the record is accepted.
        for (std::size_t i = 4; i-- > 0;) {
            formats = (formats << 8) | launcher[at + 8 + i];
            complement = (complement << 8) | launcher[at + 12 + i];
        }
        // Only a whole record counts: the magic alone could be any bytes.
        if ((formats ^ complement) == 0xFFFF'FFFFu) return formats;
    }
    return std::nullopt;
}

Result<PackExeSummary> pack_exe(const PackExeOptions& options, Progress& progress) {
    // Every failure is a value: what runs out of memory or cannot start a
    // thread unwinds to here, and the temporary file goes with it.
    try {
        return pack_exe_checked(options, progress);
    } catch (const std::bad_alloc&) {
        return fail(refusal(options.out_file.string(), "out of memory; nothing was written"));
    } catch (const std::system_error& error) {
        // Filesystem errors derive from std::system_error, so a path that fs::absolute cannot
        // resolve ends here too, not only a thread that cannot start.
        return fail(refusal(options.out_file.string(),
                            std::string("the system refused: ") + error.what() + "; nothing was written"));
    }
}

namespace {

// Builds the executable in a temporary file beside the output. The front is filled with zeros
// first, the stream and its table are appended, and then the header, the manifest and the changed
// launcher headers are written over their places. The checksum follows once the rest has been
// checked, and the rename comes last, so any earlier failure returns with the output path
// untouched.
Result<PackExeSummary> pack_exe_checked(const PackExeOptions& options, Progress& progress) {
    ThreadStarter& starter = options.starter != nullptr ? *options.starter : system_threads();
    // --- Checks: nothing is written until all of them pass. ---
    auto launcher = platform::read_whole(options.launcher);
    if (!launcher) return fail(launcher.error());
    const auto carried = find_carried_payload(*launcher, ImageLayout::File);
    if (!carried) return fail(refusal(options.launcher.string(), carried.error().message));
    if (*carried)
        return fail(refusal(options.launcher.string(),
                            "already carries a payload section; give the launcher built without a payload"));
    auto version = launcher_version(options.launcher, *launcher, options.version);
    if (!version) return fail(version.error());
    // The newest format the launcher reads: a launcher from before format 2
    // gets the same stream without its table, which it reads in one pass.
    const std::uint32_t reads = formats_marked_in(*launcher).value_or(formats_read_before_the_marker);
    const bool with_table = (reads & format_bit(carried_format_pieces)) != 0;
    // The format with a piece table is preferred and the one without it is the fallback; a
    // launcher that reads neither could not start its own payload, so it is refused before any
    // file is read for packing.
    if (!with_table && (reads & format_bit(carried_format)) == 0)
        return fail(refusal(options.launcher.string(), "version " + *version + " reads payload formats " +
                                                           format_list(reads) + ", none of those this packer writes (" +
                                                           format_list(formats_read_here) + ")"));
    // Made absolute and normal once, so that the check, the temporary file, the rename and the
    // summary all mean the same path.
    const fs::path out = fs::absolute(options.out_file).lexically_normal();
    if (auto checked = platform::check_out_file(out, options.app_dir); !checked) return fail(checked.error());
    auto plan = plan_package(*version, options.app_dir, &*launcher);
    if (!plan) return fail(plan.error());
    // Where the section goes does not depend on its size, and every refusal
    // of the launcher comes with the smallest body: the final layout is
    // planned again once the stream's size is known.
    const std::uint64_t lead = carried_header_size + plan->manifest_size;
    const auto provisional = plan_carried_section(*launcher, lead);
    if (!provisional) return fail(refusal(options.launcher.string(), provisional.error().message));
    const std::uint64_t body_at = provisional->raw_pointer;

    // --- Output: streamed aside, read back and checked, then renamed into place. ---
    auto temp = platform::TempFile::create_beside(out);
    if (!temp) return fail(temp.error());
    // The launcher, the padding to the section, and room for the body's
    // header and manifest, which are known only once every file is hashed.
    if (auto written = temp->write(*launcher); !written) return fail(written.error());
    // With a launcher of 1000 bytes, a body at 1024 and a lead of 300, this writes 24 + 300 zeros
    // and the stream begins at 1324.
    if (auto written = write_zeros(*temp, body_at - launcher->size() + lead); !written) return fail(written.error());
    // Each piece is appended where the last write ended, so nothing else may be written to the
    // file between the zeros above and the end of the stream.
    auto stream = write_stream(
        *version, options.app_dir, *plan, *launcher, options.threads,
        [&](std::span<const std::uint8_t> piece) { return temp->write(piece); }, progress, starter);
    if (!stream) return fail(stream.error());
    const std::vector<std::uint8_t> table =
        with_table ? piece_table_bytes(stream->pieces) : std::vector<std::uint8_t>();
    const std::size_t piece_count = with_table ? stream->pieces.size() : 0;
    // Without a table this is an empty write, and the piece count in the header stays 0.
    if (auto written = temp->write(table); !written) return fail(written.error());
    // Now the true body size is known: lead, stream and table. The body must still begin at
    // body_at, because the stream already stands behind it.
    const auto layout = plan_carried_section(*launcher, lead + stream->size + table.size());
    if (!layout) return fail(refusal(options.launcher.string(), layout.error().message));
    // Fills the file up to the size the layout promises, counted from the end of the body.
    if (auto written = write_zeros(*temp, layout->file_size() - (body_at + layout->body_size)); !written)
        return fail(written.error());

    const auto body_header = carried_body_header(stream->manifest.size(), stream->size,
                                                 static_cast<std::uint32_t>(piece_count), stream->digest);
    if (auto written = temp->write_at(body_at, body_header); !written) return fail(written.error());
    const std::span manifest(reinterpret_cast<const std::uint8_t*>(stream->manifest.data()), stream->manifest.size());
    // The manifest has to be exactly as long as planned, as the stream starts right after the room
    // left for it: a longer one would overwrite the stream's first bytes, a shorter one would
    // leave zeros between them.
    if (auto written = temp->write_at(body_at + carried_header_size, manifest); !written) return fail(written.error());
    std::vector<std::uint8_t> head(*launcher);
    // The headers are changed in a copy of the launcher, and only the part up to headers_end is
    // written again, as the rest is already in the file. The whole copy then goes to check_written
    // as the expected front.
    write_carried_headers(head, *layout);
    const auto changed = std::span(head).first(static_cast<std::size_t>(layout->headers_end()));
    if (auto written = temp->write_at(0, changed); !written) return fail(written.error());

    const auto checksum = check_written(
        *temp, {head, *layout, body_header, stream->manifest, table, *stream, plan->total}, progress, starter);
    if (!checksum) return fail(checksum.error());
    std::array<std::uint8_t, 4> field{};
    // The checksum is computed from the finished contents, so it can be stored only after every
    // other byte is in place. It comes too late for check_written to have seen it, hence its own
    // read back below.
    put_u32(field, 0, *checksum);
    if (auto written = temp->write_at(layout->checksum_at(), field); !written) return fail(written.error());
    std::array<std::uint8_t, 4> back{};
    if (auto read = temp->read_at(layout->checksum_at(), back); !read) return fail(read.error());
    if (back != field) return fail(refusal(temp->path().string(), "the checksum reads back differently"));
    // The order matters: the contents are flushed and the handle closed before the file takes its
    // final name, so a write error that shows up late still stops the rename.
    if (auto flushed = temp->flush(); !flushed) return fail(flushed.error());
    if (auto closed = temp->close(); !closed) return fail(closed.error());
    if (auto moved = temp->rename_to(out); !moved) return fail(moved.error());
    return PackExeSummary{*version,    stream->entries.size(),
                          plan->total, stream->size,
                          piece_count, with_table ? carried_format_pieces : carried_format,
                          out};
}

}  // namespace

// Reports what an executable holds without judging it: a digest that does not match becomes a
// false field here, where verify_exe refuses. Only a file that cannot be read, or whose section,
// manifest or piece table cannot be parsed, gives an error.
Result<Inspection> inspect_exe(const fs::path& exe) {
    auto read = read_carried(exe);
    if (!read) return fail(read.error());
    Inspection inspection;
    const auto marked = formats_marked_in(launcher_part(*read));
    inspection.has_formats_marker = marked.has_value();
    inspection.formats_read = marked.value_or(formats_read_before_the_marker);
    // A launcher without a payload is a valid answer: only the two marker fields are filled in and
    // the rest keep their defaults.
    if (!read->carried) return inspection;
    auto manifest = carried_manifest(exe, *read->carried);
    if (!manifest) return fail(manifest.error());
    inspection.carries_payload = true;
    inspection.format = read->carried->format;
    inspection.version = manifest->version.text();
    inspection.entries = std::move(manifest->entries);
    inspection.stream_bytes = read->carried->stream.size();
    inspection.digest = read->carried->digest;
    inspection.digest_matches = sha256(read->carried->stream) == read->carried->digest;
    // An empty table means the format without one, and the list of pieces stays as it was.
    if (!read->carried->piece_table.empty()) {
        auto pieces = read_piece_table(read->carried->piece_table, read->carried->stream.size(),
                                       inflated_total(inspection.entries));
        if (!pieces) return fail(refusal(exe.string(), pieces.error().message));
        inspection.pieces = pieces->pieces();
    }
    return inspection;
}

// Checks from the outside in: section, manifest, the launcher's formats, table framing, stream
// digest, each file's length and digest, and at last the table against the stream. The first
// failure ends it, so later steps can rely on what the earlier ones established.
Status verify_exe(const fs::path& exe, Progress& progress) {
    auto read = read_carried(exe);
    if (!read) return fail(read.error());
    const std::string where = exe.string();
    if (!read->carried) return fail(refusal(where, "carries no payload"));
    auto manifest = carried_manifest(exe, *read->carried);
    if (!manifest) return fail(manifest.error());
    // The launcher in the executable must read the format it carries.
    const std::uint32_t reads = formats_marked_in(launcher_part(*read)).value_or(formats_read_before_the_marker);
    if ((reads & format_bit(read->carried->format)) == 0)
        return fail(refusal(where, "carries payload format " + std::to_string(read->carried->format) +
                                       ", its launcher reads " + format_list(reads)));

    const std::uint64_t total = inflated_total(manifest->entries);
    // The table's own framing first: what it says of the pieces is checked
    // against the stream once the files are known to be sound.
    std::optional<std::vector<StreamPiece>> pieces;
    if (!read->carried->piece_table.empty()) {
        auto table = read_piece_table(read->carried->piece_table, read->carried->stream.size(), total);
        if (!table) return fail(refusal(where, table.error().message));
        pieces = table->pieces();
    }
    progress.begin("verifying", manifest->entries.size(), total);
    const EmbeddedPayload payload{*manifest, read->carried->stream, read->carried->digest};
    // Comes before any inflating, so a stream with a changed byte is refused here and its files
    // are not looked at.
    const auto verified = verify_payload(payload);
    if (!verified) return fail(refusal(where, "the stream does not match its digest"));

    // Each file is inflated into one buffer and hashed, as the extraction
    // would write it; the sink says what was wrong with the file it stops at.
    std::string fault;
    std::vector<std::uint8_t> buffer(hash_buffer_size);
    const EntrySink sink = [&](const ManifestEntry& entry, ByteReader& source) {
        Sha256 hasher;
        std::uint64_t count = 0;
        for (;;) {
            const auto n = source.read(buffer);
            if (!n) {
                fault = entry.path + ": " + n.error().message;
                // The reader's error is passed on along with the text in fault, so the extraction
                // can still tell a truncated stream from a corrupt one.
                return WriteOutcome::failed(n.error());
            }
            if (*n == 0) break;
            hasher.update(std::span(buffer).first(*n));
            count += *n;
            progress.advance(0, *n);
        }
        // The length is tested before the digest: a short file would fail both, and this message
        // says how many bytes arrived.
        if (count != entry.size) {
            fault = entry.path + ": the stream ends after " + std::to_string(count) + " of its " +
                    std::to_string(entry.size) + " bytes";
            return WriteOutcome::mismatch();
        }
        if (hasher.finish() != entry.digest) {
            fault = entry.path + ": content does not match its manifest digest";
            return WriteOutcome::mismatch();
        }
        progress.advance(1, 0);
        return WriteOutcome::written();
    };
    const auto extracted = extract_verified_payload(*verified, sink, Inflation::InLine);
    if (extracted) {
        // Without a table, sound files are all there is to verify.
        if (!pieces) return {};
        // The pieces are moved into the checker, so the local list must not be used after this.
        // The whole stream is fed in one call, and finish must follow, as it gives the verdict on
        // what was fed.
        PieceChecker each(std::move(*pieces), manifest->entries);
        if (auto fed = each.feed(read->carried->stream); !fed) return fail(refusal(where, fed.error().message));
        if (auto finished = each.finish(); !finished) return fail(refusal(where, finished.error().message));
        return {};
    }
    // The text in fault is empty when the failure did not come from the sink, for example when the
    // stream goes on after the last file, so each kind has words of its own to fall back on.
    switch (extracted.error().kind) {
        case ExtractError::Kind::Truncated:
            return fail(refusal(where, (fault.empty() ? std::string("the stream") : fault) + " (truncated payload)"));
        case ExtractError::Kind::Corrupt:
            if (fault.empty()) fault = "the stream does not end right after the last file";
            return fail(refusal(where, fault + " (corrupt payload)"));
        case ExtractError::Kind::Io:
            break;
    }
    // Reached for an Io error only: the sink's text is used when there is one, otherwise the
    // message that came with the error.
    return fail(refusal(where, fault.empty() ? extracted.error().io.message : fault));
}

}  // namespace toravine::pack
