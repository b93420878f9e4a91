/*
 * Tests how read_exe_version finds the version in the bytes of a Windows executable, and which
 * message it gives when it cannot. The tests start from one small image that reads as 1.2.3,
 * change a single thing in its description, its resource tree or its finished bytes, and compare
 * the outcome as text. The result has three forms: a version, no version at all, or an error that
 * names the failing offset or address. The expected offsets follow from the fixed layout, so a
 * change to the fixture moves many of them.
 */
#include "payload/pe_version.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pe_image_writer.h"

namespace toravine {
namespace {

using test::Bytes;
using test::PeImage;
using test::resource_directory;
using test::resource_leaf;
using test::ResourceEntry;
using test::ResourceNode;
using test::SectionHeader;

// The layout every fixture starts from: headers at 0x80 (file header fields at
// 0x86 and 0x94, magic at 0x98, NumberOfRvaAndSizes at 0x104, directories
// from 0x108, section table at 0x188), a code section without file data, and
// the resource section at file offset 0x200 / address 0x2000. The default
// tree (type 16 -> id 1 -> language 0x409) puts the directories at 0x00,
// 0x18 and 0x30, the data entry at 0x48 and the 0x5c bytes of version data
// at 0x58, so the resource section and the file end at 0x2b4.
constexpr std::uint32_t resources_rva = 0x2000;
// An address in the resource section maps to the file by address - 0x2000 + 0x200, so 0x2058 is
// file offset 0x258.
constexpr std::uint32_t resources_raw = 0x200;
// 0x200 + 0x58 + 0x5c: the section start, the directories with the data entry, and the version
// data.
constexpr std::uint32_t file_end = 0x2b4;
// The high half is the first number and the low half the second, so this is 1.2.
constexpr std::uint32_t version_ms = 0x00010002;
// Only the high half, 3, shows up in the result; the 4 in the low half is there to prove that it
// is ignored.
constexpr std::uint32_t version_ls = 0x00030004;  // 1.2.3

// Sets the name and the node and leaves the other fields at their defaults, which tests such as
// the raw_target ones then override.
ResourceEntry entry(std::uint32_t name, ResourceNode node) {
    ResourceEntry made;
    made.name = name;
    made.node = std::move(node);
    return made;
}

// Wraps the given language entries in the two upper levels, type 16 and id 1, so that a test can
// vary the lowest level alone.
ResourceNode languages(std::vector<ResourceEntry> entries) {
    return resource_directory(
        {entry(test::resource_type_version, resource_directory({entry(1, resource_directory(std::move(entries)))}))});
}

ResourceNode version_tree(Bytes data = test::version_data(version_ms, version_ls)) {
    return languages({entry(0x409, resource_leaf(std::move(data)))});
}

// Places the tree in a section of its own and points directory 2 at it. The section builder needs
// the address because data entries hold addresses in the loaded image, not file offsets.
PeImage image_with(const ResourceNode& tree) {
    PeImage image;
    image.sections.push_back(SectionHeader{0x100, 0x1000, 0, 0, {}});
    Bytes resources = test::resource_section(tree, resources_rva);
    // Taken before the bytes are moved into the section header, since the directory below needs
    // the size as well.
    const auto size = static_cast<std::uint32_t>(resources.size());
    image.sections.push_back(SectionHeader{size, resources_rva, size, resources_raw, std::move(resources)});
    image.directories[2] = {resources_rva, size};
    return image;
}

PeImage valid_image() {
    return image_with(version_tree());
}

Bytes valid_bytes() {
    return valid_image().build();
}

// Folds the three forms of result into one string, so that a table can list a version, "no
// version" or an error message in the same column.
std::string outcome(const std::expected<std::optional<Version>, std::string>& result) {
    if (!result) return result.error();
    if (!*result) return "no version";
    return (*result)->text();
}

// The bytes come from a function so that the image is built inside run_cases, one case at a time
// and under its trace label.
struct Case {
    const char* what;
    std::function<Bytes()> bytes;
    std::string expected;
};

void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = c.bytes();
        EXPECT_EQ(outcome(read_exe_version(bytes)), c.expected);
    }
}

// The image with one change made to the image description.
std::function<Bytes()> changed(std::function<void(PeImage&)> change) {
    // The change is captured by value because the returned function runs later, when run_cases
    // calls it. Each call starts from a new valid image, so cases cannot affect one another. As
    // the change is made before build, the writer lays out the file from the altered description.
    return [change] {
        PeImage image = valid_image();
        change(image);
        return image.build();
    };
}

// The valid image's bytes with one change made to them.
std::function<Bytes()> patched(std::function<void(Bytes&)> change) {
    // For faults that are easier to make in the finished file, such as swapped bytes or a cut at
    // an odd length.
    return [change] {
        Bytes bytes = valid_bytes();
        change(bytes);
        return bytes;
    };
}

// The tree, too, is made only when the case runs.
std::function<Bytes()> with_tree(std::function<ResourceNode()> tree) {
    return [tree] { return image_with(tree()).build(); };
}

TEST(ExeVersion, TheFixtureReadsBackItsVersion) {
    const Bytes bytes = valid_bytes();
    // The expected offsets below count on this length, so a change in the image writer shows up
    // here first.
    ASSERT_EQ(bytes.size(), file_end);
    const auto read = read_exe_version(bytes);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, std::optional(Version{1, 2, 3}));
}

TEST(ExeVersion, DosAndPeHeaders) {
    // An error names the offset of the field that could not be read whole, not the end of the
    // file: with 0x87 bytes the two-byte field at 0x86 is cut, so the message says 0x86. An offset
    // of 0xfffffffe plus 4 would wrap to 2 in 32 bits and must count as outside the file.
    // Directory 5 starts at 0x108 + 5 * 8 = 0x130 with its size at 0x134, which shows that
    // directories after the resource one are read as well.
    run_cases({
        {"empty buffer", [] { return Bytes{}; }, "no MZ header"},
        {"one byte", [] { return Bytes{'M'}; }, "no MZ header"},
        {"ZM instead of MZ", patched([](Bytes& b) { std::swap(b[0], b[1]); }), "no MZ header"},
        {"63 bytes starting with MZ", patched([](Bytes& b) { b.resize(63); }), "truncated at 0x3c"},
        {"64 bytes, e_lfanew at the end", changed([](PeImage& i) { i.pe_offset = 0x40, i.file_size = 0x40; }),
         "no PE signature"},
        {"e_lfanew leaves 3 bytes", patched([](Bytes& b) { test::put_u32(b, 0x3c, file_end - 3); }), "no PE signature"},
        {"e_lfanew near 2^32", patched([](Bytes& b) { test::put_u32(b, 0x3c, 0xfffffffe); }), "no PE signature"},
        {"wrong signature", changed([](PeImage& i) { i.signature = 0x00014550; }), "no PE signature"},
        {"ends after the signature", changed([](PeImage& i) { i.file_size = 0x84; }), "truncated at 0x86"},
        {"ends inside NumberOfSections", changed([](PeImage& i) { i.file_size = 0x87; }), "truncated at 0x86"},
        {"ends before SizeOfOptionalHeader", changed([](PeImage& i) { i.file_size = 0x94; }), "truncated at 0x94"},
        {"ends before the magic", changed([](PeImage& i) { i.file_size = 0x99; }), "truncated at 0x98"},
        {"PE32", changed([](PeImage& i) { i.magic = test::pe32_magic; }), "not PE32+"},
        {"ROM image magic", changed([](PeImage& i) { i.magic = 0x107; }), "not PE32+"},
        {"ends before NumberOfRvaAndSizes", changed([](PeImage& i) { i.file_size = 0x107; }), "truncated at 0x104"},
        {"ends inside directory 5's size", changed([](PeImage& i) { i.file_size = 0x136; }), "truncated at 0x134"},
    });
}

TEST(ExeVersion, DataDirectories) {
    // The count in the file is capped at 16: 100 directories of 8 bytes would reach to 0x428, past
    // the end at 0x2b4. The resource directory has index 2, so a count of 3 is the smallest that
    // still includes it. A slot with address 0 or size 0 means that there are no resources, which
    // is not an error.
    run_cases({
        // Reading more than 16 directories would run past this small file.
        {"NumberOfRvaAndSizes 100", changed([](PeImage& i) { i.directory_count = 100; }), "1.2.3"},
        {"NumberOfRvaAndSizes 2^32-1", changed([](PeImage& i) { i.directory_count = 0xffffffff; }), "1.2.3"},
        {"NumberOfRvaAndSizes 3", changed([](PeImage& i) { i.directory_count = 3; }), "1.2.3"},
        // The resource slot is still filled in: only the count hides it.
        {"NumberOfRvaAndSizes 2", changed([](PeImage& i) { i.directory_count = 2; }), "no version"},
        {"NumberOfRvaAndSizes 0", changed([](PeImage& i) { i.directory_count = 0; }), "no version"},
        {"no resource directory", changed([](PeImage& i) { i.directories[2] = {}; }), "no version"},
        {"resource directory of size 0", changed([](PeImage& i) { i.directories[2].size = 0; }), "no version"},
        {"resource directory at address 0", changed([](PeImage& i) { i.directories[2].address = 0; }), "no version"},
        {"resources in directory 3, not 2", changed([](PeImage& i) { std::swap(i.directories[2], i.directories[3]); }),
         "no version"},
    });
}

TEST(ExeVersion, SectionTable) {
    // The table starts at 0x98 plus SizeOfOptionalHeader and each header takes 0x28 bytes, so the
    // second is at 0x1b0 and its PointerToRawData, 0x14 further on, at 0x1c4. A cut at 0x1c6 falls
    // inside that field. With the larger optional header the table starts at 0x1a8 and ends at
    // 0x1f8, still ahead of the resources at 0x200.
    run_cases({
        {"cut before the last PointerToRawData", changed([](PeImage& i) { i.file_size = 0x1c6; }),
         "truncated at 0x1c4"},
        // The table is read whole before the resource directory is looked at.
        {"cut, and no resources", changed([](PeImage& i) { i.directories[2] = {}, i.file_size = 0x1c6; }),
         "truncated at 0x1c4"},
        // Section 7's header starts at 0x2a0; its PointerToRawData would be at the file's end.
        {"NumberOfSections past the file", changed([](PeImage& i) { i.section_count = 0xffff; }), "truncated at 0x2b4"},
        {"larger SizeOfOptionalHeader moves the table", changed([](PeImage& i) { i.optional_header_size = 0x110; }),
         "1.2.3"},
        {"NumberOfSections 1 hides the resource section", changed([](PeImage& i) { i.section_count = 1; }),
         "rva 0x2000 outside the sections"},
    });
}

TEST(ExeVersion, AddressTranslation) {
    // A section covers an address up to the larger of its virtual and raw size, with the end
    // itself excluded: 0x2000 + 0xb4 = 0x20b4 is outside. That is why shrinking only one of the
    // two sizes changes nothing.
    run_cases({
        {"resource rva in no section", changed([](PeImage& i) { i.directories[2].address = 0x5000; }),
         "rva 0x5000 outside the sections"},
        {"resource rva below every section", changed([](PeImage& i) { i.directories[2].address = 0x800; }),
         "rva 0x800 outside the sections"},
        {"resource rva at the section's end", changed([](PeImage& i) { i.directories[2].address = 0x20b4; }),
         "rva 0x20b4 outside the sections"},
        {"raw size beyond the virtual size", changed([](PeImage& i) { i.sections[1].virtual_size = 0x10; }), "1.2.3"},
        {"virtual size beyond the raw size", changed([](PeImage& i) { i.sections[1].raw_size = 0x10; }), "1.2.3"},
        // A raw size past the file end covers the address, but the file offset must lie inside the file.
        {"raw size past the file: first offset outside", changed([](PeImage& i) {
             // With the raw size raised, the section covers 0x20b4, but this maps to 0x200 + 0xb4
             // = 0x2b4, the first offset behind the file.
             i.sections[1].raw_size = 0x1000;
             i.directories[2].address = 0x20b4;
         }),
         "rva 0x20b4 outside the sections"},
        {"raw size past the file: last offset inside", changed([](PeImage& i) {
             i.sections[1].raw_size = 0x1000;
             // This address maps to 0x2b3, the last byte of the file, and so is accepted. The read
             // then fails at the entry count, 0xc bytes into the directory, at 0x2bf.
             i.directories[2].address = 0x20b3;
         }),
         "truncated at 0x2bf"},
        // A section that covers the address but maps it past the file is passed over.
        {"an earlier section maps past the file", changed([](PeImage& i) {
             // The new header is placed before the real one in the table, so the search meets it
             // first and has to go on. Three headers end at 0x188 + 3 * 0x28 = 0x200, just where
             // the resource data begins.
             i.sections.insert(i.sections.begin() + 1, SectionHeader{0x1000, resources_rva, 0x1000, 0x100000, {}});
         }),
         "1.2.3"},
        // 0xffffff00 + 0x300 is 0x200 (the real root) when the sum wraps at 32 bits.
        {"file offset past 2^32", changed([](PeImage& i) {
             // With both sizes 0 the real section covers no address, which leaves the added one as
             // the only candidate.
             i.sections[1].virtual_size = i.sections[1].raw_size = 0;
             i.sections.push_back(SectionHeader{0x1000, resources_rva, 0x1000, 0xffffff00, {}});
             i.directories[2].address = 0x2300;
         }),
         "rva 0x2300 outside the sections"},
        {"section address above the rva", changed([](PeImage& i) { i.sections[1].virtual_address = 0x2001; }),
         "rva 0x2000 outside the sections"},
    });
}

TEST(ExeVersion, FirstMatchingSectionInTableOrder) {
    // A second copy of the resources, with another version, at file offset
    // 0x400 under the same address, in a section placed before the real one.
    PeImage image = valid_image();
    // The halves 7, 8 and 9 give version 7.8.9, so the result shows which copy was read.
    Bytes other = test::resource_section(version_tree(test::version_data(0x00070008, 0x00090000)), resources_rva);
    const auto size = static_cast<std::uint32_t>(other.size());
    image.sections.insert(image.sections.begin() + 1,
                          SectionHeader{size, resources_rva, size, 0x400, std::move(other)});
    EXPECT_EQ(outcome(read_exe_version(image.build())), "7.8.9");
    // Only the place in the table changes; each section keeps its own file offset. The order of
    // the headers, not that of the data, must decide.
    std::swap(image.sections[1], image.sections[2]);
    EXPECT_EQ(outcome(read_exe_version(image.build())), "1.2.3");
}

TEST(ExeVersion, ResourceTree) {
    const auto data = [] { return resource_leaf(test::version_data(version_ms, version_ls)); };
    // Builds the two levels below a type entry: one entry with the given name, which leads to a
    // single language.
    const auto name_level = [data](std::uint32_t name) {
        return resource_directory({entry(name, resource_directory({entry(0x409, data())}))});
    };
    // An absent type, id or language means "no version", while an entry of the wrong sort, a leaf
    // where a directory belongs or the reverse, is an error. Ids are compared in full: 0x10010 has
    // 0x10 in its low 16 bits and still is not type 16.
    run_cases({
        {"no version type", with_tree([data] {
             return resource_directory({entry(3, data()), entry(24, data())});
         }),
         "no version"},
        {"empty root", with_tree([] { return resource_directory({}); }), "no version"},
        {"version type is a leaf", with_tree([data] { return resource_directory({entry(16, data())}); }),
         "expected a resource subdirectory"},
        {"version type among others", with_tree([data, name_level] {
             return resource_directory({entry(3, data()), entry(16, name_level(1)), entry(24, data())});
         }),
         "1.2.3"},
        // Named entries carry the high bit: 0x80000010 is never type 16.
        {"named entry only", with_tree([name_level] { return resource_directory({entry(0x80000010, name_level(1))}); }),
         "no version"},
        {"named entry before id 16", with_tree([data, name_level] {
             return resource_directory({entry(0x80000010, data()), entry(16, name_level(1))});
         }),
         "1.2.3"},
        {"id compared as 32 bits",
         with_tree([name_level] { return resource_directory({entry(0x10010, name_level(1))}); }), "no version"},
        // Ids are looked up over named and id entries alike.
        {"id 16 counted as a named entry", with_tree([data, name_level] {
             // The entry with id 16 stands first and the counts are set by hand to one named and
             // one id entry. A search that skipped the named part would miss it.
             ResourceNode root = resource_directory({entry(16, name_level(1)), entry(0x80000020, data())});
             root.named_count = 1;
             root.id_count = 1;
             return root;
         }),
         "1.2.3"},
        {"counts cover only the first entry", with_tree([data, name_level] {
             ResourceNode root = resource_directory({entry(3, data()), entry(16, name_level(1))});
             // The second entry is present in the bytes, but the count ends the search before it.
             root.id_count = 1;
             return root;
         }),
         "no version"},
        {"no id 1 at the name level",
         with_tree([name_level] { return resource_directory({entry(16, name_level(2))}); }), "no version"},
        {"named entry at the name level", with_tree([data] {
             return resource_directory(
                 {entry(16, resource_directory(
                                {entry(0x80000001, data()), entry(1, resource_directory({entry(0x409, data())}))}))});
         }),
         "1.2.3"},
        {"name level entry is a leaf",
         with_tree([data] { return resource_directory({entry(16, resource_directory({entry(1, data())}))}); }),
         "expected a resource subdirectory"},
        {"empty language level", with_tree([] { return languages({}); }), "no version"},
        {"language level is a subdirectory",
         with_tree([data] { return languages({entry(0x409, resource_directory({entry(0, data())}))}); }),
         "unexpected resource subdirectory"},
        {"two languages: the first in the table", with_tree([] {
             // The choice goes by position and not by language: 0x416 stands first and wins over
             // 0x409.
             return languages({entry(0x416, resource_leaf(test::version_data(0x00040005, 0x00060000))),
                               entry(0x409, resource_leaf(test::version_data(version_ms, version_ls)))});
         }),
         "4.5.6"},
        {"subdirectory offset past the file", with_tree([] {
             ResourceEntry version = entry(16, resource_directory({}));
             // The high bit marks a subdirectory, and the rest, 0x7fffffff, is its offset. Its
             // entry count would be at 0x200 + 0x7fffffff + 0xc = 0x8000020b, so the sum must not
             // overflow.
             version.raw_target = 0xffffffff;
             return resource_directory({version});
         }),
         "truncated at 0x8000020b"},
        {"data entry offset past the file", with_tree([data] {
             ResourceEntry language = entry(0x409, data());
             // The high bit is clear here, so this is a data entry at 0x200 + 0x7fffff00 =
             // 0x80000100.
             language.raw_target = 0x7fffff00;
             return languages({language});
         }),
         "truncated at 0x80000100"},
    });
}

TEST(ExeVersion, VersionData) {
    // Replaces the version data as a whole; the section and its data entry are then built to fit
    // it.
    const auto with_data = [](std::function<Bytes()> data) {
        return with_tree([data] { return version_tree(data()); });
    };
    // Changes the data entry but not the data, so that the size or address it states no longer
    // agrees with the bytes.
    const auto with_leaf = [](std::function<void(test::ResourceData&)> change) {
        return with_tree([change] {
            ResourceNode leaf = resource_leaf(test::version_data(version_ms, version_ls));
            change(*leaf.data);
            return languages({entry(0x409, leaf)});
        });
    };
    // The signature is searched for in steps of four bytes: it is found at 0, 0x28 and 0x100, but
    // not at 0x2a. From there the 52 bytes of the structure must lie within the data, so at 0x28 a
    // total of 0x5c is enough and 0x5b is not. The data starts at file offset 0x258, and a size of
    // 0x5d would end at 0x2b5, one byte past the file. With 0xfffffff0 the end would wrap to 0x248
    // in 32 bits and seem to fit.
    run_cases({
        {"data ends at the file's last byte", with_leaf([](auto&) {}), "1.2.3"},
        {"data one byte past the file", with_leaf([](auto& d) { d.size = 0x5d; }), "resource outside the file"},
        {"data size near 2^32", with_leaf([](auto& d) { d.size = 0xfffffff0; }), "resource outside the file"},
        {"data rva in no section", with_leaf([](auto& d) { d.address = 0x7000; }), "rva 0x7000 outside the sections"},
        {"signature at 0x28, exactly 52 bytes", with_data([] { return test::version_data(version_ms, version_ls); }),
         "1.2.3"},
        {"signature at 0x28, 51 bytes",
         with_data([] { return test::version_data(version_ms, version_ls, 0x28, 0x5b); }),
         "version resource without VS_FIXEDFILEINFO"},
        {"signature at 0x28, 48 bytes",
         with_data([] { return test::version_data(version_ms, version_ls, 0x28, 0x58); }),
         "version resource without VS_FIXEDFILEINFO"},
        {"signature at 0x2a", with_data([] { return test::version_data(version_ms, version_ls, 0x2a, 0x80); }),
         "version resource without VS_FIXEDFILEINFO"},
        {"signature at 0", with_data([] { return test::version_data(version_ms, version_ls, 0); }), "1.2.3"},
        {"signature at 0x100", with_data([] { return test::version_data(version_ms, version_ls, 0x100); }), "1.2.3"},
        {"data size 0", with_leaf([](auto& d) { d.size = 0; }), "version resource without VS_FIXEDFILEINFO"},
        // No data bytes at all: its address is the section's end.
        {"empty data at the section's end", with_data([] { return Bytes{}; }), "rva 0x2058 outside the sections"},
        {"two signatures: the first", with_data([] {
             // Made 0x100 bytes long so that there is room for a second block behind the first.
             Bytes data = test::version_data(version_ms, version_ls, 0x28, 0x100);
             Bytes later = test::version_data(0x00090009, 0x00090000, 0x80);
             // Copies only the part from 0x80 on, which leaves the first signature at 0x28
             // untouched.
             std::copy(later.begin() + 0x80, later.end(), data.begin() + 0x80);
             return data;
         }),
         "1.2.3"},
        {"patch from the high half of LS only", with_data([] { return test::version_data(0x00040007, 0x0002ffff); }),
         "4.7.2"},
        {"largest parts", with_data([] { return test::version_data(0xffffffff, 0xffffffff); }), "65535.65535.65535"},
        {"all zero", with_data([] { return test::version_data(0, 0); }), "0.0.0"},
    });
}

TEST(ExeVersion, TrailingBytesChangeNothing) {
    // One base holds a version and the other has no resource directory, so both outcomes are
    // compared. The second pair of parentheses runs the function that changed returns.
    for (const Bytes& base : {valid_bytes(), changed([](PeImage& i) { i.directories[2] = {}; })()}) {
        Bytes longer = base;
        // Bytes behind the last section belong to no section, so the reader must neither fail on
        // them nor find anything in them.
        longer.insert(longer.end(), 0x1000, 0xcc);
        EXPECT_EQ(outcome(read_exe_version(longer)), outcome(read_exe_version(base)));
    }
}

}  // namespace
}  // namespace toravine
