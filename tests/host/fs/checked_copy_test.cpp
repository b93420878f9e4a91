// The one rule behind every write_file: which chunks reach the file, when it
// is flushed, and which outcome wins when several things go wrong. Each case
// records the calls the rule makes, so a chunk written past the entry's size
// or a size check made before the flush shows up.
#include "fs/checked_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sha256.h"

namespace toravine {
namespace {

// One read's answer: some bytes (none at the end of the source), or an error.
struct Step {
    // Implicit, so that a script reads as a list of chunks and errors.
    Step(const char* text) : bytes(text) {}
    Step(Error failure) : error(std::move(failure)) {}
    std::string bytes;
    std::optional<Error> error;
};

class ScriptedReader final : public ByteReader {
public:
    ScriptedReader(std::vector<Step> steps, std::vector<std::string>& log) : steps_(std::move(steps)), log_(log) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        log_.push_back("read");
        if (next_ == steps_.size()) {
            ADD_FAILURE() << "read again after the source ended or failed";
            return 0;
        }
        const Step& step = steps_[next_++];
        if (step.error) return fail(*step.error);
        EXPECT_LE(step.bytes.size(), buffer.size());
        std::copy(step.bytes.begin(), step.bytes.end(), buffer.begin());
        return step.bytes.size();
    }

private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    std::vector<std::string>& log_;
};

ManifestEntry entry_for(std::string_view bytes) {
    return ManifestEntry{"f", bytes.size(),
                         sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))};
}

const Error read_error = Error::invalid_data("inflate: Data");
const Error write_error = Error::win32(112, "WriteFile");
const Error flush_error = Error::win32(1117, "FlushFileBuffers");

TEST(CopyChecked, ChunksFlushAndOutcome) {
    using Kind = WriteOutcome::Kind;
    const struct {
        const char* what;
        std::string expected;  // the entry's content
        std::vector<Step> steps;
        std::optional<Error> write_fails;  // the second write fails with this
        std::optional<Error> flush_fails;
        WriteOutcome::Kind kind;
        std::optional<Error> error;
        std::vector<std::string> log;
    } cases[] = {
        {"exact, in pieces",
         "abcdef",
         {"abcd", "ef", ""},
         {},
         {},
         Kind::Written,
         {},
         {"read", "write abcd", "read", "write ef", "read", "flush"}},
        {"empty entry, empty source", "", {""}, {}, {}, Kind::Written, {}, {"read", "flush"}},
        // The chunk that passes the size is never written, and nothing is flushed.
        {"one byte more in the last chunk",
         "abcdef",
         {"abcd", "efg"},
         {},
         {},
         Kind::Mismatch,
         {},
         {"read", "write abcd", "read"}},
        {"one byte more after the end",
         "abcd",
         {"abcd", "x"},
         {},
         {},
         Kind::Mismatch,
         {},
         {"read", "write abcd", "read"}},
        {"any byte for an empty entry", "", {"x"}, {}, {}, Kind::Mismatch, {}, {"read"}},
        // Size and digest are judged only after the flush.
        {"one byte fewer",
         "abcdef",
         {"abcd", "e", ""},
         {},
         {},
         Kind::Mismatch,
         {},
         {"read", "write abcd", "read", "write e", "read", "flush"}},
        {"one byte changed",
         "abcdef",
         {"abcd", "eX", ""},
         {},
         {},
         Kind::Mismatch,
         {},
         {"read", "write abcd", "read", "write eX", "read", "flush"}},
        {"flush fails on exact content",
         "abcd",
         {"abcd", ""},
         {},
         flush_error,
         Kind::Failed,
         flush_error,
         {"read", "write abcd", "read", "flush"}},
        {"flush fails on short content",
         "abcdef",
         {"abcd", ""},
         {},
         flush_error,
         Kind::Failed,
         flush_error,
         {"read", "write abcd", "read", "flush"}},
        // Errors end the copy at once: no retry, no further write, no flush.
        {"read error",
         "abcdef",
         {"abcd", read_error},
         {},
         {},
         Kind::Failed,
         read_error,
         {"read", "write abcd", "read"}},
        {"write error",
         "abcdef",
         {"abcd", "ef"},
         write_error,
         {},
         Kind::Failed,
         write_error,
         {"read", "write abcd", "read", "write ef"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> log;
        ScriptedReader source(c.steps, log);
        std::array<std::uint8_t, 4> buffer{};
        Sha256 hasher;
        int writes = 0;
        const WriteOutcome outcome = copy_checked(
            source, buffer, hasher, entry_for(c.expected),
            [&](std::span<const std::uint8_t> chunk) -> Status {
                log.push_back("write " + std::string(chunk.begin(), chunk.end()));
                if (++writes == 2 && c.write_fails) return fail(*c.write_fails);
                return {};
            },
            [&]() -> Status {
                log.push_back("flush");
                if (c.flush_fails) return fail(*c.flush_fails);
                return {};
            });
        EXPECT_EQ(outcome.kind, c.kind);
        if (c.error) {
            EXPECT_EQ(outcome.error, *c.error);
        }
        EXPECT_EQ(log, c.log);
    }
}

// One hash object goes from file to file: bytes of a file given up half-way
// must not count towards the next file's digest.
TEST(CopyChecked, AFileGivenUpHalfWayLeavesNothingInTheNextFilesDigest) {
    std::vector<std::string> log;
    std::array<std::uint8_t, 4> buffer{};
    Sha256 hasher;
    const auto keep = [](std::span<const std::uint8_t>) -> Status { return {}; };
    const auto done = []() -> Status { return {}; };
    {
        ScriptedReader failing({"abcd", read_error}, log);
        EXPECT_EQ(copy_checked(failing, buffer, hasher, entry_for("abcdef"), keep, done).kind, WriteOutcome::Kind::Failed);
    }
    {
        ScriptedReader too_long({"abcd", "ef"}, log);
        EXPECT_EQ(copy_checked(too_long, buffer, hasher, entry_for("abcde"), keep, done).kind, WriteOutcome::Kind::Mismatch);
    }
    ScriptedReader next({"xyz", ""}, log);
    EXPECT_EQ(copy_checked(next, buffer, hasher, entry_for("xyz"), keep, done).kind, WriteOutcome::Kind::Written);
}

// A lease gives its pair back restarted, and leases held at once, on one
// thread or several, never share a buffer or a hash object.
TEST(StreamScratch, LeasesHeldAtOnceShareNothingAndAReturnedHashStartsAfresh) {
    const std::string abc = "abc";
    const std::span<const std::uint8_t> abc_bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
    {
        StreamScratch given_up;
        given_up.hasher().update(abc_bytes);
    }
    {
        StreamScratch next;
        EXPECT_EQ(next.buffer().size(), copy_buffer_size);
        EXPECT_EQ(next.hasher().finish(), sha256({}));
        StreamScratch other;
        EXPECT_NE(next.buffer().data(), other.buffer().data());
        EXPECT_NE(&next.hasher(), &other.hasher());
    }

    // Each thread hashes its own text through fresh leases many times over;
    // a pair lent twice at once would mix the texts.
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([t, &wrong] {
            const std::string text(1000 + t, static_cast<char>('a' + t));
            const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
            const Digest expected = sha256(bytes);
            for (int round = 0; round < 200; ++round) {
                StreamScratch scratch;
                std::copy(bytes.begin(), bytes.end(), scratch.buffer().begin());
                scratch.hasher().update(scratch.buffer().first(bytes.size()));
                if (scratch.hasher().finish() != expected) ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace toravine
