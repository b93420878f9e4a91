/*
 * Turns an app folder and a launcher into a checked plan, then into a compressed stream with its
 * manifest. plan_package() collects and sorts the files, adds the launcher and tests a draft
 * manifest before any file's content is read. write_stream() then reads the files in that order,
 * hashes them, cuts their bytes into pieces and writes the final manifest with the real digests.
 * The plan ties its files, entries and launcher index together by position, so its order must not
 * change between the two steps. Refusals by the manifest parser pass through manifest_refusal(),
 * which names the file to blame.
 */
#include "packer.h"

#include "packer_detail.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include "base/ascii.h"
#include "pack_platform.h"
#include "piece_compressor.h"
#include "piece_stream.h"
#include "base/sha256.h"

namespace toravine::pack {
namespace fs = std::filesystem;
using namespace detail;

namespace detail {

// The name under which the launcher given with --launcher is packed.
constexpr std::string_view launcher_entry = "Toravine.exe";

Error refusal(std::string_view where, std::string_view rule) {
    std::string text(where);
    text += ": ";
    text += rule;
    return Error::other(std::move(text));
}

// The message reads place, action, system text, separated by colons.
Error os_failure(std::string_view where, std::string_view what, int error) {
    return refusal(where, std::string(what) + ": " + platform::error_text(error));
}

// Where a relative manifest path lives on disk, as the user will recognise it.
std::string shown(const fs::path& app_dir, std::string_view rel) {
    // Manifest paths use forward slashes; make_preferred() turns them into backslashes on Windows
    // and changes nothing on POSIX.
    return (app_dir / utf8_path(rel)).make_preferred().string();
}

// Turns a refusal of the manifest parser into a message about the file that
// caused it. Entry lines start at line 3, in the same order as entries.
Error manifest_refusal(const ManifestError& error, const std::vector<ManifestEntry>& entries, const fs::path& app_dir) {
    using Kind = ManifestError::Kind;
    const std::size_t index = error.line >= 3 ? error.line - 3 : entries.size();
    const std::string where = index < entries.size() ? shown(app_dir, entries[index].path) : app_dir.string();
    switch (error.kind) {
        case Kind::Path:
            return refusal(where,
                           "not a valid package path (segments of A-Z a-z 0-9 + - . _ only, none empty, '.' or "
                           "'..', none ending in '.', no device name such as CON or NUL, at most 200 bytes)");
        case Kind::Order:
            return refusal(where, "not strictly after the previous path in byte order");
        case Kind::CaseDuplicate: {
            const std::string_view path = index < entries.size() ? entries[index].path : std::string_view();
            // The parser reports only the later line, so the earlier partner is searched for again
            // here, and the first one that meets the path is named.
            for (std::size_t i = 0; i < index && i < entries.size(); ++i) {
                if (paths_meet_ignoring_case(entries[i].path, path))
                    return refusal(where, "meets " + entries[i].path +
                                              " where letter case is ignored (same name in other letters, or a file "
                                              "where a folder is needed); Windows cannot hold both");
            }
            return refusal(where, "meets an earlier path where letter case is ignored");
        }
        case Kind::Reserved:
            return refusal(where,
                           "reserved name (toravine-setup.exe, toravine-uninstall.exe and sha256sums.txt at the top, "
                           "anything under server/ or engine/)");
        case Kind::MissingRequired:
            // A missing file has no entry line to point at, so its name comes from the error
            // itself.
            return refusal(shown(app_dir, error.name), "required file missing");
        case Kind::EntryCount:
            if (entries.empty()) return refusal(app_dir.string(), "no files to pack; a package holds 1 to 4096 files");
            return refusal(app_dir.string(),
                           std::to_string(entries.size()) + " files; a package holds at most 4096 files");
        case Kind::TotalSize: {
            std::uint64_t total = 0;
            for (const ManifestEntry& e : entries) {
                // Compares with the room left instead of adding first, so the sum cannot wrap. At
                // a total of 2147483000 there are 648 bytes left, and a file of 649 is the one
                // named.
                if (e.size > max_manifest_total_size - total)
                    return refusal(shown(app_dir, e.path),
                                   "brings the files' total above 2147483648 bytes, the most a package holds");
                total += e.size;
            }
            return refusal(app_dir.string(), "files total more than 2147483648 bytes, the most a package holds");
        }
        case Kind::Entry:
            return refusal(where, "manifest line rejected (size or digest)");
        // Faults in the header lines belong to no file, so they leave the switch for the general
        // message.
        case Kind::Framing:
        case Kind::Magic:
        case Kind::Version:
            break;
    }
    return refusal(app_dir.string(), "manifest header rejected");
}

}  // namespace detail

Result<std::vector<AppFile>> collect_app_files(const fs::path& app_dir) {
    auto files = platform::walk_app_folder(app_dir);
    if (!files) return fail(files.error());
    // std::string compares through char_traits<char>, which orders as
    // unsigned bytes: the manifest's order.
    std::sort(files->begin(), files->end(), [](const AppFile& a, const AppFile& b) { return a.path < b.path; });
    return files;
}

// The magic and the version take one line each, so entry i stands on line i + 3;
// manifest_refusal() and plan_package() count on that. The text is the same for the same input,
// with no time or machine detail in it.
std::string manifest_text(std::string_view version, const std::vector<ManifestEntry>& entries) {
    std::string text;
    // Only an estimate. A line needs 64 hex digits, two spaces and a line break, which leaves 33
    // bytes for size and path before the string may have to grow.
    text.reserve(40 + entries.size() * 100);
    text += manifest_magic;
    text += "\nversion ";
    text += version;
    text += '\n';
    for (const ManifestEntry& e : entries) {
        text += hex_lower(e.digest);
        text += ' ';
        text += std::to_string(e.size);
        text += ' ';
        text += e.path;
        text += '\n';
    }
    return text;
}

namespace detail {

// Reads no file contents: the sizes come from the walk. With a null launcher no entry is added for
// it, and the folder's files alone are checked.
Result<PackagePlan> plan_package(const std::string& version, const fs::path& app_dir,
                                 const std::vector<std::uint8_t>* launcher) {
    auto files = collect_app_files(app_dir);
    if (!files) return fail(files.error());
    PackagePlan plan;
    if (launcher != nullptr) {
        for (const AppFile& f : *files) {
            // Letter case is ignored because Windows could not hold both names. The whole relative
            // path is compared, so only a file at the top of the folder can match.
            if (ascii_lower(f.path) == ascii_lower(launcher_entry))
                return fail(refusal(shown(app_dir, f.path),
                                    "the app folder already holds a launcher; the one given with --launcher is "
                                    "packed as Toravine.exe, so remove this file"));
        }
        // The path stays empty because the launcher's bytes are already in memory and
        // write_stream() does not open this entry.
        const AppFile entry{std::string(launcher_entry), fs::path(), launcher->size()};
        // The comparison must be the one collect_app_files() sorted by, or the insertion would
        // break the manifest's order.
        const auto at = std::upper_bound(files->begin(), files->end(), entry,
                                         [](const AppFile& a, const AppFile& b) { return a.path < b.path; });
        // Taken before the insertion, which invalidates the iterator. Capitals sort before small
        // letters, so with data/app.so and flutter_windows.dll alone the launcher gets index 0.
        plan.launcher_index = static_cast<std::size_t>(at - files->begin());
        files->insert(at, entry);
    }

    plan.entries.reserve(files->size());
    for (const AppFile& f : *files) plan.entries.push_back({f.path, f.size, Digest{}});

    // The path rules first and on their own: a name holding a line break or
    // a space would otherwise shift the manifest's lines and blur which file
    // was refused.
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        // i + 3 imitates the parser's line number, so that manifest_refusal() finds entry i again.
        if (!is_valid_manifest_path(plan.entries[i].path))
            return fail(manifest_refusal({ManifestError::Kind::Path, i + 3, {}}, plan.entries, app_dir));
    }
    // Then the whole manifest with the sizes seen so far, so that a folder
    // that cannot become a package is refused before any file is read. Its
    // length is already the final one: only the digits of the digests change.
    const std::string draft = manifest_text(version, plan.entries);
    if (auto parsed = parse_manifest(draft, ManifestLayout::Windows); !parsed)
        return fail(manifest_refusal(parsed.error(), plan.entries, app_dir));
    plan.manifest_size = draft.size();
    for (const ManifestEntry& e : plan.entries) plan.total += e.size;  // at most 2^31 by the check above
    // Moved only now, since the loops above still read it. plan.files[i] and plan.entries[i]
    // describe the same file.
    plan.files = std::move(*files);
    return plan;
}

Result<WrittenStream> write_stream(const std::string& version, const fs::path& app_dir, const PackagePlan& plan,
                                   std::span<const std::uint8_t> launcher, unsigned threads, const StreamWrite& write,
                                   Progress& progress, ThreadStarter& starter) {
    WrittenStream written;
    // The copied digests are still zero; each is replaced once its file has been read.
    written.entries = plan.entries;

    // Where each file ends in the inflated bytes, to count the files whose
    // bytes are all in pieces already written.
    std::vector<std::uint64_t> ends;
    ends.reserve(plan.entries.size());
    std::uint64_t end = 0;
    // Running sums: sizes 10, 0 and 5 give ends 10, 10 and 15.
    for (const ManifestEntry& e : plan.entries) ends.push_back(end += e.size);
    std::size_t files_done = 0;
    std::uint64_t inflated_done = 0;
    progress.begin("compressing", plan.entries.size(), plan.total);

    Sha256 stream_hash;
    // The callback holds references to the locals above. They are declared before the compressor
    // and so outlive it; keep that order. Offsets and the stream's hash are right only if pieces
    // arrive one at a time in stream order.
    auto compressor = PieceCompressor::start(
        threads, [&](std::uint64_t, std::uint64_t inflated, std::span<const std::uint8_t> piece) -> Status {
            // Has to precede the addition below, as the size so far is this piece's offset. Pieces
            // of 100 and 80 compressed bytes get offsets 0 and 100.
            written.pieces.push_back({written.size, piece.size(), inflated});
            written.size += piece.size();
            stream_hash.update(piece);
            if (auto wrote = write(piece); !wrote) return wrote;
            inflated_done += inflated;
            // A file counts as done when its end lies within the bytes written. With ends 10, 10
            // and 15 and 12 bytes done, two files count, the empty one included.
            const std::size_t before = files_done;
            while (files_done < ends.size() && ends[files_done] <= inflated_done) ++files_done;
            progress.advance(files_done - before, inflated);
            return {};
        },
        starter);
    if (!compressor) return fail(compressor.error());
    PieceCompressor& pieces = **compressor;

    // The concatenation of the files is cut into pieces of piece_size bytes;
    // a package of no bytes is one empty piece.
    const std::uint64_t piece_count = plan.total == 0 ? 1 : (plan.total + piece_size - 1) / piece_size;
    // The count above rounds up: with pieces of 384 KiB, 393216 bytes make one piece and 393217
    // make two.
    std::uint64_t added = 0;
    std::vector<std::uint8_t> current = pieces.buffer();
    const auto add_current = [&]() -> Status {
        // Incremented before the comparison, so only the piece that reaches piece_count is marked
        // as last.
        const bool last = ++added == piece_count;
        if (auto queued = pieces.add(std::move(current), last); !queued) return queued;
        // The old buffer was moved away, so a new one is needed before filling goes on. It has to
        // be empty, because its size serves as the fill position.
        current = pieces.buffer();
        return {};
    };

    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const ManifestEntry& entry = plan.entries[i];
        const bool is_launcher = plan.launcher_index == i;
        std::optional<platform::AppFileReader> reader;
        if (!is_launcher) {
            auto opened = platform::AppFileReader::open(plan.files[i]);
            if (!opened) return fail(opened.error());
            reader.emplace(std::move(*opened));
        }
        Sha256 hasher;
        std::uint64_t done = 0;
        // An empty file skips the loop but is still opened, checked by finish() and given the
        // digest of no bytes.
        while (done < entry.size) {
            const std::size_t at = current.size();
            // Limited by what the file has left and by the room in the piece. After a file of 300
            // KiB, one of 200 KiB is taken as 84 KiB and then 116 KiB. A full piece is handed over
            // at once, so the room is never zero here.
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(entry.size - done, piece_size - at));
            // Resized before the span is made, since growing may move the buffer.
            current.resize(at + take);
            const std::span<std::uint8_t> region(current.data() + at, take);
            if (is_launcher) {
                std::copy_n(launcher.begin() + static_cast<std::ptrdiff_t>(done), take, region.begin());
            } else if (auto read = reader->read(region); !read) {
                return fail(read.error());
            }
            // Hashes the very bytes that go into the piece, so the digest describes what is
            // packed.
            hasher.update(region);
            done += take;
            if (current.size() == piece_size) {
                if (auto queued = add_current(); !queued) return fail(queued.error());
            }
        }
        if (reader) {
            if (auto finished = reader->finish(); !finished) return fail(finished.error());
        }
        written.entries[i].digest = hasher.finish();
    }
    // Hands over a last piece that is not full, or the single empty one of a package without
    // bytes. If the total is an exact multiple of piece_size, the loop has already sent the last
    // piece.
    if (added < piece_count) {
        if (auto queued = add_current(); !queued) return fail(queued.error());
    }
    // Comes before the digest is taken, because pieces still being compressed have not reached
    // stream_hash yet.
    if (auto finished = pieces.finish(); !finished) return fail(finished.error());
    if (added != piece_count) return fail(Error::other("stream: the pieces do not add up to the files"));
    written.digest = stream_hash.finish();

    written.manifest = manifest_text(version, written.entries);
    const auto parsed = parse_manifest(written.manifest, ManifestLayout::Windows);
    if (!parsed) return fail(manifest_refusal(parsed.error(), written.entries, app_dir));
    // Reading the text back shows that a parser will see exactly the entries that were written.
    if (parsed->entries != written.entries)
        return fail(Error::other("manifest: parses to other entries than were written"));
    // The planned size was measured with zero digests, which have the same length as real ones, so
    // the two sizes must agree.
    if (written.manifest.size() != plan.manifest_size)
        return fail(Error::other("manifest: longer or shorter than planned"));
    return written;
}

}  // namespace detail

}  // namespace toravine::pack
