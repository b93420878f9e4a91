// The packer's system half on POSIX: the app folder walked with lstat, so a
// link is judged as itself, and its files read without following a link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "pack_platform.h"
#include "packer_detail.h"

namespace toravine::pack::platform {
namespace fs = std::filesystem;
using detail::chunk_size;
using detail::os_failure;
using detail::refusal;

namespace {

// The result views a string literal, so it stays valid for the whole run. Its callers come here
// only after finding that the mode is not a regular file, to name the type in a refusal.
std::string_view special_kind(mode_t mode) {
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISBLK(mode) || S_ISCHR(mode)) return "device";
    return "special file";
}

// Lets a unique_ptr own the DIR*, so that each return from walk(), also one in the middle of the
// listing, closes the folder. unique_ptr skips its deleter for null, so a failed opendir() never
// reaches closedir().
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Closes its descriptor at the end of the scope. Copying is deleted because two owners would close
// the same number twice, and by the second time it may belong to another file.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Lists the whole folder first, then judges each name and goes down into folders depth first. With
// prefix "lib" the name "a.bin" becomes "lib/a.bin"; at the top, where prefix is empty, it stays
// "a.bin". Entries keep the order readdir() gave, unsorted, and an empty folder leaves no trace in
// files. The first failure ends the walk and leaves files partly filled.
Status walk(const fs::path& dir, const std::string& prefix, std::vector<AppFile>& files) {
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) return fail(os_failure(dir.string(), "cannot list the folder", errno));
    std::vector<std::string> names;
    for (;;) {
        // readdir() returns null both at the end and on an error, and leaves errno alone at the
        // end. Without this reset an older errno would turn a complete listing into a failure.
        errno = 0;
        const dirent* item = ::readdir(handle.get());
        if (item == nullptr) {
            if (errno != 0) return fail(os_failure(dir.string(), "cannot list the folder", errno));
            break;
        }
        const std::string_view name = item->d_name;
        // The name is copied because the next readdir() may overwrite the entry that item points
        // to.
        if (name != "." && name != "..") names.emplace_back(name);
    }
    for (const std::string& name : names) {
        const fs::path full = dir / name;
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        // lstat: a link is judged as itself, never by what it points at.
        if (::lstat(full.c_str(), &st) != 0) return fail(os_failure(full.string(), "cannot read its type", errno));
        if (S_ISDIR(st.st_mode)) {
            if (auto walked = walk(full, rel, files); !walked) return walked;
        } else if (S_ISREG(st.st_mode)) {
            // The size noted here is the one AppFileReader later holds the file to.
            files.push_back({rel, full, static_cast<std::uint64_t>(st.st_size)});
        } else {
            return fail(refusal(full.string(), std::string(special_kind(st.st_mode)) +
                                                   "; only regular files and folders can be packed"));
        }
    }
    return {};
}

}  // namespace

// Uses stat and not lstat, so the app folder itself may be named through a link, though links
// below it are refused. On a failure the partly filled list is dropped and only the error is
// returned.
Result<std::vector<AppFile>> walk_app_folder(const fs::path& app_dir) {
    struct stat st {};
    if (::stat(app_dir.c_str(), &st) != 0)
        return fail(os_failure(app_dir.string(), "cannot open the app folder", errno));
    if (!S_ISDIR(st.st_mode)) return fail(refusal(app_dir.string(), "the app folder is not a folder"));
    std::vector<AppFile> files;
    if (auto walked = walk(app_dir, {}, files); !walked) return fail(walked.error());
    return files;
}

// Owns the descriptor, so the early returns in open() after a successful ::open close it as well.
struct AppFileReader::State {
    std::string where;
    int fd = -1;
    std::uint64_t left = 0;  // of the walk's size
    ~State() {
        if (fd >= 0) ::close(fd);
    }
};

Result<AppFileReader> AppFileReader::open(const AppFile& file) {
    auto state = std::make_unique<State>();
    state->where = file.source.string();
    state->left = file.size;
    const std::string& where = state->where;
    // O_NOFOLLOW | O_NONBLOCK: a name swapped for a link or FIFO since the walk
    // neither redirects nor blocks the read.
    state->fd = ::open(file.source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (state->fd < 0) return fail(os_failure(where, "cannot open", errno));
    struct stat st {};
    // The type is asked of the open descriptor and not of the path, so the answer belongs to the
    // very file that will be read. A changed size is not looked for here; read() and finish()
    // notice it.
    if (::fstat(state->fd, &st) != 0) return fail(os_failure(where, "cannot read its type", errno));
    if (!S_ISREG(st.st_mode))
        return fail(
            refusal(where, std::string(special_kind(st.st_mode)) + "; only regular files and folders can be packed"));
    return AppFileReader(std::move(state));
}

// The state sits behind a pointer and moves as a whole, which leaves one owner for the descriptor.
// A moved-from reader has no state and must not be read.
AppFileReader::AppFileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
AppFileReader::AppFileReader(AppFileReader&& other) noexcept = default;
AppFileReader::~AppFileReader() = default;

// Fills destination completely or fails. For a file of 10 bytes, reads of 6 and 4 bring left to 0,
// and a further read of 1 byte is refused before the system is asked.
Status AppFileReader::read(std::span<std::uint8_t> destination) {
    State& s = *state_;
    if (destination.size() > s.left) return fail(refusal(s.where, "read past its size"));
    std::size_t done = 0;
    while (done < destination.size()) {
        const ssize_t n = ::read(s.fd, destination.data() + done, std::min(destination.size() - done, chunk_size));
        if (n < 0) {
            // A signal arrived before any byte was transferred, so the same read is simply
            // repeated.
            if (errno == EINTR) continue;
            return fail(os_failure(s.where, "cannot read", errno));
        }
        // Destination still wants bytes and was checked against left, so an end of file here means
        // the file is now shorter than at the walk.
        if (n == 0) return fail(refusal(s.where, "shrank while it was being packed"));
        done += static_cast<std::size_t>(n);
    }
    s.left -= done;
    return {};
}

// To be called once the reads have added up to the walk's size. It then tries one byte more: for a
// file walked at 10 bytes, an eleventh byte means it has grown, and only an end of file passes.
Status AppFileReader::finish() {
    State& s = *state_;
    if (s.left != 0) return fail(refusal(s.where, "shrank while it was being packed"));
    for (;;) {
        std::uint8_t extra = 0;
        const ssize_t n = ::read(s.fd, &extra, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_failure(s.where, "cannot read", errno));
        }
        if (n != 0) return fail(refusal(s.where, "grew while it was being packed"));
        return {};
    }
}

// Needs no size beforehand: it reads until the end of file, so an empty file gives an empty vector
// and not an error. A link as the last part of the path fails to open.
Result<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
    Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) return fail(os_failure(path.string(), "cannot open", errno));
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> chunk(chunk_size);
    for (;;) {
        const ssize_t n = ::read(in.fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_failure(path.string(), "cannot read", errno));
        }
        if (n == 0) break;
        // Only the first n bytes are new; after a short read the rest of chunk still holds data
        // from an earlier round.
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    return bytes;
}

// Returns a copy, since a later strerror() call may reuse the buffer behind the pointer.
std::string error_text(int error) {
    return std::strerror(error);
}

}  // namespace toravine::pack::platform
