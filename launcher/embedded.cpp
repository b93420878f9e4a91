#include "embedded.h"

namespace toravine {

EmbeddedConstants carried_constants(std::span<const std::uint8_t> image, ImageLayout layout) {
    const auto found = find_carried_payload(image, layout);
    if (!found || !*found) return {};
    const CarriedPayload& carried = **found;
    return EmbeddedConstants{carried.manifest, carried.stream, carried.digest, true, carried.piece_table};
}

}  // namespace toravine
