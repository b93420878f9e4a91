/*
 * Packs a small application folder into real files below a temporary root, then reads the
 * manifest, stream, digest and assembly back from disk. SetUp writes the input from files_, which
 * also serves as the expected content; a test then alters the folder or the output path and runs
 * pack. The round trip decodes the stream through PayloadReader, while the last test looks at the
 * bytes in an assembled object. Tests of refused and failed runs use leftovers to show what stayed
 * on disk.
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
#include <sstream>
#include <string>
#include <vector>

#include "manifest.h"
#include "payload.h"
#include "sha256.h"

namespace toravine::pack {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing output shows up as a content
// mismatch and not as an exception.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    const std::string text = read_text(path);
    return {text.begin(), text.end()};
}

void write_text(const fs::path& path, const std::string& content) {
    // An output stream does not create folders, so the parents are made first. This also lets
    // callers name nested paths such as data/app.so directly.
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // pack reads it. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << content;
}

// Mildly compressible bytes, long enough to span many DEFLATE blocks and
// the inflater's 32 KiB window.
std::string sample_bytes(std::size_t size, std::uint32_t seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps at 2^32, so a given seed yields the same bytes on each run.
        seed = seed * 1664525u + 1013904223u;
        // The top byte is divisible by 7 for 37 of its 256 values. About one position in seven
        // therefore gets a pseudo-random byte, and the others follow the repeating letters a to m.
        s[i] = static_cast<char>((seed >> 24) % 7 == 0 ? seed >> 16 : 'a' + (i % 13));
    }
    return s;
}

class PackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "packer-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the
        // pattern holds the real folder name only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        app_ = root_ / "app";
        out_ = root_ / "out";
        // The required files, names whose byte order differs from other
        // orders ("B" before "a", "a.b" before "a/b" before "a0"), an empty
        // file and one large enough to cross the reader's buffers.
        files_ = {
            {"Toravine.exe", "payload-less launcher\n"},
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
        // Only the app folder is filled; out_ does not exist yet, so pack has to create it.
        for (const auto& [path, content] : files_) write_text(app_ / path, content);
    }

    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    Result<PackSummary> pack_app(std::string version = "0.4.0") { return pack({version, app_, out_}); }

    // Everything below root_ except the app folder: what a refused run left.
    std::vector<std::string> leftovers() const {
        // Lists only the direct children of root_, in no particular order; a caller expecting
        // several names has to sort them.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root_))
            if (e.path() != app_) names.push_back(e.path().filename().string());
        return names;
    }

    fs::path root_, app_, out_;
    std::map<std::string, std::string> files_;  // std::map orders by bytes too
};

TEST_F(PackerTest, RoundTripReproducesEveryFileInByteOrder) {
    const auto summary = pack_app();
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->entries, files_.size());
    EXPECT_EQ(summary->out_dir, out_);

    const std::string text = read_text(out_ / "manifest.txt");
    const auto manifest = parse_manifest(text, ManifestLayout::Windows);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, (Version{0, 4, 0}));
    std::vector<std::string> paths;
    for (const auto& e : manifest->entries) paths.push_back(e.path);
    // Bytes decide the order: "." is 0x2E, "/" is 0x2F and "0" is 0x30, so a.b, a/b and a0 follow
    // each other, and upper case comes before lower case.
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
    // Compares the raw header text as well, since a parsed manifest would not show its exact
    // spelling.
    EXPECT_TRUE(text.starts_with("toravine-install-manifest 1\nversion 0.4.0\n"));

    const std::vector<std::uint8_t> stream = read_bytes(out_ / "stream.deflate");
    const std::vector<std::uint8_t> digest_bytes = read_bytes(out_ / "digest.bin");
    // Must hold before the copy below, which would run past the end of the digest if the file were
    // longer.
    ASSERT_EQ(digest_bytes.size(), 32u);
    Digest digest{};
    std::copy(digest_bytes.begin(), digest_bytes.end(), digest.begin());
    EXPECT_TRUE(verify_payload({*manifest, stream, digest}));
    EXPECT_EQ(summary->stream_bytes, stream.size());

    std::uint64_t input_bytes = 0;
    // One reader serves all entries. The files lie in the stream without separators, so the
    // manifest's order and sizes alone tell where each one begins, and a wrong size would shift
    // the files after it.
    PayloadReader reader(stream);
    for (const auto& entry : manifest->entries) {
        const std::string& original = files_.at(entry.path);
        EXPECT_EQ(entry.size, original.size()) << entry.path;
        EXPECT_EQ(entry.digest, sha256({reinterpret_cast<const std::uint8_t*>(original.data()), original.size()}))
            << entry.path;
        std::string inflated(original.size(), '\0');
        std::size_t got = 0;
        // A read may return fewer bytes than asked for, so it repeats until the entry is full. The
        // check for zero bytes stops the loop from running forever on a stream that ends early. An
        // empty entry reads nothing.
        while (got < inflated.size()) {
            auto n = reader.read({reinterpret_cast<std::uint8_t*>(inflated.data()) + got, inflated.size() - got});
            ASSERT_TRUE(n) << n.error().message;
            ASSERT_GT(*n, 0u) << "stream ended inside " << entry.path;
            got += *n;
        }
        EXPECT_EQ(inflated, original) << entry.path;
        input_bytes += entry.size;
    }
    // After the last entry a further read must succeed with zero bytes; data here would belong to
    // no entry.
    std::uint8_t extra[16];
    const auto tail = reader.read(extra);
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, 0u);
    EXPECT_TRUE(reader.ended());
    EXPECT_EQ(reader.position(), stream.size()) << "nothing may follow the final block";
    EXPECT_EQ(summary->input_bytes, input_bytes);
}

TEST_F(PackerTest, SameFolderGivesByteIdenticalOutput) {
    ASSERT_TRUE(pack_app());
    // The first outputs are kept in memory because the next run overwrites them on disk.
    std::map<std::string, std::string> first;
    for (const char* name : {"manifest.txt", "stream.deflate", "digest.bin", "payload.S"})
        first[name] = read_text(out_ / name);

    // Again into the same folder (replacing the outputs), and into others
    // elsewhere, whatever characters their paths hold: every file, the
    // assembly included, is the same wherever it is written.
    ASSERT_TRUE(pack_app());
    // The second path has parents that do not exist yet, and the third holds characters that would
    // need escaping if the path were written into the assembly.
    const std::vector<fs::path> others = {root_ / "other", root_ / "deeper" / "still" / "other",
                                          root_ / "with \"quote\"\\ and\nbreak"};
    for (const fs::path& other : others) ASSERT_TRUE(pack({"0.4.0", app_, other})) << other;
    for (const auto& [name, content] : first) {
        EXPECT_EQ(read_text(out_ / name), content) << name;
        for (const fs::path& other : others) EXPECT_EQ(read_text(other / name), content) << other / name;
    }
    // The nested path shows up only as its top folder, "deeper", because subfolders are not
    // listed.
    std::vector<std::string> names = leftovers();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"deeper", "other", "out", "with \"quote\"\\ and\nbreak"}))
        << "no temporary folder stays behind";
}

TEST_F(PackerTest, RefusalsNameThePathAndTheRuleAndWriteNothing) {
    // Each row spoils a fresh app folder in one way and lists text that the error must contain.
    // The case-duplicate row relies on a file system that keeps b and B apart, and it looks for
    // "/b" because a lone "b" could match almost any message.
    const struct {
        const char* what;
        std::function<void(const fs::path& app)> change;
        std::string version = "0.4.0";
        std::vector<std::string> message_parts;
    } cases[] = {
        {"file symlink",
         [](const fs::path& app) { fs::create_symlink("../B", app / "data" / "link"); },
         "0.4.0",
         {"data/link", "symbolic link"}},
        {"folder symlink",
         [](const fs::path& app) { fs::create_directory_symlink("data", app / "more"); },
         "0.4.0",
         {"more", "symbolic link"}},
        {"dangling symlink",
         [](const fs::path& app) { fs::create_symlink("nowhere", app / "a" / "gone"); },
         "0.4.0",
         {"a/gone", "symbolic link"}},
        {"fifo",
         [](const fs::path& app) { ASSERT_EQ(::mkfifo((app / "a" / "pipe").c_str(), 0600), 0); },
         "0.4.0",
         {"a/pipe", "FIFO"}},
        {"socket",
         [](const fs::path& app) {
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(s, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             const std::string name = (app / "sock").string();
             // sun_path is a short fixed array. The name must be strictly shorter, so that the
             // zeroed rest of the array ends it.
             ASSERT_LT(name.size(), sizeof addr.sun_path);
             std::copy(name.begin(), name.end(), addr.sun_path);
             // Binding creates the socket file in the app folder, and it remains there after the
             // descriptor is closed.
             ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
             ::close(s);
         },
         "0.4.0",
         {"sock", "socket"}},
        {"device name",
         [](const fs::path& app) { write_text(app / "data" / "con.txt", "x"); },
         "0.4.0",
         {"data/con.txt", "not a valid package path"}},
        {"space",
         [](const fs::path& app) { write_text(app / "a b", "x"); },
         "0.4.0",
         {"a b", "not a valid package path"}},
        {"line break in a name",
         [](const fs::path& app) { write_text(app / "x\ny", "x"); },
         "0.4.0",
         {"x\ny", "not a valid package path"}},
        {"reserved name",
         [](const fs::path& app) { write_text(app / "toravine-setup.exe", "x"); },
         "0.4.0",
         {"toravine-setup.exe", "reserved name"}},
        {"case duplicate",
         [](const fs::path& app) { write_text(app / "b", "x"); },
         "0.4.0",
         {"/b", "same name as B ignoring letter case"}},
        {"missing required",
         [](const fs::path& app) { fs::remove(app / "data" / "icudtl.dat"); },
         "0.4.0",
         {"data/icudtl.dat", "required file missing"}},
        {"empty folder",
         [](const fs::path& app) {
             // The required files are gone as well, but the expected message is that there is
             // nothing to pack: folders alone do not count as files.
             fs::remove_all(app);
             fs::create_directories(app / "only" / "folders");
         },
         "0.4.0",
         {"app", "no files to pack"}},
        {"bad version", [](const fs::path&) {}, "0.4", {"--version 0.4", "three dot-separated"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds the folder for each row, so one row's defect cannot cause the next row's
        // refusal. The test framework's own SetUp and TearDown calls surround the loop, so the
        // calls stay paired.
        TearDown();
        SetUp();
        c.change(app_);
        const auto packed = pack_app(c.version);
        ASSERT_FALSE(packed);
        for (const auto& part : c.message_parts)
            EXPECT_NE(packed.error().message.find(part), std::string::npos) << packed.error().message;
        EXPECT_TRUE(leftovers().empty()) << "a refusal leaves no output behind";
    }
}

TEST_F(PackerTest, RefusesOutputFoldersItCannotUse) {
    // The first path would put the output among its own input; the second names a regular file
    // that SetUp wrote.
    const struct {
        fs::path out;
        std::string message_part;
    } cases[] = {
        {app_ / "packed", "inside the app folder"},
        {app_ / "B", "not a folder"},
    };
    for (const auto& c : cases) {
        const auto packed = pack({"0.4.0", app_, c.out});
        ASSERT_FALSE(packed) << c.out;
        EXPECT_NE(packed.error().message.find(c.message_part), std::string::npos) << packed.error().message;
        EXPECT_TRUE(leftovers().empty());
        // leftovers skips the app folder, so a folder created inside it has to be looked for
        // separately.
        EXPECT_FALSE(fs::exists(app_ / "packed"));
    }
}

// A folder where an output belongs is refused before anything is written:
// the earlier outputs are not replaced and no temporary folder stays.
TEST_F(PackerTest, FolderInPlaceOfAnOutputKeepsThePreviousOutputs) {
    ASSERT_TRUE(pack_app());
    const std::string previous_manifest = read_text(out_ / "manifest.txt");
    fs::remove(out_ / "payload.S");
    // Creating the parent of "inside" turns payload.S into a folder that is not empty.
    write_text(out_ / "payload.S" / "inside", "x");
    // Packing is deterministic, so without a changed input a rewritten manifest would equal the
    // old one and the comparison below would prove nothing.
    write_text(app_ / "a0", "changed, so the manifest would change\n");

    const auto packed = pack_app();
    ASSERT_FALSE(packed);
    EXPECT_NE(packed.error().message.find((out_ / "payload.S").string()), std::string::npos) << packed.error().message;
    EXPECT_NE(packed.error().message.find("is a folder"), std::string::npos) << packed.error().message;
    EXPECT_EQ(read_text(out_ / "manifest.txt"), previous_manifest);
    EXPECT_EQ(leftovers(), std::vector<std::string>{"out"});
}

// A write that fails after the checks (here: the file-size limit of this
// process) names the file, and removes the folders made for the output.
TEST_F(PackerTest, FailedWriteRemovesTheFoldersItCreated) {
    // None of these three levels exists yet, so pack has to create them all.
    out_ = root_ / "new" / "deeper" / "out";
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be restored
    // afterwards.
    small.rlim_cur = 4096;  // above the manifest, below the stream
    // By default SIGXFSZ ends the process. When it is ignored, the write fails with an error that
    // pack can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto packed = pack_app();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    // The limit and the handler are restored before the first assertion on the result, because a
    // failed ASSERT leaves the test at once and later tests would inherit them.
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(packed);
    EXPECT_NE(packed.error().message.find("stream.deflate: cannot write"), std::string::npos) << packed.error().message;
    EXPECT_FALSE(fs::exists(root_ / "new"));
    EXPECT_TRUE(leftovers().empty());
}

// The generated assembly, assembled by the MinGW assembler the Windows build
// uses: every symbol sits in .rdata and holds exactly the written bytes.
TEST_F(PackerTest, AssemblyPlacesTheThreeConstantsInReadOnlyData) {
    // The shell reports a missing command with a nonzero status, so this covers an absent compiler
    // too.
    if (std::system("x86_64-w64-mingw32-gcc-posix --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "the MinGW compiler is not installed";
    // The assembly names no folder: the outputs are found through the include
    // folder alone, here one with a space, a backslash and a quote.
    out_ = root_ / "out dir\\x\"y";
    ASSERT_TRUE(pack_app());
    const fs::path object = root_ / "payload.o";
    const fs::path rdata = root_ / "rdata.bin";
    const fs::path symbols = root_ / "symbols.txt";
    // Single quotes make the shell take a space, a backslash or a double quote literally. This
    // holds for paths without a single quote of their own.
    const auto quoted = [](const fs::path& p) { return "'" + p.string() + "'"; };
    EXPECT_EQ(read_text(out_ / "payload.S").find(out_.string()), std::string::npos);
    // -Xassembler passes the include folder on to the assembler itself, not just to the
    // preprocessor.
    ASSERT_EQ(std::system(("x86_64-w64-mingw32-gcc-posix -x assembler-with-cpp -Xassembler -I" + quoted(out_) +
                           " -c -o " + quoted(object) + " " + quoted(out_ / "payload.S"))
                              .c_str()),
              0);
    // Extracts the section as raw bytes, so a symbol's offset within .rdata is also its position
    // in the extracted file.
    ASSERT_EQ(std::system(
                  ("x86_64-w64-mingw32-objcopy -O binary --only-section=.rdata " + quoted(object) + " " + quoted(rdata))
                      .c_str()),
              0);
    ASSERT_EQ(std::system(("x86_64-w64-mingw32-nm -g " + quoted(object) + " > " + quoted(symbols)).c_str()), 0);

    std::map<std::string, std::size_t> offsets;
    std::istringstream lines(read_text(symbols));
    // Each line of nm holds a hexadecimal value, a type letter and a name. An upper-case R stands
    // for a global symbol in read-only data.
    for (std::string value, type, name; lines >> value >> type >> name;) {
        EXPECT_EQ(type, "R") << name << " must be global read-only data";
        offsets[name] = std::stoul(value, nullptr, 16);
    }
    const std::string section = read_text(rdata);
    // Returns an empty string when the symbol is missing or its range runs past the section, so
    // the comparison fails where substr might throw. The name is looked up with contains first, so
    // a missing one is not added to the map.
    const auto at = [&](const std::string& name, std::size_t size) {
        EXPECT_TRUE(offsets.contains(name)) << name;
        return offsets.contains(name) && offsets[name] + size <= section.size() ? section.substr(offsets[name], size)
                                                                                : std::string();
    };
    // Reads eight bytes as a little-endian number, starting from the last one: 2C 01 followed by
    // six zero bytes gives 0x012C, which is 300. A missing symbol gives 0.
    const auto quad = [&](const std::string& name) {
        std::uint64_t v = 0;
        const std::string bytes = at(name, 8);
        for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
        return v;
    };
    const std::string manifest = read_text(out_ / "manifest.txt");
    const std::string stream = read_text(out_ / "stream.deflate");
    // The size symbols are checked against the files on disk, as a program linking the object has
    // no other file to measure.
    EXPECT_EQ(quad("toravine_manifest_size"), manifest.size());
    EXPECT_EQ(quad("toravine_stream_size"), stream.size());
    EXPECT_EQ(at("toravine_manifest", manifest.size()), manifest);
    EXPECT_EQ(at("toravine_stream", stream.size()), stream);
    EXPECT_EQ(at("toravine_digest", 32), read_text(out_ / "digest.bin"));
}

}  // namespace
}  // namespace toravine::pack
