// The values an installation writes to its uninstall key.
#include "machine/uninstall_entry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace toravine {
namespace {

// Checks the values computed for an installation's uninstall key: text fields built from the
// folder and the manifest's version, and a size in KiB built from the entry sizes. The tests build
// their manifests here from a list of sizes, naming the entries f0, f1 and so on, since only the
// sizes and the version vary between cases. Entries are compared whole where every field matters
// and by single field elsewhere.
InstallManifest manifest_of(std::vector<std::uint64_t> sizes, Version version = {0, 4, 0}) {
    InstallManifest manifest;
    manifest.version = version;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        manifest.entries.push_back(ManifestEntry{"f" + std::to_string(i), sizes[i], {}});
    }
    return manifest;
}

TEST(UninstallEntry, HoldsTheTenValuesForAFolder) {
    const UninstallEntry entry = uninstall_entry_for("C:\\Program Files\\Toravine", manifest_of({1000, 1000}));
    const UninstallEntry expected{
        .display_name = "Toravine",
        .display_version = "0.4.0",
        .publisher = "Toravine",
        .display_icon = "\"C:\\Program Files\\Toravine\\Toravine.exe\",0",
        .install_location = "C:\\Program Files\\Toravine",
        .uninstall_string = "\"C:\\Program Files\\Toravine\\Toravine.exe\" --uninstall",
        .url_info_about = "https://toravine.pt/",
        .no_modify = 1,
        .no_repair = 1,
        .estimated_size = 2,
    };
    EXPECT_EQ(entry, expected);
}

TEST(UninstallEntry, VersionIsWrittenInDecimalWithoutLeadingZeros) {
    // The last part is 2^32 - 1, which a signed 32-bit conversion would print as -1.
    EXPECT_EQ(uninstall_entry_for("D:\\T", manifest_of({}, {12, 0, 4294967295u})).display_version, "12.0.4294967295");
}

TEST(UninstallEntry, TrailingBackslashesNeverReachAValue) {
    const UninstallEntry plain = uninstall_entry_for("D:\\Apps\\Toravine", manifest_of({1}));
    // One and three trailing backslashes must give the same entry as none; a kept one would put a
    // doubled separator before Toravine.exe in the icon and the uninstall command.
    for (const char* folder : {"D:\\Apps\\Toravine\\", "D:\\Apps\\Toravine\\\\\\"}) {
        const UninstallEntry entry = uninstall_entry_for(folder, manifest_of({1}));
        EXPECT_EQ(entry, plain) << folder;
    }
    // Backslashes elsewhere in the folder stay as they are.
    EXPECT_EQ(uninstall_entry_for("\\\\server\\share\\T\\", manifest_of({})).install_location, "\\\\server\\share\\T");
}

TEST(UninstallEntry, NonAsciiFolderIsKeptByteForByte) {
    const UninstallEntry entry = uninstall_entry_for("C:\\Programas\\Tor\xC3\xA1vine\\", manifest_of({}));
    EXPECT_EQ(entry.install_location, "C:\\Programas\\Tor\xC3\xA1vine");
    EXPECT_EQ(entry.display_icon, "\"C:\\Programas\\Tor\xC3\xA1vine\\Toravine.exe\",0");
}

TEST(EstimatedSize, RoundsUpToWholeKibAndCaps) {
    constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::uint64_t bytes;
        std::uint32_t kib;
    } cases[] = {
        {0, 0},
        {1, 1},
        {1023, 1},
        {1024, 1},
        {1025, 2},
        {43'739'446, 42'715},
        {0xFFFFFFFEull * 1024, 0xFFFFFFFEu},
        {0xFFFFFFFEull * 1024 + 1, 0xFFFFFFFFu},  // rounds up to the cap itself
        {0xFFFFFFFFull * 1024, 0xFFFFFFFFu},
        {0xFFFFFFFFull * 1024 + 1, 0xFFFFFFFFu},
        {max64, 0xFFFFFFFFu},
    };
    // 43'739'446 is 42714 * 1024 + 310, so it rounds up to 42715. For max64, adding 1023 before
    // dividing would wrap and give 0 instead of the cap.
    for (const auto& c : cases) EXPECT_EQ(kib_rounded_up_capped(c.bytes), c.kib) << c.bytes;
}

TEST(EstimatedSize, SumsEveryEntryWithoutWrapping) {
    EXPECT_EQ(estimated_size_kib(manifest_of({})), 0u);
    // The sizes are summed before rounding: 512 + 512 is exactly 1 KiB, while rounding each file
    // alone would give 2.
    EXPECT_EQ(estimated_size_kib(manifest_of({512, 512})), 1u);
    EXPECT_EQ(estimated_size_kib(manifest_of({512, 512, 1})), 2u);
    EXPECT_EQ(estimated_size_kib(manifest_of({0, 0, 0})), 0u);
    // A sum past 2^64 must not wrap round to a small number.
    constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
    // In 64 bits this sum wraps to 2047, which would be reported as 2 KiB.
    EXPECT_EQ(estimated_size_kib(manifest_of({max64, 2048})), 0xFFFFFFFFu);
    EXPECT_EQ(estimated_size_kib(manifest_of({max64 - 1023, max64})), 0xFFFFFFFFu);
    EXPECT_EQ(uninstall_entry_for("C:\\T", manifest_of({1024, 1})).estimated_size, 2u);
}

}  // namespace
}  // namespace toravine
