// The packer's machine-readable reports: `inspect --json` and `verify --json`
// each print one JSON document (the schema is in the README). Text is UTF-8;
// bytes that are not valid UTF-8 are written as U+FFFD, so the document is
// always valid JSON whatever a path holds.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "packer.h"

namespace toravine::pack {

// The schema's number; it changes only when a field changes its meaning or
// goes away (new fields may appear without it).
inline constexpr int json_schema = 1;

// `text` as a JSON string, quotes included.
std::string json_string(std::string_view text);

// What `inspect --json` prints for `exe`: its inspection, or the error that
// kept it from being read.
std::string inspection_json(std::string_view exe, const Result<Inspection>& inspection);

// What `verify --json` prints for `exe`: what it carries (null fields when it
// could not be read) and the verification's outcome and fault.
std::string verification_json(std::string_view exe, const Result<Inspection>& inspection, const Status& verified);

}  // namespace toravine::pack
