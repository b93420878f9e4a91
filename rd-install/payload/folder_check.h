// What a check of a folder against an install manifest found: a match, a
// difference, or something that could not be read. A file held open by
// another process without read sharing is not a file that differs, and the
// flows report the two apart.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace toravine {

struct FolderCheck {
    enum class Verdict { Matches, Differs, Unreadable };
    Verdict verdict = Verdict::Matches;
    std::string path;            // what differs or could not be read
    std::optional<Error> error;  // Unreadable: the system's answer

    static FolderCheck differs(std::string path) { return {Verdict::Differs, std::move(path), std::nullopt}; }
    static FolderCheck unreadable(std::string path, Error error) {
        return {Verdict::Unreadable, std::move(path), std::move(error)};
    }
    bool matches() const { return verdict == Verdict::Matches; }
    // One line for a diagnostic: "<path> differs from the manifest" or
    // "<path> could not be read (<error>)".
    std::string describe() const;
};

}  // namespace toravine
