// The error mode the app inherits: what the launcher was given, never the
// silence it gave itself, with the launcher silent again afterwards.
#include "error_mode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace toravine {
namespace {

// A process with one thread; remembers every change in order.
class FakeErrorModes final : public ErrorModeSystem {
public:
    // The two arguments are the modes in force before the launcher code runs.
    explicit FakeErrorModes(unsigned process, unsigned thread = 0) : process_(process), thread_(thread) {}

    unsigned process_mode() const override { return process_; }
    // Returns the mode it replaces, as the Windows SetErrorMode does.
    unsigned set_process_mode(unsigned mode) const override {
        changes.push_back("process " + std::to_string(mode));
        const unsigned previous = process_;
        process_ = mode;
        return previous;
    }
    std::optional<unsigned> set_thread_mode(unsigned mode) const override {
        // A refusal comes before the recording, so it leaves neither an entry in changes nor a new
        // thread mode.
        if (refuse_thread_mode) return std::nullopt;
        changes.push_back("thread " + std::to_string(mode));
        const unsigned previous = thread_;
        thread_ = mode;
        return previous;
    }

    unsigned thread_mode() const { return thread_; }

    bool refuse_thread_mode = false;
    mutable std::vector<std::string> changes;

private:
    mutable unsigned process_;
    mutable unsigned thread_;
};

// Each case goes through the whole cycle: silence the launcher, enter the scope, leave it. The
// given mode must show only inside the scope, whether it was zero, partly silent or already fully
// silent.
TEST(ErrorMode, ChildIsCreatedUnderTheModeTheLauncherWasGiven) {
    const struct {
        const char* name;
        unsigned given;
        unsigned thread;
        bool refuse_thread_mode;
    } cases[] = {
        {"nothing silenced", 0, 0, false},
        {"critical errors failed", error_mode_fail_critical, 0, false},
        {"no open-file box", error_mode_no_open_file_box, 0, false},
        {"already silent", silent_error_mode, 0, false},
        {"a thread mode of its own", 0, error_mode_no_open_file_box, false},
        {"thread mode refused", error_mode_no_fault_box, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeErrorModes system(c.given, c.thread);
        system.refuse_thread_mode = c.refuse_thread_mode;
        LauncherErrorMode modes(system);
        modes.silence();
        EXPECT_EQ(system.process_mode(), silent_error_mode);
        EXPECT_EQ(modes.inherited(), c.given);

        {
            // The braces matter: the modes are put back when the scope object is destroyed, and
            // the checks after them rely on that.
            const InheritedErrorModeScope scope(modes);
            // What CreateProcessW would hand on, and how this thread behaves meanwhile.
            EXPECT_EQ(system.process_mode(), c.given);
            // When the thread mode is refused, the process mode is still expected to be handed on;
            // only the thread's own silence is missing.
            if (!c.refuse_thread_mode) {
                EXPECT_EQ(system.thread_mode(), silent_thread_error_mode);
            }
        }
        EXPECT_EQ(system.process_mode(), silent_error_mode) << "the launcher must stay silent";
        // The thread gets back the mode it had, not zero. In the refused case it was never
        // changed.
        EXPECT_EQ(system.thread_mode(), c.thread);
    }
}

// Entering silences the thread and then opens the process mode; leaving undoes this in reverse. In
// any other order there would be a moment with neither mode silent, when an error on this thread
// could bring up a box.
TEST(ErrorMode, ThreadIsSilencedBeforeTheProcessModeOpensUp) {
    FakeErrorModes system(0);
    LauncherErrorMode modes(system);
    modes.silence();
    // Drops the entry made by silence, so that only the scope's four changes are compared.
    system.changes.clear();
    { const InheritedErrorModeScope scope(modes); }
    EXPECT_EQ(system.changes,
              (std::vector<std::string>{"thread " + std::to_string(silent_thread_error_mode), "process 0",
                                        "process " + std::to_string(silent_error_mode), "thread 0"}));
}

// Here silence is never called, so there is no saved mode to hand on and inherited gives the
// current one. Leaving the scope must not impose the silent mode either: the process ends with the
// mode it started with.
TEST(ErrorMode, WithoutSilenceTheCurrentModeIsHandedOn) {
    FakeErrorModes system(error_mode_no_fault_box);
    const LauncherErrorMode modes(system);
    EXPECT_EQ(modes.inherited(), error_mode_no_fault_box);
    {
        const InheritedErrorModeScope scope(modes);
        EXPECT_EQ(system.process_mode(), error_mode_no_fault_box);
    }
    EXPECT_EQ(system.process_mode(), error_mode_no_fault_box);
}

}  // namespace
}  // namespace toravine
