// The firewall decisions that need no system call: which rules are this
// application's, how the values the firewall hands back become a
// FirewallRule, and which rules a removal touches under which names. The
// Windows operations (win/firewall.cpp) carry out what these decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine.h"

namespace toravine {

inline constexpr std::string_view firewall_grouping = "Toravine";
inline constexpr std::string_view session_rule_name = "Toravine-Session-UDP-38410";
inline constexpr std::string_view discovery_rule_name = "Toravine-Discovery-UDP-38411";

// The two names remove_firewall_rule accepts; exact and case-sensitive.
bool is_our_rule_name(std::string_view name);
// A rule is ours when it bears one of our names and our grouping exactly;
// every other rule belongs to someone else, also one whose name differs from
// ours only in letter case, which the firewall takes for the same name.
bool is_own_rule(const FirewallRule& rule);

// Whether the firewall may take two rule names for the same one: it compares
// names without regard to letter case. Besides ASCII letters in either case,
// the four other letters that a simple Unicode case mapping turns into an
// ASCII letter (U+0130 and U+0131 into "i", U+017F into "s", the Kelvin sign
// U+212A into "k") count as that letter: a name the firewall might match is
// never missed, and one taken for a match by mistake costs only a rename.
bool same_rule_name(std::string_view a, std::string_view b);

// Protocol as the firewall reports it (256 means any) to an IANA number:
// 0 for anything outside 0-255.
std::uint8_t protocol_from_firewall(std::int32_t value);

// VARIANT_BOOL: true is -1, false is 0; any non-zero value reads as true.
std::int16_t to_variant_bool(bool value);
bool from_variant_bool(std::int16_t value);

// "<name>.remove.<pid>.<i>.<n>", all numbers in decimal.
std::string temporary_rule_name(std::string_view name, std::uint32_t process_id, std::size_t i, std::size_t n);

// What the firewall listed, as far as the removal needs it.
struct ListedRule {
    std::string name;
    std::string grouping;
};

// One call of the collection's Remove, for the listed rule at rule_index.
// With rename_to set, the rule is first given that name and removed under
// it, so that a foreign rule of the same name cannot be the one removed.
struct RuleRemoval {
    std::size_t rule_index = 0;
    std::optional<std::string> rename_to;
    std::string remove_name;

    bool operator==(const RuleRemoval&) const = default;
};

// The removals that take away every own rule called name from the listed
// rules (in listing order) and nothing else. Remove goes by name as the
// firewall compares names, so every other rule whose name is the same to the
// firewall (same_rule_name) is foreign. Without a foreign rule each own rule
// is removed by the name itself; with one, own rule i is renamed to the first
// temporary name (n = 0, 1, ...) that no listed rule bears in any letter
// case, then removed under it.
std::vector<RuleRemoval> plan_rule_removal(const std::vector<ListedRule>& rules, std::string_view name,
                                           std::uint32_t process_id);

}  // namespace toravine
