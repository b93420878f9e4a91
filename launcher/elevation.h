// What the install request reaches of the system: its own path, the user,
// security descriptors, whether this build carries the payload, the elevated
// machine install, the event log and the type of the drive its path is on.
#pragma once

#include <string>
#include <string_view>

#include "fs/acl.h"
#include "elevated_run.h"
#include "base/error.h"

namespace toravine {

// Stateless apart from carries_payload; the operations are declared in the
// order of the interface's table.
class Elevation {
public:
    virtual ~Elevation() = default;

    virtual Result<std::string> current_exe() const = 0;
    virtual Result<std::string> user_sid() const = 0;
    virtual Result<SecurityText> read_security(std::string_view path) const = 0;
    virtual bool carries_payload() const = 0;
    virtual ElevatedRun run_machine_install(std::string_view exe) const = 0;
    // A warning event of the source "Toravine"; failures are ignored.
    virtual void report_event(std::string_view message) const = 0;
    // True when the path lies on a drive letter whose root the system reports
    // as a local fixed drive (the machine install's drive rule); never for a
    // UNC or device path.
    virtual bool is_on_fixed_drive(std::string_view path) const = 0;
    // Where the file at path really is (Machine::final_path).
    virtual Result<std::string> final_path(std::string_view path) const = 0;
};

}  // namespace toravine
