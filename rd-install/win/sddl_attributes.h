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

    // The parts of the descriptor that are set on an existing object: its
    // owner (null when the text names none) and its DACL, which the text
    // must give. Both point into this object's descriptor.
    struct OwnerAndDacl {
        PSID owner = nullptr;
        PACL dacl = nullptr;
    };
    Result<OwnerAndDacl> owner_and_dacl() const;

private:
    UniqueLocal descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace toravine::win
