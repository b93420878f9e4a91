// The Start-menu shortcut: a shell link saved through its file-persistence
// interface. COM must be initialised on the calling thread.
#include "windows_api.h"
// These need <windows.h> first.
#include <objbase.h>
#include <oleauto.h>
#include <shlobj.h>

#include <string>

#include "com.h"
#include "machine.h"
#include "wide.h"

namespace toravine::win {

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
