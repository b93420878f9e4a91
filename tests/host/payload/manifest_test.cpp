#include "payload/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "base/ascii.h"

namespace toravine {

// Readable failure output for ManifestError comparisons.
static void PrintTo(const ManifestError& e, std::ostream* out) {
    *out << "{kind " << static_cast<int>(e.kind) << ", line " << e.line << ", name \"" << e.name << "\"}";
}

namespace {

using Kind = ManifestError::Kind;

// Valid magic and version, so a text that starts with it can fail only in what follows. Tests that
// need a faulty header spell out the lines themselves.
constexpr std::string_view header = "toravine-install-manifest 1\nversion 0.4.0\n";
// First byte 0x00, last byte 0xff: shows which end of the text is byte 0.
const std::string digest_hex = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a69ff";

// Kept in byte order, in which capitals come before small letters. Some tests pass this list to
// with_paths without sorting it, and a name out of place would turn their expected results into
// Order errors.
const std::vector<std::string> windows_required = {
    "Toravine.exe", "data/app.so", "data/icudtl.dat", "flutter_windows.dll", "toravine_app.exe", "toravine_engine.dll",
};
// In byte order too, because RequiredFilesInOrder drops names from it and uses the rest as it
// stands.
const std::vector<std::string> linux_required = {
    "Toravine", "data/icudtl.dat", "lib/libapp.so", "lib/libflutter_linux_gtk.so", "lib/libtoravine_engine.so",
};

// Fields are joined by single blanks and closed by LF. The path is not checked here, so tests can
// pass bad ones.
std::string entry_line(std::string_view path, std::uint64_t size = 1) {
    return digest_hex + " " + std::to_string(size) + " " + std::string(path) + "\n";
}

// Adds the lines as given, so each must bring its own LF. That lets a test put in an empty line or
// one that is no entry.
std::string with_lines(const std::vector<std::string>& lines) {
    std::string text(header);
    for (const auto& line : lines) text += line;
    return text;
}

// The header, then one entry per path (size 1), the paths as given.
std::string with_paths(const std::vector<std::string>& paths) {
    std::string text(header);
    for (const auto& path : paths) text += entry_line(path);
    return text;
}

// The layout's required files plus the extra paths, sorted.
std::string complete(ManifestLayout layout, std::vector<std::string> extra = {}) {
    // The sort puts the extras where the ascending order needs them: "docs/toravine-setup.exe"
    // lands between "data/icudtl.dat" and "flutter_windows.dll".
    const auto& required = layout == ManifestLayout::Windows ? windows_required : linux_required;
    extra.insert(extra.end(), required.begin(), required.end());
    std::sort(extra.begin(), extra.end());
    return with_paths(extra);
}

// PrintToString finds PrintTo through the namespace of its argument, which is why PrintTo stands
// outside the unnamed namespace.
std::string shown(const ManifestError& e) {
    return ::testing::PrintToString(e);
}

// One text that must be rejected and the error it must give. The layout comes last so that the
// Windows cases can leave it out.
struct ErrorCase {
    const char* what;
    std::string text;
    ManifestError error;
    ManifestLayout layout = ManifestLayout::Windows;
};

// Compares complete errors, so the right kind with a wrong line or name still fails the case.
void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        const auto parsed = parse_manifest(c.text, c.layout);
        // A parsed text has no error to read, so the case is recorded as failed and the loop goes
        // on with the next one.
        if (parsed) {
            ADD_FAILURE() << c.what << ": parsed";
            continue;
        }
        EXPECT_EQ(parsed.error(), c.error) << c.what << ": got " << shown(parsed.error());
    }
}

TEST(ManifestParse, ReadsAValidText) {
    // Written out by hand so that each entry has a different size. Size 0 is allowed, and so are
    // leading zeros: "00012" must read as 12.
    const std::string text = with_lines({
        entry_line("Toravine.exe", 613888),
        entry_line("data/app.so", 0),
        entry_line("data/icudtl.dat", 3),
        digest_hex + " 00012 flutter_windows.dll\n",
        entry_line("toravine_app.exe", 5),
        entry_line("toravine_engine.dll", 6),
    });
    const auto parsed = parse_manifest(text, ManifestLayout::Windows);
    ASSERT_TRUE(parsed) << shown(parsed.error());
    EXPECT_EQ(parsed->version, (Version{0, 4, 0}));
    // Stops the test on a wrong count, since the index accesses below need six entries.
    ASSERT_EQ(parsed->entries.size(), 6u);
    EXPECT_EQ(parsed->entries[0].path, "Toravine.exe");
    EXPECT_EQ(parsed->entries[0].size, 613888u);
    EXPECT_EQ(parsed->entries[1].size, 0u);
    EXPECT_EQ(parsed->entries[3].path, "flutter_windows.dll");
    EXPECT_EQ(parsed->entries[3].size, 12u);
    EXPECT_EQ(parsed->entries[5].path, "toravine_engine.dll");
    // Digits are read in pairs from the left: "00" gives byte 0 and the closing "ff" gives byte
    // 31.
    const Digest expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                             0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                             0xcd, 0xef, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0xff};
    for (const auto& entry : parsed->entries) EXPECT_EQ(entry.digest, expected) << entry.path;

    EXPECT_TRUE(parse_manifest(complete(ManifestLayout::Linux), ManifestLayout::Linux));
}

TEST(ManifestParse, FramingMagicAndVersion) {
    const std::string valid = complete(ManifestLayout::Windows);
    std::string crlf;
    for (char c : valid) crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
    std::string cr_in_path = valid;
    cr_in_path.insert(cr_in_path.size() - 2, "\r");
    const auto version = [](std::string line) { return "toravine-install-manifest 1\n" + line + "\n"; };
    const ManifestError framing{Kind::Framing, 0, {}};
    const ManifestError magic{Kind::Magic, 0, {}};
    const ManifestError bad_version{Kind::Version, 0, {}};
    expect_errors({
        {"empty", "", framing},
        {"no final LF", valid.substr(0, valid.size() - 1), framing},
        {"CR LF", crlf, framing},
        {"one CR", cr_in_path, framing},
        {"doubled final LF", valid + "\n", framing},
        {"lone LF", "\n", magic},
        {"CR beats magic", "x\r\n", framing},
        {"magic 2", "toravine-install-manifest 2\nversion 0.4.0\n", magic},
        {"magic trailing blank", "toravine-install-manifest 1 \nversion 0.4.0\n", magic},
        {"magic upper case", "Toravine-install-manifest 1\nversion 0.4.0\n", magic},
        {"magic only", "toravine-install-manifest 1\n", bad_version},
        {"two parts", version("version 0.4"), bad_version},
        {"four parts", version("version 0.4.0.1"), bad_version},
        {"trailing dot", version("version 0.4.0."), bad_version},
        {"empty part", version("version 0..4"), bad_version},
        {"v prefix", version("version v0.4.0"), bad_version},
        {"capital V", version("Version 0.4.0"), bad_version},
        {"two blanks", version("version  0.4.0"), bad_version},
        {"sign", version("version +1.0.0"), bad_version},
        {"negative", version("version 0.4.-1"), bad_version},
        {"blank after", version("version 0.4.0 "), bad_version},
        {"33 bits", version("version 4294967296.0.0"), bad_version},
        {"33 bits last", version("version 0.0.4294967296"), bad_version},
        {"no numbers", version("version "), bad_version},
        {"empty line 2", version(""), bad_version},
        {"empty line beats entries", with_lines({"\n", "garbage\n"}), framing},
    });
}

TEST(ManifestParse, EntryLines) {
    const std::string upper = "00112233445566778899AABBCCDDEEFF0123456789abcdef0f1e2d3c4b5a69ff";
    const auto line4 = [](std::string bad) { return with_lines({entry_line("A"), bad + "\n"}); };
    const auto entry = [](std::size_t line) { return ManifestError{Kind::Entry, line, {}}; };
    expect_errors({
        {"upper-case hex", line4(upper + " 1 B"), entry(4)},
        {"63 digits", line4(digest_hex.substr(1) + " 1 B"), entry(4)},
        {"65 digits", line4(digest_hex + "0 1 B"), entry(4)},
        {"not hex", line4("g" + digest_hex.substr(1) + " 1 B"), entry(4)},
        {"plus sign", line4(digest_hex + " +12 B"), entry(4)},
        {"empty size", line4(digest_hex + "  B"), entry(4)},
        {"size 2^64", line4(digest_hex + " 18446744073709551616 B"), entry(4)},
        {"hex size", line4(digest_hex + " 0x1 B"), entry(4)},
        {"two fields", line4(digest_hex + " 1"), entry(4)},
        {"one field", line4(digest_hex), entry(4)},
        {"tab separator", line4(digest_hex + "\t1 B"), entry(4)},
        {"blank before digest", line4(" " + digest_hex + " 1 B"), entry(4)},
        {"entry beats a later empty line", with_lines({"junk\n", "\n"}), entry(3)},
        {"empty line after an entry", with_lines({entry_line("A"), "\n"}), ManifestError{Kind::Framing, 0, {}}},
    });
    // 2^64 - 1 is a size (then too large for the total, which is a later check).
    expect_errors({{"size 2^64-1", with_lines({digest_hex + " 18446744073709551615 A\n"}),
                    ManifestError{Kind::TotalSize, 0, {}}}});
}

TEST(ManifestParse, PathErrorsCarryTheLine) {
    // The path is what follows the second blank, so "a b" and the empty path reach the path rules
    // and give Path, not Entry. Device names are refused in any case and at any depth, also with
    // an ending, as in "data/Con.json".
    const char* bad_paths[] = {
        "a/./b", "a/../b",        "/a", "a/", "a//b", "a\\b", "C:/x",        "dir./x",        "a b",
        "nul",   "data/Con.json", ".",  "..", "a.",   "a:b",  "caf\xC3\xA9", "x/lpt1.tar.gz", "",
    };
    for (const char* path : bad_paths) {
        expect_errors({{path, with_paths({"A", path}), ManifestError{Kind::Path, 4, {}}}});
    }
    // The path check comes before the order check.
    expect_errors({{"bad and out of order", with_paths({"b", "a/"}), ManifestError{Kind::Path, 4, {}}}});
}

TEST(PathsMeetIgnoringCase, AtAnyDepthAndFileAgainstFolder) {
    // Paths are compared part by part, not as plain strings. "Data/a" and "data/b" meet because
    // their first parts differ only in case, while "data/a" and "data/b" merely share a folder.
    // "a" and "a/b" meet even in equal letters, since "a" cannot be both a file and a folder.
    const struct {
        const char* a;
        const char* b;
        bool meet;
    } cases[] = {
        {"README.md", "Readme.md", true},
        {"Data/a", "data/b", true},
        {"x/Data/a", "x/data/b", true},
        {"a", "A/b", true},
        {"a", "a/b", true},
        {"data/a", "data/b", false},
        {"a/b", "a/c/d", false},
        {"ab", "a/b", false},
        {"a.b", "A/b", false},
    };
    // The answer must not depend on which path comes first, so each pair is also tried the other
    // way round.
    for (const auto& c : cases) {
        EXPECT_EQ(paths_meet_ignoring_case(c.a, c.b), c.meet) << c.a << " " << c.b;
        EXPECT_EQ(paths_meet_ignoring_case(c.b, c.a), c.meet) << c.b << " " << c.a;
    }
}

TEST(ManifestParse, OrderAndCaseDuplicates) {
    const auto at = [](Kind kind, std::size_t line) { return ManifestError{kind, line, {}}; };
    // Order is strict and by byte: "/" (0x2f) comes before "0" (0x30), and "B" (0x42) before "a"
    // (0x61). An exact repeat is therefore an Order error, not a CaseDuplicate. "A/x", "B", "a/x"
    // are in order and the clash is two lines back, so comparing neighbours alone would miss it.
    expect_errors({
        {"descending", with_paths({"b", "a"}), at(Kind::Order, 4)},
        {"same twice", with_paths({"a", "b", "b"}), at(Kind::Order, 5)},
        {"prefix after longer", with_paths({"ab", "a"}), at(Kind::Order, 4)},
        {"slash sorts before digits", with_paths({"a0", "a/b"}), at(Kind::Order, 4)},
        {"lower before upper", with_paths({"a", "B"}), at(Kind::Order, 4)},
        {"adjacent case duplicate", with_paths({"README.md", "Readme.md"}), at(Kind::CaseDuplicate, 4)},
        {"distant case duplicate", with_paths({"A/x", "B", "a/x"}), at(Kind::CaseDuplicate, 5)},
        {"folders in other letters", with_paths({"Data/a", "data/b"}), at(Kind::CaseDuplicate, 4)},
        {"deeper folders in other letters", with_paths({"d/X/a", "d/c", "d/x/b"}), at(Kind::CaseDuplicate, 5)},
        {"a file where a folder is needed", with_paths({"A", "a/b"}), at(Kind::CaseDuplicate, 4)},
        {"a folder where a file is needed", with_paths({"A/b", "a"}), at(Kind::CaseDuplicate, 4)},
        {"the same file name as a folder", with_paths({"a", "a/b"}), at(Kind::CaseDuplicate, 4)},
        {"order beats reserved", with_paths({"z", "engine/x"}), at(Kind::Order, 4)},
    });
    // "bin/SHA256SUMS" is reserved on Linux, but its case twin came first.
    expect_errors({{"duplicate beats reserved", with_paths({"BIN/sha256sums", "bin/SHA256SUMS"}),
                    at(Kind::CaseDuplicate, 4), ManifestLayout::Linux}});
}

TEST(ManifestParse, ReservedNamesPerLayout) {
    // Case does not matter for the names reserved on Windows. On Linux it is ignored for the
    // "engine" and "server" folders and the ".exe" and ".dll" endings, but other names must match
    // exactly: "toravine-server" is reserved, "Toravine-server" is not. "engine" alone is free,
    // because the rule covers what lies under that folder.
    const struct {
        std::string path;
        bool windows_reserved;
        bool linux_reserved;
    } cases[] = {
        {"engine/x.dll", true, true},
        {"Engine/x", true, true},
        {"server/a", true, true},
        {"SERVER/a/b", true, true},
        {"serverx/a", false, false},
        {"engine", false, false},
        {"TORAVINE-UNINSTALL.EXE", true, true},  // on Linux by its .exe ending
        {"toravine-setup.exe", true, true},
        {"Sha256Sums.txt", true, false},
        {"docs/toravine-setup.exe", false, true},
        {"docs/sha256sums.txt", false, false},
        {"bin/SHA256SUMS", false, true},
        {"bin/sha256sums", false, false},
        {"toravine", false, true},
        {"x/rd-cli", false, true},
        {"toravine-server", false, true},
        {"Toravine-server", false, false},
        {"lib/a.dll", false, true},
        {"lib/A.DLL", false, true},
        {"a.exe.txt", false, false},
    };
    for (const auto& c : cases) {
        const std::string text = with_paths({c.path});
        for (const auto layout : {ManifestLayout::Windows, ManifestLayout::Linux}) {
            const bool reserved = layout == ManifestLayout::Windows ? c.windows_reserved : c.linux_reserved;
            const auto parsed = parse_manifest(text, layout);
            ASSERT_FALSE(parsed) << c.path;  // never complete
            // One entry cannot supply the required files, so a path that is not reserved gets as
            // far as the MissingRequired check. The kind of error thus tells the two groups apart.
            const Kind expected = reserved ? Kind::Reserved : Kind::MissingRequired;
            EXPECT_EQ(parsed.error().kind, expected) << c.path << " layout " << static_cast<int>(layout);
            // MissingRequired concerns the whole text and has no line, so the line is checked for
            // Reserved only.
            if (reserved) {
                EXPECT_EQ(parsed.error().line, 3u) << c.path;
            }
        }
    }
    // A non-reserved name is accepted in a complete manifest.
    EXPECT_TRUE(
        parse_manifest(complete(ManifestLayout::Windows, {"docs/toravine-setup.exe"}), ManifestLayout::Windows));
    EXPECT_TRUE(parse_manifest(complete(ManifestLayout::Linux, {"bin/sha256sums"}), ManifestLayout::Linux));
}

TEST(ManifestParse, RequiredFilesInOrder) {
    // Works on a copy and keeps the order of what is left, so a sorted list stays sorted.
    const auto without = [](std::vector<std::string> paths, const std::vector<std::string>& drop) {
        std::erase_if(paths, [&](const std::string& p) { return std::ranges::find(drop, p) != drop.end(); });
        return paths;
    };
    // This error gives a name and no line, as the fault lies in what the text lacks.
    const auto missing = [](std::string name) { return ManifestError{Kind::MissingRequired, 0, std::move(name)}; };
    // The small "t" moves the launcher behind "flutter_windows.dll", so the list is sorted again.
    // Otherwise the parser would report Order and not the missing file.
    std::vector<std::string> wrong_case = without(windows_required, {"Toravine.exe"});
    wrong_case.push_back("toravine.exe");
    std::sort(wrong_case.begin(), wrong_case.end());
    // If several files are absent, the parser names the first in its own checking sequence: with
    // "data/app.so" and "toravine_app.exe" both gone it names the latter, although that sorts
    // later. A header without entries is an EntryCount error.
    expect_errors({
        {"no icudtl", with_paths(without(windows_required, {"data/icudtl.dat"})), missing("data/icudtl.dat")},
        {"first missing wins", with_paths(without(windows_required, {"data/app.so", "Toravine.exe"})),
         missing("Toravine.exe")},
        {"checking order, not sort order", with_paths(without(windows_required, {"data/app.so", "toravine_app.exe"})),
         missing("toravine_app.exe")},
        {"case-sensitive", with_paths(wrong_case), missing("Toravine.exe")},
        {"linux launcher", with_paths(without(linux_required, {"Toravine"})), missing("Toravine"),
         ManifestLayout::Linux},
        {"linux engine", with_paths(without(linux_required, {"lib/libtoravine_engine.so", "lib/libapp.so"})),
         missing("lib/libtoravine_engine.so"), ManifestLayout::Linux},
        {"header only", std::string(header), ManifestError{Kind::EntryCount, 0, {}}},
    });
}

// Paths "e/0000" ... sort between the data/ and flutter_ required files.
std::vector<std::string> numbered_paths(std::size_t count, char folder = 'e') {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) {
        std::string number = std::to_string(i);
        // Padding to four digits makes byte order follow number order: 7 becomes "e/0007". A
        // five-digit number would make 4 - number.size() wrap to a huge length, so the count must
        // not pass 10000. The braces make a two-character string; with parentheses the letter's
        // code would be a repeat count.
        paths.push_back(std::string{folder, '/'} + std::string(4 - number.size(), '0') + number);
    }
    return paths;
}

TEST(ManifestParse, EntryCountLimit) {
    // The required files count towards the limit: 4096 - 6 leaves room for 4090 extras.
    const std::size_t spare = max_manifest_entries - windows_required.size();
    const auto at_limit =
        parse_manifest(complete(ManifestLayout::Windows, numbered_paths(spare)), ManifestLayout::Windows);
    ASSERT_TRUE(at_limit) << shown(at_limit.error());
    EXPECT_EQ(at_limit->entries.size(), 4096u);

    const ManifestError count{Kind::EntryCount, 0, {}};
    expect_errors({{"4097 entries", complete(ManifestLayout::Windows, numbered_paths(spare + 1)), count}});

    // The 4097th line still gets its own checks first.
    const std::string base = with_paths(numbered_paths(4096, 'E'));
    expect_errors({
        {"4097th out of order", base + entry_line("B"), ManifestError{Kind::Order, 4099, {}}},
        {"4097th case duplicate", base + entry_line("e/0000"), ManifestError{Kind::CaseDuplicate, 4099, {}}},
        {"4097th reserved", base + entry_line("engine/x"), ManifestError{Kind::Reserved, 4099, {}}},
        {"4097th bad path", base + entry_line("f/"), ManifestError{Kind::Path, 4099, {}}},
        {"4097th too large", base + entry_line("f", 1ULL << 40), count},
    });
}

TEST(ManifestParse, TotalSizeLimit) {
    // Gives sizes to two files and 0 to the rest, so the total is first + second.
    const auto text = [](std::uint64_t first, std::uint64_t second) {
        std::vector<std::string> lines;
        for (const auto& path : windows_required) {
            const std::uint64_t size = path == "Toravine.exe" ? first : path == "data/app.so" ? second : 0;
            lines.push_back(entry_line(path, size));
        }
        return with_lines(lines);
    };
    // 2^30 + 2^30 is 2^31, the largest total allowed. The next check reaches the same total with a
    // single file.
    const auto exact = parse_manifest(text(1ULL << 30, 1ULL << 30), ManifestLayout::Windows);
    ASSERT_TRUE(exact) << shown(exact.error());
    EXPECT_TRUE(parse_manifest(text(1ULL << 31, 0), ManifestLayout::Windows));

    const ManifestError total{Kind::TotalSize, 0, {}};
    expect_errors({
        {"2^31 + 1", text(1ULL << 30, (1ULL << 30) + 1), total},
        {"2^31 + 1 in one", text((1ULL << 31) + 1, 0), total},
        // 1 + (2^64 - 1) wraps to 0 in 64 bits.
        {"wrapping sum", text(1, 18446744073709551615ULL), total},
    });
}

TEST(ManifestPath, Rules) {
    // 96 + 1 + 103 = 200 bytes, with the slash counted.
    const std::string p200 = std::string(96, 'a') + "/" + std::string(103, 'b');
    ASSERT_EQ(p200.size(), 200u);
    EXPECT_TRUE(is_valid_manifest_path(p200));
    EXPECT_FALSE(is_valid_manifest_path(p200 + "c"));
    // A single part may use the full length, so there is no shorter limit per part.
    EXPECT_TRUE(is_valid_manifest_path(std::string(200, 'x')));
    EXPECT_FALSE(is_valid_manifest_path(std::string(201, 'x')));

    // The 200-byte limit holds inside a manifest too.
    expect_errors({{"201 bytes", with_paths({p200 + "c"}), ManifestError{Kind::Path, 3, {}}}});

    // Near misses of the device rule: COM0 and LPT10 lie outside the digits 1 to 9, "com" has no
    // digit, "xcon" and "conx.txt" only contain a device name, and in "a.con" it stands after the
    // dot. A leading dot is allowed.
    for (const char* good : {"a", "A-Z_a.z+0", "data/flutter_assets/NOTICES.Z", ".config", "a/.b", "COM0", "xcon",
                             "a.con", "LPT10", "conx.txt", "com", "Toravine.exe"}) {
        EXPECT_TRUE(is_valid_manifest_path(good)) << good;
    }
    // No device names here. These fail on a character that is not permitted, an empty part or a
    // part that ends in a dot.
    for (const char* bad : {"", "a b", "a\tb", "a,b", "a~b", "a@b", "x/", "x/.", "x/..", "a..", "a\xFF"}) {
        EXPECT_FALSE(is_valid_manifest_path(bad)) << bad;
    }
}

TEST(ManifestPath, DeviceNamesByStemAtAnyDepth) {
    std::vector<std::string> devices = {"CON", "PRN", "AUX", "NUL"};
    // Two names for each digit from 1 to 9, besides the four fixed ones: 4 + 2 * 9 = 22.
    for (char digit = '1'; digit <= '9'; ++digit) {
        devices.push_back(std::string("COM") + digit);
        devices.push_back(std::string("LPT") + digit);
    }
    ASSERT_EQ(devices.size(), 22u);
    for (const auto& device : devices) {
        const std::string lower = ascii_lower(device);
        const std::string mixed = lower.substr(0, 1) + device.substr(1);
        // The name counts up to the first dot, so "a/b/con.tar.gz" is refused, and it counts for
        // folders as well, as in "CON/x". The mixed form of "CON" is "cON".
        for (const std::string& path : {device, lower, mixed + ".txt", "a/b/" + lower + ".tar.gz", device + "/x"}) {
            EXPECT_FALSE(is_valid_manifest_path(path)) << path;
        }
        EXPECT_TRUE(is_valid_manifest_path("a/" + device + "x")) << device;
        EXPECT_TRUE(is_valid_manifest_path("x." + device)) << device;
    }
}

TEST(ManifestVersion, FormsAndText) {
    // Leading zeros add nothing, however many there are. 4294967295 is the largest part; a larger
    // number must give no version instead of wrapping to a small one.
    const struct {
        std::string text;
        std::optional<Version> version;
    } cases[] = {
        {"0.4.0", Version{0, 4, 0}},
        {"00.004.0", Version{0, 4, 0}},
        {"4294967295.1.2", Version{4294967295u, 1, 2}},
        {"0000000000000000000001.2.3", Version{1, 2, 3}},
        {"4294967296.0.0", std::nullopt},
        {"99999999999999999999.0.0", std::nullopt},
        {"0.4", std::nullopt},
        {"0.4.0.1", std::nullopt},
        {"0.4.0.", std::nullopt},
        {".4.0", std::nullopt},
        {"0.4.", std::nullopt},
        {"1.2.a", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version_numbers(c.text), c.version) << c.text;
    }
    EXPECT_EQ((Version{0, 4, 0}).text(), "0.4.0");
    EXPECT_EQ((Version{4294967295u, 10, 7}).text(), "4294967295.10.7");

    // Cuts the standard header off a complete text and puts one with zeros in the version before
    // the entries. The parsed numbers must print without those zeros.
    const std::string text =
        "toravine-install-manifest 1\nversion 00.004.0\n" + complete(ManifestLayout::Windows).substr(header.size());
    const auto parsed = parse_manifest(text, ManifestLayout::Windows);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version.text(), "0.4.0");
    EXPECT_LT((Version{0, 4, 9}), (Version{0, 5, 0}));
    EXPECT_LT((Version{0, 9, 9}), (Version{1, 0, 0}));
}

}  // namespace
}  // namespace toravine
