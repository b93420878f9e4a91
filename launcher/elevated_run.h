// The outcome of running a copy of the launcher elevated and waiting for it.
#pragma once

#include <cstdint>

namespace toravine {

struct ElevatedRun {
    enum class Kind {
        Exited,     // the child ran; exit_code holds its code
        Cancelled,  // the user refused the elevation prompt
        Failed,     // not started, no process handle, or no readable exit code
    };
    Kind kind = Kind::Failed;
    std::uint32_t exit_code = 0;  // only for Exited

    static ElevatedRun exited(std::uint32_t code) { return {Kind::Exited, code}; }
    static ElevatedRun cancelled() { return {Kind::Cancelled, 0}; }
    static ElevatedRun failed() { return {Kind::Failed, 0}; }

    bool operator==(const ElevatedRun&) const = default;
};

}  // namespace toravine
