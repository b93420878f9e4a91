#include "machine/firewall_rules.h"

#include <algorithm>

#include "base/ascii.h"

namespace toravine {

namespace {

// A rule name as same_rule_name compares it: ASCII letters in lower case, and
// the four other letters that case-map onto an ASCII letter as that letter.
// Their UTF-8 lead bytes never occur inside another character's sequence.
std::string folded_rule_name(std::string_view name) {
    static constexpr struct {
        std::string_view utf8;
        char letter;
    } onto_ascii[] = {{"\xC4\xB0", 'i'}, {"\xC4\xB1", 'i'}, {"\xC5\xBF", 's'}, {"\xE2\x84\xAA", 'k'}};
    std::string out;
    out.reserve(name.size());
    while (!name.empty()) {
        const auto mapped = std::find_if(std::begin(onto_ascii), std::end(onto_ascii),
                                         [&](const auto& m) { return name.starts_with(m.utf8); });
        if (mapped != std::end(onto_ascii)) {
            out.push_back(mapped->letter);
            name.remove_prefix(mapped->utf8.size());
        } else {
            out.push_back(ascii_lower(name.front()));
            name.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace

bool is_our_rule_name(std::string_view name) {
    return name == session_rule_name || name == discovery_rule_name;
}

bool is_own_rule(const FirewallRule& rule) {
    return is_our_rule_name(rule.name) && rule.grouping == firewall_grouping;
}

bool same_rule_name(std::string_view a, std::string_view b) {
    return folded_rule_name(a) == folded_rule_name(b);
}

std::uint8_t protocol_from_firewall(std::int32_t value) {
    return (value >= 0 && value <= 255) ? static_cast<std::uint8_t>(value) : 0;
}

std::int16_t to_variant_bool(bool value) {
    return value ? -1 : 0;
}

bool from_variant_bool(std::int16_t value) {
    return value != 0;
}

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
    // Only a rule of exactly this name in exactly our grouping is ours; every
    // other rule that Remove(name) could take is someone else's.
    std::vector<std::size_t> own;
    bool foreign = false;
    for (std::size_t index = 0; index < rules.size(); ++index) {
        if (rules[index].name == name && rules[index].grouping == firewall_grouping) {
            own.push_back(index);
        } else if (same_rule_name(rules[index].name, name)) {
            foreign = true;
        }
    }

    std::vector<RuleRemoval> plan;
    plan.reserve(own.size());
    for (std::size_t i = 0; i < own.size(); ++i) {
        if (!foreign) {
            plan.push_back({own[i], std::nullopt, std::string(name)});
            continue;
        }
        // Temporary names differ in i, so two own rules never take the same
        // one; only names already in the firewall, in any letter case, can be
        // in the way.
        std::string candidate;
        for (std::size_t n = 0;; ++n) {
            candidate = temporary_rule_name(name, process_id, i, n);
            const bool taken = std::any_of(rules.begin(), rules.end(), [&](const ListedRule& rule) {
                return same_rule_name(rule.name, candidate);
            });
            if (!taken) break;
        }
        plan.push_back({own[i], candidate, candidate});
    }
    return plan;
}

}  // namespace toravine
