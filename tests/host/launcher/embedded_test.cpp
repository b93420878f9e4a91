// What the launcher takes from its image: the carried section's three
// constants, or nothing at all when the section is missing or faulty, so that
// a damaged image behaves as the payload-less copy and nothing outside the
// image is ever read.
#include "embedded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pe_image_writer.h"
#include "payload/stream_pieces.h"

namespace toravine {
namespace {

using test::Bytes;

const std::string manifest = "toravine-install-manifest 1\nversion 0.4.0\n";

// The pattern repeats only after 256 bytes (byte 0 is 3, byte 36 is 255, byte 37 wraps to 6), so a
// view that starts a few bytes off does not compare equal.
Bytes stream_bytes() {
    Bytes stream(5000);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return stream;
}

// Appends a section whose digest matches its stream, so a test that wants a fault has to add it
// afterwards. If the append fails, the error is reported here and the caller goes on with an empty
// file.
Bytes packed_file(const Bytes& stream, std::span<const std::uint8_t> piece_table = {}) {
    auto exe = append_carried_section(test::linked_exe().build(), {manifest, stream, sha256(stream), piece_table});
    EXPECT_TRUE(exe.has_value()) << exe.error().message;
    return exe.value_or(Bytes{});
}

// Checks each field and not just the flag, so that a rejected section cannot leave a partial
// result behind.
void expect_nothing(const EmbeddedConstants& carried) {
    EXPECT_FALSE(carried.carries_payload);
    EXPECT_TRUE(carried.manifest.empty());
    EXPECT_TRUE(carried.stream.empty());
    EXPECT_EQ(carried.digest, Digest{});
    EXPECT_TRUE(carried.piece_table.empty());
}

TEST(CarriedConstants, ComeFromTheSectionOfTheLoadedImage) {
    const Bytes stream = stream_bytes();
    const Bytes image = test::loaded_layout(packed_file(stream));
    const EmbeddedConstants carried = carried_constants(image, ImageLayout::Loaded);
    EXPECT_TRUE(carried.carries_payload);
    EXPECT_EQ(carried.manifest, manifest);
    EXPECT_TRUE(std::ranges::equal(carried.stream, stream));
    EXPECT_EQ(carried.digest, sha256(stream));
    // Views into the image, never copies: the lazy copy reads the image's pages.
    EXPECT_GE(carried.stream.data(), image.data());
    // The end pointer is one past the last byte, so it may equal the end of the image.
    EXPECT_LE(carried.stream.data() + carried.stream.size(), image.data() + image.size());
    // The manifest is text and the image is bytes, so the pointers need a common type to be
    // compared. As void pointers they are also printed as addresses on failure, not read as C
    // strings.
    EXPECT_GE(static_cast<const void*>(carried.manifest.data()), static_cast<const void*>(image.data()));
    EXPECT_TRUE(carried.piece_table.empty());
}

TEST(CarriedConstants, CarryThePieceTableOfAStreamWrittenInPieces) {
    const Bytes stream = stream_bytes();
    const std::vector<std::uint8_t> table = piece_table_bytes(std::vector<StreamPiece>{{0, 0, 7}, {3000, 0, 9}});
    const Bytes image = test::loaded_layout(packed_file(stream, table));
    const EmbeddedConstants carried = carried_constants(image, ImageLayout::Loaded);
    EXPECT_TRUE(carried.carries_payload);
    EXPECT_TRUE(std::ranges::equal(carried.stream, stream));
    EXPECT_TRUE(std::ranges::equal(carried.piece_table, table));
    EXPECT_GE(carried.piece_table.data(), image.data());
    EXPECT_LE(carried.piece_table.data() + carried.piece_table.size(), image.data() + image.size());
}

// Two ways to have no section: a well-formed image without one, and an empty span with no headers
// at all.
TEST(CarriedConstants, NoneWithoutTheSection) {
    expect_nothing(carried_constants(test::loaded_layout(test::linked_exe().build()), ImageLayout::Loaded));
    expect_nothing(carried_constants({}, ImageLayout::Loaded));
}

TEST(CarriedConstants, NoneFromAFaultySection) {
    const Bytes file = packed_file(stream_bytes());
    // linked_exe(): section table at 0x188, three sections before the carried one.
    constexpr std::size_t carried_header_at = 0x188 + 3 * 40;
    struct Fault {
        const char* name;
        std::size_t at;
        std::uint32_t value;
    };
    // A section header takes 40 bytes, so the carried one starts at 0x188 + 120 = 0x200. Offsets
    // 8, 12 and 16 within it hold the virtual size, the virtual address and the size of the raw
    // data.
    for (const Fault& fault : {Fault{"virtual size past the image", carried_header_at + 8, 0x7FFFFFFF},
                               Fault{"virtual address over the headers", carried_header_at + 12, 0},
                               Fault{"body cut short", carried_header_at + 16, 0x10}}) {
        SCOPED_TRACE(fault.name);
        Bytes damaged = file;
        // The damage goes into the file before it is laid out, and into a fresh copy each time, so
        // each case has a single fault.
        test::put_u32(damaged, fault.at, fault.value);
        expect_nothing(carried_constants(test::loaded_layout(damaged), ImageLayout::Loaded));
    }
    // The body itself: a wrong magic.
    Bytes image = test::loaded_layout(file);
    const auto at = std::ranges::search(image, carried_magic).begin();
    // A search without a match returns the end, which must not be written through below.
    ASSERT_NE(at, image.end());
    *at ^= 0x20;
    // The headers are intact here, so the changed magic is the only reason left to reject the
    // section.
    expect_nothing(carried_constants(image, ImageLayout::Loaded));
}

}  // namespace
}  // namespace toravine
