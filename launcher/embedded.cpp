#include "embedded.h"

#include "payload_formats.h"

namespace toravine {

EmbeddedConstants carried_constants(std::span<const std::uint8_t> image, ImageLayout layout) {
    const auto found = find_carried_payload(image, layout);
    if (!found || !*found) return {};
    const CarriedPayload& carried = **found;
    // A format this launcher does not read is no payload to it.
    if ((payload_formats_read() & format_bit(carried.format)) == 0) return {};
    return EmbeddedConstants{carried.manifest, carried.stream, carried.digest, true, carried.piece_table};
}

}  // namespace toravine
