// The launcher's own error mode, and the one the app gets.
//
// The launcher silences the system's error boxes for itself at entry. A
// child process inherits the error mode of the process that creates it, so
// without care the app would run its whole life with crash reporting and
// critical-error boxes off. The mode that the entry point replaced is kept
// here and put back only while a child is being created.
#pragma once

#include <optional>

namespace toravine {

// Error-mode bits, with the values the system gives them.
inline constexpr unsigned error_mode_fail_critical = 0x0001;     // SEM_FAILCRITICALERRORS
inline constexpr unsigned error_mode_no_fault_box = 0x0002;      // SEM_NOGPFAULTERRORBOX
inline constexpr unsigned error_mode_no_open_file_box = 0x8000;  // SEM_NOOPENFILEERRORBOX

// The launcher's mode: no critical-error, fault or open-file boxes.
inline constexpr unsigned silent_error_mode =
    error_mode_fail_critical | error_mode_no_fault_box | error_mode_no_open_file_box;
// What the creating thread keeps while the process mode is the inherited one.
inline constexpr unsigned silent_thread_error_mode = error_mode_fail_critical | error_mode_no_open_file_box;

// The system's process and thread error modes.
class ErrorModeSystem {
public:
    virtual ~ErrorModeSystem() = default;
    virtual unsigned process_mode() const = 0;
    // Sets the process mode and returns the one it replaced.
    virtual unsigned set_process_mode(unsigned mode) const = 0;
    // Sets the calling thread's mode and returns the one it replaced; none
    // when the system refuses.
    virtual std::optional<unsigned> set_thread_mode(unsigned mode) const = 0;
};

class LauncherErrorMode {
public:
    explicit LauncherErrorMode(const ErrorModeSystem& system) : system_(system) {}

    // Silences the process and keeps the mode this replaced for children.
    void silence();
    // The mode silence() replaced; the current mode when it was not called.
    unsigned inherited() const;

    const ErrorModeSystem& system() const { return system_; }

private:
    const ErrorModeSystem& system_;
    std::optional<unsigned> replaced_;
};

// For its lifetime the process mode is the inherited one, so that a child
// created meanwhile gets what the launcher itself was given. The creating
// thread keeps failing critical errors without a box all the while (a
// thread's mode is not inherited), and both modes in force before come
// back when the scope ends: the launcher stays silent after the start.
class InheritedErrorModeScope {
public:
    explicit InheritedErrorModeScope(const LauncherErrorMode& modes);
    ~InheritedErrorModeScope();
    InheritedErrorModeScope(const InheritedErrorModeScope&) = delete;
    InheritedErrorModeScope& operator=(const InheritedErrorModeScope&) = delete;

private:
    const ErrorModeSystem& system_;
    std::optional<unsigned> thread_mode_;
    unsigned process_mode_;
};

}  // namespace toravine
