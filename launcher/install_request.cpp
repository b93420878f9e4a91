#include "install_request.h"

#include <span>
#include <string>

#include "fs/acl.h"
#include "fs/winpath.h"

namespace toravine {

namespace {

// The event-log text for a path that failed the check; English only.
std::string refusal_text(const ChainVerdict& verdict) {
    using Kind = ChainVerdict::Kind;
    switch (verdict.kind) {
        case Kind::OddPath:
            return "Toravine install: odd exe path";
        case Kind::Unreadable:
            return "Toravine install: cannot read " + verdict.path;
        case Kind::IsLink:
            return "Toravine install: " + verdict.path + " is a link";
        case Kind::OthersMayChange:
            return "Toravine install: other users may change " + verdict.path;
        case Kind::Trusted:
            break;
    }
    return {};
}

}  // namespace

ResultCode install_request(const Elevation& elevation) {
    if (!elevation.carries_payload()) return code::no_payload;
    const auto exe = elevation.current_exe();
    if (!exe) return code::internal;
    const auto sid = elevation.user_sid();
    if (!sid) return code::internal;

    // The machine install refuses an executable that is not on a local fixed
    // drive; refusing it here spares the user an elevation prompt for an
    // install that must fail, and reads nothing from a share or a removable
    // drive, whose content someone else may change while the prompt is open.
    // Judged where it was started from and then where the system finds the
    // file really is: a drive letter made by SUBST passes as a fixed drive.
    const auto refuse_unless_fixed = [&](const std::string& path) {
        if (elevation.is_on_fixed_drive(path)) return false;
        elevation.report_event("Toravine install: " + path + " is not on a local fixed drive");
        return true;
    };
    if (refuse_unless_fixed(*exe)) return code::not_local_fixed_drive;
    const auto real_exe = elevation.final_path(*exe);
    if (!real_exe) return code::internal;
    const bool moved = !winpath::same_components(*real_exe, *exe);
    if (moved && refuse_unless_fixed(*real_exe)) return code::not_local_fixed_drive;

    // The user may change their own files; nobody else outside the trusted
    // principals may change the executable or any folder above it, or the
    // elevated run could execute what they planted.
    const SecurityReader reader = [&](std::string_view path) { return elevation.read_security(path); };
    for (const std::string* path : {&*exe, &*real_exe}) {
        if (path == &*real_exe && !moved) break;
        const ChainVerdict verdict = check_path_chain(reader, *path, std::span<const std::string>(&*sid, 1));
        if (verdict.kind != ChainVerdict::Kind::Trusted) {
            elevation.report_event(refusal_text(verdict));
            return code::path_check_failed;
        }
    }

    const ElevatedRun run = elevation.run_machine_install(*exe);
    switch (run.kind) {
        case ElevatedRun::Kind::Cancelled:
            return code::user_declined;
        case ElevatedRun::Kind::Failed:
            return code::internal;
        case ElevatedRun::Kind::Exited:
            return accept_child_code(run.exit_code);
    }
    return code::internal;
}

}  // namespace toravine
