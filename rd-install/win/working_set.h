// Dropping pages this process will not read again from its working set.
#pragma once

#include <cstdint>
#include <span>

namespace toravine::win {

// Takes the pages of the range out of the working set. They stay mapped:
// an image page read again later is read back from the file. Best effort:
// nothing to report when the system keeps them.
void drop_from_working_set(std::span<const std::uint8_t> range);

}  // namespace toravine::win
