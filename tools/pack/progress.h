// Progress of the packer's long steps: what a step reports as it goes
// (phases, files and bytes done), and the meter that shows it as one line
// redrawn in place on a terminal. Portable; the only system question (is the
// error stream a terminal?) lives in terminal.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace toravine::pack {

// What a long step reports. Calls come from the thread doing the work.
class Progress {
public:
    virtual ~Progress() = default;
    // A phase whose work is counted: files and bytes done of these totals,
    // from none.
    virtual void begin(std::string_view phase, std::uint64_t files, std::uint64_t bytes) = 0;
    // A phase done by one call that says nothing until it returns: only its
    // size and the time it has taken so far can be shown.
    virtual void begin_uncounted(std::string_view phase, std::uint64_t bytes) = 0;
    // More work of the current counted phase done.
    virtual void advance(std::uint64_t files, std::uint64_t bytes) = 0;
};

// Reports nowhere: the default of every packer call, and what a run whose
// error stream is not a terminal uses.
Progress& no_progress();

// One moment of a phase, as the line shows it.
struct ProgressFigures {
    std::string_view phase;
    bool counted = true;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::chrono::milliseconds elapsed{};  // since the phase began
};

// The rate and the time left need this much of the phase behind them.
inline constexpr std::chrono::milliseconds estimate_after{1000};

// "reading: 120/4000 files, 120.5/581.0 MB, 45.2 MB/s, 0:40 left" for a
// counted phase; the rate (average over the phase) appears once the phase
// has run estimate_after and done some bytes, the time left while bytes
// remain and it is under 100 hours. "compressing: 581.0 MB, 0:12 elapsed" for
// an uncounted one. Sizes in kB, MB or GB by the total, rounded down.
std::string progress_line(const ProgressFigures& figures);

// The clock of the progress line unless a test gives its own.
inline std::chrono::steady_clock::time_point steady_now() {
    return std::chrono::steady_clock::now();
}

// Draws the line through write: "\r", the line, and blanks over what is left
// of a longer line drawn before. A new phase is drawn at once; further work
// and passing time at most every redraw_interval, and only when the line
// changed. Thread-safe: tick() may come from another thread than the work.
class ProgressMeter final : public Progress {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    using Write = std::function<void(std::string_view)>;
    static constexpr std::chrono::milliseconds redraw_interval{200};

    explicit ProgressMeter(Write write, Now now = steady_now);

    void begin(std::string_view phase, std::uint64_t files, std::uint64_t bytes) override;
    void begin_uncounted(std::string_view phase, std::uint64_t bytes) override;
    void advance(std::uint64_t files, std::uint64_t bytes) override;
    // Time passing without work: redraws the elapsed time, rate and time left
    // when a redraw is due.
    void tick();
    // Blanks the line and returns to its start, so that what is printed next
    // starts on a clean line. Nothing when nothing is shown.
    void clear();

private:
    void start_phase(std::string_view phase, bool counted, std::uint64_t files, std::uint64_t bytes);
    void draw_if_due();
    void draw(Clock::time_point now);

    Write write_;
    Now now_;
    std::mutex mutex_;
    bool active_ = false;  // a phase has begun
    std::string phase_;
    ProgressFigures figures_;
    Clock::time_point phase_start_{};
    Clock::time_point last_draw_{};
    std::string shown_line_;       // the line on screen
    std::size_t shown_width_ = 0;  // its width; 0 when none is shown
};

// Redraws a meter every interval from a thread of its own while it lives, so
// that the time shown moves on while the work reports nothing.
class ProgressTicker {
public:
    explicit ProgressTicker(ProgressMeter& meter, std::chrono::milliseconds interval = ProgressMeter::redraw_interval);
    ~ProgressTicker();
    ProgressTicker(const ProgressTicker&) = delete;
    ProgressTicker& operator=(const ProgressTicker&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

// The progress of one run of the packer: on a terminal, a meter kept moving
// by a ticker, whose line is blanked when the run ends so that the result
// prints on a clean line; elsewhere no_progress(), and nothing is written.
class ProgressLine {
public:
    ProgressLine(bool on_terminal, ProgressMeter::Write write, ProgressMeter::Now now = steady_now);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    Progress& progress();

private:
    std::optional<ProgressMeter> meter_;
    std::optional<ProgressTicker> ticker_;
};

}  // namespace toravine::pack
