// Test helper: reads one registry key, or one value of it, and says plainly
// whether it is there, so that a reader can tell "no such key or value" from
// "the read did not happen".
//
//   reg_probe.exe <HKLM|HKCU>\<subkey> [<value name>]
//
// The value name is given as the output gives it, in hexadecimal UTF-16LE
// ("-" for the key's default value), so that it reaches the probe whatever
// its characters and whatever the locale Wine decodes the command line with.
// The 64-bit view is read. Output is ASCII, one line each, every name and
// every value's data in hexadecimal (names as UTF-16LE, data as stored):
//   value <name hex> <type, decimal> <data hex>     (an empty field is "-")
//   end present
// or, alone, "end key-absent", "end value-absent" or "end failed <step> <error>".
// Exit codes, which must agree with the last line:
//   0  present: the key's values (all of them, or the one asked for)
//   10 the key does not exist
//   11 the key exists, the value does not
//   12 anything else failed (the step and its error code are printed)
//   2  wrong arguments
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win/handles.h"
#include "win/windows_api.h"

namespace {

using toravine::win::UniqueRegKey;

constexpr int kPresent = 0;
constexpr int kUsage = 2;
constexpr int kKeyAbsent = 10;
constexpr int kValueAbsent = 11;
constexpr int kFailed = 12;

void write(const std::string& text) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string hex(const void* data, std::size_t size) {
    if (size == 0) return "-";
    static constexpr char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

std::string value_line(std::wstring_view name, DWORD type, const std::vector<BYTE>& data) {
    return "value " + hex(name.data(), name.size() * sizeof(wchar_t)) + " " + std::to_string(type) + " " +
           hex(data.data(), data.size()) + "\n";
}

// The text that hex() wrote for a UTF-16 name; nothing for a malformed one.
std::optional<std::wstring> unhex(std::wstring_view text) {
    if (text == L"-") return std::wstring();
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int byte = 0;
        for (const wchar_t c : text.substr(i, 2)) {
            const int digit = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : -1;
            if (digit < 0) return std::nullopt;
            byte = byte * 16 + digit;
        }
        bytes.push_back(static_cast<char>(byte));
    }
    std::wstring out(bytes.size() / 2, L'\0');
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

int failed(const char* step, LSTATUS status) {
    write(std::string("end failed ") + step + " " + std::to_string(status) + "\n");
    return kFailed;
}

// The data of one value; the buffer grows while the value grows under us.
LSTATUS read_value(HKEY key, const wchar_t* name, DWORD& type, std::vector<BYTE>& data) {
    DWORD size = 0;
    LSTATUS status = ::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        data.assign(size, 0);
        status = ::RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
        if (status == ERROR_SUCCESS) {
            data.resize(size);
            return status;
        }
    }
    return status;
}

int list_values(HKEY key) {
    DWORD count = 0;
    DWORD longest_name = 0;
    DWORD longest_data = 0;
    LSTATUS status = ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                                        &longest_name, &longest_data, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return failed("RegQueryInfoKeyW", status);
    std::string out;
    for (DWORD index = 0; index < count; ++index) {
        std::wstring name(longest_name + 1, L'\0');
        DWORD name_size = longest_name + 1;
        std::vector<BYTE> data(longest_data);
        DWORD data_size = longest_data;
        DWORD type = 0;
        status = ::RegEnumValueW(key, index, name.data(), &name_size, nullptr, &type, data.data(), &data_size);
        if (status != ERROR_SUCCESS) return failed("RegEnumValueW", status);
        name.resize(name_size);
        data.resize(data_size);
        out += value_line(name, type, data);
    }
    write(out + "end present\n");
    return kPresent;
}

int one_value(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    const LSTATUS status = read_value(key, name, type, data);
    if (status == ERROR_FILE_NOT_FOUND) {
        write("end value-absent\n");
        return kValueAbsent;
    }
    if (status != ERROR_SUCCESS) return failed("RegQueryValueExW", status);
    write(value_line(name, type, data) + "end present\n");
    return kPresent;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 && argc != 3) return kUsage;
    const std::wstring_view path = argv[1];
    const std::size_t slash = path.find(L'\\');
    if (slash == std::wstring_view::npos) return kUsage;
    const std::wstring_view root_name = path.substr(0, slash);
    HKEY root = nullptr;
    if (root_name == L"HKLM") {
        root = HKEY_LOCAL_MACHINE;
    } else if (root_name == L"HKCU") {
        root = HKEY_CURRENT_USER;
    } else {
        return kUsage;
    }
    const std::wstring subkey(path.substr(slash + 1));

    UniqueRegKey key;
    const LSTATUS status = ::RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, key.put());
    if (status == ERROR_FILE_NOT_FOUND) {
        write("end key-absent\n");
        return kKeyAbsent;
    }
    if (status != ERROR_SUCCESS) return failed("RegOpenKeyExW", status);
    if (argc == 2) return list_values(key.get());
    const std::optional<std::wstring> name = unhex(argv[2]);
    if (!name) return kUsage;
    return one_value(key.get(), name->c_str());
}
