/*
 * Hands out one stateless starter for the whole process; its join blocks without requesting a
 * stop, so a needed stop request must come first.
 */
#include "base/thread_starter.h"

#include <utility>

namespace toravine {

namespace {

class SystemThreads final : public ThreadStarter {
public:
    std::jthread start(std::function<void(std::stop_token)> work) override { return std::jthread(std::move(work)); }
    void join(std::jthread& thread) override { thread.join(); }
};

}  // namespace

ThreadStarter& system_threads() {
    static SystemThreads threads;
    return threads;
}

}  // namespace toravine
