// What a shell request that started no elevated child means.
#pragma once

#include <cstdint>

#include "elevated_run.h"

namespace toravine {

// The system error a refused elevation prompt leaves (ERROR_CANCELLED).
inline constexpr std::uint32_t error_cancelled = 1223;

// The user refusing the prompt is Cancelled; every other error is Failed.
ElevatedRun unstarted_run(std::uint32_t last_error);

}  // namespace toravine
