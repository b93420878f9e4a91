// A thread starter for the threaded steps' tests: real threads, counted as
// they are started and as the step joins them, so a test sees that every
// thread started was joined, whatever the system still lists for a moment.
// `leaving`, if set, runs on a thread when it is done with its work: on a
// started thread when its work returns, on the step's own thread when it
// begins to join the others.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/thread_starter.h"

namespace toravine::testing_support {

class CountingThreads final : public ThreadStarter {
public:
    std::function<void()> leaving;

    std::jthread start(std::function<void(std::stop_token)> work) override {
        std::jthread thread([this, work = std::move(work)](std::stop_token stop) {
            work(std::move(stop));
            if (leaving) leaving();
        });
        started_.fetch_add(1);
        return thread;
    }

    void join(std::jthread& thread) override {
        if (leaving) leaving();
        thread.join();
        joined_.fetch_add(1);
    }

    std::size_t started() const { return started_.load(); }
    std::size_t joined() const { return joined_.load(); }

private:
    std::atomic<std::size_t> started_{0};
    std::atomic<std::size_t> joined_{0};
};

}  // namespace toravine::testing_support
