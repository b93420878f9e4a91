// Durability in two steps: each file's data written out to the disk as the
// file is finished, without asking the disk to empty its own write cache;
// then, once every file of a folder is written out, one flush that does
// empty it. The second step makes the first durable for all files at once.
#pragma once

#include "base/error.h"
#include "windows_api.h"

namespace toravine::win {

// Writes the file's cached data and metadata to the disk and waits for the
// disk to have taken them, without a flush of the disk's cache
// (NtFlushBuffersFileEx, FLUSH_FLAGS_NO_SYNC). Where that is not offered
// (ReFS refuses the flag; a system without the call) the file gets the full
// flush instead: slower, never less durable. `file` needs write access.
Status write_out_file(HANDLE file);

// The full flush (FlushFileBuffers) of an open folder on the volume: the
// file system writes what it still holds for the folder, commits its log,
// and has the disk empty its write cache, which makes every write the disk
// has taken before durable. `folder` needs write access.
Status flush_through_folder(HANDLE folder);

}  // namespace toravine::win
