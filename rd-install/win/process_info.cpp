#include "process_info.h"

#include <memory>
#include <vector>

#include "wide.h"

#include <objbase.h>
#include <shlobj.h>

namespace toravine::win {

Result<std::string> module_path() {
    std::vector<wchar_t> buffer(512);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return fail(Error::win32(::GetLastError(), "GetModuleFileNameW"));
        if (length < buffer.size()) return from_wide(std::wstring_view(buffer.data(), length));
        // No Windows path is longer than 32767 units; a full buffer beyond
        // that is not a path we can use.
        if (buffer.size() > 32768) return fail(Error::win32(ERROR_INSUFFICIENT_BUFFER, "GetModuleFileNameW"));
        buffer.resize(buffer.size() * 2);
    }
}

Result<std::string> known_folder_path(const KNOWNFOLDERID& id) {
    PWSTR raw = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
    std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(raw, &::CoTaskMemFree);
    if (FAILED(hr)) return fail(Error::other("SHGetKnownFolderPath", static_cast<std::uint32_t>(hr)));
    if (raw == nullptr || raw[0] == L'\0') return fail(Error::other("empty known folder"));
    bool valid = true;
    std::string path = from_wide(raw, &valid);
    if (!valid) return fail(Error::other("known folder is not valid Unicode"));
    return path;
}

void report_warning_event(std::string_view message) {
    // Every text handed in is built from paths this process read back from
    // the system, so it converts; one that does not has nothing to report.
    const auto wide = to_wide(message);
    if (!wide) return;
    HANDLE source = ::RegisterEventSourceW(nullptr, L"Toravine");
    if (source == nullptr) return;
    const wchar_t* strings[] = {wide->c_str()};
    ::ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(source);
}

}  // namespace toravine::win
