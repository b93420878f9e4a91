/*
 * Wraps a zlib inflate state whose memory requests go through calloc and end the process on
 * failure. The constructor installs the allocation hooks before inflateInit2 runs, and its stored
 * result gates both reset and the destructor, so a state that did not start is not passed to zlib
 * again.
 */
#include "payload/raw_inflate.h"

#include <zlib.h>

#include <cstdlib>
#include <new>

namespace toravine {

[[noreturn]] void allocation_failed() {
    // A handler that returns leads to no retry, unlike in operator new: the abort below then keeps
    // the noreturn promise.
    if (const std::new_handler handler = std::get_new_handler()) handler();
    std::abort();
}

namespace {

voidpf allocate(voidpf, uInt items, uInt size) {
    void* block = std::calloc(items, size);
    if (block == nullptr) allocation_failed();
    return block;
}

void release(voidpf, voidpf block) {
    std::free(block);
}

}  // namespace

RawInflater::RawInflater() : stream_(std::make_unique<z_stream>()) {
    stream_->zalloc = allocate;
    stream_->zfree = release;
    stream_->opaque = nullptr;
    // Negative window bits: raw DEFLATE, no zlib header or trailer.
    init_result_ = inflateInit2(stream_.get(), -15);
    if (init_result_ == Z_MEM_ERROR) allocation_failed();
}

RawInflater::~RawInflater() {
    if (init_result_ == Z_OK) inflateEnd(stream_.get());
}

void RawInflater::reset() {
    if (init_result_ == Z_OK) inflateReset(stream_.get());
}

std::string zlib_error_name(int code) {
    switch (code) {
        case Z_ERRNO:
            return "ErrNo";
        case Z_STREAM_ERROR:
            return "Stream";
        case Z_DATA_ERROR:
            return "Data";
        case Z_MEM_ERROR:
            return "Mem";
        case Z_VERSION_ERROR:
            return "Version";
        case Z_NEED_DICT:
            return "Data";  // raw DEFLATE has no preset dictionary
        default:
            return "Stream";
    }
}

}  // namespace toravine
