/*
 * Deploys a payload into a new version folder while calling verify_payload once, before any
 * staging folder exists. The files are unpacked into a randomly named sibling of the target, which
 * is then moved into place, so the version name never shows a half-written tree. Stale versions
 * are cleaned after the move, when the new one is in place. Each failing step ends the flow with a
 * result code.
 */
#include "proposed_flow.h"

#include <algorithm>
#include <array>

#include "acl.h"
#include "extract.h"
#include "names.h"
#include "portable.h"
#include "winpath.h"

namespace toravine::bench {

namespace {

// Shows one file's share of the continuous payload stream as a reader of its own. With 100 bytes
// remaining and a 4096-byte buffer it asks for at most 100, so a file cannot take bytes of the
// next. It borrows the PayloadReader, whose position carries over from entry to entry.
class EntryView final : public ByteReader {
public:
    EntryView(PayloadReader& reader, std::uint64_t size) : reader_(reader), remaining_(size) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (remaining_ == 0) return 0;
        const auto allowed = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
        auto count = reader_.read(buffer.first(allowed));
        if (count) remaining_ -= *count;
        return count;
    }

private:
    PayloadReader& reader_;
    std::uint64_t remaining_;
};

// The extraction without its own digest check; any failure is reported as
// 13, which is all a benchmark needs to know.
ResultCode extract_verified(const FsOps& fs, const std::string& folder, const EmbeddedPayload& payload) {
    PayloadReader reader(payload.data);
    for (const ManifestEntry& entry : payload.manifest.entries) {
        EntryView view(reader, entry.size);
        if (fs.write_file(view, join_manifest_path(folder, entry.path), entry).kind != WriteOutcome::Kind::Written) {
            return code::payload_damaged;
        }
    }
    std::array<std::uint8_t, 1> probe{};
    const auto extra = reader.read(probe);
    // After the last entry the stream must be finished: a further read gives no byte, the reader
    // has reached its end, and no input is left behind it.
    if (!extra || *extra != 0 || !reader.ended() || reader.position() != reader.input_size()) {
        return code::payload_damaged;
    }
    return code::flow_success;
}

}  // namespace

std::expected<std::string, ResultCode> deploy_cold_digest_once(const FsOps& fs, std::string_view local_app_data,
                                                               const EmbeddedPayload& payload) {
    const std::string product = winpath::join(local_app_data, "Toravine");
    if (const ResultCode c = ensure_dir(fs, product, std::nullopt); c != code::flow_success) return std::unexpected(c);
    const std::string app = winpath::join(product, "app");
    if (const ResultCode c = ensure_dir(fs, app, user_app_folder_sddl); c != code::flow_success) {
        return std::unexpected(c);
    }
    const std::string version = payload.manifest.version.text();
    const std::string target = winpath::join(app, version);
    const auto kind = fs.path_kind(target);
    // A failed query is treated like an existing folder, so the flow goes on only when the target
    // is known to be missing.
    if (!kind || *kind != PathKind::Missing) return std::unexpected(code::folder_operation_failed);

    if (!verify_payload(payload)) return std::unexpected(code::payload_damaged);
    const std::string staging = winpath::join(app, version + ".tmp-" + random_suffix());
    if (!fs.create_folder(staging, user_app_folder_sddl)) return std::unexpected(code::folder_operation_failed);
    if (const ResultCode c = extract_verified(fs, staging, payload); c != code::flow_success) {
        // Takes away the partly filled staging folder before the extraction's code is passed on.
        fs.remove_tree(staging);
        return std::unexpected(c);
    }
    if (!fs.move_path(staging, target)) return std::unexpected(code::folder_operation_failed);
    clean_stale_versions(fs, app, payload.manifest.version);
    return target;
}

}  // namespace toravine::bench
