// Windows readers behind the trust rules of acl.h: the owner and DACL of a
// path as SDDL text, the current user's SID, and the machine-folder
// predicate (rd-install/win/acl_readers.cpp).
#pragma once

#include <string>
#include <string_view>

#include "fs/acl.h"
#include "base/error.h"

namespace toravine {

Result<SecurityText> read_security(std::string_view path);
Result<std::string> user_sid();
bool machine_folder_trusted(std::string_view path);

}  // namespace toravine
