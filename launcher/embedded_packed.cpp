/*
 * Fills the embedded constants from symbols linked into the program, once, on the first call to
 * embedded_constants(). Manifest and stream are views into that static data; only the digest is
 * copied.
 */
#include <cstddef>
#include <cstring>

#include "embedded.h"

// Defined by the packer's generated assembly, in read-only data.
extern "C" {
extern const unsigned char toravine_manifest[];
extern const std::uint64_t toravine_manifest_size;
extern const unsigned char toravine_stream[];
extern const std::uint64_t toravine_stream_size;
extern const unsigned char toravine_digest[32];
}

namespace toravine {

const EmbeddedConstants& embedded_constants() {
    static const EmbeddedConstants packed = [] {
        EmbeddedConstants c;
        // The length comes from the size symbol, so the manifest needs no terminating zero.
        c.manifest = std::string_view(reinterpret_cast<const char*>(toravine_manifest),
                                      static_cast<std::size_t>(toravine_manifest_size));
        c.stream = std::span<const std::uint8_t>(toravine_stream, static_cast<std::size_t>(toravine_stream_size));
        std::memcpy(c.digest.data(), toravine_digest, c.digest.size());
        // piece_table is left empty, which stands for a stream written in one piece.
        c.carries_payload = true;
        return c;
    }();
    return packed;
}

}  // namespace toravine
