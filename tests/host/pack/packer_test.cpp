/*
 * Packs a small app folder into one executable and checks the result from outside: what is
 * carried, that the bytes are reproducible, and that a refused or failed run leaves no file in the
 * output folder. The fixture writes the folder from a map of path to content, which the round trip
 * then uses as the truth to compare with. That test goes the whole way back, from the executable
 * to the carried payload, its manifest and the inflated stream. The failure tests each disturb one
 * thing, the folder or the process's file-size limit, and then look at the message and the output
 * folder.
 */
#include "packer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "payload/carried_section.h"
#include "payload/manifest.h"
#include "packer_workspace.h"
#include "payload/payload.h"
#include "pe_image_writer.h"
#include "base/sha256.h"

namespace toravine::pack {
namespace {

namespace fs = std::filesystem;
using namespace workspace;

// Mildly compressible bytes, long enough to span many DEFLATE blocks and
// the inflater's 32 KiB window.
std::string sample_bytes(std::size_t size, std::uint32_t seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps by definition, so a seed gives the same bytes on every
        // platform.
        seed = seed * 1664525u + 1013904223u;
        // About one byte in seven is pseudo-random; the others follow a run of 13 letters, a to m,
        // by position. The runs give the compressor matches and the odd bytes keep breaking them.
        s[i] = static_cast<char>((seed >> 24) % 7 == 0 ? seed >> 16 : 'a' + (i % 13));
    }
    return s;
}

class PackerTest : public PackerWorkspace {
protected:
    void SetUp() override {
        PackerWorkspace::SetUp();
        // An ASSERT that fails in the base's SetUp returns from that function only, so without
        // this check the files would be written into a workspace that is not ready.
        if (HasFatalFailure()) return;
        // The required files (Toravine.exe is the launcher), names whose byte order differs from other
        // orders ("B" before "a", "a.b" before "a/b" before "a0"), an empty
        // file and one large enough to cross the reader's buffers.
        files_ = {
            {"toravine_app.exe", "runner\n"},
            {"toravine_engine.dll", sample_bytes(300'000, 1)},
            {"flutter_windows.dll", sample_bytes(70'000, 2)},
            {"data/app.so", "app\n"},
            {"data/icudtl.dat", "icu\n"},
            {"B", "upper case sorts first\n"},
            {"a.b", "dot\n"},
            {"a/b", "slash\n"},
            {"a0", "digit\n"},
            {"empty", ""},
            {"data/flutter_assets/fonts/x.otf", sample_bytes(5'000, 3)},
        };
        for (const auto& [path, content] : files_) write_text(app_ / path, content);
    }

    // Relative path to content for the app folder. The launcher is not in it until a test adds it,
    // and changes a test makes on disk are not followed here.
    std::map<std::string, std::string> files_;  // std::map orders by bytes too
};

TEST_F(PackerTest, RoundTripReproducesEveryFileInByteOrder) {
    const auto summary = pack_app();
    ASSERT_TRUE(summary) << summary.error().message;
    // The 11 files plus the launcher, which is packed from outside the app folder.
    EXPECT_EQ(summary->entries, files_.size() + 1);
    EXPECT_EQ(summary->out_file, out_);
    // Added only after packing, so that the lookup by manifest path below finds the launcher as
    // well.
    files_["Toravine.exe"] = std::string(launcher_bytes_.begin(), launcher_bytes_.end());

    const std::vector<std::uint8_t> exe = read_bytes(out_);
    const auto found = find_carried_payload(exe, ImageLayout::File);
    ASSERT_TRUE(found) << found.error().message;
    // Two layers: the outer result says whether the executable could be read, the inner one
    // whether it carries a payload at all.
    ASSERT_TRUE(found->has_value());
    const CarriedPayload& carried = **found;
    const std::string text(carried.manifest);
    const auto manifest = parse_manifest(text, ManifestLayout::Windows);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, (Version{0, 4, 0}));
    std::vector<std::string> paths;
    for (const auto& e : manifest->entries) paths.push_back(e.path);
    // Byte order puts capitals before small letters, and the full stop (0x2E) before the slash
    // (0x2F) before the digit 0 (0x30), which gives a.b, a/b, a0. Whole paths are compared, not
    // folder by folder.
    const std::vector<std::string> expected_order = {
        "B",
        "Toravine.exe",
        "a.b",
        "a/b",
        "a0",
        "data/app.so",
        "data/flutter_assets/fonts/x.otf",
        "data/icudtl.dat",
        "empty",
        "flutter_windows.dll",
        "toravine_app.exe",
        "toravine_engine.dll",
    };
    EXPECT_EQ(paths, expected_order);
    EXPECT_TRUE(text.starts_with("toravine-install-manifest 1\nversion 0.4.0\n"));

    const std::vector<std::uint8_t> stream(carried.stream.begin(), carried.stream.end());
    EXPECT_TRUE(verify_payload({*manifest, stream, carried.digest}));
    EXPECT_EQ(summary->stream_bytes, stream.size());

    std::uint64_t input_bytes = 0;
    // One reader serves all files. The stream is their bytes end to end with no marks between
    // them, so the manifest's order and sizes alone say where each file starts and ends.
    PayloadReader reader(stream);
    for (const auto& entry : manifest->entries) {
        const std::string& original = files_.at(entry.path);
        EXPECT_EQ(entry.size, original.size()) << entry.path;
        // Hashed from the content the test wrote, not from what was inflated, so a wrong digest
        // and wrong data cannot agree by accident.
        EXPECT_EQ(entry.digest, sha256({reinterpret_cast<const std::uint8_t*>(original.data()), original.size()}))
            << entry.path;
        std::string inflated(original.size(), '\0');
        std::size_t got = 0;
        // A read may return less than asked for, so it is repeated until the file is full. Zero
        // means the stream is over, and the assertion below then stops what would be an endless
        // loop. The empty file skips the loop.
        while (got < inflated.size()) {
            auto n = reader.read({reinterpret_cast<std::uint8_t*>(inflated.data()) + got, inflated.size() - got});
            ASSERT_TRUE(n) << n.error().message;
            ASSERT_GT(*n, 0u) << "stream ended inside " << entry.path;
            got += *n;
        }
        EXPECT_EQ(inflated, original) << entry.path;
        input_bytes += entry.size;
    }
    // One more read after the last file must give nothing. A stream holding surplus data would
    // pass the loop above and be caught only here.
    std::uint8_t extra[16];
    const auto tail = reader.read(extra);
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, 0u);
    EXPECT_TRUE(reader.ended());
    EXPECT_EQ(reader.position(), stream.size()) << "nothing may follow the final block";
    // The launcher's bytes count as input too, since it is one of the manifest's entries.
    EXPECT_EQ(summary->input_bytes, input_bytes);
}

TEST_F(PackerTest, SameFolderGivesByteIdenticalOutput) {
    ASSERT_TRUE(pack_app());
    // Kept in memory because the next run overwrites the same file.
    const std::string first = read_text(out_);

    // Again over the same file, and to others elsewhere, whatever characters
    // their paths hold: the same bytes wherever the executable is written.
    ASSERT_TRUE(pack_app());
    const std::vector<fs::path> others = {root_ / "other" / "Toravine.exe",
                                          root_ / "deeper" / "still" / "Other name.exe",
                                          root_ / "with \"quote\"\\ and\nbreak" / "Toravine.exe"};
    for (const fs::path& other : others) {
        fs::create_directories(other.parent_path());
        ASSERT_TRUE(pack_to(other)) << other;
    }
    EXPECT_EQ(read_text(out_), first);
    for (const fs::path& other : others) EXPECT_EQ(read_text(other), first) << other;
    // The other outputs lie in folders of their own, so this one must hold just the executable
    // after two runs.
    EXPECT_EQ(output_folder_contents(), std::vector<std::string>{"Toravine.exe"}) << "no temporary file stays behind";
}

TEST_F(PackerTest, RefusalsNameThePathAndTheRuleAndWriteNothing) {
    // Each case makes one change to a good folder and lists texts that must all occur in the
    // message. The letter-case cases need a file system that tells case apart: otherwise writing
    // "b" would overwrite "B" and no clash would exist.
    const struct {
        const char* what;
        std::function<void(const fs::path& app)> change;
        std::vector<std::string> message_parts;
    } cases[] = {
        {"file symlink",
         [](const fs::path& app) { fs::create_symlink("../B", app / "data" / "link"); },
         {"data/link", "symbolic link"}},
        {"folder symlink",
         [](const fs::path& app) { fs::create_directory_symlink("data", app / "more"); },
         {"more", "symbolic link"}},
        {"dangling symlink",
         [](const fs::path& app) { fs::create_symlink("nowhere", app / "a" / "gone"); },
         {"a/gone", "symbolic link"}},
        {"fifo",
         [](const fs::path& app) { ASSERT_EQ(::mkfifo((app / "a" / "pipe").c_str(), 0600), 0); },
         {"a/pipe", "FIFO"}},
        {"socket",
         [](const fs::path& app) {
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(s, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             const std::string name = (app / "sock").string();
             // A socket address has a short, fixed space for the path. Strictly less leaves room
             // for the closing NUL, which the zeroed struct supplies.
             ASSERT_LT(name.size(), sizeof addr.sun_path);
             std::copy(name.begin(), name.end(), addr.sun_path);
             // Binding is what creates the socket's entry in the folder, and closing the
             // descriptor does not remove it.
             ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
             ::close(s);
         },
         {"sock", "socket"}},
        {"device name",
         [](const fs::path& app) { write_text(app / "data" / "con.txt", "x"); },
         {"data/con.txt", "not a valid package path"}},
        {"space", [](const fs::path& app) { write_text(app / "a b", "x"); }, {"a b", "not a valid package path"}},
        {"line break in a name",
         [](const fs::path& app) { write_text(app / "x\ny", "x"); },
         {"x\ny", "not a valid package path"}},
        {"reserved name",
         [](const fs::path& app) { write_text(app / "toravine-setup.exe", "x"); },
         {"toravine-setup.exe", "reserved name"}},
        {"case duplicate",
         [](const fs::path& app) { write_text(app / "b", "x"); },
         {"/b", "meets B where letter case is ignored"}},
        {"folders that differ in letter case only",
         [](const fs::path& app) { write_text(app / "Data" / "extra.txt", "x"); },
         {"data/app.so", "meets Data/extra.txt where letter case is ignored"}},
        {"a deeper folder that differs in letter case only",
         [](const fs::path& app) { write_text(app / "data" / "flutter_assets" / "Fonts" / "y.otf", "x"); },
         {"data/flutter_assets/fonts/x.otf", "meets data/flutter_assets/Fonts/y.otf where letter case"}},
        {"a file where another path needs a folder",
         [](const fs::path& app) { write_text(app / "A", "x"); },
         {"a/b", "meets A where letter case is ignored"}},
        {"missing required",
         [](const fs::path& app) { fs::remove(app / "data" / "icudtl.dat"); },
         {"data/icudtl.dat", "required file missing"}},
        {"only folders, so only the launcher",
         [](const fs::path& app) {
             // Folders are not packed as entries, so nothing but the launcher is left and a
             // required file is found missing.
             fs::remove_all(app);
             fs::create_directories(app / "only" / "folders");
         },
         {"toravine_app.exe", "required file missing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework runs these once per test, not per case. Calling them here gives each case
        // a fresh folder and an empty output folder, so one case's change cannot cause the next
        // one's refusal.
        TearDown();
        SetUp();
        c.change(app_);
        const auto packed = pack_app();
        ASSERT_FALSE(packed);
        // Both the path and the rule must be named; a refusal for some other reason fails here.
        for (const auto& part : c.message_parts)
            EXPECT_NE(packed.error().message.find(part), std::string::npos) << packed.error().message;
        EXPECT_TRUE(output_folder_contents().empty()) << "a refusal leaves no output behind";
    }
}

// A write that fails after the checks (here: the file-size limit of this
// process) names the file, and leaves neither the output nor a temporary file.
TEST_F(PackerTest, FailedWriteLeavesNothing) {
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // Only the soft limit is lowered. A process without privileges cannot raise a hard limit
    // again, so lowering that one would last for the rest of the run.
    small.rlim_cur = 4096;  // below the executable
    // Going over the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
    // the write fails with an error that the packer can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is checked only after limit and handler are back: a failing ASSERT returns at
    // once and would leave both changed for later tests.
    const auto packed = pack_app();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(packed);
    // The message names the temporary file, so the failure came while writing and before the
    // output got its final name.
    EXPECT_NE(packed.error().message.find("Toravine.exe.tmp-"), std::string::npos) << packed.error().message;
    EXPECT_TRUE(output_folder_contents().empty());
}

}  // namespace
}  // namespace toravine::pack
