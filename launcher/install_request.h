// `--install`: the user's own, non-elevated request for a machine-wide
// installation. It makes sure this executable is on a local fixed drive and
// that nobody but the user and the system's trusted principals can have
// changed it or any folder above it, then runs it elevated with
// "--install-machine" and passes its code on. It shows no box: a refused
// path goes to the event log, every outcome is the code.
#pragma once

#include "base/codes.h"
#include "elevation.h"

namespace toravine {

ResultCode install_request(const Elevation& elevation);

}  // namespace toravine
