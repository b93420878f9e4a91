// The packer's output on Windows: the checks of where it goes, and the file
// written under a temporary name beside its target, flushed, and moved over
// the target; removed on every path that does not move it into place.
#include <utility>

#include "app_entry.h"
#include "long_path.h"
#include "base/names.h"
#include "pack_platform.h"
#include "packer_detail.h"
#include "win/handles.h"

namespace toravine::pack::platform {
namespace fs = std::filesystem;
using detail::chunk_size;
using detail::os_failure;
using detail::refusal;
using detail::utf8_path;

namespace {

// For looking at objects that others may have open; the temporary file itself is opened with no
// sharing at all.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Temporary names tried before giving up when each is taken.
constexpr int temp_name_attempts = 8;

// The object at path opened for its attributes; `as_itself` opens a link as
// the link, otherwise the system follows it.
win::UniqueFile open_for_attributes(const fs::path& path, bool as_itself) {
    // An empty handle stands for either failure, a path without a Win32 form or an object that
    // cannot be opened. The caller cannot tell which it was.
    const auto system = system_path(path);
    if (!system) return {};
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (as_itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    return win::UniqueFile(
        ::CreateFileW(system->c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING, flags, nullptr));
}

bool is_folder(HANDLE object) {
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileInformationByHandle(object, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Whether the folder that will hold out is the app folder or inside it, both
// as the system resolves them.
bool lies_inside(const fs::path& out, const fs::path& app_dir) {
    // The holding folder is asked about, not the output itself, which need not exist yet. Links
    // are followed on both sides, so a folder reached through a junction is compared by where it
    // really lies.
    const win::UniqueFile holder = open_for_attributes(out.parent_path(), false);
    const win::UniqueFile app = open_for_attributes(app_dir, false);
    if (!holder || !app) return false;
    const auto holder_path = final_path(holder.get());
    const auto app_path = final_path(app.get());
    return holder_path && app_path && folder_within(*holder_path, *app_path);
}

}  // namespace

Status check_out_file(const fs::path& out, const fs::path& app_dir) {
    const std::string text = out.string();
    if (!out.has_filename()) return fail(refusal(text, "--out names the executable to write, not a folder"));
    // Opened as itself, so a junction or a symbolic link to a folder is caught too, as it carries
    // the directory attribute. An output that does not exist yet gives an empty handle and passes.
    if (const win::UniqueFile existing = open_for_attributes(out, true); existing && is_folder(existing.get()))
        return fail(refusal(text, "is a folder; --out names the executable to write"));
    if (const win::UniqueFile holder = open_for_attributes(out.parent_path(), false);
        !holder || !is_folder(holder.get()))
        return fail(refusal(out.parent_path().string(), "the folder for the output does not exist"));
    if (lies_inside(out, app_dir))
        return fail(refusal(text, "lies inside the app folder; it would be packed next time"));
    return {};
}

struct TempFile::State {
    fs::path path;        // as shown
    std::wstring system;  // as Win32 takes it; empty once moved into place
    win::UniqueFile file;
    std::uint64_t next = 0;  // where write() goes on
    // This body runs before the members are destroyed, so the handle has to be closed by hand
    // first: the file is open without sharing, and DeleteFileW would fail while it is.
    ~State() {
        file.reset();
        if (!system.empty()) ::DeleteFileW(system.c_str());
    }
};

Result<TempFile> TempFile::create_beside(const fs::path& target) {
    const fs::path folder = target.parent_path();
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        auto state = std::make_unique<State>();
        state->path = folder / utf8_path("." + target.filename().string() + ".tmp-" + random_suffix());
        const auto system = system_path(state->path);
        if (!system)
            return fail(refusal(folder.string(), "cannot create a temporary file: not a path Windows can take"));
        // CREATE_NEW fails if the name is taken, so a file already there is never opened or cut
        // short; that case alone leads to another random suffix. Sharing mode 0 keeps others from
        // opening the file until close().
        state->file.reset(::CreateFileW(system->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (state->file) {
            // Set only once this call has created the file. Until then it is empty, so a State
            // dropped after a failed attempt does not delete the file that already had the name.
            state->system = *system;
            return TempFile(std::move(state));
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return fail(os_failure(folder.string(), "cannot create a temporary file", static_cast<int>(error)));
    }
    return fail(os_failure(folder.string(), "cannot create a temporary file", ERROR_FILE_EXISTS));
}

TempFile::TempFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
TempFile::TempFile(TempFile&& other) noexcept = default;
TempFile::~TempFile() = default;

const fs::path& TempFile::path() const {
    return state_->path;
}

namespace {

// An OVERLAPPED that names a file offset for a synchronous read or write.
OVERLAPPED at_offset(std::uint64_t offset) {
    // The offset is split into its low and high 32 bits: 0x100000010 becomes Offset 0x10 and
    // OffsetHigh 1.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

}  // namespace

Status TempFile::write(std::span<const std::uint8_t> bytes) {
    // The append position moves only after success, and write_at() leaves it alone, so earlier
    // bytes can be filled in between appends: after 100 bytes written, a write_at() to offset 16
    // does not keep the next write() from starting at 100.
    if (auto written = write_at(state_->next, bytes); !written) return written;
    state_->next += bytes.size();
    return {};
}

Status TempFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(std::min(bytes.size(), chunk_size));
        OVERLAPPED where = at_offset(offset);
        if (!::WriteFile(state_->file.get(), bytes.data(), piece, &written, &where))
            return fail(os_failure(state_->path.string(), "cannot write", static_cast<int>(::GetLastError())));
        bytes = bytes.subspan(written);
        offset += written;
    }
    return {};
}

Status TempFile::read_at(std::uint64_t offset, std::span<std::uint8_t> destination) {
    while (!destination.empty()) {
        DWORD got = 0;
        const auto piece = static_cast<DWORD>(std::min(destination.size(), chunk_size));
        OVERLAPPED where = at_offset(offset);
        if (!::ReadFile(state_->file.get(), destination.data(), piece, &got, &where)) {
            // With an OVERLAPPED, a read that starts at the end fails with ERROR_HANDLE_EOF
            // instead of succeeding with 0 bytes. It falls through with got still 0, so both forms
            // meet in the check below.
            const DWORD error = ::GetLastError();
            if (error != ERROR_HANDLE_EOF)
                return fail(os_failure(state_->path.string(), "cannot read back", static_cast<int>(error)));
        }
        if (got == 0) return fail(refusal(state_->path.string(), "reads back shorter than it was written"));
        destination = destination.subspan(got);
        offset += got;
    }
    return {};
}

Status TempFile::flush() {
    // Needs the open handle, so it has to come before close().
    if (!::FlushFileBuffers(state_->file.get()))
        return fail(os_failure(state_->path.string(), "cannot write", static_cast<int>(::GetLastError())));
    return {};
}

Status TempFile::close() {
    // Needed before rename_to(), as a file held open without sharing cannot be moved. The name is
    // kept, so a TempFile destroyed after close() still removes its file.
    state_->file.reset();
    return {};
}

Status TempFile::rename_to(const fs::path& target) {
    const auto system = system_path(target);
    if (!system) return fail(refusal(target.string(), "cannot move into place: not a path Windows can take"));
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
    // A file made by create_beside() is in its target's own folder, where a rename is enough.
    if (!::MoveFileExW(state_->system.c_str(), system->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(os_failure(target.string(), "cannot move into place", static_cast<int>(::GetLastError())));
    // From here on the destructor has nothing to delete. After a failed move the name stays set,
    // and the temporary file is removed.
    state_->system.clear();
    return {};
}

}  // namespace toravine::pack::platform
