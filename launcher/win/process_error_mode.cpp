/*
 * Connects LauncherErrorMode to the Windows error mode calls and keeps one instance for the
 * process.
 */
#include "win/process_error_mode.h"

#include "win/windows_api.h"

namespace toravine::win {

namespace {

class WinErrorModeSystem final : public ErrorModeSystem {
public:
    unsigned process_mode() const override { return ::GetErrorMode(); }
    unsigned set_process_mode(unsigned mode) const override { return ::SetErrorMode(mode); }
    std::optional<unsigned> set_thread_mode(unsigned mode) const override {
        DWORD previous = 0;
        // No value tells a failed call apart from a previous mode of 0.
        if (!::SetThreadErrorMode(mode, &previous)) return std::nullopt;
        return previous;
    }
};

}  // namespace

LauncherErrorMode& launcher_error_mode() {
    // Declared first because modes is built on it, and so destroyed after it.
    static const WinErrorModeSystem system;
    static LauncherErrorMode modes(system);
    return modes;
}

}  // namespace toravine::win
