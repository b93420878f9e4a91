// The packer's finished-executable mode and its inspect and verify commands,
// through the library and through the toravine-pack program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <system_error>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "payload/carried_section.h"
#include "packer.h"
#include "base/thread_starter.h"
#include "payload/section_format.h"
#include "packer_workspace.h"
#include "payload_fixture.h"
#include "pe_image_writer.h"

namespace toravine::pack {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace workspace;

// Packs a small app folder and a launcher into one executable, then reads, damages or rebuilds the
// result and checks what inspecting and verifying say about it. The fixture writes seven files
// into the app folder, and the launcher becomes the eighth entry. Tests call the library directly,
// run the toravine-pack program through a shell, or pass in a thread starter that fails at a
// chosen start. They share the launcher, app folder and output paths of the base class, so changes
// to those must come before packing.
class ExePackerTest : public PackerWorkspace {
public:  // the refusal table arranges its cases through the fixture
    void SetUp() override {
        PackerWorkspace::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the files below would be written into a workspace that may not exist.
        if (HasFatalFailure()) return;
        for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
                 {"toravine_app.exe", "runner\n"},
                 {"toravine_engine.dll", fixtures::noise(200'000, 1)},
                 {"flutter_windows.dll", fixtures::noise(70'000, 2)},
                 {"data/app.so", "app\n"},
                 {"data/icudtl.dat", "icu\n"},
                 {"LICENSE", "license\n"},
                 {"empty", ""},
             })
            write_text(app_ / path, content);
    }

    // A finished executable whose section carries exactly this payload.
    void write_packed(const fs::path& path, std::string_view manifest, const Bytes& stream, const Digest& digest) {
        // Appending accepts text that is no manifest at all, which lets a test store a bad payload
        // and leave it for the reader to refuse.
        const auto exe = append_carried_section(launcher_bytes_, {manifest, stream, digest});
        // A failure here ends only this helper, not the test that called it.
        ASSERT_TRUE(exe.has_value()) << exe.error().message;
        write_bytes(path, *exe);
    }
};

TEST_F(ExePackerTest, PacksTheLauncherAndTheFolderIntoOneVerifiableExe) {
    const auto summary = pack_app();
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->version, "0.4.0");
    EXPECT_EQ(summary->entries, 8u);
    EXPECT_EQ(summary->out_file, out_);
    EXPECT_EQ(output_folder_contents(), std::vector<std::string>{"Toravine.exe"});

    const Bytes exe = read_bytes(out_);
    // The launcher's bytes lead the file unchanged but for the header fields
    // the new section updates.
    ASSERT_GT(exe.size(), launcher_bytes_.size());
    // This form of std::equal does not check the length of the second range, so the size check
    // above has to be fatal.
    EXPECT_TRUE(std::equal(launcher_bytes_.begin() + 0x400, launcher_bytes_.end(), exe.begin() + 0x400));

    const auto inspection = inspect_exe(out_);
    ASSERT_TRUE(inspection) << inspection.error().message;
    EXPECT_TRUE(inspection->carries_payload);
    EXPECT_EQ(inspection->version, "0.4.0");
    EXPECT_TRUE(inspection->digest_matches);
    EXPECT_EQ(inspection->stream_bytes, summary->stream_bytes);
    std::vector<std::string> paths;
    for (const auto& e : inspection->entries) paths.push_back(e.path);
    // Entries are in byte order, capitals before lower case, which puts the launcher at index 1,
    // where the checks below look for it.
    EXPECT_EQ(paths, (std::vector<std::string>{"LICENSE", "Toravine.exe", "data/app.so", "data/icudtl.dat", "empty",
                                               "flutter_windows.dll", "toravine_app.exe", "toravine_engine.dll"}));
    // The carried Toravine.exe is the payload-less launcher, byte for byte.
    EXPECT_EQ(inspection->entries[1].size, launcher_bytes_.size());
    EXPECT_EQ(inspection->entries[1].digest, sha256(launcher_bytes_));

    const auto verified = verify_exe(out_);
    EXPECT_TRUE(verified) << verified.error().message;
}

TEST_F(ExePackerTest, SameInputsGiveTheSameBytesWhereverWritten) {
    ASSERT_TRUE(pack_app());
    // Both the folder and the file name differ from the first output, so equal bytes show that
    // neither gets into the executable.
    const fs::path elsewhere = root_ / "other" / "deeper" / "Renamed.exe";
    fs::create_directories(elsewhere.parent_path());
    ASSERT_TRUE(pack_exe({launcher_, std::string("0.4.0"), app_, elsewhere}));
    EXPECT_EQ(read_bytes(out_), read_bytes(elsewhere));
    // Writing over an earlier output replaces it whole.
    ASSERT_TRUE(pack_app());
    EXPECT_EQ(read_bytes(out_), read_bytes(elsewhere));
}

TEST_F(ExePackerTest, RefusalsNameTheCauseAndLeaveNothing) {
    struct Case {
        const char* name;
        // Changes the fresh workspace for one row. It gets the fixture itself, so it can move the
        // output path or replace the launcher as well as edit files.
        std::function<void(ExePackerTest&)> arrange;
        std::optional<std::string> version;
        // Only a part of the message, since the full text can hold paths that differ between runs.
        const char* message;
    };
    const std::vector<Case> cases = {
        {"app folder holds a launcher", [](ExePackerTest& t) { write_text(t.app_ / "Toravine.exe", "old\n"); },
         std::nullopt, "app/Toravine.exe: the app folder already holds a launcher"},
        {"launcher of another case", [](ExePackerTest& t) { write_text(t.app_ / "toravine.EXE", "old\n"); },
         std::nullopt, "already holds a launcher"},
        {"version differs", [](ExePackerTest&) {}, std::string("0.4.1"),
         "--version 0.4.1: differs from the launcher's own version 0.4.0"},
        {"version unreadable", [](ExePackerTest&) {}, std::string("0.4"), "--version 0.4: not three"},
        {"launcher already carries a payload",
         [](ExePackerTest& t) {
             ASSERT_TRUE(t.pack_app());
             // Moving the output also empties its old place, so the refused run that follows must
             // not leave a new file there.
             fs::rename(t.out_, t.launcher_);
         },
         std::nullopt, "already carries a payload section"},
        {"launcher without a version",
         [](ExePackerTest& t) {
             auto exe = test::linked_exe();
             // Directory 2 of a PE image is its resource table; with the entry cleared, the
             // version resource cannot be found.
             exe.directories[2] = {};
             write_bytes(t.launcher_, exe.build());
         },
         std::nullopt, "has no version resource"},
        {"launcher not an executable", [](ExePackerTest& t) { write_text(t.launcher_, "MZ"); }, std::nullopt,
         "bin/Toravine.exe: truncated at 0x3c"},
        {"launcher with an overlay",
         [](ExePackerTest& t) {
             Bytes bytes = t.launcher_bytes_;
             bytes.resize(bytes.size() + 8, 0xAA);
             write_bytes(t.launcher_, bytes);
         },
         std::nullopt, "8 bytes after its last section"},
        {"launcher signed",
         [](ExePackerTest& t) {
             auto exe = test::linked_exe();
             // Directory 4 is the certificate table, and a non-empty entry is enough for the
             // launcher to count as signed. A signature covers the file's contents, so adding a
             // section afterwards would break it.
             exe.directories[4] = {0x1A00, 8};
             write_bytes(t.launcher_, exe.build());
         },
         std::nullopt, "sign after packing"},
        {"launcher missing", [](ExePackerTest& t) { fs::remove(t.launcher_); }, std::nullopt, "cannot open"},
        {"output is a folder", [](ExePackerTest& t) { fs::create_directories(t.out_); }, std::nullopt,
         "is a folder; --out names the executable"},
        {"output inside the app folder", [](ExePackerTest& t) { t.out_ = t.app_ / "data" / "Toravine.exe"; },
         std::nullopt, "lies inside the app folder"},
        {"output folder missing", [](ExePackerTest& t) { t.out_ = t.root_ / "nowhere" / "Toravine.exe"; }, std::nullopt,
         "the folder for the output does not exist"},
        {"required file missing", [](ExePackerTest& t) { fs::remove(t.app_ / "data" / "icudtl.dat"); }, std::nullopt,
         "data/icudtl.dat: required file missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest runs this pair once per test, so the loop repeats it to give each row its own
        // workspace. Otherwise a moved output path or a replaced launcher would carry over into
        // the next row. The last TearDown is left to GoogleTest.
        TearDown();
        SetUp();
        c.arrange(*this);
        // Taken after the row's changes, because some rows put something in the output folder
        // themselves. One row points the output into a folder that does not exist, which counts as
        // empty here.
        const auto before = fs::exists(out_.parent_path()) ? output_folder_contents() : std::vector<std::string>{};
        const auto packed = pack_app(c.version);
        ASSERT_FALSE(packed.has_value());
        EXPECT_THAT(packed.error().message, HasSubstr(c.message));
        if (fs::is_directory(out_.parent_path())) {
            EXPECT_EQ(output_folder_contents(), before);
        }
    }
}

TEST_F(ExePackerTest, AVersionWrittenDifferentlyButEqualIsAccepted) {
    // Versions are compared as numbers, so 00 equals 0, and the padded spelling does not reach the
    // payload.
    const auto packed = pack_app("00.4.0");
    ASSERT_TRUE(packed) << packed.error().message;
    EXPECT_EQ(inspect_exe(out_)->version, "0.4.0");
}

TEST_F(ExePackerTest, InspectTellsPayloadlessDamagedAndMalformed) {
    // For inspect a launcher without a payload is a normal answer, not an error; verify refuses
    // the same file.
    const auto bare = inspect_exe(launcher_);
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_FALSE(bare->carries_payload);

    ASSERT_TRUE(pack_app());
    Bytes exe = read_bytes(out_);
    const auto carried = find_carried_payload(exe, ImageLayout::File);
    // There are two levels to check: the outer one fails when the search itself reports an error,
    // the inner one is empty when the image carries no payload.
    ASSERT_TRUE(carried && *carried);
    // The stream found is a view into exe, so the distance between the pointers is its file
    // offset. This holds only while exe keeps its buffer.
    const std::size_t stream_at = static_cast<std::size_t>((*carried)->stream.data() - exe.data());
    // Header, manifest and stream follow one another without gaps, so stepping back over the
    // manifest and the header gives the first byte of the header.
    const std::size_t body_at = static_cast<std::size_t>(stream_at - (*carried)->manifest.size() - carried_header_size);

    Bytes flipped = exe;
    // Damage inside the stream leaves the header and manifest readable, so inspect still succeeds
    // and lists all 8 entries, and only the digest result turns false.
    flipped[stream_at + 10] ^= 0x01;
    write_bytes(out_, flipped);
    const auto damaged = inspect_exe(out_);
    ASSERT_TRUE(damaged) << damaged.error().message;
    EXPECT_TRUE(damaged->carries_payload);
    EXPECT_FALSE(damaged->digest_matches);
    EXPECT_EQ(damaged->entries.size(), 8u);

    Bytes malformed = exe;
    // The first header byte belongs to the magic. Damage there makes the section unreadable, so
    // inspect returns an error instead of a report.
    malformed[body_at] ^= 0x01;
    write_bytes(out_, malformed);
    const auto refused = inspect_exe(out_);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, HasSubstr("bad magic"));

    // The digest given is that of the empty stream, so the manifest's first line is the fault left
    // to find.
    write_packed(out_, "not a manifest\n", {}, sha256(Bytes{}));
    const auto bad_manifest = inspect_exe(out_);
    ASSERT_FALSE(bad_manifest);
    EXPECT_THAT(bad_manifest.error().message, HasSubstr("carried manifest rejected: bad first line"));
}

TEST_F(ExePackerTest, VerifyNamesTheFirstFault) {
    ASSERT_TRUE(pack_app());
    Bytes exe = read_bytes(out_);
    const auto carried = find_carried_payload(exe, ImageLayout::File);
    ASSERT_TRUE(carried && *carried);
    // One changed bit is enough. The fault must be reported as a digest mismatch, not as whatever
    // inflating the damaged stream would run into.
    exe[static_cast<std::size_t>((*carried)->stream.data() - exe.data()) + 5] ^= 0x80;
    write_bytes(out_, exe);
    auto verified = verify_exe(out_);
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().message, HasSubstr("the stream does not match its digest"));

    // Builds a payload with the chosen fault and writes it over the output, so faults from earlier
    // cases do not add up.
    const auto verify_fixture = [&](fixtures::PayloadKnobs knobs) {
        const fixtures::PayloadFixture fixture(knobs);
        write_packed(out_, fixture.manifest_text(), fixture.stream(), fixture.payload().expected_digest);
        return verify_exe(out_);
    };
    const fixtures::PayloadFixture reference;
    // The knobs count entries from zero, so 2 means the third file. The names come from a fixture
    // with no fault set and are expected to match those of the faulty ones.
    const std::string third = reference.files()[2].path;
    const std::string last = reference.files().back().path;

    // Each case keeps the stream and its digest consistent; only the manifest
    // or the stream's content lies.
    verified = verify_fixture({.wrong_entry_digest = 2});
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().message, HasSubstr(third + ": content does not match its manifest digest"));

    verified = verify_fixture({.cut_inside_entry = 2});
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().message, HasSubstr(third + ": the stream ends after"));
    EXPECT_THAT(verified.error().message, HasSubstr("truncated payload"));

    verified = verify_fixture({.last_file_short = true});
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().message, HasSubstr(last + ": the stream ends after"));

    // Surplus data is refused in both forms, as an extra byte once inflated and, in the next case,
    // as an extra compressed byte. The stream has to end exactly with the last file.
    verified = verify_fixture({.extra_inflated_byte = true});
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().message, HasSubstr("does not end right after the last file"));

    verified = verify_fixture({.extra_compressed_byte = true});
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().message, HasSubstr("does not end right after the last file"));

    verified = verify_fixture({.invalid_block_inside_entry = 2});
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().message, HasSubstr(third + ": inflate: "));

    // The control case: with no knob set the same helper gives a payload that verifies, so the
    // refusals above come from the knobs and not from the helper.
    verified = verify_fixture({});
    EXPECT_TRUE(verified) << verified.error().message;

    verified = verify_exe(launcher_);
    ASSERT_FALSE(verified);
    EXPECT_THAT(verified.error().message, HasSubstr("carries no payload"));
}

// The program itself: its modes, output and exit codes.
struct ProgramRun {
    // Stays -1 when the pipe cannot be opened, and is also used when the program did not exit
    // normally, which keeps both apart from the exit codes 0, 1 and 2.
    int code = -1;
    std::string out;
};

ProgramRun run_pack(const std::vector<std::string>& args) {
    std::string command = TORAVINE_PACK_PROGRAM;
    // The command goes through a shell, and single quotes keep spaces in paths together. An
    // argument must not contain a single quote itself, as that would end the quoting.
    for (const auto& a : args) command += " '" + a + "'";
    // popen reads standard output only, so error output is merged into it for the tests to search.
    command += " 2>&1";
    ProgramRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.out.append(buffer, n);
    // pclose waits for the program and returns a wait status, not an exit code, so the status has
    // to be taken apart; an end by signal becomes -1.
    const int status = ::pclose(pipe);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(ExePackerTest, ProgramPacksInspectsAndVerifies) {
    const ProgramRun packed = run_pack({"--launcher", launcher_.string(), "--out", out_.string(), app_.string()});
    ASSERT_EQ(packed.code, 0) << packed.out;
    EXPECT_THAT(packed.out, HasSubstr("version 0.4.0, 8 entries"));

    const ProgramRun inspected = run_pack({"inspect", out_.string()});
    EXPECT_EQ(inspected.code, 0) << inspected.out;
    EXPECT_THAT(inspected.out, HasSubstr("version 0.4.0\n"));
    // Sizes are right-aligned in 12 columns after one space, so a five-digit size gets 7 more
    // spaces in front of it.
    EXPECT_THAT(inspected.out, HasSubstr(hex_lower(sha256(launcher_bytes_)) + " " +
                                         std::string(12 - std::to_string(launcher_bytes_.size()).size(), ' ') +
                                         std::to_string(launcher_bytes_.size()) + " Toravine.exe\n"));
    EXPECT_THAT(inspected.out, HasSubstr("8 files, stream "));
    EXPECT_THAT(inspected.out, HasSubstr("digest matches"));

    const ProgramRun verified = run_pack({"verify", out_.string()});
    EXPECT_EQ(verified.code, 0) << verified.out;

    const ProgramRun bare = run_pack({"inspect", launcher_.string()});
    EXPECT_EQ(bare.code, 0) << bare.out;
    EXPECT_THAT(bare.out, HasSubstr("carries no payload"));
    EXPECT_NE(run_pack({"verify", launcher_.string()}).code, 0);

    const Bytes exe = read_bytes(out_);
    const auto carried = find_carried_payload(exe, ImageLayout::File);
    ASSERT_TRUE(carried && *carried);
    Bytes flipped = read_bytes(out_);
    // XOR with 0xFF changes the byte whatever its value. The offset comes from exe but also fits
    // flipped, because both were read from the same unchanged file.
    flipped[static_cast<std::size_t>((*carried)->stream.data() - exe.data())] ^= 0xFF;
    write_bytes(out_, flipped);
    const ProgramRun damaged = run_pack({"inspect", out_.string()});
    // Inspect still prints its report for a damaged stream, but signals the mismatch through the
    // exit code.
    EXPECT_EQ(damaged.code, 1);
    EXPECT_THAT(damaged.out, HasSubstr("DOES NOT MATCH"));
    const ProgramRun failed = run_pack({"verify", out_.string()});
    EXPECT_EQ(failed.code, 1);
    EXPECT_THAT(failed.out, HasSubstr("does not match its digest"));

    // Code 2 means wrong usage, here a missing file and then a missing --out, as opposed to 1 for
    // a check that failed.
    EXPECT_EQ(run_pack({"inspect"}).code, 2);
    EXPECT_EQ(run_pack({"--launcher", launcher_.string(), app_.string()}).code, 2);
    const ProgramRun help = run_pack({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_THAT(help.out, HasSubstr("toravine-pack --launcher <Toravine.exe> --out <file.exe>"));
}

// Threads from the packer's starter: the system's, until `refuse_at` have
// started; then, at that start, the system's refusal or an allocation
// failure.
class FailingStarter final : public ThreadStarter {
public:
    enum class Failure { NoThread, NoMemory };
    FailingStarter(std::size_t refuse_at, Failure failure) : refuse_at_(refuse_at), failure_(failure) {}
    std::jthread start(std::function<void(std::stop_token)> work) override {
        // Starts are counted from zero, and the refused one is counted too. With refuse_at 1 the
        // first start passes, the second throws and started_ ends at 2. Only that one start fails;
        // later ones would go through.
        if (started_++ == refuse_at_) {
            if (failure_ == Failure::NoMemory) throw std::bad_alloc();
            // The same exception type and error code that std::jthread's own constructor uses when
            // the system has no thread to give.
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return system_threads().start(std::move(work));
    }
    void join(std::jthread& thread) override { system_threads().join(thread); }
    std::size_t started() const { return started_; }

private:
    std::size_t refuse_at_;
    Failure failure_;
    // A plain counter without a lock, so starts must come from one thread at a time.
    std::size_t started_ = 0;
};

// A thread that cannot start, or memory that runs out, wherever the packer
// starts a thread (the compressing workers, then the check's thread): a
// clear error, no temporary file, nothing at the output's name.
TEST_F(ExePackerTest, AThreadThatCannotStartOrMemoryThatRunsOutLeavesNothing) {
    // Fixing the number of workers fixes the order of starts: 0 and 1 are the compressing workers
    // and 2 is the check's thread. In the first row one worker has already started when the second
    // is refused.
    constexpr unsigned workers = 2;
    const struct {
        const char* name;
        std::size_t refuse_at;
        FailingStarter::Failure failure;
        const char* says;
    } cases[] = {
        {"the second worker", 1, FailingStarter::Failure::NoThread, "cannot start a compressing thread"},
        {"the check's thread", workers, FailingStarter::Failure::NoThread, "cannot start the checking thread"},
        {"memory at the first worker", 0, FailingStarter::Failure::NoMemory, "out of memory"},
        {"memory at the check's thread", workers, FailingStarter::Failure::NoMemory, "out of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailingStarter starter(c.refuse_at, c.failure);
        const auto packed = pack_exe({launcher_, std::nullopt, app_, out_, workers, &starter});
        ASSERT_FALSE(packed);
        EXPECT_THAT(packed.error().message, HasSubstr(c.says));
        // Shows that the chosen start was really reached, so the error does not come from an
        // earlier step.
        EXPECT_GT(starter.started(), c.refuse_at);
        EXPECT_TRUE(output_folder_contents().empty());
    }
    // And with threads to be had, the same call packs.
    FailingStarter plenty(100, FailingStarter::Failure::NoThread);
    EXPECT_TRUE(pack_exe({launcher_, std::nullopt, app_, out_, workers, &plenty}));
}

// The formats a launcher reads decide the one written; one that reads none
// of them is refused, naming its version.
TEST_F(ExePackerTest, TheLaunchersFormatsMarkerDecidesTheFormat) {
    // The newest format both sides know is chosen: a launcher that reads 1 and 2 gets 2. Without a
    // marker it counts as reading format 1 only, and format 3 alone leaves nothing in common.
    const struct {
        const char* name;
        std::optional<std::uint32_t> reads;
        std::uint32_t format;  // 0: refused
        const char* inspected;
    } cases[] = {
        {"formats 1 and 2", format_bit(1) | format_bit(2), 2, "launcher reads payload formats 1, 2\n"},
        {"format 1 only, marked", format_bit(1), 1, "launcher reads payload formats 1\n"},
        {"no marker", std::nullopt, 1, "launcher reads payload format 1 (it has no formats marker)\n"},
        {"a later format only", format_bit(3), 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's output, or the refused row would find it and fail its check
        // for an empty folder.
        fs::remove(out_);
        // The fixture's copy of the launcher is replaced together with the file, so the two stay
        // in step.
        launcher_bytes_ = test::linked_exe(0x00000004, 0x00000000, c.reads).build();
        write_bytes(launcher_, launcher_bytes_);
        const auto packed = pack_app();
        if (c.format == 0) {
            ASSERT_FALSE(packed);
            EXPECT_THAT(packed.error().message, HasSubstr("version 0.4.0 reads payload formats 3, none of those"));
            EXPECT_TRUE(output_folder_contents().empty());
            continue;
        }
        ASSERT_TRUE(packed) << packed.error().message;
        EXPECT_EQ(packed->format, c.format);
        const auto inspected = run_pack({"inspect", out_.string()});
        // The newline closes the number, so the line about the formats the launcher reads cannot
        // satisfy this check by accident.
        EXPECT_THAT(inspected.out, HasSubstr("payload format " + std::to_string(c.format) + "\n"));
        EXPECT_THAT(inspected.out, HasSubstr(c.inspected));
        EXPECT_TRUE(verify_exe(out_));
    }
}

}  // namespace
}  // namespace toravine::pack
