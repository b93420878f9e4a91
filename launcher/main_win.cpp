// Process entry of Toravine.exe: harden DLL loading, choose the one mode of
// this run, run its flow and exit with the flow's result code.
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app_start_win.h"
#include "base/codes.h"
#include "base/retry.h"
#include "embedded.h"
#include "fs/acl.h"
#include "fs/retrying_fsops.h"
#include "fs/winpath.h"
#include "install_request.h"
#include "machine/machine_install.h"
#include "machine/machine_uninstall.h"
#include "messages.h"
#include "modes.h"
#include "payload/manifest.h"
#include "payload/payload.h"
#include "payload/stream_copy.h"
#include "uninstall_dialog.h"
#include "user/portable.h"
#include "win/acl_readers.h"
#include "win/desktop.h"
#include "win/elevation.h"
#include "win/fsops.h"
#include "win/handles.h"
#include "win/machine.h"
#include "win/process_error_mode.h"
#include "win/wide.h"
#include "win/windows_api.h"
#include "win/working_set.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>

namespace toravine {
namespace {

// An allocation failure ends the process at once: no message, no code.
[[noreturn]] void out_of_memory() {
    ::TerminateProcess(::GetCurrentProcess(), 0xC0000017 /* STATUS_NO_MEMORY */);
    __builtin_unreachable();
}

// A violated internal assumption shows nothing and ends with 99.
[[noreturn]] void internal_fault() {
    ::ExitProcess(code::internal);
}

void show_message(std::string_view text) {
    const auto wide = win::to_wide(text);
    const auto caption = win::to_wide(message_caption);
    if (!wide || !caption) return;
    ::MessageBoxW(nullptr, wide->c_str(), caption->c_str(), MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

Language ui_language() {
    return language_for_ui_language_id(::GetUserDefaultUILanguage());
}

std::vector<std::optional<std::string>> command_line_arguments() {
    int count = 0;
    LPWSTR* raw = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (raw == nullptr) internal_fault();
    const win::UniqueLocal owned(raw);
    std::vector<std::optional<std::string>> arguments;
    for (int i = 1; i < count; ++i) {
        bool valid = true;
        std::string text = win::from_wide(raw[i], &valid);
        arguments.push_back(valid ? std::optional<std::string>(std::move(text)) : std::nullopt);
    }
    return arguments;
}

// Elevated, or unknown: both refuse the default mode.
bool elevated_or_unknown() {
    win::UniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return true;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size)) return true;
    return elevation.TokenIsElevated != 0;
}

// A scanner that holds the freshly written runner for a moment makes the
// start fail with a sharing violation: that is waited out like any hold.
Status start_runner_waiting_out_holds(const std::string& runner, const std::string& folder, bool minimized,
                                      std::optional<std::string_view> launcher_value) {
    return retry_on_hold<Status>([&] { return win::start_runner(runner, folder, minimized, launcher_value); },
                                 RetryWait{});
}

ResultCode run_installed_copy(const std::string& exe, Language language, bool minimized) {
    if (!win::is_installed_exe(exe)) {
        show_message(installation_only_text(language));
        return code::not_installed_copy;
    }
    const auto folder = winpath::parent(exe);
    if (!folder) return code::internal;
    const auto started =
        start_runner_waiting_out_holds(winpath::join(*folder, win::runner_file_name), *folder, minimized, std::nullopt);
    return started ? code::success : code::internal;
}

// The flows read this private copy, never the constant in the image. It is
// made when a flow first needs the stream, so a start that reuses its folder
// never touches the image's payload pages; each copied range of the image
// leaves the working set as the copy goes on.
LazyStreamCopy::CopiedRange drop_copied_image_pages() {
    return win::drop_from_working_set;
}

ResultCode run_default_mode(bool minimized) {
    const Language language = ui_language();
    if (elevated_or_unknown()) {
        show_message(elevation_refusal_text(language));
        return code::elevated;
    }
    const auto exe = win::module_path();
    if (!exe) return code::internal;

    const EmbeddedConstants& carried = embedded_constants();
    const auto manifest = parse_manifest(carried.manifest, ManifestLayout::Windows);
    if (!manifest) return run_installed_copy(*exe, language, minimized);

    const LazyStreamCopy stream_copy(carried.stream, drop_copied_image_pages());
    const EmbeddedPayload payload{*manifest, stream_copy, carried.digest, carried.piece_table};

    const auto app_data = win::known_folder_path(FOLDERID_LocalAppData);
    if (!app_data) return code::internal;
    const std::string sid = user_sid().value_or(std::string());
    const SecurityReader reader = [](std::string_view path) { return read_security(path); };
    const FolderTrust trusted = [&](std::string_view path) { return user_folder_trusted(reader, sid, path); };

    const win::WinFsOps system_fs;
    const RetryingFsOps fs(system_fs);
    const auto folder = deploy_portable(fs, *app_data, payload, trusted);
    if (!folder) {
        show_message(open_failure_text(language, folder.error()));
        return folder.error();
    }
    if (!start_runner_waiting_out_holds(winpath::join(*folder, win::runner_file_name), *folder, minimized, *exe)) {
        show_message(open_failure_text(language, code::internal));
        return code::internal;
    }
    return code::success;
}

ResultCode run_machine_install() {
    const EmbeddedConstants& carried = embedded_constants();
    const auto manifest = parse_manifest(carried.manifest, ManifestLayout::Windows);
    std::optional<LazyStreamCopy> stream_copy;
    std::optional<EmbeddedPayload> payload;
    if (manifest) {
        stream_copy.emplace(carried.stream, drop_copied_image_pages());
        payload.emplace(EmbeddedPayload{*manifest, *stream_copy, carried.digest, carried.piece_table});
    }
    const ProtectedFolderCheck protected_folder = [](std::string_view folder) {
        return machine_folder_trusted(winpath::extended_form(folder));
    };
    const win::WinFsOps system_fs;
    return install_machine(win::WinMachine(), RetryingFsOps(system_fs), payload ? &*payload : nullptr,
                           protected_folder);
}

ResultCode run_machine_uninstall() {
    const ExeInFolder exe_in_folder = [](std::string_view exe, std::string_view folder, std::string_view name) {
        return win::is_exe_in(exe, folder, name);
    };
    const win::WinMachine machine;
    const win::WinFsOps system_fs;
    // The run's own executable is in the folder it removes and stays in use
    // until the run ends: the removal moves it out at once instead of
    // waiting for a hold that cannot end.
    std::vector<std::string> own_exe;
    if (const auto program_files = machine.program_files_dir()) own_exe.push_back(installed_exe_path(*program_files));
    return uninstall_machine(machine, RetryingFsOps(system_fs, {}, std::move(own_exe)), exe_in_folder);
}

ResultCode run_uninstall_dialog() {
    const win::WinFsOps system_fs;
    return uninstall_dialog(win::WinDesktop(), RetryingFsOps(system_fs));
}

bool initialise_com() {
    return SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

ResultCode run(Mode mode) {
    switch (mode) {
        case Mode::Usage:
            show_message(usage_text(ui_language()));
            return code::usage;
        case Mode::Service:
            return code::usage;
        case Mode::Run:
            return run_default_mode(false);
        case Mode::RunMinimized:
            return run_default_mode(true);
        case Mode::UninstallMachine:
            if (!win::is_installed_exe()) return code::not_installed_copy;
            if (!initialise_com()) return code::internal;
            return run_machine_uninstall();
        case Mode::InstallMachine:
            if (!initialise_com()) return code::internal;
            return run_machine_install();
        case Mode::Uninstall:
            if (!initialise_com()) return code::internal;
            return run_uninstall_dialog();
        case Mode::Install:
            return install_request(win::WinElevation(embedded_constants().carries_payload));
    }
    return code::internal;
}

}  // namespace
}  // namespace toravine

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    using namespace toravine;
    // Before anything else can load a DLL: System32 only. Static imports are
    // limited to KnownDLLs, which never come from the application folder.
    if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return static_cast<int>(code::internal);

    // Faults are silent: no system error boxes, no crash dialogs. The mode
    // this replaces is kept for the app, which must not inherit the silence.
    win::launcher_error_mode().silence();
    std::set_new_handler([] { out_of_memory(); });
    std::set_terminate([] { internal_fault(); });

    ResultCode result = code::internal;
    try {
        result = run(choose_mode(command_line_arguments()));
    } catch (const std::bad_alloc&) {
        out_of_memory();
    } catch (...) {
        result = code::internal;
    }
    ::ExitProcess(result);
}
