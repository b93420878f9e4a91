#include "app_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

namespace toravine {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A clock that moves only when slept on (plus an optional cost per running
// test), and an app that runs for a given number of tests.
class FakeWatch final : public AppExitWatch {
public:
    explicit FakeWatch(int running_checks, nanoseconds check_cost = 0ns)
        : running_checks_(running_checks), check_cost_(check_cost) {}

    nanoseconds now() const override { return clock_; }
    void sleep(milliseconds interval) const override {
        sleeps.push_back(interval);
        clock_ += interval;
    }
    bool app_running() const override {
        checks.push_back(clock_ - start);
        clock_ += check_cost_;
        return static_cast<int>(checks.size()) <= running_checks_;
    }

    // An arbitrary origin: only differences between readings may matter.
    const nanoseconds start = 7'654'321'000'000ns;
    mutable std::vector<milliseconds> sleeps;
    mutable std::vector<nanoseconds> checks;  // time of each running test since start

private:
    int running_checks_;
    nanoseconds check_cost_;
    mutable nanoseconds clock_ = start;
};

constexpr int never_exits = std::numeric_limits<int>::max();

TEST(WaitAppExit, AppNotRunningAnswersTrueAtOnceWithoutSleeping) {
    FakeWatch watch(0);
    EXPECT_TRUE(wait_for_app_exit(Timeout{10, 0}, watch));
    EXPECT_EQ(watch.checks.size(), 1u);
    EXPECT_TRUE(watch.sleeps.empty());
}

TEST(WaitAppExit, AppStillRunningAnswersFalseAtTheFirstCheckAtOrBeyondTheTimeoutPollingEvery200ms) {
    FakeWatch watch(never_exits);
    EXPECT_FALSE(wait_for_app_exit(Timeout{10, 0}, watch));
    // A test at 0 and after each of 50 sleeps of 200 ms; the 50th ends at
    // exactly 10 s, which is the first look at the clock at the limit.
    ASSERT_EQ(watch.sleeps.size(), 50u);
    for (const auto slept : watch.sleeps) EXPECT_EQ(slept, 200ms);
    ASSERT_EQ(watch.checks.size(), 51u);
    for (std::size_t i = 0; i < watch.checks.size(); ++i) EXPECT_EQ(watch.checks[i], 200ms * i) << i;
    EXPECT_EQ(watch.now() - watch.start, 10s);
}

TEST(WaitAppExit, AppExitingDuringTheWaitAnswersTrueAtTheTestThatSeesIt) {
    FakeWatch watch(3);
    EXPECT_TRUE(wait_for_app_exit(Timeout{10, 0}, watch));
    EXPECT_EQ(watch.checks.size(), 4u);
    EXPECT_EQ(watch.sleeps.size(), 3u);
}

TEST(WaitAppExit, AppExitingAtTheLastPollBeforeTheLimitStillCounts) {
    FakeWatch watch(50);  // the 51st test, at exactly 10 s, finds it gone
    EXPECT_TRUE(wait_for_app_exit(Timeout{10, 0}, watch));
    EXPECT_EQ(watch.sleeps.size(), 50u);
}

TEST(WaitAppExit, TimeoutCountsItsNanosecondsAndTheTimeTheTestsTake) {
    const struct {
        Timeout timeout;
        nanoseconds check_cost;
        std::size_t sleeps;
    } cases[] = {
        {{0, 0}, 0ns, 0},             // nothing to wait for: only the first test
        {{0, 1}, 0ns, 1},             // one nanosecond still earns one poll
        {{0, 500'000'000}, 0ns, 3},   // 0, 200, 400 are below 500 ms; 600 is not
        {{0, 600'000'000}, 0ns, 3},   // 600 ms reaches the limit exactly
        {{0, 600'000'001}, 0ns, 4},   // one nanosecond more needs one more poll
        {{1, 999'999'999}, 0ns, 10},  // 2 s less 1 ns: 1800 ms < limit <= 2000 ms
        {{1, 0}, 50ms, 4},            // tests of 50 ms: clock read at 50, 300, 550, 800, then 1050
    };
    for (const auto& c : cases) {
        FakeWatch watch(never_exits, c.check_cost);
        EXPECT_FALSE(wait_for_app_exit(c.timeout, watch));
        EXPECT_EQ(watch.sleeps.size(), c.sleeps) << c.timeout.seconds << " s " << c.timeout.nanoseconds << " ns";
    }
}

TEST(WaitAppExit, LongestTimeoutWaitsWithoutOverflowing) {
    FakeWatch watch(5);
    EXPECT_TRUE(wait_for_app_exit(Timeout{std::numeric_limits<std::uint64_t>::max(), 999'999'999}, watch));
    EXPECT_EQ(watch.sleeps.size(), 5u);
}

TEST(TimeoutDuration, AddsNanosecondsAndSaturates) {
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(timeout_duration({10, 0}), 10s);
    EXPECT_EQ(timeout_duration({0, 250'000'000}), 250ms);
    EXPECT_EQ(timeout_duration({3, 4'000'000'000u}), 7s);  // nanoseconds beyond a second still add
    EXPECT_EQ(timeout_duration({9'223'372'036, 854'775'807}), nanoseconds::max());
    EXPECT_EQ(timeout_duration({9'223'372'036, 854'775'808}), nanoseconds::max());
    EXPECT_EQ(timeout_duration({9'223'372'037, 0}), nanoseconds::max());
    EXPECT_EQ(timeout_duration({most, 0}), nanoseconds::max());
}

TEST(CounterToNanoseconds, ExactForCommonFrequenciesAndLongUptimes) {
    constexpr std::uint64_t ten_mhz = 10'000'000;
    EXPECT_EQ(counter_to_nanoseconds(0, ten_mhz), 0ns);
    EXPECT_EQ(counter_to_nanoseconds(1, ten_mhz), 100ns);
    EXPECT_EQ(counter_to_nanoseconds(ten_mhz * 3 + 7, ten_mhz), 3s + 700ns);
    // A year of a 10 MHz counter: ticks * 10^9 alone would overflow.
    constexpr std::uint64_t year = 365ull * 24 * 3600;
    EXPECT_EQ(counter_to_nanoseconds(year * ten_mhz + 5, ten_mhz), std::chrono::seconds(year) + 500ns);
    // An odd frequency rounds down within one tick.
    EXPECT_EQ(counter_to_nanoseconds(3'579'545 + 1, 3'579'545), 1s + 279ns);
    // Faster than 18 GHz, the fraction still comes out exact.
    constexpr std::uint64_t fast = 40'000'000'000;
    EXPECT_EQ(counter_to_nanoseconds(fast * 2 + 20'000'000'000, fast), 2s + 500ms);
    EXPECT_EQ(counter_to_nanoseconds(std::numeric_limits<std::uint64_t>::max(), 1), nanoseconds::max());
    EXPECT_EQ(counter_to_nanoseconds(12345, 0), 0ns);
}

}  // namespace
}  // namespace toravine
