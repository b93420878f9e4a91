#include "win/working_set.h"

#include "win/windows_api.h"

namespace toravine::win {

void drop_from_working_set(std::span<const std::uint8_t> range) {
    if (range.empty()) return;
    // Unlocking pages that were never locked takes them out of the working
    // set; the call then reports ERROR_NOT_LOCKED, which is the expected answer.
    (void)::VirtualUnlock(const_cast<std::uint8_t*>(range.data()), range.size());
}

}  // namespace toravine::win
