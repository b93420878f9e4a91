// Reads the file version of a 64-bit Windows executable from its bytes,
// without loading it. Every read is bounds-checked; a malformed file gives a
// message, never a crash.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "payload/manifest.h"

namespace toravine {

// The version from VS_FIXEDFILEINFO (major, minor and patch from the file
// version's first three parts); none when the file has no version resource;
// otherwise a short English message saying what is wrong.
std::expected<std::optional<Version>, std::string> read_exe_version(std::span<const std::uint8_t> bytes);

}  // namespace toravine
