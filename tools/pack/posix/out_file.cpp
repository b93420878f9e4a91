// The packer's output on POSIX: written under a temporary name beside its
// target, made durable, and renamed over the target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "pack_platform.h"
#include "packer_detail.h"

namespace toravine::pack::platform {
namespace fs = std::filesystem;
using detail::chunk_size;
using detail::os_failure;
using detail::refusal;

namespace {

// Compares whole path components, not characters: "/a/app/out" is within "/a/app", while "/a/app2"
// is not. Equal paths count as within. The four-iterator mismatch stops at the shorter path, so an
// inner of "/a" ends early and gives false.
bool is_within(const fs::path& inner, const fs::path& outer) {
    return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

// Whether out, once its links are resolved as far as it exists, lies in app_dir.
bool lies_inside(const fs::path& out, const fs::path& app_dir) {
    std::error_code out_ec, app_ec;
    // The output need not exist yet, and plain canonical() fails on a path that does not exist.
    const fs::path real_out = fs::weakly_canonical(out, out_ec);
    const fs::path real_app = fs::weakly_canonical(app_dir, app_ec);
    return !out_ec && !app_ec && is_within(real_out, real_app);
}

}  // namespace

// Judges the path alone and creates nothing. An existing file at out passes, since rename_to()
// replaces it.
Status check_out_file(const fs::path& out, const fs::path& app_dir) {
    const std::string text = out.string();
    // A path such as "dist/" ends in a separator and so has no filename.
    if (!out.has_filename()) return fail(refusal(text, "--out names the executable to write, not a folder"));
    struct stat st {};
    // A failing lstat is no error here, because out may not exist yet. A link to a folder is not
    // taken for a folder: the rename would replace the link itself.
    if (::lstat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail(refusal(text, "is a folder; --out names the executable to write"));
    if (::stat(out.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(refusal(out.parent_path().string(), "the folder for the output does not exist"));
    if (lies_inside(out, app_dir))
        return fail(refusal(text, "lies inside the app folder; it would be packed next time"));
    return {};
}

// Holds what is still to be undone: an open descriptor, and a path while the temporary file exists
// under it. close() resets the first and rename_to() the second, so a run given up at any point
// leaves no temporary file behind.
struct TempFile::State {
    fs::path path;
    int fd = -1;
    std::uint64_t next = 0;  // where write() goes on
    ~State() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// For target "dist/app" the pattern is "dist/.app.tmp-XXXXXX". mkostemp() overwrites the six X in
// place, so pattern afterwards holds the real name. The file is made in the target's own folder
// because rename() cannot move it across file systems.
Result<TempFile> TempFile::create_beside(const fs::path& target) {
    std::string name = ".";
    name += target.filename().string();
    name += ".tmp-XXXXXX";
    std::string pattern = (target.parent_path() / name).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fail(os_failure(target.parent_path().string(), "cannot create a temporary file", errno));
    auto state = std::make_unique<State>();
    state->path = pattern;
    state->fd = fd;
    return TempFile(std::move(state));
}

TempFile::TempFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Moving hands over the state whole, so only the last holder closes and removes the file.
TempFile::TempFile(TempFile&& other) noexcept = default;
TempFile::~TempFile() = default;

const fs::path& TempFile::path() const {
    return state_->path;
}

// Appends at next, which moves on only when everything was written. write_at() leaves next alone:
// after write() of 100 bytes, a write_at(0, ...) patches the start and the following write() still
// goes on at 100.
Status TempFile::write(std::span<const std::uint8_t> bytes) {
    if (auto written = write_at(state_->next, bytes); !written) return written;
    state_->next += bytes.size();
    return {};
}

// pwrite() may take fewer bytes than asked, so bytes and offset advance together by what it took
// until nothing is left.
Status TempFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(state_->fd, bytes.data(), std::min<std::size_t>(bytes.size(), chunk_size),
                                   static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_failure(state_->path.string(), "cannot write", errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Status TempFile::read_at(std::uint64_t offset, std::span<std::uint8_t> destination) {
    while (!destination.empty()) {
        const ssize_t n = ::pread(state_->fd, destination.data(), std::min<std::size_t>(destination.size(), chunk_size),
                                  static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_failure(state_->path.string(), "cannot read back", errno));
        }
        // The file ends before destination is full.
        if (n == 0) return fail(refusal(state_->path.string(), "reads back shorter than it was written"));
        destination = destination.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Needs the open descriptor, so it has to come before close().
Status TempFile::flush() {
    if (::fsync(state_->fd) != 0) return fail(os_failure(state_->path.string(), "cannot write", errno));
    return {};
}

Status TempFile::close() {
    const std::string where = state_->path.string();
    // mkostemp() creates the file readable and writable by its owner alone; this lets others read
    // it too. It works on the descriptor and so must precede the close.
    if (::fchmod(state_->fd, 0644) != 0) return fail(os_failure(where, "cannot set its permissions", errno));
    // fd is set to -1 before the result is known, so that the destructor does not close the number
    // again even when this close reports an error.
    if (::close(std::exchange(state_->fd, -1)) != 0) return fail(os_failure(where, "cannot write", errno));
    return {};
}

// Replaces an existing target in one step, so the name never shows a half-written file. The path
// is cleared only on success; after a failure the destructor still removes the temporary file.
Status TempFile::rename_to(const fs::path& target) {
    if (::rename(state_->path.c_str(), target.c_str()) != 0)
        return fail(os_failure(target.string(), "cannot move into place", errno));
    state_->path.clear();
    return {};
}

}  // namespace toravine::pack::platform
