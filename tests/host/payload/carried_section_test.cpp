/*
 * Tests append_carried_section, which adds a payload to a PE32+ executable as a new last section,
 * and find_carried_payload, which reads it back from the bytes as stored on disk or as mapped in
 * memory. The images come from linked_exe(), and packed_exe() appends the sample payload to one.
 * The refusal tests then falsify header or body fields by offset and expect InvalidData with a
 * message that names the trouble. Header offsets hold in both layouts, while the section's body
 * moves from its raw pointer to its virtual address. The PE checksum is tested apart, against a
 * second implementation and over chunked input.
 */
#include "payload/carried_section.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pe_image_writer.h"
#include "payload/pe_version.h"

namespace toravine {
namespace {

using test::Bytes;
using test::loaded_layout;
using test::put_u32;
using test::put_u64;
using test::u16;
using test::u32;
using ::testing::HasSubstr;

// Offsets in linked_exe(): e_lfanew 0x80, optional header at 0x98, section
// table at 0x188 with three sections; the carried one becomes the fourth.
constexpr std::size_t pe_at = 0x80;
// The 4-byte PE signature and the 20-byte file header come before the optional header, hence 24.
constexpr std::size_t optional_at = pe_at + 24;
// A PE32+ optional header with 16 data directories takes 112 + 16 * 8 = 240 bytes.
constexpr std::size_t table_at = optional_at + 240;
// Section headers are 40 bytes each, so the fourth slot spans 0x200 to 0x228. The header-room
// cases of the append test depend on these two bounds.
constexpr std::size_t carried_header_at = table_at + 3 * 40;

const std::string manifest_text = "toravine-install-manifest 1\nversion 0.4.0\n";

// The bytes run 5, 36, 67 and on, modulo 256. As 31 is odd, the pattern repeats only every 256
// bytes, so a stream read back a few bytes off its place does not compare equal.
Bytes sample_stream() {
    Bytes stream(1000);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(i * 31 + 5);
    return stream;
}

// The payload's stream is a view, so the Bytes passed in must outlive the result. The digest
// covers the stream alone, not the manifest.
CarriedPayload sample_payload(const Bytes& stream) {
    return {manifest_text, stream, sha256(stream)};
}

// Uses EXPECT because the fatal ASSERT macros need a function that returns void. When appending
// fails, the test is marked failed and goes on with an empty image.
Bytes packed_exe(const Bytes& stream) {
    auto exe = append_carried_section(test::linked_exe().build(), sample_payload(stream));
    EXPECT_TRUE(exe.has_value()) << exe.error().message;
    return exe.value_or(Bytes{});
}

// The two ASSERT lines keep the later ones from reading an absent value. They return from this
// helper only, not from the test that called it.
void expect_payload(const Result<std::optional<CarriedPayload>>& found, const Bytes& stream) {
    ASSERT_TRUE(found.has_value()) << found.error().message;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->manifest, manifest_text);
    EXPECT_TRUE(std::ranges::equal((*found)->stream, stream));
    EXPECT_EQ((*found)->digest, sha256(stream));
}

// Packs once and checks the result from several sides: the payload read back in both layouts, each
// header field that has to follow the new section, the bytes that must not change, and that
// packing is repeatable.
TEST(CarriedSection, RoundTripsInFileAndLoadedLayout) {
    const Bytes original = test::linked_exe().build();
    const Bytes stream = sample_stream();
    const Bytes exe = packed_exe(stream);

    expect_payload(find_carried_payload(exe, ImageLayout::File), stream);
    const Bytes loaded = loaded_layout(exe);
    expect_payload(find_carried_payload(loaded, ImageLayout::Loaded), stream);

    // The views point into the image given.
    const auto found = find_carried_payload(exe, ImageLayout::File);
    // Both ends of the view must lie within the packed image, so the image has to stay alive for
    // as long as the found payload is used.
    EXPECT_GE((*found)->stream.data(), exe.data());
    EXPECT_LE((*found)->stream.data() + (*found)->stream.size(), exe.data() + exe.size());

    // The section lands after the last one, aligned, and the headers follow.
    const std::uint32_t body_size = static_cast<std::uint32_t>(carried_header_size + manifest_text.size() + 1000);
    EXPECT_EQ(u16(exe, pe_at + 6), 4);
    EXPECT_EQ(std::string(exe.begin() + carried_header_at, exe.begin() + carried_header_at + 8), ".toravin");
    EXPECT_EQ(u32(exe, carried_header_at + 8), body_size);                       // VirtualSize
    EXPECT_EQ(u32(exe, carried_header_at + 12), 0x5000u);                        // after .rsrc at 0x4000
    // Rounds up to the next multiple of 0x200: a body of 1106 bytes, for example, takes 0x600
    // bytes in the file. VirtualSize above keeps the unrounded size, which is how a reader tells
    // the body from its padding.
    EXPECT_EQ(u32(exe, carried_header_at + 16), (body_size + 0x1FF) & ~0x1FFu);  // aligned raw size
    // The new data starts right at the old end of the file, so no gap is written between the two.
    EXPECT_EQ(u32(exe, carried_header_at + 20), original.size());                // at the old file end
    // The flags say initialized data (0x40) that is readable (0x40000000); the section is neither
    // writable nor executable.
    EXPECT_EQ(u32(exe, carried_header_at + 36), 0x40000040u);
    // The section starts at 0x5000 and its body is shorter than one 0x1000 page, so the image ends
    // at 0x6000.
    EXPECT_EQ(u32(exe, optional_at + 56), 0x6000u);  // SizeOfImage
    // SizeOfInitializedData grows by the padded raw size, not by the body size.
    EXPECT_EQ(u32(exe, optional_at + 8), u32(original, optional_at + 8) + u32(exe, carried_header_at + 16));
    EXPECT_EQ(exe.size(), original.size() + u32(exe, carried_header_at + 16));
    // The checksum skips its own field, so it can be computed again over the finished file and
    // compared with the value stored there.
    EXPECT_EQ(u32(exe, optional_at + 64), pe_checksum(exe).value());
    EXPECT_NE(u32(exe, optional_at + 64), 0u);

    // Apart from the changed header fields, the original bytes are kept and
    // the padding is zero.
    Bytes expected = original;
    // Takes over from the packed file what appending may change: the section count,
    // SizeOfInitializedData, SizeOfImage and the checksum. Together with the new section header
    // copied next, this lets one comparison cover the rest of the original bytes.
    for (std::size_t at : {pe_at + 6, optional_at + 8, optional_at + 56, optional_at + 64})
        std::copy_n(exe.begin() + static_cast<std::ptrdiff_t>(at), 4,
                    expected.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy_n(exe.begin() + carried_header_at, 40, expected.begin() + carried_header_at);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), exe.begin()));
    EXPECT_TRUE(std::all_of(exe.begin() + static_cast<std::ptrdiff_t>(original.size() + body_size), exe.end(),
                            [](std::uint8_t b) { return b == 0; }));

    // Still a readable executable with its version.
    const auto version = read_exe_version(exe);
    ASSERT_TRUE(version.has_value()) << version.error();
    EXPECT_EQ(version->value().text(), "0.4.0");

    // Same input, same bytes.
    EXPECT_EQ(packed_exe(stream), exe);
}

// A payload with a piece table is written with another format number and a piece count in the
// body's header, and its table follows the stream. Readers have to return the same stream as
// before, plus the table.
TEST(CarriedSection, APieceTableTravelsAfterTheStreamAsFormat2) {
    const Bytes stream = sample_stream();
    Bytes table(2 * piece_record_size);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(0xA0 + i);
    CarriedPayload payload = sample_payload(stream);
    payload.piece_table = table;
    const auto exe = append_carried_section(test::linked_exe().build(), payload);
    ASSERT_TRUE(exe.has_value()) << exe.error().message;

    // The raw pointer gives the body's place in the file. Within the body, offset 8 holds the
    // format and offset 12 the number of pieces, here 2 for a table of two records.
    const std::size_t body = u32(*exe, carried_header_at + 20);
    EXPECT_EQ(u32(*exe, body + 8), carried_format_pieces);
    EXPECT_EQ(u32(*exe, body + 12), 2u);
    // The table counts towards VirtualSize; otherwise a reader would take it for bytes beyond the
    // body.
    EXPECT_EQ(u32(*exe, carried_header_at + 8), carried_header_size + manifest_text.size() + 1000 + table.size());
    // The list keeps a copy of each image for the whole loop, so the views in the found payload
    // stay valid while they are compared.
    for (const auto& [bytes, layout] :
         {std::pair{*exe, ImageLayout::File}, std::pair{loaded_layout(*exe), ImageLayout::Loaded}}) {
        const auto found = find_carried_payload(bytes, layout);
        expect_payload(found, stream);
        EXPECT_TRUE(std::ranges::equal((*found)->piece_table, table));
    }
    // Without a table the section stays format 1, as every earlier packer wrote it.
    const Bytes plain = packed_exe(stream);
    EXPECT_EQ(u32(plain, u32(plain, carried_header_at + 20) + 8), carried_format);
    EXPECT_TRUE(find_carried_payload(plain, ImageLayout::File).value()->piece_table.empty());
}

// An empty payload is still a payload: the section is written and found again, with an engaged
// optional whose manifest and stream are empty.
TEST(CarriedSection, EmptyManifestAndStreamRoundTrip) {
    const auto exe = append_carried_section(test::linked_exe().build(), CarriedPayload{});
    ASSERT_TRUE(exe.has_value()) << exe.error().message;
    for (const auto& [bytes, layout] :
         {std::pair{*exe, ImageLayout::File}, std::pair{loaded_layout(*exe), ImageLayout::Loaded}}) {
        const auto found = find_carried_payload(bytes, layout);
        ASSERT_TRUE(found.has_value()) << found.error().message;
        ASSERT_TRUE(found->has_value());
        EXPECT_TRUE((*found)->manifest.empty());
        EXPECT_TRUE((*found)->stream.empty());
    }
}

// An image without the section is a success holding an empty optional, in contrast to a damaged
// section, which is an error. Callers must test for both.
TEST(CarriedSection, PayloadlessImageCarriesNothing) {
    const Bytes exe = test::linked_exe().build();
    for (const auto& [bytes, layout] :
         {std::pair{exe, ImageLayout::File}, std::pair{loaded_layout(exe), ImageLayout::Loaded}}) {
        const auto found = find_carried_payload(bytes, layout);
        ASSERT_TRUE(found.has_value()) << found.error().message;
        EXPECT_FALSE(found->has_value());
    }
}

// One falsified field per row, or two where the first alone would trip another check. The message
// is a substring expected in the error, so a row fails if the image is refused for a different
// reason.
struct LyingCase {
    const char* name;
    ImageLayout layout;
    // Changes the image in the given layout; `body` is where the section's
    // body starts in it.
    std::function<void(Bytes& image, std::size_t body)> lie;
    const char* message;
};

TEST(CarriedSection, RefusesSectionsThatLie) {
    const Bytes stream = sample_stream();
    const Bytes file = packed_exe(stream);
    const std::uint32_t body_size = u32(file, carried_header_at + 8);
    const std::uint32_t raw_size = u32(file, carried_header_at + 16);
    const std::uint32_t raw_pointer = u32(file, carried_header_at + 20);
    const std::uint32_t image_size = u32(file, optional_at + 56);
    // Takes an offset from the start of the image and ignores the body's place, since the headers
    // sit at the same offsets in both layouts.
    const auto set = [](std::size_t at, std::uint32_t value) {
        return [at, value](Bytes& image, std::size_t) { put_u32(image, at, value); };
    };
    // Takes an offset within the body. The manifest and stream sizes at 16 and 24 are 64-bit
    // fields and need the wide form; the format and the field after it, at 8 and 12, are 32-bit.
    const auto set_body = [](std::size_t at, std::uint64_t value, bool wide) {
        return [=](Bytes& image, std::size_t body) {
            if (wide)
                put_u64(image, body + at, value);
            else
                put_u32(image, body + at, static_cast<std::uint32_t>(value));
        };
    };
    // The text is 42 bytes long. The row that overflows the sum therefore stores a stream size of
    // 2^64 - 42: adding 42 in 64 bits gives 0, which would pass a check made on the plain sum.
    const std::uint64_t manifest_size = manifest_text.size();
    using enum ImageLayout;
    const std::vector<LyingCase> cases = {
        {"raw data past the file end", File, set(carried_header_at + 20, raw_pointer + 0x200), "outside the file"},
        {"raw size past the file end", File, set(carried_header_at + 16, raw_size + 1), "outside the file"},
        {"raw pointer near 4 GiB", File, set(carried_header_at + 20, 0xFFFFFE00), "outside the file"},
        {"virtual size past SizeOfImage", Loaded, set(carried_header_at + 8, image_size), "outside the image"},
        {"virtual address near 4 GiB", Loaded, set(carried_header_at + 12, 0xFFFFF000), "outside the image"},
        {"SizeOfImage beyond the span", Loaded, set(optional_at + 56, image_size + 0x1000), "SizeOfImage"},
        {"raw data over the headers", File, set(carried_header_at + 20, 0x200), "overlaps the headers"},
        {"raw data over the section table", File,
         [](Bytes& image, std::size_t) {
             // With SizeOfHeaders lowered to 0x100, raw data at 0x200 lies beyond the declared
             // headers but still on the section table, which runs to 0x228. The table's end has to
             // count as well.
             put_u32(image, optional_at + 60, 0x100);
             put_u32(image, carried_header_at + 20, 0x200);
         },
         "overlaps the headers"},
        {"virtual range over the headers", Loaded, set(carried_header_at + 12, 0), "overlaps the headers"},
        {"raw data over .data", File, set(carried_header_at + 20, 0x800), "overlaps section 2 (.data)"},
        {"virtual range over .rsrc", Loaded, set(carried_header_at + 12, 0x4000), "overlaps section 3 (.rsrc)"},
        {"body cut by VirtualSize", File, set(carried_header_at + 8, 63), "cut short: 63 bytes"},
        {"body cut by SizeOfRawData", Loaded, set(carried_header_at + 16, 0), "cut short: 0 bytes"},
        {"raw data shorter than the body", File, set(carried_header_at + 16, 0x200), "beyond its"},
        {"zero padding counted as body", File, set(carried_header_at + 8, raw_size), "bytes after its stream"},
        {"manifest size overflows", File, set_body(16, ~std::uint64_t{0}, true), "beyond its"},
        {"stream size overflows the sum", File, set_body(24, ~std::uint64_t{0} - manifest_size + 1, true),
         "beyond its"},
        {"manifest one byte longer", Loaded, set_body(16, manifest_size + 1, true), "beyond its"},
        {"stream one byte shorter", File, set_body(24, 999, true), "1 bytes after its stream"},
        {"bad magic", File, [](Bytes& image, std::size_t body) { image[body] ^= 1; }, "bad magic"},
        {"unknown format", Loaded, set_body(8, 3, false), "format 3"},
        {"format 2 without pieces", File, set_body(8, 2, false), "has no pieces"},
        {"format 2 whose table lies past the body", Loaded,
         [=](Bytes& image, std::size_t body) {
             put_u32(image, body + 8, 2);
             // One piece means a table of 16 bytes, but the body ends with the stream, so the
             // table would start exactly at its end.
             put_u32(image, body + 12, 1);
         },
         "16 piece table bytes, beyond its"},
        {"reserved bytes set", File, set_body(12, 1, false), "reserved"},
        {"two payload sections", File,
         [](Bytes& image, std::size_t) {
             const std::string name = ".toravin";
             // Gives the third section the payload's name too. Two candidates are refused instead
             // of one being picked.
             std::copy(name.begin(), name.end(), image.begin() + table_at + 2 * 40);
         },
         "two payload sections: section 3 (.toravin) and section 4 (.toravin)"},
        {"not PE32+", Loaded, [](Bytes& image, std::size_t) { test::put_u16(image, optional_at, 0x10B); }, "not PE32+"},
    };
    // Guards the arithmetic of the rows: VirtualSize must be the exact body size, without padding.
    ASSERT_EQ(body_size, carried_header_size + manifest_size + 1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = c.layout == File ? file : loaded_layout(file);
        // The body's place comes from the intact file, as the change may be about to overwrite the
        // very header field that holds it.
        c.lie(image, c.layout == File ? raw_pointer : u32(file, carried_header_at + 12));
        const auto found = find_carried_payload(image, c.layout);
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().kind, ErrorKind::InvalidData);
        EXPECT_THAT(found.error().message, HasSubstr(c.message));
    }
}

// The cuts leave nothing, one byte, a file that ends just before e_lfanew, one inside the optional
// header, one inside the fourth section header, and one that lacks only the last padding byte. The
// last is refused as well, because the declared raw size must fit.
TEST(CarriedSection, RefusesCutAndForeignImages) {
    const Bytes file = packed_exe(sample_stream());
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{0x3C}, std::size_t{0x100},
                                  std::size_t{carried_header_at + 10}, file.size() - 1}) {
        SCOPED_TRACE(cut);
        const Bytes image(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
        for (const auto layout : {ImageLayout::File, ImageLayout::Loaded}) {
            const auto found = find_carried_payload(image, layout);
            ASSERT_FALSE(found.has_value());
            EXPECT_EQ(found.error().kind, ErrorKind::InvalidData);
        }
    }
}

// The change is made on the image description before it is built, so a row can alter fields such
// as the file size or the section count and leave the rest as linked_exe() set it.
struct AppendRefusal {
    const char* name;
    std::function<void(test::PeImage&)> change;
    const char* message;
};

// Appending needs a free header slot right after the table, a file that ends with its last
// section, no certificate table, and usable alignments. Each row breaks one of these and expects a
// refusal instead of an executable.
TEST(CarriedSection, AppendRefusesWhatItCannotExtend) {
    const std::vector<AppendRefusal> cases = {
        {"no MZ header", [](test::PeImage& exe) { exe.file_size = 1; }, "no MZ header"},
        {"PE32", [](test::PeImage& exe) { exe.magic = test::pe32_magic; }, "not PE32+"},
        {"certificate table",
         [](test::PeImage& exe) {
             // Directory 4 is the certificate table. A signature covers the file's contents, so
             // adding a section afterwards would make it invalid.
             exe.directories[4] = {0x1A00, 0x10};
         },
         "certificate table: sign after packing"},
        {"overlay bytes", [](test::PeImage& exe) { *exe.file_size += 0x10; }, "16 bytes after its last section"},
        {"cut short", [](test::PeImage& exe) { *exe.file_size -= 0x10; }, "cut short"},
        {"headers end at the table", [](test::PeImage& exe) { exe.size_of_headers = 0x200; }, "no room in the headers"},
        {"a section's data right after the table",
         [](test::PeImage& exe) {
             // The new header needs 0x200 to 0x228, and section data at 0x210 falls inside that.
             exe.sections[0].raw_pointer = 0x210;
             exe.sections[0].contents.clear();
         },
         "no room in the headers"},
        {"bytes in use after the table",
         [](test::PeImage& exe) {
             exe.sections.push_back({0x10, 0x9000, 0, 0, {}});
             // Four headers are described but only three are counted, so the bytes where the new
             // header would go are not zero.
             exe.section_count = 3;
         },
         "bytes after the table are in use"},
        {"odd file alignment", [](test::PeImage& exe) { exe.file_alignment = 0x300; }, "powers of two"},
        {"section alignment below file alignment", [](test::PeImage& exe) { exe.section_alignment = 0x100; },
         "powers of two"},
        {"file alignment above 64 KiB",
         [](test::PeImage& exe) {
             exe.file_alignment = 0x20000;
             // Both alignments are the same power of two, so the rules on powers and on their
             // order hold and only the upper limit of 0x10000 is broken.
             exe.section_alignment = 0x20000;
         },
         "larger than 64 KiB"},
    };
    const Bytes stream = sample_stream();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto exe = test::linked_exe();
        c.change(exe);
        const auto appended = append_carried_section(exe.build(), sample_payload(stream));
        ASSERT_FALSE(appended.has_value());
        EXPECT_EQ(appended.error().kind, ErrorKind::InvalidData);
        EXPECT_THAT(appended.error().message, HasSubstr(c.message));
    }

    // Packing a packed file is refused. A second section would make the result unreadable, since
    // two payload sections are an error for the reader.
    const auto again = append_carried_section(packed_exe(stream), sample_payload(stream));
    ASSERT_FALSE(again.has_value());
    EXPECT_THAT(again.error().message, HasSubstr("already carries a payload section"));
}

// The sum as the system documents it, over 32-bit words with the carry
// added back, written apart from the implementation.
std::uint32_t reference_checksum(const Bytes& file, std::size_t field) {
    // Pads with zeros to whole 32-bit words; 0xA1 bytes become 0xA4. The sum at the end still adds
    // the real length, not the padded one.
    Bytes padded = file;
    padded.resize((file.size() + 3) / 4 * 4, 0);
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at < padded.size(); at += 4) {
        // Skips the checksum's own word. This works only for a field offset divisible by 4, as
        // 0x98 and 0xD8 are.
        if (at == field) continue;
        sum = (sum & 0xFFFFFFFF) + u32(padded, at) + (sum >> 32);
    }
    // Folds the 32-bit sum to 16 bits by adding the upper half to the lower. The second fold takes
    // in the carry the first may leave: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
    sum = (sum & 0xFFFF) + ((sum >> 16) & 0xFFFF) + (sum >> 32);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = sum & 0xFFFF;
    return static_cast<std::uint32_t>(sum + file.size());
}

TEST(PeChecksum, KnownAnswerOnATinyFile) {
    // MZ at 0, e_lfanew 0x40 at 0x3C, "PE\0\0" at 0x40, the checksum field at
    // 0x98 holding junk, one odd last byte 0x01 at 0xA0.
    Bytes file(0xA1, 0);
    test::put_u16(file, 0, 0x5A4D);
    put_u32(file, 0x3C, 0x40);
    put_u32(file, 0x40, 0x4550);
    put_u32(file, 0x98, 0xDEADBEEF);
    file[0xA0] = 0x01;
    // Words: 0x5A4D + 0x0040 + 0x4550 + 0x0001 = 0x9FDE, no carry; plus the
    // length 0xA1.
    EXPECT_EQ(pe_checksum(file).value(), 0x9FDEu + 0xA1u);

    // Carries fold back: two words 0xFFFF give 0x1FFFE -> 0xFFFF.
    test::put_u16(file, 0x10, 0xFFFF);
    test::put_u16(file, 0x12, 0xFFFF);
    // The two new words leave the sum as it was: 0x9FDE + 0x1FFFE = 0x29FDC, which folds to 0x9FDC
    // + 2 = 0x9FDE.
    EXPECT_EQ(pe_checksum(file).value(), reference_checksum(file, 0x98));
}

TEST(PeChecksum, AgreesWithTheReferenceSumOnLargerFiles) {
    // The sizes leave 0, 1 and 3 bytes over after whole 32-bit words, and the last one is a length
    // that does not fit in 16 bits.
    for (const std::size_t size : {std::size_t{0x400}, std::size_t{0x4001}, std::size_t{0x10003}}) {
        Bytes file(size);
        std::uint32_t seed = static_cast<std::uint32_t>(size);
        for (auto& b : file) {
            // A fixed seed per size makes a failure repeatable. The top byte is used because the
            // low bits of such a generator repeat after a short period.
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(seed >> 24);
        }
        test::put_u16(file, 0, 0x5A4D);
        put_u32(file, 0x3C, 0x80);
        put_u32(file, 0x80, 0x4550);
        EXPECT_EQ(pe_checksum(file).value(), reference_checksum(file, 0x80 + 88)) << size;
        // The checksum field itself never counts.
        put_u32(file, 0x80 + 88, 0x12345678);
        EXPECT_EQ(pe_checksum(file).value(), reference_checksum(file, 0x80 + 88)) << size;
    }
}

TEST(PeChecksum, GivesTheSameSumOverChunksOfAnySize) {
    // Chunk sizes odd and even, so that words and the checksum field are
    // split across chunks; all 0xFF bytes make every fold carry.
    for (const std::uint8_t fill : {std::uint8_t{0x5A}, std::uint8_t{0xFF}}) {
        Bytes file(0x10003, fill);
        test::put_u16(file, 0, 0x5A4D);
        put_u32(file, 0x3C, 0x80);
        put_u32(file, 0x80, 0x4550);
        const std::uint32_t whole = pe_checksum(file).value();
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{0x99}, std::size_t{0x1000}}) {
            // The field's offset is given up front, since a single chunk does not show where in
            // the file it lies. Here it covers 0xD8 to 0xDC, which chunks of 3 bytes split in two.
            PeChecksum sum(0x80 + 88);
            for (std::size_t at = 0; at < file.size(); at += chunk)
                sum.update(std::span(file).subspan(at, std::min(chunk, file.size() - at)));
            EXPECT_EQ(sum.finish(), whole) << chunk;
        }
    }
}

// The three refusals come in the order of the checks: the MZ mark, then the signature at e_lfanew,
// then room for the checksum field. That field would lie at 0x40 + 88 = 0x98, past the 0x60 bytes
// given.
TEST(PeChecksum, RefusesWhatIsNoImage) {
    EXPECT_THAT(pe_checksum(Bytes{'Z', 'M'}).error().message, HasSubstr("no MZ header"));
    Bytes file(0x60, 0);
    test::put_u16(file, 0, 0x5A4D);
    put_u32(file, 0x3C, 0x40);
    EXPECT_THAT(pe_checksum(file).error().message, HasSubstr("no PE signature"));
    put_u32(file, 0x40, 0x4550);
    EXPECT_THAT(pe_checksum(file).error().message, HasSubstr("truncated at 0x98"));
}

}  // namespace
}  // namespace toravine
