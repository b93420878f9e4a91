// FsOps used only to find where the cold start spends its time:
//  - VariantFsOps writes files the way the host FsOps does, with the buffer
//    size and flushing policy as knobs, and forwards everything else to
//    PosixFsOps; run through deploy_portable it shows what a change in
//    write_file would gain before anyone makes it.
//  - TimedFsOps forwards to any FsOps and adds up the time spent in each
//    kind of operation, with the reads write_file makes from its source
//    (the inflater) apart.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "fsops.h"
#include "posix/fsops.h"

namespace toravine::bench {

enum class FlushPolicy {
    PerFile,         // fsync at the end of each file (as the host FsOps does)
    None,            // no flush at all: the lower bound the page cache allows
    BeforeMove,      // no fsync while writing; all files flushed just before the final move
    EarlyWriteback,  // writeback started after every chunk, fsync at the end of each file
};

// Where write_file's time goes, added up over all files.
struct WriteTimes {
    double source_read = 0;  // inflating
    double write = 0;        // write(2) into the page cache
    double hash = 0;         // SHA-256 of the written bytes
    double flush = 0;        // fsync, sync_file_range
    double open = 0;         // parent folders, creating the file, closing it
};

struct WriteOptions {
    std::size_t buffer_size = 1024 * 1024;
    FlushPolicy flush = FlushPolicy::PerFile;
};

class VariantFsOps final : public FsOps {
public:
    explicit VariantFsOps(WriteOptions options) : options_(options) {}

    const WriteTimes& times() const { return times_; }

    Result<PathKind> path_kind(std::string_view path) const override { return base_.path_kind(path); }
    Status create_folder(std::string_view path, std::string_view sddl) const override {
        return base_.create_folder(path, sddl);
    }
    Status create_plain_folder(std::string_view path) const override { return base_.create_plain_folder(path); }
    WriteOutcome write_file(ByteReader& source, std::string_view path, const ManifestEntry& entry) const override;
    bool file_matches(std::string_view path, const ManifestEntry& entry) const override {
        return base_.file_matches(path, entry);
    }
    Status move_path(std::string_view from, std::string_view to) const override;
    Status rename_folder(std::string_view from, std::string_view to) const override {
        return base_.rename_folder(from, to);
    }
    std::vector<std::string> remove_tree(std::string_view path) const override { return base_.remove_tree(path); }
    Result<std::vector<FolderItem>> list_folder(std::string_view path) const override {
        return base_.list_folder(path);
    }

private:
    PosixFsOps base_;
    WriteOptions options_;
    mutable std::vector<std::string> unflushed_;  // BeforeMove: files written since the last move
    mutable WriteTimes times_;
};

struct OpTimes {
    double write_file = 0;    // inside write_file
    double source_read = 0;   // of which in the source's read (inflating)
    double file_matches = 0;  // inside file_matches
    double other_ops = 0;     // every other operation
};

class TimedFsOps final : public FsOps {
public:
    explicit TimedFsOps(const FsOps& inner) : inner_(inner) {}

    const OpTimes& times() const { return times_; }

    Result<PathKind> path_kind(std::string_view path) const override;
    Status create_folder(std::string_view path, std::string_view sddl) const override;
    Status create_plain_folder(std::string_view path) const override;
    WriteOutcome write_file(ByteReader& source, std::string_view path, const ManifestEntry& entry) const override;
    bool file_matches(std::string_view path, const ManifestEntry& entry) const override;
    Status move_path(std::string_view from, std::string_view to) const override;
    Status rename_folder(std::string_view from, std::string_view to) const override;
    std::vector<std::string> remove_tree(std::string_view path) const override;
    Result<std::vector<FolderItem>> list_folder(std::string_view path) const override;

private:
    const FsOps& inner_;
    mutable OpTimes times_;
};

}  // namespace toravine::bench
