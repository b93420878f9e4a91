// The reuse check's hashing of a folder's files, spread over the cores.
#pragma once

#include <span>
#include <string_view>

#include "fs/fsops.h"
#include "payload/folder_check.h"
#include "payload/manifest.h"
#include "base/thread_starter.h"

namespace toravine {

// One thread per core, at most four: more than that buys nothing once the
// disk or the memory bus is the limit, and costs a stack each.
inline constexpr unsigned max_check_threads = 4;
unsigned check_thread_count();

// Whether every entry's file under the folder matches (FsOps::compare_file).
// The files are hashed on up to `threads` threads (the caller's included),
// each taking the next file not yet taken; the first mismatch stops the
// others from taking more. The answer is that of checking the files one
// after the other. Every thread is joined before this returns; an exception
// from compare_file is passed on to the caller. FsOps::compare_file is
// therefore called from several threads at once: it only reads, and keeps
// what it needs (handle, buffer, hash) to itself. The other threads come
// from `starter`, which also joins them.
bool all_files_match(const FsOps& fs, std::string_view folder, std::span<const ManifestEntry> entries,
                     unsigned threads, ThreadStarter& starter = system_threads());
// The same check, saying what failed (FsOps::compare_file): the first file
// in manifest order among those found to differ or that could not be read.
FolderCheck check_all_files(const FsOps& fs, std::string_view folder, std::span<const ManifestEntry> entries,
                            unsigned threads, ThreadStarter& starter = system_threads());

}  // namespace toravine
