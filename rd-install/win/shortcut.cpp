// The Start-menu shortcut: a shell link saved through its file-persistence
// interface. COM must be initialised on the calling thread.
#include "windows_api.h"
// These need <windows.h> first.
#include <objbase.h>
#include <oleauto.h>
#include <shlobj.h>

#include <cstdio>
#include <memory>
#include <string>

#include "com_ptr.h"
#include "machine.h"
#include "wide.h"

namespace toravine::win {

namespace {

// The thread's COM error information, if the failing object left any.
std::string com_error_description() {
    ComPtr<IErrorInfo> info;
    if (::GetErrorInfo(0, info.put()) != S_OK || !info) return {};
    BSTR raw = nullptr;
    if (FAILED(info->GetDescription(&raw))) return {};
    const std::unique_ptr<OLECHAR, decltype(&::SysFreeString)> description(raw, &::SysFreeString);
    if (raw == nullptr) return {};
    return from_wide(std::wstring_view(raw, ::SysStringLen(raw)));
}

// "<step> failed (hr 0x80070005)" and, when there is any, ": <COM error info>".
Error com_error(const char* step, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
    std::string message = std::string(step) + " failed (hr " + code + ")";
    if (const std::string description = com_error_description(); !description.empty()) {
        message += ": " + description;
    }
    return Error::other(std::move(message), static_cast<std::uint32_t>(hr));
}

}  // namespace

Status WinMachine::create_shortcut(std::string_view shortcut_path, std::string_view target,
                                   std::string_view working_folder) const {
    const auto file = to_wide(shortcut_path);
    const auto target_path = to_wide(target);
    const auto folder = to_wide(working_folder);
    if (!file || !target_path || !folder) return fail(Error::invalid_data("shortcut path is not valid UTF-8"));

    ComPtr<IShellLinkW> link;
    HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void());
    if (FAILED(hr)) return fail(com_error("CoCreateInstance(ShellLink)", hr));
    // Target, working folder and empty arguments, in this order; nothing else.
    if (hr = link->SetPath(target_path->c_str()); FAILED(hr)) return fail(com_error("IShellLinkW::SetPath", hr));
    if (hr = link->SetWorkingDirectory(folder->c_str()); FAILED(hr)) {
        return fail(com_error("IShellLinkW::SetWorkingDirectory", hr));
    }
    if (hr = link->SetArguments(L""); FAILED(hr)) return fail(com_error("IShellLinkW::SetArguments", hr));

    ComPtr<IPersistFile> persist;
    if (hr = link->QueryInterface(IID_IPersistFile, persist.put_void()); FAILED(hr)) {
        return fail(com_error("QueryInterface(IPersistFile)", hr));
    }
    // Saving replaces a shortcut file that is already there.
    if (hr = persist->Save(file->c_str(), TRUE); FAILED(hr)) return fail(com_error("IPersistFile::Save", hr));
    return {};
}

}  // namespace toravine::win
