// The per-user deployment on a real Win32 file system: the real flow with
// the Windows file-system operations and trust readers, on paths longer than
// the classic MAX_PATH limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs/acl.h"
#include "payload_fixture.h"
#include "user/portable.h"
#include "temp_path.h"
#include "win/acl_readers.h"
#include "win/fsops.h"
#include "win/handles.h"
#include "win/wide.h"
#include "win/windows_api.h"
#include "fs/winpath.h"

namespace toravine {
namespace {

std::wstring exact(const std::string& path) {
    return L"\\\\?\\" + *win::to_wide(path);
}

std::string read_all(const std::string& path) {
    win::UniqueFile file(
        ::CreateFileW(exact(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return "<" + std::to_string(::GetLastError()) + ">";
    std::string out;
    char chunk[8192];
    DWORD count = 0;
    while (::ReadFile(file.get(), chunk, sizeof chunk, &count, nullptr) && count > 0) out.append(chunk, count);
    return out;
}

TEST(DeployWin, TheLongestManifestPathUnderALongParent) {
    const std::string root = test::unique_temp_path("toravine-deploy");
    const std::string local = winpath::join(root, std::string(120, 'L'));
    ASSERT_TRUE(::CreateDirectoryW(exact(root).c_str(), nullptr)) << ::GetLastError();
    ASSERT_TRUE(::CreateDirectoryW(exact(local).c_str(), nullptr)) << ::GetLastError();

    // 200 bytes, the most a manifest path may have.
    const std::string folder = "data/flutter_assets/" + std::string(100, 'a');
    const std::string longest = folder + "/" + std::string(200 - folder.size() - 1 - 4, 'b') + ".bin";
    ASSERT_EQ(longest.size(), 200u);
    auto files = fixtures::app_files();
    files.push_back({longest, fixtures::noise(3000, 9)});
    const fixtures::PayloadFixture fixture({}, files);

    const win::WinFsOps fs;
    const auto sid = user_sid();
    ASSERT_TRUE(sid.has_value());
    const SecurityReader reader = read_security;
    const FolderTrust trusted = [&](std::string_view path) { return user_folder_trusted(reader, *sid, path); };

    const auto deployed = deploy_portable(fs, local, fixture.payload(), trusted);
    ASSERT_TRUE(deployed.has_value()) << "code " << deployed.error();
    const std::string app = winpath::join(winpath::join(local, "Toravine"), "app");
    EXPECT_EQ(*deployed, winpath::join(app, "0.4.0"));

    std::string longest_native = longest;
    for (char& c : longest_native) c = c == '/' ? '\\' : c;
    const std::string longest_path = winpath::join(*deployed, longest_native);
    EXPECT_GT(longest_path.size(), std::size_t{MAX_PATH});
    EXPECT_EQ(read_all(longest_path), files.back().content);

    // Nothing but the version folder and the launchers' lock file is left
    // in the app folder.
    const auto items = fs.list_folder(app);
    ASSERT_TRUE(items.has_value());
    std::vector<std::string> names;
    for (const FolderItem& item : *items) names.push_back(item.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0.4.0", "deploy.lock"}));

    // The next start reuses the folder after checking every file, and so
    // never looks at the payload, which here would fail its digest.
    EXPECT_TRUE(folder_matches_manifest(fs, *deployed, fixture.manifest()));
    const fixtures::PayloadFixture damaged({.wrong_payload_digest = true}, files);
    const auto reused = deploy_portable(fs, local, damaged.payload(), trusted);
    ASSERT_TRUE(reused.has_value()) << "code " << reused.error();
    EXPECT_EQ(*reused, *deployed);

    EXPECT_EQ(fs.remove_tree(root), std::vector<std::string>{});
    EXPECT_EQ(fs.path_kind(root), PathKind::Missing);
}

}  // namespace
}  // namespace toravine
