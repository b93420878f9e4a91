// The Windows Elevation: the running executable's path, the user's SID,
// the security descriptors and the drive rule through the code the machine
// operations use too, the elevated "--install-machine" run through the
// shell's "runas" verb, and warning events of the source "Toravine".
#pragma once

#include "../elevation.h"

namespace toravine::win {

class WinElevation final : public Elevation {
public:
    // Fixed when the program is built: true in the build that carries the payload.
    explicit WinElevation(bool carries_payload) : carries_payload_(carries_payload) {}

    Result<std::string> current_exe() const override;
    Result<std::string> user_sid() const override;
    Result<SecurityText> read_security(std::string_view path) const override;
    bool carries_payload() const override { return carries_payload_; }
    ElevatedRun run_machine_install(std::string_view exe) const override;
    void report_event(std::string_view message) const override;
    bool is_on_fixed_drive(std::string_view path) const override;
    Result<std::string> final_path(std::string_view path) const override;

private:
    bool carries_payload_;
};

}  // namespace toravine::win
