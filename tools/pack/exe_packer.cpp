// The finished executable: packing the payload into a section of the
// payload-less launcher, and inspecting and verifying such an executable.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "carried_section.h"
#include "extract.h"
#include "pack_platform.h"
#include "packer.h"
#include "packer_detail.h"
#include "payload.h"
#include "pe_version.h"

namespace toravine::pack {
namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr std::size_t hash_buffer_size = std::size_t{1} << 20;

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
            return "path repeated ignoring case" + line;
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
    const auto version = read_exe_version(bytes);
    if (!version) return fail(refusal(launcher.string(), "cannot read its version: " + version.error()));
    if (!*version)
        return fail(refusal(launcher.string(), "has no version resource; the package takes its version from it"));
    const std::string own = (*version)->text();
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

struct ReadPayload {
    std::vector<std::uint8_t> bytes;  // the whole executable; the views point into it
    std::optional<CarriedPayload> carried;
};

Result<ReadPayload> read_carried(const fs::path& exe) {
    auto bytes = platform::read_whole(exe);
    if (!bytes) return fail(bytes.error());
    ReadPayload read{std::move(*bytes), std::nullopt};
    auto carried = find_carried_payload(read.bytes, ImageLayout::File);
    if (!carried) return fail(refusal(exe.string(), carried.error().message));
    read.carried = *carried;
    return read;
}

Result<InstallManifest> carried_manifest(const fs::path& exe, const CarriedPayload& carried) {
    auto manifest = parse_manifest(carried.manifest, ManifestLayout::Windows);
    if (!manifest) return fail(refusal(exe.string(), "carried manifest rejected: " + describe(manifest.error())));
    return std::move(*manifest);
}

}  // namespace

Result<PackExeSummary> pack_exe(const PackExeOptions& options, Progress& progress) {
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
    const fs::path out = fs::absolute(options.out_file).lexically_normal();
    if (auto checked = platform::check_out_file(out, options.app_dir); !checked) return fail(checked.error());

    auto built = build_payload(*version, options.app_dir, &*launcher, progress);
    if (!built) return fail(built.error());
    auto exe = append_carried_section(*launcher, {built->manifest, built->stream, built->digest});
    if (!exe) return fail(refusal(options.launcher.string(), exe.error().message));
    const std::uint64_t stream_bytes = built->stream.size();
    built->stream = {};

    // --- Output: written aside, read back and checked, then renamed into place. ---
    progress.begin_uncounted("writing", exe->size());
    auto temp = platform::TempFile::create_beside(out);
    if (!temp) return fail(temp.error());
    if (auto written = temp->write_all(*exe); !written) return fail(written.error());
    progress.begin("checking", built->entries.size(), built->input_bytes);
    {
        const std::string where = temp->path().string();
        auto back = read_carried(temp->path());
        if (!back) return fail(back.error());
        if (back->bytes != *exe) return fail(refusal(where, "reads back differently"));
        if (!back->carried) return fail(refusal(where, "reads back without its payload section"));
        if (back->carried->manifest != built->manifest) return fail(refusal(where, "manifest reads back differently"));
        if (sha256(back->carried->stream) != back->carried->digest || back->carried->digest != built->digest)
            return fail(refusal(where, "stream does not match its digest"));
        if (auto verified = verify_stream(back->carried->stream, built->entries, progress); !verified)
            return fail(refusal(where, verified.error().message));
    }
    if (auto moved = temp->rename_to(out); !moved) return fail(moved.error());
    return PackExeSummary{*version, built->entries.size(), built->input_bytes, stream_bytes, out};
}

Result<Inspection> inspect_exe(const fs::path& exe) {
    auto read = read_carried(exe);
    if (!read) return fail(read.error());
    Inspection inspection;
    if (!read->carried) return inspection;
    auto manifest = carried_manifest(exe, *read->carried);
    if (!manifest) return fail(manifest.error());
    inspection.carries_payload = true;
    inspection.version = manifest->version.text();
    inspection.entries = std::move(manifest->entries);
    inspection.stream_bytes = read->carried->stream.size();
    inspection.digest_matches = sha256(read->carried->stream) == read->carried->digest;
    return inspection;
}

Status verify_exe(const fs::path& exe, Progress& progress) {
    auto read = read_carried(exe);
    if (!read) return fail(read.error());
    const std::string where = exe.string();
    if (!read->carried) return fail(refusal(where, "carries no payload"));
    auto manifest = carried_manifest(exe, *read->carried);
    if (!manifest) return fail(manifest.error());

    std::uint64_t total = 0;
    for (const ManifestEntry& e : manifest->entries) total += e.size;  // bounded by the manifest's rules
    progress.begin("verifying", manifest->entries.size(), total);
    const EmbeddedPayload payload{*manifest, read->carried->stream, read->carried->digest};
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
                return WriteOutcome::failed(n.error());
            }
            if (*n == 0) break;
            hasher.update(std::span(buffer).first(*n));
            count += *n;
            progress.advance(0, *n);
        }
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
    if (extracted) return {};
    switch (extracted.error().kind) {
        case ExtractError::Kind::Truncated:
            return fail(refusal(where, (fault.empty() ? std::string("the stream") : fault) + " (truncated payload)"));
        case ExtractError::Kind::Corrupt:
            if (fault.empty()) fault = "the stream does not end right after the last file";
            return fail(refusal(where, fault + " (corrupt payload)"));
        case ExtractError::Kind::Io:
            break;
    }
    return fail(refusal(where, fault.empty() ? extracted.error().io.message : fault));
}

}  // namespace toravine::pack
