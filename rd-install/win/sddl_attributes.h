// Security attributes that give a new file or folder the descriptor an SDDL
// text describes (SDDL revision 1); the handle is never inherited.
#pragma once

#include <string_view>

#include "base/error.h"
#include "handles.h"
#include "windows_api.h"

namespace toravine::win {

class SddlAttributes {
public:
    // An error of the kind Other when the text is not valid Unicode or the
    // system does not accept it (wrapping the system's error).
    static Result<SddlAttributes> from(std::string_view sddl);

    SECURITY_ATTRIBUTES* get() { return &attributes_; }

private:
    UniqueLocal descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace toravine::win
