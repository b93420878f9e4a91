// The cold path of deploy_portable as it would run with the payload's digest
// computed once instead of twice (the flow checks it before creating the
// staging folder and the extraction checks it again over the same bytes).
// Only for measuring what that change is worth: it takes the same steps in
// the same order through the same FsOps, minus the second digest.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "codes.h"
#include "fsops.h"
#include "payload.h"

namespace toravine::bench {

// Expects no version folder yet (a cold start); anything else is code 18.
std::expected<std::string, ResultCode> deploy_cold_digest_once(const FsOps& fs, std::string_view local_app_data,
                                                               const EmbeddedPayload& payload);

}  // namespace toravine::bench
