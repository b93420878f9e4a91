/*
 * Sorts a launch error by its code: 1223 gives Cancelled, 5 gives Failed.
 */
#include "elevated_launch.h"

namespace toravine {

ElevatedRun unstarted_run(std::uint32_t last_error) {
    return last_error == error_cancelled ? ElevatedRun::cancelled() : ElevatedRun::failed();
}

}  // namespace toravine
