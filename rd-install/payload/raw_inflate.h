// zlib's raw DEFLATE inflater (no zlib or gzip framing), as the one-pass
// reader and the piece rule both use it: one heap state, its allocations
// routed through the process's out-of-memory policy, released on drop.
#pragma once

#include <memory>
#include <string>

struct z_stream_s;

namespace toravine {

// An allocation failure ends the process through its out-of-memory policy
// (the entry point installs one), so it never turns into a decompressor's
// error result; abort when no policy is installed.
[[noreturn]] void allocation_failed();

class RawInflater {
public:
    RawInflater();
    ~RawInflater();
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    z_stream_s& stream() { return *stream_; }
    // Z_OK, or why zlib could not start (a zlib built for another ABI).
    int init_result() const { return init_result_; }
    // Back to the state of a fresh inflater, keeping the allocations.
    void reset();

private:
    std::unique_ptr<z_stream_s> stream_;
    int init_result_;
};

// zlib's error code as its name: "ErrNo", "Stream", "Data", "Mem", "Version"
// or "Param".
std::string zlib_error_name(int code);

}  // namespace toravine
