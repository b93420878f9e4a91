// The uninstall entry: one key under HKEY_LOCAL_MACHINE, always in the
// 64-bit view, with ten values in a fixed order.
#include <array>
#include <functional>

#include "handles.h"
#include "machine.h"
#include "registry.h"

namespace toravine::win {

namespace {

// The path is relative to HKEY_LOCAL_MACHINE. Create, open and delete each pass KEY_WOW64_64KEY
// with it; a call without that flag in a 32-bit process would be redirected to a different key.
constexpr const wchar_t* uninstall_key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Toravine";
// Kept out of the two tables below, so reading an entry does not return it and writing one leaves
// it untouched.
constexpr std::string_view moved_aside_value = "ToravineMovedAside";

// Ties a value name to the member that holds it, so the read and write loops share one table and
// cannot disagree on a name.
struct TextValue {
    std::string_view name;
    std::string UninstallEntry::*field;
};
struct NumberValue {
    std::string_view name;
    std::uint32_t UninstallEntry::*field;
};

// In the order they are read and written.
constexpr std::array<TextValue, 7> text_values{{
    {"DisplayName", &UninstallEntry::display_name},
    {"DisplayVersion", &UninstallEntry::display_version},
    {"Publisher", &UninstallEntry::publisher},
    {"DisplayIcon", &UninstallEntry::display_icon},
    {"InstallLocation", &UninstallEntry::install_location},
    {"UninstallString", &UninstallEntry::uninstall_string},
    {"URLInfoAbout", &UninstallEntry::url_info_about},
}};
constexpr std::array<NumberValue, 3> number_values{{
    {"NoModify", &UninstallEntry::no_modify},
    {"NoRepair", &UninstallEntry::no_repair},
    {"EstimatedSize", &UninstallEntry::estimated_size},
}};

// Opens the key if it exists, with its values intact, and creates it otherwise, so the entry and
// the moved-aside note can be written in either order.
Result<UniqueRegKey> create_uninstall_key() {
    UniqueRegKey key;
    const LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, uninstall_key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_WRITE | KEY_WOW64_64KEY, nullptr, key.put(), nullptr);
    if (status != ERROR_SUCCESS) return fail(registry_error(status, "RegCreateKeyExW(uninstall key)"));
    return key;
}

}  // namespace

// An absent key is a normal answer, an empty optional; any other failure to open the key or read a
// value is an error, and no partly filled entry is returned.
Result<std::optional<UninstallEntry>> WinMachine::read_uninstall_entry() const {
    UniqueRegKey key;
    const LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, uninstall_key, 0, KEY_READ | KEY_WOW64_64KEY, key.put());
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return std::optional<UninstallEntry>{};
    if (status != ERROR_SUCCESS) return fail(registry_error(status, "RegOpenKeyExW(uninstall key)"));

    UninstallEntry entry;
    for (const auto& value : text_values) {
        auto text = read_registry_text(key.get(), value.name);
        if (!text) return fail(std::move(text.error()));
        // A value read as none becomes empty text, and a number below becomes 0, so the caller
        // cannot tell a missing value from an empty one.
        entry.*value.field = std::move(*text).value_or(std::string());
    }
    for (const auto& value : number_values) {
        const auto number = read_registry_number(key.get(), value.name);
        if (!number) return fail(number.error());
        entry.*value.field = number->value_or(0);
    }
    return std::optional<UninstallEntry>(std::move(entry));
}

Status WinMachine::write_uninstall_entry(const UninstallEntry& entry) const {
    const auto key = create_uninstall_key();
    if (!key) return fail(key.error());
    // The first failure ends the sequence; what was written stays.
    for (const auto& value : text_values) {
        if (auto written = write_registry_text(key->get(), value.name, entry.*value.field); !written) return written;
    }
    for (const auto& value : number_values) {
        if (auto written = write_registry_number(key->get(), value.name, entry.*value.field); !written) return written;
    }
    return {};
}

Status WinMachine::delete_uninstall_entry() const {
    // The key has values only, no subkeys: one call removes it with all of
    // them, the moved-aside note included.
    const LSTATUS status = ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, uninstall_key, KEY_WOW64_64KEY, 0);
    // A key that is already gone counts as deleted, so the call can be repeated.
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return {};
    return fail(registry_error(status, "RegDeleteKeyExW(uninstall key)"));
}

// Creates the key when there is none; read_uninstall_entry then finds a key and returns an entry
// rather than none, even if no other value was written.
Status WinMachine::record_moved_aside(std::string_view path) const {
    const auto key = create_uninstall_key();
    if (!key) return fail(key.error());
    return write_registry_text(key->get(), moved_aside_value, path);
}

}  // namespace toravine::win
