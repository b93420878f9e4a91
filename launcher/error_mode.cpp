#include "error_mode.h"

namespace toravine {

void LauncherErrorMode::silence() {
    replaced_ = system_.set_process_mode(silent_error_mode);
}

unsigned LauncherErrorMode::inherited() const {
    return replaced_ ? *replaced_ : system_.process_mode();
}

InheritedErrorModeScope::InheritedErrorModeScope(const LauncherErrorMode& modes)
    : system_(modes.system()),
      // The thread first: from here on a critical error of this thread shows
      // no box, whatever the process mode.
      thread_mode_(system_.set_thread_mode(silent_thread_error_mode)),
      process_mode_(system_.set_process_mode(modes.inherited())) {}

InheritedErrorModeScope::~InheritedErrorModeScope() {
    system_.set_process_mode(process_mode_);
    if (thread_mode_) system_.set_thread_mode(*thread_mode_);
}

}  // namespace toravine
