// The packer's POSIX half: an app file read in chunks that refuses a file
// that changed since the walk, and the output file written in order and at
// offsets and read back.
#include "pack_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "packer_workspace.h"

namespace toravine::pack::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace workspace;

class PackPlatformTest : public PackerWorkspace {};

TEST_F(PackPlatformTest, AnAppFileIsReadInChunksAndRefusedWhenItChanged) {
    // Every case is opened as if the walk had seen 6 bytes, so only "abcdef" matches. A case with
    // a replace function puts something other than a regular file at the path, and its content is
    // unused.
    const struct {
        const char* name;
        std::string content;  // on disk; the walk saw 6 bytes
        std::function<void(const fs::path&)> replace;
        const char* fault;  // empty: read whole
    } cases[] = {
        {"as walked", "abcdef", nullptr, ""},
        {"shrank", "abcde", nullptr, "shrank while it was being packed"},
        {"grew", "abcdefg", nullptr, "grew while it was being packed"},
        {"now a link", "", [](const fs::path& p) { fs::create_symlink("elsewhere", p); }, "cannot open"},
        {"now a FIFO", "", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "FIFO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root_ / "file";
        // The cases share one path. This removes a link itself, not its target, and clears the way
        // for creating a link or FIFO, which fails on an existing name.
        fs::remove(file);
        if (c.replace) {
            c.replace(file);
        } else {
            write_text(file, c.content);
        }
        const AppFile walked{"file", file, 6};
        // Stops at the first step that fails, be it open, a read or finish, so the test does not
        // fix which one notices the change. No writer ever opens the FIFO, so a blocking open for
        // reading would hang here instead of failing.
        auto result = [&]() -> Result<std::string> {
            auto reader = AppFileReader::open(walked);
            if (!reader) return fail(reader.error());
            std::string read(6, '\0');
            auto* at = reinterpret_cast<std::uint8_t*>(read.data());
            // Two reads, 4 bytes and then 2, fill the buffer to exactly the walked size. A seventh
            // byte on disk is not asked for by either of them.
            if (auto first = reader->read({at, 4}); !first) return fail(first.error());
            if (auto rest = reader->read({at + 4, 2}); !rest) return fail(rest.error());
            if (auto finished = reader->finish(); !finished) return fail(finished.error());
            return read;
        }();
        if (*c.fault == '\0') {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(*result, "abcdef");
        } else {
            ASSERT_FALSE(result);
            EXPECT_THAT(result.error().message, HasSubstr(file.string()));
            EXPECT_THAT(result.error().message, HasSubstr(c.fault));
        }
    }
}

TEST_F(PackPlatformTest, TheOutputIsWrittenInOrderAndAtOffsetsAndReadBack) {
    // Views the text without copying it, which is fine for the string literals passed below.
    const auto bytes = [](std::string_view text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    // Declared outside the block so that the path can still be checked once the TempFile is
    // destroyed.
    fs::path temp_path;
    {
        auto temp = TempFile::create_beside(out_);
        ASSERT_TRUE(temp) << temp.error().message;
        temp_path = temp->path();
        ASSERT_TRUE(temp->write(bytes("hello ")));
        // Turns "hello " into "Jello " and must leave the place of the next write in order at 6.
        ASSERT_TRUE(temp->write_at(0, bytes("J")));
        ASSERT_TRUE(temp->write(bytes("world")));  // goes on after "hello "
        std::string back(4, '\0');
        // Bytes 3 to 6 of "Jello world" span both ordered writes.
        ASSERT_TRUE(temp->read_at(3, {reinterpret_cast<std::uint8_t*>(back.data()), back.size()}));
        EXPECT_EQ(back, "lo w");
        // The file holds 11 bytes, so only 3 remain from offset 8. Asking for 4 must be an error,
        // not a short success.
        const auto past = temp->read_at(8, {reinterpret_cast<std::uint8_t*>(back.data()), back.size()});
        ASSERT_FALSE(past);
        EXPECT_THAT(past.error().message, HasSubstr("reads back shorter"));
        ASSERT_TRUE(temp->flush());
        ASSERT_TRUE(temp->close());
        ASSERT_TRUE(temp->rename_to(out_));
    }
    // Read after the TempFile is gone: its destructor must leave a file that was renamed into
    // place alone.
    EXPECT_EQ(read_text(out_), "Jello world");
    EXPECT_FALSE(fs::exists(temp_path));
    // Mode 0644; the mask leaves the set-id and sticky bits out of the comparison.
    EXPECT_EQ(fs::status(out_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    // One never moved into place is removed.
    {
        // The output from the first half still exists, so this also creates a temporary file
        // beside an existing output.
        auto temp = TempFile::create_beside(out_);
        ASSERT_TRUE(temp);
        temp_path = temp->path();
        ASSERT_TRUE(temp->write(bytes("x")));
    }
    EXPECT_FALSE(fs::exists(temp_path));
}

}  // namespace
}  // namespace toravine::pack::platform
