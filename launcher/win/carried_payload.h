// The launcher's own image, as the system loaded it, and what it carries.
#pragma once

#include <cstdint>
#include <span>

namespace toravine::win {

// The bytes of a module that the system mapped as an image: from its base,
// SizeOfImage long, as its mapped PE32+ headers state. Empty when the base
// does not start with PE32+ headers.
std::span<const std::uint8_t> loaded_image(const void* base);

}  // namespace toravine::win
