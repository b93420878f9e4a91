// Wall-clock timing for the benchmark. Each figure is the best of several
// runs, the run least disturbed by the rest of the machine; the median is
// kept to show how disturbed the others were.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <limits>
#include <vector>

namespace toravine::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class F>
double time_of(F&& action) {
    const auto start = Clock::now();
    action();
    return seconds_since(start);
}

class Samples {
public:
    void add(double seconds) { samples_.push_back(seconds); }
    double seconds() const {
        return samples_.empty() ? std::numeric_limits<double>::infinity()
                                : *std::min_element(samples_.begin(), samples_.end());
    }
    double ms() const { return seconds() * 1000.0; }
    double median_ms() const {
        if (samples_.empty()) return 0;
        std::vector<double> sorted = samples_;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2] * 1000.0;
    }
    int count() const { return static_cast<int>(samples_.size()); }
    double seconds_of_last() const { return samples_.empty() ? 0.0 : samples_.back(); }

private:
    std::vector<double> samples_;
};

// Runs round() at least min_rounds times and goes on, up to max_rounds, for
// as long as the last few rounds still lowered one of the watched bests: on
// a shared machine a busy spell then costs more rounds instead of a figure.
inline int run_rounds(int min_rounds, int max_rounds, std::initializer_list<const Samples*> watched,
                      const std::function<void()>& round) {
    constexpr int quiet_rounds = 4;
    std::vector<double> bests(watched.size(), std::numeric_limits<double>::infinity());
    int last_improved = 0;
    int rounds = 0;
    while (rounds < max_rounds && (rounds < min_rounds || rounds - last_improved < quiet_rounds)) {
        round();
        ++rounds;
        std::size_t i = 0;
        for (const Samples* samples : watched) {
            if (samples->seconds() < bests[i] * 0.99) last_improved = rounds;
            bests[i] = std::min(bests[i], samples->seconds());
            ++i;
        }
    }
    return rounds;
}

}  // namespace toravine::bench
