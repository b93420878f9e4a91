// Windows readers behind the trust rules: the owner and DACL of a path as
// SDDL text, the current user's SID, and the machine-folder predicate.
#include "windows_api.h"

#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "acl_readers.h"
#include "handles.h"
#include "system_path.h"
#include "wide.h"

namespace toravine {

namespace {

constexpr SECURITY_INFORMATION owner_and_dacl = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// The owner and DACL sections of a descriptor as UTF-8 SDDL text; none when
// the conversion fails or the text is not valid UTF-16.
std::optional<std::string> descriptor_text(PSECURITY_DESCRIPTOR descriptor) {
    LPWSTR raw = nullptr;
    const BOOL converted = ::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                                  owner_and_dacl, &raw, nullptr);
    const win::UniqueLocal text(raw);
    if (!converted || raw == nullptr) return std::nullopt;
    bool valid = true;
    std::string utf8 = win::from_wide(raw, &valid);
    if (!valid) return std::nullopt;
    return utf8;
}

}  // namespace

Result<SecurityText> read_security(std::string_view path) {
    const auto wide = win::system_path(path);
    if (!wide) return fail(Error::invalid_data("path is not valid UTF-8"));

    // The object itself: a link is opened as the link, a folder needs backup
    // semantics, and READ_CONTROL is all GetSecurityInfo needs.
    const win::UniqueFile file(::CreateFileW(
        wide->c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return fail(Error::win32(::GetLastError(), "open for security"));

    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) {
        return fail(Error::win32(::GetLastError(), "read attributes"));
    }

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
    const DWORD status = ::GetSecurityInfo(file.get(), SE_FILE_OBJECT, owner_and_dacl, nullptr, nullptr, &dacl, nullptr,
                                           &raw_descriptor);
    const win::UniqueLocal descriptor(raw_descriptor);
    if (status != ERROR_SUCCESS || raw_descriptor == nullptr) return fail(Error::other("GetSecurityInfo failed"));

    auto text = descriptor_text(raw_descriptor);
    if (!text) return fail(Error::other("unreadable descriptor"));

    SecurityText out;
    // A null DACL grants everybody everything; "O:" makes every rule refuse it.
    out.sddl = dacl == nullptr ? std::string("O:") : std::move(*text);
    out.is_link = (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return out;
}

Result<std::string> user_sid() {
    win::UniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) {
        return fail(Error::other("OpenProcessToken failed", ::GetLastError()));
    }

    // TOKEN_USER plus the SID it points into fits easily in 512 bytes.
    alignas(TOKEN_USER) std::array<std::byte, 512> buffer{};
    DWORD length = 0;
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &length)) {
        return fail(Error::other("GetTokenInformation failed", ::GetLastError()));
    }
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());

    LPWSTR raw = nullptr;
    const BOOL converted = ::ConvertSidToStringSidW(user->User.Sid, &raw);
    const win::UniqueLocal text(raw);
    if (!converted || raw == nullptr) return fail(Error::other("ConvertSidToStringSidW failed", ::GetLastError()));

    bool valid = true;
    std::string sid = win::from_wide(raw, &valid);
    if (!valid) return fail(Error::other("SID text is not valid UTF-16", ERROR_INVALID_DATA));
    return sid;
}

bool machine_folder_trusted(std::string_view path) {
    const auto wide = win::system_path(path);
    if (!wide) return false;

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
    const DWORD status = ::GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, owner_and_dacl, nullptr, nullptr, &dacl,
                                                 nullptr, &raw_descriptor);
    const win::UniqueLocal descriptor(raw_descriptor);
    if (status != ERROR_SUCCESS || raw_descriptor == nullptr || dacl == nullptr) return false;

    const auto text = descriptor_text(raw_descriptor);
    return text && machine_sddl_trusted(*text);
}

}  // namespace toravine
