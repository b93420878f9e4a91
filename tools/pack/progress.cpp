/*
 * Turns reports of work done into one status line that is redrawn in place. A new phase resets the
 * figures and draws at once; advance() and tick() redraw only when enough time has passed, and
 * draw() writes only a line that differs from the one shown. The meter's mutex guards both the
 * figures and the record of what is on screen, because the ticker's thread comes in beside the
 * working one. ProgressLine ties the parts together: on a terminal it builds the meter and then
 * the ticker, and it takes them down in reverse.
 */
#include "progress.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace toravine::pack {
namespace {

// Has no state, so one shared object can serve several callers and threads at once.
class NullProgress final : public Progress {
public:
    void begin(std::string_view, std::uint64_t, std::uint64_t) override {}
    void begin_uncounted(std::string_view, std::uint64_t) override {}
    void advance(std::uint64_t, std::uint64_t) override {}
};

struct Unit {
    std::uint64_t bytes;
    const char* name;
};

// One unit for both figures of a line, chosen by the total, so that the
// line keeps its form while the work goes on.
Unit size_unit(std::uint64_t total) {
    // 999,999 bytes show as "999.9 kB" and 1,000,000 as "1.0 MB"; gigabytes start only at
    // 10,000,000,000, so 9,999,999,999 is still "9999.9 MB".
    if (total < 1'000'000) return {1'000, "kB"};
    if (total < 10'000'000'000) return {1'000'000, "MB"};
    return {1'000'000'000, "GB"};
}

// In tenths of the unit, rounded down: a figure reaches the total only when
// the work does.
std::string tenths(std::uint64_t bytes, std::uint64_t unit) {
    // Integer division does the rounding down: 120,560,000 bytes in MB are 1205 tenths, shown as
    // "120.5". unit must be at least 10, or the divisor would be zero.
    const std::uint64_t t = bytes / (unit / 10);
    return std::to_string(t / 10) + "." + std::to_string(t % 10);
}

// m:ss, or h:mm:ss from an hour on.
std::string clock_text(std::uint64_t seconds) {
    const std::uint64_t h = seconds / 3600;
    // 3725 seconds give h 1, m 62 % 60 = 2 and s 5, so "1:02:05"; 65 seconds give "1:05".
    const std::uint64_t m = seconds / 60 % 60;
    const std::uint64_t s = seconds % 60;
    auto two = [](std::uint64_t v) {
        char text[24];
        std::snprintf(text, sizeof text, "%02llu", static_cast<unsigned long long>(v));
        return std::string(text);
    };
    if (h > 0) return std::to_string(h) + ":" + two(m) + ":" + two(s);
    return std::to_string(m) + ":" + two(s);
}

constexpr double longest_estimate_seconds = 100.0 * 3600;

}  // namespace

// The object is made on the first call and lasts until the program ends, so the reference may be
// kept.
Progress& no_progress() {
    static NullProgress none;
    return none;
}

// Builds the line from left to right and returns as soon as the next part cannot be given. With
// 30,000,000 of 120,000,000 bytes done after 4 seconds, the rate is "7.5 MB/s" and the remaining
// 90,000,000 bytes give "0:12 left".
std::string progress_line(const ProgressFigures& f) {
    std::string line(f.phase);
    line += ": ";
    const Unit unit = size_unit(f.bytes_total);
    if (!f.counted) {
        line += tenths(f.bytes_total, unit.bytes) + " " + unit.name + ", ";
        line += clock_text(static_cast<std::uint64_t>(f.elapsed.count() / 1000)) + " elapsed";
        return line;
    }
    line += std::to_string(f.files_done) + "/" + std::to_string(f.files_total) + " files, ";
    line += tenths(f.bytes_done, unit.bytes) + "/" + tenths(f.bytes_total, unit.bytes) + " " + unit.name;
    // Past this line elapsed is at least a second and bytes_done is not zero, so neither division
    // below has a zero divisor.
    if (f.elapsed < estimate_after || f.bytes_done == 0) return line;

    const double seconds = static_cast<double>(f.elapsed.count()) / 1000.0;
    const double rate = static_cast<double>(f.bytes_done) / seconds;  // bytes per second, > 0
    const Unit rate_unit = rate < 1e6 ? Unit{1'000, "kB"} : Unit{1'000'000, "MB"};
    line += ", " + tenths(static_cast<std::uint64_t>(rate), rate_unit.bytes) + " " + rate_unit.name + "/s";
    // Also keeps the unsigned subtraction below from wrapping when more was done than the total
    // announced.
    if (f.bytes_done >= f.bytes_total) return line;
    // Rounded up, so the line does not say "0:00 left" while bytes remain.
    const double left = std::ceil(static_cast<double>(f.bytes_total - f.bytes_done) / rate);
    // Compared as a double before the conversion to an integer. An estimate of 360,000 seconds or
    // more is left out, and the rate stands alone.
    if (left < longest_estimate_seconds) line += ", " + clock_text(static_cast<std::uint64_t>(left)) + " left";
    return line;
}

ProgressMeter::ProgressMeter(Write write, Now now) : write_(std::move(write)), now_(std::move(now)) {}

void ProgressMeter::begin(std::string_view phase, std::uint64_t files, std::uint64_t bytes) {
    start_phase(phase, true, files, bytes);
}

void ProgressMeter::begin_uncounted(std::string_view phase, std::uint64_t bytes) {
    start_phase(phase, false, 0, bytes);
}

// Copies phase, since the caller's view need not outlive the call. now_ and write_ run here with
// the mutex held, as they do for each draw, so neither may call back into the meter.
void ProgressMeter::start_phase(std::string_view phase, bool counted, std::uint64_t files, std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    active_ = true;
    phase_ = phase;
    figures_ = ProgressFigures{};
    figures_.counted = counted;
    figures_.files_total = files;
    figures_.bytes_total = bytes;
    phase_start_ = now_();
    draw(phase_start_);
}

// Work reported before the first phase or after clear() is dropped. Otherwise it is added even
// when no redraw is due, and the next draw shows it.
void ProgressMeter::advance(std::uint64_t files, std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    if (!active_) return;
    figures_.files_done += files;
    figures_.bytes_done += bytes;
    draw_if_due();
}

void ProgressMeter::tick() {
    const std::lock_guard lock(mutex_);
    if (active_) draw_if_due();
}

void ProgressMeter::clear() {
    const std::lock_guard lock(mutex_);
    active_ = false;
    if (shown_width_ == 0) return;
    std::string blank = "\r";
    blank.append(shown_width_, ' ');
    blank += '\r';
    write_(blank);
    shown_width_ = 0;
}

// The caller holds mutex_. The interval counts from the last draw(), even one that found the line
// unchanged and wrote nothing.
void ProgressMeter::draw_if_due() {
    const Clock::time_point now = now_();
    if (now - last_draw_ >= redraw_interval) draw(now);
}

void ProgressMeter::draw(Clock::time_point now) {
    last_draw_ = now;
    figures_.phase = phase_;
    figures_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - phase_start_);
    std::string line = progress_line(figures_);
    if (shown_width_ != 0 && line == shown_line_) return;  // a slow terminal gets only changes
    std::string text = "\r" + line;
    // A line of 35 after one of 40 gets 5 blanks, or the old line's last characters would stay
    // visible.
    if (line.size() < shown_width_) text.append(shown_width_ - line.size(), ' ');
    shown_width_ = line.size();
    shown_line_ = std::move(line);
    write_(text);
}

// The meter must outlive the ticker. The thread uses mutex_ and wake_ from its first moment, so
// both are declared before thread_: they are built before it starts and destroyed after it is
// joined.
ProgressTicker::ProgressTicker(ProgressMeter& meter, std::chrono::milliseconds interval)
    : thread_([this, &meter, interval](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          for (;;) {
              // Nothing but the stop request wakes it before the interval.
              wake_.wait_for(lock, stop, interval, [] { return false; });
              if (stop.stop_requested()) return;
              meter.tick();
          }
      }) {}

// The jthread asks its thread to stop, which ends the wait at once, and then joins it; at most a
// tick() already running is waited for.
ProgressTicker::~ProgressTicker() = default;

ProgressLine::ProgressLine(bool on_terminal, ProgressMeter::Write write, ProgressMeter::Now now) {
    if (!on_terminal) return;
    meter_.emplace(std::move(write), std::move(now));
    ticker_.emplace(*meter_);
}

ProgressLine::~ProgressLine() {
    ticker_.reset();  // no redraw after the line is blanked
    if (meter_) meter_->clear();
}

// On a terminal the reference points into this object and is valid only as long as it lives.
Progress& ProgressLine::progress() {
    return meter_ ? static_cast<Progress&>(*meter_) : no_progress();
}

}  // namespace toravine::pack
