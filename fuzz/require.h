// The fuzz targets' check: a property that does not hold ends the run with
// abort(), which libFuzzer and the replay program both report as a crash.
#pragma once

#include <cstdlib>

namespace fuzz {

inline void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace fuzz
