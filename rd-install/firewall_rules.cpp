/*
 * Decides which listed firewall rules are the program's own and plans their removal as data,
 * without touching the firewall. Ownership needs both the name and the grouping to match, since a
 * foreign rule may carry the same name.
 */
#include "firewall_rules.h"

#include <algorithm>

namespace toravine {

bool is_our_rule_name(std::string_view name) {
    return name == session_rule_name || name == discovery_rule_name;
}

bool is_own_rule(const FirewallRule& rule) {
    return is_our_rule_name(rule.name) && rule.grouping == firewall_grouping;
}

// Out-of-range values become 0 instead of wrapping: 262 gives 0, not 6.
std::uint8_t protocol_from_firewall(std::int32_t value) {
    return (value >= 0 && value <= 255) ? static_cast<std::uint8_t>(value) : 0;
}

// A COM true has all bits set, hence -1; reading back accepts any nonzero value.
std::int16_t to_variant_bool(bool value) {
    return value ? -1 : 0;
}

bool from_variant_bool(std::int16_t value) {
    return value != 0;
}

// "X" with process 42, i 1 and n 0 gives "X.remove.42.1.0".
std::string temporary_rule_name(std::string_view name, std::uint32_t process_id, std::size_t i, std::size_t n) {
    std::string out(name);
    out += ".remove.";
    out += std::to_string(process_id);
    out += '.';
    out += std::to_string(i);
    out += '.';
    out += std::to_string(n);
    return out;
}

std::vector<RuleRemoval> plan_rule_removal(const std::vector<ListedRule>& rules, std::string_view name,
                                           std::uint32_t process_id) {
    std::vector<std::size_t> own;
    bool foreign = false;
    for (std::size_t index = 0; index < rules.size(); ++index) {
        if (rules[index].name != name) continue;
        if (rules[index].grouping == firewall_grouping) {
            own.push_back(index);
        } else {
            foreign = true;
        }
    }

    std::vector<RuleRemoval> plan;
    plan.reserve(own.size());
    for (std::size_t i = 0; i < own.size(); ++i) {
        // Without a foreign rule of this name, the name alone is enough; otherwise each own rule
        // gets a temporary name that singles it out.
        if (!foreign) {
            plan.push_back({own[i], std::nullopt, std::string(name)});
            continue;
        }
        // Temporary names differ in i, so two own rules never take the same
        // one; only names already in the firewall can be in the way.
        std::string candidate;
        // Ends because the list is finite and each n gives a new name.
        for (std::size_t n = 0;; ++n) {
            candidate = temporary_rule_name(name, process_id, i, n);
            const bool taken =
                std::any_of(rules.begin(), rules.end(), [&](const ListedRule& rule) { return rule.name == candidate; });
            if (!taken) break;
        }
        plan.push_back({own[i], candidate, candidate});
    }
    return plan;
}

}  // namespace toravine
