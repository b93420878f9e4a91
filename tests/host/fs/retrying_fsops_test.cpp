// Short holds are waited out, long ones are not: with a clock that moves only
// when the operation pauses, another process's handle is let go at a chosen
// moment of the wait, or never.
#include "fs/retrying_fsops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "fake_fsops.h"

namespace toravine {
namespace {

using namespace std::chrono_literals;
using fakes::FakeFsOps;
using ms = std::chrono::milliseconds;

constexpr const char* pf = "C:\\Program Files";

// Time passes only in the pauses; `at_pause` runs after each one with the
// total waited so far, e.g. to let go of a handle.
struct PausingClock {
    // Starts at the epoch and moves only in the pause callback, so every elapsed time a test sees
    // is the sum of the pauses taken.
    RetryWait::Clock::time_point now{};
    std::vector<ms> pauses;
    std::function<void(ms)> at_pause;

    ms waited() const {
        ms total{0};
        for (const ms p : pauses) total += p;
        return total;
    }
    // The callbacks capture `this`, so the clock has to outlive the RetryWait and stay at the same
    // address. Pauses taken through the returned object can be read back from the clock
    // afterwards.
    RetryWait wait() {
        RetryWait w;
        w.now = [this] { return now; };
        w.pause = [this](ms d) {
            // Recorded before the hook runs, so the total passed to `at_pause` already includes
            // the pause that has just ended.
            pauses.push_back(d);
            now += d;
            // A test that sets no hook leaves the function empty, and calling an empty
            // std::function throws.
            if (at_pause) at_pause(waited());
        };
        return w;
    }
};

// The size and the digest come from the same bytes: "dll" gives size 3 and its SHA-256. The tests
// use the entry for a file called a.dll and still expect a match, so the entry's name "f" must not
// matter.
ManifestEntry entry_for(std::string_view bytes) {
    return ManifestEntry{"f", bytes.size(),
                         sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))};
}

TEST(RetryRule, PausesGrowAndTheWholeWaitStaysWithinTheLimit) {
    PausingClock clock;
    int attempts = 0;
    // The operation never succeeds, so only the limit can end the loop. The first two pauses take
    // 60 ms; the other 4940 ms, at 640 ms or less each, need at least eight more, which makes ten
    // pauses and eleven attempts or more.
    const Status answer = retry_on_hold<Status>(
        [&]() -> Status {
            ++attempts;
            return fail(Error::win32(32, "held"));
        },
        clock.wait());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, 32u);
    // Exact equality: the last pause must end on the limit, neither short of it nor past it.
    EXPECT_EQ(clock.waited(), 5000ms);
    // One attempt comes before each pause and one more after the last, so a hold that ends during
    // the final pause is still noticed.
    EXPECT_EQ(attempts, static_cast<int>(clock.pauses.size()) + 1);
    // An assertion that stops the test, because the next lines index into the vector.
    ASSERT_GE(clock.pauses.size(), 4u);
    EXPECT_EQ(clock.pauses[0], 20ms);
    EXPECT_EQ(clock.pauses[1], 40ms);
    for (std::size_t i = 1; i < clock.pauses.size(); ++i) EXPECT_LE(clock.pauses[i], 640ms);
}

TEST(RetryRule, OnlyTheAnswersOfAHoldAreTriedAgain) {
    struct Case {
        Error error;
        bool retried;
    };
    // The last row carries code 5 as the first does, but is built with Error::other. It must not
    // be retried, so the kind of error counts as well as its number.
    const Case cases[] = {
        {Error::win32(5, "access denied"), true},       {Error::win32(32, "sharing violation"), true},
        {Error::win32(33, "lock violation"), true},     {Error::win32(2, "not found"), false},
        {Error::win32(183, "already exists"), false},   {Error::win32(145, "not empty"), false},
        {Error::other("not a plain folder", 5), false},
    };
    for (const Case& c : cases) {
        PausingClock clock;
        int attempts = 0;
        (void)retry_on_hold<Status>(
            [&]() -> Status {
                ++attempts;
                return fail(c.error);
            },
            clock.wait());
        // Checks only whether a second attempt took place; the number of attempts is covered by
        // the test of the limit.
        EXPECT_EQ(attempts > 1, c.retried) << c.error.message;
    }
}

// Every file of a start goes through the rule: an operation that is not
// refused costs its attempt only, with no clock read.
TEST(RetryRule, AnAnswerThatIsNoHoldReadsNoClock) {
    int clock_reads = 0;
    RetryWait wait;
    wait.now = [&] {
        ++clock_reads;
        return RetryWait::Clock::time_point{};
    };
    wait.pause = [](ms) {};
    // A success and a refusal with code 2 share one counter, which has to be zero after both.
    EXPECT_TRUE(retry_on_hold<Status>([]() -> Status { return {}; }, wait));
    EXPECT_FALSE(retry_on_hold<Status>([]() -> Status { return fail(Error::win32(2, "not found")); }, wait));
    EXPECT_EQ(clock_reads, 0);
}

// One operation per row: the object it needs is held without sharing, and
// the hold ends within the wait, or never.
struct HeldOperation {
    const char* name;
    const char* held;                       // relative to Program Files
    // Takes the base interface, so the same row can run through the retrying wrapper and directly
    // on the fake.
    std::function<bool(const FsOps&)> run;  // true: it did what it was asked
    // Looks at the fake itself rather than at the answer. The rows that only read change nothing
    // there, so theirs just returns true.
    std::function<bool(const FakeFsOps&)> done;
};

std::vector<HeldOperation> held_operations() {
    const std::string dir = std::string(pf) + "\\Toravine";
    const std::string file = dir + "\\a.dll";
    // The lambdas copy `dir` and `file`, because they run after this function has returned. The
    // rows hold a.dll, except the listing, which holds the folder itself.
    return {
        {"move of a folder with a held file inside", "Toravine\\a.dll",
         [=](const FsOps& fs) { return fs.move_path(dir, dir + ".old").has_value(); },
         [=](const FakeFsOps& fs) { return fs.exists(dir + ".old\\a.dll"); }},
        {"rename of a folder with a held file inside", "Toravine\\a.dll",
         [=](const FsOps& fs) { return fs.rename_folder(dir, dir + ".old").has_value(); },
         [=](const FakeFsOps& fs) { return fs.exists(dir + ".old"); }},
        {"move of the held file", "Toravine\\a.dll",
         [=](const FsOps& fs) { return fs.move_path(file, file + ".x").has_value(); },
         [=](const FakeFsOps& fs) { return fs.exists(file + ".x"); }},
        {"removal of a tree with a held file", "Toravine\\a.dll",
         [=](const FsOps& fs) { return fs.remove_tree(dir).empty(); },
         [=](const FakeFsOps& fs) { return !fs.exists(dir); }},
        {"removal inside a folder", "Toravine\\a.dll",
         [=](const FsOps& fs) {
             // Two things can go wrong here: the call can fail as a whole, or it can return a list
             // of what was left behind. Only an empty list counts as done.
             const auto left = fs.remove_tree_inside(pf, "Toravine");
             return left && left->empty();
         },
         [=](const FakeFsOps& fs) { return !fs.exists(dir); }},
        {"the check's read of a file", "Toravine\\a.dll",
         [=](const FsOps& fs) { return fs.file_matches(file, entry_for("dll")); },
         [](const FakeFsOps&) { return true; }},
        {"the check's listing", "Toravine", [=](const FsOps& fs) { return fs.list_folder(dir).has_value(); },
         [](const FakeFsOps&) { return true; }},
    };
}

TEST(RetryingFsOps, AHoldEndingWithinTheWaitIsWaitedOut) {
    for (const HeldOperation& op : held_operations()) {
        FakeFsOps fake({pf});
        fake.add_file(std::string(pf) + "\\Toravine\\a.dll", "dll");
        const int held = fake.hold(std::string(pf) + "\\" + op.held, {});
        PausingClock clock;
        clock.at_pause = [&](ms waited) {
            // The hold ends at the first pause that brings the total to 1500 ms or more. With
            // pauses of at most 640 ms, that is before 2140 ms, well inside the limit.
            if (waited >= 1500ms) fake.release(held);
        };
        const RetryingFsOps fs(fake, clock.wait());
        EXPECT_TRUE(op.run(fs)) << op.name;
        EXPECT_TRUE(op.done(fake)) << op.name;
        // The lower bound shows that the operation did not get past the hold early, the upper one
        // that it stopped waiting once the hold had gone.
        EXPECT_GE(clock.waited(), 1500ms) << op.name;
        EXPECT_LT(clock.waited(), 5000ms) << op.name;
    }
}

TEST(RetryingFsOps, AHoldOutlastingTheWaitGivesTheSameAnswerAsWithoutWaiting) {
    for (const HeldOperation& op : held_operations()) {
        FakeFsOps plain({pf});
        FakeFsOps fake({pf});
        // Both fakes get the same file and a hold that is never released, so the wrapper is the
        // only difference between the two runs.
        for (FakeFsOps* f : {&plain, &fake}) {
            f->add_file(std::string(pf) + "\\Toravine\\a.dll", "dll");
            (void)f->hold(std::string(pf) + "\\" + op.held, {});
        }
        PausingClock clock;
        const RetryingFsOps fs(fake, clock.wait());
        EXPECT_EQ(op.run(fs), op.run(plain)) << op.name;
        // Without this, the comparison above would also pass if both runs succeeded. Together they
        // show that the wrapped operation fails too.
        EXPECT_FALSE(op.run(plain)) << op.name;
        // The limit covers the operation as a whole: one call waits 5000 ms in total, however many
        // steps it takes inside.
        EXPECT_EQ(clock.waited(), 5000ms) << op.name;
    }
}

TEST(RetryingFsOps, AMoveOntoAnExistingTargetIsNeverTriedAgain) {
    FakeFsOps fake({pf});
    const std::string dir = std::string(pf) + "\\Toravine";
    fake.add_file(dir + "\\a.dll", "dll");
    fake.add_folder(dir + ".old");
    PausingClock clock;
    const RetryingFsOps fs(fake, clock.wait());

    const Status exists = fs.move_path(dir, dir + ".old");
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().code, 183u);

    // Even a refusal that reads like a hold: something is at the target.
    (void)fake.hold(dir + "\\a.dll", {});
    const Status held = fs.rename_folder(dir, dir + ".old");
    ASSERT_FALSE(held);
    EXPECT_TRUE(clock.pauses.empty());
    // Lookups of a path's kind are left out of the count. What remains is one move_path and one
    // rename_folder, each passed on a single time.
    const auto moves = std::count_if(fake.calls().begin(), fake.calls().end(),
                                     [](const fakes::FsCall& c) { return c.op != "path_kind"; });
    EXPECT_EQ(moves, 2);
}

// A file this process keeps in use until it ends is left at once, with the
// folders it is in; anything else left behind is still waited for. Paths
// are matched without regard to letter case.
TEST(RetryingFsOps, ARemovalIsNotWaitedOnForWhatIsInUseForGood) {
    const std::string dir = std::string(pf) + "\\Toravine";
    for (const bool also_other : {false, true}) {
        SCOPED_TRACE(also_other ? "and another file in use" : "only the running exe");
        FakeFsOps fake({pf});
        fake.add_file(dir + "\\Toravine.exe", "exe");
        fake.add_file(dir + "\\data\\a.dll", "dll");
        fake.set_in_use(dir + "\\Toravine.exe");
        if (also_other) fake.set_in_use(dir + "\\data\\a.dll");
        PausingClock clock;
        // The third argument names the file that stays in use for good, spelled here in a
        // different letter case from the one in the fake.
        const RetryingFsOps fs(fake, clock.wait(), {std::string(pf) + "\\TORAVINE\\toravine.EXE"});
        const auto left = fs.remove_tree_inside(pf, "Toravine");
        ASSERT_TRUE(left.has_value());
        // With only the exe in use, the exe and the Toravine folder stay: 2. With a.dll in use as
        // well, a.dll and the data folder are added: 4.
        EXPECT_EQ(left->size(), also_other ? 4u : 2u);
        EXPECT_EQ(clock.waited(), also_other ? 5000ms : 0ms);
        // Removing by full path must follow the same rule and leave the same number of entries.
        EXPECT_EQ(fs.remove_tree(dir).size(), left->size());
    }
}

TEST(RetryingFsOps, AFileThatDiffersIsNotReadAgain) {
    FakeFsOps fake({pf});
    const std::string file = std::string(pf) + "\\Toravine\\a.dll";
    fake.add_file(file, "changed");
    PausingClock clock;
    const RetryingFsOps fs(fake, clock.wait());
    EXPECT_FALSE(fs.file_matches(file, entry_for("dll")));
    // file_matches answers false both for a file that differs and for one it cannot read.
    // compare_file keeps these apart: the call succeeds and its value is false.
    const auto compared = fs.compare_file(file, entry_for("dll"));
    ASSERT_TRUE(compared);
    EXPECT_FALSE(*compared);
    EXPECT_TRUE(clock.pauses.empty());
}

}  // namespace
}  // namespace toravine
