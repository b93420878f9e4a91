#include "packer.h"

#include "packer_detail.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include "ascii.h"
#include "pack_platform.h"
#include "sha256.h"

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

Error os_failure(std::string_view where, std::string_view what, int error) {
    return refusal(where, std::string(what) + ": " + platform::error_text(error));
}

// Where a relative manifest path lives on disk, as the user will recognise it.
std::string shown(const fs::path& app_dir, std::string_view rel) {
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
            const std::string lowered = ascii_lower(index < entries.size() ? entries[index].path : std::string());
            for (std::size_t i = 0; i < index && i < entries.size(); ++i) {
                if (ascii_lower(entries[i].path) == lowered)
                    return refusal(
                        where, "same name as " + entries[i].path + " ignoring letter case; Windows cannot hold both");
            }
            return refusal(where, "same name as an earlier file ignoring letter case");
        }
        case Kind::Reserved:
            return refusal(where,
                           "reserved name (toravine-setup.exe, toravine-uninstall.exe and sha256sums.txt at the top, "
                           "anything under server/ or engine/)");
        case Kind::MissingRequired:
            return refusal(shown(app_dir, error.name), "required file missing");
        case Kind::EntryCount:
            if (entries.empty()) return refusal(app_dir.string(), "no files to pack; a package holds 1 to 4096 files");
            return refusal(app_dir.string(),
                           std::to_string(entries.size()) + " files; a package holds at most 4096 files");
        case Kind::TotalSize: {
            std::uint64_t total = 0;
            for (const ManifestEntry& e : entries) {
                if (e.size > max_manifest_total_size - total)
                    return refusal(shown(app_dir, e.path),
                                   "brings the files' total above 2147483648 bytes, the most a package holds");
                total += e.size;
            }
            return refusal(app_dir.string(), "files total more than 2147483648 bytes, the most a package holds");
        }
        case Kind::Entry:
            return refusal(where, "manifest line rejected (size or digest)");
        case Kind::Framing:
        case Kind::Magic:
        case Kind::Version:
            break;
    }
    return refusal(app_dir.string(), "manifest header rejected");
}

// Follows the inflated bytes file by file and compares each file's length and
// digest with its manifest entry.
class EntryChecker {
public:
    explicit EntryChecker(const std::vector<ManifestEntry>& entries) : entries_(entries) { start(); }

    Status consume(std::span<const std::uint8_t> bytes) {
        for (;;) {
            if (auto settled = settle(); !settled) return settled;
            if (bytes.empty()) return {};
            if (index_ == entries_.size()) return fail(Error::other("stream: inflates to more than the files"));
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
            hasher_->update(bytes.first(take));
            remaining_ -= take;
            bytes = bytes.subspan(take);
        }
    }

    Status finish() {
        if (auto settled = settle(); !settled) return settled;
        if (index_ != entries_.size())
            return fail(refusal(entries_[index_].path, "stream ends before this file is complete"));
        return {};
    }

    // How many files were found sound so far.
    std::size_t checked() const { return index_; }

private:
    void start() {
        if (index_ < entries_.size()) {
            hasher_ = std::make_unique<Sha256>();
            remaining_ = entries_[index_].size;
        }
    }

    Status settle() {
        while (index_ < entries_.size() && remaining_ == 0) {
            if (hasher_->finish() != entries_[index_].digest)
                return fail(refusal(entries_[index_].path, "inflated content differs from the file"));
            ++index_;
            start();
        }
        return {};
    }

    const std::vector<ManifestEntry>& entries_;
    std::size_t index_ = 0;
    std::uint64_t remaining_ = 0;
    std::unique_ptr<Sha256> hasher_;
};

// Inflates the written stream with zlib, an implementation independent of
// the compressor, and checks it reproduces every file and ends exactly with
// its last byte.
Status verify_stream(std::span<const std::uint8_t> stream, const std::vector<ManifestEntry>& entries,
                     Progress& progress) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return fail(Error::other("stream: cannot start zlib"));
    struct Ender {
        z_stream* z;
        ~Ender() { inflateEnd(z); }
    } ender{&z};

    EntryChecker checker(entries);
    std::vector<std::uint8_t> out(chunk_size);
    std::size_t offset = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (z.avail_in == 0 && offset < stream.size()) {
            const std::size_t piece = std::min(stream.size() - offset, chunk_size);
            z.next_in = const_cast<Bytef*>(stream.data() + offset);
            z.avail_in = static_cast<uInt>(piece);
            offset += piece;
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const uInt before_in = z.avail_in;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return fail(Error::other(std::string("stream: inflate failed: ") + (z.msg ? z.msg : "unknown")));
        const std::size_t produced = out.size() - z.avail_out;
        const std::size_t checked_before = checker.checked();
        if (auto consumed = checker.consume(std::span(out).first(produced)); !consumed) return consumed;
        progress.advance(checker.checked() - checked_before, produced);
        if (rc != Z_STREAM_END && produced == 0 && z.avail_in == before_in && offset == stream.size())
            return fail(Error::other("stream: ends before its final block"));
    }
    if (z.avail_in != 0 || offset != stream.size()) return fail(Error::other("stream: bytes follow the final block"));
    const std::size_t checked_before = checker.checked();
    if (auto finished = checker.finish(); !finished) return finished;
    progress.advance(checker.checked() - checked_before, 0);
    return {};
}

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

Result<std::vector<std::uint8_t>> deflate_all(std::span<const std::uint8_t> input) {
    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(12));
    if (!compressor) return fail(Error::other("libdeflate: cannot allocate the compressor"));
    std::vector<std::uint8_t> stream(libdeflate_deflate_compress_bound(compressor.get(), input.size()));
    const std::size_t n =
        libdeflate_deflate_compress(compressor.get(), input.data(), input.size(), stream.data(), stream.size());
    if (n == 0) return fail(Error::other("libdeflate: compression failed"));
    stream.resize(n);
    return stream;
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

std::string manifest_text(std::string_view version, const std::vector<ManifestEntry>& entries) {
    std::string text;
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

Result<BuiltPayload> build_payload(const std::string& version, const fs::path& app_dir,
                                   const std::vector<std::uint8_t>* launcher, Progress& progress) {
    auto files = collect_app_files(app_dir);
    if (!files) return fail(files.error());
    std::optional<std::size_t> launcher_index;
    if (launcher != nullptr) {
        for (const AppFile& f : *files) {
            if (ascii_lower(f.path) == ascii_lower(launcher_entry))
                return fail(refusal(shown(app_dir, f.path),
                                    "the app folder already holds a launcher; the one given with --launcher is "
                                    "packed as Toravine.exe, so remove this file"));
        }
        const AppFile entry{std::string(launcher_entry), fs::path(), launcher->size()};
        const auto at = std::upper_bound(files->begin(), files->end(), entry,
                                         [](const AppFile& a, const AppFile& b) { return a.path < b.path; });
        launcher_index = static_cast<std::size_t>(at - files->begin());
        files->insert(at, entry);
    }

    std::vector<ManifestEntry> entries;
    entries.reserve(files->size());
    for (const AppFile& f : *files) entries.push_back({f.path, f.size, Digest{}});

    // The path rules first and on their own: a name holding a line break or
    // a space would otherwise shift the manifest's lines and blur which file
    // was refused.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!is_valid_manifest_path(entries[i].path))
            return fail(manifest_refusal({ManifestError::Kind::Path, i + 3, {}}, entries, app_dir));
    }
    // Then the whole manifest with the sizes seen so far, so that a folder
    // that cannot become a package is refused before any file is read.
    if (auto draft = parse_manifest(manifest_text(version, entries), ManifestLayout::Windows); !draft)
        return fail(manifest_refusal(draft.error(), entries, app_dir));

    std::uint64_t total = 0;
    for (const ManifestEntry& e : entries) total += e.size;  // at most 2^31 by the check above
    std::vector<std::uint8_t> input(static_cast<std::size_t>(total));
    std::size_t offset = 0;
    progress.begin("reading", entries.size(), total);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::span<std::uint8_t> region(input.data() + offset, static_cast<std::size_t>(entries[i].size));
        if (launcher_index == i) {
            std::ranges::copy(*launcher, region.begin());
        } else if (auto read = platform::read_app_file((*files)[i], region); !read) {
            return fail(read.error());
        }
        // Hashed in chunks, so that a large file moves the progress as it goes.
        Sha256 hasher;
        for (std::size_t at = 0; at < region.size(); at += chunk_size) {
            const auto chunk =
                std::span<const std::uint8_t>(region).subspan(at, std::min(chunk_size, region.size() - at));
            hasher.update(chunk);
            progress.advance(0, chunk.size());
        }
        entries[i].digest = hasher.finish();
        progress.advance(1, 0);
        offset += region.size();
    }

    std::string manifest = manifest_text(version, entries);
    const auto parsed = parse_manifest(manifest, ManifestLayout::Windows);
    if (!parsed) return fail(manifest_refusal(parsed.error(), entries, app_dir));
    if (parsed->entries != entries) return fail(Error::other("manifest: parses to other entries than were written"));

    // One call over the whole input, which says nothing until it returns.
    progress.begin_uncounted("compressing", total);
    auto stream = deflate_all(input);
    if (!stream) return fail(stream.error());
    const Digest digest = sha256(*stream);
    return BuiltPayload{std::move(manifest), std::move(entries), std::move(*stream), digest, total};
}

}  // namespace detail

}  // namespace toravine::pack
