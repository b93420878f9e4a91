// FsOps on real POSIX files. The flows hand us Windows-form paths; every '\'
// becomes '/' here. The object a call acts on is never reached through a
// symbolic link: lstat, O_NOFOLLOW, O_CREAT|O_EXCL and RENAME_NOREPLACE do the
// work that FILE_FLAG_OPEN_REPARSE_POINT and CREATE_NEW do on Windows.
#include "posix/fsops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2, RENAME_NOREPLACE
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "fs/checked_copy.h"
#include "base/sha256.h"
#include "fs/winpath.h"

namespace toravine {

namespace {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class UniqueDir {
public:
    explicit UniqueDir(DIR* dir) : dir_(dir) {}
    ~UniqueDir() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;

    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

// What the failing call was doing: the same errno reads differently then.
enum class Creating { Nothing, File, Folder };

// The Win32 code a Windows caller would have seen for the same failure, so
// that the flows read "missing" and "exists" the same way on both systems.
Error errno_error(int err, Creating creating = Creating::Nothing) {
    std::string text = std::strerror(err);
    switch (err) {
        case ENOENT:
            // ERROR_FILE_NOT_FOUND; but when creating, the object itself is not
            // expected to exist: what is missing is a parent (ERROR_PATH_NOT_FOUND).
            return Error::win32(creating == Creating::Nothing ? 2 : 3, std::move(text));
        case ENOTDIR:
            return Error::win32(3, std::move(text));  // ERROR_PATH_NOT_FOUND
        case EACCES:
        case EPERM:
            return Error::win32(5, std::move(text));  // ERROR_ACCESS_DENIED
        case EMFILE:
        case ENFILE:
            return Error::win32(4, std::move(text));  // ERROR_TOO_MANY_OPEN_FILES
        case EXDEV:
            return Error::win32(17, std::move(text));  // ERROR_NOT_SAME_DEVICE
        case EROFS:
            return Error::win32(19, std::move(text));  // ERROR_WRITE_PROTECT
        case EBUSY:
            return Error::win32(32, std::move(text));  // ERROR_SHARING_VIOLATION
        case EINVAL:
            return Error::win32(87, std::move(text));  // ERROR_INVALID_PARAMETER
        case ENOSPC:
            return Error::win32(112, std::move(text));  // ERROR_DISK_FULL
        case ENOTEMPTY:
            return Error::win32(145, std::move(text));  // ERROR_DIR_NOT_EMPTY
        case ENAMETOOLONG:
            return Error::win32(206, std::move(text));  // ERROR_FILENAME_EXCED_RANGE
        case EEXIST:
            // CreateFileW(CREATE_NEW) says ERROR_FILE_EXISTS; folder creation
            // and renames say ERROR_ALREADY_EXISTS.
            return Error::win32(creating == Creating::File ? 80 : 183, std::move(text));
        default:
            return Error::other(std::move(text), static_cast<std::uint32_t>(err));
    }
}

// '\' to '/', and no trailing separator: "link/" would make the system
// resolve the link that the call is meant to act on. A NUL inside the path
// would end it early for the system, which would then act on a shorter
// path: such a path is refused.
Result<std::string> to_posix(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return fail(Error::other("path holds a NUL character"));
    std::string out(path);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::optional<std::string> posix_parent(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::nullopt;
    if (slash == 0) return path.size() > 1 ? std::optional<std::string>("/") : std::nullopt;
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    return parent;
}

PathKind kind_of_mode(mode_t mode) {
    if (S_ISLNK(mode)) return PathKind::Link;
    if (S_ISDIR(mode)) return PathKind::Folder;
    return PathKind::File;
}

// The folder and every missing ancestor, default permissions. An existing
// folder is fine, also when the system reached it through a link among the
// ancestors, as it would on Windows.
Status create_folders(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == ENOENT) {
        const auto parent = posix_parent(folder);
        if (!parent) return fail(errno_error(err, Creating::Folder));
        if (auto made = create_folders(*parent); !made) return made;
        if (::mkdir(folder.c_str(), 0777) == 0) return {};
        err = errno;
    }
    if (err == EEXIST) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        // Windows leaves an existing parent alone and then fails to create
        // the file below it with ERROR_PATH_NOT_FOUND.
        return fail(Error::win32(3, "a parent path exists and is not a folder"));
    }
    return fail(errno_error(err, Creating::Folder));
}

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error(errno));
        }
        if (wrote == 0) return fail(Error::other("failed to write whole buffer"));
        bytes = bytes.subspan(static_cast<std::size_t>(wrote));
    }
    return {};
}

// Copies the source into the new file through a borrowed buffer while
// hashing it, starts writing the data back to the disk, and compares with
// the entry. The caller deletes the file unless Written. Nothing here waits
// for the disk: flush_written_files does, once for the whole folder.
WriteOutcome copy_checked_into(ByteReader& source, int fd, const ManifestEntry& entry) {
    off_t written = 0;
    StreamScratch scratch;
    return copy_checked(
        source, scratch.buffer(), scratch.hasher(), entry,
        [fd, &written, started = off_t{0}](std::span<const std::uint8_t> chunk) mutable -> Status {
            // A file of several chunks starts writing back what it has so
            // far as each further chunk comes, so that a large file is on
            // its way to the disk while the rest of it is inflated. The
            // last chunk, and so the whole of a small file, goes with the
            // write-out below: one call for a file of one chunk.
            if (written > started) {
                (void)::sync_file_range(fd, started, written - started, SYNC_FILE_RANGE_WRITE);
                started = written;
            }
            if (auto wrote = write_all(fd, chunk); !wrote) return wrote;
            written += static_cast<off_t>(chunk.size());
            return {};
        },
        [fd]() -> Status {
            // Whatever is still dirty goes to the disk now; the disk's cache
            // is not flushed.
            if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return fail(errno_error(errno));
            return {};
        });
}

// O_EXCL refuses anything at the name, a dangling link included, and never
// follows it.
int create_new_file(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// Strict UTF-8 check; each maximal invalid subpart becomes one U+FFFD.
std::string sanitize_utf8(std::string_view bytes, bool& valid) {
    std::string out;
    out.reserve(bytes.size());
    valid = true;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        std::size_t needed = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++at;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead == 0xE0) {
            needed = 2;
            low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            needed = 2;
        } else if (lead == 0xED) {
            needed = 2;
            high = 0x9F;  // no surrogates
        } else if (lead == 0xF0) {
            needed = 3;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            needed = 3;
        } else if (lead == 0xF4) {
            needed = 3;
            high = 0x8F;
        }
        std::size_t length = 1;
        bool good = needed > 0;
        while (good && length <= needed) {
            if (at + length >= bytes.size()) {
                good = false;
                break;
            }
            const auto next = static_cast<unsigned char>(bytes[at + length]);
            const unsigned char lo = length == 1 ? low : 0x80;
            const unsigned char hi = length == 1 ? high : 0xBF;
            if (next < lo || next > hi) {
                good = false;
                break;
            }
            ++length;
        }
        if (good) {
            out.append(bytes.substr(at, length));
        } else {
            out.append("\xEF\xBF\xBD");
            valid = false;
        }
        at += length;
    }
    return out;
}

// One step of remove_tree on the entry `name` of the folder `dir_fd` (or a
// whole path with AT_FDCWD). Folders are entered through descriptors opened
// with O_NOFOLLOW, so a folder swapped for a link meanwhile is not entered.
void remove_at(int dir_fd, const std::string& name, const std::string& shown, std::vector<std::string>& left) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) left.push_back(shown);
        return;
    }

    if (S_ISLNK(st.st_mode)) {
        // A link is deleted as itself, whatever it points to.
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0) left.push_back(shown);
        return;
    }

    if (S_ISDIR(st.st_mode)) {
        {
            UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd) {
                left.push_back(shown);
                return;
            }
            DIR* raw = ::fdopendir(fd.get());
            if (raw == nullptr) {
                left.push_back(shown);
                return;
            }
            fd.release();
            UniqueDir dir(raw);
            // The names are read first and deleted afterwards, so that the
            // listing is never continued over a folder it is changing.
            std::vector<std::string> names;
            for (;;) {
                const dirent* item = ::readdir(dir.get());
                // The end of the listing, or a failure part-way: either way
                // the names read so far are dealt with, and whatever the
                // listing did not reach keeps the folder from going below.
                if (item == nullptr) break;
                const std::string_view entry_name = item->d_name;
                if (entry_name == "." || entry_name == "..") continue;
                names.emplace_back(entry_name);
            }
            for (const auto& child : names) {
                remove_at(::dirfd(dir.get()), child, winpath::join(shown, child), left);
            }
        }
        // Recorded after everything recorded inside it.
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) left.push_back(shown);
        return;
    }

    // A file without any write permission is made writable first, as a
    // read-only file is on Windows; a failure there is left to the deletion.
    if ((st.st_mode & 0222) == 0) {
        UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat now {};
        if (fd && ::fstat(fd.get(), &now) == 0 && S_ISREG(now.st_mode)) {
            (void)::fchmod(fd.get(), (now.st_mode & 07777) | S_IWUSR);
        }
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) left.push_back(shown);
}

}  // namespace

Result<PathKind> PosixFsOps::path_kind(std::string_view path) const {
    const auto native = to_posix(path);
    if (!native) return fail(native.error());
    struct stat st {};
    if (::lstat(native->c_str(), &st) != 0) {
        Error error = errno_error(errno);
        if (error.kind == ErrorKind::Win32 && is_missing_object_error(error.code)) return PathKind::Missing;
        return fail(std::move(error));
    }
    return kind_of_mode(st.st_mode);
}

// The descriptor is Windows security; on POSIX the folder is simply made
// private to its owner.
Status PosixFsOps::create_folder(std::string_view path, std::string_view /*sddl*/) const {
    const auto native = to_posix(path);
    if (!native) return fail(native.error());
    if (::mkdir(native->c_str(), 0700) != 0) return fail(errno_error(errno, Creating::Folder));
    return {};
}

// This file system keeps no descriptors; only the folder's presence, as
// itself and not through a link, is checked.
Status PosixFsOps::set_folder_security(std::string_view path, std::string_view /*sddl*/) const {
    const auto native = to_posix(path);
    if (!native) return fail(native.error());
    struct stat st {};
    if (::lstat(native->c_str(), &st) != 0) return fail(errno_error(errno));
    if (!S_ISDIR(st.st_mode)) return fail(Error::other("not a plain folder"));
    return {};
}

Status PosixFsOps::create_plain_folder(std::string_view path) const {
    const auto native = to_posix(path);
    if (!native) return fail(native.error());
    if (::mkdir(native->c_str(), 0777) != 0) return fail(errno_error(errno, Creating::Folder));
    return {};
}

WriteOutcome PosixFsOps::write_file(ByteReader& source, std::string_view path, const ManifestEntry& entry) const {
    const auto converted = to_posix(path);
    if (!converted) return WriteOutcome::failed(converted.error());
    const std::string& native = *converted;
    // The parent folders are looked at only when the creation says one is
    // missing: most files go into a folder an earlier file already needed.
    int created = create_new_file(native);
    if (created < 0 && errno == ENOENT) {
        if (const auto parent = posix_parent(native)) {
            if (auto made = create_folders(*parent); !made) return WriteOutcome::failed(made.error());
            created = create_new_file(native);
        }
    }
    UniqueFd fd(created);
    if (!fd) return WriteOutcome::failed(errno_error(errno, Creating::File));
    WriteOutcome outcome = copy_checked_into(source, fd.get(), entry);
    fd.reset();
    if (outcome.kind != WriteOutcome::Kind::Written) (void)::unlink(native.c_str());
    return outcome;
}

bool PosixFsOps::file_matches(std::string_view path, const ManifestEntry& entry) const {
    const auto native = to_posix(path);
    if (!native) return false;
    UniqueFd fd(::open(native->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) != entry.size) return false;

    StreamScratch scratch;
    const std::span<std::uint8_t> buffer = scratch.buffer();
    Sha256& hasher = scratch.hasher();
    // Read-ahead only pays for a file that takes more than one read.
    if (entry.size > buffer.size()) (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
        // A regular file's read comes back short only at its end: no read
        // more is needed to see it (most small files take a single read).
        if (static_cast<std::size_t>(got) < buffer.size()) break;
    }
    // A file that changed size while it was read does not match.
    if (total != entry.size) return false;
    return hasher.finish() == entry.digest;
}

// syncfs writes back every dirty page and inode of the file system the
// folder is on, waits for it, commits the journal and flushes the disk's
// cache: the files' data already on its way (sync_file_range) and their
// sizes, blocks and names all become durable at once. It also reports a
// write-back error on that file system that no one has collected yet.
Status PosixFsOps::flush_written_files(std::string_view folder) const {
    const auto native = to_posix(folder);
    if (!native) return fail(native.error());
    UniqueFd fd(::open(native->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(errno_error(errno));
    if (::syncfs(fd.get()) != 0) return fail(errno_error(errno));
    return {};
}

Status PosixFsOps::move_path(std::string_view from, std::string_view to) const {
    const auto source = to_posix(from);
    if (!source) return fail(source.error());
    const auto target = to_posix(to);
    if (!target) return fail(target.error());
    if (::renameat2(AT_FDCWD, source->c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) != 0) {
        return fail(errno_error(errno));
    }
    return {};
}

Status PosixFsOps::rename_folder(std::string_view from, std::string_view to) const {
    const auto converted_source = to_posix(from);
    if (!converted_source) return fail(converted_source.error());
    const auto converted_target = to_posix(to);
    if (!converted_target) return fail(converted_target.error());
    const std::string& source = *converted_source;
    const std::string& target = *converted_target;
    // O_PATH|O_NOFOLLOW opens a link as itself; without O_DIRECTORY so that a
    // link or a file reaches the check below rather than failing the open.
    UniqueFd fd(::open(source.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(errno_error(errno));
    struct stat examined {};
    if (::fstat(fd.get(), &examined) != 0) return fail(errno_error(errno));
    if (!S_ISDIR(examined.st_mode)) return fail(Error::other("not a plain folder"));

    // Linux cannot rename through a descriptor: make sure the name still
    // names the folder examined above, immediately before renaming it.
    struct stat now {};
    if (::lstat(source.c_str(), &now) != 0) return fail(errno_error(errno));
    if (now.st_dev != examined.st_dev || now.st_ino != examined.st_ino) {
        return fail(Error::other("folder replaced before it could be renamed"));
    }
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        return fail(errno_error(errno));
    }
    return {};
}

std::vector<std::string> PosixFsOps::remove_tree(std::string_view path) const {
    std::vector<std::string> left;
    const auto native = to_posix(path);
    if (!native) {
        left.emplace_back(path);
        return left;
    }
    remove_at(AT_FDCWD, *native, std::string(path), left);
    return left;
}

Result<std::vector<std::string>> PosixFsOps::remove_tree_inside(std::string_view folder, std::string_view name) const {
    if (!winpath::is_single_name(name)) return fail(Error::other("not a single name"));
    const auto native = to_posix(folder);
    if (!native) return fail(native.error());
    // O_PATH|O_NOFOLLOW opens a link as itself. The check and the removal
    // go through this descriptor, never through the folder's name again.
    UniqueFd opened(::open(native->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) {
        Error error = errno_error(errno);
        if (error.kind == ErrorKind::Win32 && is_missing_object_error(error.code)) return std::vector<std::string>{};
        return fail(std::move(error));
    }
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0) return fail(errno_error(errno));
    if (!S_ISDIR(st.st_mode)) return fail(Error::other("not a plain folder"));

    std::vector<std::string> left;
    remove_at(opened.get(), std::string(name), winpath::join(folder, name), left);
    return left;
}

Result<std::vector<FolderItem>> PosixFsOps::list_folder(std::string_view path) const {
    const auto native = to_posix(path);
    if (!native) return fail(native.error());
    UniqueFd fd(::open(native->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(errno_error(errno));
    DIR* raw = ::fdopendir(fd.get());
    if (raw == nullptr) return fail(errno_error(errno));
    fd.release();
    UniqueDir dir(raw);

    std::vector<FolderItem> items;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return fail(errno_error(errno));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        FolderItem item;
        item.name = sanitize_utf8(name, item.name_valid);
        // The listing itself says what each entry is, without following
        // links, on every file system that fills d_type; the others need one
        // lstat per entry.
        if (entry->d_type == DT_LNK) {
            item.kind = PathKind::Link;
        } else if (entry->d_type == DT_DIR) {
            item.kind = PathKind::Folder;
        } else if (entry->d_type != DT_UNKNOWN) {
            item.kind = PathKind::File;
        } else if (struct stat st {}; ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            item.kind = kind_of_mode(st.st_mode);
        } else {
            item.kind = fail(errno_error(errno));
        }
        items.push_back(std::move(item));
    }
    return items;
}

namespace {

// flock belongs to the open file description: two opens of the file exclude
// each other even inside one process, as two handles without sharing do on
// Windows.
class FlockHolder final : public FileLock {
public:
    explicit FlockHolder(int fd) : fd_(fd) {}

private:
    UniqueFd fd_;  // closing it lets go of the lock
};

}  // namespace

Result<std::unique_ptr<FileLock>> PosixFsOps::try_lock_file(std::string_view path) const {
    const auto native = to_posix(path);
    if (!native) return fail(native.error());
    // O_NONBLOCK so that a FIFO at the name cannot stall the open.
    UniqueFd fd(::open(native->c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) return fail(errno_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_error(errno));
    if (!S_ISREG(st.st_mode)) return fail(Error::other("not a plain file"));
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::unique_ptr<FileLock>();
        return fail(errno_error(errno));
    }
    return std::make_unique<FlockHolder>(fd.release());
}

}  // namespace toravine
