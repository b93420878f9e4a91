// Failures as values. An Error names where its number comes from (a Win32
// error code, an HRESULT, a registry status, or none) and carries a short
// English text for diagnostics. User-facing texts live in launcher/messages.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace toravine {

enum class ErrorKind {
    Win32,        // code is a GetLastError() value
    HResult,      // code is an HRESULT
    Registry,     // code is an LSTATUS
    InvalidData,  // malformed input, e.g. "inflate: Data"
    Other,        // message says what; code may wrap a system error
};

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::uint32_t code = 0;
    std::string message;

    static Error win32(std::uint32_t code, std::string message = {}) {
        return {ErrorKind::Win32, code, std::move(message)};
    }
    static Error invalid_data(std::string message) { return {ErrorKind::InvalidData, 0, std::move(message)}; }
    static Error other(std::string message, std::uint32_t wrapped_code = 0) {
        return {ErrorKind::Other, wrapped_code, std::move(message)};
    }

    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

}  // namespace toravine
