#include "fs/acl.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "fs/winpath.h"

namespace toravine {

namespace {

constexpr std::array<std::string_view, 5> trusted_principals = {
    "SY",
    "S-1-5-18",
    "BA",
    "S-1-5-32-544",
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
};

struct RightCode {
    std::string_view code;
    std::uint32_t value;
};

// The generic codes stand for the file rights they map to, so they carry the
// same values as their file-specific twins rather than generic bits.
constexpr std::array<RightCode, 21> right_codes = {{
    {"GA", 0x001F01FF}, {"GW", 0x00120116}, {"GR", 0x00120089}, {"GX", 0x001200A0}, {"FA", 0x001F01FF},
    {"FW", 0x00120116}, {"FR", 0x00120089}, {"FX", 0x001200A0}, {"RC", 0x00020000}, {"SD", 0x00010000},
    {"WD", 0x00040000}, {"WO", 0x00080000}, {"CC", 0x00000001}, {"DC", 0x00000002}, {"LC", 0x00000004},
    {"SW", 0x00000008}, {"RP", 0x00000010}, {"WP", 0x00000020}, {"DT", 0x00000040}, {"LO", 0x00000080},
    {"CR", 0x00000100},
}};

constexpr std::uint32_t generic_all = 0x10000000;
constexpr std::uint32_t maximum_allowed = 0x02000000;
constexpr std::uint32_t generic_write = 0x40000000;
// ACCESS_SYSTEM_SECURITY and two reserved bits: never granted to others.
constexpr std::uint32_t forbidden_bits = 0x0D000000;
// FILE_READ_DATA, FILE_READ_EA, FILE_EXECUTE, FILE_READ_ATTRIBUTES,
// READ_CONTROL, SYNCHRONIZE.
constexpr std::uint32_t read_and_execute = 0x001200A9;
// FILE_READ_EA, FILE_READ_ATTRIBUTES, READ_CONTROL, SYNCHRONIZE: opens for
// these alone take part in no sharing check.
constexpr std::uint32_t outside_sharing = 0x00120088;

std::uint32_t role_mask(ObjectRole role) {
    switch (role) {
        case ObjectRole::Itself:
            return 0x000D0016;
        case ObjectRole::Parent:
            return 0x000D0046;
        case ObjectRole::Ancestor:
            return 0x000D0040;
    }
    return 0xFFFFFFFF;  // an out-of-range role counts every right as a change
}

std::optional<std::uint32_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
    return std::nullopt;
}

bool in_extra(std::string_view sid, std::span<const std::string> extra) {
    return std::ranges::any_of(extra, [sid](const std::string& e) { return e == sid; });
}

bool is_ascii_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

// True when the flags, read pairwise from the start, hold the code "IO".
// Only a field made entirely of two-letter ASCII codes is read that way: a
// multi-byte character or a stray letter would shift the pairs, so such an
// ACE is never taken as inherit-only and is examined like any other.
bool is_inherit_only(std::string_view flags) {
    if (flags.size() % 2 != 0 || !std::ranges::all_of(flags, is_ascii_upper)) return false;
    for (std::size_t i = 0; i + 2 <= flags.size(); i += 2) {
        if (flags.substr(i, 2) == "IO") return true;
    }
    return false;
}

std::vector<std::string_view> split_fields(std::string_view ace) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = ace.find(';', start);
        if (end == std::string_view::npos) {
            fields.push_back(ace.substr(start));
            return fields;
        }
        fields.push_back(ace.substr(start, end - start));
        start = end + 1;
    }
}

struct Ace {
    std::string_view flags;
    std::string_view rights;
    std::string_view trustee;
};

// Whether one allow ACE lets somebody outside the trusted set in.
enum class AceJudgement { Harmless, Harmful };

// The text after "O:" up to the first "D:", together with the text after
// that "D:"; none when the text does not have both sections.
struct Sections {
    std::string_view owner_part;
    std::string_view dacl;
};

std::optional<Sections> split_sections(std::string_view sddl) {
    if (!sddl.starts_with("O:")) return std::nullopt;
    const std::string_view rest = sddl.substr(2);
    const std::size_t d = rest.find("D:");
    if (d == std::string_view::npos) return std::nullopt;
    return Sections{rest.substr(0, d), rest.substr(d + 2)};
}

// Walks a DACL (the text after "D:") and asks `judge` about every allow ACE.
// Answers true ("others may get in") for anything it does not understand.
template <class Judge>
bool dacl_lets_others_in(std::string_view dacl, const Judge& judge) {
    const std::size_t open = dacl.find('(');
    const std::string_view flags = dacl.substr(0, open);
    if (flags.find("NO_ACCESS_CONTROL") != std::string_view::npos) return true;
    for (char c : flags) {
        if (c != 'A' && c != 'I' && c != 'P' && c != 'R') return true;
    }
    std::string_view rest = open == std::string_view::npos ? std::string_view{} : dacl.substr(open);
    while (!rest.empty()) {
        if (rest.front() != '(') {
            // A SACL section may follow the DACL; anything else is not understood.
            return !rest.starts_with("S:");
        }
        const std::size_t close = rest.find(')');
        if (close == std::string_view::npos) return true;
        const auto fields = split_fields(rest.substr(1, close - 1));
        if (fields.size() < 6) return true;
        const std::string_view type = fields[0];
        if (type == "D" || type == "OD" || type == "XD" || type == "ZD") {
            // Deny ACEs only take rights away.
        } else if (type == "A" || type == "OA" || type == "XA" || type == "ZA") {
            if (judge(Ace{fields[1], fields[2], fields[5]}) == AceJudgement::Harmful) return true;
        } else {
            return true;
        }
        rest.remove_prefix(close + 1);
    }
    return false;
}

}  // namespace

bool is_trusted_principal(std::string_view sid) {
    return std::ranges::find(trusted_principals, sid) != trusted_principals.end();
}

std::optional<std::uint32_t> parse_access_mask(std::string_view rights) {
    if (rights.size() >= 2 && rights[0] == '0' && (rights[1] == 'x' || rights[1] == 'X')) {
        std::string_view digits = rights.substr(2);
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty()) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : digits) {
            const auto digit = hex_digit(c);
            if (!digit) return std::nullopt;
            value = value * 16 + *digit;
            // Leading zeros keep the value small, so this bounds it exactly.
            if (value > 0xFFFFFFFFu) return std::nullopt;
        }
        return static_cast<std::uint32_t>(value);
    }
    if (rights.empty() || rights.size() % 2 != 0) return std::nullopt;
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < rights.size(); i += 2) {
        const std::string_view code = rights.substr(i, 2);
        const auto found = std::ranges::find(right_codes, code, &RightCode::code);
        // Non-ASCII bytes never match a table entry, so they end up here too.
        if (found == right_codes.end()) return std::nullopt;
        mask |= found->value;
    }
    return mask;
}

std::optional<std::string> sddl_owner(std::string_view sddl) {
    if (sddl.size() <= 1 || !sddl.starts_with("O:")) return std::nullopt;
    const std::string_view rest = sddl.substr(2);
    const std::size_t end = std::min(rest.find("G:"), rest.find("D:"));
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    return std::string(rest.substr(0, end));
}

bool others_may_change(std::string_view sddl, std::span<const std::string> extra, ObjectRole role) {
    const auto sections = split_sections(sddl);
    if (!sections) return true;

    std::string_view owner = sections->owner_part;
    if (const std::size_t g = owner.find("G:"); g != std::string_view::npos) owner = owner.substr(0, g);
    if (!is_trusted_principal(owner) && !in_extra(owner, extra)) return true;

    const std::uint32_t mask = role_mask(role);
    return dacl_lets_others_in(sections->dacl, [&](const Ace& ace) {
        // An inherit-only ACE is a template for children, not a grant on this object.
        if (is_inherit_only(ace.flags)) return AceJudgement::Harmless;
        if (is_trusted_principal(ace.trustee) || in_extra(ace.trustee, extra) || ace.trustee == "OW") {
            return AceJudgement::Harmless;
        }
        const auto granted = parse_access_mask(ace.rights);
        if (!granted) return AceJudgement::Harmful;
        const std::uint32_t m = *granted;
        std::uint32_t expanded = m;
        if ((m & (generic_all | maximum_allowed)) != 0) {
            expanded |= 0x000D0056;
        } else if ((m & generic_write) != 0) {
            expanded |= 0x00000016;
        }
        if ((expanded & mask) != 0 || (m & forbidden_bits) != 0) return AceJudgement::Harmful;
        return AceJudgement::Harmless;
    });
}

bool dacl_grants_others_more_than_read(std::string_view sddl) {
    const auto sections = split_sections(sddl);
    if (!sections) return true;
    return dacl_lets_others_in(sections->dacl, [](const Ace& ace) {
        // Creator Owner's inherit-only template only matters for new children.
        if (ace.trustee == "CO" && is_inherit_only(ace.flags)) return AceJudgement::Harmless;
        if (is_trusted_principal(ace.trustee)) return AceJudgement::Harmless;
        const auto granted = parse_access_mask(ace.rights);
        if (!granted || (*granted & ~read_and_execute) != 0) return AceJudgement::Harmful;
        return AceJudgement::Harmless;
    });
}

ChainVerdict check_path_chain(const SecurityReader& reader, std::string_view path, std::span<const std::string> extra) {
    using Kind = ChainVerdict::Kind;
    if (!winpath::is_absolute(path)) return {Kind::OddPath, {}};
    for (std::string_view part : winpath::components(path)) {
        if (part == "." || part == "..") return {Kind::OddPath, {}};
    }

    std::optional<std::string> level = std::string(path);
    for (std::size_t depth = 0; level; ++depth) {
        if (!level->empty()) {
            const auto security = reader(*level);
            if (!security) return {Kind::Unreadable, *level};
            if (security->is_link) return {Kind::IsLink, *level};
            const ObjectRole role = depth == 0   ? ObjectRole::Itself
                                    : depth == 1 ? ObjectRole::Parent
                                                 : ObjectRole::Ancestor;
            if (others_may_change(security->sddl, extra, role)) return {Kind::OthersMayChange, *level};
        }
        auto next = winpath::parent(*level);
        // Each parent is shorter than its child; a path helper that broke
        // that must not end the walk as trusted.
        if (next && next->size() >= level->size()) return {Kind::OddPath, {}};
        level = std::move(next);
    }
    return {Kind::Trusted, {}};
}

bool user_folder_trusted(const SecurityReader& reader, std::string_view user_sid, std::string_view path) {
    if (user_sid.empty()) return false;
    const auto security = reader(path);
    if (!security || security->is_link) return false;
    const std::string sid(user_sid);
    return !others_may_change(security->sddl, std::span<const std::string>(&sid, 1), ObjectRole::Parent);
}

bool machine_sddl_trusted(std::string_view sddl) {
    const auto sections = split_sections(sddl);
    if (!sections) return false;
    // Read by name with only the owner and DACL asked for, so the owner is
    // everything up to "D:"; only the built-in trusted principals qualify.
    if (!is_trusted_principal(sections->owner_part)) return false;
    return !dacl_grants_others_more_than_read(sddl);
}

bool lock_sddl_trusted(std::string_view sddl) {
    const auto sections = split_sections(sddl);
    if (!sections) return false;
    std::string_view owner = sections->owner_part;
    if (const std::size_t g = owner.find("G:"); g != std::string_view::npos) owner = owner.substr(0, g);
    if (!is_trusted_principal(owner)) return false;
    return !dacl_lets_others_in(sections->dacl, [](const Ace& ace) {
        if (is_trusted_principal(ace.trustee)) return AceJudgement::Harmless;
        const auto granted = parse_access_mask(ace.rights);
        if (!granted || (*granted & ~outside_sharing) != 0) return AceJudgement::Harmful;
        return AceJudgement::Harmless;
    });
}

}  // namespace toravine
