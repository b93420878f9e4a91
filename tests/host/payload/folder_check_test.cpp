// The check of a folder against a manifest says what it found: a match, the
// first thing that differs, or the first thing that could not be read with
// the system's answer. A file another program holds without read sharing is
// unreadable, never different.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "fake_fsops.h"
#include "payload/folder_match.h"
#include "payload_fixture.h"

namespace toravine {
namespace {

using fakes::FakeFsOps;
using Verdict = FolderCheck::Verdict;

const std::string folder = R"(C:\app\0.4.0)";

// The folder and its manifest are built from the same bytes, so a fresh World matches until a row
// changes the file system. The manifest itself stays as built.
struct World {
    FakeFsOps fs;
    InstallManifest manifest;

    World() {
        for (const auto& [path, bytes] : {std::pair<std::string, std::string>{"a.dll", "library"},
                                          {"data/b.bin", "asset"}, {"data/c.bin", "another asset"}}) {
            manifest.entries.push_back(ManifestEntry{path, bytes.size(), fixtures::digest_of(bytes)});
            std::string windows_path = path;
            // Manifest paths use forward slashes while the fake file system is filled with Windows
            // paths: "data/b.bin" is stored as data\b.bin under the folder.
            std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
            fs.add_file(folder + "\\" + windows_path, bytes);
        }
    }
};

TEST(FolderCheck, SaysWhatDiffersAndWhatCouldNotBeRead) {
    struct Row {
        const char* name;
        std::function<void(World&)> change;
        Verdict verdict;
        // For a match the expected path is empty; otherwise it is the full Windows path of the
        // file or folder at fault, not the manifest's relative one.
        std::string path;
        std::optional<std::uint32_t> error;
    };
    // Some rows capture this by reference, so it has to be declared before the table and outlive
    // it. Its code, 5, is what those rows expect back.
    const Error refused = Error::win32(5, "access denied");
    const Row rows[] = {
        {"as deployed", [](World&) {}, Verdict::Matches, "", std::nullopt},
        {"a file held with read sharing", [](World& w) { w.fs.hold(folder + R"(\a.dll)", {.read = true}); },
         Verdict::Matches, "", std::nullopt},
        {"a file held without read sharing", [](World& w) { w.fs.hold(folder + R"(\data\c.bin)", {}); },
         Verdict::Unreadable, folder + R"(\data\c.bin)", 32},
        {"a file with other bytes",
         [](World& w) {
             // "ASSET" is as long as "asset", five bytes, so the size still agrees and the
             // difference has to be found in the content.
             w.fs.erase(folder + R"(\data\b.bin)");
             w.fs.add_file(folder + R"(\data\b.bin)", "ASSET");
         },
         Verdict::Differs, folder + R"(\data\b.bin)", std::nullopt},
        {"a file that is gone", [](World& w) { w.fs.erase(folder + R"(\a.dll)"); }, Verdict::Differs,
         folder + R"(\a.dll)", std::nullopt},
        {"a file the manifest does not name", [](World& w) { w.fs.add_file(folder + R"(\data\extra)", "x"); },
         Verdict::Differs, folder + R"(\data\extra)", std::nullopt},
        {"a subfolder that cannot be listed", [&](World& w) { w.fs.fail_read(folder + R"(\data)", refused); },
         Verdict::Unreadable, folder + R"(\data)", 5},
        {"the folder itself cannot be examined", [&](World& w) { w.fs.fail_read(folder, refused); },
         Verdict::Unreadable, folder, 5},
        {"no folder at all", [](World& w) { w.fs.erase(folder); }, Verdict::Differs, folder, std::nullopt},
        // The first file in manifest order is named, whichever thread found it.
        {"one file differs and a later one is held",
         [](World& w) {
             // Two faults at once: a.dll comes first in the manifest and c.bin last, so the
             // verdict must be Differs for a.dll, not Unreadable for c.bin.
             w.fs.erase(folder + R"(\a.dll)");
             w.fs.add_file(folder + R"(\a.dll)", "other");
             w.fs.hold(folder + R"(\data\c.bin)", {});
         },
         Verdict::Differs, folder + R"(\a.dll)", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new World per row keeps one row's holds, erasures and failures from reaching the next.
        World w;
        row.change(w);
        const FolderCheck check = check_folder_against_manifest(w.fs, folder, w.manifest);
        EXPECT_EQ(check.verdict, row.verdict) << check.describe();
        EXPECT_EQ(check.path, row.path);
        // Just the numeric code is compared. A check without an error gives nullopt, so a row
        // expecting none also fails if an error is reported.
        EXPECT_EQ(check.error ? std::optional(check.error->code) : std::nullopt, row.error);
        // The yes-or-no form must agree with the detailed one, and an unreadable folder counts as
        // no match there.
        EXPECT_EQ(folder_matches_manifest(w.fs, folder, w.manifest), row.verdict == Verdict::Matches);
    }
}

TEST(FolderCheck, DescribesEachVerdictForTheEventLog) {
    EXPECT_EQ(FolderCheck::differs(R"(C:\x\a.dll)").describe(), R"(C:\x\a.dll differs from the manifest)");
    EXPECT_EQ(FolderCheck::unreadable(R"(C:\x\a.dll)", Error::win32(32, "sharing violation")).describe(),
              R"(C:\x\a.dll could not be read (sharing violation, error 32))");
    // An error made with Error::other prints its message alone, without the ", error N" part that
    // a system error gets.
    EXPECT_EQ(FolderCheck::unreadable(R"(C:\x)", Error::other("no reason")).describe(),
              R"(C:\x could not be read (no reason))");
}

}  // namespace
}  // namespace toravine
