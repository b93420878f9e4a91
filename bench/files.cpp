/*
 * Wraps POSIX file calls so that a failure prints one message and exits with status 2, which is
 * why callers get plain values and check nothing. Calls that set errno fail through die_errno, and
 * the std::filesystem ones pass their error_code text to die. A benchmark run makes a unique
 * folder with make_temp_folder, fills it through the other helpers and hands the root to
 * remove_everything at the end.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace toravine::bench {

void die(std::string_view what) {
    std::fprintf(stderr, "deploy_bench: %.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(2);
}

namespace {

[[noreturn]] void die_errno(std::string_view what, const std::string& path) {
    // The text comes from errno, so this must run right after the failing call, before anything
    // else can overwrite it.
    die(std::string(what) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

void write_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die_errno("cannot create", path);
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) die_errno("cannot write", path);
        // A write may take fewer bytes than asked: with 100 left and 60 written, the next turn
        // offers the last 40.
        bytes = bytes.subspan(static_cast<std::size_t>(wrote));
    }
    // Some file systems report a delayed write error first at close, so the result counts here.
    if (::close(fd) != 0) die_errno("cannot close", path);
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die_errno("cannot open", path);
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        // A signal interrupted the call before it read anything, so it is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) die_errno("cannot read", path);
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    ::close(fd);
    return bytes;
}

void make_folders(const std::string& path) {
    std::error_code error;
    // Creates missing parents too; a folder that already exists is not an error.
    std::filesystem::create_directories(path, error);
    if (error) die("cannot create " + path + ": " + error.message());
}

void remove_everything(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) die("cannot remove " + path + ": " + error.message());
}

std::string make_temp_folder(const std::string& root) {
    std::string pattern = root + "/deploy_bench.XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the finished name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) die_errno("cannot create a folder under", root);
    return pattern;
}

void sync_file_system(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) die_errno("cannot open", folder);
    if (::syncfs(fd) != 0) die_errno("cannot flush the file system of", folder);
    ::close(fd);
}

FolderIdentity folder_identity(const std::string& path) {
    struct stat st {};
    // lstat examines a symbolic link itself instead of its target. An inode number is unique only
    // within one device, hence the pair.
    if (::lstat(path.c_str(), &st) != 0) die_errno("cannot examine", path);
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string posix_path(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

}  // namespace toravine::bench
