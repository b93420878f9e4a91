// The packer's progress line: its text for a moment of a phase, the meter's
// redrawing on a fake clock, and what packing and verifying report.
#include "progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "packer.h"
#include "packer_workspace.h"
#include "payload_fixture.h"

namespace toravine::pack {
namespace {

using namespace std::chrono_literals;
using namespace workspace;

// The figures are listed as phase, counted, files done, files total, bytes done, bytes total and
// time elapsed. An uncounted phase gives only its size, in the place of the bytes total.
struct LineCase {
    const char* name;
    ProgressFigures figures;
    const char* line;
};

// Units are decimal, so this prints as 581.0 MB.
constexpr std::uint64_t mb581 = 581'000'000;
// With totals this large, multiplying the byte count by 1000 for a rate per millisecond would no
// longer fit in 64 bits.
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// The rate is bytes done over time elapsed, rounded down, and the time left is the remaining bytes
// over that rate, rounded up. In the "middle" case 120.5 MB in 2.5 s give 48.2 MB/s, and the other
// 460.5 MB need 9.55 s, shown as 0:10. At 999 ms neither is shown yet.
TEST(ProgressLineText, ShowsCountsAndEstimatesOnlyWhenTheyMeanSomething) {
    // The bytes total picks the unit for both sizes: a total of 378'123 puts both in kB. In the
    // stalled case 1 MB in an hour is 277 bytes a second, shown as 0.2 kB/s, and the time left,
    // over 2000 hours, is dropped.
    const std::vector<LineCase> cases = {
        {"start", {"reading", true, 0, 4000, 0, mb581, 0ms}, "reading: 0/4000 files, 0.0/581.0 MB"},
        {"middle",
         {"reading", true, 120, 4000, 120'500'000, mb581, 2500ms},
         "reading: 120/4000 files, 120.5/581.0 MB, 48.2 MB/s, 0:10 left"},
        {"too early to estimate",
         {"reading", true, 120, 4000, 120'500'000, mb581, 999ms},
         "reading: 120/4000 files, 120.5/581.0 MB"},
        {"done: a rate, no time left",
         {"checking", true, 4000, 4000, mb581, mb581, 14'525ms},
         "checking: 4000/4000 files, 581.0/581.0 MB, 40.0 MB/s"},
        {"rounded down: the total only when done",
         {"reading", true, 3, 4, 580'999'999, mb581, 0ms},
         "reading: 3/4 files, 580.9/581.0 MB"},
        {"zero totals", {"verifying", true, 0, 0, 0, 0, 5000ms}, "verifying: 0/0 files, 0.0/0.0 kB"},
        {"nothing done after a minute",
         {"reading", true, 0, 10, 0, 5'000'000, 60'000ms},
         "reading: 0/10 files, 0.0/5.0 MB"},
        {"small folder in kB", {"reading", true, 2, 8, 100'000, 378'123, 0ms}, "reading: 2/8 files, 100.0/378.1 kB"},
        {"slow: kB/s and hours left",
         {"reading", true, 1, 9, 100'000'000, 2'000'000'000, 640'500ms},
         "reading: 1/9 files, 100.0/2000.0 MB, 156.1 kB/s, 3:22:50 left"},
        {"stalled: a rate but no absurd time left",
         {"reading", true, 1, 9, 1'000'000, 2'147'483'648, 3'600'000ms},
         "reading: 1/9 files, 1.0/2147.4 MB, 0.2 kB/s"},
        {"huge sizes in GB",
         {"verifying", true, 1, 2, std::uint64_t{1} << 62, max64, 1'000'300ms},
         "verifying: 1/2 files, 4611686018.4/18446744073.7 GB, 4610302927.5 MB/s, 50:01 left"},
        {"uncounted at its start", {"compressing", false, 0, 0, 0, mb581, 0ms}, "compressing: 581.0 MB, 0:00 elapsed"},
        {"uncounted later",
         {"compressing", false, 0, 0, 0, mb581, 3'725'400ms},
         "compressing: 581.0 MB, 1:02:05 elapsed"},
    };
    for (const LineCase& c : cases) EXPECT_EQ(progress_line(c.figures), c.line) << c.name;
}

// A meter on a clock that moves only when the test moves it, writing into
// a list of the texts it wrote.
struct MeterOnFakeClock {
    ProgressMeter::Clock::time_point now{};
    std::vector<std::string> written;
    // Both callbacks capture this, so the struct must stay where it was built; a copy would still
    // write to the first one. The meter is declared last, so the clock and the list exist before
    // it and outlive it.
    ProgressMeter meter{[this](std::string_view text) { written.emplace_back(text); }, [this] { return now; }};
};

TEST(ProgressMeter, DrawsAPhaseAtOnceAndFurtherWorkAtMostEveryRedrawInterval) {
    MeterOnFakeClock m;
    m.meter.begin("reading", 2, 2'000'000);
    // 150 ms is within the redraw interval, so neither the advance nor the tick below draws,
    // although work was done.
    m.now += 150ms;
    m.meter.advance(1, 1'000'000);
    m.meter.tick();
    EXPECT_EQ(m.written, std::vector<std::string>{"\rreading: 0/2 files, 0.0/2.0 MB"});

    m.now += 50ms;  // 200 ms since the last drawing
    // At exactly 200 ms the advance draws by itself, without a tick, and includes the work held
    // back before: 1'000'000 + 500'000 bytes.
    m.meter.advance(0, 500'000);
    // Now 1200 ms into the phase: 1.5 MB give 1.25 MB/s, shown as 1.2, and the last 0.5 MB need
    // 0.4 s, shown as 0:01.
    m.now += 1000ms;
    m.meter.tick();  // no work, yet the rate and time left move on
    m.now += 10ms;
    m.meter.begin_uncounted("compressing", 2'000'000);  // a new phase is not held back
    m.now += 4000ms;
    m.meter.tick();
    m.now += 300ms;
    m.meter.tick();  // still 0:04: nothing to redraw
    EXPECT_EQ(m.written, (std::vector<std::string>{
                             "\rreading: 0/2 files, 0.0/2.0 MB",
                             "\rreading: 1/2 files, 1.5/2.0 MB",
                             "\rreading: 1/2 files, 1.5/2.0 MB, 1.2 MB/s, 0:01 left",
                             "\rcompressing: 2.0 MB, 0:00 elapsed" + std::string(18, ' '),
                             "\rcompressing: 2.0 MB, 0:04 elapsed",
                         }));
}

TEST(ProgressMeter, ClearBlanksTheLineOnceAndStopsDrawing) {
    MeterOnFakeClock m;
    m.meter.clear();
    m.meter.tick();
    EXPECT_TRUE(m.written.empty()) << "nothing shown, nothing to blank";

    m.meter.begin("verifying", 1, 10);
    // The leading carriage return takes no column, so it is left out of the width.
    const std::size_t width = m.written.back().size() - 1;
    m.meter.clear();
    m.meter.clear();
    // Well past the redraw interval, so the silence that follows comes from the clearing and not
    // from drawing too soon.
    m.now += 1s;
    m.meter.advance(1, 10);
    m.meter.tick();
    ASSERT_EQ(m.written.size(), 2u);
    EXPECT_EQ(m.written[1], "\r" + std::string(width, ' ') + "\r");
}

// Records what a step reports: each phase with its totals and the work
// reported done in it.
struct RecordedPhase {
    std::string name;
    bool counted = true;
    std::uint64_t files_total = 0, bytes_total = 0, files_done = 0, bytes_done = 0;
    // Tests compare whole lists of phases, so a missing, extra or reordered phase fails as surely
    // as a wrong total.
    bool operator==(const RecordedPhase&) const = default;
};

// Each begin opens a new record and advance adds to the latest one. Only the sums are kept, so
// tests do not depend on how the work is split into calls.
class RecordingProgress final : public Progress {
public:
    void begin(std::string_view phase, std::uint64_t files, std::uint64_t bytes) override {
        phases.push_back({std::string(phase), true, files, bytes, 0, 0});
    }
    void begin_uncounted(std::string_view phase, std::uint64_t bytes) override {
        phases.push_back({std::string(phase), false, 0, bytes, 0, 0});
    }
    void advance(std::uint64_t files, std::uint64_t bytes) override {
        // The assertion returns from advance, which keeps back() from being called on an empty
        // list.
        ASSERT_FALSE(phases.empty()) << "work reported before any phase";
        ASSERT_TRUE(phases.back().counted) << "work reported in uncounted phase " << phases.back().name;
        phases.back().files_done += files;
        phases.back().bytes_done += bytes;
    }
    std::vector<RecordedPhase> phases;
};

class PackerProgressTest : public PackerWorkspace {
protected:
    void SetUp() override {
        PackerWorkspace::SetUp();
        // A failed assertion in the base SetUp returns only from that function, so without this
        // check the files would be written into a workspace that was not set up.
        if (HasFatalFailure()) return;
        write_text(app_ / "toravine_app.exe", "runner\n");
        // Larger than the hashing and inflating chunks (1 MiB), so that it is
        // reported in several pieces.
        write_text(app_ / "toravine_engine.dll", fixtures::noise(2'500'000, 1));
        write_text(app_ / "flutter_windows.dll", fixtures::noise(70'000, 2));
        write_text(app_ / "data/app.so", "app\n");
        write_text(app_ / "data/icudtl.dat", "icu\n");
        // Adds one to the file count and nothing to the byte count.
        write_text(app_ / "empty", "");
    }
    // The sizes follow SetUp: "runner\n" has 7 bytes, "app\n" and "icu\n" have 4 each. The
    // launcher counts because it is packed as an entry too.
    std::uint64_t input_bytes() const { return 7 + 2'500'000 + 70'000 + 4 + 4 + launcher_bytes_.size(); }
};

TEST_F(PackerProgressTest, PackingAndVerifyingReportEveryFileAndByteOfEachPhase) {
    RecordingProgress packing;
    const auto summary = pack_exe({launcher_, std::nullopt, app_, out_}, packing);
    ASSERT_TRUE(summary) << summary.error().message;
    ASSERT_EQ(summary->input_bytes, input_bytes());
    const std::uint64_t files = 7;  // with the launcher as Toravine.exe
    // The files are read while their pieces are compressed and written, so
    // one phase counts them as the pieces are written.
    EXPECT_EQ(packing.phases, (std::vector<RecordedPhase>{
                                  {"compressing", true, files, input_bytes(), files, input_bytes()},
                                  {"checking", true, files, input_bytes(), files, input_bytes()},
                              }));

    RecordingProgress verifying;
    const auto verified = verify_exe(out_, verifying);
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(verifying.phases,
              (std::vector<RecordedPhase>{{"verifying", true, files, input_bytes(), files, input_bytes()}}));
}

TEST_F(PackerProgressTest, ShowingProgressLeavesTheOutputByteForByteTheSame) {
    ASSERT_TRUE(pack_exe({launcher_, std::nullopt, app_, out_}));
    // Read before the second run, which writes to the same path.
    const Bytes quiet = read_bytes(out_);
    RecordingProgress progress;
    ASSERT_TRUE(pack_exe({launcher_, std::nullopt, app_, out_}, progress));
    EXPECT_EQ(read_bytes(out_), quiet);
}

TEST_F(PackerProgressTest, ALineOffTheTerminalWritesNothingAndOneOnItEndsBlanked) {
    for (const bool on_terminal : {false, true}) {
        // Declared outside the inner block because the line's callback refers to it; the checks
        // come after the line is destroyed, so anything written at its end is included.
        std::vector<std::string> written;
        {
            ProgressLine line(
                on_terminal, [&](std::string_view text) { written.emplace_back(text); },
                [] { return ProgressMeter::Clock::time_point{}; });
            ASSERT_TRUE(pack_exe({launcher_, std::nullopt, app_, out_}, line.progress()));
            ASSERT_TRUE(verify_exe(out_, line.progress()));
        }
        if (!on_terminal) {
            // The message is evaluated only on failure, so front() is not called on an empty list.
            EXPECT_TRUE(written.empty()) << written.front();
            continue;
        }
        // Each phase drawn once (the clock stands still), then the blanking.
        ASSERT_EQ(written.size(), 4u);
        EXPECT_EQ(written[0].rfind("\rcompressing: 0/7 files, 0.0/", 0), 0u) << written[0];
        EXPECT_EQ(written[1].rfind("\rchecking: 0/7 files, 0.0/", 0), 0u) << written[1];
        EXPECT_EQ(written[2].rfind("\rverifying: 0/7 files, 0.0/", 0), 0u) << written[2];
        // The carriage return sits at index 0, so the index of the last character that is not a
        // space equals the length of the text without padding.
        EXPECT_EQ(written[3], "\r" + std::string(written[2].find_last_not_of(' '), ' ') + "\r");
    }
}

}  // namespace
}  // namespace toravine::pack
