/*
 * Moves single values between an open registry key and UTF-8 text or 32-bit numbers. Each function
 * converts the value name to UTF-16 first, then calls the registry and turns its status into a
 * result. For the readers, absence is a success with an empty optional. The key belongs to the
 * caller and is neither opened nor closed here.
 */
#include "registry.h"

#include <vector>

#include "machine/registry_text.h"
#include "wide.h"

namespace toravine::win {

namespace {

// REG_SZ and nothing else. Without RRF_NOEXPAND the system would expand a
// REG_EXPAND_SZ value and hand it over as REG_SZ, environment and all.
constexpr DWORD text_only = RRF_RT_REG_SZ | RRF_NOEXPAND;

bool is_missing(LSTATUS status) {
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

// A name that cannot be converted ends as an invalid-data error before the registry is touched.
Result<std::wstring> wide_name(std::string_view name) {
    auto wide = to_wide(name);
    if (!wide) return fail(Error::invalid_data("registry value name is not valid text"));
    return std::move(*wide);
}

}  // namespace

Error registry_error(LSTATUS status, std::string what) {
    return Error{ErrorKind::Registry, static_cast<std::uint32_t>(status), std::move(what)};
}

Result<std::optional<std::string>> read_registry_text(HKEY key, std::string_view name) {
    const auto value = wide_name(name);
    if (!value) return fail(value.error());

    // With no buffer given, the first call only reports the size in bytes, which sets the buffer
    // for the second.
    DWORD size = 0;
    LSTATUS status = ::RegGetValueW(key, nullptr, value->c_str(), text_only, nullptr, nullptr, &size);
    if (is_missing(status)) return std::optional<std::string>{};
    if (status != ERROR_SUCCESS) return fail(registry_error(status, "RegGetValueW " + std::string(name)));

    // Whole units for the bytes reported, plus one zero unit: a value stored
    // without its NUL still ends inside the buffer.
    std::vector<wchar_t> buffer(string_value_buffer_units(size), L'\0');
    // Counted in bytes, as the call expects. A value that outgrows the buffer or disappears
    // between the two calls makes the second one fail, and that is returned as an error, not as an
    // absent value.
    DWORD capacity = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    status = ::RegGetValueW(key, nullptr, value->c_str(), text_only, nullptr, buffer.data(), &capacity);
    if (status != ERROR_SUCCESS) return fail(registry_error(status, "RegGetValueW " + std::string(name)));
    // The whole zero-filled buffer is passed, so a NUL follows the data. The cast relies on
    // wchar_t being 16 bits wide on Windows.
    return std::optional<std::string>(
        string_value_text(std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), buffer.size())));
}

Result<std::optional<std::uint32_t>> read_registry_number(HKEY key, std::string_view name) {
    const auto value = wide_name(name);
    if (!value) return fail(value.error());

    DWORD number = 0;
    DWORD size = sizeof number;
    const LSTATUS status = ::RegGetValueW(key, nullptr, value->c_str(), RRF_RT_REG_DWORD, nullptr, &number, &size);
    if (is_missing(status)) return std::optional<std::uint32_t>{};
    if (status != ERROR_SUCCESS) return fail(registry_error(status, "RegGetValueW " + std::string(name)));
    return std::optional<std::uint32_t>(number);
}

Status write_registry_text(HKEY key, std::string_view name, std::string_view text) {
    const auto value = wide_name(name);
    if (!value) return fail(value.error());
    const auto data = to_wide(text);
    if (!data) return fail(Error::invalid_data("registry text is not valid UTF-8 or holds a NUL"));
    // The NUL is counted: "abc" takes (3 + 1) * 2 = 8 bytes, and an empty text takes 2.
    const std::size_t bytes = (data->size() + 1) * sizeof(wchar_t);
    // Must come before the cast to DWORD below, which would drop the high bits of a larger size.
    if (bytes > MAXDWORD) return fail(Error::invalid_data("registry text too long"));

    const LSTATUS status = ::RegSetValueExW(key, value->c_str(), 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(data->c_str()), static_cast<DWORD>(bytes));
    if (status != ERROR_SUCCESS) return fail(registry_error(status, "RegSetValueExW " + std::string(name)));
    return {};
}

Status write_registry_number(HKEY key, std::string_view name, std::uint32_t value) {
    const auto value_name = wide_name(name);
    if (!value_name) return fail(value_name.error());
    // Shifts fix the byte order whatever the host's: 0x01020304 is stored as 04 03 02 01.
    const BYTE data[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                          static_cast<BYTE>(value >> 24)};
    const LSTATUS status = ::RegSetValueExW(key, value_name->c_str(), 0, REG_DWORD, data, sizeof data);
    if (status != ERROR_SUCCESS) return fail(registry_error(status, "RegSetValueExW " + std::string(name)));
    return {};
}

}  // namespace toravine::win
