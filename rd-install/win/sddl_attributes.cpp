/*
 * Parses an SDDL text into a descriptor and offers it in two forms: attributes for creating an
 * object, and owner and DACL pointers for changing an existing one. Both forms point into the
 * descriptor this object owns, so it must outlive their use.
 */
#include "sddl_attributes.h"

#include <utility>

#include "wide.h"

#include <sddl.h>

namespace toravine::win {

Result<SddlAttributes> SddlAttributes::from(std::string_view sddl) {
    const auto text = to_wide(sddl);
    if (!text) return fail(Error::other("security descriptor text is not valid Unicode"));
    SddlAttributes out;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text->c_str(), SDDL_REVISION_1, out.descriptor_.put(),
                                                                nullptr)) {
        return fail(Error::other("security descriptor text not accepted", ::GetLastError()));
    }
    // The descriptor lives in its own allocation, so the pointer stays good
    // when this object moves.
    out.attributes_.nLength = sizeof out.attributes_;
    out.attributes_.lpSecurityDescriptor = out.descriptor_.get();
    out.attributes_.bInheritHandle = FALSE;
    return out;
}

Result<SddlAttributes::OwnerAndDacl> SddlAttributes::owner_and_dacl() const {
    OwnerAndDacl parts;
    BOOL owner_defaulted = FALSE;
    BOOL dacl_present = FALSE;
    BOOL dacl_defaulted = FALSE;
    // A DACL can be present yet null, which would grant everyone full access, so presence and
    // pointer are both tested. A missing owner is no failure and stays null.
    if (!::GetSecurityDescriptorOwner(descriptor_.get(), &parts.owner, &owner_defaulted) ||
        !::GetSecurityDescriptorDacl(descriptor_.get(), &dacl_present, &parts.dacl, &dacl_defaulted) ||
        !dacl_present || parts.dacl == nullptr) {
        return fail(Error::other("security descriptor without a DACL"));
    }
    return parts;
}

}  // namespace toravine::win
