// Where the threaded steps (the files check, the inflater) get their threads.
// A step joins through the same starter every thread it started before it
// returns or ends; a test hands in a starter of its own that counts both.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>

namespace toravine {

class ThreadStarter {
public:
    virtual ~ThreadStarter() = default;
    // Runs `work` on a new thread; std::system_error when the system gives none.
    virtual std::jthread start(std::function<void(std::stop_token)> work) = 0;
    // Waits until a thread start() gave has ended.
    virtual void join(std::jthread& thread) = 0;
};

// The system's threads, joined as std::jthread joins.
ThreadStarter& system_threads();

}  // namespace toravine
