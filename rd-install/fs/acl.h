// Trust rules over security descriptors in SDDL form (owner and DACL only).
// Every rule is total and fails closed: anything not understood counts as
// "others may change it" or "not trusted".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace toravine {

struct SecurityText {
    std::string sddl;  // "O:<owner>D:<flags>(ace)..."; exactly "O:" for a null DACL
    bool is_link = false;
};

enum class ObjectRole : int { Itself = 0, Parent = 1, Ancestor = 2 };

inline constexpr std::string_view machine_folder_sddl =
    "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;AC)";
inline constexpr std::string_view user_app_folder_sddl = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";

bool is_trusted_principal(std::string_view sid);
std::optional<std::uint32_t> parse_access_mask(std::string_view rights);
std::optional<std::string> sddl_owner(std::string_view sddl);
bool others_may_change(std::string_view sddl, std::span<const std::string> extra, ObjectRole role);
bool dacl_grants_others_more_than_read(std::string_view sddl);

struct ChainVerdict {
    enum class Kind { OddPath, Unreadable, IsLink, OthersMayChange, Trusted };
    Kind kind = Kind::OddPath;
    std::string path;  // the failing level for Unreadable, IsLink, OthersMayChange

    bool operator==(const ChainVerdict&) const = default;
};

using SecurityReader = std::function<Result<SecurityText>(std::string_view path)>;

ChainVerdict check_path_chain(const SecurityReader& reader, std::string_view path, std::span<const std::string> extra);

// The per-user folder rule with the user's SID already captured; the reader
// is the platform's read_security.
bool user_folder_trusted(const SecurityReader& reader, std::string_view user_sid, std::string_view path);

// True when sddl (as read by name) shows a trusted owner and nobody else
// holding more than read and execute.
bool machine_sddl_trusted(std::string_view sddl);

// True when sddl (read through a handle to an exclusive lock file) shows a
// trusted owner and nobody else holding any right whose open takes part in
// the system's sharing check (read, write, append, execute, delete) or that
// changes the descriptor: others may at most read its attributes, extended
// attributes and descriptor and wait on it. Anybody who can open the file
// with data access could hold it open and keep every run out.
bool lock_sddl_trusted(std::string_view sddl);

}  // namespace toravine
